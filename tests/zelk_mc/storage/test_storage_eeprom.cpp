/*
 * Exercises the two-page EEPROM emulation on a simulated flash, checking both what reads return
 * and which records end up on a page. A page is 4096 slots of 32 bytes: slots 0 and 1 carry its
 * status, and a later slot holds 30 data bytes and a 16-bit key. A store appends the changed
 * chunks and then a commit record, and a read normally takes the newest committed record of a key.
 * Tests either go through Init, store and load, or plant page images in sectors 4 and 5, which
 * back page 0 and page 1, before they call Init.
 */
#include "flash_sim_double.hpp"
#include "zelk_mc/storage/eeprom.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

using eeprom::PageIndex;
using eeprom::PageStatus;
using eeprom::RetCode;
using fwtest::FlashInstance;
using bytes = std::vector<std::byte>;

// An object is split into 30-byte chunks with consecutive keys from 1000, and the next key marks
// the commit. The 612-byte configuration takes 1000 to 1020 plus commit 1021; the 40-byte gateway
// record takes 1000 and 1001 plus commit 1002.
constexpr auto conf_keys = eeprom::EEPromFlashEmulator<zelk::zelk_mc_conf_t>::VirtAddVarTab;
constexpr auto gw_keys = eeprom::EEPromFlashEmulator<gw_configuration>::VirtAddVarTab;
constexpr std::chrono::milliseconds ms10{10};

// Chunks of one pattern start with different bytes, so a chunk read back in the wrong place shows
// up: with seed 1, byte 0 is 1 and byte 30 is 211. Two seeds that differ modulo 256 give objects
// that differ in every byte, so storing one over the other changes every chunk.
bytes pattern(std::size_t n, int seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
  return b;
}

RetCode store(const bytes& b) { return eeprom::write_bytes(b, 1000, conf_keys, ms10); }

// Returns the buffer even when an error code is expected; callers that pass one check the code
// alone and ignore the bytes.
bytes load(std::size_t n, RetCode expect = RetCode::success) {
  bytes b(n);
  EXPECT_EQ(eeprom::read_bytes(b, 1000), expect);
  return b;
}

// Keys of the records of a page, slot 2 upwards to the first free slot.
std::vector<int> keys_on(PageIndex page) {
  std::vector<int> keys;
  const auto p = eeprom::page_bytes(page);
  for (std::size_t off = 64; off < p.size(); off += 32) {
    // The key sits in the last two bytes of the slot, low byte first, so 1000 is stored as 0xE8,
    // 0x03. An erased slot yields 0xFFFF and ends the scan, which means records behind a gap are
    // not reported.
    const int key = static_cast<int>(p[off + 30]) | (static_cast<int>(p[off + 31]) << 8);
    if (key == 0xFFFF) break;
    keys.push_back(key);
  }
  return keys;
}

// Both ends are included, so range(1000, 1021) has 22 keys; it is empty when from is greater than
// to.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int k = from; k <= to; ++k) v.push_back(k);
  return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EmulatedEeprom, FirstInitFormatsAndAFreshDeviceReadsNothing) {
  FlashInstance dev;
  EXPECT_EQ(eeprom::Init(conf_keys), RetCode::success);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::page0), PageStatus::valid);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::page1), PageStatus::erased);
  EXPECT_TRUE(eeprom::hasValidPage());
  load(612, RetCode::key_not_found);

  zelk::zelk_mc_conf_t conf;
  // Filling the object with a non-default value first proves that read_obj resets it to the
  // defaults when the key is missing, rather than leaving it as it was.
  std::memset(static_cast<void*>(&conf), 0x5A, sizeof conf);
  EXPECT_EQ(eeprom::read_obj(conf, 1000), RetCode::key_not_found);
  const zelk::zelk_mc_conf_t defaults;
  EXPECT_EQ(std::memcmp(&conf, &defaults, sizeof conf), 0);
  EXPECT_EQ(eeprom::auditPages(conf_keys), RetCode::key_not_found);
}

TEST(EmulatedEeprom, WithoutAValidPageNothingIsReadOrWritten) {
  FlashInstance dev;
  load(612, RetCode::no_valid_page);
  // The operation counter is compared as well as the return code, so a rejected store that still
  // programmed or erased something would fail here.
  const auto ops = dev.flash.operations;
  EXPECT_EQ(store(pattern(612, 1)), RetCode::no_valid_page);
  EXPECT_EQ(dev.flash.operations, ops);
  EXPECT_EQ(eeprom::swap_pages(PageIndex::no_valid_page, conf_keys), RetCode::no_valid_page);
  EXPECT_EQ(eeprom::auditPages(conf_keys), RetCode::no_valid_page);
}

