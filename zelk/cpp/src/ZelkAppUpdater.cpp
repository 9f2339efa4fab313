/*
 * Takes a firmware update file from disk to a running device and has the device install it,
 * talking to it only through the two callbacks given to the constructor: one sends, the other
 * sends and returns the reply. update_firmware drives the whole: it vets the file, asks the device
 * its version, uploads, requests the install and may compare versions afterwards. The upload must
 * keep its order of check, erase, then send, because the chunks go into the space the erase has
 * cleared. Many failures are printed and returned as false, while a path that cannot be used as a
 * file throws.
 */
#include "ZelkAppUpdater.hpp"

#include <common/version_utils.hpp>

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/paths.hpp>
#include <app_utils/string_utils.hpp>
#include <zelk/packet_id.hpp>
#include <zelk_comm/buffer.hpp>
#include <host_clock/time_source.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>


namespace bootlink {

// Names to look for in the installed device's identity, by the platform code of an update's
// header. One matching name is enough, and a code without an entry here makes check_update_package
// refuse the file, so a new platform needs a line in this map.
const std::map<std::uint32_t, std::vector<std::string>> name_from_code = {
    {platform_stm32h72x, {"h725", "h723"}},
    {platform_stm32g47x, {"g474"}},
    {platform_stm32f446, {"f446"}},
};

}  // namespace bootlink

