/*
 * Tests the encoder path from the simulated chip up to the turn counter. The first tests feed
 * single SPI frames to the simulated sensor, with a model whose angle is set by hand. The adapter
 * tests then run as the main function of a WorldDevice, where a reader polls the sensor in
 * simulated time while the model turns. The last test drives the motor through the PWM interrupt
 * twice and requires both traces to be equal, so nothing in the simulation may depend on
 * wall-clock time or thread timing.
 */
#include "../fw_world.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/hw/encoder_sim.hpp"
#include "zelk_mc/instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using fwtest::WorldDevice;
using zelk::EncoderAdapter;
using zelk::sensor_port_mode_wrapper_t;
namespace qty = zelk::qty;

namespace {

// Runs `body` on a thread with a bound instance whose world is a still model.
struct Bench {
  WorldDevice device{[] {}};
  // A reference into device, so device has to be declared before it.
  zelk::motor_model_t& model = device.model;
  zelk::encoder_sim_t sim;

  // Sends one frame and returns the buffer after the transfer. The transfer gets no length, so the
  // bytes are padded with zeros to the full 8; more than 8 bytes would write past the array.
  std::array<std::uint8_t, 8> frame(std::initializer_list<std::uint8_t> bytes) {
    std::array<std::uint8_t, 8> b{};
    std::size_t i = 0;
    for (auto v : bytes) b[i++] = v;
    zelk::encoder_sim_transfer(sim, model, b.data());
    return b;
  }
};

// Byte 0 is the echoed command; the position follows, high byte first.
std::uint16_t icmu_pos(const std::array<std::uint8_t, 8>& b) {
  return static_cast<std::uint16_t>((b[1] << 8) | b[2]);
}

}  // namespace

// ---- simulated encoder ----------------------------------------------------------------------

TEST(SimulatedEncoder, LatencyLagsTheModelAngle) {
  Bench b;
  b.model.hw.encoder_on_rotor = true;
  b.model.hw.encoder_latency = qty::microseconds(100.0f);
  b.model.set_motor_position(qty::degrees(90.0f));
  b.model.set_motor_speed(qty::rpm(1000.0f));
  // 1000 rpm is 6000 degrees per second, so 100 us of latency is 0.6 degrees: 90 - 0.6 = 89.4.
  // Flipped, the whole lagging angle is mirrored: 360 - 89.4 = 270.6.
  EXPECT_NEAR(zelk::simulated_encoder_angle(b.model), 89.4f, 1e-4f);
  b.model.hw.encoder_flipped = true;  // reads -90 = 270, and the lag turns with it
  EXPECT_NEAR(zelk::simulated_encoder_angle(b.model), 270.6f, 1e-4f);
  b.model.hw.encoder_on_rotor = false;
  b.model.hw.gear_ratio = 10.0f;  // the shaft turns at 100 rpm: 0.06 deg
  // The rotor's 90 degrees are 9 on the shaft behind a ratio of 10. Mirroring gives 351, and the
  // lag adds its 0.06 because the sign is turned.
  EXPECT_NEAR(zelk::simulated_encoder_angle(b.model), 360.0f - 9.0f + 0.06f, 1e-4f);
}

