// app_utils/make_string.hpp
//   app_utils::make_string(pieces...) -> std::string   message text with the spacing rule
//   app_utils::needs_space_before(char), app_utils::needs_space_after(char)
// Pieces: text literals, std::string_view, char (these three are examined for spacing),
// std::string, const char*, bool, integers, floats, std::atomic counters, std::chrono
// durations, exceptions (their what()), pointers, byte lists (hex), other ranges (", "
// joined) and any type with an operator<< found by ADL (units, smart enums, records).
#pragma once

#include <app_utils/type_name.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <ostream>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace app_utils {

constexpr bool needs_space_before(char c) noexcept {
  switch (c) {
    case '\t': case '\n': case ' ': case '"': case '\'': case ')':
    case ',': case '.': case ':': case ';': case ']': case '}':
      return false;
    default:
      return true;
  }
}

constexpr bool needs_space_after(char c) noexcept {
  switch (c) {
    case '\t': case '\n': case ' ': case '"': case '\'': case '(': case '[': case '{':
      return false;
    default:
      return true;
  }
}

namespace detail {

// Owns the text stream of one message; kept out of line so that <sstream> stays out of
// every including file.
class MessageBuilder {
 public:
  MessageBuilder();
  ~MessageBuilder();
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  std::ostream& os() noexcept { return *m_os; }
  // Writes the blank between the previous piece and the next one when both allow it.
  void separate(bool blank_before_ok, bool blank_after_ok);
  std::string str() const;

  void put(std::string_view text);
  void put_cstr(const char* text);  // a null pointer fails the stream
  void put_bool(bool value);
  void put_duration_ns(long long ns);
  void put_byte(unsigned value);
  void put_pointer(std::string_view type_name, const void* address);
  void put_list_separator();

 private:
  std::ostream* m_os;
  bool m_first = true;
  bool m_prev_blank_after = false;
};

template <class T>
using piece_t = std::remove_cvref_t<T>;

template <class T>
inline constexpr bool is_char_array_v =
    std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <class T>
concept duration_like = requires(const T& d) {
  typename T::rep;
  typename T::period;
  { d.count() } -> std::convertible_to<typename T::rep>;
  T::period::num;
  T::period::den;
};

template <class T>
concept atomic_like = requires(const T& a) {
  a.load();
  a.is_lock_free();
  typename T::value_type;
};

template <class T>
concept streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
concept range_like = requires(const T& r) {
  std::begin(r);
  std::end(r);
};

template <class T>
inline constexpr bool is_byte_v = std::is_same_v<std::remove_cv_t<T>, std::byte>;

template <class T>
long long duration_to_ns(const T& d) {
  using P = typename T::period;
  // Whole nanoseconds; the ratio of every duration we print divides 1e9 or is a multiple of it.
  constexpr long long num = static_cast<long long>(P::num);
  constexpr long long den = static_cast<long long>(P::den);
  if constexpr ((1000000000LL * num) % den == 0) {
    // Beyond the range of nanoseconds (a "never" or "long ago" mark): the nearest end of it.
    long long ns = 0;
    if (__builtin_mul_overflow(static_cast<long long>(d.count()), 1000000000LL * num / den, &ns))
      return d.count() < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    return ns;
  } else {
    return static_cast<long long>(static_cast<long double>(d.count()) * 1e9L * num / den);
  }
}

template <class T>
void write_piece(MessageBuilder& b, const T& v);

template <class R>
void write_range(MessageBuilder& b, const R& r) {
  bool first = true;
  for (const auto& e : r) {
    if constexpr (is_byte_v<std::remove_cvref_t<decltype(e)>>) {
      b.put_byte(static_cast<unsigned>(e));
    } else {
      if (!first) b.put_list_separator();
      write_piece(b, e);
    }
    first = false;
  }
  if constexpr (is_byte_v<std::remove_cvref_t<decltype(*std::begin(r))>>) {
    b.os() << std::hex;
  }
}

template <class T>
void write_piece(MessageBuilder& b, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    b.put(v);
  } else if constexpr (std::is_same_v<T, char>) {
    b.put(std::string_view(&v, 1));
  } else if constexpr (std::is_same_v<T, bool>) {
    b.put_bool(v);
  } else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char>) {
    b.os() << static_cast<int>(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    b.os() << v;
  } else if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_same_v<P, char>) {
      b.put_cstr(v);
    } else if constexpr (std::is_polymorphic_v<P>) {
      if (v == nullptr) {
        b.put_pointer(parseTypeName(typeid(T).name(), false), nullptr);
      } else {
        b.put_pointer(parseTypeName(typeid(*v).name(), false), static_cast<const void*>(v));
      }
    } else {
      b.os() << static_cast<const void*>(v);
    }
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    b.put_cstr(v.what());
  } else if constexpr (duration_like<T>) {
    b.put_duration_ns(duration_to_ns(v));
  } else if constexpr (atomic_like<T>) {
    write_piece(b, v.load());
  } else if constexpr (streamable<T>) {
    b.os() << v;
  } else if constexpr (range_like<T>) {
    write_range(b, v);
  } else if constexpr (std::is_enum_v<T>) {
    b.os() << static_cast<long long>(v);
  } else {
    static_assert(sizeof(T) == 0, "make_string: no text form for this kind of piece");
  }
}

// Spacing answers of one piece: {blank allowed before, blank allowed after}.
template <class T>
constexpr std::pair<bool, bool> spacing_of(const T& v) {
  if constexpr (is_char_array_v<T>) {
    std::size_t n = 0;
    while (n < std::extent_v<T> && v[n] != '\0') ++n;
    if (n == 0) return {true, false};
    return {needs_space_before(v[0]), needs_space_after(v[n - 1])};
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    if (v.empty()) return {true, false};
    return {needs_space_before(v.front()), needs_space_after(v.back())};
  } else if constexpr (std::is_same_v<T, char>) {
    return {needs_space_before(v), needs_space_after(v)};
  } else {
    return {true, true};
  }
}

template <class T>
void add_piece(MessageBuilder& b, const T& v) {
  auto [before, after] = spacing_of(v);
  b.separate(before, after);
  if constexpr (is_char_array_v<T>) {
    std::size_t n = 0;
    while (n < std::extent_v<T> && v[n] != '\0') ++n;
    b.put(std::string_view(v, n));
  } else {
    write_piece(b, v);
  }
}

}  // namespace detail

template <class... Pieces>
std::string make_string(Pieces&&... pieces) {
  detail::MessageBuilder builder;
  (detail::add_piece(builder, static_cast<const std::remove_reference_t<Pieces>&>(pieces)), ...);
  return builder.str();
}

}  // namespace app_utils
