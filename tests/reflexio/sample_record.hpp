// A small record holding one member of each reflected kind, for the reflection tests.
#pragma once

#include <app_utils/reflexio.hpp>
#include <app_utils/smart_enum.hpp>
#include <units/units.hpp>

#include <array>
#include <cmath>
#include <cstdint>

namespace sample {

// The underlying type is one byte, matching the one byte a Mode takes in the byte form. Run is 1
// and Stop is 2, and the record defaults to Run so that a default can be told from zeroed storage.
ZELK_SMART_ENUM(Mode, std::uint8_t, Idle = 0, Run, Stop);
// Stored in four bytes but written as one, so the byte form carries the low byte alone. The
// leading underscore makes the names legal identifiers; the text form drops it, so _2K reads "2K".
ZELK_SMART_ENUM(Wide, std::int32_t, _1K = 0, _2K, _4K);

using volt_t = units::unit<units::voltage::volts_, float, units::linear_scale>;

// Columns of an X row: type, name, default, minimum, maximum, description, with reflexio::none
// where there is no limit. The byte form follows row order without padding: 4 + 2 + 4 = 10 bytes.
#define SAMPLE_INNER_MEMBERS(X, R)                                                 \
  X(float, gain, (1.5f), reflexio::none, reflexio::none, "inner gain")              \
  X(std::uint16_t, count, (7), reflexio::none, reflexio::none, "")                  \
  X(ampere_t, limit, (2), (ampere_t(0)), reflexio::none, "inner current limit")

// The 3 is the number of X rows in the list above and has to change together with it.
struct inner_t : reflexio::ReflexioStructBase<inner_t, 3> {
  REFLEXIO_MEMBERS(inner_t, SAMPLE_INNER_MEMBERS)
};

// Row order fixes both the byte offsets and the mask bit numbers: ratio is bit 0, supply bit 6,
// inner bit 12, measured bit 13. The R row declares storage that takes no bit and no bytes, so
// mode is bit 7 although spare stands before it. Moving or adding a row changes the literal
// offsets and bit numbers in the tests.
#define SAMPLE_RECORD_MEMBERS(X, R)                                                                  \
  X(float, ratio, (0.25f), (0.0f), (1.0f), "a plain float")                                          \
  X(std::uint8_t, u8, (200), reflexio::none, reflexio::none, "8-bit")                                \
  X(std::uint16_t, u16, (60000), reflexio::none, reflexio::none, "16-bit")                           \
  X(std::uint32_t, u32, (4000000000u), reflexio::none, reflexio::none, "32-bit")                     \
  X(std::int16_t, i16, (-1234), reflexio::none, reflexio::none, "signed 16-bit")                     \
  X(bool, enabled, (true), reflexio::none, reflexio::none, "a switch")                               \
  X(volt_t, supply, (24), (volt_t(0)), (volt_t(52)), "supply voltage")                               \
  R((std::array<std::uint8_t, 3>), spare, ({9, 9, 9}))                                               \
  X(Mode, mode, (Mode_wrapper_t::Run), reflexio::none, reflexio::none, "operating mode")             \
  X(Wide, wide, (Wide_wrapper_t::_2K), reflexio::none, reflexio::none, "")                           \
  X(byte_degree_t, angle, (degree_t(90)), reflexio::none, reflexio::none, "coarse angle")            \
  X((std::array<char, 32>), label, (), reflexio::none, reflexio::none, "name text")                  \
  X((std::array<std::uint8_t, 15>), table, (), reflexio::none, reflexio::none, "byte table")         \
  X(inner_t, inner, (), reflexio::none, reflexio::none, "nested record")                             \
  X(float, measured, (NAN), reflexio::none, reflexio::none, "NaN until measured")

// Fourteen counts the X rows; the R row for spare is left out.
struct record_t : reflexio::ReflexioStructBase<record_t, 14> {
  REFLEXIO_MEMBERS(record_t, SAMPLE_RECORD_MEMBERS)
};

// A record nesting another one in its middle, to cut the byte form inside the nested part.
#define SAMPLE_OUTER_MEMBERS(X, R)                                              \
  X(std::uint8_t, head, (1), reflexio::none, reflexio::none, "")                 \
  X(inner_t, body, (), reflexio::none, reflexio::none, "")                       \
  X(bool, tail, (false), reflexio::none, reflexio::none, "")

// In bytes this is 1 + 10 + 1 = 12, with body starting at offset 1 and tail at offset 11.
struct outer_t : reflexio::ReflexioStructBase<outer_t, 3> {
  REFLEXIO_MEMBERS(outer_t, SAMPLE_OUTER_MEMBERS)
};

// Every reflected member set away from its default.
inline record_t changed() {
  record_t r;
  // Below the declared minimum of 0, which a plain assignment does not check.
  r.ratio = -3.5f;
  r.u8 = 3;
  // 513 is 0x0201, so its two bytes differ and a swapped byte order would show.
  r.u16 = 513;
  r.u32 = 0x01020304;
  r.i16 = -2;
  r.enabled = false;
  r.supply = volt_t(12.5f);
  r.mode = Mode_wrapper_t::Stop;
  r.wide = Wide_wrapper_t::_4K;
  // Half a turn falls on a whole byte code, 180 / 1.44 = 125, so it survives the byte form without
  // rounding loss.
  r.angle = degree_t(180);
  // The remaining 30 characters become zero, which ends the text after "ab".
  r.label = {'a', 'b'};
  r.table[3] = 77;
  r.inner.gain = 8;
  r.inner.count = 9;
  r.inner.limit = ampere_t(10);
  // Has to be a real number: NaN never equals itself, so a round trip would otherwise always
  // report a difference.
  r.measured = 0.125f;
  return r;
}

}  // namespace sample
