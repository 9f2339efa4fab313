#include "flash_sim_double.hpp"
#include "zelk_mc/storage/conf_store.hpp"
#include "zelk_mc/storage/eeprom.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using eeprom::PageIndex;
using eeprom::RetCode;
using fwtest::FlashDevice;
using fwtest::FlashInstance;
using zelk::zelk_mc_conf_t;

constexpr auto conf_keys = eeprom::EEPromFlashEmulator<zelk_mc_conf_t>::VirtAddVarTab;
constexpr auto gw_keys = eeprom::EEPromFlashEmulator<gw_configuration>::VirtAddVarTab;

using image_t = std::vector<std::byte>;

template <class T>
image_t image_of(const T& obj) {
  const auto b = std::as_bytes(std::span(&obj, 1));
  return {b.begin(), b.end()};
}

// The 4-byte member across the first chunk boundary (bytes 28-31; chunks are 30 bytes).
static_assert(offsetof(zelk_mc_conf_t, supply_current_min) == 28);

zelk_mc_conf_t conf_a() {
  zelk_mc_conf_t c;
  c.phase_current_max = zelk::qty::amperes(11.0f);
  c.pole_pairs = 11;
  return c;
}

// Differs from conf_a in several chunks, among them the member across the boundary.
zelk_mc_conf_t conf_b() {
  zelk_mc_conf_t c = conf_a();
  c.phase_current_max = zelk::qty::amperes(12.0f);
  c.supply_current_min = zelk::qty::amperes(-7.5f);
  c.pole_pairs = 21;
  c.gear_ratio = 9.0f;
  std::memset(reinterpret_cast<std::byte*>(&c) + 600, 0x42, 12);  // last chunk
  return c;
}

image_t read_conf_image() {
  zelk_mc_conf_t c;
  EXPECT_TRUE(conf_store::read_configuration(c));
  return image_of(c);
}

TEST(ConfStore, FreshDeviceRoundTripAndClear) {
  FlashDevice dev([] {
    ASSERT_TRUE(conf_store::init());
    EXPECT_EQ(read_conf_image(), image_of(zelk_mc_conf_t{}));
    const zelk_mc_conf_t a = conf_a();
    ASSERT_TRUE(conf_store::store_configuration(a));
    EXPECT_EQ(read_conf_image(), image_of(a));
    ASSERT_TRUE(conf_store::clear_store());
    EXPECT_EQ(read_conf_image(), image_of(zelk_mc_conf_t{}));
  });
  dev.run_to_end();
}

TEST(ConfStore, StoredConfigurationSurvivesAReboot) {
  int runs = 0;
  FlashDevice dev([&] {
    ASSERT_TRUE(conf_store::init());
    if (++runs == 1) {
      ASSERT_TRUE(conf_store::store_configuration(conf_b()));
      throw zelk::reboot_exception_t();
    }
    EXPECT_EQ(read_conf_image(), image_of(conf_b()));
  });
  dev.run_to_end();
  EXPECT_EQ(dev.reboots, 1);
}

TEST(ConfStore, AnUnreadableStoreGivesFalseAndTheDefaults) {
  FlashDevice dev([] {
    // No valid page: the pages were never brought to a consistent state.
    zelk_mc_conf_t c = conf_a();
    EXPECT_FALSE(conf_store::read_configuration(c));
    EXPECT_EQ(image_of(c), image_of(zelk_mc_conf_t{}));
    EXPECT_FALSE(conf_store::store_configuration(conf_a()));
  });
  dev.run_to_end();
}

// ---- power cuts ------------------------------------------------------------------------

// Fills the active page with records of a key outside every table, leaving `free` slots.
void fill_page(std::uint32_t free) {
  const PageIndex page =
      eeprom::getPageStatus(PageIndex::page0) == eeprom::PageStatus::valid ? PageIndex::page0 : PageIndex::page1;
  const std::vector<std::byte> junk(30, std::byte{0x33});
  for (std::uint32_t slot = eeprom::get_first_free_var_index(page); slot < 4096 - free; ++slot)
    ASSERT_EQ(eeprom::write_var(page, slot * 32, junk, 2000), RetCode::success);
}

void arm_power_cut(std::uint64_t k) {
  auto& f = zelk::mock::get_flash_sectors();
  f.operations = 0;
  f.cut_power_before = k;
}

struct Scenario {
  std::string name;
  std::function<void()> setup;   // runs uncut on the first start
  std::function<void()> action;  // cut before its k-th flash operation
  std::function<bool(image_t&)> init_and_read;
  std::function<bool(const image_t&)> store;
  image_t old_image, new_image;
  // The object the action was storing: after every cut it is stored again, and that
  // repeated store is itself cut at each of its operations. Empty: no repeated store.
  image_t retry_image;
};

