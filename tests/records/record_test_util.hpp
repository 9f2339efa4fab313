/*
 * Turns test records into comparable text. Hex literals pass through from_hex, records through
 * bytes_of, and to_hex renders both as lower-case digits, so a failed comparison prints readable
 * bytes. A mask given to the writer has to be given again to the reader, because these byte forms
 * hold members only. object_image copies memory instead, padding included.
 */
#pragma once
// Small helpers shared by the record tests: hex text <-> bytes, whole-record byte forms.
#include <app_utils/reflexio_impl.hpp>
#include <app_utils/reflexio_view.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace rectest {

inline std::vector<std::byte> from_hex(std::string_view hex) {
  std::vector<std::byte> out;
  // Digits pair up across separators, high half first; hi is -1 while no half is pending, and a
  // digit left alone at the end is dropped.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // blanks and separators
    if (hi < 0) hi = v;
    else { out.push_back(std::byte(hi * 16 + v)); hi = -1; }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::byte>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[std::to_integer<int>(b) >> 4];
    s += digits[std::to_integer<int>(b) & 15];
  }
  return s;
}

inline std::string to_hex(std::string_view spaced) { return to_hex(from_hex(spaced)); }

template <typename T>
std::vector<std::byte> bytes_of(const T& obj, const typename T::mask_t& mask = {}) {
  std::vector<std::byte> out(obj.get_serial_size(mask));
  const size_t n = reflexio::to_bytes(std::span<std::byte>(out), obj, mask);
  out.resize(n);
  return out;
}

template <typename T>
T from_bytes_of(const std::vector<std::byte>& in, const typename T::mask_t& mask = {}) {
  T obj;
  reflexio::from_bytes(std::span<const std::byte>(in), obj, mask);
  return obj;
}

template <typename T>
std::string yaml_of(const T& obj) {
  return reflexio::to_yaml_string(obj);
}

template <typename T>
void read_yaml(T& obj, const std::string& text) {
  std::istringstream is(text);
  // A mask with all bits clear leaves no member out.
  reflexio::from_yaml(obj, is, typename T::mask_t{}, 0);
}

template <typename T>
std::vector<std::byte> object_image(const T& obj) {
  std::vector<std::byte> out(sizeof(T));
  std::memcpy(out.data(), static_cast<const void*>(&obj), sizeof(T));
  return out;
}

}  // namespace rectest
