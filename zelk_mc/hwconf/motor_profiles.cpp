/*
 * Holds the rated data of four motor types and derives controller defaults from them.
 * set_motor_defaults() looks a type up through get_motor_specs(), so an unknown type throws before
 * any parameter is changed.
 */
#include "zelk_mc/hwconf/motor_profiles.hpp"

#include <app_utils/exception.hpp>

#include <array>

namespace zelk {

namespace {
using kg_m2 = units::unit<units::mechanics::inertia_>;

motor_specs_t specs(float rated_torque, float peak_torque, float rated_current, float peak_current,
                    float rotor_inertia, std::uint32_t pole_pairs, float resistance, float inductance,
                    float flux) {
  // Plain numbers get their units here: table rows are in Nm, A, kg m2, milliohms, microhenries
  // and milliwebers.
  return motor_specs_t{qty::newton_meters(rated_torque), qty::newton_meters(peak_torque),
                       qty::amperes(rated_current),      qty::amperes(peak_current),
                       kg_m2(rotor_inertia),             pole_pairs,
                       qty::milliohms(resistance),       qty::microhenries(inductance),
                       qty::milliwebers(flux)};
}

// In the order of MotorType: MT50, MT60, MT80, MT100.
const std::array<motor_specs_t, 4> motor_table = {
    specs(0.58f, 1.67f, 5.3f, 15.25f, 2.281e-6f, 7, 710.0f, 750.0f, 8.204299f),
    specs(0.57f, 1.63f, 6.7f, 19.2f, 3.305e-6f, 14, 450.0f, 438.75f, 3.175858f),
    specs(1.45f, 4.1f, 10.4f, 29.3f, 1.7668e-5f, 7, 140.0f, 494.15f, 10.501503f),
    specs(1.76f, 4.95f, 16.9f, 47.6f, 2.1551e-5f, 14, 63.0f, 183.35f, 3.8990729f),
};
}  // namespace

const motor_specs_t& get_motor_specs(MotorType t) {
  // The enum value is the table index, so the rows must keep the order of MotorType.
  const auto index = static_cast<std::int32_t>(t);
  if (index < 0 || index >= static_cast<std::int32_t>(motor_table.size()))
    ZELK_THROW("Unmapped motorType:", index);
  return motor_table[static_cast<std::size_t>(index)];
}

void set_motor_defaults(MotorType t, motor_hw_params_t& hw, float k) {
  const motor_specs_t& m = get_motor_specs(t);
  // Five times the rotor's own inertia: 2.281e-6 kg m2 becomes 114.05 g cm2.
  hw.inertia = qty::grams_cm2(kg_m2(5.0f * m.rotor_inertia.value()));
  hw.pole_pairs = m.pole_pairs;
  hw.res = m.phase_resistance;
  const float l = m.phase_inductance.value();
  // k spreads the two axes around the phase inductance: 750 uH with k = 0.2 gives ld = 675 and lq
  // = 825, and k = 0 makes them equal.
  hw.ld = qty::microhenries(l - k * l / 2.0f);
  hw.lq = qty::microhenries(l + k * l / 2.0f);
  hw.flux_linkage = m.flux_linkage;
}

}  // namespace zelk