using sectors_t = decltype(zelk::mock::flash_sectors_t::sectors);

// One device: `setup` uncut, then `action` with the power cut before its k-th program or
// erase; `after` runs on the restarted firmware (or at once when the action completed).
// Returns whether the action completed.
bool run_cut(std::uint64_t k, const std::function<void()>& setup, const std::function<void()>& action,
             const std::function<void(bool completed)>& after) {
  bool completed = false;
  int runs = 0;
  FlashDevice dev([&] {
    if (++runs == 1) {
      setup();
      arm_power_cut(k);
      action();
      completed = true;
      zelk::mock::get_flash_sectors().cut_power_before.reset();
    }
    after(completed);
  });
  dev.run_to_end();
  EXPECT_EQ(dev.reboots, completed ? 0 : 1) << "k=" << k;
  return completed;
}

// From the flash left by a cut (which reads as `before`), stores `obj` again with the power
// cut before each of its operations in turn: the restarted firmware reads `before` or `obj`,
// and an uncut store of `obj` then returns true and reads back as `obj`, also after a restart.
void sweep_retry(const Scenario& s, const sectors_t& cut_flash, const image_t& before, const image_t& obj) {
  const auto restore = [&] {
    zelk::mock::get_flash_sectors().sectors = cut_flash;
    image_t got;
    ASSERT_TRUE(s.init_and_read(got));
    ASSERT_EQ(got, before);
  };
  bool completed = false;
  for (std::uint64_t j = 0; !completed; ++j) {
    if (j >= 10000u) {
      ADD_FAILURE() << "the repeated store never completes";
      break;
    }
    bool stored = false;
    completed = run_cut(j, restore, [&] { stored = s.store(obj); }, [&](bool done) {
      SCOPED_TRACE("repeated store cut before operation " + std::to_string(j));
      if (done) {
        EXPECT_TRUE(stored);
      }
      image_t got;
      ASSERT_TRUE(s.init_and_read(got));
      if (done) {
        EXPECT_EQ(got, obj);
      } else {
        EXPECT_TRUE(got == before || got == obj) << "mixed object";
      }
      ASSERT_TRUE(s.store(obj));
      ASSERT_TRUE(s.init_and_read(got));
      EXPECT_EQ(got, obj);
    });
  }
}

// For k = 0, 1, ... until the action completes uncut: one device, power cut before the
// action's k-th program or erase; after the restart a fresh init and read give exactly the
// old or the new object, a store of another object then succeeds and reads back, and so
// does storing the interrupted object itself again (cut at each of its operations too).
std::uint64_t sweep(const Scenario& s) {
  SCOPED_TRACE(s.name);
  bool completed = false;
  std::uint64_t cuts = 0, saw_old = 0, saw_new = 0;
  for (std::uint64_t k = 0; !completed; ++k) {
    if (k >= 10000u) {
      ADD_FAILURE() << "the action never completes";
      break;
    }
    sectors_t cut_flash;
    image_t got;
    completed = run_cut(k, s.setup, s.action, [&](bool done) {
      cut_flash = zelk::mock::get_flash_sectors().sectors;
      ASSERT_TRUE(s.init_and_read(got)) << "k=" << k;
      const bool is_old = got == s.old_image, is_new = got == s.new_image;
      EXPECT_TRUE(is_old || is_new) << "mixed object after a cut before operation " << k;
      if (done) {
        EXPECT_TRUE(is_new) << "k=" << k;
      }
      saw_old += is_old && !is_new;
      saw_new += is_new;
      // The next store works and reads back.
      image_t next = s.new_image;
      next[1] ^= std::byte{0x80};
      next.back() ^= std::byte{0x01};
      ASSERT_TRUE(s.store(next)) << "k=" << k;
      image_t again;
      ASSERT_TRUE(s.init_and_read(again));
      EXPECT_EQ(again, next) << "k=" << k;
    });
    cuts += completed ? 0 : 1;
    if (!completed && !s.retry_image.empty()) {
      SCOPED_TRACE("after a cut before operation " + std::to_string(k));
      sweep_retry(s, cut_flash, got, s.retry_image);
    }
  }
  if (s.old_image != s.new_image) {
    EXPECT_GT(saw_old, 0u);
    EXPECT_GT(saw_new, 0u);
  }
  return cuts;
}

bool conf_init_and_read(image_t& out) {
  if (!conf_store::init()) return false;
  zelk_mc_conf_t c;
  const bool ok = conf_store::read_configuration(c);
  out = image_of(c);
  return ok;
}

bool conf_store_image(const image_t& img) {
  zelk_mc_conf_t c;
  std::memcpy(static_cast<void*>(&c), img.data(), sizeof c);
  return conf_store::store_configuration(c);
}

