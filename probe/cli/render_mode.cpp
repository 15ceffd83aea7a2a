#include "probe/cli/render_mode.hpp"

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "probe/cli/mode.hpp"
#include "probe/cli/output_paths.hpp"
#include "probe/record/report_file.hpp"
#include "probe/record/report_reader.hpp"
#include "probe/record/report_schema.hpp"
#include "probe/report/html_report.hpp"

#include <string_view>

#include <variant>

namespace tickprobe {

namespace {

// `-` for the report reads standard input; `-` for the page writes
// standard output.
struct RenderOptions {
    std::string report_path;
    std::string html_path;
};

// The options, or the help text to print.
ModeLine<RenderOptions> parse_render_line(const std::vector<std::string>& args) {
    CLI::App app{"Draws the HTML report of a run saved with --json: the page --html gives.",
                 "tickprobe render"};
    app.footer("The report must be of schema version " + std::to_string(kOldestDrawnVersion) +
               " to " + std::to_string(kJsonSchemaVersion) +
               ". Exit status: 0 when the page is\nwritten, 2 on a usage error or a file that "
               "cannot be read as such a report.");
    RenderOptions options;
    app.add_option("REPORT", options.report_path, "The report (- for standard input)")->required();
    app.add_option("--html", options.html_path, "Write the page to FILE (- for standard output)")
        ->type_name("FILE")
        ->required();
    auto help = parse_arguments(app, args, app.get_name() + " --help");
    if (!help) return std::unexpected(help.error());
    if (std::optional<std::string>& text = *help; text) return std::move(*text);
    if (options.html_path != "-") {
        if (auto ok = writable_file("--html", options.html_path); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return options;
}

// The page of the report at `options.report_path`.
std::expected<std::string, common::Error> page_of(const RenderOptions& options) {
    const std::string name = options.report_path == "-" ? "standard input" : options.report_path;
    auto text = read_report_file(options.report_path);
    if (!text) return std::unexpected(text.error());
    const auto saved = read_report_text(*text, name);
    if (!saved) return std::unexpected(saved.error());
    if (const int version = saved->schema_version; version < kOldestDrawnVersion) {
        return std::unexpected(name + ": a report of schema version " + std::to_string(version) +
                               "; render draws versions " + std::to_string(kOldestDrawnVersion) +
                               " to " + std::to_string(kJsonSchemaVersion) +
                               " only: measure again with --html");
    }
    return render_html_page(saved->run);
}

}  // namespace

int run_render(const std::vector<std::string>& args, const std::vector<int>& /*allowed*/,
               common::StandardOutput& standard_output) {
    return run_mode(parse_render_line(args), standard_output, [&](const RenderOptions& options) {
        auto page = page_of(options);
        if (!page) return fail(page.error());
        if (options.html_path == "-") {
            standard_output.stream() << *page;
        } else if (auto written = common::write_file_atomically(options.html_path, *page);
                   !written) {
            return fail(written.error());
        }
        return finished(standard_output, 0);
    });
}

}  // namespace tickprobe
