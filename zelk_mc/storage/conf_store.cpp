/*
 * Keeps one configuration record in the emulated EEPROM, turning the result codes of the eeprom
 * layer into success flags.
 */
#include "zelk_mc/storage/conf_store.hpp"

#include "mock/watchdog.hpp"
#include "zelk_mc/storage/eeprom.hpp"
#include "zelk_mc/sys_lock.hpp"

#include <chrono>

namespace conf_store {

namespace {
using emulator = eeprom::EEPromFlashEmulator<zelk::zelk_mc_conf_t>;
}

bool init() { return eeprom::Init(emulator::VirtAddVarTab) == eeprom::RetCode::success; }

bool store_configuration(const zelk::zelk_mc_conf_t& conf) {
  utils::sys_lock_scope_t lock;
  // Declared after the lock, so it is destroyed before the lock is released.
  watchdog::indulgent_context relaxed;
  return eeprom::write_bytes(std::as_bytes(std::span(&conf, 1)), emulator::base_key,
                             emulator::VirtAddVarTab, std::chrono::milliseconds(10)) ==
         eeprom::RetCode::success;
}

bool clear_store() {
  utils::sys_lock_scope_t lock;
  watchdog::indulgent_context relaxed;
  return eeprom::formatPages() == eeprom::RetCode::success;
}

bool read_configuration(zelk::zelk_mc_conf_t& conf) {
  // A missing key counts as success, since a freshly formatted store holds no record; other
  // failures, such as no valid page, return false.
  const auto rc = eeprom::read_obj(conf, emulator::base_key);
  return rc == eeprom::RetCode::success || rc == eeprom::RetCode::key_not_found;
}

}  // namespace conf_store