namespace zelk {

namespace {

using namespace std::chrono_literals;
using app_utils::make_string;
namespace strutils = app_utils::strutils;

// Also the limit for the version request that update_firmware makes before an upload.
constexpr std::chrono::milliseconds chunk_timeout = 200ms;
// The erase is requested once and not repeated, so this one wait has to cover all of it.
constexpr std::chrono::milliseconds erase_timeout = 15000ms;
// install_bootloader passes this negated when the app is installed too, the case in which an empty
// reply is accepted.
constexpr std::chrono::milliseconds install_timeout = 5000ms;
// Failures in a row on one chunk; an accepted chunk starts the count again.
constexpr int chunk_attempts = 6;
// Only the fields up to the platform code are read here; the rest is the device's business.
constexpr std::size_t header_bytes_read = offsetof(bootlink::update_header_t, platform_code) + 4;

void print_line(const std::string& line) { app_utils::BlockIndent(line, false); }

std::byte id_byte(ZelkPacketID id) { return static_cast<std::byte>(id); }

// The result is a view into `path`, valid as long as the caller's text. "fw/a.update" gives
// "a.update", a path without a slash comes back whole, and one ending in a slash gives an empty
// name.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file an update path names: the path before the marker that may follow its file name.
std::string update_file_of(std::string_view path) {
  // An embedded NUL would cut the name short wherever it is used as a C string.
  app_utils::refuse_nul(path, "update file path");
  return std::string(scrub_update_file_path(path));
}

// The size comes as text because a file that grew has no exact size to report, only "more than"
// the limit.
void print_too_large(const std::string& file, const std::string& size) {
  print_line(make_string("error: update file is too large (", size, "bytes, at most",
                         ZelkAppUpdater::max_update_size, "bytes fit in",
                         ZelkAppUpdater::max_chunks, "chunks):", file));
}

using file_access_t = app_utils::file_access_t;
using outcome = file_access_t::outcome;

// An update is a regular file within what the 16-bit chunk index can number (past it the index
// wraps and the upload never ends). A device or a FIFO has no size to check and would be read
// without end, or block the open until a writer comes: refused by kind. Too large is printed
// and false, another kind thrown.
bool fits_as_update(const std::string& file, const file_access_t& r) {
  if (r.result == outcome::not_regular) ZELK_THROW("update file is not a regular file:", file);
  if (r.result != outcome::too_large) return true;
  print_too_large(file, r.grew ? make_string("more than", ZelkAppUpdater::max_update_size) : std::to_string(r.size));
  return false;
}

// Before anything goes to the device. A file that is not there is left to the loader's error.
bool vet_update_file(std::string_view path) {
  const auto file = update_file_of(path);
  return fits_as_update(file, app_utils::look_at_file(file, ZelkAppUpdater::max_update_size));
}

std::string os_error(int error) { return "(" + std::generic_category().message(error) + ")"; }

// The bytes of `file` (an update_file_of result), nothing when it is too large.
std::optional<std::vector<std::byte>> load_file(const std::string& file) {
  // The limit is applied again because the file may have changed since vet_update_file looked at
  // it: the version request to the device lies in between.
  const file_access_t r = app_utils::read_regular_file(file, ZelkAppUpdater::max_update_size);
  switch (r.result) {
    case outcome::done: break;
    case outcome::missing:
    case outcome::cannot_open: ZELK_THROW("invalid file:", file);
    case outcome::failed: ZELK_THROW("invalid file:", file, os_error(r.error));
    case outcome::not_regular:
    // fits_as_update throws for the first kind and prints for the second, so the empty result is
    // reached only for a file that is too large.
    case outcome::too_large: fits_as_update(file, r); return std::nullopt;
  }
  const auto* first = reinterpret_cast<const std::byte*>(r.bytes.data());
  return std::vector<std::byte>(first, first + r.bytes.size());
}

}  // namespace

// Decides whether the file is whole and meant for this device, without sending anything. The
// checks build on each other: the length check makes the header fields readable, and the range
// check makes the payload span valid for the CRC. `installed` is the version text the device
// reported.
bool check_update_package(std::span<const std::byte> contents, std::string_view installed) {
  if (contents.size() < header_bytes_read) {
    print_line("failed: file is invalid");
    return false;
  }
  auto field = [&](std::size_t offset) { return bootlink::read_le32(contents, offset); };
  const auto valid = field(offsetof(bootlink::update_header_t, valid));
  // Offset and size are widened to 64 bits so that their sum cannot wrap. With 0xFFFFFFF0 and
  // 0x20, a 32-bit sum would be 0x10 and pass the range check below; here it is 0x100000010 and
  // fails.
  const std::uint64_t payload_offset = field(offsetof(bootlink::update_header_t, payload_offset));
  const std::uint64_t payload_size = field(offsetof(bootlink::update_header_t, payload_size));
  const auto payload_crc = field(offsetof(bootlink::update_header_t, payload_crc));
  const auto platform_code = field(offsetof(bootlink::update_header_t, platform_code));

  if (valid != 0 || payload_offset + payload_size > contents.size()) {
    print_line("failed: file is invalid");
    return false;
  }
  // Covers the payload alone, so a damaged header field is caught only by the other checks.
  if (bootlink::crc32(contents.subspan(payload_offset, payload_size)) != payload_crc) {
    print_line("failed: file is corrupted (crc mismatch)");
    return false;
  }
  const auto names = bootlink::name_from_code.find(platform_code);
  if (names == bootlink::name_from_code.end()) {
    print_line(make_string("error: update targets", platform_code, "platform, which is unknown"));
    return false;
  }
  // The identity is what stands before the first bar. An empty text, as from a device that gave no
  // version, is refused here even when the path carries the force marker.
  const auto bar = installed.find('|');
  if (installed.empty() || bar == std::string_view::npos) {
    print_line(make_string("error: failed to parse current device name (", installed, ")"));
    return false;
  }
  const auto identity = installed.substr(0, bar);
  for (const auto& name : names->second) {
    if (strutils::contains(identity, name)) return true;
  }
  print_line(make_string("failed: update targets :", names->second, ", not current device \"",
                         identity, "\""));
  return false;
}

ZelkAppUpdater::ZelkAppUpdater(send_function send, request_function request)
    : m_send(std::move(send)), m_request(std::move(request)) {}

// Nothing is awaited, so a return says only that the message was handed to the send callback.
void ZelkAppUpdater::jump_to_bootloader(bootlink::BootKey key) {
  const std::byte message[] = {id_byte(ZelkPacketID::JumpToBootloader), static_cast<std::byte>(key)};
  m_send(message);
}

void ZelkAppUpdater::reboot() {
  const std::byte message[] = {id_byte(ZelkPacketID::Reboot)};
  m_send(message);
}

// The reply is one leading byte followed by the text, so a reply of fewer than two bytes gives an
// empty string, which waitAndCheckVersion takes as no answer. A TimeoutException from the request
// passes through to the caller.
std::string ZelkAppUpdater::pull_version(std::chrono::milliseconds timeout) {
  const std::byte message[] = {id_byte(ZelkPacketID::GetVersion)};
  const auto reply = m_request(message, timeout);
  if (reply.size() < 2) return {};
  return {reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1};
}

// True only when the device echoes both the packet id and the index of this chunk. Every false
// leads the caller to send the same chunk again.
bool ZelkAppUpdater::send_and_process_app_chunk(std::uint16_t index,
                                                std::span<const std::byte> message) {
  std::vector<std::byte> reply;
  try {
    reply = m_request(message, chunk_timeout);
  } catch (const TimeoutException&) {
    std::cerr << "index " << std::hex << index << std::dec << ": no response." << std::endl;
    return false;
  }
  buffer::BufferReader reader(reply);
  const auto id = reader.read<ZelkPacketID>();
  // Signed and 32 bits wide, so that the indices 0 to 65535 never collide with the negative error
  // codes.
  const auto result = reader.read<std::int32_t>();
  if (id != ZelkPacketID::WriteNewAppData) {
    std::cerr << "message id (" << id << ") does not match." << std::endl;
    return false;
  }
  if (result < 0) {
    std::cerr << "error: " << result << " received at index " << index << std::endl;
    return false;
  }
  if (result == index) return true;
  std::cerr << "wrong index: " << std::hex << result << " received, " << index << " expected."
            << std::dec << std::endl;
  return false;
}

// One chunk is under way at a time: the offset moves on only after the device has confirmed the
// chunk, so a lost or refused one is built and sent again with the same index. Empty data sends
// nothing and returns true.
bool ZelkAppUpdater::transmit_app_in_chunks(std::span<const std::byte> data) {
  if (data.size() > max_update_size) {
    print_line(make_string("error: update of", data.size(), "bytes is too large, at most",
                           max_update_size, "bytes fit in", max_chunks, "chunks"));
    return false;
  }
  std::vector<std::byte> message;
  message.reserve(8 + chunk_size);
  int failures = 0;
  for (std::size_t offset = 0; offset < data.size();) {
    // Exact because every chunk before the last is full. The size limit above keeps the quotient
    // in 16 bits: chunk 65536 would go out as index 0.
    const auto index = static_cast<std::uint16_t>(offset / chunk_size);
    const auto chunk = data.subspan(offset, std::min(chunk_size, data.size() - offset));
    // The 8 bytes are the id (1), index (2), CRC (4) and length (1). The length has a single byte,
    // so chunk_size must not exceed 255. Resizing each time keeps bytes of an earlier chunk out of
    // a shorter last message.
    message.resize(8 + chunk.size());
    buffer::write(message, ZelkPacketID::WriteNewAppData, index, bootlink::crc32(chunk),
                  static_cast<std::uint8_t>(chunk.size()));
    std::copy(chunk.begin(), chunk.end(), message.begin() + 8);
    if (send_and_process_app_chunk(index, message)) {
      failures = 0;
      offset += chunk.size();
    } else if (++failures >= chunk_attempts) {
      print_line("error: " + std::to_string(chunk_attempts) +
                 " attempts failed when transmitting binary update chunk # " +
                 std::to_string(index) + " / " + std::to_string(data.size() / chunk_size));
      return false;
    }
  }
  return true;
}

bool ZelkAppUpdater::erase_old_update() {
  const std::byte message[] = {id_byte(ZelkPacketID::EraseNewApp)};
  std::vector<std::byte> reply;
  try {
    reply = m_request(message, erase_timeout);
  } catch (const TimeoutException&) {
    print_line("error: no response.");
    return false;
  }
  buffer::BufferReader reader(reply);
  const auto id = reader.read<std::uint8_t>();
  const auto code = reader.read<std::int32_t>();
  if (id != static_cast<std::uint8_t>(ZelkPacketID::EraseNewApp)) {
    print_line(std::string("failed: bad response from board (") + static_cast<char>(id) + ")");
    return false;
  }
  if (code <= 0) return true;
  print_line("failed: (error code " + std::to_string(code) + ")");
  return false;
}

// Compares the update's file name with the installed version, then checks the contents, and only
// then changes anything on the device. The force marker skips the name comparison but not
// check_update_package, so the platform and CRC must match even then.
bool ZelkAppUpdater::upload_firmware(std::string_view path, std::string_view installed) {
  const auto update_file = update_file_of(path);
  // Only the file name carries the marker: a folder named "#force" forces nothing.
  if (!strutils::contains(file_name_of(path), "#force")) {
    const auto file = file_name_of(path);
    const auto extension = file.rfind(".update");
    if (extension == std::string_view::npos) {
      print_line("error: file extension unknown - expects file ending in '.update', not: " +
                 std::string(file));
      return false;
    }
    std::string_view new_software, new_version, new_platform;
    std::string_view software, version, platform;
    try {
      parse_version(file.substr(0, extension), new_software, new_version, new_platform);
      parse_version(installed, software, version, platform);
    } catch (const app_utils::Exception& e) {
      print_line(make_string(e));
      return false;
    }
    if (new_software != software) {
      print_line(make_string(
          "error: the software the update describes does not match what is currently installed:",
          new_software, "(new) vs", software, "(current)"));
      return false;
    }
    // The file name may leave out the "stm32" prefix. For a device "stm32h725", the name "h725" is
    // found at position 5, right behind the prefix, and matches, while "725" is found at 6 and
    // does not.
    const bool same_board = new_platform == platform ||
                            (strutils::startswith(platform, "stm32") &&
                             platform.find(new_platform) == 5);
    if (!same_board) {
      print_line(make_string("error: the board hardware does not match:", new_platform, "(new) vs",
                             platform, "(current)"));
      return false;
    }
  }

  const auto loaded = load_file(update_file);
  if (!loaded) return false;
  const auto& contents = *loaded;

  print_line("checking update package...");
  if (!check_update_package(contents, installed)) return false;
  print_line("  ...update package ok");
  print_line("erasing old update package...");
  // The last point at which a refused file costs nothing is just before this: the erase drops the
  // package the device held. If the transfer then fails, false keeps update_firmware from
  // requesting an install.
  if (!erase_old_update()) return false;
  print_line("  ...erase successful");
  print_line("sending new update package...");
  if (!transmit_app_in_chunks(contents)) return false;
  print_line("  ...successfully sent " + std::to_string(contents.size()) + " bytes");
  return true;
}

// Success means that the device answers with a version text other than `before`. Installing the
// version that is already there therefore returns false.
bool ZelkAppUpdater::waitAndCheckVersion(std::string_view before) {
  // Wall-clock time even for a simulated device: the pause lets a real one reset. The wall
  // clock's sleep asks a caller that may give up (Ctrl-C).
  TimeSource().sleep_for(1s);
  for (int attempt = 0; attempt < 7; ++attempt) {
    const auto text = pull_version(-1000ms);
    // The loop adds no pause of its own between the seven attempts; any waiting happens inside the
    // request.
    if (text.empty()) continue;
    std::string_view software, version, platform;
    parse_version(text, software, version, platform);
    print_line(make_string("  app version is now", version));
    // The whole text is compared, not just the version part printed above, so a change of software
    // or platform counts too.
    return text != before;
  }
  print_line("  no response when checking app version");
  return false;
}

// Without the app, only a reply with status 0 counts as success and `before` is not used. With the
// app, an empty reply passes as well, and the version check, if asked for, decides.
bool ZelkAppUpdater::install_bootloader(bool install_app, std::string_view before) {
  const std::byte message[] = {id_byte(ZelkPacketID::BootloaderInstall),
                               static_cast<std::byte>(install_app)};
  const auto reply = m_request(message, install_app ? -install_timeout : install_timeout);
  const bool installed = reply.size() >= 2 && reply[1] == std::byte{0};
  if (!install_app) return installed;
  // Installing both ends in a reset, so silence is the expected answer; a reply whose status
  // is not 0 is the device refusing.
  if (!reply.empty() && !installed) return false;
  // An empty `before` means that no comparison is wanted, so the result is then true without a
  // look at the new version.
  return before.empty() ? true : waitAndCheckVersion(before);
}

// The request brings no reply, so without a version to compare, true means only that it was sent.
bool ZelkAppUpdater::install_bundled_app(std::string_view before) {
  jump_to_bootloader(bootlink::BootKey::update_app);
  return before.empty() ? true : waitAndCheckVersion(before);
}

// An empty `path` uploads nothing and goes straight to the install step. With neither `install`
// nor `bootloader`, the upload is all that happens.
bool ZelkAppUpdater::update_firmware(std::string_view path, bool install, bool bootloader,
                                     bool check) {
  // Refused before anything goes to the device.
  if (!path.empty() && !vet_update_file(path)) return false;
  std::string before;
  // An upload needs the version even when `check` is off, because the file is matched against it.
  if (!path.empty() || check) before = pull_version(chunk_timeout);
  if (!path.empty() && !upload_firmware(path, before)) return false;
  // A view into `before`, which outlives the install calls below; left empty, it turns their
  // version check off.
  const std::string_view compared = check ? std::string_view(before) : std::string_view();

  bool ok = false;
  if (bootloader) {
    print_line(install ? "combined bootloader + app install..." : "bootloader install...");
    ok = install_bootloader(install, compared);
  } else {
    if (!install) return true;
    print_line("requesting install...");
    ok = install_bundled_app(compared);
  }
  print_line(ok ? "  ...install successful" : "  ...install failed");
  return ok;
}

}  // namespace zelk
