// ZelkAppUpdater.hpp
//   zelk::ZelkAppUpdater        firmware update of one actuator or gateway over its packet link:
//                               checks a .update file, erases the device's update area, sends
//                               the file in 128-byte chunks, asks for the installation and can
//                               verify that the device comes back with another version
//   zelk::check_update_package  whether file bytes are a sound update for an installed version
//   bootlink::name_from_code    microcontroller device code -> short names in version texts
// The owner (client or hub) hands in two functions that send through its packet handler; the
// updater keeps no other state and runs on the caller's thread.
#pragma once

#include <zelk_mc/storage/bootlink_format.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bootlink {
extern const std::map<std::uint32_t, std::vector<std::string>> name_from_code;
}  // namespace bootlink

namespace zelk {

// Header checks, payload CRC-32 and the target check against the identity in the installed
// version text; prints why it fails. Never reads outside `contents`.
bool check_update_package(std::span<const std::byte> contents, std::string_view installed);

class ZelkAppUpdater {
 public:
  // Sends one payload and returns at once.
  using send_function = std::function<void(std::span<const std::byte>)>;
  // Sends one payload and returns the reply (packet id first). A positive time-out throws
  // zelk::TimeoutException when nothing comes; zero or negative waits |time-out| and then
  // returns an empty reply.
  using request_function =
      std::function<std::vector<std::byte>(std::span<const std::byte>, std::chrono::milliseconds)>;

  static constexpr std::size_t chunk_size = 128;
  // The chunk index is 16 bits wide.
  static constexpr std::size_t max_chunks = 65536;
  static constexpr std::size_t max_update_size = max_chunks * chunk_size;  // 8 MiB

  ZelkAppUpdater(send_function send, request_function request);

  void jump_to_bootloader(bootlink::BootKey key);
  void reboot();
  // The device's version text; empty when the reply holds none.
  std::string pull_version(std::chrono::milliseconds timeout);

  // One chunk message [3, index, CRC-32, n, data]; true when the device took it.
  bool send_and_process_app_chunk(std::uint16_t index, std::span<const std::byte> message);
  // The whole data in chunks, each tried at most six times in a row.
  bool transmit_app_in_chunks(std::span<const std::byte> data);
  bool erase_old_update();
  // Name checks, package check, erase and transmission of the file at `path`.
  bool upload_firmware(std::string_view path, std::string_view installed);
  // Waits for the device to come back; true when its version text differs from `before`.
  bool waitAndCheckVersion(std::string_view before);
  // Installs a new boot loader, and with `install_app` the application too.
  bool install_bootloader(bool install_app, std::string_view before);
  bool install_bundled_app(std::string_view before);
  // Upload (when a path is given) and installation; `check` verifies the version changed.
  bool update_firmware(std::string_view path, bool install, bool bootloader, bool check);

 private:
  send_function m_send;
  request_function m_request;
};

}  // namespace zelk
