/*
 * Passes a command handler's calls on to one zelk_mc_t and to its encoder, CAN adapter, sampler
 * and printer. Plain floats are wrapped into unit types on the way in, so a caller has to supply
 * amperes, degrees, rpm and hertz already. The port keeps little itself: the input lock held
 * between lock_input and unlock_input, and a copy of the encoder's write status. Everything else
 * is read from or written to the controller at the time of the call.
 */
#include "zelk_mc/mc_port.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/printer.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/state_sampler.hpp"
#include "zelk_mc/sys_lock.hpp"
#include "zelk_mc/zelk_mc.hpp"
// Last: its namespace hides ::comm from the headers above.
#include "zelk_mc/comm/printf.hpp"

#include <string>

namespace zelk {

// Owns the InputLock by value, so the lock lasts exactly as long as this object. Defined here, it
// lets the header get by with a forward declaration.
struct mc_port_t::lock_holder_t {
  explicit lock_holder_t(zelk_mc_t& mc) : lock(mc) {}
  zelk_mc_t::InputLock lock;
};

mc_port_t::mc_port_t(zelk_mc_t& mc, firmware_instance_t& inst) noexcept : m_mc(mc), m_inst(inst) {}
// Defaulted here rather than in the header because unique_ptr needs the complete lock_holder_t to
// delete it. A lock still held is released with the port.
mc_port_t::~mc_port_t() = default;

bool mc_port_t::is_input_allowed() const { return m_mc.is_input_allowed(); }
void mc_port_t::set_dutycycle(float duty) { m_mc.set_dutycycle(dutycycle_t(duty)); }
void mc_port_t::set_speed_target(float rpm) { m_mc.set_speed_target(rpm_t(rpm)); }
void mc_port_t::release_motor() { m_mc.release_motor(); }
void mc_port_t::set_lockbrake(float a) { m_mc.set_lockbrake(ampere_t(a)); }
void mc_port_t::set_position_target(float d) { m_mc.set_position_target(degree_t(d)); }
void mc_port_t::set_current(float a, float d) { m_mc.set_current(ampere_t(a), ampere_t(d)); }
void mc_port_t::set_brake_current(float a) { m_mc.set_brake_current(ampere_t(a)); }
void mc_port_t::reset_heartbeat() { m_mc.heartbeat.reset(); }
void mc_port_t::reboot() { m_mc.reboot(); }
// The new holder is constructed before the assignment destroys a previous one.
void mc_port_t::lock_input() { m_lock = std::make_unique<lock_holder_t>(m_mc); }
void mc_port_t::unlock_input() { m_lock.reset(); }

const zelk_mc_conf_t& mc_port_t::get_configuration() const { return m_mc.configuration; }
void mc_port_t::set_configuration(const zelk_mc_conf_t& conf) { m_mc.set_configuration(conf); }
bool mc_port_t::store_configuration(const zelk_mc_conf_t* conf) { return m_mc.store_configuration(conf); }
bool mc_port_t::is_configuration_unsaved() const { return m_mc.is_configuration_not_stored(); }
std::string mc_port_t::get_name() const { return std::string(zelk_mc_t::get_name(m_mc.configuration)); }

FaultType mc_port_t::get_fault() const { return m_mc.get_fault(); }
std::uint64_t mc_port_t::fault_count() const { return m_mc.get_fault_history_count(); }
const fault_context_t& mc_port_t::fault_entry(std::size_t slot) const {
  // The remainder keeps any slot inside the history, so a running fault number can be passed: slot
  // fault_history_size reads entry 0 again.
  return m_mc.get_fault_history()[slot % zelk_mc_t::fault_history_size];
}
void mc_port_t::set_fault_notices(bool on) { m_mc.fault_feed_enabled = on; }

void mc_port_t::refresh_mc_state() { m_mc.refresh_mc_state(); }
const feed_state_t& mc_port_t::get_state() const { return m_mc.state; }
std::bitset<22> mc_port_t::get_state_feed_mask() const { return m_mc.state_feed_mask; }
void mc_port_t::set_state_feed_mask(const std::bitset<22>& mask) { m_mc.state_feed_mask = mask; }
float mc_port_t::get_state_feed_freq() const { return m_mc.get_state_feed_freq().value(); }
void mc_port_t::set_state_feed_freq(float hz) { m_mc.set_state_feed_freq(hertz_t(hz)); }
void mc_port_t::start_sampling(const mc_sample_spec_t& spec, PacketSender* to) {
  StateSampler& s = m_mc.stateSampler();
  // The sender is set first because start_sampling may wake the sending thread at once. If the
  // sampler is linked to a command handler, send_pass replaces this sender with the handler's.
  s.set_sender(to);
  // The final true asks for repetition: a triggered run waits for its next trigger after each
  // window, while an Immediate run still ends after one.
  s.start_sampling(spec.mode, spec.num_samples, spec.decimation, spec.send_mode, true);
}

bool mc_port_t::set_output_position_zero(bool store) { return m_mc.set_output_position_zero(store); }
bool mc_port_t::set_output_position_zero(float d, bool store) {
  return m_mc.set_output_position_zero(degree_t(d), store);
}
bool mc_port_t::encoder_configured() const { return m_mc.encoder().is_configured(); }
int mc_port_t::configure_icmu(const icmu_calib_configuration& calib) {
  // Turns the encoder's bool into a status code: 0 for success, 1 for failure.
  return m_mc.encoder().configure_iCMU(calib) ? 0 : 1;
}
std::span<const std::int32_t> mc_port_t::icmu_write_status() const {
  const auto& results = m_mc.encoder().configuration_results;
  // m_icmu_status has 33 entries, so results must not hold more. The returned span points into
  // this member and changes with the next call.
  for (std::size_t i = 0; i < results.size(); ++i) m_icmu_status[i] = results[i];
  return m_icmu_status;
}
int mc_port_t::read_icmu_raw_data(std::uint16_t& first, std::uint16_t& second) {
  return m_mc.encoder().read_raw_data(first, second);
}

bool mc_port_t::can_configured() const { return m_mc.canAdapter().is_configured(); }
std::uint8_t mc_port_t::can_node_id() const { return m_mc.canAdapter().get_node_id(); }
void mc_port_t::can_send_buffer(std::uint8_t target, std::span<const std::byte> packet) {
  m_mc.canAdapter().send_buffer(target, packet);
}

bool mc_port_t::can_init(std::uint8_t id) {
  m_mc.canAdapter().init(id, true);
  // Success is read back from the adapter after init.
  return m_mc.canAdapter().is_configured();
}

std::uint64_t mc_port_t::uptime_ms() const {
  std::uint64_t ticks;
  {
    // chVTGetTimeStampI is an I-class call, which ChibiOS allows only inside a system lock. The
    // scope ends before the division to keep the locked section short.
    utils::sys_lock_scope_t lock;
    ticks = chVTGetTimeStampI();
  }
  // Integer division drops the rest: 12345 ticks give 1234 ms.
  return ticks / 10;  // 10 kHz ticks
}

void mc_port_t::print_joined(std::string_view first, std::string_view second) {
  m_mc.printer().print(first, second);
}

void mc_port_t::print_text(std::string_view text) {
  // A string_view need not end in a null character, so the copy supplies one for %s. Passing the
  // text as an argument keeps percent signs in it from being read as formats.
  const std::string t(text);
  zelk::comm::printf("%s", t.c_str());
}

}  // namespace zelk
