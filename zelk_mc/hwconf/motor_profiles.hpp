// zelk_mc/hwconf/motor_profiles.hpp  data of the four motors the actuator models carry
//   zelk::motor_specs_t                   rated and peak values, inertia, electrical data
//   zelk::get_motor_specs(MotorType)      the constant record of a motor
//   zelk::set_motor_defaults(t, hw, k)    motor-model hardware from a motor's data
#pragma once

#include <zelk/motor_hw_params.hpp>
#include <zelk/record_types.hpp>
#include <zelk/smart_enums.hpp>

#include <cstdint>

namespace zelk {

struct motor_specs_t {
  qty::newton_meters rated_torque;
  qty::newton_meters peak_torque;
  qty::amperes rated_current;
  qty::amperes peak_current;
  units::unit<units::mechanics::inertia_> rotor_inertia;  // kg m^2
  std::uint32_t pole_pairs;
  qty::milliohms phase_resistance;
  qty::microhenries phase_inductance;
  qty::milliwebers flux_linkage;
};

// Throws app_utils::Exception "Unmapped motorType: <value>" for a value outside the list.
const motor_specs_t& get_motor_specs(MotorType t);

// inertia (5 x the rotor's, as rotor plus load), pole pairs, resistance, flux linkage, and
// ld = L - k L / 2, lq = L + k L / 2 from the phase inductance L; other members untouched.
void set_motor_defaults(MotorType t, motor_hw_params_t& hw, float k);

}  // namespace zelk
