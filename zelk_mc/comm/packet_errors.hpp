// zelk_mc/comm/packet_errors.hpp
//   comm::drop_rejected_packet   the links' answer to a packet their processor rejected
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace comm {

// Call from a catch block around a processor's process_packet. A malformed packet (an
// app_utils::Exception from a buffer or record read, std::out_of_range from an index) is
// logged at verbosity above 0 and the call returns: the packet is dropped without reply.
// Anything else, a reboot first of all, is rethrown.
void drop_rejected_packet(std::string_view link, std::span<const std::byte> payload);

}  // namespace comm
