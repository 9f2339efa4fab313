// app_utils/serial_buffer.hpp -- packet payloads: values laid end to end in their byte forms.
//   app_utils::serial::make_buffer(values...) -> std::vector<std::byte>   one allocation
//   app_utils::serial::append_to_buffer(buffer, values...)                grows once
//   app_utils::serial::byte_size(value) / write_value(out, value)         one value, for writers
//     that size and check their own output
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

}  // namespace detail

// Bytes of one value's payload form.
template <class T>
std::size_t byte_size(const T& v) {
  if constexpr (detail::is_view<T>::value) return reflexio::masked_serial_size(v);
  else if constexpr (reflexio::reflexio_record<T>) return T::get_serial_size();
  else if constexpr (detail::byte_range<T>) return std::ranges::size(v);
  else if constexpr (std::is_enum_v<T> || std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
  else if constexpr (detail::unit_like<T>) return 4;
  else static_assert(sizeof(T) == 0, "no byte form for this payload value");
}

// Writes one value's payload form; `out` must already hold byte_size(v) bytes.
template <class T>
std::size_t write_value(std::span<std::byte> out, const T& v) {
  if constexpr (detail::is_view<T>::value) {
    return reflexio::details::write_masked(out, v);
  } else if constexpr (reflexio::reflexio_record<T>) {
    return reflexio::details::write_members(out.data(), &v, T::members(), {});
  } else if constexpr (detail::byte_range<T>) {
    const std::size_t n = std::ranges::size(v);
    if (n != 0) std::memcpy(out.data(), std::ranges::data(v), n);
    return n;
  } else if constexpr (std::is_enum_v<T>) {
    out[0] = static_cast<std::byte>(static_cast<std::underlying_type_t<T>>(v) & 0xff);
    return 1;
  } else if constexpr (std::is_same_v<T, bool>) {
    out[0] = std::byte{v ? std::uint8_t{1} : std::uint8_t{0}};
    return 1;
  } else if constexpr (std::is_arithmetic_v<T>) {
    put_le(out.data(), v);
    return sizeof(T);
  } else {
    put_le(out.data(), v.template to<float>());
    return 4;
  }
}

template <class... Values>
void append_to_buffer(std::vector<std::byte>& buffer, Values&&... values) {
  const std::size_t total = (std::size_t{0} + ... + byte_size(std::as_const(values)));
  if (total == 0) return;
  std::size_t pos = buffer.size();
  buffer.resize(pos + total);
  const std::span<std::byte> out(buffer);
  ((pos += write_value(out.subspan(pos), std::as_const(values))), ...);
}

// Growing an empty vector by the exact total is the one allocation.
template <class... Values>
std::vector<std::byte> make_buffer(Values&&... values) {
  std::vector<std::byte> buffer;
  append_to_buffer(buffer, values...);
  return buffer;
}

}  // namespace app_utils::serial