TEST(EmulatedEeprom, RoundTripAndRecordsPerStore) {
  FlashInstance dev;
  ASSERT_EQ(eeprom::Init(conf_keys), RetCode::success);
  const bytes a = pattern(612, 1);
  ASSERT_EQ(store(a), RetCode::success);
  EXPECT_EQ(load(612), a);
  // 21 chunks, then their commit.
  EXPECT_EQ(keys_on(PageIndex::page0), range(1000, 1021));
  EXPECT_EQ(eeprom::auditPages(conf_keys), RetCode::success);

  // The same object again writes nothing at all.
  const auto ops = dev.flash.operations;
  ASSERT_EQ(store(a), RetCode::success);
  EXPECT_EQ(dev.flash.operations, ops);

  // One byte changed in chunk 5: its record, then a commit.
  bytes b = a;
  // This is byte 153 of the object. Chunk 5 covers bytes 150 to 179, hence the key 1005 expected
  // below.
  b[5 * 30 + 3] ^= std::byte{0xFF};
  ASSERT_EQ(store(b), RetCode::success);
  EXPECT_EQ(keys_on(PageIndex::page0), concat(range(1000, 1021), {1005, 1021}));
  EXPECT_EQ(load(612), b);

  // The last chunk is 12 bytes; its record is padded with 0xFF.
  const auto p = eeprom::page_bytes(PageIndex::page0);
  // The first store put chunk 20 in slot 22, at offset 704. Its 12 data bytes end at 716, and the
  // 18 padding bytes run up to the key at 734.
  EXPECT_TRUE(flash::is_zone_empty(p.subspan(64 + 20 * 32 + 12, 18)));
}

TEST(EmulatedEeprom, RecordTooLongAndBadPageIndex) {
  FlashInstance dev;
  ASSERT_EQ(eeprom::Init(conf_keys), RetCode::success);
  // A slot has room for 30 bytes in front of its key, so 31 are refused. The 30-byte write then
  // succeeds at the same address, and the first free slot moves from 2 to 3, that is to byte 96.
  EXPECT_EQ(eeprom::write_var(PageIndex::page0, 64, pattern(31, 0), 1000), RetCode::program_failed);
  EXPECT_EQ(eeprom::write_var(PageIndex::page0, 64, pattern(30, 0), 1000), RetCode::success);
  EXPECT_EQ(eeprom::get_first_free_var_index(PageIndex::page0), 3u);
  EXPECT_EQ(eeprom::get_first_free_address(PageIndex::page0), 96u);
  EXPECT_NE(fwtest::thrown_text([] { eeprom::getPageStatus(static_cast<PageIndex>(2)); })
                .find("invalid EEPROM page index"),
            std::string::npos);
}

TEST(EmulatedEeprom, UncommittedRecordsAreNotRead) {
  FlashInstance dev;
  ASSERT_EQ(eeprom::Init(conf_keys), RetCode::success);
  const bytes a = pattern(612, 1);
  ASSERT_EQ(store(a), RetCode::success);
  // A store cut short after one of its chunks.
  ASSERT_EQ(eeprom::write_var(PageIndex::page0, 64 + 22 * 32, pattern(30, 9), 1005), RetCode::success);
  // The leftover in slot 24 is the newest record for key 1005, but no commit follows it, so the
  // read falls back to the record covered by the commit in slot 23.
  EXPECT_EQ(load(612), a);
  // Storing the committed object again must override the leftover, not skip it.
  ASSERT_EQ(store(a), RetCode::success);
  // The first 1005 is the leftover, the second comes from the repeated store. Had the store
  // compared only with the committed data, it would have written nothing, and the commit of a
  // later store could have made the leftover current.
  EXPECT_EQ(keys_on(PageIndex::page0), concat(range(1000, 1021), {1005, 1005, 1021}));
  EXPECT_EQ(load(612), a);
}

