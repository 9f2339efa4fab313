// zelk_mc/configuration_utils.hpp  an actuator configuration in a YAML file
//   zelk::save_configuration_to_file(conf, path)   all 129 members, nothing else
//   zelk::load_from_file(path, conf)               members present overwrite, absent ones stay
//   zelk::load_configuration_from_file(path)       record defaults, then load_from_file
// Failures raise app_utils::Exception naming the path: a file that cannot be created or
// written, a path that does not exist ("<path> does not exist") or cannot be read, and the
// YAML reader's own errors. A load that raises leaves conf unchanged. Only a regular file is
// read or written: a FIFO, a device (/dev/zero, a tty), a directory or a link to one is
// refused before it is opened ("is a FIFO, not a regular file"), and so is a file larger than
// max_configuration_file_size; no open blocks. A path holding a NUL raises
// std::invalid_argument. A UTF-8 byte order mark at the start of a file is passed over.
//   zelk::first_non_finite_member(conf)          a NaN or infinite float member, if any
//   zelk::first_unsound_member(conf)             a member the control law cannot run with
//   zelk::first_unsound_change(from, to)         the same, of the members a change alters
#pragma once

#include <zelk/zelk_mc_conf.hpp>

#include <bitset>
#include <cstddef>
#include <string_view>
#include <vector>

namespace zelk {

// A saved configuration is some 4 KB; the bound leaves room for thousands of times that in
// comments, and keeps a file that never ends (or a huge one named by mistake) from filling
// memory: the text is held whole while it is read.
inline constexpr std::size_t max_configuration_file_size = std::size_t{64} << 20;  // 64 MiB

void save_configuration_to_file(const zelk_mc_conf_t& conf, std::string_view path);
void load_from_file(std::string_view path, zelk_mc_conf_t& conf);
zelk_mc_conf_t load_configuration_from_file(std::string_view path);

// The first float member of `conf` that is not finite, of those `excluded` leaves in (all
// when null); null when every one is finite.
const reflexio::member_descriptor_t* first_non_finite_member(
    const zelk_mc_conf_t& conf, const std::bitset<zelk_mc_conf_t::member_count>* excluded = nullptr);

// Magnitude beyond which no coefficient or set-point is taken: past any physical value the
// record holds, and products of a few such numbers stay well inside a float.
inline constexpr float conf_magnitude_limit = 1e9f;

struct unsound_member_t {
  const reflexio::member_descriptor_t* member = nullptr;  // null: the configuration is sound
  bool non_finite = false;
  const char* rule = "";  // what the value must be, after the member's name
  // A stored value that breaks the rule is not taken at start-up: the member starts at the
  // record's default (a value that would switch a supervision off).
  bool default_at_boot = false;
};

// The rules follow the forms in which the control law uses the members (each member in every
// form it enters): a NaN or infinite float; a divisor of 0; a filter x -= c (x - y) that
// diverges (c outside 0 <= c < 2); a modulation fraction outside 0..1; a flux observer whose
// correction throws the estimate past the flux circle within one control step; a dead time of
// a PWM period; motor constants no motor has; a coefficient beyond the magnitude limit; a
// heartbeat time-out that switches the supervision off without being 0. A member the control
// law never reads is only refused when it is not finite.

// The first member of `conf` that breaks a rule (every rule judged); null when none does.
unsound_member_t first_unsound_member(const zelk_mc_conf_t& conf);
// One member per rule that `conf` breaks, in the rules' order.
std::vector<unsound_member_t> unsound_members(const zelk_mc_conf_t& conf);
// The change from `from` to `to`, judged by what it changes: only the rules that read a member
// the change alters, and of those the first broken, naming the first altered member it reads.
// A member that breaks a rule in `from` and stays as it is does not refuse the change.
unsound_member_t first_unsound_change(const zelk_mc_conf_t& from, const zelk_mc_conf_t& to);

}  // namespace zelk
