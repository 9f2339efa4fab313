// app_utils/reflexio.hpp -- record reflection: member descriptors, record base, byte form.
//
// A record is a plain structure described by ONE table, an X-macro, from which its members,
// their defaults and their descriptors are all generated:
//
/*
   // my_record.hpp
   #define MY_RECORD_MEMBERS(X, R)                                                          \
     X(float,                  gain,  (0.5f), reflexio::none, (1.0f),     "loop gain")        \
     X(uint8_t,                node,  (1),    (0),            reflexio::none, "node id")      \
     X((std::array<char, 32>), label, (),     reflexio::none, reflexio::none, "")             \
     R((std::array<int, 3>),   spare, ({1, 2, 3}))                                            \
     X(other_record_t,         inner, (),     reflexio::none, reflexio::none, "nested record")

   struct my_record_t : reflexio::ReflexioStructBase<my_record_t, 4> {
     REFLEXIO_MEMBERS(my_record_t, MY_RECORD_MEMBERS)
   };

   // my_record.cpp: exactly one source file per record, at global scope, S fully qualified
   #include <app_utils/reflexio_impl.hpp>
   REFLEXIO_DEFINE(zelk::my_record_t, MY_RECORD_MEMBERS)

*/
// Row X(type, name, (default), min, max, "description") is one reflected member:
//   type     the member type; put it in parentheses when it contains a comma;
//   default  constructor arguments in parentheses: (5), (), ({1, 2}), (FaultType::NoFault);
//   min/max  reflexio::none, or an expression (in parentheses if it has a comma) converted to
//            the member type; reported by the descriptor, never enforced;
//   description  a string literal, may be "".
// Names in rows are looked up as inside the record's class (its namespace included).
// byte_degree_t members take degrees as (degree_t(90)): a plain number would be a byte code.
// Row R(type, name, (default)) is storage kept in the object but not reflected (no index,
// no mask bit, not in the byte or text forms); it keeps later members at their offsets.
// Rows are members in declaration order: the row position among X rows is the member index,
// i.e. the mask bit and the order of the byte and YAML forms. The base's N must equal the
// number of X rows (checked at compile time).
//
// The generated names follow the record conventions: S::__<name>_descr is the constant
// descriptor of member <name>, S::s_member_var_register the table of all descriptors in order.
// Code that needs the member types themselves (for instance the Python binding keeping its own
// per-member operations in a side table keyed by descriptor address) walks the typed
// descriptors with S::for_each_descriptor(f): f gets each member_descriptor_impl_t<S, M>,
// whose member_type is M.
#pragma once

#include <app_utils/exception.hpp>
#include <app_utils/type_name.hpp>

#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace reflexio {

// What a member is, for callers that treat whole nested records differently from scalars
// (the YAML reader) or that keep side tables per member kind (the Python binding).
enum class member_kind : std::uint8_t {
  floating,   // float
  unit,       // unit quantity
  boolean,    // bool
  integer,    // uint8/uint16/uint32/int16 and other integers
  smart_enum,
  byte_angle,
  name_text,  // std::array<char, N>
  byte_table, // std::array<uint8_t, N>
  record,     // nested reflected record
};

class member_descriptor_t {
 public:
  constexpr member_descriptor_t(std::string_view name, std::string_view description,
                                std::uint64_t member_offset, member_kind kind) noexcept
      : m_name(name), m_description(description), m_member_offset(member_offset), m_kind(kind) {}
  member_descriptor_t(const member_descriptor_t&) = delete;
  member_descriptor_t& operator=(const member_descriptor_t&) = delete;

