#pragma once
// Bounds-checked cursors over payload bytes and helpers that build payloads.
// Values travel as their raw little-endian bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace zelk::buffer {

template <class T>
concept raw_value = std::is_trivially_copyable_v<std::remove_cvref_t<T>> &&
                    !std::is_pointer_v<std::remove_cvref_t<T>>;

template <class T>
concept byte_range = std::is_convertible_v<T, std::span<const std::byte>>;

class BufferReader {
public:
    BufferReader(const std::byte* data_, size_t size_) : data(data_), size(size_) {}
    explicit BufferReader(std::span<const std::byte> bytes) : data(bytes.data()), size(bytes.size()) {}

    // Advances by n; throws before the index could pass the end.
    void increment_index(size_t n);

    template <raw_value T>
    T read() {
        const size_t at = index;
        increment_index(sizeof(T));
        T value;
        std::memcpy(static_cast<void*>(&value), data + at, sizeof(T));
        return value;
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

    template <raw_value T>
    void write(const T& value) {
        const size_t at = index;
        increment_index(sizeof(T));
        std::memcpy(data + at, static_cast<const void*>(&value), sizeof(T));
    }

    void write(std::span<const std::byte> bytes) {
        const size_t at = index;
        increment_index(bytes.size());
        if (!bytes.empty()) std::memcpy(data + at, bytes.data(), bytes.size());
    }

    std::byte* data;
    size_t capacity;
    size_t index = 0;
};

// Copies the first sizeof(T) bytes of `bytes` as a T and drops them from the span.
template <raw_value T>
T consume(std::span<const std::byte>& bytes) {
    BufferReader reader(bytes);
    T value = reader.read<T>();
    bytes = bytes.subspan(sizeof(T));
    return value;
}

namespace detail {
template <class T>
constexpr size_t byte_size(const T& value) {
    if constexpr (byte_range<T>)
        return std::span<const std::byte>(value).size();
    else
        return sizeof(T);
}

template <class T>
void put(BufferWriter& writer, const T& value) {
    if constexpr (byte_range<T>)
        writer.write(std::span<const std::byte>(value));
    else
        writer.write<T>(value);
}
}  // namespace detail

// Stores the values in order; returns the bytes stored.
template <class... Args>
    requires((raw_value<Args> || byte_range<Args>) && ...)
size_t write(std::span<std::byte> out, Args&&... values) {
    BufferWriter writer(out);
    (detail::put(writer, values), ...);
    return writer.index;
}

}  // namespace zelk::buffer

namespace zelk {

// The bytes of the values in order, then a byte 1 when an acknowledgement is requested.
template <class... Args>
    requires((buffer::raw_value<Args> || buffer::byte_range<Args>) && ...)
std::vector<std::byte> make_buffer(bool request_ack, Args&&... values) {
    std::vector<std::byte> out((buffer::detail::byte_size(values) + ... + size_t{0}) + (request_ack ? 1 : 0));
    const size_t n = buffer::write(std::span<std::byte>(out), std::forward<Args>(values)...);
    if (request_ack) out[n] = std::byte{1};
    return out;
}

std::string make_vendor_id_prefix(uint16_t vendor_id);
std::string make_serial_id(uint16_t vendor_id, uint16_t product_id, uint16_t);

}  // namespace zelk
