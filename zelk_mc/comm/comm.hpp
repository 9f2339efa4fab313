// zelk_mc/comm/comm.hpp: what the links room offers.
//   commands_handler.hpp  commands::CommandsHandler (default sender, text packets, replies
//                         under the print lock, ASCII splitting), commands::AsciiCommandParser
//   serial_adapters.hpp   UARTAdapter, USBAdapter, comm::usb::serial (simulated USB serial)
//   can_adapter.hpp       CANAdapter with multi-frame packets, the simulated CAN driver,
//                         comm::can::CANBusInterface (implemented by the simulated bus)
//   byte_connection.hpp   zelk::mock::ByteConnection (implemented by a device's connection)
//   links.hpp             comm::links_t: per-instance link state and the slots a simulated
//                         device binds (usb_connection, uart_connection, plugged_can_bus)
//   packet_errors.hpp     comm::drop_rejected_packet: malformed packets stop at the adapter
#pragma once

#include "zelk_mc/comm/byte_connection.hpp"
#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/comm/commands_handler.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/comm/packet_errors.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
