/*
 * Brings up the selected encoder chip and turns its counts into an angle, a turn count and a
 * speed. init stops the reader thread, configures the chip and starts the reader again, which then
 * calls update_pos and update_errors in each cycle. Both chip drivers work in one SPI buffer, so
 * the reader is stopped before init or the switch to calibration mode talks to the chip. A wrap of
 * the angle moves full_rotations, and the speed comes from the difference of two absolute angles.
 */
#include "zelk_mc/hw/encoder.hpp"

#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/hw/encoder_sim.hpp"
#include "zelk_mc/instance.hpp"

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace zelk {

namespace {
constexpr float pi_f = 3.14159265358979f;
constexpr float deg_to_rad = pi_f / 180.0f;

}  // namespace

// ---- "encoder::spi" -------------------------------------------------------------------------

encoder_pos_reader_t::encoder_pos_reader_t() noexcept : PeriodicThread("encoder::spi", 250us) {}

void encoder_pos_reader_t::run_inside_loop() {
  if (!adapter) return;
  adapter->update_pos();
  adapter->update_errors();
}

// ---- adapter --------------------------------------------------------------------------------

EncoderAdapter::EncoderAdapter() noexcept
    : read_duration(std::numeric_limits<float>::quiet_NaN()),
      icmu(7, spi_buffer, &EncoderAdapter::enc_spi_transfer),
      as5047p(spi_buffer, &EncoderAdapter::enc_spi_transfer) {}

// Static, because the chip drivers hold a plain function pointer; the simulated encoder is
// therefore looked up through the current instance. The reply replaces the command in the buffer.
void EncoderAdapter::enc_spi_transfer(std::uint8_t* buffer, std::uint32_t) {
  firmware_instance_t& inst = instance();
  encoder_sim_transfer(inst.encoder_sim, world().motor_model(), buffer);
}

void EncoderAdapter::init_spi_hw(sensor_port_mode mode) {
  instance().encoder_sim.sensor = static_cast<std::int32_t>(mode);
  spi_ready = true;
}

// Requests the stop, then polls until the thread's handle is gone, so that another thread can use
// the SPI buffer afterwards.
void EncoderAdapter::stop_reader() {
  encoder_pos_reader_t& r = instance().encoder_reader;
  r.stop(false);
  // Called from the reader itself it must not wait for its own end.
  thread_t* self = chThdGetSelfX();
  while (r.get_handle() && r.get_handle() != self) chThdSleepMilliseconds(1);
}

void EncoderAdapter::start_reader() {
  encoder_pos_reader_t& r = instance().encoder_reader;
  // Set before the start, because run_inside_loop does nothing without an adapter. A reader that
  // already runs is not restarted.
  r.adapter = this;
  if (!r.is_running()) r.start(NORMALPRIO);
}

void EncoderAdapter::deinit() {
  stop_reader();
  deinit_spi_hw();
  sensor = sensor_none;
  position_resolution = 0.0f;
}

bool EncoderAdapter::init(sensor_port_mode mode, const icmu_calib_configuration& calibration) {
  stop_reader();
  read_failures = 0;
  init_spi_hw(mode);
  if (!spi_ready) {
    sensor = sensor_none;
    return false;
  }
  if (mode == sensor_port_mode_wrapper_t::iCMU_SPI) {
    position_resolution = 360.0f / 65536.0f;
    if (!configure_iCMU(calibration)) {
      position_resolution = 0.0f;
      sensor = sensor_none;
      deinit_spi_hw();
      return false;
    }
    m_index_found = true;
    instance().encoder_reader.adapter = this;
    icmu_mode = icmu_normal;
    icmu_error_word = 0;
    sensor = sensor_icmu;
  } else if (mode == sensor_port_mode_wrapper_t::AS5047P_SPI) {
    position_resolution = 360.0f / 16384.0f;
    m_index_found = true;
    instance().encoder_reader.adapter = this;
    as5047p_errors = 0;
    as5047p.config(0x25, 0);
    sensor = sensor_as5047p;
  } else {
    // The reader runs anyway; every read counts as a failure. The resolution stays: the
    // calibration routines talk to the chip they calibrate meanwhile.
    sensor = sensor_none;
  }
  start_reader();
  last_read_time = chrono_timer::ticks_now();
  speed = 0.0f;
  return true;
}

// Runs the whole sequence even after a failed step and judges the statuses at the end, so
// configuration_results shows which steps failed. The array holds exactly the 33 results: 6
// opening steps, 24 calibration bytes and 3 closing writes. Another step needs a larger array.
bool EncoderAdapter::configure_iCMU(const icmu_calib_configuration& c) {
  const std::uint8_t bytes[24] = {
      c.enc_master_cosine_gain,   c.enc_master_sine_offset,  c.enc_master_cosine_offset,
      c.enc_master_phase,         c.enc_nonius_cosine_gain,  c.enc_nonius_sine_offset,
      c.enc_nonius_cosine_offset, c.enc_nonius_phase,        c.enc_spo_base,
      c.enc_spo_table[0],         c.enc_spo_table[1],        c.enc_spo_table[2],
      c.enc_spo_table[3],         c.enc_spo_table[4],        c.enc_spo_table[5],
      c.enc_spo_table[6],         c.enc_spo_table[7],        c.enc_spo_table[8],
      c.enc_spo_table[9],         c.enc_spo_table[10],       c.enc_spo_table[11],
      c.enc_spo_table[12],        c.enc_spo_table[13],       c.enc_spo_table[14],
  };
  std::size_t i = 0;
  auto& r = configuration_results;
  r[i++] = icmu.init();
  r[i++] = icmu.writeIcMuRegister(0, 8);
  r[i++] = icmu.writeIcMuRegister(48, 0);
  r[i++] = icmu.writeIcMuRegister(47, master_period_code);
  r[i++] = icmu.changeSdadMode(0, sdad_bit_count, 3);
  r[i++] = icmu.setAutomaticGain(true);
  // The order of bytes fixes the targets: 0..3 go to registers 8..11, 4..7 to 14..17, and 8..23 to
  // 49..64.
  for (int k = 0; k < 4; ++k) r[i++] = icmu.writeIcMuRegister(static_cast<std::uint8_t>(8 + k), bytes[k]);
  for (int k = 0; k < 4; ++k)
    r[i++] = icmu.writeIcMuRegister(static_cast<std::uint8_t>(14 + k), bytes[4 + k]);
  for (int k = 0; k < 16; ++k)
    r[i++] = icmu.writeIcMuRegister(static_cast<std::uint8_t>(49 + k), bytes[8 + k]);
  r[i++] = icmu.writeIcMuRegister(91, 1);
  r[i++] = icmu.writeIcMuRegister(86, 14);
  r[i++] = icmu.writeIcMuRegister(86, 3);
  chThdSleepMilliseconds(20);
  for (std::uint8_t s : r)
    if (s != 0) return false;
  return true;
}

// Zeroes the same 24 registers that configure_iCMU fills with calibration values. Only the status
// of the mode change is returned; if that fails, icmu_mode stays as it was and a further call
// repeats everything.
std::uint8_t EncoderAdapter::switch_to_calibration_mode() {
  if (icmu_mode == icmu_calibration) return 0;
  stop_reader();
  for (int k = 8; k <= 11; ++k) icmu.writeIcMuRegister(static_cast<std::uint8_t>(k), 0);
  for (int k = 14; k <= 17; ++k) icmu.writeIcMuRegister(static_cast<std::uint8_t>(k), 0);
  for (int k = 49; k <= 64; ++k) icmu.writeIcMuRegister(static_cast<std::uint8_t>(k), 0);
  const std::uint8_t s = icmu.changeSdadMode(2, 27, 0);
  if (s == 0) icmu_mode = icmu_calibration;
  return s;
}

std::uint8_t EncoderAdapter::switch_to_normal_mode() {
  if (icmu_mode == icmu_normal) return 0;
  const std::uint8_t s = icmu.changeSdadMode(0, sdad_bit_count, 3);
  // After a failed mode change the reader is not started and icmu_mode is unchanged, so the call
  // can be repeated.
  if (s != 0) return s;
  if (!instance().encoder_reader.is_running()) {
    start_reader();
    icmu_mode = icmu_normal;
  }
  return 0;
}

bool EncoderAdapter::update_pos() {
  const std::uint32_t t0 = chrono_timer::ticks_now();
  std::uint16_t counts = 0;
  bool ok = false;
  if (sensor == sensor_icmu)
    ok = icmu.readPos(counts) == 0;
  else if (sensor == sensor_as5047p)
    ok = as5047p.get_position(0, &counts) == 0;
  // A failed read keeps the angle, speed and last_read_time, so the next good read averages the
  // speed over the whole gap.
  if (!ok) {
    ++read_failures;
    return false;
  }
  const std::uint32_t t1 = chrono_timer::ticks_now();
  read_duration = chrono_timer::time_elapsed(t0, t1).value();
  const float dt_us = chrono_timer::time_elapsed(last_read_time, t1).value();
  last_read_time = t1;
  // Taken before set_encoder_pos changes the angle. Absolute angles keep the speed right across a
  // wrap: 359 to 1 degree counts as +2, not -358.
  const float before = get_absolute_angle();
  set_encoder_pos(static_cast<float>(counts) * position_resolution);
  // Two reads within one timer tick would divide by zero; the previous speed is kept instead.
  if (dt_us > 0.0f) speed = (get_absolute_angle() - before) * deg_to_rad / (dt_us * 1e-6f);
  return true;
}

// A jump of more than 180 degrees is taken as a wrap: 359 to 1 adds a turn, 1 to 359 removes one.
// This holds only while the shaft moves less than half a turn between reads.
void EncoderAdapter::set_encoder_pos(float degrees) noexcept {
  if (std::fabs(degrees - last_angle) > 180.0f) {
    if (degrees > last_angle)
      --full_rotations;
    else
      ++full_rotations;
  }
  last_angle = degrees;
}

void EncoderAdapter::update_icmu_errors() {
  std::uint16_t w = 0;
  // When the status cannot be read, the previous error word stands.
  if (icmu.readErrorStatus(w) != 0) return;
  if (accumulate_errors)
    icmu_error_word |= w;
  else
    icmu_error_word = w;
}

void EncoderAdapter::update_errors() {
  if (sensor == sensor_icmu) {
    update_icmu_errors();
    as5047p_errors = 0;
  } else if (sensor == sensor_as5047p) {
    as5047p_errors = as5047p.get_error_status();
    icmu_error_word = 0;
  } else {
    icmu_error_word = 0;
    as5047p_errors = 0;
  }
}

// Judges the iC-MU word alone. ignore_faults overrides everything, and fault_on_non_ctr_only goes
// before fault_on_signal_level_only. With none of them set, any bit but EPR_ERROR is a fault:
// 0x0040 passes, 0x0048 does not.
bool EncoderAdapter::has_encoder_fault() const {
  if (ignore_faults) return false;
  const std::uint16_t w = icmu_error_word;
  if (fault_on_non_ctr_only) return (w & NON_CTR) != 0;
  if (fault_on_signal_level_only) return (w & (AM_MIN | AM_MAX | AN_MIN | AN_MAX)) != 0;
  return (w & ~EPR_ERROR) != 0;
}

float EncoderAdapter::get_relative_angle(bool extrapolate) const {
  float a = (sensor == sensor_icmu || sensor == sensor_as5047p) ? last_angle : 0.0f;
  if (extrapolate) {
    const float since_us = chrono_timer::time_elapsed_since(last_read_time).value();
    // Radians per second times microseconds become degrees: 100 rad/s over 250 us adds about 1.43
    // degrees, so 359.5 reads about 0.93 after normalisation.
    a = utils::normalized_angle(degree_t(a + speed * since_us * 1e-6f / deg_to_rad)).value();
  }
  return a;
}

float EncoderAdapter::get_absolute_angle() const {
  return static_cast<float>(full_rotations) * 360.0f + get_relative_angle(false);
}

// For the iC-MU, 360/65536 degrees in 250 us gives about 0.38 rad/s.
float EncoderAdapter::get_encoder_speed_resolution() const noexcept {
  return position_resolution * deg_to_rad / 250e-6f;
}

}  // namespace zelk
