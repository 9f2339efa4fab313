#include "fw_device.hpp"

#include "zelk_mc/hw/board.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// Its own executable: the device counter is process-wide, and this is the only test that
// draws from it.

namespace {

std::string uuid_hex(const std::uint8_t* p) {
  std::string s;
  char b[3];
  for (int i = 0; i < 12; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

TEST(BoardIdentity, DevicesAreNumberedOnceAndKeepTheirNumberAcrossReboots) {
  std::vector<std::string> first_ids, second_ids;
  int runs = 0;
  fwtest::FirmwareDevice first([&] {
    first_ids.push_back(uuid_hex(hw::getSTM32_UUID()));
    EXPECT_EQ(hw::getSTM32_UUID(), hw::getSTM32_UUID());  // same bytes each call
    if (++runs == 1) throw zelk::reboot_exception_t();
  }, "first");
  fwtest::FirmwareDevice second([&] { second_ids.push_back(uuid_hex(hw::getSTM32_UUID())); }, "second");
  first.run_to_end();
  second.run_to_end();
  ASSERT_EQ(first.reboots, 1);
  ASSERT_EQ(first_ids.size(), 2u);
  ASSERT_EQ(second_ids.size(), 1u);
  EXPECT_EQ(first_ids[0], "000000000000000000FEFF00");
  EXPECT_EQ(first_ids[1], first_ids[0]);  // the rebooted instance keeps its number
  EXPECT_EQ(second_ids[0], "000000000000000000FEFF01");
  EXPECT_EQ(first.instances_made, 2);
}

