/*
 * Moves the buffer cursors with bounds checks and formats USB id strings.
 */
#include "zelk_comm/buffer.hpp"

#include <app_utils/exception.hpp>
#include <fmt/format.h>

namespace zelk::buffer {

void BufferReader::increment_index(size_t n) {
    // Subtracting avoids the wrap that index + n could have for a huge n; it relies on index
    // staying within size.
    if (n > size - index) ZELK_THROW("exceeding buffer capacity");
    index += n;
}

void BufferWriter::increment_index(size_t n) {
    if (n > capacity - index) ZELK_THROW("exceeding buffer capacity");
    index += n;
}

}  // namespace zelk::buffer

namespace zelk {

// Hex has no zero padding: 0x0483 gives "483".
std::string make_vendor_id_prefix(uint16_t vendor_id) { return fmt::format("USB VID:PID={:0X}", vendor_id); }

std::string make_serial_id(uint16_t vendor_id, uint16_t product_id, uint16_t) {
    return fmt::format("USB VID:PID={:0X}:{:0X}", vendor_id, product_id);
}

}  // namespace zelk
