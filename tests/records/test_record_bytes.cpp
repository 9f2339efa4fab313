// Byte forms of every record: sizes, golden dumps of the defaults, masked forms,
// short input, and the one-byte angle code.
#include "conf_golden.hpp"
#include "record_test_util.hpp"

#include <zelk/bench_sample.hpp>
#include <zelk/env_state.hpp>
#include <zelk/fault_context.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/gw_configuration.hpp>
#include <zelk/icmu_calib_configuration.hpp>
#include <zelk/initial_state.hpp>
#include <zelk/mc_sample.hpp>
#include <zelk/motor_hw_params.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace rectest;

namespace {

// Little-endian bytes of the float 0x7fc00000, a quiet NaN; bytes can be compared where a NaN
// value never equals itself.
const std::string kNaN = "0000c07f";
const std::string kMotorHwHex =
    "0000803f 00000000 00000000 00 00 01 00000000 ae47613f cdcc9041 0000e643 9a99993e"
    "00002041 0000fa43 07000000 00004843 00002f44 00006144 00004843 cdcccc3d";
const std::string kEnvHex = "00004042 0000fa43 00000000 00000000 00000000 6f12833a 0000c841 00002042";
const std::string kInitialStateHex = "00000000 00000000 0000c841";

// One row per record type. The functions hide the type T, so that a single loop can build, size,
// write and read records of different types.
struct Golden {
  const char* record;
  size_t members;
  size_t serial_size;
  std::string hex;
  std::function<size_t()> count;
  std::function<size_t()> size;
  std::function<std::vector<std::byte>()> bytes;
  std::function<std::vector<std::byte>(const std::vector<std::byte>&)> round_trip;
};

// Spaces in the hex literal only group members for the eye; to_hex removes them here, so the
// stored text has two digits per byte.
template <typename T>
Golden golden(const char* name, size_t members, size_t serial_size, std::string hex) {
  return Golden{name, members, serial_size, to_hex(hex),
                [] { return std::size(T::s_member_var_register); },
                [] { return T{}.get_serial_size(); },
                [] { return bytes_of(T{}); },
                [](const std::vector<std::byte>& in) { return bytes_of(from_bytes_of<T>(in)); }};
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Serial sizes are sums of the members' own. feed_state_t has 6 * 4 + 1 + 5 * 4 + 1 + 8 * 4 + 4 =
// 82 bytes, and initial_sim_state_t joins its three nested records and a flag as 67 + 32 + 12 + 1
// = 112, with no header between them.
std::vector<Golden> goldens() {
  return {
      golden<gw_configuration>("gw_configuration", 3, 34, repeat("00", 32) + "01 03"),
      golden<zelk::icmu_calib_configuration>("icmu_calib_configuration", 10, 24, repeat("00", 24)),
      golden<zelk::zelk_mc_conf_t>("zelk_mc_conf_t", 129, 484, kConfDefaultHex),
      golden<zelk::feed_state_t>("feed_state_t", 22, 82,
                                 repeat(kNaN, 6) + "00" + repeat(kNaN, 5) + "00" + repeat(kNaN, 8) + "00000000"),
      golden<zelk::mc_sample_spec_t>("mc_sample_spec_t", 4, 5, "00 0000 00 01"),
      golden<zelk::mc_sample_t>("mc_sample_t", 14, 41, repeat("00", 41)),
      golden<zelk::fault_context_t>("fault_context_t", 12, 41,
                                    "00 00000000" + repeat(kNaN, 5) + "00000000" + repeat(kNaN, 2) + "0000 0000"),
      golden<zelk::motor_hw_params_t>("motor_hw_params_t", 19, 67, kMotorHwHex),
      golden<zelk::env_state_t>("env_state_t", 8, 32, kEnvHex),
      golden<zelk::initial_state_t>("initial_state_t", 3, 12, kInitialStateHex),
      golden<zelk::initial_sim_state_t>("initial_sim_state_t", 4, 112,
                                        kMotorHwHex + kEnvHex + kInitialStateHex + "00"),
      golden<bench_sample_t>("bench_sample_t", 8, 32, repeat(kNaN, 8)),
  };
}

}  // namespace

TEST(RecordBytes, DefaultsMatchGoldenDumpsAndReadBack) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.record);
    EXPECT_EQ(g.count(), g.members);
    EXPECT_EQ(g.size(), g.serial_size);
    ASSERT_EQ(g.hex.size(), 2 * g.serial_size);
    EXPECT_EQ(to_hex(g.bytes()), g.hex);
    EXPECT_EQ(to_hex(g.round_trip(from_hex(g.hex))), g.hex);
  }
}

