// Attosecond feasibility against room-temperature thermal energy, and the
// coherence that survives thermal decoherence at 300 K.
#include "common/numfmt.hpp"
#include "physics/checks.hpp"

#include <array>
#include <cmath>
#include <ostream>

namespace physics {

// `ev` is the joules in one electronvolt, so 1.03 keV with 1.602e-19 gives 1030 × 1.602e-19, about
// 1.65e-16 J.
double kev_to_joules(double kev, double ev) { return (1000.0 * kev) * ev; }

// hbar over four times the thermal energy: 1.055e-34 / (4 × 4.14e-21) is about 6.4e-15 s at 300 K.
// A zero energy gives infinity, which the caller has to reject.
double decoherence_time(double hbar, double thermal_j) { return hbar / (4.0 * thermal_j); }

// The bounds are exclusive: exactly 90 is GOOD and exactly 10 is LOST. NaN fails each comparison
// and also ends as LOST.
std::string_view coherence_grade(double percent) {
    if (percent > 90.0) return "EXCELLENT";
    if (percent > 50.0) return "GOOD";
    if (percent > 10.0) return "POOR";
    return "LOST";
}

CheckResult test_attosecond_feasibility(std::ostream& out, const AttosecondInputs& in) {
    out << "\n⚛️  Testing Attosecond Feasibility (1.03 keV)\n"
           "============================================\n";
    const double time_scale = 1e-18;
    const double required_j = kev_to_joules(in.required_kev, in.ev);
    out << "✓ Time scale: " << common::numfmt::sci(time_scale, 0) << " s (1 attosecond)\n";
    out << "✓ Required energy: " << common::numfmt::fixed(in.required_kev, 2) << " keV\n";
    out << "✓ Required energy: " << common::numfmt::sci(required_j, 2) << " J\n";
    const double ratio = required_j / in.thermal_energy_j;
    // With 1.65e-16 J required and 4.14e-21 J thermal, the ratio is near 40,000 and passes. On
    // failure the lines above are already in `out`.
    if (ratio < 1000.0) {
        return std::unexpected("Attosecond energy only " + common::numfmt::fixed(ratio, 0) +
                               "× thermal energy (expected >1000×)");
    }
    out << "✓ Energy ratio to thermal: " << common::numfmt::fixed(ratio, 0)
        << "× room temperature\n"
        << "✓ Theoretically feasible: YES (quantum mechanics allows)\n"
        << "✓ Practically achievable: NO (current technology limits)\n"
        << "✓ Limiting factors:\n";
    constexpr std::array<std::string_view, 4> limiting_factors{
        "Energy requirement: 1.03 keV", "Current hardware limitations",
        "Decoherence at room temperature", "Thermal noise interference"};
    for (const std::string_view factor : limiting_factors) {
        out << "  • " << factor << '\n';
    }
    out << "✓ Recommended consciousness scale: 1 nanosecond\n";
    return {};
}

CheckResult test_decoherence_room_temperature(std::ostream& out, const DecoherenceInputs& in) {
    out << "\n🌀 Testing Decoherence at Room Temperature (300K)\n"
           "=================================================\n";
    const double thermal_j = in.kb * in.temperature_k;
    const double thermal_ev = thermal_j / in.ev;
    out << "✓ Temperature: " << common::numfmt::fixed(in.temperature_k, 1) << " K\n";
    out << "✓ Thermal energy: " << common::numfmt::fixed(thermal_ev * 1000.0, 1) << " meV\n";
    const double tau = decoherence_time(in.hbar, thermal_j);
    // Checked before `tau` divides below: an infinite value would report 100% coherence at each
    // operation time, and `isfinite` also catches NaN.
    if (tau <= 0.0 || !std::isfinite(tau)) {
        return std::unexpected(std::string("Decoherence time calculation invalid"));
    }
    out << "✓ Thermal decoherence time: " << common::numfmt::sci(tau, 2) << " s\n";
    // At 300 K even the shortest time, 1e-12 s, is about 157 times tau, so the rows print 0.0% and
    // LOST. It would take a tau above roughly 4.3e-13 s for the first row to leave LOST.
    for (const double t : {1e-12, 1e-9, 1e-6, 1e-3}) {
        const double percent = std::exp((-t) / tau) * 100.0;
        out << "✓ Operation time " << common::numfmt::sci(t, 0)
            << "s: " << common::numfmt::fixed(percent, 1) << "% coherence ("
            << coherence_grade(percent) << ")\n";
    }
    // Tested after the table, so an unusual temperature still gets its rows printed before the
    // check fails. 250 and 350 themselves pass.
    if (in.temperature_k < 250.0 || in.temperature_k > 350.0) {
        return std::unexpected(
            "Room temperature unusual: " + common::numfmt::fixed(in.temperature_k, 1) + " K");
    }
    out << "✓ Environment classification: Room temperature\n";
    return {};
}

}  // namespace physics
