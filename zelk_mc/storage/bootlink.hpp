// zelk_mc/storage/bootlink.hpp
//   bootlink::   what the application shares with its boot loader on the device: the
//                running application's header, checks of application and update headers
//                found in flash, the boot flag word and the resets through it, writing
//                update chunks to the staging sector and installing a boot-loader image
// The header layouts, the CRC and the flag word format are in bootlink_format.hpp (shared
// with the host). Headers are read from flash bytes as little-endian words; an image base
// is a device address, reached only through flash::host_span.
#pragma once

#include "zelk_mc/storage/bootlink_format.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bootlink {

// The running application's header: not valid (valid word 1), image base the start of
// sector 1, size 0, compatibility 0, platform 0x483, the build's revision.
app_header_t get_app_header();
// Where application headers sit inside their images (sim_app_header_offset).
std::uint32_t get_app_header_offset();
// The header at image + offset; nothing when it does not fit in the bytes given.
std::optional<app_header_t> get_app_header(std::span<const std::byte> image, std::size_t offset);
std::optional<app_header_t> get_app_header(std::span<const std::byte> image);
std::optional<update_header_t> get_update_header(std::span<const std::byte> bytes);

// The image an application header describes (image base, image size) in flash; empty when
// that range is not inside one sector.
std::span<std::byte> data_of(const app_header_t& h);
// The payload of an update whose header starts `update`; empty when outside those bytes.
std::span<const std::byte> compressed_data_of(const update_header_t& h, std::span<const std::byte> update);

bool check_valid_bit(const app_header_t& h);
bool check_valid_bit(const update_header_t& h);
// `at` is the flash address the header was read from.
bool is_corrupted(const app_header_t& h, const std::byte* at);
bool is_valid(const app_header_t& h, const std::byte* at);
bool is_corrupted(const update_header_t& h, const std::byte* at);
bool is_valid(const update_header_t& h, const std::byte* at);
bool is_compatible(const update_header_t& u, const app_header_t& a);
bool is_offset_compatible(const update_header_t& u);

// The boot flag word of this firmware instance.
std::uint32_t get_flag_pos();
std::uint8_t get_flag_arg();
void set_boot_flag(BootKey key, std::uint8_t arg);
void set_boot_arg(std::uint8_t arg);
[[noreturn]] void reset_in_recovery_mode(std::uint8_t arg);
[[noreturn]] void reset_in_update_mode(std::uint8_t arg);
[[noreturn]] void reset_in_run_mode(std::uint8_t arg);

// One update chunk at area + index * 128: -2 more than 128 bytes, -4 wrong CRC (nothing
// written), -1 outside the area or programming failed, else the index.
int remote_write_data(std::span<std::byte> area, std::uint16_t index, std::uint32_t crc,
                      std::span<const std::byte> data);

// Installs the boot-loader image carried after the payload of the update in sector 2
// into sector 0: -1 invalid update or image (nothing erased), -2 nothing installed, -3
// header offset differs from the running application's, 0 installed, else the flash
// result. With install_and_reset, a valid update resets into update mode.
int update_bootloader(bool install_and_reset);

}  // namespace bootlink
