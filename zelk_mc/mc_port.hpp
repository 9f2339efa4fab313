// zelk_mc/mc_port.hpp
//   zelk::mc_port_t   the controller object as the actuator's command handler sees it
#pragma once

#include "zelk_mc/comm/actuator_port.hpp"

#include <array>
#include <memory>

namespace zelk {

// Presents one motor controller through the actuator_port_t interface, in plain floats, integers
// and spans. The controller and its instance are only forward-declared, so including this header
// does not pull in theirs. A caller brackets exclusive use of the motor with lock_input and
// unlock_input, and the port holds the lock in between.
class firmware_instance_t;
class zelk_mc_t;

// Holds references to the controller and the instance without owning them, so both must outlive
// the port. The unique_ptr member makes it non-copyable.
class mc_port_t final : public actuator_port_t {
 public:
  mc_port_t(zelk_mc_t& mc, firmware_instance_t& inst) noexcept;
  ~mc_port_t() override;

  bool is_input_allowed() const override;
  void set_dutycycle(float duty) override;
  void set_speed_target(float rpm) override;
  void release_motor() override;
  void set_lockbrake(float amperes) override;
  void set_position_target(float degrees) override;
  void set_current(float amperes, float d_amperes) override;
  void set_brake_current(float amperes) override;
  void reset_heartbeat() override;
  void reboot() override;
  void lock_input() override;
  void unlock_input() override;

  const zelk_mc_conf_t& get_configuration() const override;
  void set_configuration(const zelk_mc_conf_t& conf) override;
  bool store_configuration(const zelk_mc_conf_t* conf) override;
  bool is_configuration_unsaved() const override;
  std::string get_name() const override;

  FaultType get_fault() const override;
  std::uint64_t fault_count() const override;
  // Returns a reference into the controller's own history, so a caller that needs a lasting record
  // has to copy it.
  const fault_context_t& fault_entry(std::size_t slot) const override;
  void set_fault_notices(bool on) override;

  void refresh_mc_state() override;
  const feed_state_t& get_state() const override;
  std::bitset<22> get_state_feed_mask() const override;
  void set_state_feed_mask(const std::bitset<22>& mask) override;
  float get_state_feed_freq() const override;
  void set_state_feed_freq(float hz) override;
  void start_sampling(const mc_sample_spec_t& spec, PacketSender* to) override;

  bool set_output_position_zero(bool store) override;
  bool set_output_position_zero(float degrees, bool store) override;
  bool encoder_configured() const override;
  int configure_icmu(const icmu_calib_configuration& calib) override;
  // The span views m_icmu_status, which each call refills; it must not be kept beyond the port's
  // lifetime.
  std::span<const std::int32_t> icmu_write_status() const override;
  int read_icmu_raw_data(std::uint16_t& first, std::uint16_t& second) override;

  bool can_configured() const override;
  std::uint8_t can_node_id() const override;
  void can_send_buffer(std::uint8_t target, std::span<const std::byte> packet) override;
  bool can_init(std::uint8_t id) override;

  std::uint64_t uptime_ms() const override;
  void print_text(std::string_view text) override;
  void print_joined(std::string_view first, std::string_view second) override;

 private:
  // Only declared here; the complete type is needed wherever the pointer below is created or
  // destroyed, which is why the destructor is defined out of line.
  struct lock_holder_t;
  zelk_mc_t& m_mc;
  firmware_instance_t& m_inst;
  // Null while this port holds no input lock.
  std::unique_ptr<lock_holder_t> m_lock;
  // The encoder chip's write-status entries in the form the handler reads.
  mutable std::array<std::int32_t, 33> m_icmu_status{};
};

}  // namespace zelk