TEST(SimulatedEncoder, AnglesNearAFullTurnWrapToZeroOnBothChips) {
  Bench b;
  // 359.9999 degrees is 65535.98 steps of 65536, which rounds up to a full turn and has to come
  // back as 0. On the 14-bit chip an unwrapped 16384 would be 0x4000, which the driver takes for
  // the error flag.
  b.model.set_motor_position(qty::degrees(359.9999f));
  b.sim.sensor = sensor_port_mode_wrapper_t::iCMU_SPI;
  EXPECT_EQ(icmu_pos(b.frame({0xA6, 0, 0, 0})), 0);
  b.sim.sensor = sensor_port_mode_wrapper_t::AS5047P_SPI;
  // The AS5047P answers one frame late: this frame asks for the angle and the next one brings it.
  b.frame({0x7F, 0xFE});
  const auto a = b.frame({0, 0});
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[1], 0);
  b.model.set_motor_position(qty::degrees(90.0f));
  b.sim.sensor = sensor_port_mode_wrapper_t::iCMU_SPI;
  // A quarter turn is 65536 / 4 = 16384 here and 16384 / 4 = 4096 on the other chip.
  EXPECT_EQ(icmu_pos(b.frame({0xA6, 0, 0, 0})), 16384);
  b.sim.sensor = sensor_port_mode_wrapper_t::AS5047P_SPI;
  b.frame({0x7F, 0xFE});
  const auto q = b.frame({0, 0});
  EXPECT_EQ((q[0] << 8) | q[1], 4096);
}

TEST(SimulatedEncoder, As5047pAnswersOnlyAFrameAfterTheAngleRead) {
  Bench b;
  b.model.set_motor_position(qty::degrees(180.0f));
  b.sim.sensor = sensor_port_mode_wrapper_t::AS5047P_SPI;
  EXPECT_EQ(b.frame({0, 0})[0], 0);  // no read command before it: unchanged
  EXPECT_EQ(b.frame({0xC0, 0x00})[0], 0xC0);  // a command comes back as sent
  EXPECT_EQ(b.frame({0, 0})[0], 0);
  b.frame({0x7F, 0xFE});
  const auto a = b.frame({0, 0});
  EXPECT_EQ((a[0] << 8) | a[1], 8192);
  EXPECT_EQ(b.frame({0, 0})[0], 0);  // the answer itself is no read command either
}

TEST(SimulatedEncoder, RegistersReadSevenExceptTheErrorWord) {
  Bench b;
  b.sim.sensor = sensor_port_mode_wrapper_t::iCMU_SPI;
  // Each register takes two frames: 0x97 selects the address, then 0xAD returns the status in byte
  // 1 and the value in byte 2. The 7 at 0x74 is what lets a driver built for device id 7 pass its
  // init.
  for (std::uint8_t addr : {0x74, 0x12, 0x75, 0x76, 0x77}) {
    b.frame({0x97, addr});
    const auto s = b.frame({0xAD, 0, 0});
    EXPECT_EQ(s[1], 0x01);
    EXPECT_EQ(s[2], (addr == 0x76 || addr == 0x77) ? 0 : 7) << int(addr);
  }
}

TEST(SimulatedEncoder, RawModeReplaysTheRecordedTracks) {
  Bench b;
  b.sim.sensor = sensor_port_mode_wrapper_t::iCMU_SPI;
  b.frame({0xD2, 0x12, 0x27});  // calibration mode on
  const auto first = b.frame({0xA6, 0, 0, 0, 0});
  EXPECT_EQ(std::vector<int>(first.begin() + 1, first.begin() + 5),
            (std::vector<int>{0xC3, 0x8F, 0x63, 0xA0}));
  // The first reading was taken above to check its raw bytes, so its decoded tracks are entered by
  // hand and the loop starts at 1.
  std::vector<std::uint16_t> a_seen{12515}, b_seen{13882};
  for (int i = 1; i < 5001; ++i) {
    const auto r = b.frame({0xA6, 0, 0, 0, 0});
    std::uint16_t ta = 0, tb = 0;
    // The first decoded track comes out through the second output, so tb and ta are passed in this
    // order to get track a into ta.
    icmu::IcHausMu::_rawDataFromBytes(r.data() + 1, tb, ta);
    a_seen.push_back(ta);
    b_seen.push_back(tb);
  }
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(a_seen[i], zelk::icmu_raw_track_a[i]) << i;
    ASSERT_EQ(b_seen[i], zelk::icmu_raw_track_b[i]) << i;
    ASSERT_LT(a_seen[i], 16384);
  }
  EXPECT_EQ(a_seen[5000], a_seen[0]);  // 5001 reads: entries 0 ... 4999, then 0 again
  // Normal mode writes 0x07 to 0x12: positions come back.
  b.frame({0xD2, 0x12, 0x03});
  // Writing 0x03 does not yet end raw mode; the 0x07 that follows does.
  EXPECT_EQ(b.sim.icmu_raw_mode, 1);
  b.frame({0xD2, 0x12, 0x07});
  EXPECT_EQ(b.sim.icmu_raw_mode, 0);
  b.frame({0xD2, 0x12, 0x27});
  // Switching raw mode on again restarts the replay at entry 0; after 5001 reads it would
  // otherwise go on from entry 1.
  EXPECT_EQ(b.sim.icmu_raw_index, 0);
}

