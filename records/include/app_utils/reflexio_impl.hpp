// app_utils/reflexio_impl.hpp -- the member descriptor class template and REFLEXIO_DEFINE.
// Included by the one source file that defines a record's descriptors (see reflexio.hpp), and
// by code that needs a descriptor's typed default or limits.
#pragma once

#include <app_utils/reflexio.hpp>
#include <app_utils/string_utils.hpp>
#include <app_utils/type_name.hpp>
#include <app_utils/yaml_utils.hpp>
#include <app_utils/smart_enum.hpp>
#include <units/units.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace reflexio::detail {

// True only for std::array with one-byte integral elements. std::array<uint8_t, 8> and
// std::array<char, 32> match; std::array<int, 3> does not, so as a reflected member it ends at the
// static_assert in kind_of.
template <class T>
struct is_byte_array : std::false_type {};
template <class E, std::size_t N>
  requires(std::is_integral_v<E> && sizeof(E) == 1)
struct is_byte_array<std::array<E, N>> : std::true_type {};

template <class M>
inline constexpr bool is_unit_v = std::is_base_of_v<units::detail::_unit, M>;

// The order of the tests matters. bool must come before the integral test, which would accept it
// too, and the char array before the general byte array for the same reason. The final
// static_assert depends on M, so it fires only when a member type matched nothing above.
template <class M>
consteval member_kind kind_of() {
  if constexpr (reflexio_record<M>) return member_kind::record;
  else if constexpr (std::is_same_v<M, units::byte_degree_t>) return member_kind::byte_angle;
  else if constexpr (is_unit_v<M>) return member_kind::unit;
  else if constexpr (std::is_same_v<M, float>) return member_kind::floating;
  else if constexpr (std::is_same_v<M, bool>) return member_kind::boolean;
  else if constexpr (std::is_integral_v<M>) return member_kind::integer;
  else if constexpr (enumatic::is_smart_enum_v<M>) return member_kind::smart_enum;
  else if constexpr (is_byte_array<M>::value && std::is_same_v<typename M::value_type, char>)
    return member_kind::name_text;
  else if constexpr (is_byte_array<M>::value) return member_kind::byte_table;
  else static_assert(sizeof(M) == 0, "no reflection for this member type");
}

// Shared refusal of a text that does not convert (same text whether set from a string or
// read from YAML).
[[noreturn]] void throw_text_refused(std::string_view text);

// Text -> value for scalar kinds. False: refused without a value change.
template <class M>
bool text_to_value(M& value, std::string_view text) {
  // The kind is a compile-time constant, so only the matching branch is instantiated and a type
  // needs only the conversion its own kind uses.
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::byte_angle) {
    // An empty text changes nothing; otherwise the angle's degrees text.
    if (text.empty()) return true;
    return app_utils::strutils::from_string(value, text);
  } else if constexpr (k == member_kind::smart_enum) {
    return enumatic::wrapper_t<M>::from_string(value, text);
  } else {
    return app_utils::strutils::from_string(value, text);
  }
}

// Display text of a value. Floats and units may be rounded here, so YAML output goes through
// exact_value_text instead. An integer is widened first, so a uint8_t of 65 reads "65" and not a
// character.
template <class M>
std::string value_text(const M& v) {
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::floating) return app_utils::strutils::to_string(v);
  else if constexpr (k == member_kind::unit || k == member_kind::byte_angle) return units::to_string(v);
  else if constexpr (k == member_kind::boolean) return v ? "true" : "false";
  else if constexpr (k == member_kind::integer) return std::to_string(static_cast<long long>(v));
  else if constexpr (k == member_kind::smart_enum) return std::string(enumatic::wrapper_t<M>::to_string(v));
  else if constexpr (k == member_kind::name_text) {
    // The text ends at the first NUL or at the end of the array, so an array filled to its last
    // element needs no terminator. With four elements, {'a','b','\0','x'} gives "ab" and
    // {'a','b','c','d'} gives "abcd".
    std::size_t n = 0;
    while (n < v.size() && v[n] != '\0') ++n;
    return std::string(v.data(), n);
  } else if constexpr (k == member_kind::byte_table) return yaml_utils::array_to_string(v);
  else return to_yaml_string(v);
}