  virtual ~member_descriptor_t() = default;
  virtual const void* get_value_void_ptr(const void* obj) const = 0;
  virtual void* get_value_void_ptr(void* obj) const = 0;
  virtual const void* get_min_value_void_ptr() const = 0;
  virtual const void* get_max_value_void_ptr() const = 0;
  virtual const void* get_values_list_void_ptr() const = 0;
  virtual std::size_t type_code() const = 0;
  virtual const char* type_name() const = 0;
  virtual std::string default_as_string() const = 0;
  virtual std::string value_as_string(const void* obj) const = 0;
  virtual void set_value_from_string(void* obj, std::string_view text) const = 0;
  virtual void default_to_yaml(std::ostream& out) const = 0;
  virtual void value_to_yaml(const void* obj, std::ostream& out) const = 0;
  virtual void set_value_from_yaml(void* obj, std::istream& in) const = 0;
  virtual void copy_value(void* dst, const void* src) const = 0;
  virtual bool is_default(const void* obj) const = 0;
  virtual void set_to_default(void* obj) const = 0;
  virtual std::size_t offset() const = 0;
  virtual bool differs(const void* a, const void* b) const = 0;
  virtual std::size_t serial_size() const = 0;
  // Writes the member's byte form; a nested record first checks that `capacity` holds it.
  virtual std::size_t to_bytes(std::byte* dst, std::size_t capacity, const void* obj) const = 0;
  // Writes the member's byte form; `dst` must already hold serial_size() bytes.
  virtual std::size_t write_bytes(std::byte* dst, const void* obj) const = 0;
  virtual std::size_t from_bytes(const std::byte* src, std::size_t available, void* obj) const = 0;

  // The name is a view of a NUL-terminated literal that lives for the whole program.
  constexpr std::string_view name() const noexcept { return m_name; }
  constexpr std::string_view description() const noexcept { return m_description; }
  constexpr member_kind kind() const noexcept { return m_kind; }

 protected:
  std::string_view m_name;
  std::string_view m_description;
  std::uint64_t m_member_offset;
  member_kind m_kind;
};

template <class S, class M>
class member_descriptor_impl_t;

using members_t = std::span<const member_descriptor_t* const>;

// Limit marker of the record tables: the member has no such limit.
struct no_limit_t {};
inline constexpr no_limit_t none{};

namespace details {

// Non-owning "is member i left out" test over a mask, without allocation.
class mask_ref {
 public:
  constexpr mask_ref() noexcept = default;
  template <std::size_t N>
  mask_ref(const std::bitset<N>& bits) noexcept  // NOLINT: implicit by design
      : m_bits(&bits), m_test(&test<N>) {}
  bool operator()(std::size_t i) const { return m_test != nullptr && m_test(m_bits, i); }

 private:
  template <std::size_t N>
  static bool test(const void* bits, std::size_t i) {
    return static_cast<const std::bitset<N>*>(bits)->test(i);
  }
  const void* m_bits = nullptr;
  bool (*m_test)(const void*, std::size_t) = nullptr;
};

std::size_t serial_size(members_t members, mask_ref skip);
// Checks that `out` holds the included members, then writes them.
std::size_t to_bytes(std::span<std::byte> out, const void* obj, members_t members, mask_ref skip);
// Writes the included members; `out` must already hold serial_size(members, skip) bytes.
std::size_t write_members(std::byte* out, const void* obj, members_t members, mask_ref skip);
std::size_t from_bytes(std::span<const std::byte> in, void* obj, members_t members, mask_ref skip,
                       std::string_view type_name);
bool differs(const void* a, const void* b, members_t members);
bool is_default(const void* obj, members_t members, const void* defaults);
std::vector<std::string_view> non_default_values(const void* obj, members_t members, mask_ref skip);
bool has_all_default_values(const void* obj, members_t members, mask_ref skip);
std::size_t member_index_at(members_t members, std::size_t offset, std::string_view type_name);

std::ostream& to_yaml(const void* obj, members_t members, const std::function<bool(std::size_t)>& skip,
                      std::ostream& out);
std::istream& from_yaml(void* obj, members_t members, std::istream& in,
                        const std::function<bool(std::size_t)>& skip, int first_line);
std::string get_docstring(members_t members);
std::string differences(const void* a, const void* b, members_t members,
                        const std::function<bool(std::size_t)>& skip);
std::string to_yaml_string(const void* obj, members_t members, mask_ref skip);

template <std::size_t N>
std::function<bool(std::size_t)> skip_fn(const std::bitset<N>& mask) {
  return [&mask](std::size_t i) { return mask.test(i); };
}

}  // namespace details

