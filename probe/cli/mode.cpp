#include "probe/cli/mode.hpp"

#include "common/atomic_file.hpp"

#include <ostream>

namespace tickprobe {

std::expected<std::optional<std::string>, common::Error> parse_arguments(
    CLI::App& app, const std::vector<std::string>& args, const std::string& help) {
    // "--repeat=" with nothing after the '=' would leave the next word a
    // stray argument, which CLI11 names instead of the option.
    for (const std::string& arg : args) {
        if (arg.starts_with("--") && arg.ends_with('=') && arg.find('=') == arg.size() - 1) {
            const std::string option = arg.substr(0, arg.size() - 1);
            std::string line = arg;
            line.append(" has no value: give ").append(option);
            line.append("=VALUE or ")
                .append(option)
                .append(" VALUE (see ")
                .append(help)
                .append(")");
            return std::unexpected(common::Error{line, 0});
        }
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return app.help();
    } catch (const CLI::ParseError& e) {
        return std::unexpected(common::Error{std::string(e.what()) + " (see " + help + ")", 0});
    }
    return std::nullopt;
}

int fail(const common::Error& error) {
    common::write_error_line("tickprobe: " + common::diagnostic(error));
    return 2;
}

int finished(common::StandardOutput& standard_output, int status) {
    if (const int error = standard_output.finish(); error != 0) {
        return fail(common::Error{"cannot write standard output", error});
    }
    return status;
}

int print_with_json(common::StandardOutput& standard_output,
                    const std::optional<std::string>& json_path, int status,
                    const std::function<void(std::ostream&)>& print,
                    const std::function<std::string()>& json) {
    const bool json_out = json_path && *json_path == "-";
    std::optional<common::StandardOutput> standard_error;
    if (json_out) standard_error.emplace(2);
    print(json_out ? standard_error->stream() : standard_output.stream());
    if (json_path) {
        const std::string text = json();
        if (json_out) {
            standard_output.stream() << text;
        } else if (auto written = common::write_file_atomically(*json_path, text); !written) {
            status = fail(written.error());
        }
    }
    if (standard_error) {
        if (const int error = standard_error->finish(); error != 0) {
            status = fail({"cannot write standard error", error});
        }
    }
    return finished(standard_output, status);
}

int print_text(const std::string& text, common::StandardOutput& standard_output) {
    standard_output.stream() << text;
    return finished(standard_output, 0);
}

}  // namespace tickprobe