// A saved file must load back to the same floats: the display text is written when it reads
// back exactly, otherwise the shortest number text that does (the display texts round to six
// decimals or eight digits).
template <class M>
std::string exact_value_text(const M& v) {
  std::string text = value_text(v);
  // The trial value starts as a copy of v, and the text is accepted only when parsing it succeeds
  // and restores the same bytes. Comparing bytes instead of using == tells -0.0 from 0.0 and lets
  // a NaN match itself.
  M back = v;
  if (text_to_value(back, text) && std::memcmp(&back, &v, sizeof(M)) == 0) return text;
  float number;
  // A unit quantity gives up its number as a float, the same number write_bytes stores, so the
  // text and byte forms carry equal precision.
  if constexpr (kind_of<M>() == member_kind::unit) number = v.template to<float>();
  else number = v;
  // Without a precision argument, to_chars writes the shortest digits that read back to the same
  // float. These need far fewer than 32 characters, so the error code is not examined.
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  // Whatever follows the first blank, the blank included, is the unit suffix and is kept. If the
  // display text of one third is "0.333333 m", the digits become "0.33333334" and the result
  // "0.33333334 m". A plain float has no blank and gets no suffix.
  const auto blank = text.find(' ');
  return std::string(digits, end) + (blank == std::string::npos ? std::string() : text.substr(blank));
}

// Only floats and units need the exact text; the other scalar kinds use their display text. A
// nested record is written with a skip function that leaves nothing out, because the outer
// record's mask has bits for its own members only.
template <class M>
void value_yaml(const M& v, std::ostream& out) {
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::floating || k == member_kind::unit) out << exact_value_text(v);
  else if constexpr (k == member_kind::name_text || k == member_kind::byte_table) yaml_utils::to_yaml(v, out);
  else if constexpr (k == member_kind::record)
    details::to_yaml(&v, M::members(), [](std::size_t) { return false; }, out);
  else out << value_text(v);
}

// Equality behind is_default and differs. Arrays are compared over their full length, so two names
// with the same text but different bytes after the NUL are unequal. Floats use ==, so 0.0 equals
// -0.0 and a NaN never equals its default.
template <class M>
bool equal(const M& a, const M& b) {
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::record) return !details::differs(&a, &b, M::members());
  else if constexpr (k == member_kind::name_text || k == member_kind::byte_table)
    return std::memcmp(a.data(), b.data(), a.size()) == 0;
  else if constexpr (k == member_kind::byte_angle)
    return static_cast<const typename M::base&>(a) == static_cast<const typename M::base&>(b);
  else return a == b;
}

// Size in the byte form, which can differ from sizeof(M): a smart enum takes one byte whatever its
// underlying type. The 0 for records is a placeholder, so a record's size has to come from its
// get_serial_size.
template <class M>
constexpr std::size_t serial_size_of() {
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::floating || k == member_kind::unit) return 4;
  else if constexpr (k == member_kind::boolean || k == member_kind::smart_enum ||
                     k == member_kind::byte_angle)
    return 1;
  else if constexpr (k == member_kind::integer) return sizeof(M);
  else if constexpr (k == member_kind::name_text || k == member_kind::byte_table) return std::tuple_size_v<M>;
  else return 0;  // records: computed from their members
}

// Writes without a bounds check, so dst must already have room for the whole member. Returns the
// bytes written, by which a caller can advance to the next member.
template <class M>
std::size_t write_bytes(std::byte* dst, const M& v) {
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::record) {
    // Returns here because the common return at the end would report 0 for a record.
    return details::write_members(dst, &v, M::members(), {});
  } else if constexpr (k == member_kind::floating || k == member_kind::integer) {
    app_utils::serial::put_le(dst, v);
  } else if constexpr (k == member_kind::unit) {
    app_utils::serial::put_le(dst, v.template to<float>());
  } else if constexpr (k == member_kind::boolean) {
    dst[0] = static_cast<std::byte>(v ? 1 : 0);
  } else if constexpr (k == member_kind::smart_enum) {
    // Only the low byte is stored, so enumerator values have to fit in one byte to survive a round
    // trip; with a wider underlying type, 0x0102 would be written as 0x02.
    dst[0] = static_cast<std::byte>(static_cast<std::underlying_type_t<M>>(v) & 0xff);
  } else if constexpr (k == member_kind::byte_angle) {
    dst[0] = std::byte{v.to_code()};
  } else {
    // The whole array is copied, including anything after a NUL, with no length prefix. This keeps
    // the member's size fixed, as serial_size_of promises.
    std::memcpy(dst, v.data(), v.size());
  }
  return serial_size_of<M>();
}

