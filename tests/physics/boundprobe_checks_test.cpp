/*
 * Checks the physics protocol at three depths: single functions against exact doubles and grade
 * bounds, the protocol writing to a string stream, and run_boundprobe in a child process with its
 * exit status and both output streams. The protocol tests that provoke a result start from default
 * inputs, alter a field or two, and compare the printed text or the error message. Expected output
 * is largely cut from the golden transcript by finding a known line and taking the text up to it,
 * so an edit to that transcript also changes what these tests expect.
 */
#include "physics/checks.hpp"
#include "tests/golden.hpp"
#include "tests/run_program.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

namespace physics {
namespace {

using namespace physics;

// The first `count` lines of the golden transcript, each with its line feed.
std::string golden_prefix(std::size_t count) {
    // A count of 0 gives an empty text. A count past the end makes at() throw, which fails the
    // test instead of comparing against a shortened transcript.
    const std::vector<std::string> lines = split_lines(golden("boundprobe.txt"));
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += lines.at(i) + "\n";
    return text;
}

// Number of golden lines up to and including the first that is `line`.
std::size_t through(const std::string& line) {
    // The comparison covers whole lines, so the "=" underlines used as markers below select their
    // section by length. When a line occurs more than once, the first occurrence counts.
    const std::vector<std::string> lines = split_lines(golden("boundprobe.txt"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == line) return i + 1;
    }
    // ADD_FAILURE records the failure but lets the test go on. The 0 returned here then makes
    // golden_prefix yield an empty text.
    ADD_FAILURE() << "not in the golden text: " << line;
    return 0;
}

// EXPECT_EQ compares doubles without a tolerance, so a change in the last bit fails. The third
// check holds for this grouping, (2 * hbar) * pi; another grouping may round differently and leave
// a small remainder.
TEST(BoundprobeChecks, ConstantsHoldTheirDoubles) {
    EXPECT_EQ(hbar, 1.0545718176461565e-34);
    EXPECT_EQ(room_thermal_energy_ev, 0.025261712457978588);
    EXPECT_EQ(planck_h - (2.0 * hbar) * pi, 0.0);
}

// The protocol is held to the transcript only through its closing line. The whole file is compared
// where run_boundprobe runs, in the BoundprobeProgram tests.
TEST(BoundprobeChecks, ProtocolPrintsTheGoldenTranscript) {
    std::ostringstream out;
    ASSERT_TRUE(run_comprehensive_quantum_validation(out));
    EXPECT_EQ(out.str(), golden_prefix(through("✅ All quantum constraints properly enforced")));
}

// Each case makes one check fail and expects its message as the error, with the output ending just
// before the line that check would have printed. This fixes the order of the checks as well as
// their limits, so moving a check changes the expected prefix.
TEST(BoundprobeChecks, FirstFailingTestEndsTheRunWithItsMessage) {
    struct Case {
        const char* name;
        // The sections hold their own copies of the constants. Setting decoherence.kb to 0, for
        // example, leaves codata.kb intact, so the run still gets past the constants and fails in
        // the decoherence section.
        std::function<void(ProtocolInputs&)> alter;
        std::string message;
        std::string last_golden_line;     // output is the golden text through this line
        // Needed when the altered input already shows in lines printed before the failure. Those
        // lines differ from the golden text, so they are spelled out here; it stays empty when the
        // output is a pure golden prefix.
        std::vector<std::string> then{};  // followed by these lines
    };
    // Numbers in the messages follow from the altered input. For "hbar alone", hbar grows by about
    // 5.38e-45, and 2π times that is the reported 3.38e-44. For "attosecond energy", the default
    // step needs 1.034 keV, and a step of 0.8616 of that length needs 1.034 / 0.8616 = 1.20 keV.
    const Case cases[] = {
        {"planck", [](ProtocolInputs& in) { in.codata.h += 1e-40; },
         "Planck constant error: 1.00e-40", "=========================================="},
        {"boltzmann", [](ProtocolInputs& in) { in.codata.kb += 1e-30; },
         "Boltzmann constant error: 1.00e-30", "✓ Reduced Planck (ℏ): 1.0545718176e-34 J⋅s"},
        {"light", [](ProtocolInputs& in) { in.codata.c += 1.0; }, "Speed of light error: 1.00e0",
         "✓ Boltzmann (kB): 1.3806490000e-23 J/K"},
        {"electron volt", [](ProtocolInputs& in) { in.codata.ev += 1e-26; },
         "eV to Joules conversion error: 1.00e-26", "✓ Speed of light (c): 299792458 m/s"},
        {"hbar alone",
         [](ProtocolInputs& in) { in.codata.hbar = 1.0545718177e-34; },
         "Planck relationship verification error: 3.38e-44",
         "✓ Planck constant (h): 6.6260701500e-34 J⋅s",
         {"✓ Reduced Planck (ℏ): 1.0545718177e-34 J⋅s", "✓ Boltzmann (kB): 1.3806490000e-23 J/K",
          "✓ Speed of light (c): 299792458 m/s", "✓ eV to Joules: 1.6021766340e-19"}},
        {"zero energy", [](ProtocolInputs& in) { in.margolus_levitin.low_energy = 0.0; },
         "Margolus-Levitin calculation invalid", "============================================"},
        {"negative energy", [](ProtocolInputs& in) { in.margolus_levitin.low_energy = -1e-15; },
         "Margolus-Levitin calculation invalid", "============================================"},
        {"zero time",
         [](ProtocolInputs& in) {
             // The time is inversely proportional to the energy, so an infinite energy gives a
             // time of exactly 0. Together with the zero and negative energies above, this covers
             // infinite, negative and zero times, which are all rejected with the same message.
             in.margolus_levitin.low_energy = std::numeric_limits<double>::infinity();
         },
         "Margolus-Levitin calculation invalid", "============================================"},
        {"equal energies", [](ProtocolInputs& in) { in.margolus_levitin.high_energy = 1e-15; },
         "Higher energy should allow faster computation",
         "✓ Min computation time for 1 fJ: 1.66e-19 s"},
        {"short step", [](ProtocolInputs& in) { in.margolus_levitin.nanosecond_step = 1e-25; },
         "Nanosecond consciousness requires unreasonable energy: 1.03e10 eV",
         "✓ Min computation time for 1 pJ: 1.66e-22 s"},
        {"attosecond energy",
         [](ProtocolInputs& in) { in.margolus_levitin.attosecond_step = 8.616e-19; },
         "Attosecond energy calculation error: 1.20 keV vs expected 1.03 keV",
         "✓ Nanosecond consciousness energy: 1.66e-25 J (1.03e-6 eV)"},
        {"uncertainty",
         [](ProtocolInputs& in) {
             // The product is 1e-19 * 1e-16 = 1e-35, below ħ/2 = 5.27e-35. Altering the second
             // pair leaves the first one passing, so its line is still printed before the failure.
             in.uncertainty.pairs[1] = {1e-19, 1e-16};
         },
         "Uncertainty violation: ΔE⋅Δt = 1.00e-35 < ℏ/2 = 5.27e-35",
         "✓ E=1e-15J, t=1e-9s: ΔE⋅Δt = 1.00e-24 J⋅s (margin: 18965043124.9×)"},
        {"cold thermal", [](ProtocolInputs& in) { in.uncertainty.thermal_energy_ev = 0.0199; },
         "Room temperature thermal energy unusual: 0.020 eV",
         "✓ E=1e-21J, t=1e-3s: ΔE⋅Δt = 1.00e-24 J⋅s (margin: 18965043124.9×)"},
        {"hot thermal", [](ProtocolInputs& in) { in.uncertainty.thermal_energy_ev = 0.0301; },
         "Room temperature thermal energy unusual: 0.030 eV",
         "✓ E=1e-21J, t=1e-3s: ΔE⋅Δt = 1.00e-24 J⋅s (margin: 18965043124.9×)"},
        {"ratio",
         [](ProtocolInputs& in) {
             // The ratio is about 999.6, which fails the limit although the message rounds it to
             // 1000×. The check therefore has to use the unrounded quotient.
             in.attosecond.thermal_energy_j = (1000.0 * 1.03) * electron_volt / 999.6;
         },
         "Attosecond energy only 1000× thermal energy (expected >1000×)",
         "✓ Required energy: 1.65e-16 J"},
        // A thermal energy of 1.65024193302e-19 J puts the ratio just below
        // 1000 for the required energy (1000 * 1.03) * eV =
        // 1.6502419330199998e-16 J, and at exactly 1000 for 1000 * (1.03 * eV).
        {"ratio of the required energy formed in order",
         [](ProtocolInputs& in) { in.attosecond.thermal_energy_j = 1.65024193302e-19; },
         "Attosecond energy only 1000× thermal energy (expected >1000×)",
         "✓ Required energy: 1.65e-16 J"},
        {"no decoherence",
         [](ProtocolInputs& in) { in.decoherence.kb = 0.0; },
         "Decoherence time calculation invalid",
         "=================================================",
         {"✓ Temperature: 300.0 K", "✓ Thermal energy: 0.0 meV"}},
        {"negative decoherence time",
         [](ProtocolInputs& in) { in.decoherence.kb = -boltzmann_kb; },
         "Decoherence time calculation invalid",
         "=================================================",
         {"✓ Temperature: 300.0 K", "✓ Thermal energy: -25.9 meV"}},
        {"zero decoherence time",
         [](ProtocolInputs& in) { in.decoherence.hbar = 0.0; },
         "Decoherence time calculation invalid",
         "=================================================",
         {"✓ Temperature: 300.0 K", "✓ Thermal energy: 25.9 meV"}},
        {"cold room",
         [](ProtocolInputs& in) { in.decoherence.temperature_k = 249.9; },
         "Room temperature unusual: 249.9 K",
         "=================================================",
         {"✓ Temperature: 249.9 K", "✓ Thermal energy: 21.5 meV",
          "✓ Thermal decoherence time: 7.64e-15 s",
          "✓ Operation time 1e-12s: 0.0% coherence (LOST)",
          "✓ Operation time 1e-9s: 0.0% coherence (LOST)",
          "✓ Operation time 1e-6s: 0.0% coherence (LOST)",
          "✓ Operation time 1e-3s: 0.0% coherence (LOST)"}},
        {"warm room",
         [](ProtocolInputs& in) { in.decoherence.temperature_k = 400.0; },
         "Room temperature unusual: 400.0 K",
         "=================================================",
         {"✓ Temperature: 400.0 K", "✓ Thermal energy: 34.5 meV",
          "✓ Thermal decoherence time: 4.77e-15 s",
          "✓ Operation time 1e-12s: 0.0% coherence (LOST)",
          "✓ Operation time 1e-9s: 0.0% coherence (LOST)",
          "✓ Operation time 1e-6s: 0.0% coherence (LOST)",
          "✓ Operation time 1e-3s: 0.0% coherence (LOST)"}},
        {"survival reference",
         [](ProtocolInputs& in) { in.entanglement.survival_at_decoherence_time = 0.5; },
         "Entanglement survival at t=τd incorrect: 0.367879 vs 0.500000",
         "✓ Entanglement survival at t=0: 1.000000"},
        {"two failures",
         [](ProtocolInputs& in) {
             // Both alterations would fail on their own, as the "boltzmann" and "equal energies"
             // cases show. Only the Boltzmann message is expected, because the constants are
             // checked first and the run stops there.
             in.codata.kb += 1e-30;
             in.margolus_levitin.high_energy = 1e-15;
         },
         "Boltzmann constant error: 1.00e-30", "✓ Reduced Planck (ℏ): 1.0545718176e-34 J⋅s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolInputs inputs;
        c.alter(inputs);
        std::ostringstream out;
        const CheckResult result = run_comprehensive_quantum_validation(out, inputs);
        // ASSERT_FALSE leaves the test when a case unexpectedly passes, so error() is read only
        // from a failed result. The cases after it do not run then.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
        std::string expected = golden_prefix(through(c.last_golden_line));
        for (const std::string& line : c.then) expected += line + "\n";
        EXPECT_EQ(out.str(), expected);
    }
}

// Counterpart of the failing cases: a value exactly on a limit must pass. The accepted ranges
// include both ends, such as 0.02 to 0.03 eV and 250 to 350 K, while 0.0199 eV and 249.9 K fail
// above.
TEST(BoundprobeChecks, BoundsThatEqualTheirLimitPass) {
    struct Case {
        const char* name;
        std::function<void(ProtocolInputs&)> alter;
    };
    const Case cases[] = {
        {"product equal to hbar/2",
         [](ProtocolInputs& in) {
             // Multiplying by 1.0 is exact, so the product equals ħ/2 to the last bit and the case
             // does not depend on rounding.
             in.uncertainty.pairs[0] = {hbar / 2.0, 1.0};
         }},
        {"thermal 0.02 eV", [](ProtocolInputs& in) { in.uncertainty.thermal_energy_ev = 0.02; }},
        {"thermal 0.03 eV", [](ProtocolInputs& in) { in.uncertainty.thermal_energy_ev = 0.03; }},
        {"250 K", [](ProtocolInputs& in) { in.decoherence.temperature_k = 250.0; }},
        {"350 K", [](ProtocolInputs& in) { in.decoherence.temperature_k = 350.0; }},
        {"ratio 1000",
         [](ProtocolInputs& in) {  // the quotient is exactly 1000.0
             in.attosecond.thermal_energy_j = (1000.0 * 1.03) * electron_volt / 1000.0;
         }},
    };
    for (const Case& c : cases) {
        ProtocolInputs inputs;
        c.alter(inputs);
        std::ostringstream out;
        const CheckResult result = run_comprehensive_quantum_validation(out, inputs);
        // The message is built on success too, so error() is read only when the result is a
        // failure.
        EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
}

TEST(BoundprobeChecks, ValuesOnTheirBoundsPrintAsTheBound) {
    struct Case {
        const char* name;
        std::function<void(ProtocolInputs&)> alter;
        std::string line;
    };
    const Case cases[] = {
        // This step needs exactly 1.0 eV, which the strict limit allows.
        {"1 eV step",
         [](ProtocolInputs& in) { in.margolus_levitin.nanosecond_step = 1.0339169242309648e-15; },
         "✓ Nanosecond consciousness energy: 1.60e-19 J (1.00e0 eV)"},
        {"ratio 1000",
         [](ProtocolInputs& in) {
             in.attosecond.thermal_energy_j = (1000.0 * 1.03) * electron_volt / 1000.0;
         },
         "✓ Energy ratio to thermal: 1000× room temperature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolInputs inputs;
        c.alter(inputs);
        std::ostringstream out;
        ASSERT_TRUE(run_comprehensive_quantum_validation(out, inputs));
        // The line feeds on both sides make this a match of a whole line, so extra text before or
        // after the expected line fails the test.
        EXPECT_NE(out.str().find("\n" + c.line + "\n"), std::string::npos) << out.str();
    }
}

// A negative decoherence time lets the survival exceed 1; the concurrence is
// held at 1 while the Bell parameter takes the survival as it is.
TEST(BoundprobeChecks, ConcurrenceIsClampedAtOne) {
    std::ostringstream out;
    // The survival is exp(-t / τ), so with τ = -1e-6 it grows with time. The Bell parameter in the
    // output is 2 plus the survival: at t = 1e-6 that is 2 + e = 4.718282, and at t = 1e-3 the
    // exponent is 1000, which overflows to inf.
    ASSERT_TRUE(test_entanglement_validation(out, {.decoherence_time = -1e-6}));
    EXPECT_EQ(out.str(),
              "\n🔗 Testing Entanglement Validators\n"
              "=================================\n"
              "✓ Entanglement survival at t=0: 1.000000\n"
              "✓ Entanglement survival at t=τd: 0.367879\n"
              "✓ Operation time 1e-12s: concurrence = 1.000000\n"
              "✓ Operation time 1e-9s: concurrence = 1.000000\n"
              "✓ Operation time 1e-6s: concurrence = 1.000000\n"
              "✓ Operation time 1e-3s: concurrence = 1.000000\n"
              "✓ Operation time 1e-12s: Bell parameter = 3.000001 (QUANTUM)\n"
              "✓ Operation time 1e-9s: Bell parameter = 3.001001 (QUANTUM)\n"
              "✓ Operation time 1e-6s: Bell parameter = 4.718282 (QUANTUM)\n"
              "✓ Operation time 1e-3s: Bell parameter = inf (QUANTUM)\n"
              "✓ attosecond: 1e-18s, relevance = Directly Relevant\n"
              "✓ femtosecond: 1e-15s, relevance = Directly Relevant\n"
              "✓ picosecond: 1e-12s, relevance = Directly Relevant\n"
              "✓ nanosecond: 1e-9s, relevance = Directly Relevant\n"
              "✓ neural spike: 1e-3s, relevance = Directly Relevant\n"
              "✓ gamma wave: 1e-2s, relevance = Directly Relevant\n");
}

// The derived doubles, bit for bit, as the order of their operations fixes them.
TEST(BoundprobeChecks, DerivedValuesHoldTheirDoubles) {
    // Regrouping a formula can change the last digit, so a rewrite that is equal on paper may fail
    // here. The decoherence time is a quarter of ħ / kT: 2.546e-14 / 4 = 6.365e-15. In the last
    // case exp(-1000) lies below the smallest double and becomes exactly 0.
    const std::pair<double, double> cases[] = {
        {margolus_levitin(hbar, 1e-15), 1.6565175374999998e-19},
        {margolus_levitin(hbar, 1e-12), 1.6565175374999999e-22},
        {margolus_levitin(hbar, 1e-9), 1.6565175374999998e-25},
        {margolus_levitin(hbar, 1e-9) / electron_volt, 1.0339169242309647e-06},
        {step_energy_kev(hbar, 1e-18, electron_volt), 1.0339169242309647},
        {kev_to_joules(1.03, electron_volt), 1.6502419330199998e-16},
        {kev_to_joules(1.03, electron_volt) / room_thermal_energy_j, 40773.16617839531},
        {boltzmann_kb * 300.0 / electron_volt, 0.025851999786435535},
        {decoherence_time(hbar, boltzmann_kb * 300.0), 6.3651938185481154e-15},
        {entanglement_survival(1e-6, 1e-6), 0.36787944117144233},
        {entanglement_survival(1e-3, 1e-6), 0.0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
    }
}

// Runs run_boundprobe in a child whose standard output and error are captured.
RunResult run_boundprobe_with(const ProtocolInputs& inputs) {
    return run_in_child([&] { return run_boundprobe(inputs); });
}

// The lines printed before the failing check stay on standard output, while the failure message
// goes to standard error alone. The text after the prefix "Quantum validation failed: " is the
// protocol's own error message.
TEST(BoundprobeProgram, FailedCheckEndsWithItsLineAndStatus1) {
    ProtocolInputs inputs;
    inputs.codata.kb += 1e-30;
    const RunResult run = run_boundprobe_with(inputs);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "❌ Quantum validation failed: Boltzmann constant error: 1.00e-30\n");
    EXPECT_EQ(run.out, golden_prefix(through("✓ Reduced Planck (ℏ): 1.0545718176e-34 J⋅s")));
}

TEST(BoundprobeProgram, PassingChecksEndWithTheSummaryAndStatus0) {
    // The braces create default inputs that live until the end of this statement, so the reference
    // captured for the child stays valid during the call.
    const RunResult run = run_boundprobe_with({});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("boundprobe.txt"));
}

// The margin is the product divided by ħ/2, so a product at the limit gives 1.0, and the default
// 1e-24 gives 18965043124.9. The text searched for starts at the product and leaves the pair's
// label out of the check.
TEST(BoundprobeChecks, MarginOfAProductAtTheLimitPrintsAsOne) {
    UncertaintyInputs inputs;
    inputs.pairs[0] = {hbar / 2.0, 1.0};
    std::ostringstream out;
    ASSERT_TRUE(test_uncertainty_principle(out, inputs));
    EXPECT_NE(out.str().find("ΔE⋅Δt = 5.27e-35 J⋅s (margin: 1.0×)\n"), std::string::npos);
}

// A value equal to a bound falls into the lower grade: 90.0001 is EXCELLENT but 90.0 is GOOD, and
// 50.0 is already POOR. In the same way a Bell parameter of exactly 2, which is what a survival of
// 0 gives, counts as CLASSICAL.
TEST(BoundprobeGrades, StrictBoundsOfEachTable) {
    EXPECT_EQ(coherence_grade(90.0001), "EXCELLENT");
    EXPECT_EQ(coherence_grade(90.0), "GOOD");
    EXPECT_EQ(coherence_grade(50.0), "POOR");
    EXPECT_EQ(coherence_grade(10.0001), "POOR");
    EXPECT_EQ(coherence_grade(10.0), "LOST");
    EXPECT_EQ(coherence_grade(0.0), "LOST");

    EXPECT_EQ(relevance_grade(1.0), "Directly Relevant");
    EXPECT_EQ(relevance_grade(0.9), "Highly Relevant");
    EXPECT_EQ(relevance_grade(0.5), "Potentially Relevant");
    EXPECT_EQ(relevance_grade(0.1), "Theoretical");

    EXPECT_EQ(bell_classification(2.0), "CLASSICAL");
    EXPECT_EQ(bell_classification(2.0000001), "QUANTUM");
}

}  // namespace
}  // namespace physics
