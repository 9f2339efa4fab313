// serial/list_ports.hpp
//   serial::list_ports(): the serial ports of this Linux machine that open now, with a
//   description and a hardware id from sysfs ("USB VID:PID=vvvv:pppp SNR=..." for USB devices).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace serial {

struct PortInfo {
  std::string port;
  std::string description;
  std::string hardware_id;
};

std::vector<PortInfo> list_ports();

namespace detail {
// Prefix put before every /dev and /sys path the listing looks at; tests point it at a fake
// device tree. Empty for the real machine.
void set_root_prefix(std::string prefix);
const std::string& root_prefix();

std::string read_first_line(const std::string& path);
std::string resolve_path(const std::string& path);
std::string parent_dir(const std::string& path);
std::string last_component(const std::string& path);
bool path_exists(const std::string& path);
std::string usb_description(const std::string& usb_device_dir);
std::string usb_hardware_id(const std::string& usb_device_dir);
// {description, hardware id} of one device node.
std::pair<std::string, std::string> tty_sysfs_info(const std::string& device_path);
}  // namespace detail

}  // namespace serial