TEST(SimulatedEncoder, OtherModesLeaveTheBufferAlone) {
  Bench b;
  b.sim.sensor = sensor_port_mode_wrapper_t::Sensorless;
  EXPECT_EQ(b.frame({0xA6, 1, 2}), (std::array<std::uint8_t, 8>{0xA6, 1, 2}));
}

// ---- encoder adapter ------------------------------------------------------------------------

TEST(EncoderAdapter, TurnsCountedOnWrapAround) {
  EncoderAdapter e;
  e.set_encoder_pos(350.0f);
  e.set_encoder_pos(359.9f);
  // Taken after two positions, so a wrap counted on the way from the initial position does not
  // disturb the comparison.
  const std::int32_t r0 = e.get_full_rotations();
  e.set_encoder_pos(0.1f);
  // A step of more than half a turn is read as a wrap: 359.9 to 0.1 is a change of -359.8, so one
  // turn is added. 359.9 to 200 is only -159.9 and counts as turning back within the same turn.
  EXPECT_EQ(e.get_full_rotations(), r0 + 1);
  e.set_encoder_pos(359.9f);
  EXPECT_EQ(e.get_full_rotations(), r0);
  e.set_encoder_pos(200.0f);
  EXPECT_EQ(e.get_full_rotations(), r0);  // within half a turn: no wrap
}

TEST(EncoderAdapter, FaultPolicy) {
  EncoderAdapter e;
  e.icmu_error_word = 0x0008;
  EXPECT_FALSE(e.has_encoder_fault());  // faults ignored at construction
  e.ignore_faults = false;
  // The flags choose which bits of the error word count. With non_ctr_only 0x0100 is ignored, and
  // with signal_only 0x0008 is ignored but 0x0400 is not. With neither flag 0x0040 alone is no
  // fault, but 0x0041 is one because of bit 0.
  struct Case {
    bool non_ctr_only, signal_only;
    std::uint16_t word;
    bool fault;
  } cases[] = {
      {true, false, 0x0100, false}, {true, false, 0x0008, true},  {false, true, 0x0008, false},
      {false, true, 0x0400, true},  {false, false, 0x0040, false}, {false, false, 0x0041, true},
      {false, false, 0x0000, false},
  };
  for (const auto& c : cases) {
    e.fault_on_non_ctr_only = c.non_ctr_only;
    e.fault_on_signal_level_only = c.signal_only;
    e.icmu_error_word = c.word;
    EXPECT_EQ(e.has_encoder_fault(), c.fault) << std::hex << c.word;
  }
}

namespace {
int transfers = 0;
std::uint16_t as_answer = 0;
// Leaves the buffer as it was sent and only counts, to prove that a call reaches the bus or does
// not.
void counting_transfer(std::uint8_t*, std::uint32_t) { ++transfers; }
void answering_transfer(std::uint8_t* b, std::uint32_t) {
  // Only an all-zero frame gets the answer; command frames come back unchanged.
  if (b[0] == 0 && b[1] == 0) {
    b[0] = static_cast<std::uint8_t>(as_answer >> 8);
    b[1] = static_cast<std::uint8_t>(as_answer & 0xFF);
  }
}
}  // namespace

