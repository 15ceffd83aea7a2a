// boundprobe: evaluates the physics bounds behind the Kestrel scheduler and
// prints every value it computes.
#include "common/system_io.hpp"
#include "physics/checks.hpp"

int main() {
    common::system_io::report_file_size_limit_as_error();
    return physics::run_boundprobe();
}