// Base of every record T with N reflected members; holds no data.
template <class T, std::size_t N>
struct ReflexioStructBase {
  static constexpr std::size_t member_count = N;
  using mask_t = std::bitset<N>;

  static members_t members() noexcept { return T::s_member_var_register; }

  // Bytes of the included members (not counting a mask prefix).
  static std::size_t get_serial_size(const mask_t& mask = {}) {
    return details::serial_size(members(), mask);
  }

  // All bits set except those of the named members: selects exactly these members.
  template <class... M>
  static mask_t make_vars_mask(M T::*... member) {
    mask_t m;
    if constexpr (sizeof...(M) > 0) {
      const T probe{};
      const auto* base = reinterpret_cast<const char*>(&probe);
      ((m.set(details::member_index_at(
           members(), static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) - base),
           app_utils::typeName<T>()))),
       ...);
    }
    return ~m;
  }

  bool has_all_default_values(const mask_t& mask = {}) const {
    return details::has_all_default_values(self(), members(), mask);
  }
  std::vector<std::string_view> non_default_values(const mask_t& mask = {}) const {
    return details::non_default_values(self(), members(), mask);
  }
  std::string differences(const T& other, const mask_t& mask = {}) const {
    return details::differences(self(), &other, members(), details::skip_fn(mask));
  }

  friend bool operator==(const T& a, const T& b) { return !details::differs(&a, &b, members()); }
  friend bool operator!=(const T& a, const T& b) { return details::differs(&a, &b, members()); }

 private:
  const void* self() const noexcept { return static_cast<const T*>(this); }
};

template <class T>
concept reflexio_record = requires {
  T::member_count;
  T::s_member_var_register;
} && std::is_base_of_v<ReflexioStructBase<T, T::member_count>, T>;

template <reflexio_record T>
using mask_t = std::bitset<T::member_count>;

// Writes the included members, in order, at the start of `out`; returns the bytes written.
template <reflexio_record T>
std::size_t to_bytes(std::span<std::byte> out, const T& obj, const mask_t<T>& mask = {}) {
  return details::to_bytes(out, &obj, T::members(), mask);
}

// Reads the included members from `in`; returns the bytes consumed. Throws
// PartialDeserializationException when the input ends before an included member and
// CorruptedDeserializationException when it ends inside one; members read before stay.
template <reflexio_record T>
std::size_t from_bytes(std::span<const std::byte> in, T& obj, const mask_t<T>& mask = {}) {
  return details::from_bytes(in, &obj, T::members(), mask, app_utils::typeName<T>());
}

// YAML text of the record's members; members whose mask bit is set are left out.
template <reflexio_record T>
std::ostream& to_yaml(const T& obj, std::ostream& out, const mask_t<T>& mask = {}) {
  return details::to_yaml(&obj, T::members(), details::skip_fn(mask), out);
}

// Reads YAML text: members present overwrite, absent ones keep their values, members whose
// mask bit is set are accepted and not read. `first_line` is the line count before the text.
template <reflexio_record T>
std::istream& from_yaml(T& obj, std::istream& in, const mask_t<T>& mask = {}, int first_line = 0) {
  return details::from_yaml(&obj, T::members(), in, details::skip_fn(mask), first_line);
}

template <reflexio_record T>
std::string to_yaml_string(const T& obj, const mask_t<T>& mask = {}) {
  return details::to_yaml_string(&obj, T::members(), mask);
}

template <reflexio_record T>
std::string get_docstring() {
  return details::get_docstring(T::members());
}

}  // namespace reflexio

namespace app_utils::serial {

// Little-endian bytes of an integer or floating-point value, whatever the host's byte order.
template <class T>
void put_le(std::byte* out, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    put_le(out, std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(v));
  } else {
    const auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::byte>((u >> (8 * i)) & 0xffu);
  }
}

template <class T>
T get_le(const std::byte* in) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::bit_cast<T>(get_le<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(in));
  } else {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (std::to_integer<U>(in[i]) << (8 * i)));
    return static_cast<T>(u);
  }
}

