#include "probe/mode.hpp"

#include <ostream>

namespace tickprobe {

std::expected<std::optional<std::string>, common::Error> parse_arguments(
    CLI::App& app, const std::vector<std::string>& args, const std::string& help) {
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

int print_text(const std::string& text, common::StandardOutput& standard_output) {
    standard_output.stream() << text;
    return finished(standard_output, 0);
}

}  // namespace tickprobe
