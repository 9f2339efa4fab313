// Starting simulated devices in tests: untracked, started, firmware initialised, paused.
#pragma once

#include "mock/zelk_mc/mc_simulation.hpp"
#include "thrown_text.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <exception>
#include <string>

namespace simdev_test {

template <class Sim>
void start_untracked(Sim& sim) {
  sim.set_track_real_time(false);
  sim.init(false);
  sim.run_until_init_done();
}

using ::thrown_text;

inline zelk::zelk_mc_conf_t named_conf(const char* name) {
  zelk::zelk_mc_conf_t c = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_450, name);
  return c;
}

}  // namespace simdev_test
