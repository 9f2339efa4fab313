/*
 * Pairs the request that starts sampling of the motor-control loop with the record that each
 * sample fills. The request sets the mode, the number of samples, their spacing and when they are
 * sent. The sample holds phase currents and voltages, the loop frequency, and the electrical angle
 * as given by several sources, so that these can be compared at the same instant.
 */
#pragma once
// Sampling request and one sample of the motor-control loop.

#include <zelk/record_types.hpp>

#include <cstddef>

namespace zelk {

// Decimation counts the interrupts skipped between samples: 0 takes every interrupt, 3 every
// fourth, and 255, the largest value, every 256th.
#define MC_SAMPLE_SPEC_MEMBERS(X, R) \
  X(SamplingMode, mode, (SamplingMode::Off), reflexio::none, reflexio::none, \
    "Sampling mode") \
  X(int16_t, num_samples, (0), reflexio::none, reflexio::none, \
    "bla") \
  X(uint8_t, decimation, (0), reflexio::none, reflexio::none, \
    "sample every decimation+1 interrupts; 0: sample as fast as possible") \
  R((std::array<uint8_t, 1>), _padding_7, ()) \
  X(SampleSendMode, send_mode, (SampleSendMode::ASAP), reflexio::none, reflexio::none, \
    "whether to send samples when they are available or just store them for later retrieval")

struct mc_sample_spec_t : reflexio::ReflexioStructBase<mc_sample_spec_t, 4> {
  REFLEXIO_MEMBERS(mc_sample_spec_t, MC_SAMPLE_SPEC_MEMBERS)
};

// The four electrical angles travel as one-byte codes of 250 steps per turn.
#define MC_SAMPLE_MEMBERS(X, R) \
  X(qty::amperes, phase_current_U, (0.0f), reflexio::none, reflexio::none, \
    "phase U current") \
  X(qty::amperes, phase_current_V, (0.0f), reflexio::none, reflexio::none, \
    "phase V current") \
  X(qty::amperes, phase_current_W, (0.0f), reflexio::none, reflexio::none, \
    "phase W current") \
  X(qty::volts, phase_voltage_U, (0.0f), reflexio::none, reflexio::none, \
    "phase U voltage") \
  X(qty::volts, phase_voltage_V, (0.0f), reflexio::none, reflexio::none, \
    "phase V voltage") \
  X(qty::volts, phase_voltage_W, (0.0f), reflexio::none, reflexio::none, \
    "phase W voltage") \
  X(qty::volts, virtual_ground, (0.0f), reflexio::none, reflexio::none, \
    "motor virtual ground (central point voltage)") \
  X(qty::amperes, motor_current, (0.0f), reflexio::none, reflexio::none, \
    "torque producing current (q axis) - negative in regen mode") \
  X(qty::hertz, motor_control_freq, (0.0f), reflexio::none, reflexio::none, \
    "instantaneous pwm frequency driving the control loop") \
  X(uint8_t, svm_sector, (0), reflexio::none, reflexio::none, \
    "space vector modulation sector in [0-7]") \
  R((std::array<uint8_t, 3>), _padding_37, ()) \
  X(byte_degree_t, e_angle, (), reflexio::none, reflexio::none, \
    "effective electrical angle") \
  X(byte_degree_t, e_angle_encoder, (), reflexio::none, reflexio::none, \
    "electrical angle from encoder") \
  X(byte_degree_t, e_angle_observer, (), reflexio::none, reflexio::none, \
    "electrical angle from observer") \
  X(byte_degree_t, e_angle_hfi, (), reflexio::none, reflexio::none, \
    "electrical angle from HFI")

// Readings default to 0 here, not NaN, so an unset member looks like a measured zero. An angle
// code step is 360 / 250 = 1.44 degrees, which makes half a turn code 125.
struct mc_sample_t : reflexio::ReflexioStructBase<mc_sample_t, 14> {
  REFLEXIO_MEMBERS(mc_sample_t, MC_SAMPLE_MEMBERS)
};

static_assert(sizeof(mc_sample_spec_t) == 12);
// Nine 4-byte quantities and the padded sector byte take 40 bytes, and the four angles fill the
// other 16. Each angle is thus 4 bytes in memory though its code is one byte, so the object image
// is not the byte form that travels.
static_assert(sizeof(mc_sample_t) == 56);

}  // namespace zelk
