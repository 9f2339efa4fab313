// app_utils/type_name.hpp
//   app_utils::parseTypeName(mangled, strip_namespace) -> std::string_view (lives for the process)
//   app_utils::typeName<T>(strip_namespace = false)   -> std::string_view (the same)
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace app_utils {

// Readable form of a run-time type name. The readable texts are kept once per distinct
// name and never freed: the views stay valid and end with a NUL.
std::string_view parseTypeName(std::string_view name, bool strip_namespace);

namespace detail {
// Some compilers mark type names local to a file with a leading '*'.
inline std::string_view mangledName(const std::type_info& type) {
  std::string_view name = type.name();
  if (!name.empty() && name.front() == '*') name.remove_prefix(1);
  return name;
}
}  // namespace detail

template <class T>
std::string_view typeName(bool strip_namespace = false) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::uint8_t>) return "uint8_t";
  else if constexpr (std::is_same_v<U, std::int8_t>) return "int8_t";
  else if constexpr (std::is_same_v<U, std::uint16_t>) return "uint16_t";
  else if constexpr (std::is_same_v<U, std::int16_t>) return "int16_t";
  else if constexpr (std::is_same_v<U, std::uint32_t>) return "uint32_t";
  else if constexpr (std::is_same_v<U, std::int32_t>) return "int32_t";
  else if constexpr (std::is_same_v<U, std::uint64_t>) return "uint64_t";
  else if constexpr (std::is_same_v<U, std::int64_t>) return "int64_t";
  else {
    // Looked up once per type: record reading names its type on every call.
    static const std::string_view full = parseTypeName(detail::mangledName(typeid(U)), false);
    static const std::string_view bare = parseTypeName(detail::mangledName(typeid(U)), true);
    return strip_namespace ? bare : full;
  }
}

}  // namespace app_utils
