// app_utils/reflexio_view.hpp -- a record with the mask of its populated members.
//   reflexio::reflexio_view<T>       {mask, object}: set bit = member left out (stale)
//   reflexio::reflexio_fat_view<T>   a view that owns its record
//   reflexio_view<T>::parse_mask     reads the mask prefix of the masked byte form
//   reflexio::masked_serial_size / to_bytes / from_bytes of a view: the masked byte form
//     (count byte n, n mask bytes, the included members); n is 0 when no bit is set
//   reflexio::to_yaml / to_yaml_string of a view: text of the populated members
#pragma once

#include <app_utils/reflexio.hpp>

#include <bitset>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>

namespace reflexio {

template <class T>
struct reflexio_view {
  using record_t = std::remove_const_t<T>;
  static constexpr std::size_t member_count = record_t::member_count;
  using mask_t = std::bitset<member_count>;

  mask_t mask{};
  T* object = nullptr;

  constexpr reflexio_view() noexcept = default;
  constexpr reflexio_view(T& obj, const mask_t& m = {}) noexcept : mask(m), object(&obj) {}
  constexpr reflexio_view(const mask_t& m, T* obj) noexcept : mask(m), object(obj) {}

  // A writable view is also a read-only one.
  constexpr operator reflexio_view<const record_t>() const noexcept
    requires(!std::is_const_v<T>)
  {
    return reflexio_view<const record_t>(mask, object);
  }

  // Members whose bit is clear.
  std::size_t populated() const noexcept { return member_count - mask.count(); }

  // Reads the count byte n and the mask after it; returns the bytes consumed (1 + n). Mask
  // bytes beyond ceil(N/8), from a peer with more members, are consumed and ignored.
  static std::size_t parse_mask(std::span<const std::byte> data, mask_t& mask) {
    if (data.empty()) ZELK_THROW("mask size doesn't fit in buffer:", "the buffer is empty");
    const std::size_t n = std::to_integer<std::size_t>(data[0]);
    if (n == 0) {
      mask.reset();
      return 1;
    }
    if (n > data.size() - 1) ZELK_THROW("mask size doesn't fit in buffer:", n, ">", data.size() - 1);
    app_utils::serial::from_bytes(data.data() + 1, n, mask);
    return 1 + n;
  }
};

template <class T>
struct reflexio_fat_view : reflexio_view<T> {
  using base = reflexio_view<T>;
  using typename base::mask_t;
  using typename base::record_t;

  record_t record{};

  reflexio_fat_view() noexcept(std::is_nothrow_default_constructible_v<record_t>) { this->object = &record; }
  explicit reflexio_fat_view(const record_t& r, const mask_t& m = {}) : base(m, nullptr), record(r) {
    this->object = &record;
  }
  reflexio_fat_view(const reflexio_fat_view& o) : base(o.mask, nullptr), record(*o.object) {
    this->object = &record;
  }
  reflexio_fat_view(reflexio_fat_view&& o) noexcept : base(o.mask, nullptr), record(*o.object) {
    this->object = &record;
  }
  reflexio_fat_view& operator=(const reflexio_fat_view& o) {
    this->mask = o.mask;
    record = *o.object;
    this->object = &record;
    return *this;
  }
  reflexio_fat_view& operator=(reflexio_fat_view&& o) noexcept { return *this = static_cast<const reflexio_fat_view&>(o); }
};

// Bytes of the masked form: 1 + (mask bytes when a bit is set) + the included members.
template <class T>
std::size_t masked_serial_size(const reflexio_view<T>& view) {
  using R = typename reflexio_view<T>::record_t;
  return 1 + (view.mask.any() ? (R::member_count + 7) / 8 : 0) + R::get_serial_size(view.mask);
}

namespace details {
// Writes the masked form; `out` must already hold masked_serial_size(view) bytes.
template <class T>
std::size_t write_masked(std::span<std::byte> out, const reflexio_view<T>& view) {
  using R = typename reflexio_view<T>::record_t;
  std::size_t pos = 1;
  if (view.mask.any()) {
    out[0] = static_cast<std::byte>((R::member_count + 7) / 8);
    pos += app_utils::serial::to_bytes(out.data() + 1, view.mask);
  } else {
    out[0] = std::byte{0};
  }
  return pos + write_members(out.data() + pos, view.object, R::members(), view.mask);
}
}  // namespace details

// Writes the masked form; returns the bytes written.
template <class T>
std::size_t to_bytes(std::span<std::byte> out, const reflexio_view<T>& view) {
  const std::size_t needed = masked_serial_size(view);
  if (out.size() < needed) {
    ZELK_THROW("output buffer is not big enough to accommodate object", out.size(), '<', needed);
  }
  return details::write_masked(out, view);
}

// Reads the masked form into the view's record; the view's mask becomes the mask read.
// Members read before a deserialisation error keep their values.
template <class T>
  requires(!std::is_const_v<T>)
std::size_t from_bytes(std::span<const std::byte> in, reflexio_view<T>& view) {
  typename reflexio_view<T>::mask_t mask;
  const std::size_t used = reflexio_view<T>::parse_mask(in, mask);
  view.mask = mask;
  return used + from_bytes(in.subspan(used), *view.object, mask);
}

template <class T>
std::ostream& to_yaml(const reflexio_view<T>& view, std::ostream& out) {
  return to_yaml(*view.object, out, view.mask);
}

template <class T>
std::string to_yaml_string(const reflexio_view<T>& view) {
  return to_yaml_string(*view.object, view.mask);
}

}  // namespace reflexio
