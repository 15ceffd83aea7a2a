// The six checks of boundprobe and their driver. Each check prints its lines
// as it goes and returns success, or at its first failing test the message.
// Inputs default to the built-in constants; tests alter them to reach failures.
#pragma once

#include "physics/constants.hpp"

#include <array>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace physics {

using CheckResult = std::expected<void, std::string>;

struct CodataInputs {
    double h = planck_h;
    double hbar = physics::hbar;
    double kb = boltzmann_kb;
    double c = speed_of_light_c;
    double ev = electron_volt;
};

struct MargolusLevitinInputs {
    double hbar = physics::hbar;
    double ev = electron_volt;
    double low_energy = 1e-15;   // 1 fJ
    double high_energy = 1e-12;  // 1 pJ
    double nanosecond_step = 1e-9;
    double attosecond_step = 1e-18;
};

struct UncertaintyInputs {
    double hbar = physics::hbar;
    std::array<std::pair<double, double>, 4> pairs{{
        // (energy J, time s)
        {1e-15, 1e-9},
        {1e-18, 1e-6},
        {1e-12, 1e-12},
        {1e-21, 1e-3},
    }};
    double thermal_energy_ev = room_thermal_energy_ev;
};

struct AttosecondInputs {
    double ev = electron_volt;
    double required_kev = 1.03;
    double thermal_energy_j = room_thermal_energy_j;
};

struct DecoherenceInputs {
    double hbar = physics::hbar;
    double kb = boltzmann_kb;
    double ev = electron_volt;
    double temperature_k = 300.0;
};

struct EntanglementInputs {
    double decoherence_time = 1e-6;                             // s
    double survival_at_decoherence_time = 0.36787944117144233;  // 1/e
};

struct ProtocolInputs {
    CodataInputs codata;
    MargolusLevitinInputs margolus_levitin;
    UncertaintyInputs uncertainty;
    AttosecondInputs attosecond;
    DecoherenceInputs decoherence;
    EntanglementInputs entanglement;
};

[[nodiscard]] CheckResult validate_codata_2018_constants(std::ostream& out,
                                                         const CodataInputs& in = {});
[[nodiscard]] CheckResult test_margolus_levitin_bound(std::ostream& out,
                                                      const MargolusLevitinInputs& in = {});
[[nodiscard]] CheckResult test_uncertainty_principle(std::ostream& out,
                                                     const UncertaintyInputs& in = {});
[[nodiscard]] CheckResult test_attosecond_feasibility(std::ostream& out,
                                                      const AttosecondInputs& in = {});
[[nodiscard]] CheckResult test_decoherence_room_temperature(std::ostream& out,
                                                            const DecoherenceInputs& in = {});
[[nodiscard]] CheckResult test_entanglement_validation(std::ostream& out,
                                                       const EntanglementInputs& in = {});

// Prints the banner, runs the six checks in order until one fails, and
// prints the success block when all pass.
[[nodiscard]] CheckResult run_comprehensive_quantum_validation(std::ostream& out,
                                                               const ProtocolInputs& in = {});

// The whole program on standard output: the checks and, when all pass, the
// closing summary. Returns the exit status: 0, or 1 after one line on
// standard error for a failed check or an unwritable standard output.
int run_boundprobe(const ProtocolInputs& in = {});

// The derived doubles of the checks. Each is formed in the order written,
// which fixes its last bit.

// pi hbar / (2 x), pi hbar first: the minimum time of a step at energy x,
// or the energy that a step of duration x needs.
double margolus_levitin(double hbar, double x);
// The energy a step of `step` seconds needs, in keV: divided by ev, then by 1000.
double step_energy_kev(double hbar, double step, double ev);
// (1000 kev) ev: an energy in keV, in joules.
double kev_to_joules(double kev, double ev);
// hbar / (4 thermal_j), the product first: the thermal decoherence time.
double decoherence_time(double hbar, double thermal_j);
// exp(t / -tau), the same double as exp((-t) / tau): entanglement left after t.
double entanglement_survival(double t, double tau);

// Grades of the surviving coherence in percent, of a Bell parameter and of
// the survival at a time scale; every bound is strict.
std::string_view coherence_grade(double percent);
std::string_view bell_classification(double bell_parameter);
std::string_view relevance_grade(double survival);

}  // namespace physics