TEST(RecordBytes, ConfigurationSpotValues) {
  const auto bytes = bytes_of(zelk::zelk_mc_conf_t{});
  // phase_current_max 5.0f at offset 4, can_baudrate 1M at 450, hfi_samples "32" at 460
  EXPECT_EQ(to_hex({bytes.begin() + 4, bytes.begin() + 8}), "0000a040");
  EXPECT_EQ(std::to_integer<int>(bytes[450]), 3);
  EXPECT_EQ(std::to_integer<int>(bytes[460]), 2);
}

TEST(RecordBytes, MaskedFormsSelectMembers) {
  {
    zelk::feed_state_t s;
    s.timestamp = 4294967295u;
    // A set bit leaves its member out, a clear bit keeps it. With all 22 bits set nothing is
    // written; clearing bit 21, the last member, writes just the four bytes of timestamp.
    std::bitset<22> mask;
    mask.set();
    EXPECT_TRUE(bytes_of(s, mask).empty());
    mask.reset(21);
    EXPECT_EQ(to_hex(bytes_of(s, mask)), "ffffffff");
    // The bytes do not say which members they hold, so reading needs the mask used for writing.
    // speed is masked and keeps the NaN of the fresh record.
    auto back = from_bytes_of<zelk::feed_state_t>(bytes_of(s, mask), mask);
    EXPECT_EQ(back.timestamp, 4294967295u);
    EXPECT_TRUE(std::isnan(back.speed.template to<float>()));
  }
  {
    zelk::icmu_calib_configuration c;
    for (int i = 0; i < 15; ++i) c.enc_spo_table[i] = uint8_t(i + 1);
    c.enc_spo_base = 0x77;
    EXPECT_EQ(to_hex(bytes_of(c)), to_hex(repeat("00", 8) + "77 0102030405060708090a0b0c0d0e0f"));
    std::bitset<10> only_table;
    only_table.set();
    only_table.reset(9);
    EXPECT_EQ(to_hex(bytes_of(c, only_table)), "0102030405060708090a0b0c0d0e0f");
  }
  {
    zelk::fault_context_t f;
    f.drv8353_fault1 = 0x1234;
    f.drv8353_fault2 = 0xabcd;
    std::bitset<12> regs;
    regs.set();
    regs.reset(10);
    regs.reset(11);
    // Bits 10 and 11 are the two registers, each written low byte first: 0x1234 becomes 34 12.
    EXPECT_EQ(to_hex(bytes_of(f, regs)), "3412cdab");
  }
  {
    // the configuration minus member 6 leaves exactly its four bytes out
    std::bitset<129> mask;
    mask.set(6);
    auto full = from_hex(kConfDefaultHex);
    full.erase(full.begin() + 12, full.begin() + 16);
    EXPECT_EQ(to_hex(bytes_of(zelk::zelk_mc_conf_t{}, mask)), to_hex(full));
    // make_vars_mask works the other way round from setting bits: the members named are the ones
    // kept. Three of 129 bits are clear, so 126 are set.
    auto three = zelk::zelk_mc_conf_t::make_vars_mask(&zelk::zelk_mc_conf_t::can_bus_id,
                                                     &zelk::zelk_mc_conf_t::zelk_name,
                                                     &zelk::zelk_mc_conf_t::icmu_config);
    EXPECT_EQ(three.count(), 126u);
    EXPECT_FALSE(three.test(116));
    EXPECT_FALSE(three.test(112));
    EXPECT_FALSE(three.test(110));
  }
}

TEST(RecordBytes, SampleSpecExamples) {
  zelk::mc_sample_spec_t spec;
  spec.mode = zelk::SamplingMode_wrapper_t::EnumType::Immediate;
  spec.num_samples = 100;
  // One byte of mode, num_samples as two bytes low byte first (100 is 64 00), one byte of
  // decimation, one byte of send_mode, which stays at its default 1.
  EXPECT_EQ(to_hex(bytes_of(spec)), "0164000001");
  spec.num_samples = -1;
  // 258 is 0x102 and the byte form holds one byte, so 02 is written and reads back as AtEnd.
  spec.send_mode = static_cast<zelk::SampleSendMode_wrapper_t::EnumType>(258);
  EXPECT_EQ(to_hex(bytes_of(spec)), "01ffff0002");
  auto back = from_bytes_of<zelk::mc_sample_spec_t>(bytes_of(spec));
  EXPECT_EQ(back.send_mode, zelk::SampleSendMode_wrapper_t::EnumType::AtEnd);
  EXPECT_EQ(back.num_samples, -1);
}