// Fills `bits` from up to ceil(N/8) bytes, least significant bit first; returns the bytes used.
template <std::size_t N>
std::size_t from_bytes(const std::byte* in, std::size_t n, std::bitset<N>& bits) {
  bits.reset();
  const std::size_t used = n < (N + 7) / 8 ? n : (N + 7) / 8;
  for (std::size_t i = 0; i < N && i / 8 < used; ++i)
    if ((std::to_integer<unsigned>(in[i / 8]) >> (i % 8)) & 1u) bits.set(i);
  return used;
}

// Writes ceil(N/8) mask bytes, least significant bit first; returns the bytes written.
template <std::size_t N>
std::size_t to_bytes(std::byte* out, const std::bitset<N>& bits) {
  constexpr std::size_t n = (N + 7) / 8;
  for (std::size_t b = 0; b < n; ++b) {
    unsigned v = 0;
    for (std::size_t i = b * 8; i < N && i < b * 8 + 8; ++i)
      if (bits.test(i)) v |= 1u << (i % 8);
    out[b] = static_cast<std::byte>(v);
  }
  return n;
}

}  // namespace app_utils::serial

// ---- table expansion -------------------------------------------------------------------

// Removes one pair of enclosing parentheses if present: (a, b) -> a, b; a -> a.
#define REFLEXIO_DEPAREN(X) REFLEXIO_DEPAREN_ESC_(REFLEXIO_DEPAREN_ISH_ X)
#define REFLEXIO_DEPAREN_ISH_(...) REFLEXIO_DEPAREN_ISH_ __VA_ARGS__
#define REFLEXIO_DEPAREN_ESC_(...) REFLEXIO_DEPAREN_ESC2_(__VA_ARGS__)
#define REFLEXIO_DEPAREN_ESC2_(...) REFLEXIO_DEPAREN_VAN_##__VA_ARGS__
#define REFLEXIO_DEPAREN_VAN_REFLEXIO_DEPAREN_ISH_

#define REFLEXIO_CAT_(a, b) a##b
#define REFLEXIO_CAT(a, b) REFLEXIO_CAT_(a, b)

#define REFLEXIO_FIELD_(type, name, def, mn, mx, desc) \
  REFLEXIO_DEPAREN(type) name = ::std::type_identity_t<REFLEXIO_DEPAREN(type)> def;
#define REFLEXIO_RAW_FIELD_(type, name, def) \
  REFLEXIO_DEPAREN(type) name = ::std::type_identity_t<REFLEXIO_DEPAREN(type)> def;
#define REFLEXIO_DECL_(type, name, def, mn, mx, desc) \
  static const ::reflexio::member_descriptor_impl_t<reflexio_self_t, REFLEXIO_DEPAREN(type)> __##name##_descr;
#define REFLEXIO_COUNT_(type, name, def, mn, mx, desc) +1
#define REFLEXIO_VISIT_(type, name, def, mn, mx, desc) f(__##name##_descr);
#define REFLEXIO_NOTHING_(...)

// Inside the record's class body: the members, the descriptor declarations and the table.
#define REFLEXIO_MEMBERS(S, TABLE)                                                          \
  using reflexio_self_t = S;                                                                \
  TABLE(REFLEXIO_FIELD_, REFLEXIO_RAW_FIELD_)                                               \
  TABLE(REFLEXIO_DECL_, REFLEXIO_NOTHING_)                                                  \
  static constexpr std::size_t reflexio_table_rows_ = 0 TABLE(REFLEXIO_COUNT_, REFLEXIO_NOTHING_); \
  static_assert(reflexio_table_rows_ == member_count,                                       \
                "the record table and the base's member count differ");                     \
  static const ::std::array<const ::reflexio::member_descriptor_t*, member_count> s_member_var_register; \
  /* Calls f with each typed descriptor in order (needs reflexio_impl.hpp where it is used). */ \
  template <class F>                                                                        \
  static void for_each_descriptor(F&& f) {                                                  \
    TABLE(REFLEXIO_VISIT_, REFLEXIO_NOTHING_)                                               \
  }
