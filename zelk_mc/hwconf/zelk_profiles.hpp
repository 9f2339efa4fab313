// zelk_mc/hwconf/zelk_profiles.hpp  configuration and simulated hardware of each actuator model
//   zelk::get_motor_for_zelk_type(model)            the motor a model carries
//   zelk::set_defaults(hw, model), get_defaults(model)   motor-model hardware of a model
//   zelk::set_defaults_from_hw(conf, hw)            controller settings from hardware parameters
//   zelk::set_defaults(conf, model, name), get_default_configuration(model, name)
//   zelk::set_peak_limits(conf, model)              current limits at the motor's peak current
//   zelk::print_time_characteristics(hw), print_time_characteristics()   electrical time constants
// Every function taking a model throws app_utils::Exception "Unknown motor type for <model>"
// for the gateway (which has no motor) or a value outside the list, before changing its output.
#pragma once

#include <zelk/motor_hw_params.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <string_view>

namespace zelk {

MotorType get_motor_for_zelk_type(ZelkModel model);

// The model's motor (ld and lq 20 % apart), gear ratio and encoder placement.
void set_defaults(motor_hw_params_t& hw, ZelkModel model);
// Record defaults, then set_defaults(hw, model).
motor_hw_params_t get_defaults(ZelkModel model);

// Encoder placement, gear, wiring, motor electrical data and current-loop gains of a
// 1000 rad/s bandwidth.
void set_defaults_from_hw(zelk_mc_conf_t& conf, const motor_hw_params_t& hw);

// Model-specific current and power limits, the model's hardware settings and, when name is
// not empty, the name (at most 32 characters, else "string size must be smaller than").
// conf is left unchanged when it throws.
void set_defaults(zelk_mc_conf_t& conf, ZelkModel model, std::string_view name);
zelk_mc_conf_t get_default_configuration(ZelkModel model, std::string_view name = {});

void set_peak_limits(zelk_mc_conf_t& conf, ZelkModel model);

void print_time_characteristics(const motor_hw_params_t& hw);
// One block per model that carries a motor.
void print_time_characteristics();

}  // namespace zelk
