// zelk_mc/zelk_mc.hpp
//   zelk::zelk_mc_t        the actuator's controller object: start-up, live configuration,
//                          state record, set-points with the direction conventions, input
//                          gate and lock, faults, history, protections, heartbeat, virtual motor
//   zelk::control_feed_thread_t    "control::feed": state uploads and fault notices
//   zelk::control_check_thread_t   "control::checks": heartbeat, receive time-outs, slow checks
//   zelk::leds_thread_t            "comm::leds": run LED and fault blink code
//   zelk::mc_init, init_sequence_done, zelk_mc_main   the firmware's init sequence and main
// One per firmware instance (firmware_instance_t::mc). on_adc_interrupt runs in every control
// step: no allocation, lock or text (a newly recorded fault prints at verbosity above 0).
#pragma once

#include "zelk_mc/configuration_utils.hpp"
#include "zelk_mc/control/foc_host.hpp"
#include "zelk_mc/heartbeat.hpp"
#include "zelk_mc/threads.hpp"

#include <units/units.hpp>
#include <zelk/fault_context.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk/zelk_mc_conf.hpp>
#include <app_utils/reflexio.hpp>
#include <zelk_comm/packet_handler.hpp>
#include <app_utils/reflexio_view.hpp>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

class USBAdapter;
class UARTAdapter;
class CANAdapter;

namespace comm {
class Printer;
}

namespace zelk {

class ADCAdapter;
class CommandsHandler;
class EncoderAdapter;
class StateSampler;
class firmware_instance_t;
class foc_controller_t;
class motor_model_t;
class zelk_mc_t;

class control_feed_thread_t final : public HybridThread {
 public:
  control_feed_thread_t() noexcept : HybridThread("control::feed", no_period) {}
  void run_inside_loop() override;
  zelk_mc_t* mc = nullptr;
};

class control_check_thread_t final : public PeriodicThread {
 public:
  control_check_thread_t() noexcept : PeriodicThread("control::checks", std::chrono::milliseconds(1)) {}
  void run_inside_loop() override;
  zelk_mc_t* mc = nullptr;
};

class leds_thread_t final : public PeriodicThread {
 public:
  leds_thread_t() noexcept : PeriodicThread("comm::leds", std::chrono::milliseconds(10)) {}
  void run_inside_loop() override;
};

class zelk_mc_t final : public foc_host_t {
 public:
  static constexpr std::size_t fault_history_size = 25;
  // OverVoltage, UnderVoltage, OverCurrent, BoardOverheat, MotorOverheat, MismatchedCurrents,
  // Heartbeat: cleared once their hold time has run out.
  static constexpr std::uint32_t auto_cleared_faults = 0x3076;

  explicit zelk_mc_t(firmware_instance_t& inst) noexcept;
  zelk_mc_t(const zelk_mc_t&) = delete;
  zelk_mc_t& operator=(const zelk_mc_t&) = delete;

  // ---- components ----
  USBAdapter& usbAdapter() noexcept;
  UARTAdapter& uartAdapter() noexcept;
  CANAdapter& canAdapter() noexcept;
  CommandsHandler& commandsHandler() noexcept;
  ::comm::Printer& printer() noexcept;
  ADCAdapter& adcAdapter() noexcept;
  EncoderAdapter& encoder() noexcept;
  foc_controller_t& get_controller() noexcept;
  foc_controller_t& foc_instance() noexcept { return get_controller(); }
  motor_model_t& motor_model() noexcept;
  StateSampler& stateSampler() noexcept;
  control_feed_thread_t& feed_thread() noexcept;
  control_check_thread_t& check_thread() noexcept;

  // ---- start-up ----
  void init(bool read_configuration, bool keep_adc_offsets);
  void deinit();
  bool is_init_done() const noexcept { return init_done; }
  // The field-oriented controller was initialised by a start-up (a configuration that could
  // not be read leaves it uninitialised, and then no set-point reaches it).
  bool is_controller_ready() const noexcept { return controller_ready; }
  // Rounds the start-up sets the encoder up in while the live configuration changes its chip
  // or calibration under it.
  static constexpr int encoder_init_rounds = 4;
  // The encoder runs another chip or calibration than the live configuration names: the
  // start-up gave up following changes of it; the next configuration change sets it up.
  bool is_encoder_behind_configuration() const noexcept { return encoder_behind; }
  float get_uptime() const;
  static std::string_view get_name(const zelk_mc_conf_t& conf);
  [[noreturn]] void reboot();

  // ---- set-points ----
  // A non-finite set-point is refused: nothing changes.
  void set_speed_target(rpm_t rpm);
  void set_e_speed_target(rpm_t e_rpm);
  void set_position_target(degree_t deg);
  void set_dutycycle(dutycycle_t d);
  void brake_now() { set_dutycycle(dutycycle_t(0.0f)); }
  void set_current(ampere_t i, ampere_t second = ampere_t(0.0f));
  void set_current_rel(float r);
  void set_brake_current(ampere_t i);
  void set_brake_current_rel(float r);
  void set_lockbrake(ampere_t i);
  void set_lockbrake_rel(float r);
  void release_motor();
  void stop_pwm_isr();
  bool wait_for_motor_release(float timeout_s);
  void say_bip(hertz_t, qty::milliseconds, dutycycle_t) {}

