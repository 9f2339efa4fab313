#include <zelk/env_state.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

// the member tables name their types relative to namespace zelk
using namespace zelk;

REFLEXIO_DEFINE(zelk::env_state_t, ENV_STATE_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(zelk::env_state_t, v_supply) == 0);
static_assert(offsetof(zelk::env_state_t, inertia) == 4);
static_assert(offsetof(zelk::env_state_t, external_load) == 8);
static_assert(offsetof(zelk::env_state_t, brake_torque) == 12);
static_assert(offsetof(zelk::env_state_t, stiction_torque) == 16);
static_assert(offsetof(zelk::env_state_t, friction) == 20);
static_assert(offsetof(zelk::env_state_t, ambient_temp) == 24);
static_assert(offsetof(zelk::env_state_t, mcu_temp) == 28);
