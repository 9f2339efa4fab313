#pragma once
// The one conversion of 8-bit unsigned values (node ids, packet ids, one-byte record
// members): they cross to Python as single characters. In, a one-character str of code
// point 0..255 or a bytes/bytearray of one byte; out, a bytes object of length 1, also for
// 0. Every binding source that takes or returns such a value uses zelk::byte_char.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace zelk {

struct byte_char {
  std::uint8_t value = 0;
};

}  // namespace zelk

namespace pybind11::detail {

template <>
class type_caster<zelk::byte_char> {
 public:
  static constexpr auto name = const_name("str");

  // The character rule is pybind11's own for char, errors and their texts included; like
  // it, the refusals of None, empty and multi-character texts surface when the value is
  // taken, after the overload has been chosen.
  bool load(handle src, bool convert) { return m_char.load(src, convert); }

  template <typename T_>
  using cast_op_type = zelk::byte_char;
  operator zelk::byte_char() {
    return zelk::byte_char{static_cast<std::uint8_t>(cast_op<char>(m_char))};
  }

  static handle cast(zelk::byte_char v, return_value_policy, handle) {
    const char c = static_cast<char>(v.value);
    PyObject* b = PyBytes_FromStringAndSize(&c, 1);
    if (b == nullptr) throw error_already_set();
    return b;
  }

 private:
  make_caster<char> m_char;
};

}  // namespace pybind11::detail
