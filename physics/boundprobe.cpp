// boundprobe: evaluates the physics bounds behind the Kestrel scheduler and
// prints every value it computes.
#include "checks.hpp"
#include "system_io.hpp"

int main() {
    system_io::report_file_size_limit_as_error();
    return physics::run_boundprobe();
}
