/*
 * Pins down the flash driver and its simulated device: erased state, address mapping, erase and
 * program granularity, error reports and power cuts. The sectors are host memory that the tests
 * inspect directly, while the driver calls go through a lock, an operation counter and an optional
 * cut point kept with the device. A FlashInstance must exist before the sectors are used. Several
 * tests end by checking that the lock is closed again, also after an exception.
 */
#include "flash_sim_double.hpp"
#include "mock/watchdog.hpp"
#include "zelk_mc/storage/flash.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using fwtest::FlashInstance;
using fwtest::thrown_text;

bool all_ff(std::span<const std::byte> s) { return flash::is_zone_empty(s); }

TEST(SimulatedFlash, FreshSectorsReadErasedAtTheirTableSize) {
  FlashInstance dev;
  // Has to be checked before any sector is fetched, because the state no longer holds after the
  // loop; clear_flash brings it back.
  EXPECT_TRUE(dev.in_uninitialized_flash_state());
  for (std::size_t i = 0; i < zelk::mock::flash_sector_count; ++i) {
    const auto s = zelk::mock::get_flash_sector(i);
    EXPECT_EQ(s.size(), zelk::mock::flash_sector_sizes_H72x[i]);
    EXPECT_TRUE(all_ff(s));
    EXPECT_TRUE(flash::is_sector_empty(static_cast<std::uint32_t>(i)));
  }
  EXPECT_FALSE(dev.in_uninitialized_flash_state());
  dev.clear_flash();
  EXPECT_TRUE(dev.in_uninitialized_flash_state());
}