TEST(EncoderAdapter, InitWithEachChip) {
  // The body runs as the device's main function, because zelk::instance() has to find the instance
  // bound there. The steps build on each other: each init or switch starts from the state the one
  // before left behind.
  WorldDevice dev([] {
    EncoderAdapter& e = zelk::instance().encoder_adapter;
    zelk::icmu_calib_configuration cal{};

    ASSERT_TRUE(e.init(sensor_port_mode_wrapper_t::iCMU_SPI, cal));
    EXPECT_TRUE(e.is_configured());
    EXPECT_TRUE(e.index_found());
    EXPECT_FLOAT_EQ(e.get_encoder_pos_resolution(), 360.0f / 65536.0f);
    // One position step per read: 360 / 65536 degrees is 9.587e-5 rad, and divided by the 250 us
    // between reads that is 0.3835 rad/s.
    EXPECT_NEAR(e.get_encoder_speed_resolution(), 0.3835f, 1e-4f);
    EXPECT_TRUE(zelk::instance().encoder_reader.is_running());
    for (auto r : e.configuration_results) EXPECT_EQ(r, 0);
    // Gives the reader time for several reads, so the error word checked below comes from the
    // sensor.
    chThdSleepMilliseconds(1);
    e.ignore_faults = false;
    EXPECT_FALSE(e.has_encoder_fault());  // a healthy sensor's error word is 0
    EXPECT_EQ(e.icmu_error_word, 0);

    // Calibration mode and back; the second switch writes nothing.
    EXPECT_EQ(e.switch_to_calibration_mode(), 0);
    // The reader is stopped in calibration mode, so raw reads have the bus and its buffer to
    // themselves.
    EXPECT_FALSE(zelk::instance().encoder_reader.is_running());
    EXPECT_EQ(zelk::instance().encoder_sim.icmu_raw_mode, 1);
    std::uint16_t ra = 0, rb = 0;
    EXPECT_EQ(e.read_raw_data(ra, rb), 0);
    EXPECT_EQ(rb, 12515);
    EXPECT_EQ(ra, 13882);
    // Swaps in a driver that only counts, to show that repeating the switch sends nothing. The
    // real transfer is put back afterwards, and since that is a new driver object it needs its own
    // init before the next switch.
    e.icmu = icmu::IcHausMu(7, e.spi_buffer, &counting_transfer);
    transfers = 0;
    EXPECT_EQ(e.switch_to_calibration_mode(), 0);
    EXPECT_EQ(transfers, 0);
    e.icmu = icmu::IcHausMu(7, e.spi_buffer, &EncoderAdapter::enc_spi_transfer);
    e.icmu.init();
    EXPECT_EQ(e.switch_to_normal_mode(), 0);
    EXPECT_EQ(zelk::instance().encoder_sim.icmu_raw_mode, 0);  // raw replay switched off
    EXPECT_TRUE(zelk::instance().encoder_reader.is_running());
    EXPECT_EQ(e.icmu_mode, EncoderAdapter::icmu_normal);

    // A chip that answers another device id.
    e.icmu = icmu::IcHausMu(5, e.spi_buffer, &EncoderAdapter::enc_spi_transfer);
    // The simulated chip still answers 7, so a driver expecting 5 must refuse it, and the failed
    // init also sets the resolution to 0.
    EXPECT_FALSE(e.init(sensor_port_mode_wrapper_t::iCMU_SPI, cal));
    EXPECT_FALSE(e.is_configured());
    EXPECT_EQ(e.get_encoder_pos_resolution(), 0.0f);
    EXPECT_EQ(e.configuration_results[0], icmu::WRONG_DEVICE);

    // Sensorless: the reader runs and counts failures; the resolution stays as it was.
    for (auto [mode, resolution] : {std::pair{sensor_port_mode_wrapper_t::iCMU_SPI, 360.0f / 65536.0f},
                                    std::pair{sensor_port_mode_wrapper_t::AS5047P_SPI, 360.0f / 16384.0f}}) {
      // The driver expecting device id 5 is still in place on the first pass, so one with the
      // right id is set before each init.
      e.icmu = icmu::IcHausMu(7, e.spi_buffer, &EncoderAdapter::enc_spi_transfer);
      ASSERT_TRUE(e.init(mode, cal));
      ASSERT_TRUE(e.init(sensor_port_mode_wrapper_t::Sensorless, cal));
      EXPECT_FLOAT_EQ(e.get_encoder_pos_resolution(), resolution);
    }
    EXPECT_FALSE(e.is_configured());
    chThdSleepMicroseconds(600);
    // Reads fall at 0, 250 and 500 us within the 600 us, and each of them fails without a sensor.
    EXPECT_EQ(e.read_failures, 3u);

    // AS5047P: an answer with the error flag counts as a failure and keeps the angle.
    ASSERT_TRUE(e.init(sensor_port_mode_wrapper_t::AS5047P_SPI, cal));
    EXPECT_NEAR(e.get_encoder_speed_resolution(), 1.534f, 1e-3f);
    // Stops the reader, so that only the explicit update_pos calls below change the angle and the
    // failure count. Sensor and resolution are then set by hand, because init is not run for the
    // replaced driver.
    e.deinit();
    e.as5047p = AS5047P(e.spi_buffer, &answering_transfer);
    e.sensor = EncoderAdapter::sensor_as5047p;
    e.position_resolution = 360.0f / 16384.0f;
    as_answer = 0x0123;
    EXPECT_TRUE(e.update_pos());
    const float angle = e.get_relative_angle(false);
    EXPECT_FLOAT_EQ(angle, 0x0123 * 360.0f / 16384.0f);
    const auto failures = e.read_failures;
    as_answer = 0x4123;
    // The error flag in bit 14 makes the read fail, and the last good angle stays.
    EXPECT_FALSE(e.update_pos());
    EXPECT_EQ(e.read_failures, failures + 1);
    EXPECT_EQ(e.get_relative_angle(false), angle);
    e.deinit();
  });
  dev.run_to_end();
}

