#include "zelk_mc/configuration_utils.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/paths.hpp>
#include <app_utils/reflexio_view.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

namespace zelk {

namespace {
std::string reason(int err) { return err != 0 ? std::string(std::strerror(err)) : std::string("I/O error"); }

using app_utils::file_access_t;
using outcome = file_access_t::outcome;

std::string file_of(std::string_view path) {
  app_utils::refuse_nul(path, "configuration file path");
  return std::string(path);
}

[[noreturn]] void not_regular(const char* doing, const std::string& file, const file_access_t& r) {
  ZELK_THROW(doing, file + ":", "is", std::string(r.kind) + ",", "not a regular file");
}

// Editors may begin a UTF-8 text with this mark; it is no text of the file.
constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";
}  // namespace

void save_configuration_to_file(const zelk_mc_conf_t& conf, std::string_view path) {
  const std::string file = file_of(path);
  const std::string text = reflexio::to_yaml_string(conf);
  const file_access_t r = app_utils::write_regular_file(file, text);
  switch (r.result) {
    case outcome::done: return;
    case outcome::not_regular: not_regular("cannot write", file, r);
    case outcome::missing:
    case outcome::cannot_open: ZELK_THROW("cannot open", file, "for writing:", reason(r.error));
    case outcome::too_large:
    case outcome::failed: break;
  }
  ZELK_THROW("cannot write", file + ":", reason(r.error));
}

void load_from_file(std::string_view path, zelk_mc_conf_t& conf) {
  const std::string file = file_of(path);
  file_access_t r = app_utils::read_regular_file(file, max_configuration_file_size);
  switch (r.result) {
    case outcome::done: break;
    case outcome::missing: ZELK_THROW(file, "does not exist");
    case outcome::not_regular: not_regular("cannot read", file, r);
    case outcome::too_large:
      ZELK_THROW("cannot read", file + ":", "larger than the", max_configuration_file_size,
                 "bytes a configuration file may hold");
    case outcome::cannot_open: ZELK_THROW("cannot open", file, "for reading:", reason(r.error));
    case outcome::failed: ZELK_THROW("cannot read", file + ":", reason(r.error));
  }
  if (std::string_view(r.bytes).starts_with(utf8_byte_order_mark)) r.bytes.erase(0, utf8_byte_order_mark.size());
  std::istringstream in(std::move(r.bytes));
  // read into a copy: a file that fails half-way changes nothing
  zelk_mc_conf_t loaded = conf;
  reflexio::from_yaml(loaded, in, reflexio::mask_t<zelk_mc_conf_t>{}, 0);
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

using members_t = std::bitset<zelk_mc_conf_t::member_count>;

std::size_t index_of(std::string_view name) {
  const auto members = zelk_mc_conf_t::members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i]->name() == name) return i;
  ZELK_THROW("no configuration member", name);
}

bool is_float(const reflexio::member_descriptor_t* d) {
  return (d->kind() == reflexio::member_kind::floating || d->kind() == reflexio::member_kind::unit) &&
         d->serial_size() == sizeof(float);
}

float float_value(const reflexio::member_descriptor_t* d, const zelk_mc_conf_t& conf) {
  std::byte bytes[sizeof(float)];
  d->write_bytes(bytes, &conf);
  float v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }

// Float members the control law never reads (retired ones, and settings no code uses).
constexpr std::string_view unread_members[] = {"ntc_motor_beta", "openloop_lock_time", "openloop_ramp_time",
                                               "encoder_offset_reverse"};

bool is_read(std::string_view name) {
  if (name.find("_deprecated") != std::string_view::npos) return false;
  for (std::string_view u : unread_members)
    if (u == name) return false;
  return true;
}

bool usable_loop_frequency(float hz) { return within(hz, 1000.0f, 200000.0f); }

// The control period: a PWM period, two without run_control_in_v7. A frequency the
// controller cannot use leaves it on the record's default.
float control_period(const zelk_mc_conf_t& c) {
  static const float fallback = zelk_mc_conf_t{}.foc_loop_freq.value();
  const float hz = usable_loop_frequency(c.foc_loop_freq.value()) ? c.foc_loop_freq.value() : fallback;
  return (c.run_control_in_v7 ? 1.0f : 2.0f) / hz;
}

// The board's highest supply (the record's ceiling for supply_voltage_max). The bridge applies
// at most this over sqrt(3) as a voltage vector, and the observer's gain schedule reaches
// e_angle_obs_gain at 40 V of supply times duty cycle.
constexpr float board_supply_max = 52.0f;

