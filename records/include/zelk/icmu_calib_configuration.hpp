/*
 * Lays out the encoder's calibration as consecutive single bytes: four for the master track, four
 * for the nonius track, then the SPO base and its table. Since the driver takes the record as one
 * block, the order of the members is part of the interface and must not be changed for
 * readability.
 */
#pragma once
// Calibration of the iC-MU encoder, programmed into the chip register by register.

#include <zelk/record_types.hpp>

#include <cstddef>

namespace zelk {

// The encoder driver reads the record as one block of 24 register bytes.
#define ICMU_CALIB_CONFIGURATION_MEMBERS(X, R) \
  X(uint8_t, enc_master_cosine_gain, (0), reflexio::none, reflexio::none, \
    "Encoder master cosine gain (GX_M)") \
  X(uint8_t, enc_master_sine_offset, (0), reflexio::none, reflexio::none, \
    "Encoder master sine offset (VOSS_M)") \
  X(uint8_t, enc_master_cosine_offset, (0), reflexio::none, reflexio::none, \
    "Encoder master cosine offset (VOSC_M)") \
  X(uint8_t, enc_master_phase, (0), reflexio::none, reflexio::none, \
    "Encoder master phase (PH_M)") \
  X(uint8_t, enc_nonius_cosine_gain, (0), reflexio::none, reflexio::none, \
    "Encoder nonius cosine gain (GX_N)") \
  X(uint8_t, enc_nonius_sine_offset, (0), reflexio::none, reflexio::none, \
    "Encoder nonius sine offset (VOSS_N)") \
  X(uint8_t, enc_nonius_cosine_offset, (0), reflexio::none, reflexio::none, \
    "Encoder nonius cosine offset (VOSC_N)") \
  X(uint8_t, enc_nonius_phase, (0), reflexio::none, reflexio::none, \
    "Encoder nonius phase (PH_N)") \
  X(uint8_t, enc_spo_base, (0), reflexio::none, reflexio::none, \
    "Encoder SPO base (SPO_BASE)") \
  X((std::array<uint8_t, 15>), enc_spo_table, (), reflexio::none, reflexio::none, \
    "Encoder SPO table (SPO_x)")

// The 15-byte table counts as one of the 10 members, so a view's mask includes it or leaves it out
// as a whole.
struct icmu_calib_configuration : reflexio::ReflexioStructBase<icmu_calib_configuration, 10> {
  REFLEXIO_MEMBERS(icmu_calib_configuration, ICMU_CALIB_CONFIGURATION_MEMBERS)
};

// 9 single bytes plus the 15-byte table, which starts at offset 9. Byte-sized members need no
// alignment padding.
static_assert(sizeof(icmu_calib_configuration) == 24);

}  // namespace zelk