TEST(EncoderAdapter, CountsTurnsAsTheModelTurns) {
  struct Reading {
    std::int32_t turns;
    float absolute, model, speed;
  };
  std::vector<Reading> seen;
  WorldDevice dev([&] {
    EncoderAdapter& e = zelk::instance().encoder_adapter;
    chrono_timer::init();
    ASSERT_TRUE(e.init(sensor_port_mode_wrapper_t::iCMU_SPI, {}));
    for (int i = 0; i < 4; ++i) {
      // At 10 turns per second 330 ms is 3.3 turns. The readings at about 3.3, 6.6, 9.9 and 13.2
      // turns all stay clear of a full turn by much more than the age of a read, so the turn count
      // is unambiguous.
      chThdSleepMilliseconds(330);
      seen.push_back({e.get_full_rotations(), e.get_absolute_angle(),
                      zelk::world().motor_model().get_absolute_angle().value(), e.get_speed()});
    }
    e.deinit();
  });
  // Without friction the speed stays at 600 rpm. The constructor has already initialised the
  // model, so it is initialised again with the changed values.
  dev.env.friction = qty::newton_meters_per_rpm(0.0f);
  dev.initial.init_speed = qty::rpm(600.0f);
  dev.model.init(dev.hw, dev.initial, dev.env);
  dev.run_to_end();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // 10 turns per second; the last read is at most 250 us old (0.9 degrees).
    EXPECT_EQ(seen[i].turns, static_cast<int>(std::floor(seen[i].model / 360.0f))) << i;
    EXPECT_GT(seen[i].turns, 3 * static_cast<int>(i)) << i;
    EXPECT_NEAR(seen[i].absolute, seen[i].model, 1.0f) << i;
    // The adapter reports rad/s: 600 * pi / 30 = 62.83.
    EXPECT_NEAR(seen[i].speed, 600.0f * 3.14159265f / 30.0f, 1.0f) << i;
  }
}

