// app_utils/enum_bitset.hpp
//   app_utils::EnumBitset<E>  set of smart-enum flags in one 64-bit word (bit v for value v)
//   EnumBitset<E>::all(), none(), {a, b}, test(e), any(), set(e), reset(e), bits(), |, &, ==
#pragma once

#include <app_utils/smart_enum.hpp>

#include <cstdint>
#include <initializer_list>

namespace app_utils {

template <class E>
class EnumBitset {
 public:
  constexpr EnumBitset() noexcept = default;
  constexpr EnumBitset(std::initializer_list<E> flags) noexcept {
    for (E e : flags) set(e);
  }

  static constexpr EnumBitset none() noexcept { return EnumBitset(); }
  // Every enumerator of E that fits the word.
  static constexpr EnumBitset all() noexcept {
    EnumBitset s;
    for (const auto& row : Enumatic<E>::enum_value_details) s.set(static_cast<E>(row.value));
    return s;
  }
  static constexpr EnumBitset from_bits(std::uint64_t bits) noexcept {
    EnumBitset s;
    s.m_bits = bits;
    return s;
  }

  // Values outside 0..63 can never be members.
  constexpr bool test(E e) const noexcept {
    const auto v = static_cast<long long>(e);
    return v >= 0 && v < 64 && (m_bits >> v) & 1u;
  }
  constexpr bool any() const noexcept { return m_bits != 0; }
  constexpr explicit operator bool() const noexcept { return any(); }
  constexpr EnumBitset& set(E e) noexcept {
    const auto v = static_cast<long long>(e);
    if (v >= 0 && v < 64) m_bits |= std::uint64_t{1} << v;
    return *this;
  }
  constexpr EnumBitset& reset(E e) noexcept {
    const auto v = static_cast<long long>(e);
    if (v >= 0 && v < 64) m_bits &= ~(std::uint64_t{1} << v);
    return *this;
  }
  constexpr std::uint64_t bits() const noexcept { return m_bits; }

  friend constexpr EnumBitset operator|(EnumBitset a, EnumBitset b) noexcept {
    return from_bits(a.m_bits | b.m_bits);
  }
  friend constexpr EnumBitset operator&(EnumBitset a, EnumBitset b) noexcept {
    return from_bits(a.m_bits & b.m_bits);
  }
  friend constexpr bool operator==(EnumBitset a, EnumBitset b) noexcept = default;

 private:
  std::uint64_t m_bits = 0;
};

}  // namespace app_utils
