// Heartbeat supervision, the text channel and the status LED PWM.
#include "../comm/comm_doubles.hpp"
#include "../fw_device.hpp"

#include "zelk_mc/comm/printer.hpp"
#include "zelk_mc/heartbeat.hpp"
#include "zelk_mc/ledpwm.hpp"

#include <gtest/gtest.h>

#include <string>

using comm_test::bytes;
using comm_test::RecordingSender;
using fwtest::FirmwareDevice;
using namespace std::chrono_literals;

namespace {

// By default the copy starts at index 1, which skips the packet's id byte. Zero bytes are copied
// like any other, so a terminating zero in the packet ends up in the string too.
std::string text_of(const bytes& b, std::size_t from = 1) {
  std::string s;
  for (std::size_t i = from; i < b.size(); ++i) s.push_back(static_cast<char>(b[i]));
  return s;
}

}  // namespace

// ---- heartbeat ------------------------------------------------------------------------------

TEST(Heartbeat, ElapsedEqualToTimeoutIsValidOneTickMoreIsNot) {
  FirmwareDevice dev([] {
    zelk::heartbeat_t hb(10ms);  // 100 ticks
    hb.reset();
    chThdSleep(100);
    EXPECT_TRUE(hb.is_valid());
    chThdSleepMicroseconds(150);  // one tick more (101.5 ticks)
    EXPECT_FALSE(hb.is_valid());
    hb.reset();
    EXPECT_TRUE(hb.is_valid());
  });
  dev.run_to_end();
}

TEST(Heartbeat, ZeroTimeoutNeverExpires) {
  FirmwareDevice dev([] {
    zelk::heartbeat_t hb(0ms);
    chThdSleepSeconds(120);
    EXPECT_TRUE(hb.is_valid());
  });
  dev.run_to_end();
}

TEST(Heartbeat, InterleavedWideningsEndOnTheConfiguredTimeout) {
  zelk::heartbeat_t hb(250ms);
  {
    // Held by pointers so that they can end in the order they began; plain scoped objects would
    // always end in reverse.
    auto a = std::make_unique<zelk::heartbeat_widening_t>(hb);
    EXPECT_EQ(hb.get_timeout(), 60000ms);
    auto b = std::make_unique<zelk::heartbeat_widening_t>(hb);
    a.reset();  // released first while the other still holds
    EXPECT_EQ(hb.get_timeout(), 60000ms);
    // A time-out configured under a widening applies once the last one ends.
    hb.configure(400ms);
    EXPECT_EQ(hb.get_timeout(), 60000ms);
    b.reset();
  }
  EXPECT_EQ(hb.get_timeout(), 400ms);
  EXPECT_EQ(hb.widenings(), 0);
  hb.narrow();  // an unmatched narrow changes nothing
  EXPECT_EQ(hb.get_timeout(), 400ms);
}

TEST(Heartbeat, WideningEndResetsTheHeartbeat) {
  FirmwareDevice dev([] {
    zelk::heartbeat_t hb(10ms);
    hb.reset();
    {
      // 50 s is far beyond the 10 ms time-out but inside the widened 60 s, so the heartbeat stays
      // valid only while the widening holds.
      zelk::heartbeat_widening_t w(hb);
      chThdSleepSeconds(50);
      EXPECT_TRUE(hb.is_valid());
    }
    // The last explicit reset is 50 s old here. Unless the end of the widening reset the
    // heartbeat, the restored 10 ms would already have expired.
    EXPECT_TRUE(hb.is_valid());
    chThdSleepMilliseconds(11);
    EXPECT_FALSE(hb.is_valid());
  });
  dev.run_to_end();
}

// ---- text channel ---------------------------------------------------------------------------

namespace {
// Reaches the overload that takes a va_list, with the format as a runtime value.
void vprint(comm::Printer& p, const char* format, ...) {
  va_list args;
  va_start(args, format);
  p.printf(format, args);
  va_end(args);
}
}  // namespace

TEST(Printer, PacketsCarryTheIdAndTheTextCutToTheBuffer) {
  RecordingSender rec;
  comm::Printer p(rec);
  p.printf("%d", 42);
  p.printf("%s", "");
  p.printf("%s", std::string(300, 'x').c_str());
  p.print("CAN Fault:", "bus off");
  p.print(std::string(300, 'y'));
  p.print("");
  ASSERT_EQ(rec.packets.size(), 6u);
  EXPECT_EQ(rec.packets[0], comm_test::hex({21, '4', '2'}));
  // An empty text still makes a packet, holding the id alone.
  EXPECT_EQ(rec.packets[1], comm_test::hex({21}));
  // printf keeps room for a terminating zero: 1 id byte + 253 characters + the zero = 255 bytes.
  ASSERT_EQ(rec.packets[2].size(), 255u);
  EXPECT_EQ(rec.packets[2][0], std::byte{21});
  EXPECT_EQ(text_of(rec.packets[2]).substr(0, 253), std::string(253, 'x'));
  EXPECT_EQ(rec.packets[2][254], std::byte{0});
  EXPECT_EQ(text_of(rec.packets[3]), "CAN Fault:bus off");
  // print sends no terminating zero, so the same 255 bytes hold one character more: 1 + 254.
  ASSERT_EQ(rec.packets[4].size(), 255u);
  EXPECT_EQ(text_of(rec.packets[4]), std::string(254, 'y'));
  EXPECT_EQ(rec.packets[5], comm_test::hex({21}));
}

TEST(Printer, FormattingErrorSendsNothing) {
  RecordingSender rec;
  comm::Printer p(rec);
  // A precision beyond INT_MAX makes vsnprintf fail (EOVERFLOW).
  vprint(p, "%.3000000000d", 1);
  EXPECT_TRUE(rec.packets.empty());
}

// ---- LEDs -----------------------------------------------------------------------------------

TEST(LedPwm, IntensityFollowsTheGammaTableAndClamps) {
  ledpwm::led_state_t s;
  ledpwm::init(s);
  struct Case {
    float x;
    int expected;
  };
  // 1.5 and -0.2 must give the same as the ends of the range, 200 and 0. Half intensity gives 43
  // and not 100 because the table is not linear.
  for (const Case& c : {Case{0.5f, 43}, Case{1.5f, 200}, Case{-0.2f, 0}, Case{1.0f, 200}, Case{0.0f, 0}}) {
    ledpwm::set_intensity(s, ledpwm::LedType::Run, c.x);
    EXPECT_EQ(s.intensity[ledpwm::LedType::Run], c.expected) << c.x;
  }
  ledpwm::set_intensity(s, ledpwm::LedType::Fault, 0.5f);
  EXPECT_EQ(s.intensity[ledpwm::LedType::Fault], 43);
}

TEST(LedPwm, DutyCycleIsIntensityOverTwoHundred) {
  ledpwm::led_state_t s;
  ledpwm::init(s);
  // Written directly, past the gamma table, so the duty cycle is tested on known numbers.
  s.intensity = {43, 200};
  int run_on = 0, fault_on = 0;
  // 400 updates are two periods of 200. An intensity of 43 is lit 2 x 43 = 86 times, and 200 is
  // lit at every update.
  for (int i = 0; i < 400; ++i) {
    ledpwm::update_pwm(s);
    run_on += s.lit[0];
    fault_on += s.lit[1];
  }
  EXPECT_EQ(run_on, 86);
  EXPECT_EQ(fault_on, 400);
}