// ---- determinism ----------------------------------------------------------------------------

namespace {

// Drives a rotating voltage vector from the sample-timer interrupt.
void drive_duties() {
  // One period in 12 steps around 4583, half of the 30 kHz top of 9167.
  static constexpr std::uint32_t table[12] = {4583, 5811, 6708, 7036, 6708, 5811,
                                              4583, 3355, 2458, 2130, 2458, 3355};
  const auto n = zelk::instance().timers.interrupts;
  // Moves one step every 30 interrupts, so a full turn of the vector takes 360 interrupts, or 12
  // ms at 30 kHz. Counting interrupts instead of reading a clock keeps both runs identical.
  const auto k = static_cast<std::size_t>(n / 30);
  // Offsets of 4 and 8 out of 12 entries put the phases 120 degrees apart.
  hw::timer::update_duty(table[k % 12], table[(k + 4) % 12], table[(k + 8) % 12]);
  // update_duty only fills the preload values; without this call the bridge would keep its old
  // duties.
  hw::timer::apply_preloaded_settings();
}
void empty_handler() {}

struct TracePoint {
  std::array<std::uint16_t, 12> adc;
  float angle;
  std::int32_t turns;
  // Compares exactly, floats included: the test asks for identical runs, not for similar ones.
  bool operator==(const TracePoint&) const = default;
};

// Builds a new device for each run, so no motor, timer or encoder state passes from the first run
// to the second. One point is recorded per sample point of the PWM timer.
std::vector<TracePoint> run_traced() {
  std::vector<TracePoint> trace;
  WorldDevice dev([] {
    chrono_timer::init();
    hw::timer::init(hertz_t(30000.0f), true, false);
    hw::adc::init({});
    hw::adc::set_adc_interrupt_handlers(&empty_handler, nullptr);
    hw::timer::enable_samp_interrupt(&drive_duties);
    hw::timer::start();
    hw::timer::start_pwm();
    ASSERT_TRUE(zelk::instance().encoder_adapter.init(sensor_port_mode_wrapper_t::iCMU_SPI, {}));
    chThdSleepMilliseconds(60);
    zelk::instance().encoder_adapter.deinit();
    hw::timer::stop();
  });
  dev.on_sample_point = [&] {
    // The hook asks for the current instance, so it relies on being called where the firmware
    // instance is bound.
    zelk::firmware_instance_t& inst = zelk::instance();
    TracePoint p{};
    // ADC groups are numbered from 1, hence g + 1; group g fills the entries from g * 4.
    for (int g = 0; g < 3; ++g)
      for (int i = 0; i < 4; ++i) p.adc[g * 4 + i] = inst.adc_adapter.group_data(g + 1)[i];
    p.angle = inst.encoder_adapter.get_relative_angle(false);
    p.turns = inst.encoder_adapter.get_full_rotations();
    trace.push_back(p);
  };
  dev.run_to_end();
  return trace;
}

}  // namespace

TEST(SimulatedPeripherals, TwoRunsGiveIdenticalAdcAndEncoderTraces) {
  const auto first = run_traced();
  const auto second = run_traced();
  // The 60 ms sleep holds about 1800 periods, so the bound leaves room at both ends.
  ASSERT_GT(first.size(), 1700u);  // 30 kHz for 80 ms
  EXPECT_TRUE(first == second);
  // The drive moved the rotor and the currents.
  std::uint16_t lo = 4095, hi = 0;
  for (const auto& p : first) {
    lo = std::min(lo, p.adc[1]);
    hi = std::max(hi, p.adc[1]);
  }
  // Equal traces would also come from a motor that never moves, so the swing of one ADC channel
  // and the final angle are checked as well.
  EXPECT_GT(hi - lo, 50);
  EXPECT_NE(first.back().angle, first.front().angle);
}