// Counterpart of write_bytes; the two must agree kind by kind. Only a nested record looks at
// available. For the other kinds the caller must first make sure that serial_size_of bytes are
// present at src.
template <class M>
std::size_t read_bytes(const std::byte* src, std::size_t available, M& v, std::string_view) {
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::record) {
    return details::from_bytes(std::span<const std::byte>(src, available), &v, M::members(), {},
                               app_utils::typeName<M>());
  } else if constexpr (k == member_kind::floating || k == member_kind::integer) {
    v = app_utils::serial::get_le<M>(src);
  } else if constexpr (k == member_kind::unit) {
    // The float goes straight into the quantity's own storage, with no unit conversion on the way.
    v.as_underlying_ref() = app_utils::serial::get_le<float>(src);
  } else if constexpr (k == member_kind::boolean) {
    // Any nonzero byte reads as true, although write_bytes emits only 0 or 1.
    v = std::to_integer<unsigned>(src[0]) != 0;
  } else if constexpr (k == member_kind::smart_enum) {
    v = static_cast<M>(std::to_integer<std::underlying_type_t<M>>(src[0]));
  } else if constexpr (k == member_kind::byte_angle) {
    // The uint8_t constructor takes the byte code, not degrees, which matches the to_code() value
    // written by write_bytes.
    v = units::byte_degree_t(std::to_integer<std::uint8_t>(src[0]));
  } else {
    std::memcpy(v.data(), src, v.size());
  }
  return serial_size_of<M>();
}

// The returned pointer stays valid for the whole process and must not be freed. An array name is
// built once per type, on the first call, for example "std::array<uint8_t, 8>".
template <class M>
const char* type_name_of() {
  constexpr member_kind k = kind_of<M>();
  if constexpr (k == member_kind::floating) return "float";
  else if constexpr (k == member_kind::boolean) return "bool";
  else if constexpr (k == member_kind::byte_angle) return "byte_degree_t";
  else if constexpr (k == member_kind::name_text || k == member_kind::byte_table) {
    // Never destroyed, as typeName's: made after the process's end was registered, it would go
    // before that end stops the threads that read it (app_utils/process_end.hpp).
    static const auto* const name = new std::string("std::array<" +
                                                    std::string(k == member_kind::name_text ? "char" : "uint8_t") +
                                                    ", " + std::to_string(std::tuple_size_v<M>) + ">");
    return name->c_str();
  } else {
    return app_utils::typeName<M>(true).data();  // lives for the process, ends with a NUL
  }
}

// Limit getter from a table expression: null for reflexio::none.
template <class M, class L>
constexpr auto limit_getter(L) -> const M* (*)() {
  using R = decltype(L{}());
  // The limit arrives as a captureless lambda, so its type alone is enough: L{}() evaluates the
  // table expression again without the argument. A row with reflexio::none yields a null getter,
  // which the descriptor reports as a null limit.
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, no_limit_t>) {
    return nullptr;
  } else {
    return []() -> const M* {
      // Built on the first call and kept, so the pointer stays valid. Delaying the conversion to M
      // also lets a descriptor be constant-initialized when that conversion cannot run at compile
      // time.
      static const M value = M(L{}());
      return &value;
    };
  }
}

}  // namespace reflexio::detail

namespace yaml_utils {
// Reads one value line into a scalar member of any reflected kind.
template <class T>
bool from_yaml(T& value, std::istream& in) {
  // The three-argument overload does the reading; the lambda only supplies the conversion, so YAML
  // and set_value_from_string accept the same texts.
  return from_yaml(value, in, [](T& v, std::string_view t) { return reflexio::detail::text_to_value(v, t); });
}
}  // namespace yaml_utils

