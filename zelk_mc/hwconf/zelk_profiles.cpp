/*
 * Turns an actuator model into motor-model hardware and controller settings. The model picks a
 * motor, the motor's data and the model's gearing fill motor_hw_params_t, and set_defaults_from_hw
 * carries that into zelk_mc_conf_t, so the simulated motor and its controller start from the same
 * numbers. Current and power limits come on top from a small table per model. A model that the
 * switches don't list ends in a throw.
 */
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include "zelk_mc/hwconf/motor_profiles.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/fixed_size_string.hpp>
#include <app_utils/make_string.hpp>
#include <units/units.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace zelk {

namespace {
struct model_limits_t {
  float current_cap;  // A
  float power;        // W; 0 keeps the record's default
};

model_limits_t limits_of(ZelkModel model) {
  switch (model) {
    case ZelkModel::ZELK_A_125: return {8.0f, 0.0f};
    case ZelkModel::ZELK_B_125: return {8.0f, 125.0f};
    case ZelkModel::ZELK_B_250: return {8.0f, 250.0f};
    case ZelkModel::ZELK_A_450: return {16.0f, 450.0f};
    case ZelkModel::PROTO_G4: return {8.0f, 0.0f};
    default: break;
  }
  ZELK_THROW("Unknown motor type for", model);
}
}  // namespace

MotorType get_motor_for_zelk_type(ZelkModel model) {
  switch (model) {
    case ZelkModel::ZELK_A_125:
    case ZelkModel::ZELK_B_125: return MotorType::MT50;
    case ZelkModel::ZELK_B_250:
    case ZelkModel::PROTO_G4: return MotorType::MT80;
    case ZelkModel::ZELK_A_450: return MotorType::MT100;
    default: break;
  }
  ZELK_THROW("Unknown motor type for", model);
}

void set_defaults(motor_hw_params_t& hw, ZelkModel model) {
  const MotorType motor = get_motor_for_zelk_type(model);
  // With k = 0.2 and a phase inductance L, ld becomes 0.9 L and lq 1.1 L. The lookup above has
  // already thrown for an unlisted model, so hw is still untouched in that case and the default
  // branch below sees only listed models.
  set_motor_defaults(motor, hw, 0.2f);
  switch (model) {
    case ZelkModel::ZELK_B_125:
    case ZelkModel::ZELK_B_250:
      hw.gear_ratio = -8.0f;
      hw.encoder_on_rotor = false;
      hw.encoder_flipped = true;
      break;
    case ZelkModel::PROTO_G4:
      hw.gear_ratio = -9.0f;
      hw.encoder_on_rotor = true;
      hw.encoder_flipped = false;
      break;
    default:  // the direct-drive models
      hw.gear_ratio = 1.0f;
      hw.encoder_on_rotor = true;
      hw.encoder_flipped = false;
      break;
  }
}

motor_hw_params_t get_defaults(ZelkModel model) {
  motor_hw_params_t hw{};
  set_defaults(hw, model);
  return hw;
}

void set_defaults_from_hw(zelk_mc_conf_t& conf, const motor_hw_params_t& hw) {
  conf.encoder_flipped = hw.encoder_flipped;
  conf.gear_ratio = hw.gear_ratio;
  conf.encoder_on_rotor = hw.encoder_on_rotor ? 1.0f : 0.0f;
  conf.swap_motor_phases = !hw.direct_rotation;
  conf.encoder_e_offset = hw.encoder_e_offset;
  // The setting is one byte wide: a count above 255 would wrap.
  conf.pole_pairs = static_cast<std::uint8_t>(hw.pole_pairs);
  conf.pwm_deadtime = hw.dead_time;
  conf.motor_phase_r = qty::ohms(hw.res);
  // The mean undoes the spread made by set_motor_defaults: 0.9 L and 1.1 L give back L, and the
  // difference below is 0.2 L.
  conf.motor_phase_l = qty::millihenries((hw.ld + hw.lq) / 2.0f);
  conf.motor_phase_lq_ld_diff = qty::millihenries(hw.lq - hw.ld);
  conf.motor_flux_linkage = qty::webers(hw.flux_linkage);
  using henries = units::unit<units::inductance::henries_>;
  // ki / kp equals R / L, so the controller's zero cancels the motor's electrical pole. The
  // inductance has to be in henries here: 0.1 mH gives a kp of 0.1 ohm, and 50 mohm gives a ki of
  // 50 ohm/s.
  conf.current_kp = qty::ohms(1000.0f * henries(conf.motor_phase_l).value());
  conf.current_ki = qty::ohms_per_second(1000.0f * conf.motor_phase_r.value());
}

