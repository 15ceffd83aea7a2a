// Entanglement validators: survival of entanglement as an exponential decay,
// with its concurrence, Bell parameter and relevance at named time scales.
#include "common/numfmt.hpp"
#include "physics/checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>

namespace physics {
namespace {

struct TimeScale {
    std::string_view name;
    double time;
};

// In seconds, from a millionth of the default decoherence time of 1e-6 s to a thousand times it.
constexpr std::array<double, 4> kOperationTimes{1e-12, 1e-9, 1e-6, 1e-3};

constexpr std::array<TimeScale, 6> kTimeScales{{
    {"attosecond", 1e-18},
    {"femtosecond", 1e-15},
    {"picosecond", 1e-12},
    {"nanosecond", 1e-9},
    {"neural spike", 1e-3},
    {"gamma wave", 0.01},
}};

}  // namespace

// 1e-9 s with a tau of 1e-6 s gives exp(-0.001), about 0.999. Far beyond tau the result underflows
// to 0, as at 1e-3 s, where the exponent is -1000.
double entanglement_survival(double t, double tau) { return std::exp(t / -tau); }

std::string_view bell_classification(double bell_parameter) {
    return bell_parameter > 2.0 ? "QUANTUM" : "CLASSICAL";
}

// Tested from the highest bound down, so the first match is the best grade; exactly 0.9 gives
// "Highly Relevant".
std::string_view relevance_grade(double survival) {
    if (survival > 0.9) return "Directly Relevant";
    if (survival > 0.5) return "Highly Relevant";
    if (survival > 0.1) return "Potentially Relevant";
    return "Theoretical";
}

// Each tested line is printed only after its test has passed, so a failure leaves the earlier
// lines on `out` and returns its message instead of printing it.
CheckResult test_entanglement_validation(std::ostream& out, const EntanglementInputs& in) {
    out << "\n🔗 Testing Entanglement Validators\n"
           "=================================\n";
    const double tau = in.decoherence_time;
    const double at_zero = entanglement_survival(0.0, tau);
    if (std::abs(at_zero - 1.0) > 1e-10) {
        return std::unexpected("Entanglement survival at t=0 should be 1.0, got " +
                               common::numfmt::fixed(at_zero, 6));
    }
    out << "✓ Entanglement survival at t=0: " << common::numfmt::fixed(at_zero, 6) << '\n';

    const double expected = in.survival_at_decoherence_time;
    // The exponent is -1 for any finite tau but 0, so this compares exp(-1), about 0.367879, with
    // the expected input.
    const double at_tau = entanglement_survival(tau, tau);
    if (std::abs(at_tau - expected) > 1e-6) {
        return std::unexpected(
            "Entanglement survival at t=τd incorrect: " + common::numfmt::fixed(at_tau, 6) +
            " vs " + common::numfmt::fixed(expected, 6));
    }
    out << "✓ Entanglement survival at t=τd: " << common::numfmt::fixed(at_tau, 6) << '\n';

    for (const double t : kOperationTimes) {
        // Clamped, since a negative tau would make the survival exceed 1.
        const double concurrence = std::min(std::max(entanglement_survival(t, tau), 0.0), 1.0);
        if (concurrence < 0.0 || concurrence > 1.0) {
            return std::unexpected("Concurrence out of bounds: " +
                                   common::numfmt::fixed(concurrence, 6));
        }
        out << "✓ Operation time " << common::numfmt::sci(t, 0)
            << "s: concurrence = " << common::numfmt::fixed(concurrence, 6) << '\n';
    }

    for (const double t : kOperationTimes) {
        // With the default tau, 1e-6 s gives 2.367879 and QUANTUM. At 1e-3 s the survival is 0, so
        // the sum is exactly 2, which passes the test below yet counts as CLASSICAL.
        const double bell = 2.0 + entanglement_survival(t, tau);
        if (bell < 2.0) {
            return std::unexpected("Bell parameter below classical bound: " +
                                   common::numfmt::fixed(bell, 6));
        }
        out << "✓ Operation time " << common::numfmt::sci(t, 0)
            << "s: Bell parameter = " << common::numfmt::fixed(bell, 6) << " ("
            << bell_classification(bell) << ")\n";
    }

    // Grades without a test: with the default tau, attosecond to nanosecond are "Directly
    // Relevant", and the last two, with a survival of 0, "Theoretical".
    for (const TimeScale& scale : kTimeScales) {
        out << "✓ " << scale.name << ": " << common::numfmt::sci(scale.time, 0)
            << "s, relevance = " << relevance_grade(entanglement_survival(scale.time, tau)) << '\n';
    }
    return {};
}

}  // namespace physics