TEST(EmulatedEeprom, APageWithoutCommitsReadsNewestAndIsSealedBeforeTheNextStore) {
  FlashInstance dev;
  ASSERT_EQ(eeprom::Init(conf_keys), RetCode::success);
  const bytes a = pattern(612, 1);
  for (int i = 0; i < 21; ++i) {
    const auto chunk = std::span(a).subspan(i * 30, i == 20 ? 12 : 30);
    // Writing the 21 chunks directly leaves a page that has data but no commit record, which
    // store() would not produce when it runs to its end.
    ASSERT_EQ(eeprom::write_var(PageIndex::page0, 64 + i * 32, chunk, 1000 + i), RetCode::success);
  }
  EXPECT_EQ(load(612), a);
  bytes b = a;
  b[5 * 30] ^= std::byte{1};
  ASSERT_EQ(store(b), RetCode::success);
  // The first 1021 seals the records that were already there before 1005 is appended. Without it,
  // a cut between 1005 and its own commit would leave nothing to tell the old chunk 5 from the new
  // one.
  EXPECT_EQ(keys_on(PageIndex::page0), concat(range(1000, 1020), {1021, 1005, 1021}));
  EXPECT_EQ(load(612), b);
}

TEST(EmulatedEeprom, AFullPageSwapsKeepingTheNewestRecordPerKey) {
  FlashInstance dev;
  ASSERT_EQ(eeprom::Init(conf_keys), RetCode::success);
  const bytes a = pattern(612, 1);
  ASSERT_EQ(store(a), RetCode::success);
  // Fill page 0 to its 4094th record with records of a key outside the table.
  for (std::uint32_t slot = 2 + 22; slot < 4096; ++slot)
    ASSERT_EQ(eeprom::write_var(PageIndex::page0, slot * 32, pattern(30, 3), 2000), RetCode::success);
  // 131072 is the page size, so the first free address lies just past the end and the next store
  // has to swap pages before it can write.
  ASSERT_EQ(eeprom::get_first_free_address(PageIndex::page0), 131072u);

  bytes b = a;
  b[5 * 30 + 1] ^= std::byte{0x10};
  ASSERT_EQ(store(b), RetCode::success);
  EXPECT_EQ(eeprom::getNumPageSwaps(), 1u);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::page1), PageStatus::valid);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::page0), PageStatus::erased);
  EXPECT_TRUE(flash::is_zone_empty(eeprom::page_bytes(PageIndex::page0)));
  // One record per key (the committed ones), their commit, then the store on page 1.
  EXPECT_EQ(keys_on(PageIndex::page1), concat(range(1000, 1021), {1005, 1021}));
  EXPECT_EQ(load(612), b);
  // Writes now go to page 1.
  b[0] ^= std::byte{1};
  ASSERT_EQ(store(b), RetCode::success);
  EXPECT_EQ(keys_on(PageIndex::page1).back(), 1021);
  EXPECT_EQ(load(612), b);
}

TEST(EmulatedEeprom, GatewayRecordUsesTwoChunksAndItsCommit) {
  FlashInstance dev;
  ASSERT_EQ(eeprom::Init(gw_keys), RetCode::success);
  gw_configuration gw;
  std::memcpy(gw.name.data(), "bench gateway", 13);
  gw.can_bus_id = 7;
  ASSERT_EQ(eeprom::write_bytes(std::as_bytes(std::span(&gw, 1)), 1000, gw_keys, ms10), RetCode::success);
  EXPECT_EQ(keys_on(PageIndex::page0), (std::vector<int>{1000, 1001, 1002}));
  gw_configuration back;
  EXPECT_EQ(eeprom::read_obj(back, 1000), RetCode::success);
  EXPECT_EQ(std::memcmp(&gw, &back, sizeof gw), 0);
}

