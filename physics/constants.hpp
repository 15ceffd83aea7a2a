// Physical constants of boundprobe: CODATA 2018 exact values, each held once.
#pragma once

namespace physics {

inline constexpr double planck_h = 6.62607015e-34;        // J s
inline constexpr double pi = 3.141592653589793;           // the double nearest to pi
inline constexpr double hbar = planck_h / (2.0 * pi);     // J s, 1.0545718176461565e-34
inline constexpr double boltzmann_kb = 1.380649e-23;      // J/K
inline constexpr double speed_of_light_c = 299792458.0;   // m/s
inline constexpr double electron_volt = 1.602176634e-19;  // J

// Thermal energy kB T of room temperature, fixed to eleven significant digits
// (not derived from kB at run time), and the same in electron volts.
inline constexpr double room_thermal_energy_j = 4.0473725435e-21;
inline constexpr double room_thermal_energy_ev = room_thermal_energy_j / electron_volt;

}  // namespace physics
