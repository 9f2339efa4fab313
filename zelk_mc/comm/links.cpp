/*
 * Gives access to the link state of the calling thread's firmware instance. Each call looks the
 * instance up again, and the accessors returning references expose the slot itself, so a store
 * through one changes that instance's state.
 */
#include "zelk_mc/comm/links.hpp"

#include "zelk_mc/instance.hpp"

namespace comm {

links_t& links() { return zelk::instance().links; }

std::array<zelk::PacketHandler*, 2>& registered_handlers() { return links().registered_handlers; }

}  // namespace comm

namespace zelk::mock {

std::atomic<ByteConnection*>& usb_connection() { return comm::links().usb.connection; }
HybridThread* usb_reader() { return comm::links().usb.reader; }
std::atomic<ByteConnection*>& uart_connection() { return comm::links().uart.connection; }
std::atomic<comm::can::CANBusInterface*>& plugged_can_bus() { return comm::links().can.plugged_bus; }
std::atomic<CANAdapter*>& initialized_can_adapter() { return comm::links().can.initialized_adapter; }

}  // namespace zelk::mock
