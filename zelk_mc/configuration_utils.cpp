#include "zelk_mc/configuration_utils.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/reflexio_view.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zelk {

namespace {
std::string reason(int err) { return err != 0 ? std::string(std::strerror(err)) : std::string("I/O error"); }
}  // namespace

void save_configuration_to_file(const zelk_mc_conf_t& conf, std::string_view path) {
  const std::string file(path);
  std::ofstream out(file, std::ios::out | std::ios::trunc);
  if (!out.is_open()) ZELK_THROW("cannot open", file, "for writing:", reason(errno));
  reflexio::to_yaml(reflexio::reflexio_view<const zelk_mc_conf_t>(conf), out);
  out.flush();
  if (!out) ZELK_THROW("cannot write", file + ":", reason(errno));
  out.close();
  if (out.fail()) ZELK_THROW("cannot write", file + ":", reason(errno));
}

void load_from_file(std::string_view path, zelk_mc_conf_t& conf) {
  const std::string file(path);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) ZELK_THROW(file, "does not exist");
  if (std::filesystem::is_directory(file, ec)) ZELK_THROW("cannot read", file + ":", "is a directory");
  std::ifstream in(file);
  if (!in.is_open()) ZELK_THROW("cannot open", file, "for reading:", reason(errno));
  // read into a copy: a file that fails half-way changes nothing
  zelk_mc_conf_t loaded = conf;
  reflexio::from_yaml(loaded, in, reflexio::mask_t<zelk_mc_conf_t>{}, 0);
  if (in.bad()) ZELK_THROW("cannot read", file + ":", reason(errno));
  conf = loaded;
}

zelk_mc_conf_t load_configuration_from_file(std::string_view path) {
  zelk_mc_conf_t conf{};
  load_from_file(path, conf);
  return conf;
}

const reflexio::member_descriptor_t* first_non_finite_member(
    const zelk_mc_conf_t& conf, const std::bitset<zelk_mc_conf_t::member_count>* excluded) {
  const auto members = zelk_mc_conf_t::members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const reflexio::member_descriptor_t* d = members[i];
    if (excluded && excluded->test(i)) continue;
    if (d->kind() != reflexio::member_kind::floating && d->kind() != reflexio::member_kind::unit) continue;
    if (d->serial_size() != sizeof(float)) continue;
    std::byte bytes[sizeof(float)];
    d->write_bytes(bytes, &conf);
    float v;
    std::memcpy(&v, bytes, sizeof v);
    if (!std::isfinite(v)) return d;
  }
  return nullptr;
}

namespace {
const reflexio::member_descriptor_t* member_named(std::string_view name) {
  for (const reflexio::member_descriptor_t* d : zelk_mc_conf_t::members())
    if (d->name() == name) return d;
  return nullptr;
}

float float_value(const reflexio::member_descriptor_t* d, const zelk_mc_conf_t& conf) {
  std::byte bytes[sizeof(float)];
  d->write_bytes(bytes, &conf);
  float v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }
}  // namespace

unsound_member_t first_unsound_member(const zelk_mc_conf_t& conf) {
  if (const reflexio::member_descriptor_t* d = first_non_finite_member(conf)) return {d, true, "is not finite"};
  const auto unsound = [](std::string_view name, const char* rule) { return unsound_member_t{member_named(name), false, rule}; };
  // Divisors.
  if (!(std::fabs(conf.gear_ratio) >= 0.001f)) return unsound("gear_ratio", "must be at least 0.001 in magnitude");
  if (conf.pole_pairs == 0) return unsound("pole_pairs", "must not be 0");
  if (!(conf.phase_current_max.value() > 0.0f)) return unsound("phase_current_max", "must be above 0");
  const float pwm_hz = conf.foc_loop_freq.value();
  if (!within(pwm_hz, 1000.0f, 200000.0f)) return unsound("foc_loop_freq", "must be within 1000 .. 200000 Hz");
  // Fractions and filter constants (x -= c (x - y) runs away outside 0..1).
  if (!within(conf.dutycycle_max.value(), 0.0f, 1.0f)) return unsound("dutycycle_max", "must be within 0 .. 1");
  if (!within(conf.speed_kd_filter, 0.0f, 1.0f)) return unsound("speed_kd_filter", "must be within 0 .. 1");
  if (!within(conf.e_angle_obs_gain_slow, 0.0f, 1.0f))
    return unsound("e_angle_obs_gain_slow", "must be within 0 .. 1");
  if (conf.e_angle_obs_gain.value() < 0.0f) return unsound("e_angle_obs_gain", "must not be negative");
  // A dead time of a PWM period or more leaves no pulse to compensate.
  if (!(conf.pwm_deadtime.value() >= 0.0f && conf.pwm_deadtime.value() * pwm_hz < 1e6f))
    return unsound("pwm_deadtime", "must be within 0 and a PWM period");
  // Motor constants the flux observer can follow.
  if (!within(conf.motor_phase_r.value(), 0.0f, 100.0f)) return unsound("motor_phase_r", "must be within 0 .. 100 ohm");
  if (!within(conf.motor_phase_l.value(), 0.0f, 20.0f)) return unsound("motor_phase_l", "must be within 0 .. 20 mH");
  if (!(std::fabs(conf.motor_phase_lq_ld_diff.value()) <= 2.0f * conf.motor_phase_l.value()))
    return unsound("motor_phase_lq_ld_diff", "must be at most twice motor_phase_l in magnitude (no inductance below 0)");
  if (!within(conf.motor_flux_linkage.value(), 0.0f, 10.0f))
    return unsound("motor_flux_linkage", "must be within 0 .. 10 Wb");
  const auto members = zelk_mc_conf_t::members();
  for (const reflexio::member_descriptor_t* d : members) {
    if (d->kind() != reflexio::member_kind::floating && d->kind() != reflexio::member_kind::unit) continue;
    if (d->serial_size() != sizeof(float)) continue;
    if (!(std::fabs(float_value(d, conf)) <= conf_magnitude_limit)) return {d, false, "is beyond 1e9 in magnitude"};
  }
  return {};
}

}  // namespace zelk
