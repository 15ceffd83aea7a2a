// Computation-speed and uncertainty bounds: the Margolus-Levitin bound and
// the energy-time uncertainty relation.
#include "common/numfmt.hpp"
#include "physics/checks.hpp"

#include <cmath>
#include <ostream>

namespace physics {

// For x = 1e-15 J, pi hbar is 3.313e-34, and dividing by 2e-15 gives 1.66e-19 s. An x of 0 gives
// infinity.
double margolus_levitin(double hbar, double x) { return pi * hbar / (2.0 * x); }

double step_energy_kev(double hbar, double step, double ev) {
    // For 1e-18 s, 1.6565e-16 J is 1033.9 eV, so about 1.03 keV.
    return margolus_levitin(hbar, step) / ev / 1000.0;
}

// Uses one formula in both directions: first with energies to get times, then with durations to
// get energies. The printed labels such as 1 fJ and 1 pJ are fixed text that fits the default
// inputs.
CheckResult test_margolus_levitin_bound(std::ostream& out, const MargolusLevitinInputs& in) {
    out << "\n⚡ Testing Margolus-Levitin Bound Enforcement\n"
           "============================================\n";
    const double low_energy_time = margolus_levitin(in.hbar, in.low_energy);
    // isfinite() catches what the first comparison lets through: infinity from a zero energy, and
    // NaN.
    if (low_energy_time <= 0.0 || !std::isfinite(low_energy_time)) {
        return std::unexpected(std::string("Margolus-Levitin calculation invalid"));
    }
    out << "✓ Min computation time for 1 fJ: " << common::numfmt::sci(low_energy_time, 2) << " s\n";

    const double high_energy_time = margolus_levitin(in.hbar, in.high_energy);
    // Time falls as 1/x, so 1e-12 J gives 1.66e-22 s, a thousandth of the time above; equal times
    // fail too.
    if (high_energy_time >= low_energy_time) {
        return std::unexpected(std::string("Higher energy should allow faster computation"));
    }
    out << "✓ Min computation time for 1 pJ: " << common::numfmt::sci(high_energy_time, 2)
        << " s\n";

    const double nanosecond_energy = margolus_levitin(in.hbar, in.nanosecond_step);
    const double nanosecond_ev = nanosecond_energy / in.ev;
    // The default inputs give 1.66e-25 J, or about 1.03e-6 eV, far below this limit.
    if (nanosecond_ev > 1.0) {
        return std::unexpected("Nanosecond consciousness requires unreasonable energy: " +
                               common::numfmt::sci(nanosecond_ev, 2) + " eV");
    }
    out << "✓ Nanosecond consciousness energy: " << common::numfmt::sci(nanosecond_energy, 2)
        << " J (" << common::numfmt::sci(nanosecond_ev, 2) << " eV)\n";

    const double attosecond_kev = step_energy_kev(in.hbar, in.attosecond_step, in.ev);
    // Accepts roughly 0.93 to 1.13 keV; the default inputs give about 1.034.
    if (std::abs(attosecond_kev - 1.03) > 0.1) {
        return std::unexpected(
            "Attosecond energy calculation error: " + common::numfmt::fixed(attosecond_kev, 2) +
            " keV vs expected 1.03 keV");
    }
    out << "✓ Attosecond energy requirement: " << common::numfmt::fixed(attosecond_kev, 2)
        << " keV\n";
    return {};
}

CheckResult test_uncertainty_principle(std::ostream& out, const UncertaintyInputs& in) {
    out << "\n🎲 Testing Energy-Time Uncertainty Principle\n"
           "===========================================\n";
    const double minimum = in.hbar / 2.0;
    out << "✓ Minimum uncertainty product: " << common::numfmt::sci(minimum, 2) << " J⋅s\n";
    // Each default pair multiplies to about 1e-24 J s, some 1.9e10 times the minimum of 5.27e-35.
    for (const auto& [energy, time] : in.pairs) {
        const double product = energy * time;
        if (product < minimum) {  // a product equal to hbar / 2 satisfies the relation
            return std::unexpected(
                "Uncertainty violation: ΔE⋅Δt = " + common::numfmt::sci(product, 2) +
                " < ℏ/2 = " + common::numfmt::sci(minimum, 2));
        }
        out << "✓ E=" << common::numfmt::sci(energy, 0) << "J, t=" << common::numfmt::sci(time, 0)
            << "s: ΔE⋅Δt = " << common::numfmt::sci(product, 2)
            << " J⋅s (margin: " << common::numfmt::fixed(product / minimum, 1) << "×)\n";
    }
    // The bounds themselves pass. The default is about 0.02526 eV, printed below as 25.3 meV.
    if (in.thermal_energy_ev < 0.02 || in.thermal_energy_ev > 0.03) {
        return std::unexpected("Room temperature thermal energy unusual: " +
                               common::numfmt::fixed(in.thermal_energy_ev, 3) + " eV");
    }
    out << "✓ Room temperature thermal energy: "
        << common::numfmt::fixed(1000.0 * in.thermal_energy_ev, 1) << " meV\n";
    return {};
}

}  // namespace physics
