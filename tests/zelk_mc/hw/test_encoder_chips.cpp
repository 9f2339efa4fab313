/*
 * Checks two encoder chip drivers byte by byte against scripted SPI transfers. A driver fills its
 * buffer and calls a plain function pointer, which records the request and then overwrites the
 * same buffer with the answer. Because such a pointer carries no context, the scripts keep their
 * state in globals: the iC-MU fixture points one at its own register map, while the AS5047P tests
 * clear a frame list and load a queue of answers before use.
 */
#include "zelk_mc/hw/as5047p.hpp"
#include "zelk_mc/hw/icmu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

using Frame = std::vector<std::uint8_t>;

// A scripted iC-MU: keeps register values, echoes commands, answers status requests.
struct FakeMu {
  std::map<std::uint8_t, std::uint8_t> regs;
  std::vector<Frame> sent;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> writes;  // address, value
  std::uint8_t status_byte = 1;
  // Carries the value from a 0x97 read to the 0xAD status request that fetches it, since a
  // register read takes two transfers.
  std::uint8_t last_read = 0;
  bool break_echo = false;
  std::array<std::uint8_t, 7> sdad{};
};
FakeMu* fake = nullptr;

void fake_transfer(std::uint8_t* b, std::uint32_t n) {
  // Copied before the switch, so sent holds the request and not the answer written over it.
  fake->sent.emplace_back(b, b + n);
  switch (b[0]) {
    case 0x97:
      fake->last_read = fake->regs[b[1]];
      // An untouched first byte is the echo the driver looks for, so clearing it makes the read
      // fail with NO_ECHO.
      if (fake->break_echo) b[0] = 0x00;
      break;
    case 0xD2:
      fake->writes.emplace_back(b[1], b[2]);
      fake->regs[b[1]] = b[2];
      break;
    case 0xAD:
      b[1] = fake->status_byte;
      // A two-byte request asks for the status alone and has no room for the register value.
      if (n > 2) b[2] = fake->last_read;
      break;
    case 0xA6:
      // Byte 0 keeps the echoed command, so the data starts at index 1; sdad holds enough for a
      // frame of 8 bytes.
      for (std::uint32_t i = 1; i < n; ++i) b[i] = fake->sdad[i - 1];
      break;
    default:
      break;
  }
}

struct IcMuTest : testing::Test {
  FakeMu mu;
  std::array<std::uint8_t, 8> buf{};
  // The driver works in buf, so buf must be declared first. The 7 is the device id that init
  // compares with register 0x74.
  icmu::IcHausMu drv{7, buf, &fake_transfer};
  void SetUp() override {
    fake = &mu;
    mu.regs[0x74] = 7;
  }
  void TearDown() override { fake = nullptr; }
};

}  // namespace

TEST_F(IcMuTest, InitChecksTheDeviceId) {
  EXPECT_EQ(drv.status(), icmu::NOT_INITIALISED);
  std::uint16_t w = 0;
  EXPECT_EQ(drv.readErrorStatus(w), icmu::NOT_INITIALISED);
  EXPECT_TRUE(mu.sent.empty());
  EXPECT_EQ(drv.init(), icmu::OK);
  mu.regs[0x74] = 5;
  EXPECT_EQ(drv.init(), icmu::WRONG_DEVICE);
  // The failed init is remembered: later calls return its code instead of talking to the chip as
  // if it were ready.
  EXPECT_EQ(drv.readRegStatus(), icmu::WRONG_DEVICE);
  icmu::IcHausMu none(7, buf, nullptr);
  EXPECT_EQ(none.init(), icmu::NO_TRANSFER);
}

