/*
 * Runs a motor controller on top of adapters that live in the same firmware instance: it starts
 * them from the stored configuration, passes set-points on, supervises the drive and reports its
 * state. The ADC interrupt handler filters the supply voltage, sums currents and raises fast
 * faults; the check thread derates the limits and lets faults expire; the feed thread sends the
 * state or a pending fault report. They work on the same members, above all the fault, its hold
 * time and the limits. Set-points are dropped until init() has started the controller, and a
 * connected virtual motor puts its own step in front of the controller's ADC handlers.
 */
#include "zelk_mc/zelk_mc.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/watchdog.hpp"
#include "zelk_mc/commands.hpp"
#include "zelk_mc/comm/printer.hpp"
#include "zelk_mc/configuration_utils.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hw/reset.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/sim_log.hpp"
#include "zelk_mc/storage/bootlink.hpp"
#include "zelk_mc/storage/conf_store.hpp"
// Last: it declares zelk::comm, which would hide ::comm from the headers above.
#include "zelk_mc/comm/printf.hpp"

#include <app_utils/exception.hpp>
#include <zelk/packet_id.hpp>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

namespace zelk {

namespace {

// Volts at the supply for one ADC count: the share of the reference voltage, scaled back up by the
// divider.
constexpr float volts_per_count = adc_scale::vref / adc_scale::full_scale * adc_scale::voltage_divider;

bool is_auto_cleared(FaultType f) noexcept {
  // The mask is indexed by the numeric value of the fault, so a fault of value 3 tests bit 3. A
  // fault whose bit is clear does not expire in periodic_checks_update().
  return (zelk_mc_t::auto_cleared_faults >> static_cast<unsigned>(f)) & 1u;
}

std::bitset<22> default_feed_mask() {
  std::bitset<22> m;
  m.set();
  // Nine of the 22 bits are cleared, which leaves 13 set: 1, 8 to 13 and 15 to 20.
  for (int i : {0, 2, 3, 4, 5, 6, 7, 14, 21}) m.reset(static_cast<std::size_t>(i));
  return m;
}

// Whether `conf` names the encoder chip and calibration given.
bool same_encoder(sensor_port_mode sensor, const icmu_calib_configuration& calib, const zelk_mc_conf_t& conf) {
  if (conf.position_sensor != sensor) return false;
  // The calibrations are compared member by member through their descriptors, so padding bytes
  // cannot make equal ones look different.
  for (const reflexio::member_descriptor_t* d : icmu_calib_configuration::members())
    if (d->differs(&conf.icmu_config, &calib)) return false;
  return true;
}

void signal_thread(LoopingThread& t, eventmask_t ev) {
  thread_t* h = t.get_handle();
  // A thread that has not been started, or has released itself, has no handle and the signal is
  // dropped. The lock is needed because chEvtSignalI may be called in a critical section only;
  // scopes nest, so callers may hold one already.
  if (!h) return;
  utils::sys_lock_scope_t lock;
  chEvtSignalI(h, ev);
}

}  // namespace

// ---- threads --------------------------------------------------------------------------------

void control_feed_thread_t::run_inside_loop() {
  if (!mc) ZELK_THROW("_zelk_mc not set");
  // One wake-up sends either the fault report or the state, not both. The flag is cleared before
  // sending, so a fault raised during the send asks for a further report. With no_period a wake-up
  // uploads no state, which lets the signal that follows a switch-off pass quietly.
  if (mc->fault_report_pending) {
    mc->fault_report_pending = false;
    mc->commandsHandler().send_fault_state();
  } else if (period != no_period) {
    mc->refresh_mc_state();
    mc->commandsHandler().upload_state();
  }
}

void control_check_thread_t::run_inside_loop() {
  if (!mc) ZELK_THROW("_zelk_mc not set");
  mc->check_heartbeat();
  for (zelk::PacketHandler* h : ::comm::registered_handlers())
    if (h) h->rx_timeout_tick();
  // The nominal period stands for the elapsed time, in microseconds; the hold time of a fault is
  // counted down in it.
  mc->periodic_checks_update(static_cast<float>(period.count()));
}

void leds_thread_t::run_inside_loop() {
  zelk_mc_t& mc = instance().mc;
  ledpwm::set_intensity(ledpwm::LedType::Run, mc.is_running() ? 1.0f : 0.2f);
  const FaultType f = mc.get_fault();
  if (f != FaultType::NoFault) {
    // The fault LED blinks the number of the fault: value 3 gives three flashes of 500 ms each,
    // then a pause of 500 ms. The value was copied to f, so a change during the sequence does not
    // alter the count.
    for (int i = 0; i < static_cast<int>(f); ++i) {
      ledpwm::set_intensity(ledpwm::LedType::Fault, 1.0f);
      chThdSleepMilliseconds(250);
      ledpwm::set_intensity(ledpwm::LedType::Fault, 0.0f);
      chThdSleepMilliseconds(250);
    }
    chThdSleepMilliseconds(500);
  } else if (mc.canAdapter().has_fault()) {
    mc.printer().print("CAN Fault:", mc.canAdapter().get_can_fault());
    ledpwm::set_intensity(ledpwm::LedType::Fault, 0.1f);
    chThdSleepMilliseconds(500);
    ledpwm::set_intensity(ledpwm::LedType::Fault, 0.0f);
    chThdSleepMilliseconds(500);
  } else {
    ledpwm::set_intensity(ledpwm::LedType::Fault, 0.0f);
  }
}

// ---- components -----------------------------------------------------------------------------

zelk_mc_t::zelk_mc_t(firmware_instance_t& inst) noexcept
    : offset_detection(&track_hfi_offset_detection),
      storage{&conf_store::init, &conf_store::read_configuration, &conf_store::store_configuration},
      state_feed_mask(default_feed_mask()),
      m_inst(inst) {}

USBAdapter& zelk_mc_t::usbAdapter() noexcept { return m_inst.usb_adapter; }
UARTAdapter& zelk_mc_t::uartAdapter() noexcept { return m_inst.uart_adapter; }
CANAdapter& zelk_mc_t::canAdapter() noexcept { return m_inst.can_adapter; }
CommandsHandler& zelk_mc_t::commandsHandler() noexcept { return m_inst.commands; }
::comm::Printer& zelk_mc_t::printer() noexcept { return m_inst.printer; }
ADCAdapter& zelk_mc_t::adcAdapter() noexcept { return m_inst.adc_adapter; }
EncoderAdapter& zelk_mc_t::encoder() noexcept { return m_inst.encoder_adapter; }
foc_controller_t& zelk_mc_t::get_controller() noexcept { return m_inst.foc; }
motor_model_t& zelk_mc_t::motor_model() noexcept { return m_inst.virtual_motor; }
StateSampler& zelk_mc_t::stateSampler() noexcept { return m_inst.sampler; }
control_feed_thread_t& zelk_mc_t::feed_thread() noexcept { return m_inst.feed_thread; }
control_check_thread_t& zelk_mc_t::check_thread() noexcept { return m_inst.check_thread; }

// ---- start-up -------------------------------------------------------------------------------

void zelk_mc_t::zero_counters() noexcept {
  cycles_running = 0;
  sum_motor_current = sum_input_current = sum_id = sum_iq = 0.0f;
  n_motor_current = n_input_current = n_id = n_iq = 0;
  charge_drawn = charge_regened = energy_drawn = energy_regened = kahan_f_t{};
  mismatch_integrator = 0.0f;
  m_inst.foc.current_sum = 0.0f;
}

void zelk_mc_t::base_current_limits(const zelk_mc_conf_t& c) noexcept {
  // These are the limits before any derating. The reference limits, which scale the relative
  // set-points, leave out the current scale here; update_current_limits() later replaces them with
  // the derated phase limits.
  limits.phase_max = c.phase_current_max.value() * c.current_scale_max;
  limits.phase_min = c.phase_current_min.value() * c.current_scale_min;
  limits.supply_max = c.supply_current_max.value();
  limits.supply_min = c.supply_current_min.value();
  limits.reference_max = c.phase_current_max.value();
  limits.reference_min = c.phase_current_min.value();
}

void zelk_mc_t::init(bool read_conf, bool keep_adc_offsets) {
  // While this is false, is_input_allowed() refuses input and motor_model_connect() returns false,
  // although the links already run during the waits below.
  init_done = false;
  zero_counters();
  if (watchdog::had_reset()) {
    watchdog::clear_reset();
    // The reset goes to the history alone and does not become the active fault, so it blocks no
    // input.
    record_fault(FaultType::Watchdog);
  }
  // When the configuration cannot be read, the controller is not initialised in this run, but the
  // links and threads still start, so a host can connect and see the fault.
  bool usable = true;
  if (read_conf) {
    if (storage.init())
      usable = read_configuration(configuration);
    else {
      set_fault_state(FaultType::EEPROMStorage);
      usable = false;
    }
    if (usable) report_unsound_stored_configuration();
  }
  base_current_limits(configuration);
  power_stage::init();
  chrono_timer::init();
  usbAdapter().init();
  canAdapter().set_baudrate(configuration.can_baudrate);
  canAdapter().init(configuration.can_bus_id, true);
  if (configuration.uart_baudrate != 0) uartAdapter().init(configuration.uart_baudrate);
  stateSampler().set_links(&commandsHandler(), &heartbeat);
  stateSampler().init();
  // From here on the start-up waits now and then (the encoder chip, the controller's timer,
  // the offset calibration), and the links run meanwhile: what the host sets then stands.
  init_encoder();
  if (usable) {
    foc_controller_t& foc = get_controller();
    // A second start-up: the controller installs its handlers, which needs the timer stopped.
    if (hw::timer::is_started()) hw::timer::stop();
    foc.set_host(this);
    foc.init(&configuration);
    controller_ready = true;
    // The controller took its copies of the configuration before its start waited for the
    // timer; a change taken meanwhile reached the live record only.
    foc.apply_configuration(configuration);
    ADCAdapter& adc = adcAdapter();
    if (!keep_adc_offsets && configuration.adc_offsets_cal_on_boot) {
      adc.calibrate_phase_adc_offsets(4000);
      for (int i = 0; i < 3; ++i) configuration.phase_current_adc_offsets[i] = adc.offsets[i];
    } else {
      // Offsets taken from the configuration do not count as calibrated. Either branch leaves the
      // adapter and the live configuration with matching offsets for the three phases.
      for (int i = 0; i < 3; ++i)
        adc.offsets[i] = static_cast<std::uint16_t>(configuration.phase_current_adc_offsets[i]);
      adc.calibrated = false;
      adc.sums = {};
      adc.count = 0;
    }
  }
  feed_thread().mc = this;
  if (!feed_thread().is_running()) feed_thread().start(NORMALPRIO);
  check_thread().mc = this;
  if (!check_thread().is_running()) check_thread().start(NORMALPRIO);
  // The filters in periodic_checks_update() and on_adc_interrupt() start from measured values.
  // From a wrong start the temperature filter would need 22 rounds to remove nine tenths of the
  // error, as 0.9 to the power 22 is about 0.1.
  state.input_voltage = qty::volts(supply_voltage_now());
  state.mcu_temp = qty::celsius(adcAdapter().read_MCU_temperature());
  state.board_temp = qty::celsius(board_temperature_now());
  state.motor_temp = state.board_temp;
  heartbeat.configure(std::chrono::milliseconds(static_cast<std::int64_t>(configuration.heartbeat_timeout.value())));
  init_done = true;
  // A fault raised before the feed thread existed could not wake it, so its report is requested
  // again now.
  if (fault != FaultType::NoFault) notify_fault_state_change();
  // The links ran during the start-up: a rate asked for meanwhile (or before a second start-up,
  // leaving the virtual motor) was acknowledged and stands.
  if (!asked_feed_rate) apply_state_feed_freq(configuration.state_feed_freq);
  // A negative offset asks for detection, which the check thread starts once the hold time has run
  // out. The hold is 16 sampling periods in milliseconds: at 20000 Hz that is 16 / 20000 * 1000 =
  // 0.8 ms. Input is refused meanwhile.
  if (configuration.encoder_e_offset.value() < 0.0f) {
    encoder_detection_pending = true;
    fault_hold_time = controller_ready ? 16.0f / get_sampling_frequency_now() * 1000.0f : 0.0f;
  }
}

void zelk_mc_t::init_encoder() {
  // An iCMU chip's configuration waits: a change of chip or calibration taken meanwhile set the
  // encoder up for the new one under this call, which then ends on the chip it was called for.
  // Until the two agree, once more on the live one; but a configuration that changes in every
  // round would hold the start-up for ever. After the last round the start-up carries on with
  // the chip that round set up, raises Encoder, and the next configuration change sets the
  // encoder up for the live configuration.
  for (int round = 1;; ++round) {
    const sensor_port_mode sensor = configuration.position_sensor;
    const icmu_calib_configuration calib = configuration.icmu_config;
    const bool ok = encoder().init(sensor, calib);
    const bool same = same_encoder(sensor, calib, configuration);
    if (same || round >= encoder_init_rounds) {
      encoder_behind = !same;
      if (!ok || !same) set_fault_state(FaultType::Encoder);
      return;
    }
    encoder().deinit();
  }
}

void zelk_mc_t::report_unsound_stored_configuration() {
  // A device must boot: what is stored is taken as it is, and later changes are judged by
  // what they alter. The boot says what is wrong with it, a line per broken rule, and keeps a
  // configuration read fault in the history (there only: it refuses nothing). Only a value
  // that would switch a supervision off is not taken: that member starts at its default (one
  // line says so, whatever else it breaks), and the live configuration then differs from the
  // stored one.
  const std::vector<unsound_member_t> unsound = unsound_members(configuration);
  // The members to reset are collected in a pass of their own, because one member can break
  // several rules and the loop below must drop its other lines wherever they stand in the list.
  std::vector<const reflexio::member_descriptor_t*> not_taken;
  for (const unsound_member_t& u : unsound)
    if (u.default_at_boot) not_taken.push_back(u.member);
  const auto is_not_taken = [&](const reflexio::member_descriptor_t* m) {
    return std::find(not_taken.begin(), not_taken.end(), m) != not_taken.end();
  };
  for (const unsound_member_t& u : unsound) {
    // The view need not end in a null character, so the name is printed with its length.
    const std::string_view name = u.member->name();
    if (!u.default_at_boot) {
      if (!is_not_taken(u.member))
        zelk::comm::printf("stored configuration: %.*s %s", static_cast<int>(name.size()), name.data(), u.rule);
      continue;
    }
    u.member->set_to_default(&configuration);
    // Read after the reset, so the line shows the value now in use.
    const std::string taken = u.member->value_as_string(&configuration);
    zelk::comm::printf("stored configuration: %.*s %s - not taken, %s instead", static_cast<int>(name.size()),
                       name.data(), u.rule, taken.c_str());
    configuration_not_stored = true;
  }
  if (!unsound.empty()) record_fault(FaultType::EEPROMRead);
}

void zelk_mc_t::deinit() {
  get_controller().deinit();
  controller_ready = false;
}

float zelk_mc_t::get_uptime() const {
  std::uint64_t ts;
  {
    // The I-class time stamp call needs the system lock. The stamp counts 10 kHz ticks, so 25000
    // gives 2.5 s.
    utils::sys_lock_scope_t lock;
    ts = chVTGetTimeStampI();
  }
  return static_cast<float>(ts) / 10000.0f;
}

std::string_view zelk_mc_t::get_name(const zelk_mc_conf_t& conf) {
  const auto& n = conf.zelk_name;
  // A name may fill the whole array without a terminator, so the search is bounded by its size.
  const std::size_t len = strnlen(n.data(), n.size());
  if (len) return {n.data(), len};
  // Per instance: the text lives as long as the instance does.
  auto& text = instance().mc_default_name;
  static constexpr char digits[] = "0123456789ABCDEF";
  // The prefix takes characters 0 to 7, and the 12 identifier bytes take two hexadecimal digits
  // each, characters 8 to 31: a byte 0x3F becomes 3F. The array must therefore hold at least 32
  // characters; no terminator is written.
  std::memcpy(text.data(), "zelk_mc-", 8);
  const std::uint8_t* uid = hw::getSTM32_UUID();
  for (int i = 0; i < 12; ++i) {
    text[8 + 2 * i] = digits[uid[i] >> 4];
    text[9 + 2 * i] = digits[uid[i] & 0xF];
  }
  return {text.data(), text.size()};
}

void zelk_mc_t::reboot() { NVIC_SystemReset(); }

// ---- set-points -----------------------------------------------------------------------------
// None reaches a controller that no start-up has initialised.

float zelk_mc_t::e_to_m_sign() const { return zelk::e_to_m_sign(configuration); }

void zelk_mc_t::print_control_state() { get_controller().print_state(); }

void zelk_mc_t::send_hfi_L(std::uint8_t index, float microhenries) {
  const auto packet = hfi_l_packet(index, microhenries);
  commandsHandler().send_packet(packet.data(), packet.size());
}

namespace {
// A NaN or infinite set-point would run the current loop into NaN modulation.
bool usable(float x) noexcept { return std::isfinite(x); }
}  // namespace

void zelk_mc_t::set_speed_target(rpm_t rpm) {
  if (controller_ready && usable(rpm.value())) get_controller().set_speed_target(rpm);
}

void zelk_mc_t::set_e_speed_target(rpm_t e) {
  // Turns electrical into output speed: 7000 rpm with 7 pole pairs and a gear ratio of 10 asks for
  // 100 rpm. A result that is not finite is dropped by set_speed_target().
  set_speed_target(rpm_t(e.value() / static_cast<float>(configuration.pole_pairs) / configuration.gear_ratio));
}

void zelk_mc_t::set_position_target(degree_t deg) {
  // Tested first, so that normalized_angle() gets finite angles.
  if (!usable(deg.value())) return;
  if (!configuration.use_multi_turn_position) deg = utils::normalized_angle(deg);
  if (controller_ready) get_controller().set_position_target(deg);
}

void zelk_mc_t::set_dutycycle(dutycycle_t d) {
  // The sign is applied on the way in and again in get_dutycycle_target(), so the host reads back
  // the value in the direction it used.
  if (controller_ready && usable(d.value())) get_controller().set_dutycycle(dutycycle_t(e_to_m_sign() * d.value()));
}

void zelk_mc_t::set_current(ampere_t i, ampere_t second) {
  if (controller_ready && usable(i.value()) && usable(second.value()))
    get_controller().set_current(ampere_t(e_to_m_sign() * i.value()), second);
}

void zelk_mc_t::set_current_rel(float r) {
  // The fraction refers to the limit on its own side: with reference limits of 40 A and -30 A, 0.5
  // asks for 20 A and -0.5 for -15 A. As those limits are derated, the same fraction gives less
  // current when the drive is hot. A NaN takes the second branch and is refused by set_current().
  if (r > 0.0f)
    set_current(ampere_t(r * limits.reference_max));
  else
    set_current(ampere_t(r * std::fabs(limits.reference_min)));
}

void zelk_mc_t::set_brake_current(ampere_t i) {
  if (controller_ready && usable(i.value())) get_controller().set_brake_current(i);
}
void zelk_mc_t::set_brake_current_rel(float r) { set_brake_current(ampere_t(r * limits.reference_max)); }
void zelk_mc_t::set_lockbrake(ampere_t i) {
  if (controller_ready && usable(i.value())) get_controller().set_lockbrake(i);
}
void zelk_mc_t::set_lockbrake_rel(float r) { set_lockbrake(ampere_t(r * std::fabs(limits.reference_min))); }

void zelk_mc_t::release_motor() {
  if (controller_ready) get_controller().stop_pwm();
}

void zelk_mc_t::stop_pwm_isr() {
  if (controller_ready) get_controller().stop_pwm_isr();
}

bool zelk_mc_t::wait_for_motor_release(float timeout_s) {
  const systime_t start = chVTGetSystemTime();
  while (is_running()) {
    chThdSleepMilliseconds(1);
    // The time is tested after the sleep, so even a time-out of zero gives the motor one pause to
    // stop. The elapsed ticks are divided by 10000 to get seconds.
    if (static_cast<float>(chVTTimeElapsedSinceX(start)) / 10000.0f >= timeout_s) return false;
  }
  return true;
}

// ---- readings -------------------------------------------------------------------------------

bool zelk_mc_t::is_running() const noexcept { return controller_ready && m_inst.foc.is_running(); }
degree_t zelk_mc_t::get_phase() const noexcept { return degree_t(m_inst.foc.get_phase().value() * 57.29578f); }
degree_t zelk_mc_t::get_phase_from_encoder() const noexcept {
  return degree_t(m_inst.foc.get_phase_encoder().value() * 57.29578f);
}
float zelk_mc_t::get_sampling_frequency_now() const { return m_inst.foc.get_sampling_frequency_now(); }
dutycycle_t zelk_mc_t::get_dutycycle_target() const noexcept {
  return dutycycle_t(m_inst.foc.get_dutycycle_target().value() * zelk::e_to_m_sign(configuration));
}
dutycycle_t zelk_mc_t::get_output_dutycycle() const noexcept {
  return dutycycle_t(m_inst.foc.get_output_dutycycle().value() * zelk::e_to_m_sign(configuration));
}
rpm_t zelk_mc_t::get_e_speed() const noexcept { return m_inst.foc.get_e_speed(); }

float zelk_mc_t::get_output_speed() const {
  float e = m_inst.foc.get_e_speed().value();
  if (configuration.invert_direction) e = -e;
  return e / (static_cast<float>(configuration.pole_pairs) * configuration.gear_ratio);
}

ampere_t zelk_mc_t::get_tot_current() const noexcept { return m_inst.foc.get_tot_current(); }
ampere_t zelk_mc_t::get_tot_current_filtered() const noexcept { return m_inst.foc.get_tot_current_filtered(); }
ampere_t zelk_mc_t::get_tot_current_directional() const noexcept {
  const float v = m_inst.foc.get_tot_current_directional().value();
  return ampere_t(configuration.invert_direction ? -v : v);
}
ampere_t zelk_mc_t::get_tot_current_directional_filtered() const noexcept {
  const float v = m_inst.foc.get_tot_current_directional_filtered().value();
  return ampere_t(configuration.invert_direction ? -v : v);
}
ampere_t zelk_mc_t::get_tot_current_in() const noexcept { return m_inst.foc.get_tot_current_in(); }
ampere_t zelk_mc_t::get_tot_current_in_filtered() const noexcept { return m_inst.foc.get_tot_current_in_filtered(); }
ampere_t zelk_mc_t::get_abs_motor_current_unbalance() const noexcept {
  return m_inst.foc.get_abs_motor_current_unbalance();
}

namespace {
float take_average(float& sum, std::uint32_t& n) noexcept {
  // Reading ends the averaging window and opens the next one. Two readers of the same quantity
  // would therefore share out the samples instead of both seeing the full mean; refresh_mc_state()
  // is such a reader for the input current.
  const float v = sum / static_cast<float>(n);
  sum = 0.0f;
  n = 0;
  return v;
}
}  // namespace

float zelk_mc_t::read_reset_avg_motor_current() { return take_average(sum_motor_current, n_motor_current); }
float zelk_mc_t::read_reset_avg_input_current() { return take_average(sum_input_current, n_input_current); }
float zelk_mc_t::read_reset_avg_id() { return take_average(sum_id, n_id); }
float zelk_mc_t::read_reset_avg_iq() {
  const float v = take_average(sum_iq, n_iq);
  return configuration.invert_direction ? -v : v;
}
float zelk_mc_t::get_charge_drawn(bool reset) { return charge_drawn.take(reset); }
float zelk_mc_t::get_charge_regened(bool reset) { return charge_regened.take(reset); }
float zelk_mc_t::get_energy_drawn(bool reset) { return energy_drawn.take(reset); }
float zelk_mc_t::get_energy_regened(bool reset) { return energy_regened.take(reset); }

float zelk_mc_t::get_output_position(bool with_offset) const {
  // The order of the steps fixes the meaning of position_zero, which is an output angle after gear
  // and flip but before the inversion. An encoder angle of 900 degrees on the rotor with a gear
  // ratio of 10 is 90; flipped it is -90; a zero of 30 makes it -120, and inverting gives 120.
  // Without the offset the result can be stored as a new zero.
  float p = virtual_motor_on ? m_inst.virtual_motor.get_absolute_angle().value()
                             : m_inst.encoder_adapter.get_absolute_angle();
  if (configuration.encoder_on_rotor != 0.0f) p /= configuration.gear_ratio;
  if (configuration.encoder_flipped) p = -p;
  if (with_offset) {
    p -= configuration.position_zero.value();
    if (configuration.invert_direction) p = -p;
  }
  if (!configuration.use_multi_turn_position) p = utils::normalized_angle(degree_t(p)).value();
  return p;
}

float zelk_mc_t::get_output_speed_from_encoder() const {
  // The encoder's speed is in rad/s at its shaft.
  float s = m_inst.encoder_adapter.get_speed() * 9.5492966f;
  if (configuration.encoder_on_rotor != 0.0f) s /= configuration.gear_ratio;
  // Two reversals cancel out, so the sign changes only when exactly one of the flags is set.
  if (configuration.invert_direction != configuration.encoder_flipped) s = -s;
  return s;
}

void zelk_mc_t::reset_encoder_fault() noexcept {
  if (fault == FaultType::Encoder) fault = FaultType::NoFault;
}

void zelk_mc_t::print_comm_state() {
  for (zelk::PacketHandler* h : ::comm::registered_handlers())
    if (h) h->print_status(&zelk::comm::printf);
  CANAdapter& can = canAdapter();
  commandsHandler().printf("CAN rx_frame_drop_count: %d", static_cast<int>(can.get_rx_frame_drop_count()));
  commandsHandler().printf("CAN rx_invalid_crc_count: %d", static_cast<int>(can.get_rx_invalid_crc_count()));
  commandsHandler().printf("CAN rx_multi_frame_drop_count: %d",
                           static_cast<int>(can.get_rx_multi_frame_drop_count()));
}

// ---- input gate and lock --------------------------------------------------------------------

bool zelk_mc_t::is_input_allowed() {
  // Noted even when the input is then refused; the sampler gets it at the next ADC interrupt,
  // which clears it. The override is not used up by a question here but lasts until the last input
  // lock ends.
  input_received = true;
  if (fault_hold_time > 0.0f) return false;
  if (input_locks > 0 && !override_once) return false;
  return init_done && controller_ready;
}

void zelk_mc_t::routine_sleep(std::chrono::milliseconds d) {
  constexpr std::chrono::milliseconds slice{1000};
  // Long sleeps are cut up so that routine_alive() is called before each slice: 2500 ms become
  // 1000, 1000 and 500. A duration of zero still makes the call once.
  do {
    const std::chrono::milliseconds now = std::min(d, slice);
    routine_alive();
    chThdSleepMilliseconds(now.count());
    d -= now;
  } while (d.count() > 0);
}

zelk_mc_t::InputLock::InputLock(zelk_mc_t& mc) : m_mc(mc), m_widening(mc.heartbeat) { ++mc.input_locks; }

zelk_mc_t::InputLock::~InputLock() {
  // The one-shot override served the lock held when it was given: it ends with the locks.
  if (--m_mc.input_locks <= 0) {
    m_mc.input_locks = 0;
    m_mc.override_once = false;
  }
}

// ---- configuration --------------------------------------------------------------------------

bool zelk_mc_t::read_configuration(zelk_mc_conf_t& conf) {
  const bool ok = storage.read(conf);
  if (!ok) set_fault_state(FaultType::EEPROMRead);
  return ok;
}

bool zelk_mc_t::store_configuration(const zelk_mc_conf_t* conf) {
  if (is_running()) release_motor();
  // Keeps gated input out while the store runs, after the motor has been told to release. The mark
  // for an unsaved configuration is cleared below only when the live one was stored; a record
  // passed in may differ from it.
  InputLock lock(*this);
  const bool ok = storage.store(conf ? *conf : configuration);
  if (!ok)
    set_fault_state(FaultType::EEPROMWrite);
  else if (!conf)
    configuration_not_stored = false;
  return ok;
}

bool zelk_mc_t::set_configuration(const reflexio::reflexio_view<const zelk_mc_conf_t>& view) {
  // A view without an object is refused like an unsound configuration.
  return view.object && set_configuration(*view.object);
}

unsound_member_t zelk_mc_t::configuration_refusal(const zelk_mc_conf_t& n) const {
  return first_unsound_change(configuration, n);
}

bool zelk_mc_t::set_configuration(const zelk_mc_conf_t& n) {
  // A NaN gain, limit or motor constant, or one the control law cannot run with, would reach
  // the current loop: refused whole. What the change leaves as it was is not judged again: a
  // stored configuration is taken at boot as it is, and says there what is wrong with it.
  if (configuration_refusal(n).member) return false;
  apply_configuration(n);
  return true;
}

void zelk_mc_t::restore_configuration(const zelk_mc_conf_t& n) { apply_configuration(n); }

void zelk_mc_t::apply_configuration(const zelk_mc_conf_t& n) {
  // A reference to the live record, so the comparisons with the new one must come before the copy
  // further down. Each device is set up again only where its own settings changed, which spares
  // running links a restart.
  const zelk_mc_conf_t& o = configuration;
  const bool encoder_changed = encoder_behind || !same_encoder(o.position_sensor, o.icmu_config, n);
  if (encoder_changed) {
    encoder().deinit();
    encoder().init(n.position_sensor, n.icmu_config);
    encoder_behind = false;
  }
  if (n.can_bus_id != o.can_bus_id) canAdapter().set_node_id(n.can_bus_id);
  if (n.can_baudrate != o.can_baudrate) {
    canAdapter().deinit_hw();
    canAdapter().set_baudrate(n.can_baudrate);
    canAdapter().init_hw(true);
  }
  if (n.uart_baudrate != o.uart_baudrate) {
    uartAdapter().stop();
    uartAdapter().init(n.uart_baudrate);
  }
  if (n.heartbeat_timeout != o.heartbeat_timeout || n.heartbeat_brake_current != o.heartbeat_brake_current)
    heartbeat.configure(std::chrono::milliseconds(static_cast<std::int64_t>(n.heartbeat_timeout.value())));
  base_current_limits(n);
  if (n.state_feed_freq != o.state_feed_freq) set_state_feed_freq(n.state_feed_freq);
  update_current_limits(limits);
  if (controller_ready) get_controller().apply_configuration(n);
  // The record passed in may be the live one itself, which needs no copy.
  if (&n != &configuration) configuration = n;
  // Whatever got in before, a sound configuration leaves a controller that obeys.
  if (controller_ready) get_controller().restart_if_not_finite();
  // Runs after the copy because the detection reads the offset from the live configuration.
  if (encoder_changed) run_encoder_offset_detection();
  configuration_not_stored = true;
}

bool zelk_mc_t::set_output_position_zero(bool store) {
  // The angle is read without the offset, or the old zero would enter the new one.
  configuration.position_zero = qty::degrees(get_output_position(false));
  return store ? store_configuration(nullptr) : true;
}

bool zelk_mc_t::set_output_position_zero(degree_t angle, bool store) {
  if (!usable(angle.value())) return false;
  // The caller's angle has the direction of the output, while position_zero is subtracted before
  // the inversion: with an inverted direction, 30 degrees are stored as -30.
  configuration.position_zero = qty::degrees(configuration.invert_direction ? -angle.value() : angle.value());
  return store ? store_configuration(nullptr) : true;
}

void zelk_mc_t::set_reply_sender(zelk::PacketSender& sender) { commandsHandler().set_sender(&sender); }

// ---- state ----------------------------------------------------------------------------------

void zelk_mc_t::refresh_mc_state() {
  state.input_current = qty::amperes(read_reset_avg_input_current());
  state.motor_current = qty::amperes(get_tot_current_filtered().value());
  state.dutycycle = qty::dutycycles(get_output_dutycycle().value());
  state.speed = qty::rpm(get_output_speed());
  // Uses the input current stored above, so it has to come after it. The voltage is the one
  // filtered in the ADC interrupt.
  state.input_power = qty::watts(state.input_voltage.value() * state.input_current.value());
  state.fault = fault;
  state.position = qty::degrees(get_output_position(true));
  state.encoder_speed = qty::rpm(get_output_speed_from_encoder());
  const ControlMode mode = m_inst.foc.get_control_mode();
  state.control_mode = mode;
  state.energy_drawn = qty::watt_hours(energy_drawn.sum);
  state.energy_regened = qty::watt_hours(energy_regened.sum);
  state.charge_drawn = qty::ampere_hours(charge_drawn.sum);
  state.charge_regened = qty::ampere_hours(charge_regened.sum);
  state.timestamp = timestamp_ms(chVTGetSystemTime());
  state.uptime = qty::seconds(get_uptime());
  const foc_state_t& f = m_inst.foc.state();
  // In other modes the three terms keep the values of the last speed or position control.
  if (mode == ControlMode::Speed) {
    state.pid_p_term = f.speed_p;
    state.pid_i_term = f.speed_i;
    state.pid_d_term = f.speed_d;
  } else if (mode == ControlMode::Position) {
    state.pid_p_term = f.position_p;
    state.pid_i_term = f.position_i;
    state.pid_d_term = f.position_d;
  }
}

// ---- faults ---------------------------------------------------------------------------------

bool zelk_mc_t::set_fault_state(FaultType f) {
  // The hold time starts again even for a fault that is already active, so a lasting cause keeps
  // the input blocked. History, report and the true result come with a change of fault only;
  // fault_stop_isr() therefore stops the PWM once and not at every repeat.
  fault_hold_time = configuration.fault_stop_time.value();
  if (f == fault) return false;
  record_fault(f);
  notify_fault_state_change();
  fault_event = true;
  fault = f;
  return true;
}

void zelk_mc_t::fault_stop_isr(FaultType f) {
  if (set_fault_state(f)) stop_pwm_isr();
}

void zelk_mc_t::fault_stop(FaultType f) {
  // Takes the critical section for callers in a thread; on_adc_interrupt() calls the inner
  // function directly.
  utils::sys_lock_scope_t lock;
  fault_stop_isr(f);
}

void zelk_mc_t::clear_fault_state() noexcept {
  fault = FaultType::NoFault;
  fault_hold_time = 0.0f;
}

void zelk_mc_t::record_fault(FaultType f) {
  if (sim_log_level() > 0)
    sim_log("xxxxxxxxxxxxxxxxx - FAULT:", f, "@", sim_log_time().count());
  fault_context_t& e = fault_history[fault_history_count % fault_history_size];
  // A fresh entry: nothing of the one it replaces survives.
  e = fault_context_t{};
  e.fault = f;
  e.time = qty::seconds(get_uptime());
  e.current = qty::amperes(get_tot_current().value());
  e.current_filtered = qty::amperes(get_tot_current_filtered().value());
  e.bus_voltage = qty::volts(supply_voltage_now());
  e.dutycycle = qty::dutycycles(get_output_dutycycle().value());
  e.e_speed = qty::rpm(get_e_speed().value());
  e.cycles_running = cycles_running;
  e.board_temp = state.board_temp;
  e.motor_temp = state.motor_temp;
  if (f == FaultType::PowerStage && power_stage::is_drv_initialized())
    power_stage::fill_fault_details_async(e.drv8353_fault1, e.drv8353_fault2);
  ++fault_history_count;
  // The count goes from 49 back to 25 and not to 0, so after a long run it does not look like a
  // fresh start. The ring goes on without a jump as long as fault_history_size divides 25.
  if (fault_history_count > 49) fault_history_count = 25;
}

void zelk_mc_t::notify_fault_state_change() {
  if (!fault_feed_enabled) return;
  // The flag stays set when the feed thread has no handle yet, so the report goes out at its first
  // round.
  fault_report_pending = true;
  signal_thread(feed_thread(), 0);
}

float zelk_mc_t::supply_voltage_now() const noexcept {
  return static_cast<float>(m_inst.adc_adapter.supply_raw()) * volts_per_count;
}

float zelk_mc_t::board_temperature_now() const noexcept {
  const float r = static_cast<float>(m_inst.adc_adapter.board_thermistor_raw());
  // The reading gives the resistance of a divider with 10000 ohms, and the next line applies the
  // beta equation. Near mid-scale the resistance is about 10000 ohms, the logarithm about 0, and
  // the result 1 / 0.0033540164 - 273.15 = 25 degrees.
  const float res = 10000.0f * r / (4095.0f - r);
  return 1.0f / (std::log(res / 10000.0f) / 3610.0f + 0.0033540164f) - 273.15f;
}

FaultType zelk_mc_t::update_current_limits(current_limits_t& out) const {
  const zelk_mc_conf_t& c = configuration;
  const float lmax = c.phase_current_max.value() * c.current_scale_max;
  const float lmin = c.phase_current_min.value() * c.current_scale_min;
  // Both limits start at their scaled configured values, and each rule below can pull them nearer
  // to zero, as min_abs keeps the smaller magnitude.
  float out_max = lmax, out_min = lmin;
  FaultType code = FaultType::NoFault;
  const auto derate = [&](float t, float s, float h, FaultType f) {
    float cmax, cmin;
    bool faulted = false;
    if (t < s) {
      cmax = lmax;
      cmin = lmin;
    } else if (t > h) {
      cmax = cmin = 0.0f;
      faulted = true;
    } else {
      // The ramp falls from the larger of the two magnitudes to zero between the soft and hard
      // limits. With limits of 60 A and -40 A and a ramp from 80 to 100 degrees, 85 degrees gives
      // 45 A: the upper limit drops to 45, the lower stays at -40. At 90 degrees both are at 30 A.
      const float d = utils::linear_interp(t, s, h, std::max(lmax, std::fabs(lmin)), 0.0f);
      cmax = std::min(lmax, d);
      cmin = std::max(lmin, -d);
    }
    out_max = utils::min_abs(out_max, cmax);
    out_min = utils::min_abs(out_min, cmin);
    const float r = c.accel_temp_limit_dec_rate.value();
    // The upper limit gets a second ramp that begins earlier, both ends being moved towards 25
    // degrees by the fraction r. With r = 0.15, soft 80 and hard 100 become 71.75 and 88.75, so
    // driving current is cut before braking current.
    const float start = s + r * (25.0f - s), end = h + r * (25.0f - h);
    out_max = utils::min_abs(out_max, utils::linear_interp_flat_extrap(t, start, end, lmax, 0.0f));
    return faulted ? f : FaultType::NoFault;
  };
  code = derate(state.board_temp.value(), c.board_temp_limit_soft.value(), c.board_temp_limit_hard.value(),
                FaultType::BoardOverheat);
  if (code == FaultType::NoFault)
    code = derate(state.motor_temp.value(), c.motor_temp_limit_soft.value(), c.motor_temp_limit_hard.value(),
                  FaultType::MotorOverheat);
  float e = m_inst.foc.get_e_speed().value();
  if (c.invert_direction) e = -e;
  const float smax = c.motor_speed_max.value(), smin = c.motor_speed_min.value(), k = c.speed_limit_start;
  // With a top speed of 10000 rpm and a start factor of 0.8, full current holds up to 8000 rpm,
  // half is left at 9000 and none at 10000. The next line does the same at the negative end. Both
  // act on the upper limit and leave the lower one alone.
  out_max = utils::min_abs(out_max, utils::linear_interp_flat_extrap(e, smax * k, smax, lmax, 0.0f));
  out_max = utils::min_abs(out_max, utils::linear_interp_flat_extrap(e, smin, smin * k, 0.0f, lmax));
  // The floor comes last, so it also lifts a limit that overheating or overspeed had set to zero.
  // Overheating is then answered by the returned fault, on which periodic_checks_update() stops
  // the drive.
  out_max = std::max(out_max, c.cc_min_current.value());
  out_min = std::min(out_min, -c.cc_min_current.value());
  out.phase_max = out_max;
  out.phase_min = out_min;
  const float v = supply_voltage_now();
  // The smallest of three values wins: the configured current, the power limit divided by the
  // voltage (1000 W at 50 V is 20 A), and a ramp from zero at the hard voltage limit to the full
  // current at the soft one.
  out.supply_max = utils::min_abs(
      c.supply_current_max.value(),
      utils::min_abs(c.max_motor_power.value() / v,
                     utils::linear_interp_flat_extrap(v, c.supply_limit_hard.value(), c.supply_limit_soft.value(),
                                                      0.0f, c.supply_current_max.value())));
  out.supply_min = utils::min_abs(c.supply_current_min.value(), -std::fabs(c.max_regen_power.value()) / v);
  out.reference_max = out.phase_max;
  out.reference_min = out.phase_min;
  return code;
}

void zelk_mc_t::periodic_checks_update(float dt_us) {
  state.mcu_temp = qty::celsius(state.mcu_temp.value() +
                                0.1f * (adcAdapter().read_MCU_temperature() - state.mcu_temp.value()));
  state.board_temp = qty::celsius(state.board_temp.value() + 0.1f * (board_temperature_now() - state.board_temp.value()));
  state.motor_temp = state.board_temp;
  const FaultType code = update_current_limits(limits);
  if (code != FaultType::NoFault) fault_stop(code);
  // The hold time runs down first, and a fault is looked at only in a later round. With 500 ms and
  // a period of 10 ms that takes 50 rounds. A fault that does not expire stays active but no
  // longer holds back input by its hold time.
  if (fault_hold_time > 0.0f) {
    fault_hold_time -= dt_us / 1000.0f;
  } else if (fault != FaultType::NoFault) {
    fault_hold_time = 0.0f;
    if (is_auto_cleared(fault)) {
      fault = FaultType::NoFault;
      notify_fault_state_change();
    }
  } else if (encoder_detection_pending) {
    // Reached only with no fault and no hold time left. A detection that returns false stays
    // pending and is tried again in the next round.
    encoder_detection_pending = !run_encoder_offset_detection();
  }
  const float u = get_abs_motor_current_unbalance().value();
  const float m = u > configuration.phase_current_max.value() / 10.0f ? 1.0f : 0.0f;
  // A slow filter over yes or no answers, so short unbalances pass. From zero, an unbalance above
  // a tenth of the maximum phase current must last about 357 rounds in a row to reach 0.3, since
  // 0.999 to the power 357 is just under 0.7.
  mismatch_integrator -= (mismatch_integrator - m) * 0.001f;
  if (mismatch_integrator > 0.3f) fault_stop(FaultType::MismatchedCurrents);
}

void zelk_mc_t::on_adc_interrupt(float dt_us) {
  ledpwm::update_pwm(m_inst.leds);
  const float v = supply_voltage_now();
  state.input_voltage = qty::volts(state.input_voltage.value() + 0.02f * (v - state.input_voltage.value()));
  const zelk_mc_conf_t& c = configuration;
  // Tests the unfiltered voltage. The fault comes with the eighth bad sample in a row; too low and
  // too high share the counter, and one good sample clears it.
  if (v < c.supply_voltage_min.value()) {
    if (++bad_supply_samples > 7) fault_stop_isr(FaultType::UnderVoltage);
  } else if (v > c.supply_voltage_max.value()) {
    if (++bad_supply_samples > 7) fault_stop_isr(FaultType::OverVoltage);
  } else {
    bad_supply_samples = 0;
  }
  const foc_controller_t& foc = m_inst.foc;
  const bool running = is_running();
  cycles_running = running ? cycles_running + 1 : 0;
  sum_motor_current += foc.get_tot_current_filtered().value();
  sum_input_current += foc.get_tot_current_in_filtered().value();
  ++n_motor_current;
  ++n_input_current;
  sum_id += foc.get_id().value();
  sum_iq += foc.get_iq().value();
  ++n_id;
  ++n_iq;
  const float i_abs = c.filter_max_current ? foc.get_abs_motor_current_filtered().value()
                                           : foc.get_abs_motor_current().value();
  if (std::fabs(i_abs) > c.phase_current_fault.value()) fault_stop_isr(FaultType::OverCurrent);
  // The power stage and encoder faults follow their causes: each is cleared at the first interrupt
  // that no longer sees the cause, and its hold time goes with it. A gate fault while the gates
  // are being charged raises nothing and clears nothing.
  const bool gate_fault = hw::has_gates_driver_fault();
  if (gate_fault && !foc.is_charging_gates())
    fault_stop_isr(FaultType::PowerStage);
  else if (!gate_fault && fault == FaultType::PowerStage)
    clear_fault_state();
  if (m_inst.encoder_adapter.has_encoder_fault() && c.position_sensor != sensor_port_mode::Sensorless)
    fault_stop_isr(FaultType::Encoder);
  else if (fault == FaultType::Encoder)
    clear_fault_state();
  if (std::fabs(foc.get_tot_current_filtered().value()) > 0.16504028f) {
    const float i = foc.get_tot_current_in_filtered().value();
    // Amperes times microseconds, divided by 3.6e9, are ampere-hours: 36 A for 100 us add
    // 0.000001. Times the voltage they are watt-hours. Returned charge and energy are summed as
    // positive numbers.
    const float q = i * dt_us / 3.6e9f;
    const float e = q * v;
    if (i > 0.0f) {
      charge_drawn.add(q);
      energy_drawn.add(e);
    } else {
      charge_regened.add(-q);
      energy_regened.add(-e);
    }
  }
  StateSampler& s = m_inst.sampler;
  if (s.update_sampling_status(running, fault_event, input_received)) {
    sample_inputs_t in;
    in.tot_current = foc.get_tot_current().value();
    in.svm_sector = static_cast<std::uint8_t>(foc.svm_sector);
    constexpr float deg = 57.29578f;
    in.phase_deg = foc.get_phase().value() * deg;
    in.encoder_phase_deg = foc.get_phase_encoder().value() * deg;
    in.observer_phase_deg = foc.get_phase_observer().value() * deg;
    in.hfi_phase_deg = foc.get_phase_hfi().value() * deg;
    // The sampling rate follows from the interval: 50 us gives 20000 Hz. An interval that is not
    // positive is passed on as 0.
    s.store_sample(dt_us > 0.0f ? 1.0e6f / dt_us : 0.0f, in);
  }
  // Both marks last until the end of one interrupt, so the sampler sees each input or fault event
  // once.
  input_received = false;
  fault_event = false;
}

void zelk_mc_t::set_state_feed_freq(hertz_t f) {
  // An accepted rate is remembered, and init() then leaves it in place of the configured one. A
  // refused rate changes nothing, and a value that is not above zero is kept as 0.
  if (apply_state_feed_freq(f)) asked_feed_rate = f.value() > 0.0f ? f : hertz_t(0.0f);
}

hertz_t zelk_mc_t::get_state_feed_freq() const noexcept {
  return asked_feed_rate ? *asked_feed_rate : configuration.state_feed_freq;
}

bool zelk_mc_t::apply_state_feed_freq(hertz_t f) {
  std::uint32_t ticks;
  // Written as a negation so that a NaN also switches the feed off.
  if (!(f.value() > 0.0f)) {
    ticks = HybridThread::no_period;
  } else if (f.value() > max_state_feed_hz) {
    return false;
  } else {
    // Both conversions cut off fractions: 30 Hz gives 33333 us and then 333 ticks.
    const auto us = static_cast<std::int64_t>(1.0e6f / f.value());
    ticks = static_cast<std::uint32_t>(static_cast<double>(us) / 1.0e6 * 10000.0);
  }
  feed_thread().set_period(ticks);
  // Ends the wait in progress, which still runs with the old period.
  signal_thread(feed_thread(), 0);
  return true;
}

void zelk_mc_t::upload_state_once() { signal_thread(feed_thread(), 0); }

bool zelk_mc_t::run_encoder_offset_detection() {
  const float off = configuration.encoder_e_offset.value();
  // An offset of zero or more is a real angle and needs no detection. A negative one carries a
  // number for the detection routine in its magnitude, so -3 passes 3.
  if (!(off < 0.0f) || !offset_detection) return false;
  return offset_detection(*this, static_cast<unsigned>(std::fabs(off)));
}

void zelk_mc_t::check_heartbeat() {
  if (heartbeat.is_valid() || !is_running()) return;
  // The fault is set without stopping the PWM, because braking needs the controller. Its hold time
  // makes is_input_allowed() refuse, while the set-points below do not pass that gate. A negative
  // brake current releases the motor, zero commands zero current, and a positive one brakes.
  set_fault_state(FaultType::Heartbeat);
  const ampere_t b = configuration.heartbeat_brake_current;
  if (b.value() < 0.0f)
    release_motor();
  else if (b == ampere_t(0.0f))
    set_current(ampere_t(0.0f), ampere_t(0.0f));
  else
    set_brake_current(b);
}

// ---- virtual motor --------------------------------------------------------------------------

motor_model_t* zelk_mc_t::virtual_motor() { return virtual_motor_on ? &m_inst.virtual_motor : nullptr; }

// The ADC takes a plain function, so the object is found through the current instance.
void zelk_mc_t::motor_model_adc_handler() { instance().mc.on_motor_model_interrupt(); }

void zelk_mc_t::on_motor_model_interrupt() {
  // The model moves first, so the controller's handlers work on the new readings.
  update_motor_model();
  if (saved_regular_handler) saved_regular_handler();
  if (saved_injected_handler) saved_injected_handler();
}

void zelk_mc_t::update_motor_model() {
  // The bridge duties are already in it: while it is connected the timer drives it.
  motor_model_t& m = m_inst.virtual_motor;
  m.run_motor_simulation(qty::microseconds(hw::timer::get_pwm_period().value()));
  hw::adc::update_mock_values(adcAdapter(), m);
}

void zelk_mc_t::update_motor_model_params(const zelk_mc_conf_t& c) {
  motor_hw_params_t hw = m_inst.virtual_motor.hw;
  hw.pole_pairs = c.pole_pairs;
  hw.res = qty::milliohms(c.motor_phase_r.value() * 1000.0f);
  hw.flux_linkage = qty::milliwebers(c.motor_flux_linkage.value() * 1000.0f);
  const float l = c.motor_phase_l.value() * 1000.0f, d = c.motor_phase_lq_ld_diff.value() * 1000.0f;
  // The difference is split evenly around the mean: 100 uH with a difference of 20 gives 90 and
  // 110. Without a positive difference both axes get the mean.
  hw.ld = qty::microhenries(d > 0.0f ? l - d / 2.0f : l);
  hw.lq = qty::microhenries(d > 0.0f ? l + d / 2.0f : l);
  m_inst.virtual_motor.hw = hw;
}

bool zelk_mc_t::motor_model_connect() {
  if (virtual_motor_on) return true;
  // Like every set-point: a controller that no start-up initialised has no loop to drive it.
  // Nor while the start-up runs: its offset calibration has the ADC interrupt to itself and
  // puts the controller's own handlers back at its end.
  if (!controller_ready || !init_done || !hw::timer::is_started()) return false;
  release_motor();
  update_motor_model_params(configuration);
  const hw::adc::adc_state_t& a = m_inst.adc;
  // The controller's handlers are saved before they are replaced, since the model's handler calls
  // them after each step.
  saved_regular_handler = a.m_adc_regular_handler;
  saved_injected_handler = a.m_adc_injected_handler;
  // Stopped while the duty target and the handlers change, so that no period runs with one of them
  // exchanged and the other not.
  hw::timer::stop();
  // The controller's duties drive the virtual motor; the power stage stays off.
  hw::timer::drive_model(&m_inst.virtual_motor);
  hw::adc::set_adc_interrupt_handlers(&motor_model_adc_handler, saved_injected_handler);
  hw::timer::start();
  // The rotor of the model starts at the angle the controller assumes, which avoids a jump at the
  // first step.
  m_inst.virtual_motor.set_phase(qty::radians(m_inst.foc.get_phase().value()));
  hw::adc::update_mock_values(adcAdapter(), m_inst.virtual_motor);
  if (configuration.e_angle_sensor_mode == sensor_mode_t::ENCODER) encoder().deinit();
  virtual_motor_on = true;
  return true;
}

void zelk_mc_t::motor_model_disconnect() {
  if (!virtual_motor_on) return;
  release_motor();
  virtual_motor_on = false;
  hw::timer::stop();
  hw::timer::drive_model(nullptr);
  saved_regular_handler = saved_injected_handler = nullptr;
  // Starts up again from the live configuration, without reading storage or measuring the ADC
  // offsets anew. The controller installs its own handlers there, so the saved ones can be dropped
  // before.
  init(false, true);
}

// ---- init sequence --------------------------------------------------------------------------

void mc_init() {
  utils::sys_lock_scope_t::init();
  hw::init_gpio();
  ledpwm::init();
  firmware_instance_t& inst = instance();
  inst.mc.init(true, false);
  if (!inst.leds_thread.is_running()) inst.leds_thread.start(NORMALPRIO);
  // Set last, so whoever polls init_sequence_done() sees true after the controller and the LED
  // thread are up.
  inst.init_sequence_done = true;
}

bool init_sequence_done() {
  firmware_instance_t* p = instance_ptr();
  // A thread without a bound instance gets false.
  return p && p->init_sequence_done;
}

void zelk_mc_main() {
  mc_init();
  // Comes after the start-up has returned, so a reset during it happens before this write.
  bootlink::set_boot_arg(0);
  for (;;) {
    // The lock is taken after the sleep and so is not held during it. The time stamp is read
    // regularly because ChibiOS extends the system time in that call and needs it at least once
    // per wrap of the counter.
    chThdSleep(1000);
    utils::sys_lock_scope_t lock;
    (void)chVTGetTimeStampI();
  }
}

}  // namespace zelk

namespace zelk::comm {

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The argument list goes to the instance's printer. The result is a constant 0 and not the
  // number of characters, unlike that of the standard function.
  instance().printer.printf(format, args);
  va_end(args);
  return 0;
}

}  // namespace zelk::comm
