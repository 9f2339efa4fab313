// zelk_mc/storage/bootlink_format.hpp
//   What the host updater and the device firmware share about firmware images:
//   bootlink::update_header_t    the 40-byte header at the start of an update image
//   bootlink::app_header_t       the 32-byte header inside an application image
//   bootlink::crc32              the reflected CRC-32 used for payloads and images
//   bootlink::crc32_zero_suffix  the 4 bytes that make an image check to CRC 0
//   bootlink::sim_app_header_offset   where the application header sits in simulated images
//   bootlink::BootKey            modes the application asks of the boot loader
//   bootlink::make_flag_word, flag_key_code, flag_arg   the boot flag word
//   platform codes of the microcontrollers an image is built for
// Both headers are little-endian 32-bit words on the wire; decode/encode never rely on
// the host's byte order or alignment.
#pragma once

#include <app_utils/smart_enum.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bootlink {

// The header at the start of an update image. The image is: this header; the payload at
// payload_offset; right after the payload an optional uncompressed image.
struct update_header_t {
  std::uint32_t valid;              // 0 = valid
  std::uint32_t payload_offset;     // from the header's start
  std::uint32_t reserved_8;
  std::uint32_t payload_size;
  std::uint32_t reserved_16;
  std::uint32_t payload_crc;        // crc32 of the payload
  std::uint32_t compatibility;      // must equal the running application's
  std::uint32_t platform_code;      // microcontroller device code
  std::uint32_t reserved_32;
  std::uint32_t app_header_offset;  // offset of the application header inside an image

  static constexpr std::size_t size = 40;

  // The header read from the first 40 bytes; nothing when fewer are given.
  static std::optional<update_header_t> decode(std::span<const std::byte> bytes) noexcept;
  std::array<std::byte, size> encode() const noexcept;

  bool operator==(const update_header_t&) const = default;
};

static_assert(sizeof(update_header_t) == update_header_t::size);
static_assert(offsetof(update_header_t, valid) == 0);
static_assert(offsetof(update_header_t, payload_offset) == 4);
static_assert(offsetof(update_header_t, payload_size) == 12);
static_assert(offsetof(update_header_t, payload_crc) == 20);
static_assert(offsetof(update_header_t, compatibility) == 24);
static_assert(offsetof(update_header_t, platform_code) == 28);
static_assert(offsetof(update_header_t, app_header_offset) == 36);

// The header that describes an application image, at a fixed offset inside it. The image
// base is a device address (the image's first byte on the target), never a host pointer.
struct app_header_t {
  std::uint32_t valid;          // 0 = valid
  std::uint32_t reserved_4;
  std::uint32_t image_base;     // device address the image is built for
  std::uint32_t reserved_12;
  std::uint32_t image_size;     // bytes of the whole image
  std::uint32_t compatibility;
  std::uint32_t platform_code;
  std::uint32_t revision;       // source revision of the build

  static constexpr std::size_t size = 32;

  static std::optional<app_header_t> decode(std::span<const std::byte> bytes) noexcept;
  std::array<std::byte, size> encode() const noexcept;

  bool operator==(const app_header_t&) const = default;
};

static_assert(sizeof(app_header_t) == app_header_t::size);
static_assert(offsetof(app_header_t, valid) == 0);
static_assert(offsetof(app_header_t, image_base) == 8);
static_assert(offsetof(app_header_t, image_size) == 16);
static_assert(offsetof(app_header_t, compatibility) == 20);
static_assert(offsetof(app_header_t, platform_code) == 24);
static_assert(offsetof(app_header_t, revision) == 28);

// Microcontroller device codes found in the platform word.
inline constexpr std::uint32_t platform_stm32h72x = 0x483;  // STM32H72x/H73x
inline constexpr std::uint32_t platform_stm32g47x = 0x469;  // STM32G47x
inline constexpr std::uint32_t platform_stm32f446 = 0x421;  // STM32F446

// Reflected CRC-32 (polynomial 0xEDB88320, initial 0xFFFFFFFF, final inversion); a nibble
// table keeps it small enough for the boot loader. The empty input gives 0.
std::uint32_t crc32(std::span<const std::byte> data) noexcept;

// The four bytes that, appended to `data`, make the CRC-32 of the whole 0: image builders
// end an application image with them, and an intact image checks to 0.
std::array<std::byte, 4> crc32_zero_suffix(std::span<const std::byte> data) noexcept;

// Offset of the application header inside every application image of the simulated
// devices; images built for them put their header here.
inline constexpr std::uint32_t sim_app_header_offset = 0x200;

// Little-endian 32-bit word at bytes[offset]; the caller checks the bounds.
std::uint32_t read_le32(std::span<const std::byte> bytes, std::size_t offset) noexcept;
void write_le32(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) noexcept;

// Key 3 (no name) asks for the normal run mode.
ZELK_SMART_ENUM(BootKey, std::uint8_t, system_bootloader = 1, update_app = 2);
inline constexpr std::uint8_t run_mode_key = 3;

// Boot flag word: bits 20-31 key code K = 0x500 + key, bits 8-19 K ^ 0xFFF, bits 0-7 the
// argument.
constexpr std::uint32_t key_code_of(std::uint8_t key) noexcept { return 0x500u + key; }

constexpr std::uint32_t make_flag_word(std::uint8_t key, std::uint8_t arg) noexcept {
  const std::uint32_t k = key_code_of(key) & 0xFFFu;
  return (k << 20) | ((k ^ 0xFFFu) << 8) | arg;
}

// K when the middle 12 bits are the complement of the top 12, else 0.
constexpr std::uint32_t flag_key_code(std::uint32_t word) noexcept {
  const std::uint32_t k = word >> 20;
  const std::uint32_t c = (word >> 8) & 0xFFFu;
  return (k ^ 0xFFFu) == c ? k : 0;
}

constexpr std::uint8_t flag_arg(std::uint32_t word) noexcept {
  return static_cast<std::uint8_t>(word & 0xFFu);
}

static_assert(make_flag_word(BootKey::update_app, 0) == 0x502AFD00u);
static_assert(flag_key_code(0x502AFD00u) == 0x502u);

}  // namespace bootlink