// The driver sends four separate field writes. For a = 2 the field under mask 0x30 is 2 << 4 =
// 0x20, and c goes unshifted under 0x0F. The byte count is b / 8 rounded up: 19 gives 3 and 27
// gives 4.
TEST_F(IcMuTest, ChangeSdadModeWritesItsFourFields) {
  struct Case {
    std::uint8_t a, b, c;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> fields;  // address, value & mask
    std::uint8_t sdad_bytes;
  } cases[] = {
      {0, 19, 3, {{0x12, 0x00}, {0x12, 0x03}, {0x11, 0xE0}, {0x11, 0x06}}, 3},
      {2, 27, 0, {{0x12, 0x20}, {0x12, 0x00}, {0x11, 0x80}, {0x11, 0x0E}}, 4},
  };
  const std::uint8_t masks[] = {0x30, 0x0F, 0xE0, 0x1F};
  for (const auto& c : cases) {
    mu.writes.clear();
    ASSERT_EQ(drv.changeSdadMode(c.a, c.b, c.c), icmu::OK);
    ASSERT_EQ(mu.writes.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(mu.writes[i].first, c.fields[i].first) << i;
      // Masked because a write also carries the register's other bits, which depend on the writes
      // before it.
      EXPECT_EQ(mu.writes[i].second & masks[i], c.fields[i].second) << i;
    }
    EXPECT_EQ(drv.sdad_bytes(), c.sdad_bytes);
  }
}

// Arguments are checked before the first transfer, so a rejected call leaves no half-written
// configuration on the chip.
TEST_F(IcMuTest, BadArgumentsTouchNothing) {
  EXPECT_EQ(drv.changeSdadMode(0, 12, 3), icmu::BAD_ARGUMENT);
  EXPECT_EQ(drv.changeSdadMode(3, 19, 3), icmu::BAD_ARGUMENT);
  EXPECT_EQ(drv.changeSdadMode(0, 3, 3), icmu::BAD_ARGUMENT);
  EXPECT_EQ(drv.changeSdadMode(0, 38, 3), icmu::BAD_ARGUMENT);
  EXPECT_EQ(drv.switchRegisterBank(32), icmu::BAD_ARGUMENT);
  std::uint8_t v = 0;
  EXPECT_EQ(drv.readIcMuRegister(19, v), icmu::ERROR);  // two-byte register
  EXPECT_EQ(drv.writeIcMuRegister(93, 1), icmu::ERROR);
  EXPECT_TRUE(mu.sent.empty());
}

TEST_F(IcMuTest, WriteKeepsTheBitsOutsideTheField) {
  mu.regs[0x12] = 0xCF;
  ASSERT_EQ(drv.writeIcMuRegister(36, 0x20), icmu::OK);
  // Register 36 is the field under mask 0x30 of address 0x12. 0xCF has both bits clear, so writing
  // 0x20 gives 0xCF | 0x20 = 0xEF, and reading back gives 0xEF & 0x30 = 0x20.
  EXPECT_EQ(mu.regs[0x12], 0xEF);
  std::uint8_t v = 0;
  ASSERT_EQ(drv.readIcMuRegister(36, v), icmu::OK);
  EXPECT_EQ(v, 0x20);
}

TEST_F(IcMuTest, EchoAndStatusByteDecideTheCode) {
  mu.break_echo = true;
  std::uint8_t v = 0;
  EXPECT_EQ(drv._readRegister(0x74, v), icmu::NO_ECHO);
  mu.break_echo = false;
  // Several bits can be set at once and the higher one decides: 0x81 gives 1 although bit 0 alone
  // means success, 7 gives the code of 4, and 3 gives the code of 2.
  struct Case {
    std::uint8_t s, code;
  } cases[] = {{0x80, 1}, {0x81, 1}, {8, 4}, {4, 3}, {7, 3}, {0, 1}, {1, 0}, {2, 2}, {3, 2}};
  for (const auto& c : cases) {
    mu.status_byte = c.s;
    EXPECT_EQ(drv._readRegStatus(nullptr), c.code) << int(c.s);
  }
}

