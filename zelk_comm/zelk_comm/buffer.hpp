#pragma once
// Bounds-checked cursors over payload bytes and helpers that build payloads.
// Values travel as their raw little-endian bytes.
#include <app_utils/serial_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace zelk::buffer {

// Plain values: enums and bool take one byte, everything else its own width
// (unit quantities are a float).
template <class T>
concept raw_value = std::is_trivially_copyable_v<std::remove_cvref_t<T>> &&
                    !std::is_pointer_v<std::remove_cvref_t<T>>;

template <raw_value T>
constexpr size_t wire_size() {
    if constexpr (std::is_enum_v<T> || std::is_same_v<T, bool>)
        return 1;
    else
        return sizeof(T);
}

class BufferReader {
public:
    BufferReader(const std::byte* data_, size_t size_) : data(data_), size(size_) {}
    explicit BufferReader(std::span<const std::byte> bytes) : data(bytes.data()), size(bytes.size()) {}

    // Advances by n; throws before the index could pass the end.
    void increment_index(size_t n);

    template <raw_value T>
    T read() {
        const size_t at = index;
        increment_index(wire_size<T>());
        if constexpr (std::is_same_v<T, bool>) {
            return data[at] != std::byte{0};
        } else if constexpr (std::is_enum_v<T>) {
            return static_cast<T>(std::to_integer<uint8_t>(data[at]));
        } else {
            T value;
            std::memcpy(static_cast<void*>(&value), data + at, sizeof(T));
            return value;
        }
    }

    size_t remaining() const { return size - index; }

    const std::byte* data;
    size_t size;
    size_t index = 0;
};

class BufferWriter {
public:
    BufferWriter(std::byte* data_, size_t capacity_) : data(data_), capacity(capacity_) {}
    explicit BufferWriter(std::span<std::byte> bytes) : data(bytes.data()), capacity(bytes.size()) {}

    void increment_index(size_t n);

    // Any value with a payload byte form: plain values, byte ranges, records and views.
    template <class T>
    void write(const T& value) {
        const size_t at = index;
        increment_index(app_utils::serial::byte_size(value));
        app_utils::serial::write_value(std::span<std::byte>(data + at, capacity - at), value);
    }

    std::byte* data;
    size_t capacity;
    size_t index = 0;
};

// Copies the first bytes of `bytes` as a T and drops them from the span.
template <raw_value T>
T consume(std::span<const std::byte>& bytes) {
    BufferReader reader(bytes);
    T value = reader.read<T>();
    bytes = bytes.subspan(reader.index);
    return value;
}

// Stores the values in order; returns the bytes stored.
template <class... Args>
size_t write(std::span<std::byte> out, Args&&... values) {
    BufferWriter writer(out);
    (writer.write(std::as_const(values)), ...);
    return writer.index;
}

}  // namespace zelk::buffer

namespace zelk {

// The bytes of the values in order, then a byte 1 when an acknowledgement is requested.
template <class... Args>
std::vector<std::byte> make_buffer(bool request_ack, Args&&... values) {
    // The ack byte goes in with the values so the buffer is sized once.
    return request_ack ? app_utils::serial::make_buffer(values..., std::uint8_t{1})
                       : app_utils::serial::make_buffer(values...);
}

std::string make_vendor_id_prefix(uint16_t vendor_id);
std::string make_serial_id(uint16_t vendor_id, uint16_t product_id, uint16_t);

}  // namespace zelk
