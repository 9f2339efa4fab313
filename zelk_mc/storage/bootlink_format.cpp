/*
 * Converts the two image headers between structs and little-endian bytes, and computes the CRC-32
 * that covers payloads and images. Both headers share one pair of word-wise templates, built on
 * read_le32 and write_le32, and the public decode and encode members only pick the header type.
 * The CRC uses a 16-entry table built at compile time, and crc32_zero_suffix runs the same shift
 * register backwards.
 */
#include "zelk_mc/storage/bootlink_format.hpp"

#include <bit>

namespace bootlink {

namespace {

// Entry i: the CRC register after shifting nibble i through four steps.
constexpr std::array<std::uint32_t, 16> make_nibble_table() {
  std::array<std::uint32_t, 16> t{};
  for (std::uint32_t i = 0; i < 16; ++i) {
    std::uint32_t r = i;
    // Entry 8 shifts 8, 4, 2, 1 and only the fourth step sees a set low bit, leaving the bare
    // polynomial 0xEDB88320.
    for (int k = 0; k < 4; ++k) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    t[i] = r;
  }
  return t;
}

constexpr auto nibble_table = make_nibble_table();
static_assert(nibble_table[1] == 0x1DB71064u && nibble_table[8] == 0xEDB88320u);

template <class Header>
std::optional<Header> decode_words(std::span<const std::byte> bytes) noexcept {
  // Guards the unchecked reads below; bytes past the header are ignored.
  if (bytes.size() < Header::size) return std::nullopt;
  std::array<std::uint32_t, Header::size / 4> w{};
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = read_le32(bytes, 4 * i);
  return std::bit_cast<Header>(w);
}

template <class Header>
std::array<std::byte, Header::size> encode_words(const Header& h) noexcept {
  const auto w = std::bit_cast<std::array<std::uint32_t, Header::size / 4>>(h);
  std::array<std::byte, Header::size> out{};
  for (std::size_t i = 0; i < w.size(); ++i) write_le32(out, 4 * i, w[i]);
  return out;
}

}  // namespace

std::uint32_t read_le32(std::span<const std::byte> bytes, std::size_t offset) noexcept {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void write_le32(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) noexcept {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

std::uint32_t crc32(std::span<const std::byte> data) noexcept {
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::byte b : data) {
    r ^= static_cast<std::uint32_t>(b);
    // The low nibble goes first because the reflected register shifts right; swapping the halves
    // would change every CRC.
    r = (r >> 4) ^ nibble_table[r & 15u];
    r = (r >> 4) ^ nibble_table[r & 15u];
  }
  return ~r;
}

std::array<std::byte, 4> crc32_zero_suffix(std::span<const std::byte> data) noexcept {
  // Four bytes xor-ed into the register, then 32 shift steps, must leave 0xFFFFFFFF (which
  // the final inversion turns into 0): run the steps backwards from there.
  std::uint32_t r = 0xFFFFFFFFu;
  // The polynomial has its top bit set, so a set top bit shows that the forward step xor-ed it in
  // after shifting out a 1; undoing it restores that 1.
  for (int k = 0; k < 32; ++k) r = (r & 0x80000000u) ? ((r ^ 0xEDB88320u) << 1) | 1u : r << 1;
  // ~crc32(data) is the register before the final inversion.
  const std::uint32_t word = r ^ ~crc32(data);
  std::array<std::byte, 4> out{};
  write_le32(out, 0, word);
  return out;
}

std::optional<update_header_t> update_header_t::decode(std::span<const std::byte> bytes) noexcept {
  return decode_words<update_header_t>(bytes);
}

std::array<std::byte, update_header_t::size> update_header_t::encode() const noexcept {
  return encode_words(*this);
}

std::optional<app_header_t> app_header_t::decode(std::span<const std::byte> bytes) noexcept {
  return decode_words<app_header_t>(bytes);
}

std::array<std::byte, app_header_t::size> app_header_t::encode() const noexcept {
  return encode_words(*this);
}

}  // namespace bootlink
