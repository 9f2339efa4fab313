#include <zelk/initial_state.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

// the member tables name their types relative to namespace zelk
using namespace zelk;

REFLEXIO_DEFINE(zelk::initial_state_t, INITIAL_STATE_MEMBERS)
REFLEXIO_DEFINE(zelk::initial_sim_state_t, INITIAL_SIM_STATE_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(zelk::initial_state_t, init_pos) == 0);
static_assert(offsetof(zelk::initial_state_t, init_speed) == 4);
static_assert(offsetof(zelk::initial_state_t, init_temp) == 8);
static_assert(offsetof(zelk::initial_sim_state_t, hardware) == 0);
static_assert(offsetof(zelk::initial_sim_state_t, environment) == 68);
static_assert(offsetof(zelk::initial_sim_state_t, physics) == 100);
static_assert(offsetof(zelk::initial_sim_state_t, had_watchdog_reset) == 112);
