#pragma once
// Texts leave the module as str decoded with replacement: what a device sends (names,
// versions, shell replies) is outside input, and a byte that is no UTF-8 becomes U+FFFD
// instead of a UnicodeDecodeError that loses the whole answer. Every binding source sees this
// first (the build includes it before anything else), so no std::string crosses another way.
#include <pybind11/pybind11.h>

#include <string>

namespace pybind11::detail {

template <>
struct type_caster<std::string> : string_caster<std::string, false> {
  using string_caster<std::string, false>::cast;
  static handle cast(const std::string& src, return_value_policy, handle) {
    PyObject* s = PyUnicode_DecodeUTF8(src.data(), static_cast<ssize_t>(src.size()), "replace");
    if (s == nullptr) throw error_already_set();
    return s;
  }
};

}  // namespace pybind11::detail
