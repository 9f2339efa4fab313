// zelk_mc/comm/actuator_port.hpp
//   zelk::actuator_port_t   what the actuator's packet commands and shell ask of the
//                           controller object: set-points, input lock, configuration,
//                           faults, state feed, sampling, encoder and CAN node
//
// The command handler reaches the controller only through this interface, so the byte
// layouts of every command can be driven through a running link against a controller
// double, and the controller object implements it once.
#pragma once

#include <zelk/fault_context.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/icmu_calib_configuration.hpp>
#include <zelk/mc_sample.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelk {

class PacketSender;

class actuator_port_t {
 public:
  virtual ~actuator_port_t() = default;

  // ---- set-points (values in rpm, degrees, amperes, duty) ----
  virtual bool is_input_allowed() const = 0;
  virtual void set_dutycycle(float duty) = 0;
  virtual void set_speed_target(float rpm) = 0;
  virtual void release_motor() = 0;
  virtual void set_lockbrake(float amperes) = 0;
  virtual void set_position_target(float degrees) = 0;
  virtual void set_current(float amperes, float d_amperes) = 0;
  virtual void set_brake_current(float amperes) = 0;
  virtual void reset_heartbeat() = 0;
  virtual void reboot() = 0;

  // Blocks motion commands and widens the heartbeat time-out until unlocked; unlocking
  // resets the heartbeat and restores its time-out.
  virtual void lock_input() = 0;
  virtual void unlock_input() = 0;

  // ---- configuration ----
  virtual const zelk_mc_conf_t& get_configuration() const = 0;
  virtual void set_configuration(const zelk_mc_conf_t& conf) = 0;
  // Null stores the active configuration (and clears the unsaved flag).
  virtual bool store_configuration(const zelk_mc_conf_t* conf) = 0;
  virtual bool is_configuration_unsaved() const = 0;
  virtual std::string get_name() const = 0;

  // ---- faults ----
  virtual FaultType get_fault() const = 0;
  // Faults recorded since start-up; the history keeps the last 25 in a ring.
  virtual std::uint64_t fault_count() const = 0;
  virtual const fault_context_t& fault_entry(std::size_t slot) const = 0;
  virtual void set_fault_notices(bool on) = 0;

  // ---- state feed and sampling ----
  virtual void refresh_mc_state() = 0;
  virtual const feed_state_t& get_state() const = 0;
  virtual std::bitset<22> get_state_feed_mask() const = 0;
  virtual void set_state_feed_mask(const std::bitset<22>& mask) = 0;
  virtual float get_state_feed_freq() const = 0;
  virtual void set_state_feed_freq(float hz) = 0;
  virtual void start_sampling(const mc_sample_spec_t& spec, PacketSender* to) = 0;

  // ---- position zero, encoder ----
  virtual bool set_output_position_zero(bool store) = 0;
  virtual bool set_output_position_zero(float degrees, bool store) = 0;
  virtual bool encoder_configured() const = 0;
  // 0 on success.
  virtual int configure_icmu(const icmu_calib_configuration& calib) = 0;
  // The encoder chip's write-status entries after a configuration.
  virtual std::span<const std::int32_t> icmu_write_status() const = 0;
  // 0 on success.
  virtual int read_icmu_raw_data(std::uint16_t& first, std::uint16_t& second) = 0;

  // ---- CAN node ----
  virtual bool can_configured() const = 0;
  virtual std::uint8_t can_node_id() const = 0;
  virtual void can_send_buffer(std::uint8_t target, std::span<const std::byte> packet) = 0;
  // Initialises the CAN adapter as node `id` with automatic retransmission; true when it is
  // configured afterwards.
  virtual bool can_init(std::uint8_t id) = 0;

  // Time since start-up in milliseconds.
  virtual std::uint64_t uptime_ms() const = 0;

  // ---- text channel ----
  virtual void print_text(std::string_view text) = 0;
  // One text of both pieces through the controller's printer.
  virtual void print_joined(std::string_view first, std::string_view second) = 0;
};

// Node ids a host or gateway can address; 255 is the broadcast and 0 is nobody.
constexpr bool is_valid_node_id(unsigned id) noexcept { return id >= 1 && id <= 127; }

}  // namespace zelk
