/*
 * Turns the motor model's currents, voltages and temperatures into 12-bit converter readings and
 * calibrates the zero offsets of the phase channels. Calibration swaps the interrupt handlers
 * while the timer is stopped, waits for enough samples, averages them and puts the former handlers
 * back. Handlers, thermistor caches and offsets live in the shared firmware instance.
 */
#include "zelk_mc/hw/adc.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/watchdog.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/hw/tim.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/sys_lock.hpp"

#include <app_utils/exception.hpp>

#include <bit>
#include <cmath>

namespace hw::adc {

namespace {

using namespace zelk::adc_scale;

// Recomputes the exponential only when the temperature's bits change. The valid flag covers the
// first call, when input_bits holds no real input yet.
std::uint16_t thermistor_reading(reading_memo_t& memo, float celsius) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(celsius);
  if (!memo.valid || memo.input_bits != bits) {
    memo.reading = to_reading(thermistor_value(celsius));
    memo.input_bits = bits;
    memo.valid = true;
  }
  return memo.reading;
}

void offset_handler() {
  watchdog::reload_counter();
  zelk::instance().adc_adapter.read_adc_offsets_samples();
}

}  // namespace

std::uint16_t to_reading(float v) noexcept {
  // Below 2^23 the cast fits an int32 and the fraction is exact: 2.5 splits into 2 and 0.5 and
  // gives 3. NaN fails this test and ends as 0 below.
  if (std::fabs(v) < 8388608.0f) [[likely]] {
    // round_half_away in integers: the sign of a zero makes no reading of its own.
    const auto t = static_cast<std::int32_t>(v);
    const float f = v - static_cast<float>(t);
    const std::int32_t r = t + static_cast<std::int32_t>(f >= 0.5f) - static_cast<std::int32_t>(f <= -0.5f);
    return static_cast<std::uint16_t>(r <= 0 ? 0 : (r > 4095 ? 4095 : r));
  }
  const float r = utils::round_half_away(v);  // huge or NaN
  if (!(r > 0.0f)) return 0;
  if (r > full_scale) return 4095;
  return static_cast<std::uint16_t>(r);
}

void init(const MCioToADCMapping&) { zelk::instance().adc.adc_was_inited = true; }

void deinit() {
  adc_state_t& s = zelk::instance().adc;
  s.adc_was_inited = false;
  s.m_adc_regular_handler = nullptr;
  s.m_adc_injected_handler = nullptr;
}

void set_adc_interrupt_handlers(handler_t regular, handler_t injected) {
  if (hw::timer::is_started()) ZELK_THROW("timer should be stopped when updating handlers");
  adc_state_t& s = zelk::instance().adc;
  s.m_adc_regular_handler = regular;
  s.m_adc_injected_handler = injected;
}

// Resistance of the thermistor in a divider with 10000 ohms. At 25 degrees the exponent is
// practically zero, so r is 10000 and the result half of full_scale; warmer means lower.
float thermistor_value(float celsius) noexcept {
  const float kelvin = celsius + 273.15f;
  const float r = 10000.0f * std::exp(3610.0f * (1.0f / kelvin - 0.0033540164f));
  return full_scale * r / (r + 10000.0f);
}

void update_mock_values(zelk::ADCAdapter& adapter, const zelk::motor_model_t& model) {
  constexpr float counts_per_volt = full_scale / vref;
  for (int k = 0; k < 3; ++k) {
    std::uint16_t* g = adapter.group_data(k + 1);
    const float amps = model.i_phase[k].value();
    // Positive current lowers the reading: 10 A x 0.002 x 50 is 1 V below the offset.
    g[1] = to_reading(static_cast<float>(adapter.offsets[k]) +
                      (-amps * 0.002f * 50.0f * full_scale / vref));
    g[0] = to_reading(static_cast<float>(adapter.phase_voltage_offsets[k]) +
                      model.v_terminal[k].value() / voltage_divider * counts_per_volt);
  }
  zelk::firmware_instance_t& inst = zelk::instance();
  const zelk::env_state_t* env = inst.sim.external_environment;
  // Without an environment this slot keeps its last reading.
  if (env) adapter.group_data(3)[3] = thermistor_reading(inst.adc.mcu_thermistor, env->mcu_temp.value());
  adapter.group_data(1)[3] = thermistor_reading(inst.adc.board_thermistor, model.motor_temp.value());
  adapter.group_data(2)[2] = to_reading(model.v_bus.value() / voltage_divider * counts_per_volt);
}

}  // namespace hw::adc

namespace zelk {

void phase_adc_offsets_t::reset() noexcept {
  calibrated = false;
  sums = {0, 0, 0};
  count = 0;
}

// Adding half the count rounds to nearest: a sum of 8190 over 4 samples gives 8192 / 4 = 2048.
// With no samples the old offsets stay.
void phase_adc_offsets_t::compute_offsets() noexcept {
  if (count == 0) return;
  for (int k = 0; k < 3; ++k)
    offsets[k] = static_cast<std::uint16_t>((sums[k] + count / 2) / count);
  calibrated = true;
}

void phase_adc_offsets_t::wait_for_calibration(std::size_t n) {
  if (n == 0) return;
  {
    // Sums, count and target change under one lock, so an interrupt cannot see a new target with
    // old sums.
    utils::sys_lock_scope_t lock;
    reset();
    wanted = n;
  }
  try {
    while (count < n) chThdSleepMilliseconds(1);
  } catch (...) {
    // Withdraws the target on failure too; the offsets then keep their former values.
    wanted = UINT64_MAX;
    throw;
  }
  utils::sys_lock_scope_t lock;
  compute_offsets();
  wanted = UINT64_MAX;
}

float ADCAdapter::read_MCU_temperature() const {
  const env_state_t* env = instance().sim.external_environment;
  if (!env) ZELK_THROW("instance ptr not initialized");
  return env->mcu_temp.value();
}

void ADCAdapter::calibrate_phase_adc_offsets(std::size_t n) {
  if (!hw::timer::is_started()) ZELK_THROW("pwm timer must be started before calibrating offsets");
  // Waits about five seconds at most for the driver fault to clear, then goes on either way.
  for (int i = 0; i < 5001 && hw::has_gates_driver_fault(); ++i) chThdSleepMilliseconds(1);
  hw::adc::adc_state_t& s = instance().adc;
  const hw::adc::handler_t regular = s.m_adc_regular_handler;
  const hw::adc::handler_t injected = s.m_adc_injected_handler;
  // Handlers may only change while the timer stands still, hence the stop and start around both
  // exchanges.
  hw::timer::stop();
  s.m_adc_regular_handler = &hw::adc::offset_handler;
  s.m_adc_injected_handler = nullptr;
  hw::timer::start();
  // Used on success and on failure, so the caller gets its own handlers and a running timer back
  // even when the wait throws.
  auto restore = [&] {
    if (hw::timer::is_started()) hw::timer::stop();
    s.m_adc_regular_handler = regular;
    s.m_adc_injected_handler = injected;
    hw::timer::start();
  };
  try {
    wait_for_calibration(n);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace zelk
