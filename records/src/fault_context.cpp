#include <zelk/fault_context.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

// the member tables name their types relative to namespace zelk
using namespace zelk;

REFLEXIO_DEFINE(zelk::fault_context_t, FAULT_CONTEXT_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(zelk::fault_context_t, fault) == 0);
static_assert(offsetof(zelk::fault_context_t, time) == 4);
static_assert(offsetof(zelk::fault_context_t, current) == 8);
static_assert(offsetof(zelk::fault_context_t, current_filtered) == 12);
static_assert(offsetof(zelk::fault_context_t, bus_voltage) == 16);
static_assert(offsetof(zelk::fault_context_t, dutycycle) == 20);
static_assert(offsetof(zelk::fault_context_t, e_speed) == 24);
static_assert(offsetof(zelk::fault_context_t, cycles_running) == 28);
static_assert(offsetof(zelk::fault_context_t, board_temp) == 32);
static_assert(offsetof(zelk::fault_context_t, motor_temp) == 36);
static_assert(offsetof(zelk::fault_context_t, drv8353_fault1) == 40);
static_assert(offsetof(zelk::fault_context_t, drv8353_fault2) == 42);
