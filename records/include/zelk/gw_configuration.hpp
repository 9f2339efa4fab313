#pragma once
// Gateway configuration: its name, its CAN node id and bit rate. The gateway stores its
// 40-byte object image, so the layout is fixed.

#include <zelk/record_types.hpp>

#include <cstddef>

#define GW_CONFIGURATION_MEMBERS(X, R) \
  X((std::array<char, 32>), name, (), reflexio::none, reflexio::none, \
    "user-friendly name up to 32 chars") \
  X(uint8_t, can_bus_id, (1), reflexio::none, reflexio::none, \
    "CAN bus identifier") \
  R((std::array<uint8_t, 3>), _padding_33, ()) \
  X(CAN_Baudrate, can_baudrate, (CAN_Baudrate::_1M), reflexio::none, reflexio::none, \
    "")

struct gw_configuration : reflexio::ReflexioStructBase<gw_configuration, 3> {
  REFLEXIO_MEMBERS(gw_configuration, GW_CONFIGURATION_MEMBERS)
};

static_assert(sizeof(gw_configuration) == 40);
