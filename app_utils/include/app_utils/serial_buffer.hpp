// app_utils/serial_buffer.hpp -- packet payloads: values laid end to end in their byte forms.
//   app_utils::serial::make_buffer(values...) -> std::vector<std::byte>   one allocation
//   app_utils::serial::append_to_buffer(buffer, values...)                grows once
// Value kinds and their bytes (little-endian, no separators or padding):
//   enum (packet ids and other smart enums)  1 byte: the low byte of its value
//   bool                                     1 byte: 0 or 1
//   integers, float, double                  their own width
//   unit quantity                            4 bytes: its float magnitude
//   contiguous range of std::byte or char    its elements as they are (spans, strings, vectors)
//   record                                   its byte form, all members in order
//   reflexio_view                            the masked form: count byte, mask bytes, members
#pragma once

#include <app_utils/reflexio_view.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ranges>
#include <span>
#include <type_traits>
#include <vector>

namespace app_utils::serial {

namespace detail {

template <class T>
struct is_view : std::false_type {};
template <class T>
struct is_view<reflexio::reflexio_view<T>> : std::true_type {};
template <class T>
struct is_view<reflexio::reflexio_fat_view<T>> : std::true_type {};

template <class T>
concept byte_range = std::ranges::contiguous_range<T> && std::ranges::sized_range<T> &&
                     (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, std::byte> ||
                      std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, char>);

template <class T>
concept unit_like = requires(const T& v) {
  typename T::unit_type;
  { v.template to<float>() } -> std::same_as<float>;
};

template <class T>
std::size_t size_of(const T& v) {
  if constexpr (is_view<T>::value) return reflexio::masked_serial_size(v);
  else if constexpr (reflexio::reflexio_record<T>) return T::get_serial_size();
  else if constexpr (byte_range<T>) return std::ranges::size(v);
  else if constexpr (std::is_enum_v<T> || std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
  else if constexpr (unit_like<T>) return 4;
  else static_assert(sizeof(T) == 0, "no byte form for this payload value");
}

template <class U>
void put_le(std::byte* out, U u) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::byte>((u >> (8 * i)) & 0xffu);
}

template <class T>
std::size_t write(std::span<std::byte> out, const T& v) {
  if constexpr (is_view<T>::value) {
    return reflexio::to_bytes(out, v);
  } else if constexpr (reflexio::reflexio_record<T>) {
    return reflexio::to_bytes(out, v);
  } else if constexpr (byte_range<T>) {
    const std::size_t n = std::ranges::size(v);
    if (n != 0) std::memcpy(out.data(), std::ranges::data(v), n);
    return n;
  } else if constexpr (std::is_enum_v<T>) {
    out[0] = static_cast<std::byte>(static_cast<std::underlying_type_t<T>>(v) & 0xff);
    return 1;
  } else if constexpr (std::is_same_v<T, bool>) {
    out[0] = std::byte{v ? std::uint8_t{1} : std::uint8_t{0}};
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    put_le(out.data(), static_cast<std::make_unsigned_t<T>>(v));
    return sizeof(T);
  } else if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    put_le(out.data(), std::bit_cast<U>(v));
    return sizeof(T);
  } else {
    put_le(out.data(), std::bit_cast<std::uint32_t>(v.template to<float>()));
    return 4;
  }
}

template <class T>
void write_at(std::span<std::byte> out, std::size_t& pos, const T& v) {
  pos += write(out.subspan(pos), v);
}

}  // namespace detail

template <class... Values>
std::vector<std::byte> make_buffer(Values&&... values) {
  const std::size_t total = (std::size_t{0} + ... + detail::size_of(std::as_const(values)));
  std::vector<std::byte> buffer(total);
  std::size_t pos = 0;
  (detail::write_at(std::span<std::byte>(buffer), pos, std::as_const(values)), ...);
  return buffer;
}

template <class... Values>
void append_to_buffer(std::vector<std::byte>& buffer, Values&&... values) {
  const std::size_t total = (std::size_t{0} + ... + detail::size_of(std::as_const(values)));
  if (total == 0) return;
  const std::size_t old = buffer.size();
  buffer.resize(old + total);
  std::size_t pos = old;
  (detail::write_at(std::span<std::byte>(buffer), pos, std::as_const(values)), ...);
}

}  // namespace app_utils::serial