TEST(SimulatedFlash, MisuseErrors) {
  {
    // Binds a firmware instance that has no flash attached. The inner scope unbinds it before the
    // FlashInstance below is created.
    zelk::firmware_instance_t inst;
    zelk::instance_binder_t bind(inst);
    EXPECT_NE(thrown_text([] { zelk::mock::get_flash_sectors(); }).find("flash_sectors not set"),
              std::string::npos);
  }
  FlashInstance dev;
  const struct {
    const char* text;
    std::function<void()> misuse;
  } cases[] = {
      {"Invalid flash sector index", [] { zelk::mock::get_flash_sector(6); }},
      {"HAL_FLASH_Lock called twice", [] { HAL_FLASH_Lock(); }},
      {"HAL_FLASH_Unlock called twice", [] { flash::unlock_context_t u; HAL_FLASH_Unlock(); }},
      {"Invalid flash address", [] { int x = 0; flash::sector_from_addr(reinterpret_cast<std::uintptr_t>(&x)); }},
      {"Invalid flash address", [] {
         std::vector<std::byte> ram(32);
         // Source and destination are both a full 32-byte word, so the address outside the flash
         // is the only thing wrong with the call.
         std::byte word[32]{};
         flash::program_flash_word(reinterpret_cast<std::uintptr_t>(ram.data()),
                                   reinterpret_cast<std::uintptr_t>(word));
       }},
      {"Invalid flash address", [] {
         // A word that would run past the end of its sector.
         const auto s = zelk::mock::get_flash_sector(3);
         std::byte word[32]{};
         // The start address is valid, but only 16 of the 32 bytes fit, so checking the start
         // alone would not catch it.
         flash::program_flash_word(reinterpret_cast<std::uintptr_t>(s.data() + s.size() - 16),
                                   reinterpret_cast<std::uintptr_t>(word));
       }},
      {"HAL_FLASH_Unlock called twice", [] {  // erasing inside an unlock scope
         flash::unlock_context_t u;
         // erase_sectors takes the lock itself, so a caller must not already hold an unlock scope.
         flash::erase_sectors(2, 1);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_NE(thrown_text(c.misuse).find(c.text), std::string::npos) << c.text;
    EXPECT_TRUE(dev.inst.storage.flash.locked) << c.text;  // the lock is back after the error
  }
}

TEST(SimulatedFlash, EraseZoneErasesWholeSectors) {
  FlashInstance dev;
  auto s1 = zelk::mock::get_flash_sector(1), s2 = zelk::mock::get_flash_sector(2),
       s3 = zelk::mock::get_flash_sector(3);
  // Marking the first and last byte makes an erase that covers only part of a sector visible.
  for (auto s : {s1, s2, s3}) {
    s.front() = std::byte{0};
    s.back() = std::byte{0};
  }
  // A zone of 10 bytes in the middle is enough to erase the whole of sector 2, so data sharing a
  // sector with the zone is lost.
  EXPECT_EQ(flash::erase_zone(s2.subspan(1000, 10)), 0);
  EXPECT_TRUE(all_ff(s2));
  EXPECT_FALSE(all_ff(s1));
  EXPECT_FALSE(all_ff(s3));
  EXPECT_EQ(flash::erase_sectors(1, 3), 0);
  EXPECT_TRUE(all_ff(s1));
  EXPECT_TRUE(all_ff(s3));
  // Nothing to erase: no erase happens.
  const auto before = dev.flash.operations;
  EXPECT_EQ(flash::erase_zone_if_not_empty(s2), 0);
  EXPECT_EQ(dev.flash.operations, before);
  EXPECT_TRUE(dev.inst.storage.flash.locked);
}

TEST(SimulatedFlash, ProgramFlashWritesWholeWordsWithoutReadingPastTheSource) {
  FlashInstance dev;
  auto s2 = zelk::mock::get_flash_sector(2);
  // Exactly 33 bytes on the heap: reading a 34th trips the address sanitizer.
  auto src = std::make_unique<std::byte[]>(33);
  for (int i = 0; i < 33; ++i) src[i] = static_cast<std::byte>(i);
  const auto ops = dev.flash.operations;
  EXPECT_EQ(flash::program_flash(s2.subspan(64, 33), std::span<const std::byte>(src.get(), 33)), 0);
  // 33 bytes need two 32-byte words: the second carries one source byte and 31 bytes of 0xFF.
  EXPECT_EQ(dev.flash.operations - ops, 2u);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(s2[64 + i], static_cast<std::byte>(i));
  EXPECT_TRUE(all_ff(s2.subspan(64 + 33, 31)));  // the rest of the last word: padding
  EXPECT_TRUE(all_ff(s2.first(64)));
  EXPECT_TRUE(dev.inst.storage.flash.locked);

  // A source longer than its destination programs nothing.
  std::vector<std::byte> big(40, std::byte{0});
  // The source is one byte too long. It is all zeros, so even a single programmed word would show
  // in the 64 bytes checked next.
  EXPECT_EQ(flash::program_flash(s2.subspan(1024, 39), big), 1);
  EXPECT_TRUE(all_ff(s2.subspan(1024, 64)));
}

TEST(SimulatedFlash, ZonesAndAddresses) {
  FlashInstance dev;
  auto s2 = zelk::mock::get_flash_sector(2);
  EXPECT_TRUE(flash::is_in_zone(s2.subspan(10, 20), s2));
  EXPECT_TRUE(flash::is_in_zone(s2, s2));
  // Same length but shifted by one byte, so it ends one byte past the sector; both ends of the
  // span have to be inside.
  EXPECT_FALSE(flash::is_in_zone(std::span(s2.data() + 1, s2.size()), s2));
  EXPECT_TRUE(flash::is_in_zone(s2.data() + s2.size() - 1, s2));
  EXPECT_FALSE(flash::is_in_zone(s2.data() + s2.size(), s2));
  EXPECT_TRUE(flash::is_zone_empty({}));

  EXPECT_EQ(flash::sector_from_addr(flash::addr_from_sector(4) + 5), 4u);
  EXPECT_EQ(flash::device_address_of_sector(0), 0x08000000u);
  EXPECT_EQ(flash::device_address_of_sector(1), 0x08020000u);
  EXPECT_EQ(flash::device_address_of_sector(2), 0x08080000u);
  // Device addresses are those of the real chip and differ from the host pointers behind the
  // sectors. host_span is the inverse, as the same offset 7 shows below.
  EXPECT_EQ(flash::device_address_of(s2.data() + 7), 0x08080007u);
  int ram = 0;
  EXPECT_FALSE(flash::device_address_of(reinterpret_cast<const std::byte*>(&ram)));
  EXPECT_EQ(flash::host_span(0x08080007u, 9).data(), s2.data() + 7);
  // Starts at offset 262140 and would end at 262148. The result is empty, not shortened to the
  // bytes that exist.
  EXPECT_TRUE(flash::host_span(0x08080000u + 262140u, 8).empty());  // runs off its sector
  EXPECT_TRUE(flash::host_span(0x07000000u, 1).empty());
  // The end of this range wraps around in 32 bits to 0x10, so a plain comparison of the end
  // address could accept it.
  EXPECT_TRUE(flash::host_span(0xFFFFFFF0u, 0x20).empty());
}

TEST(SimulatedFlash, PowerCutBeforeTheKthOperation) {
  FlashInstance dev;
  auto s2 = zelk::mock::get_flash_sector(2);
  std::vector<std::byte> src(96, std::byte{0});
  // Operations count from zero: 96 bytes are three words, numbers 0 and 1 are programmed and
  // number 2 throws.
  dev.cut_power_before(2);
  EXPECT_THROW(flash::program_flash(s2, src), zelk::reboot_exception_t);
  EXPECT_FALSE(all_ff(s2.first(64)));  // words 0 and 1 were programmed
  EXPECT_TRUE(all_ff(s2.subspan(64)));  // word 2 was not
  EXPECT_TRUE(dev.inst.storage.flash.locked);
  EXPECT_FALSE(dev.flash.cut_power_before);  // one cut per arming
  EXPECT_EQ(flash::program_flash(s2, src), 0);

  // The count starts again at each arming, so 0 stops the very next operation, and the zeros
  // written just above survive the erase.
  dev.cut_power_before(0);
  EXPECT_THROW(flash::erase_zone(s2), zelk::reboot_exception_t);
  EXPECT_FALSE(all_ff(s2));
}

}  // namespace