// The flux observer corrects an estimate a outside the flux circle by
//   a += gamma/2 a (psi^2 - |a|^2) dt,   gamma = 4 e_angle_obs_gain x schedule,
// and leaves one inside alone. One control step moves an estimate on the circle out to
// |a| = psi + s: s is what the flux turns in a step at the highest electrical speed, psi w dt,
// and never more than one step's voltage, V dt. The speed limits only take the motoring
// current away (a shaft that coasts or is driven turns faster): w is the larger limit, and
// no less than the default one. The step that
// corrects it must not throw it past the opposite side of the circle further out than it
// was: from there each correction throws it further, and the estimate runs away to infinity
// within a few steps. So
//   gamma/2 dt ((psi + s)^2 - psi^2) <= 2.
bool observer_stays_bounded(const zelk_mc_conf_t& c) {
  const float gain = c.e_angle_obs_gain.value();
  if (!(gain >= 0.0f)) return false;
  const float dt = control_period(c);
  const float schedule = std::max(board_supply_max / 40.0f, c.e_angle_obs_gain_slow);
  const float gamma = 4.0f * gain * schedule;
  const float psi = std::fabs(c.motor_flux_linkage.value());
  static const float default_erpm = zelk_mc_conf_t{}.motor_speed_max.value();
  const float erpm =
      std::max({std::fabs(c.motor_speed_max.value()), std::fabs(c.motor_speed_min.value()), default_erpm});
  const float turned = psi * erpm * 0.10471976f * dt;  // Wb
  const float step = std::min(board_supply_max * 0.57735026f * dt, turned);
  return gamma / 2.0f * dt * (2.0f * psi * step + step * step) <= 2.0f;
}

struct rule_t {
  std::vector<std::size_t> reads;  // member indices; a broken rule names the first altered one
  bool (*holds)(const zelk_mc_conf_t&, const reflexio::member_descriptor_t* first);
  const char* text;
  bool non_finite = false;
  bool default_at_boot = false;
};