  // ---- readings ----
  FaultType get_fault() const noexcept { return fault; }
  bool is_running() const noexcept;
  degree_t get_phase() const noexcept;
  degree_t get_phase_from_encoder() const noexcept;
  float get_sampling_frequency_now() const;
  dutycycle_t get_dutycycle_target() const noexcept;
  dutycycle_t get_output_dutycycle() const noexcept;
  rpm_t get_e_speed() const noexcept;
  float get_output_speed() const override;
  ampere_t get_tot_current() const noexcept;
  ampere_t get_tot_current_filtered() const noexcept;
  ampere_t get_tot_current_directional() const noexcept;
  ampere_t get_tot_current_directional_filtered() const noexcept;
  ampere_t get_tot_current_in() const noexcept;
  ampere_t get_tot_current_in_filtered() const noexcept;
  ampere_t get_abs_motor_current_unbalance() const noexcept;
  float get_input_voltage_filtered() const noexcept { return state.input_voltage.value(); }
  float temp_fet_filtered() const noexcept { return state.board_temp.value(); }
  float temp_motor_filtered() const override { return state.motor_temp.value(); }
  float temp_mcu_filtered() const noexcept { return state.mcu_temp.value(); }
  float read_reset_avg_motor_current();
  float read_reset_avg_input_current();
  float read_reset_avg_id();
  float read_reset_avg_iq();
  float get_charge_drawn(bool reset);
  float get_charge_regened(bool reset);
  float get_energy_drawn(bool reset);
  float get_energy_regened(bool reset);
  float get_output_position(bool with_offset) const override;
  float get_output_speed_from_encoder() const;
  const std::array<fault_context_t, fault_history_size>& get_fault_history() const noexcept {
    return fault_history;
  }
  std::uint64_t get_fault_history_count() const noexcept { return fault_history_count; }
  void reset_encoder_fault() noexcept;
  // The registered serial handlers' status, then the CAN adapter's drop counters, as text.
  void print_comm_state();
  // The field-oriented controller's state lines (shell "control_state").
  void print_control_state();
  float e_to_m_sign() const override;
  static float encoder_e_ratio(const zelk_mc_conf_t& conf) noexcept { return zelk::encoder_e_ratio(conf); }

  // ---- input gate and lock ----
  bool is_input_allowed();
  // Lets host motion input through the input lock held now; cleared when that lock ends.
  void lock_override_once() noexcept { override_once = true; }
  bool is_input_locked() const noexcept { return input_locks > 0; }
  // Steps of a routine holding the input lock. The routine, not the host, drives the motor
  // then: each step restarts the heartbeat, so a routine longer than the widened time-out
  // does not stop itself. Without a lock held they do nothing (sleep only).
  void routine_alive() noexcept {
    if (is_input_locked()) heartbeat.reset();
  }
  // Sleeps in slices of at most a second, each one such step.
  void routine_sleep(std::chrono::milliseconds d);

  class InputLock {
   public:
    explicit InputLock(zelk_mc_t& mc);
    ~InputLock();
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

   private:
    zelk_mc_t& m_mc;
    heartbeat_widening_t m_widening;
  };

  // ---- configuration ----
  zelk_mc_conf_t& get_configuration() noexcept { return configuration; }
  bool read_configuration(zelk_mc_conf_t& conf);
  bool store_configuration(const zelk_mc_conf_t* conf = nullptr);
  // What the change to `conf` breaks, judged by the members it alters (first_unsound_change
  // from the live configuration); null member when it breaks nothing.
  unsound_member_t configuration_refusal(const zelk_mc_conf_t& conf) const;
  // False, nothing applied, when configuration_refusal names a member.
  bool set_configuration(const reflexio::reflexio_view<const zelk_mc_conf_t>& view);
  bool set_configuration(const zelk_mc_conf_t& conf);
  // Puts back a configuration that was in force before (a routine's backup): never refused.
  void restore_configuration(const zelk_mc_conf_t& conf);
  bool set_output_position_zero(bool store);
  // False, nothing changed, for a non-finite angle.
  bool set_output_position_zero(degree_t angle, bool store);
  void set_reply_sender(zelk::PacketSender& sender);
  bool is_configuration_not_stored() const noexcept { return configuration_not_stored; }

  // ---- state ----
  void refresh_mc_state();