// A store cut before its last flash operation (its commit) reads as the old object after
// the restart; storing the interrupted object again must write it, not find it unchanged.
TEST(EmulatedEeprom, ARetriedStoreOfTheInterruptedObjectIsKept) {
  // Both key tables are run with and without a swap, because in the swap case the interrupted
  // records lie behind a fresh copy on the other page instead of behind the original records.
  struct Case {
    const char* name;
    std::span<const std::uint16_t> keys;
    std::size_t size;
    bool swap;
  };
  const Case cases[] = {{"configuration", conf_keys, 612, false},
                        {"configuration, page swap", conf_keys, 612, true},
                        {"gateway record", gw_keys, 40, false},
                        {"gateway record, page swap", gw_keys, 40, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes a = pattern(c.size, 1), b = pattern(c.size, 2);
    auto write = [&](const bytes& obj) { return eeprom::write_bytes(obj, 1000, c.keys, ms10); };
    auto read = [&] {
      bytes out(c.size);
      EXPECT_EQ(eeprom::read_bytes(out, 1000), RetCode::success);
      return out;
    };
    FlashInstance dev;
    ASSERT_EQ(eeprom::Init(c.keys), RetCode::success);
    ASSERT_EQ(write(a), RetCode::success);
    if (c.swap) {
      // Slot 24 for the configuration and slot 5 for the gateway record: two status slots plus the
      // records of the first store.
      const std::uint32_t top = eeprom::get_first_free_var_index(PageIndex::page0);
      for (std::uint32_t slot = top; slot < 4096; ++slot)
        ASSERT_EQ(eeprom::write_var(PageIndex::page0, slot * 32, pattern(30, 3), 2000), RetCode::success);
    }
    // Count the operations of the whole store on a copy of the flash, then cut before its last.
    const auto before = dev.flash.sectors;
    // A limit that is never reached lets the store finish while its operations are counted. The
    // count has to start at the arming, since ops - 1 is used below as the index of the last
    // operation.
    dev.cut_power_before(~std::uint64_t{0});
    ASSERT_EQ(write(b), RetCode::success);
    const std::uint64_t ops = dev.flash.operations;
    ASSERT_GT(ops, 0u);
    // Putting the sectors back makes the second run perform the same operations as the counted
    // one, so the cut falls exactly before the commit.
    dev.flash.sectors = before;
    dev.cut_power_before(ops - 1);
    EXPECT_THROW(write(b), zelk::reboot_exception_t);

    ASSERT_EQ(eeprom::Init(c.keys), RetCode::success);
    EXPECT_EQ(read(), a);
    dev.cut_power_before(~std::uint64_t{0});
    ASSERT_EQ(write(b), RetCode::success);
    // An operation count of zero would mean that the store took the uncommitted records for
    // current data and skipped the write.
    EXPECT_GT(dev.flash.operations, 0u);
    EXPECT_EQ(read(), b);
    ASSERT_EQ(eeprom::Init(c.keys), RetCode::success);
    EXPECT_EQ(read(), b);
  }
}

// ---- Init from every pair of page states ------------------------------------------------

// Page 0 after storing each object in turn.
bytes stored_page(std::initializer_list<bytes> objects) {
  // The image comes from a device of its own, so building it leaves the sectors of a test's device
  // alone. Sector 4 is page 0, and the image can be planted as either page.
  FlashInstance dev;
  EXPECT_EQ(eeprom::Init(conf_keys), RetCode::success);
  for (const auto& o : objects) EXPECT_EQ(store(o), RetCode::success);
  return dev.flash.sectors[4];
}

// The status is spread over two flash words, at offsets 0 and 32, so it can advance without an
// erase. The tests use 0xFF/0xFF for erased, 0x00/0xFF for receiving and 0x00/0x12 for invalid.
void set_status(bytes& page, int a, int b) {
  page[0] = page[1] = static_cast<std::byte>(a);
  page[32] = page[33] = static_cast<std::byte>(b);
}

// Keeps the first `records` records of a page image.
bytes first_records(bytes page, std::size_t records) {
  // With 6 records the cut is at byte 256: keys 1000 to 1005 stay and the commit is gone, as in a
  // page copy that was interrupted.
  std::fill(page.begin() + 64 + records * 32, page.end(), std::byte{0xFF});
  return page;
}

TEST(EmulatedEeprom, InitBringsEveryPairOfPageStatesToOneValidPage) {
  const bytes a = pattern(612, 1), stale = pattern(612, 77);
  const bytes full = stored_page({a});
  const bytes erased(131072, std::byte{0xFF});
  auto with_status = [](bytes p, int sa, int sb) {
    set_status(p, sa, sb);
    return p;
  };
  const bytes valid_a = full;
  const bytes receiving_a = with_status(full, 0x00, 0xFF);
  const bytes receiving_part = with_status(first_records(full, 6), 0x00, 0xFF);
  bytes invalid_stale = stored_page({stale});
  set_status(invalid_stale, 0x00, 0x12);
  bytes erased_junk = with_status(full, 0xFF, 0xFF);  // erased status, stale bytes behind it

  // The outcome depends on the order of the pages: valid|invalid copies the data to page 1 and
  // keeps it, while invalid|valid formats. A receiving page next to a valid one is filled again
  // from the valid one; next to an erased one it is taken as complete.
  const struct {
    const char* name;
    bytes page0, page1;
    PageStatus s0, s1;
    bool keeps_a;  // reads `a` afterwards; else reads nothing (formatted)
  } rows[] = {
      {"receiving|valid", receiving_part, valid_a, PageStatus::valid, PageStatus::erased, true},
      {"receiving|erased", receiving_a, erased, PageStatus::valid, PageStatus::erased, true},
      {"erased|valid", erased_junk, valid_a, PageStatus::erased, PageStatus::valid, true},
      {"erased|receiving", erased, receiving_a, PageStatus::erased, PageStatus::valid, true},
      {"valid|erased", valid_a, erased_junk, PageStatus::valid, PageStatus::erased, true},
      {"valid|receiving", valid_a, receiving_part, PageStatus::erased, PageStatus::valid, true},
      {"valid|invalid", valid_a, invalid_stale, PageStatus::erased, PageStatus::valid, true},
      {"valid|valid", valid_a, valid_a, PageStatus::valid, PageStatus::erased, false},
      {"erased|erased", erased, erased, PageStatus::valid, PageStatus::erased, false},
      {"receiving|receiving", receiving_a, receiving_a, PageStatus::valid, PageStatus::erased, false},
      {"invalid|valid", invalid_stale, valid_a, PageStatus::valid, PageStatus::erased, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FlashInstance dev;
    dev.flash.sectors[4] = row.page0;
    dev.flash.sectors[5] = row.page1;
    EXPECT_EQ(eeprom::Init(conf_keys), RetCode::success);
    EXPECT_EQ(eeprom::getPageStatus(PageIndex::page0), row.s0);
    EXPECT_EQ(eeprom::getPageStatus(PageIndex::page1), row.s1);
    // The page that is not valid is fully erased.
    const PageIndex other = row.s0 == PageStatus::valid ? PageIndex::page1 : PageIndex::page0;
    // This matters most for erased_junk, whose status already says erased: Init must look at the
    // contents too, or later writes would land on old records.
    EXPECT_TRUE(flash::is_zone_empty(eeprom::page_bytes(other)));
    if (row.keeps_a) {
      EXPECT_EQ(load(612), a);
    } else {
      load(612, RetCode::key_not_found);
    }
    // And the next store works.
    EXPECT_EQ(store(stale), RetCode::success);
    EXPECT_EQ(load(612), stale);
  }
}

TEST(EmulatedEeprom, InitErasesAnInvalidDestinationBeforeCopyingIntoIt) {
  const bytes a = pattern(612, 1), stale = pattern(612, 77);
  bytes b = a;
  b[0] ^= std::byte{1};
  // A page that was never erased: stale records, the lower ones looking free, the upper
  // ones (with a commit) above where the copy ends.
  bytes stale6 = stale, stale7 = stale;
  stale6[6 * 30] ^= std::byte{1};
  stale7[7 * 30] ^= std::byte{1};
  // Gives 27 records: 22 for the first store, then 1006 and a commit, then 1006, 1007 and a
  // commit, because chunk 6 changes back in the third object.
  bytes invalid = stored_page({stale, stale6, stale7});
  set_status(invalid, 0x00, 0x12);
  // Blanks the first 23 records. The copy needs only 22 slots, so it would fit in the blank part
  // and leave the four old records above it in place.
  std::fill(invalid.begin() + 64, invalid.begin() + 64 + 23 * 32, std::byte{0xFF});

  FlashInstance dev;
  // The helper uses a second FlashInstance while dev exists, so the calls below rely on dev being
  // the current device again once it returns.
  dev.flash.sectors[4] = stored_page({a});
  dev.flash.sectors[5] = invalid;
  ASSERT_EQ(eeprom::Init(conf_keys), RetCode::success);
  EXPECT_EQ(keys_on(PageIndex::page1), range(1000, 1021));
  EXPECT_TRUE(flash::is_zone_empty(eeprom::page_bytes(PageIndex::page1).subspan(64 + 22 * 32)));
  // Old records above the copy would count as newer than the copied ones, and their commit would
  // make them readable. Storing and reading back b shows that none are left to mix in.
  ASSERT_EQ(store(b), RetCode::success);
  EXPECT_EQ(load(612), b);
}

}  // namespace
