// The CODATA 2018 constants check, the driver that runs all six checks, and
// the program around it.
#include "common/numfmt.hpp"
#include "common/standard_output.hpp"
#include "common/system_io.hpp"
#include "physics/checks.hpp"

#include <cmath>
#include <ostream>

namespace physics {

// Compares the inputs with literals written here, not with constants.hpp, so an altered input or
// constant is noticed. The tolerances for h, kB and eV are between one and eight parts in a
// billion of the value.
CheckResult validate_codata_2018_constants(std::ostream& out, const CodataInputs& in) {
    out << "🔬 Validating CODATA 2018 Physics Constants\n"
           "==========================================\n";
    // Each difference may equal its tolerance; only a larger one fails.
    if (const double d = std::abs(in.h - 6.62607015e-34); d > 1e-42) {
        return std::unexpected("Planck constant error: " + common::numfmt::sci(d, 2));
    }
    out << "✓ Planck constant (h): " << common::numfmt::sci(in.h, 10) << " J⋅s\n";
    // hbar has no literal of its own to meet; the last test checks it through h.
    out << "✓ Reduced Planck (ℏ): " << common::numfmt::sci(in.hbar, 10) << " J⋅s\n";
    if (const double d = std::abs(in.kb - 1.380649e-23); d > 1e-31) {
        return std::unexpected("Boltzmann constant error: " + common::numfmt::sci(d, 2));
    }
    out << "✓ Boltzmann (kB): " << common::numfmt::sci(in.kb, 10) << " J/K\n";
    if (const double d = std::abs(in.c - 299792458.0); d > 1e-6) {
        return std::unexpected("Speed of light error: " + common::numfmt::sci(d, 2));
    }
    out << "✓ Speed of light (c): " << common::numfmt::fixed(in.c, 0) << " m/s\n";
    if (const double d = std::abs(in.ev - 1.602176634e-19); d > 1e-27) {
        return std::unexpected("eV to Joules conversion error: " + common::numfmt::sci(d, 2));
    }
    out << "✓ eV to Joules: " << common::numfmt::sci(in.ev, 10) << '\n';
    // (2 hbar) pi, in that order, gives back h exactly.
    if (const double d = std::abs(in.h - (2.0 * in.hbar) * pi); d > 1e-50) {
        // The tolerance of 1e-50 is smaller than the spacing of doubles near h, about 8.6e-50, so
        // a difference of a single last bit already ends here.
        return std::unexpected("Planck relationship verification error: " +
                               common::numfmt::sci(d, 2));
    }
    out << "✓ Planck relationship: ℏ = h/(2π) verified\n";
    return {};
}

// Each check gets its own part of `in`, so an hbar altered for one leaves the others as they were.
// The message of a failing check passes through unchanged.
CheckResult run_comprehensive_quantum_validation(std::ostream& out, const ProtocolInputs& in) {
    out << "🔬 Comprehensive Quantum Validation Protocol Test Suite\n"
           "======================================================\n"
           "Testing all quantum physics constraints and constants...\n"
           "\n";
    // The first failing check ends the run; the later ones do not start.
    if (auto r = validate_codata_2018_constants(out, in.codata); !r) return r;
    if (auto r = test_margolus_levitin_bound(out, in.margolus_levitin); !r) return r;
    if (auto r = test_uncertainty_principle(out, in.uncertainty); !r) return r;
    if (auto r = test_attosecond_feasibility(out, in.attosecond); !r) return r;
    if (auto r = test_decoherence_room_temperature(out, in.decoherence); !r) return r;
    if (auto r = test_entanglement_validation(out, in.entanglement); !r) return r;
    // Fixed text, reached only when all six checks have passed; the 1.03 keV is not taken from the
    // computed value.
    out << "\n🎉 ALL QUANTUM VALIDATION TESTS PASSED!\n"
           "======================================\n"
           "✅ CODATA 2018 constants validated\n"
           "✅ Margolus-Levitin bounds enforced\n"
           "✅ Uncertainty principle compliant\n"
           "✅ Attosecond feasibility (1.03 keV) confirmed\n"
           "✅ Room temperature decoherence modeled\n"
           "✅ Entanglement validators functional\n"
           "✅ All quantum constraints properly enforced\n";
    return {};
}

int run_boundprobe(const ProtocolInputs& in) {
    // Built first, so that a closed descriptor 1 is already recorded as an error before the checks
    // print.
    common::StandardOutput console;
    std::ostream& out = console.stream();
    // Write errors do not stop the checks; they are kept in `console` until finish() returns them.
    const CheckResult result = run_comprehensive_quantum_validation(out, in);
    if (result) {
        out << "\n📊 PHYSICS VALIDATION SUMMARY\n"
               "============================\n"
               "Status: ✅ ALL TESTS PASSED\n"
               "CODATA 2018 compliance: ✅ VERIFIED\n"
               "Quantum constraints: ✅ ENFORCED\n"
               "Attosecond analysis: ✅ 1.03 keV CONFIRMED\n"
               "Decoherence modeling: ✅ ACCURATE\n"
               "Entanglement validation: ✅ FUNCTIONAL\n";
    }
    // Called for a failed check too, so that the lines printed up to the failure are written out
    // before the message goes to standard error.
    const int console_error = console.finish();
    // A failed check takes precedence: the console error is then not reported, and standard error
    // gets a single line.
    if (!result) {
        common::write_error_line("❌ Quantum validation failed: " + result.error());
        return 1;
    }
    if (console_error != 0) {
        // With standard output closed from the start the error is EBADF, and the exit status is 1
        // although all checks passed.
        common::write_error_line("Error: cannot write standard output: " +
                                 common::system_io::describe_errno(console_error));
        return 1;
    }
    return 0;
}

}  // namespace physics