TEST_F(IcMuTest, PositionAndRawDataFromSdadBytes) {
  ASSERT_EQ(drv.changeSdadMode(0, 19, 3), icmu::OK);
  mu.sdad = {0x12, 0x34, 0x56};
  std::uint16_t pos = 0;
  ASSERT_EQ(drv.readPos(pos), icmu::OK);
  // The position is the first two bytes, high byte first; the third byte, 0x56, is dropped.
  EXPECT_EQ(pos, 0x1234);
  EXPECT_EQ(mu.sent.back(), (Frame{0xA6, 0, 0, 0}));
  // Calibration mode reads four SDAD bytes: two 14-bit tracks, the first in the high bits.
  ASSERT_EQ(drv.changeSdadMode(2, 27, 0), icmu::OK);
  mu.sdad = {0xC3, 0x8F, 0x63, 0xA0};
  std::uint16_t a = 0, b = 0;
  ASSERT_EQ(drv.readRawData(a, b), icmu::OK);
  EXPECT_EQ(mu.sent.back(), (Frame{0xA6, 0, 0, 0, 0}));
  // The second argument receives the first track: 0xC38F >> 2 = 12515. The other track takes the 2
  // bits left over, then 0x63, then the high half of 0xA0: (3 << 12) | (0x63 << 4) | 0xA = 13882.
  EXPECT_EQ(b, 12515);
  EXPECT_EQ(a, 13882);
}

TEST_F(IcMuTest, ErrorWordFromRegisters76And77) {
  ASSERT_EQ(drv.init(), icmu::OK);
  mu.regs[0x76] = 0x01;
  mu.regs[0x77] = 0x08;
  std::uint16_t w = 0;
  EXPECT_EQ(drv.readErrorStatus(w), icmu::OK);
  // Register 0x76 is the high byte and 0x77 the low one.
  EXPECT_EQ(w, 0x0108);
}

// ---- AS5047P --------------------------------------------------------------------------------

namespace {
std::vector<Frame> as_sent;
std::vector<std::uint16_t> as_answers;  // big-endian words answered in order
void as_transfer(std::uint8_t* b, std::uint32_t n) {
  as_sent.emplace_back(b, b + n);
  std::uint16_t a = 0;
  // An empty queue answers 0, so tests that look only at the sent frames need no answers.
  if (!as_answers.empty()) {
    a = as_answers.front();
    as_answers.erase(as_answers.begin());
  }
  b[0] = static_cast<std::uint8_t>(a >> 8);
  b[1] = static_cast<std::uint8_t>(a & 0xFF);
}
}  // namespace

TEST(AS5047P, FramesCarryEvenParity) {
  std::array<std::uint8_t, 8> buf{};
  AS5047P drv(buf, &as_transfer);
  as_sent.clear();
  as_answers.clear();
  drv.send_command(0x3FFE, true);
  drv.nop();
  drv.send_data(0x0018, 0x25);
  // Bit 14 marks a read and bit 15 makes the count of ones even. 0x3FFE with the read bit is
  // 0x7FFE, 14 ones, so it stays. The nop's 0x4000 has a single one and becomes 0xC000; 0x0025 has
  // three and becomes 0x8025.
  EXPECT_EQ(as_sent, (std::vector<Frame>{{0x7F, 0xFE}, {0xC0, 0x00}, {0x00, 0x18}, {0x80, 0x25}}));
  EXPECT_TRUE(AS5047P::is_even_parity(0x7FFE));
  EXPECT_FALSE(AS5047P::is_even_parity(0x4000));
}

TEST(AS5047P, PositionFailsOnTheErrorFlag) {
  std::array<std::uint8_t, 8> buf{};
  AS5047P drv(buf, &as_transfer);
  as_sent.clear();
  // The first answer belongs to the command frame and is ignored; the second carries the angle.
  // Bit 14 of 0x4123 is the error flag, so pos must keep its old value.
  as_answers = {0, 0x4123};
  std::uint16_t pos = 7;
  EXPECT_EQ(drv.get_position(0, &pos), -1);
  EXPECT_EQ(pos, 7);
  as_answers = {0, 0x0123};
  EXPECT_EQ(drv.get_position(0, &pos), 0);
  EXPECT_EQ(pos, 0x0123);
  as_answers = {0, 0x0123};
  float deg = 0;
  EXPECT_EQ(drv.get_angle(1, &deg), 0);
  EXPECT_FLOAT_EQ(deg, 0x0123 * 360.0f / 16384.0f);
  // The command is the frame before the last, because a second frame fetches its answer.
  EXPECT_EQ(as_sent[as_sent.size() - 2], (Frame{0xFF, 0xFF}));  // compensated angle read
}