std::vector<rule_t> make_rules() {
  const auto members = zelk_mc_conf_t::members();
  std::vector<rule_t> rules;
  const auto one = [](std::string_view name) { return std::vector<std::size_t>{index_of(name)}; };
  std::vector<std::size_t> floats;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (is_float(members[i])) floats.push_back(i);

  // Every float: a NaN or infinite number reaches the loops and stays in them.
  for (std::size_t i : floats)
    rules.push_back({{i}, [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t* d) {
                       return std::isfinite(float_value(d, c));
                     }, "is not finite", true});
  // Divisors.
  rules.push_back({one("gear_ratio"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return std::fabs(c.gear_ratio) >= 0.001f;
                   }, "must be at least 0.001 in magnitude"});
  rules.push_back({one("pole_pairs"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return c.pole_pairs != 0;
                   }, "must not be 0"});
  rules.push_back({one("phase_current_max"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return c.phase_current_max.value() > 0.0f;
                   }, "must be above 0"});
  rules.push_back({one("foc_loop_freq"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return usable_loop_frequency(c.foc_loop_freq.value());
                   }, "must be within 1000 .. 200000 Hz"});
  // Low-pass filters x -= c (x - y): |1 - c| < 1 converges, anything else runs away.
  for (std::string_view name : {"speed_kd_filter", "position_kd_filter", "current_filter_constant"})
    rules.push_back({one(name), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t* d) {
                       const float v = float_value(d, c);
                       return v >= 0.0f && v < 2.0f;
                     }, "must be at least 0 and below 2 (a low-pass filter diverges beyond)"});
  // The modulation's ceiling.
  rules.push_back({one("dutycycle_max"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return within(c.dutycycle_max.value(), 0.0f, 1.0f);
                   }, "must be within 0 .. 1"});
  rules.push_back({{index_of("e_angle_obs_gain"), index_of("e_angle_obs_gain_slow"), index_of("motor_flux_linkage"),
                    index_of("foc_loop_freq"), index_of("run_control_in_v7"), index_of("motor_speed_max"),
                    index_of("motor_speed_min")},
                   [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) { return observer_stays_bounded(c); },
                   "must keep the flux observer stable: e_angle_obs_gain >= 0 and small enough for motor_flux_linkage, "
                   "e_angle_obs_gain_slow, foc_loop_freq, run_control_in_v7 and the speed limits"});
  // A dead time of a PWM period or more leaves no pulse to compensate.
  rules.push_back({{index_of("pwm_deadtime"), index_of("foc_loop_freq")},
                   [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return c.pwm_deadtime.value() >= 0.0f && c.pwm_deadtime.value() * c.foc_loop_freq.value() < 1e6f;
                   }, "must keep 0 <= pwm_deadtime < 1 / foc_loop_freq (within a PWM period)"});
  // Motor constants the flux observer can follow.
  rules.push_back({one("motor_phase_r"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return within(c.motor_phase_r.value(), 0.0f, 100.0f);
                   }, "must be within 0 .. 100 ohm"});
  rules.push_back({one("motor_phase_l"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return within(c.motor_phase_l.value(), 0.0f, 20.0f);
                   }, "must be within 0 .. 20 mH"});
  rules.push_back({{index_of("motor_phase_lq_ld_diff"), index_of("motor_phase_l")},
                   [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return std::fabs(c.motor_phase_lq_ld_diff.value()) <= 2.0f * c.motor_phase_l.value();
                   }, "must keep |motor_phase_lq_ld_diff| <= 2 x motor_phase_l (no inductance below 0)"});
  rules.push_back({one("motor_flux_linkage"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     return within(c.motor_flux_linkage.value(), 0.0f, 10.0f);
                   }, "must be within 0 .. 10 Wb"});
  // The supervision takes whole milliseconds, 0 switching it off, and counts its limit in
  // unsigned ticks: a negative time-out would become an endless one, and one below 1 ms would
  // switch it off unasked. Neither is taken from storage either.
  rules.push_back({one("heartbeat_timeout"), [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t*) {
                     const float ms = c.heartbeat_timeout.value();
                     return ms == 0.0f || ms >= 1.0f;
                   }, "must be 0 (no supervision) or at least 1 ms", false, true});
  // Coefficients, limits and set-points the loops multiply with their states. The observer
  // gain has a rule of its own, which scales with the flux.
  for (std::size_t i : floats) {
    const std::string_view name = members[i]->name();
    if (!is_read(name) || name == "e_angle_obs_gain") continue;
    rules.push_back({{i}, [](const zelk_mc_conf_t& c, const reflexio::member_descriptor_t* d) {
                       return std::fabs(float_value(d, c)) <= conf_magnitude_limit;
                     }, "is beyond 1e9 in magnitude"});
  }
  return rules;
}

const std::vector<rule_t>& rules() {
  // Never destroyed: made after the process's end was registered, it would go before that end
  // stops the threads that read it (app_utils/process_end.hpp).
  static const auto* const table = new std::vector<rule_t>(make_rules());
  return *table;
}

unsound_member_t broken(const rule_t& r, std::size_t named) {
  return {zelk_mc_conf_t::members()[named], r.non_finite, r.text, r.default_at_boot};
}

bool holds(const rule_t& r, const zelk_mc_conf_t& conf) {
  return r.holds(conf, zelk_mc_conf_t::members()[r.reads.front()]);
}

}  // namespace

unsound_member_t first_unsound_member(const zelk_mc_conf_t& conf) {
  for (const rule_t& r : rules())
    if (!holds(r, conf)) return broken(r, r.reads.front());
  return {};
}

std::vector<unsound_member_t> unsound_members(const zelk_mc_conf_t& conf) {
  std::vector<unsound_member_t> out;
  for (const rule_t& r : rules())
    if (!holds(r, conf)) out.push_back(broken(r, r.reads.front()));
  return out;
}

unsound_member_t first_unsound_change(const zelk_mc_conf_t& from, const zelk_mc_conf_t& to) {
  const auto members = zelk_mc_conf_t::members();
  members_t altered;
  std::vector<std::byte> a, b;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::size_t n = members[i]->serial_size();
    a.resize(n);
    b.resize(n);
    members[i]->write_bytes(a.data(), &from);
    members[i]->write_bytes(b.data(), &to);
    altered[i] = a != b;
  }
  if (altered.none()) return {};
  for (const rule_t& r : rules()) {
    const auto first = std::find_if(r.reads.begin(), r.reads.end(), [&](std::size_t i) { return altered[i]; });
    if (first != r.reads.end() && !holds(r, to)) return broken(r, *first);
  }
  return {};
}

}  // namespace zelk