void set_defaults(zelk_mc_conf_t& conf, ZelkModel model, std::string_view name) {
  const model_limits_t limits = limits_of(model);
  const motor_specs_t& motor = get_motor_specs(get_motor_for_zelk_type(model));
  // Work on a copy, because assigning the name comes last and can throw after the other members
  // are written. Members not set here keep the caller's values.
  zelk_mc_conf_t c = conf;
  if (limits.power > 0.0f) {
    c.max_motor_power = qty::watts(limits.power);
    c.max_regen_power = qty::watts(limits.power);
  }
  set_defaults_from_hw(c, get_defaults(model));

  const float cap = limits.current_cap;
  const float rated = motor.rated_current.value(), peak = motor.peak_current.value();
  // The fault level is cut down to a tenth of an ampere, and the phase limit stays at least 15 %
  // below it to leave room before a trip. With rated 5 A, peak 12.34 A and cap 8 A: fault = 8.0,
  // whole = floor(min(8.67, 8)) = 8, phase_max = min(6.8, 8) = 6.8 and supply_max = min(8, 5) = 5.
  const float fault = std::floor(10.0f * std::min(peak, cap)) / 10.0f;
  const float whole = std::floor(std::min((rated + peak) / 2.0f, cap));
  const float phase_max = std::min(0.85f * fault, whole);
  const float supply_max = std::min(whole, std::floor(std::min(rated, cap)));
  c.phase_current_fault = qty::amperes(fault);
  c.phase_current_max = qty::amperes(phase_max);
  c.phase_current_min = qty::amperes(-phase_max);
  c.supply_current_max = qty::amperes(supply_max);
  c.supply_current_min = qty::amperes(-supply_max);

  if (!name.empty()) fixed_size_string::assign(c.zelk_name, name);
  conf = c;
}

zelk_mc_conf_t get_default_configuration(ZelkModel model, std::string_view name) {
  zelk_mc_conf_t conf{};
  set_defaults(conf, model, name);
  return conf;
}

// Takes the motor's peak alone, without the model's cap or the 0.85 margin. Call it after
// set_defaults, which writes the same five members.
void set_peak_limits(zelk_mc_conf_t& conf, ZelkModel model) {
  const qty::amperes peak = get_motor_specs(get_motor_for_zelk_type(model)).peak_current;
  conf.phase_current_fault = peak;
  conf.phase_current_max = peak;
  conf.phase_current_min = -peak;
  conf.supply_current_max = peak;
  conf.supply_current_min = -peak;
}

void print_time_characteristics(const motor_hw_params_t& hw) {
  const qty::microhenries l = (hw.ld + hw.lq) / 2.0f;
  using nanoseconds = units::unit<units::time::nanoseconds_>;
  const auto tau = [](float ns) { return units::to_string(nanoseconds(ns)) + " ns"; };
  const nanoseconds time_constant(units::unit<units::time::seconds_>(
      units::unit<units::inductance::henries_>(l).value() / qty::ohms(hw.res).value()));
  app_utils::BlockIndent inductance(app_utils::make_string("motor L:", units::to_string(l)), true);
  app_utils::BlockIndent phase(app_utils::make_string("motor phase time-constant (L/R):",
                                                      tau(time_constant.value())),
                               true);
  app_utils::BlockIndent dead_time(app_utils::make_string("Dead time: (STDrive-enforced)", tau(566.30267f)), true);
}

void print_time_characteristics() {
  // Walks the models by number, so the values up to PROTO_G4 must have no gaps: an unlisted one
  // would make get_defaults throw.
  for (std::int32_t i = 0; i <= static_cast<std::int32_t>(ZelkModel::PROTO_G4); ++i) {
    const auto model = static_cast<ZelkModel>(i);
    // the gateway carries no motor: nothing to print for it
    if (model == ZelkModel::ZELK_GW) continue;
    const motor_hw_params_t hw = get_defaults(model);
    const std::string header = std::string(ZelkModel_wrapper_t::to_string(model)) + " (" +
                               std::string(MotorType_wrapper_t::to_string(get_motor_for_zelk_type(model))) + "):";
    app_utils::BlockIndent block(header, true);
    print_time_characteristics(hw);
  }
}

}  // namespace zelk
