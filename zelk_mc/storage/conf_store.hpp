// zelk_mc/storage/conf_store.hpp
//   conf_store::   the actuator configuration kept in the emulated EEPROM: its 612-byte
//                  object image at key 1000 with the key table 1000-1021
#pragma once

#include <zelk/zelk_mc_conf.hpp>

namespace conf_store {

// Brings the EEPROM pages into a consistent state (formats them when they are not).
bool init();
// Stores the whole record; all-or-nothing across power cuts.
bool store_configuration(const zelk::zelk_mc_conf_t& conf);
// Formats the pages: the next read gives the defaults.
bool clear_store();
// True with the stored record, or with the defaults when nothing is stored; false (and
// the defaults) when the EEPROM cannot be read.
bool read_configuration(zelk::zelk_mc_conf_t& conf);

}  // namespace conf_store