Scenario conf_scenario(std::string name, std::function<void()> setup, std::function<void()> action,
                       image_t new_image, image_t retry_image) {
  return {std::move(name),   std::move(setup),       std::move(action),  conf_init_and_read,
          conf_store_image,  image_of(conf_a()),     std::move(new_image), std::move(retry_image)};
}

void init_and_store_a() {
  ASSERT_TRUE(conf_store::init());
  ASSERT_TRUE(conf_store::store_configuration(conf_a()));
}

TEST(ConfStorePowerCut, StoreChangingSeveralChunks) {
  sweep(conf_scenario("store", init_and_store_a, [] { conf_store::store_configuration(conf_b()); },
                      image_of(conf_b()), image_of(conf_b())));
}

TEST(ConfStorePowerCut, StoreThatTriggersAPageSwap) {
  // Page full: the swap comes first.
  sweep(conf_scenario("swap first", [] { init_and_store_a(); fill_page(0); },
                      [] { conf_store::store_configuration(conf_b()); }, image_of(conf_b()),
                      image_of(conf_b())));
  // Two free slots: the store is cut short by the swap and starts over on the new page.
  sweep(conf_scenario("swap midway", [] { init_and_store_a(); fill_page(2); },
                      [] { conf_store::store_configuration(conf_b()); }, image_of(conf_b()),
                      image_of(conf_b())));
}

TEST(ConfStorePowerCut, ClearStore) {
  sweep(conf_scenario("clear", init_and_store_a, [] { conf_store::clear_store(); },
                      image_of(zelk_mc_conf_t{}), {}));
}

TEST(ConfStorePowerCut, InitCompletingAnInterruptedSwap) {
  // Flash images of a store with a page swap cut before each of its operations.
  std::vector<std::vector<std::vector<std::byte>>> interrupted;
  for (std::uint64_t m = 0;; ++m) {
    FlashInstance dev;
    ASSERT_EQ(eeprom::Init(conf_keys), RetCode::success);
    ASSERT_EQ(eeprom::write_bytes(image_of(conf_a()), 1000, conf_keys, std::chrono::milliseconds(10)),
              RetCode::success);
    fill_page(0);
    dev.cut_power_before(m);
    try {
      eeprom::write_bytes(image_of(conf_b()), 1000, conf_keys, std::chrono::milliseconds(10));
      break;
    } catch (const zelk::reboot_exception_t&) {
    }
    interrupted.push_back({dev.flash.sectors.begin(), dev.flash.sectors.end()});
  }
  ASSERT_GT(interrupted.size(), 20u);
  std::uint64_t cuts = 0;
  for (std::size_t m = 0; m < interrupted.size(); ++m) {
    const auto& sectors = interrupted[m];
    cuts += sweep(conf_scenario(
        "init after a cut before swap operation " + std::to_string(m),
        [&sectors] {
          auto& f = zelk::mock::get_flash_sectors();
          std::copy(sectors.begin(), sectors.end(), f.sectors.begin());
        },
        [] { conf_store::init(); }, image_of(conf_a()), image_of(conf_b())));
  }
  EXPECT_GT(cuts, 0u);
}

// The gateway keeps its 40-byte record the same way, under its own key table.
bool gw_init_and_read(image_t& out) {
  if (eeprom::Init(gw_keys) != RetCode::success) return false;
  gw_configuration g;
  const auto rc = eeprom::read_obj(g, 1000);
  out = image_of(g);
  return rc == RetCode::success || rc == RetCode::key_not_found;
}

bool gw_store(const image_t& img) {
  return eeprom::write_bytes(std::span(img).first(40), 1000, gw_keys, std::chrono::milliseconds(10)) ==
         RetCode::success;
}

gw_configuration gw_a() {
  gw_configuration g;
  std::memcpy(g.name.data(), "gateway-a", 9);
  return g;
}

gw_configuration gw_b() {
  gw_configuration g = gw_a();
  std::memcpy(g.name.data(), "gateway-b-with-a-longer-name", 28);
  g.can_bus_id = 9;
  return g;
}

TEST(GatewayStorePowerCut, StoreAndSwap) {
  auto scenario = [](std::string name, std::optional<std::uint32_t> free) {
    auto setup = [free] {
      ASSERT_EQ(eeprom::Init(gw_keys), RetCode::success);
      ASSERT_TRUE(gw_store(image_of(gw_a())));
      if (free) fill_page(*free);
    };
    return Scenario{std::move(name), setup, [] { gw_store(image_of(gw_b())); }, gw_init_and_read,
                    gw_store, image_of(gw_a()), image_of(gw_b()), image_of(gw_b())};
  };
  sweep(scenario("gateway store", std::nullopt));
  sweep(scenario("gateway swap", 1));
}

}  // namespace
