#include <zelk/gw_configuration.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

REFLEXIO_DEFINE(gw_configuration, GW_CONFIGURATION_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(gw_configuration, name) == 0);
static_assert(offsetof(gw_configuration, can_bus_id) == 32);
static_assert(offsetof(gw_configuration, can_baudrate) == 36);
