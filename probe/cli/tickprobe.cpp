// tickprobe: measures why this host can or cannot carry nanosecond ticks and
// gives a verdict with its causes; compares runs and draws their pages.
#include "common/standard_output.hpp"
#include "common/system_io.hpp"
#include "probe/cli/measure_mode.hpp"
#include "probe/cli/modes.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"

#include <new>
#include <string>
#include <vector>

namespace tickprobe {

namespace {

// The whole program: its exit status.
int run_tickprobe(const std::vector<std::string>& args) {
    common::system_io::report_file_size_limit_as_error();
    common::StandardOutput standard_output;
    const std::vector<int> allowed = allowed_cpus();
    if (!args.empty()) {
        if (const Mode* mode = subcommand(args.front())) {
            return mode->run({args.begin() + 1, args.end()}, allowed, standard_output);
        }
    }
    return run_measuring(args, allowed, standard_output);
}

}  // namespace

}  // namespace tickprobe

int main(int argc, char** argv) {
    tickprobe::install_terminate_handler();
    try {
        return tickprobe::run_tickprobe(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        // Unwound: the tracing instance is gone with its session.
        common::write_error_line("tickprobe: out of memory (see ulimit -v)");
        return 2;
    }
}
