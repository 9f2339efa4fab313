/*
 * Describes a motor with its gear stage, encoder, freewheeling diodes, thermal behaviour and
 * windings, as input to a motor model. The defaults give a complete generic motor, so a particular
 * model needs to set only what differs. initial_sim_state_t embeds the record as its first member,
 * so growth here shifts everything after it there.
 */
#pragma once
// Physical parameters of a motor, its encoder and power stage (motor model and per-model defaults).

#include <zelk/record_types.hpp>

#include <cstddef>

namespace zelk {

// The gear ratio has no lower bound because a negative value is meaningful. Pole pairs start at 1,
// since they scale mechanical to electrical angle: with the default 7, one electrical turn is 360
// / 7, about 51.4 rotor degrees, and an encoder offset of 70 e-degrees is 10 rotor degrees. The
// thermal defaults give a time constant of 10 / 0.3, about 33 seconds.
#define MOTOR_HW_PARAMS_MEMBERS(X, R) \
  X(float, gear_ratio, (1.0f), reflexio::none, reflexio::none, \
    "sign indicates whether gear stage inverts rotation") \
  X(qty::degrees, encoder_e_offset, (0.0f), (0.0f), (360.0f), \
    "offset (in e-degrees) between encoder zero and the rotor electrical zero") \
  X(qty::microseconds, encoder_latency, (0.0f), (0.0f), reflexio::none, \
    "time before a position reading is available for the control logic (includes internal encoder processing and communication with the encoder)") \
  X(bool, encoder_on_rotor, (false), reflexio::none, reflexio::none, \
    "whether the encoder is mounted on the rotor or on the output shaft") \
  X(bool, encoder_flipped, (false), reflexio::none, reflexio::none, \
    "whether the encoder turns in the opposite direction from the shaft it is mounted on") \
  X(bool, direct_rotation, (true), reflexio::none, reflexio::none, \
    "what direction the motor runs in for positive inputs (depends on how the 3 motor cables are connected); true: counter-clock-wise (direct) rotation") \
  R((std::array<uint8_t, 1>), _padding_15, ()) \
  X(qty::microseconds, dead_time, (0.0f), reflexio::none, reflexio::none, \
    "mosfet deadtime (either hardware or software enforced") \
  X(qty::volts, freewheel_voltage, (0.88f), reflexio::none, reflexio::none, \
    "freewheeling diode voltage drop") \
  X(qty::milliohms, freewheel_res, (18.1f), reflexio::none, reflexio::none, \
    "freewheeling diode RDS-on") \
  X(qty::microfarads, bulk_cap, (460.0f), reflexio::none, reflexio::none, \
    "aggregate supply-side bulk capacitance") \
  X(qty::watts_per_celsius, heat_transfer, (0.3f), (0.0f), reflexio::none, \
    "heat transfer rate with the surrounding environment") \
  X(qty::joules_per_celsius, thermal_capacity, (10.0f), (0.0f), reflexio::none, \
    "motor thermal capacity") \
  X(qty::grams_cm2, inertia, (500.0f), (0.0f), reflexio::none, \
    "rotor Inertia in kg*m^2 (=Nm*s^2)") \
  X(uint32_t, pole_pairs, (7), (1), reflexio::none, \
    "number of rotor pole pairs") \
  X(qty::milliohms, res, (200.0f), (0.0f), reflexio::none, \
    "motor phase resistance (includes any in-line phase shunt for current measurement)") \
  X(qty::microhenries, ld, (700.0f), (0.0f), reflexio::none, \
    "motor inductance in d-axis") \
  X(qty::microhenries, lq, (900.0f), (0.0f), reflexio::none, \
    "motor inductance in q-axis") \
  X(qty::milliwebers, flux_linkage, (200.0f), (0.0f), reflexio::none, \
    "motor flux linkage") \
  X(float, mag_sat_frac, (0.1f), (0.0f), reflexio::none, \
    "extra inductance when facing a south pole vs north pole (relates to HFI 180 deg ambiguity resolution)")

// 19 counts the X entries without the padding byte, and must change together with the list.
struct motor_hw_params_t : reflexio::ReflexioStructBase<motor_hw_params_t, 19> {
  REFLEXIO_MEMBERS(motor_hw_params_t, MOTOR_HW_PARAMS_MEMBERS)
};

// Three 4-byte members, three bools with one byte of padding, then thirteen 4-byte members: 12 + 4
// + 52 = 68.
static_assert(sizeof(motor_hw_params_t) == 68);

}  // namespace zelk