TEST(RecordBytes, ShortInputNamesTheMemberWhereDataEnds) {
  struct Case {
    const char* what;
    std::function<void()> read;
    // True when the data ends on a member boundary, false when it ends inside a member; the two
    // raise different exceptions.
    bool partial;
    const char* needle;
  };
  // The first cut leaves 80 - 67 = 13 bytes for the environment. Three floats use 12 of them, and
  // brake_torque would end at byte 16 of the nested record, hence "required 16 bytes, found 13".
  // Byte 111 is the start of the one-byte flag, so that cut falls on a boundary.
  const auto sim = bytes_of(zelk::initial_sim_state_t{});
  const auto hw = bytes_of(zelk::motor_hw_params_t{});
  const auto sample = bytes_of(zelk::mc_sample_t{});
  const Case cases[] = {
      {"sim state cut inside environment",
       [&] { from_bytes_of<zelk::initial_sim_state_t>({sim.begin(), sim.begin() + 80}); }, false,
       "brake_torque: not enough data for deserialization of zelk::env_state_t required 16 bytes, found 13"},
      {"sim state cut before the last member",
       [&] { from_bytes_of<zelk::initial_sim_state_t>({sim.begin(), sim.begin() + 111}); }, true,
       "had_watchdog_reset: no data left for deserialization of zelk::initial_sim_state_t"},
      {"motor parameters one byte short",
       [&] { from_bytes_of<zelk::motor_hw_params_t>({hw.begin(), hw.begin() + 66}); }, false, "mag_sat_frac"},
      {"sample without its last angle",
       [&] { from_bytes_of<zelk::mc_sample_t>({sample.begin(), sample.begin() + 40}); }, true,
       "e_angle_hfi: no data left for deserialization of zelk::mc_sample_t"},
      {"configuration cut inside the calibration",
       [&] { from_bytes_of<zelk::zelk_mc_conf_t>(std::vector<std::byte>(390)); }, false,
       "not enough data for deserialization of zelk::icmu_calib_configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.read();
      ADD_FAILURE() << "no exception";
    } catch (const reflexio::PartialDeserializationException& e) {
      EXPECT_TRUE(c.partial);
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    } catch (const reflexio::CorruptedDeserializationException& e) {
      EXPECT_FALSE(c.partial);
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

TEST(RecordBytes, EnumBytesOutsideTheListSurvive) {
  auto gw_bytes = bytes_of(gw_configuration{});
  // The name takes bytes 0 to 31 and can_bus_id byte 32, which puts the baud rate code at 33. The
  // unlisted 9 is kept as a number, shown as invalid and written back unchanged.
  gw_bytes[33] = std::byte{9};
  auto gw = from_bytes_of<gw_configuration>(gw_bytes);
  EXPECT_EQ(static_cast<int>(gw.can_baudrate), 9);
  EXPECT_EQ(gw_configuration::__can_baudrate_descr.value_as_string(&gw), "<INVALID ENUM VALUE>");
  EXPECT_EQ(to_hex(bytes_of(gw)), to_hex(gw_bytes));

  auto feed_bytes = bytes_of(zelk::feed_state_t{});
  // Six floats precede fault (6 * 4 = 24); that byte and five more floats precede control_mode (24
  // + 1 + 20 = 45).
  feed_bytes[24] = std::byte{14};
  feed_bytes[45] = std::byte{13};
  auto feed = from_bytes_of<zelk::feed_state_t>(feed_bytes);
  EXPECT_EQ(zelk::feed_state_t::__fault_descr.value_as_string(&feed), "<INVALID ENUM VALUE>");
  EXPECT_EQ(zelk::feed_state_t::__control_mode_descr.value_as_string(&feed), "<INVALID ENUM VALUE>");
  EXPECT_EQ(to_hex(bytes_of(feed)), to_hex(feed_bytes));
}

// The angle code has 250 steps per turn; angles are taken modulo one turn first so
// that negative and over-range angles land on the same point of the circle.
TEST(RecordBytes, ByteAnglesWrapToOneTurn) {
  struct Case {
    float degrees;
    // A negative code means that just the range below 250 is checked, as for 1e30.
    int code;
    float read_back;
  };
  // One step is 360 / 250 = 1.44 degrees and fractions of a step are cut off: 90 / 1.44 = 62.5
  // gives 62, read back as 62 * 1.44 = 89.28. The angle -10 first becomes 350, then 243.05 steps,
  // so 243 and 349.92. NaN and infinity give code 0.
  const Case cases[] = {
      {0.f, 0, 0.f},          {90.f, 62, 89.28f},    {359.f, 249, 358.56f}, {360.f, 0, 0.f},
      {400.f, 27, 38.88f},    {-10.f, 243, 349.92f}, {-90.f, 187, 269.28f}, {-360.f, 0, 0.f},
      {720.5f, 0, 0.f},       {1e30f, -1, 0.f},      {NAN, 0, 0.f},         {INFINITY, 0, 0.f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    zelk::mc_sample_t s;
    s.e_angle = byte_degree_t(degree_t(c.degrees));
    const auto bytes = bytes_of(s);
    // The four angles are the last of the 41 bytes, so e_angle is at 37.
    const int code = std::to_integer<int>(bytes[37]);
    if (c.code >= 0) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_LT(code, 250);
    const auto back = from_bytes_of<zelk::mc_sample_t>(bytes);
    if (c.code >= 0) {
      EXPECT_FLOAT_EQ(back.e_angle.template to<float>(), c.read_back);
    }
  }
}

TEST(RecordBytes, ConfigurationViewsCarryTheirMask) {
  using conf = zelk::zelk_mc_conf_t;
  const std::string members = kConfDefaultHex;
  struct Case {
    const char* what;
    std::bitset<129> mask;
    std::string expected;
  };
  std::bitset<129> bit6;
  bit6.set(6);
  std::string without6 = members;
  without6.erase(2 * 12, 2 * 4);
  // A view's byte form starts with a count of mask bytes. An empty mask is the single byte 00;
  // otherwise 129 bits need 17 bytes (0x11), and bit 6 is 0x40 in the first of them.
  const Case cases[] = {
      {"whole record", {}, "00" + members},
      {"member 6 left out", bit6, "11 40" + repeat("00", 16) + without6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conf source;
    reflexio::reflexio_view<const conf> view(source, c.mask);
    std::vector<std::byte> out(reflexio::masked_serial_size(view));
    ASSERT_EQ(reflexio::to_bytes(std::span<std::byte>(out), view), out.size());
    EXPECT_EQ(to_hex(out), to_hex(c.expected));

    // read into a record whose members all differ from the defaults where possible
    conf target;
    target.supply_current_max = units::unit<units::current::amperes_, float, units::linear_scale>(-1.f);
    target.can_bus_id = 9;
    reflexio::reflexio_view<conf> in_view(target);
    // A stale bit: the mask in the data must replace the view's own, or member 100 would be
    // skipped and the later members read from the wrong place.
    in_view.mask.set(100);
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(out), in_view), out.size());
    EXPECT_EQ(in_view.mask, c.mask);
    EXPECT_EQ(target.can_bus_id, 1);
    // Member 6 is supply_current_max. Left out, it keeps the -1 set above; otherwise it takes the
    // default 5.
    EXPECT_EQ(target.supply_current_max.to<float>(), c.mask.test(6) ? -1.f : 5.f);
  }

  // a push of three members: 1 count byte, 17 mask bytes, then 1 + 32 + 24 member bytes
  conf c;
  const auto three = conf::make_vars_mask(&conf::can_bus_id, &conf::zelk_name, &conf::icmu_config);
  reflexio::reflexio_view<const conf> view(c, three);
  EXPECT_EQ(reflexio::masked_serial_size(view), 1u + 17u + 57u);
}

TEST(RecordBytes, OutputTooSmallWritesNothing) {
  zelk::initial_sim_state_t s;
  // One byte less than the 112 needed. The 0xEE filling shows that the size is checked before the
  // first member is written, not when space runs out at the last.
  std::vector<std::byte> out(111, std::byte{0xEE});
  EXPECT_THROW(reflexio::to_bytes(std::span<std::byte>(out), s), app_utils::Exception);
  for (auto b : out) ASSERT_EQ(b, std::byte{0xEE});
  // a nested record refuses a buffer too small for it, before writing
  std::vector<std::byte> nested(10, std::byte{0xEE});
  EXPECT_THROW(zelk::initial_sim_state_t::__environment_descr.to_bytes(nested.data(), nested.size(), &s),
               app_utils::Exception);
  for (auto b : nested) ASSERT_EQ(b, std::byte{0xEE});
}
