// zelk_mc/instance.hpp
//   zelk::firmware_instance_t  all state of one firmware instance, one member per component
//   zelk::device_memory_t      what a simulated device keeps for its firmware across restarts
//   zelk::instance()           the instance bound to the calling thread
//   zelk::bind_instance, zelk::instance_binder_t   binding for device hooks and tests
//
// Many instances run side by side, one per simulation thread. The one thread_local pointer
// of the firmware lives behind instance(); a simulated device sets it in its thread-local
// init hook and clears it (and frees the instance) in its deinit hook. Hot paths fetch the
// instance once and pass references on.
//
// Adding a component: write it as a class holding its state as members (in its own
// header, which must not include this one), add one member below, and reach it from the
// component's code as zelk::instance().<member>. Members are constructed in declaration
// order and destroyed in reverse: put a component after those it uses while it lives.
#pragma once

#include "gateway/app_gateway.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/commands.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/printer.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/control/foc.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/hw/encoder_sim.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/ledpwm.hpp"
#include "zelk_mc/mc_calib.hpp"
#include "zelk_mc/sim_world.hpp"
#include "zelk_mc/state_sampler.hpp"
#include "zelk_mc/storage/storage_state.hpp"
#include "zelk_mc/sys_lock.hpp"
#include "zelk_mc/zelk_mc.hpp"
#include "zelk_mc/zelkconf.hpp"

#include <memory>

namespace zelk {

struct device_memory_t {
  // Last byte of the board identifier, drawn once per device from the process-wide counter;
  // -1 until the first instance asks for its identifier.
  int uid_number = -1;
};

class firmware_instance_t {
 public:
  // Without a device the instance keeps a memory of its own (a device of one run).
  explicit firmware_instance_t(device_memory_t* device = nullptr);
  ~firmware_instance_t();
  firmware_instance_t(const firmware_instance_t&) = delete;
  firmware_instance_t& operator=(const firmware_instance_t&) = delete;

  device_memory_t& device() noexcept { return *m_device; }

  // ---- simulated device ----
  sim_link_t sim;

  // ---- platform ----
  utils::sys_lock_t sys_lock;
  chrono_timer::chrono_t chrono;
  hw::board_t board;

  // ---- simulated peripherals and their adapters ----
  hw::timer::timers_t timers;
  hw::adc::adc_state_t adc;
  ADCAdapter adc_adapter;
  encoder_sim_t encoder_sim;
  EncoderAdapter encoder_adapter;
  encoder_pos_reader_t encoder_reader;

  // ---- links: serial handler registry, simulated USB, UART and CAN drivers, their threads ----
  comm::links_t links;

  // ---- storage ----
  storage_state_t storage;

  // ---- motor control ----
  foc_controller_t foc;

  // ---- status LEDs, state sampler ----
  ledpwm::led_state_t leds;
  StateSampler sampler{adc_adapter};

  // ---- gateway application (a gateway firmware instance only) ----
  gateway::gateway_state_t gateway;

  // ---- controller object, its command handler, text channel, links and threads ----
  motor_model_t virtual_motor;
  zelk_mc_t mc{*this};
  mc_port_t mc_port{mc, *this};
  CommandsHandler commands{mc_port};
  comm::Printer printer{commands};
  USBAdapter usb_adapter{commands};
  UARTAdapter uart_adapter{commands};
  std::array<comm::can::rx_can_frame_t, 64> can_rx_ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 1> can_rx_buffers{};
  CANAdapter can_adapter{commands, can_rx_ring, can_rx_buffers};
  control_feed_thread_t feed_thread;
  control_check_thread_t check_thread;
  leds_thread_t leds_thread;
  bool init_sequence_done = false;
  std::array<char, 32> mc_default_name{};

  // ---- motor measurements of the shell, firmware mode flags ----
  mc_calib::state_t calib;
  zelkconf::flags_t zelkconf;

  // ---- components of later firmware parts go here ----

 private:
  std::unique_ptr<device_memory_t> m_own_device;
  device_memory_t* m_device;
};

namespace detail {
// The firmware's only thread_local; constant-initialised, so a read is one thread-local load.
extern constinit thread_local firmware_instance_t* tls_instance;
[[noreturn]] void throw_no_instance();
}  // namespace detail

// The instance bound to the calling thread; throws app_utils::Exception
// "instance ptr not initialized" when none is. Inline: the control interrupt reaches its
// components through it many times per PWM period.
inline firmware_instance_t& instance() {
  firmware_instance_t* p = detail::tls_instance;
  if (!p) [[unlikely]] detail::throw_no_instance();
  return *p;
}
inline firmware_instance_t* instance_ptr() noexcept { return detail::tls_instance; }
// Binds `inst` (null unbinds) to the calling thread.
void bind_instance(firmware_instance_t* inst) noexcept;

// Binds an instance for its lifetime and restores the previous binding after.
class instance_binder_t {
 public:
  explicit instance_binder_t(firmware_instance_t& inst) noexcept;
  ~instance_binder_t();
  instance_binder_t(const instance_binder_t&) = delete;
  instance_binder_t& operator=(const instance_binder_t&) = delete;

 private:
  firmware_instance_t* m_previous;
};

}  // namespace zelk