namespace reflexio {

// Typed descriptor of one member of S, holding only constants: offset, default and limit getters.
// Each obj, a, b, src or dst passed as void* to the value operations must point to the start of an
// S, not to the member itself; the byte pointers are buffers.
template <class S, class M>
class member_descriptor_impl_t final : public member_descriptor_t {
 public:
  using record_type = S;
  using member_type = M;
  using limit_getter_t = const M* (*)();

  // constexpr is required because REFLEXIO_DEF_ declares the descriptors constinit. They are
  // therefore ready before any dynamic initialization runs, and M must be a type whose default can
  // be built at compile time.
  constexpr member_descriptor_impl_t(std::string_view name, std::string_view description,
                                     std::uint64_t member_offset, M default_value,
                                     limit_getter_t min_value_getter, limit_getter_t max_value_getter)
      : member_descriptor_t(name, description, member_offset, detail::kind_of<M>()),
        default_value(default_value),
        min_value_getter(min_value_getter),
        max_value_getter(max_value_getter) {}

  const M default_value;
  // Null when the table row gives reflexio::none, so test it before calling.
  // get_min_value_void_ptr and get_max_value_void_ptr do this.
  const limit_getter_t min_value_getter;
  const limit_getter_t max_value_getter;

  // Adds the member's byte offset to the record's address: with offset 8, the member is read at
  // obj + 8. The type is not checked, so a pointer to another record type would be misread.
  const M& value(const void* obj) const {
    return *reinterpret_cast<const M*>(static_cast<const char*>(obj) + m_member_offset);
  }
  M& value(void* obj) const { return *reinterpret_cast<M*>(static_cast<char*>(obj) + m_member_offset); }

  const void* get_value_void_ptr(const void* obj) const override { return &value(obj); }
  void* get_value_void_ptr(void* obj) const override { return &value(obj); }
  const void* get_min_value_void_ptr() const override {
    return min_value_getter ? static_cast<const void*>(min_value_getter()) : nullptr;
  }
  const void* get_max_value_void_ptr() const override {
    return max_value_getter ? static_cast<const void*>(max_value_getter()) : nullptr;
  }
  // For a smart enum, the address of its names table, which the caller must cast back to the right
  // type; null for the other kinds.
  const void* get_values_list_void_ptr() const override {
    if constexpr (detail::kind_of<M>() == member_kind::smart_enum) {
      return reinterpret_cast<const void*>(&enumatic::wrapper_t<M>::names);
    } else {
      return nullptr;
    }
  }
  // The standard lets hash_code change between runs of the program, so compare it only within one
  // process and never store it.
  std::size_t type_code() const override { return typeid(M).hash_code(); }
  const char* type_name() const override { return detail::type_name_of<M>(); }
  std::string default_as_string() const override { return detail::value_text(default_value); }
  std::string value_as_string(const void* obj) const override { return detail::value_text(value(obj)); }