  // ---- faults and protections ----
  bool set_fault_state(FaultType f);
  void fault_stop_isr(FaultType f);
  void fault_stop(FaultType f);
  void clear_fault_state() noexcept;
  void record_fault(FaultType f);
  void notify_fault_state_change();
  FaultType update_current_limits(current_limits_t& limits) const;
  void periodic_checks_update(float dt_us);
  void on_adc_interrupt(float dt_us) override;
  // The feed rate asked for (by the host, or by a configuration change): above 1000 Hz nothing
  // changes; 0 or below feeds on fault events only. A rate once asked for stands through every
  // later start-up of this instance (one that runs while the host talks to it, or leaving the
  // virtual motor): only a reboot brings back the configured one.
  void set_state_feed_freq(hertz_t f);
  // The rate in force: the one asked for last, else the configured one.
  hertz_t get_state_feed_freq() const noexcept;
  void upload_state_once();
  bool run_encoder_offset_detection();
  void check_heartbeat();
  float supply_voltage_now() const noexcept;
  float board_temperature_now() const noexcept;

  // ---- virtual motor ----
  // False (nothing changed) on a controller that no start-up initialised.
  bool motor_model_connect();
  void motor_model_disconnect();
  bool is_motor_model_connected() const noexcept { return virtual_motor_on; }
  motor_model_t* virtual_motor() override;
  void update_motor_model();
  void update_motor_model_params(const zelk_mc_conf_t& conf);

  // ---- foc_host_t ----
  const current_limits_t& current_limits() const override { return limits; }
  // One injection inductance for the host's plot: [76, index, float] to the default sender.
  void send_hfi_L(std::uint8_t index, float microhenries) override;

  // Starts the encoder offset detection for `steps`: by default the controller's injection
  // tracking (track_hfi_offset_detection); a double may put another in place. Null counts
  // as a detection not started.
  using offset_detection_t = bool (*)(zelk_mc_t&, unsigned steps);
  offset_detection_t offset_detection;

  // The configuration store (conf_store); a device double may put a failing one in place.
  struct storage_ops_t {
    bool (*init)();
    bool (*read)(zelk_mc_conf_t&);
    bool (*store)(const zelk_mc_conf_t&);
  };
  storage_ops_t storage;

  // ---- records and flags (the command handler's and the simulation's view) ----
  feed_state_t state{};
  std::bitset<22> state_feed_mask;
  bool fault_event = false;
  bool fault_feed_enabled = true;
  bool fault_report_pending = false;
  zelk_mc_conf_t configuration{};
  heartbeat_t heartbeat{std::chrono::milliseconds(1000)};
  bool encoder_detection_pending = true;
  float fault_hold_time = 0.0f;  // ms
  int bad_supply_samples = 0;
  float mismatch_integrator = 0.0f;
  bool input_received = false;

 private:
  struct kahan_f_t {
    float sum = 0.0f;
    float c = 0.0f;
    void add(float x) noexcept {
      const float y = x - c;
      const float t = sum + y;
      c = (t - sum) - y;
      sum = t;
    }
    float take(bool reset) noexcept {
      const float v = sum;
      if (reset) sum = c = 0.0f;
      return v;
    }
  };
  void base_current_limits(const zelk_mc_conf_t& c) noexcept;
  // The feed thread's period for `f`; false (nothing changed) above 1000 Hz.
  bool apply_state_feed_freq(hertz_t f);
  // The start-up's encoder: set up for the live configuration's chip.
  void init_encoder();
  void apply_configuration(const zelk_mc_conf_t& c);
  void report_unsound_stored_configuration();
  void zero_counters() noexcept;
  void on_motor_model_interrupt();
  static void motor_model_adc_handler();

  firmware_instance_t& m_inst;
  std::uint32_t cycles_running = 0;
  float sum_motor_current = 0.0f, sum_input_current = 0.0f, sum_id = 0.0f, sum_iq = 0.0f;
  std::uint32_t n_motor_current = 0, n_input_current = 0, n_id = 0, n_iq = 0;
  kahan_f_t charge_drawn, charge_regened, energy_drawn, energy_regened;
  std::array<fault_context_t, fault_history_size> fault_history{};
  std::uint64_t fault_history_count = 0;
  current_limits_t limits{};
  bool init_done = false;
  bool controller_ready = false;
  int input_locks = 0;
  bool override_once = false;
  FaultType fault = FaultType::NoFault;
  void (*saved_regular_handler)() = nullptr;
  void (*saved_injected_handler)() = nullptr;
  bool virtual_motor_on = false;
  bool configuration_not_stored = false;
  bool encoder_behind = false;
  std::optional<hertz_t> asked_feed_rate;
};

// The state's time stamp: milliseconds since boot of a 32-bit system time in ticks of 10 kHz,
// ticks / 10000 x 1000 truncated, in whole numbers (no overflow: at most 429496729). In single
// precision the quotient falls just short of a whole millisecond now and then, and the stamps
// of a 1000 Hz feed repeat one and skip the next.
constexpr std::uint32_t timestamp_ms(systime_t ticks) noexcept { return ticks / 10u; }

void mc_init();
bool init_sequence_done();
void zelk_mc_main();

}  // namespace zelk