  void set_value_from_string(void* obj, std::string_view text) const override {
    if constexpr (detail::kind_of<M>() == member_kind::record) {
      // A nested record's text is parsed as YAML. Members missing from the text keep their current
      // values; nothing is reset to defaults first.
      std::istringstream in{std::string(text)};
      details::from_yaml(&value(obj), M::members(), in, [](std::size_t) { return false; }, 0);
    } else {
      if (!detail::text_to_value(value(obj), text)) detail::throw_text_refused(text);
    }
  }
  void default_to_yaml(std::ostream& out) const override { detail::value_yaml(default_value, out); }
  void value_to_yaml(const void* obj, std::ostream& out) const override { detail::value_yaml(value(obj), out); }
  void set_value_from_yaml(void* obj, std::istream& in) const override {
    if constexpr (detail::kind_of<M>() == member_kind::record) {
      details::from_yaml(&value(obj), M::members(), in, [](std::size_t) { return false; }, 0);
    } else {
      yaml_utils::from_yaml(value(obj), in);
    }
  }
  // Both pointers are whole records of type S; only this member is assigned, and the rest of dst
  // is untouched.
  void copy_value(void* dst, const void* src) const override { value(dst) = value(src); }
  bool is_default(const void* obj) const override { return detail::equal(value(obj), default_value); }
  void set_to_default(void* obj) const override { value(obj) = default_value; }
  std::size_t offset() const override { return m_member_offset; }
  bool differs(const void* a, const void* b) const override { return !detail::equal(value(a), value(b)); }
  std::size_t serial_size() const override {
    // Called with the default empty mask, so a nested record counts all its members. An outer mask
    // can drop the nested record only as a whole.
    if constexpr (detail::kind_of<M>() == member_kind::record) return M::get_serial_size();
    else return detail::serial_size_of<M>();
  }
  std::size_t to_bytes(std::byte* dst, std::size_t capacity, const void* obj) const override {
    // Only the record branch uses capacity. For the other kinds the caller must have checked for
    // serial_size() bytes beforehand.
    if constexpr (detail::kind_of<M>() == member_kind::record)
      return details::to_bytes(std::span<std::byte>(dst, capacity), &value(obj), M::members(), {});
    else return detail::write_bytes(dst, value(obj));
  }
  std::size_t write_bytes(std::byte* dst, const void* obj) const override {
    return detail::write_bytes(dst, value(obj));
  }
  std::size_t from_bytes(const std::byte* src, std::size_t available, void* obj) const override {
    return detail::read_bytes(src, available, value(obj), m_name);
  }
};

}  // namespace reflexio

// ---- descriptor definitions (one source file per record) ---------------------------------

#define REFLEXIO_SELF_ REFLEXIO_CAT(reflexio_define_self_, __LINE__)

// Defines one descriptor from one X row. The type is taken by decltype from the member because it
// stands before the declared name, where the record's scope does not apply yet. The initializer
// follows that name, so defaults and limits are looked up inside the class. The row (float, gain,
// (0.5f), reflexio::none, (1.0f)) gives the name "gain", a default of 0.5f, a null minimum getter
// and a maximum getter yielding 1.0f.
#define REFLEXIO_DEF_(type, name, def, mn, mx, desc)                                          \
  constinit const ::reflexio::member_descriptor_impl_t<                                         \
      ::reflexio::defs_::REFLEXIO_SELF_, decltype(::reflexio::defs_::REFLEXIO_SELF_::name)>     \
      reflexio::defs_::REFLEXIO_SELF_::__##name##_descr{                                        \
          #name,                                                                                \
          desc,                                                                                 \
          offsetof(::reflexio::defs_::REFLEXIO_SELF_, name),                                    \
          decltype(::reflexio::defs_::REFLEXIO_SELF_::name) def,                                \
          ::reflexio::detail::limit_getter<decltype(::reflexio::defs_::REFLEXIO_SELF_::name)>(  \
              [] { return mn; }),                                                               \
          ::reflexio::detail::limit_getter<decltype(::reflexio::defs_::REFLEXIO_SELF_::name)>(  \
              [] { return mx; })};
// Emits the descriptor's address followed by a comma, in row order. A descriptor's position in
// s_member_var_register is therefore its member index and mask bit, and reordering rows changes
// the byte form.
#define REFLEXIO_REG_(type, name, def, mn, mx, desc) &::reflexio::defs_::REFLEXIO_SELF_::__##name##_descr,

// At global scope in the record's one source file, with S fully qualified. Types, defaults and
// limits in the table are looked up as in the record's own class. Every expansion of one
// REFLEXIO_DEFINE shares the line number that names its record alias.
#define REFLEXIO_DEFINE(S, TABLE)                                                               \
  namespace reflexio::defs_ {                                                                   \
  using REFLEXIO_SELF_ = S;                                                                     \
  }                                                                                             \
  TABLE(REFLEXIO_DEF_, REFLEXIO_NOTHING_)                                                       \
  constinit const ::std::array<const ::reflexio::member_descriptor_t*, S::member_count>         \
      reflexio::defs_::REFLEXIO_SELF_::s_member_var_register{                                   \
          {TABLE(REFLEXIO_REG_, REFLEXIO_NOTHING_)}};
