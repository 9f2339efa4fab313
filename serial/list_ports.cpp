// serial/list_ports.cpp: port discovery through glob over /dev and the sysfs tty directories.
#include "serial/list_ports.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serial {

namespace detail {

namespace {
std::string prefix_storage;  // set by tests while no listing runs
}  // namespace

void set_root_prefix(std::string prefix) { prefix_storage = std::move(prefix); }

const std::string& root_prefix() { return prefix_storage; }

namespace {

// printf-style text; grows its buffer as needed, gives up after six attempts.
__attribute__((format(printf, 1, 2))) std::string format_text(const char* format, ...) {
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the argument list, so each attempt starts it anew. The returned length
    // leaves out the closing NUL: 255 characters fit the first buffer, 256 need another round.
    const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (needed < 0) return {};
    if (static_cast<std::size_t>(needed) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(needed));
      return buffer;
    }
    buffer.assign(static_cast<std::size_t>(needed) + 1, '\0');
  }
  return {};
}

}  // namespace

// A file that cannot be opened and an empty first line both give an empty string.
std::string read_first_line(const std::string& path) {
  std::ifstream file(path);
  if (!file) return {};
  std::string line;
  std::getline(file, line);
  return line;
}

// With a null buffer realpath allocates the result, which is why it is freed here. An unresolvable
// path gives an empty string.
std::string resolve_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// "/a/b" gives "/a", "/a" gives "/", and a path without a slash comes back unchanged.
std::string parent_dir(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return path;
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string last_component(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return path;
  return path.substr(pos + 1);
}

// stat follows symbolic links, so a dangling link counts as absent.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string usb_description(const std::string& dir) {
  const std::string manufacturer = read_first_line(dir + "/manufacturer");
  const std::string product = read_first_line(dir + "/product");
  const std::string serial_number = read_first_line(dir + "/serial");
  // An empty result lets tty_sysfs_info fall back to the device name. If only some parts are
  // missing, their separating blanks stay.
  if (manufacturer.empty() && product.empty() && serial_number.empty()) return {};
  return format_text("%s %s %s", manufacturer.c_str(), product.c_str(), serial_number.c_str());
}

std::string usb_hardware_id(const std::string& dir) {
  std::string serial_number = read_first_line(dir + "/serial");
  if (!serial_number.empty()) serial_number = format_text("SNR=%s", serial_number.c_str());
  const std::string vendor = read_first_line(dir + "/idVendor");
  const std::string product = read_first_line(dir + "/idProduct");
  return format_text("USB VID:PID=%s:%s %s", vendor.c_str(), product.c_str(), serial_number.c_str());
}

// Falls back in steps: an unresolvable USB path stays empty through parent_dir, fails path_exists,
// and ends with the device name and "n/a".
std::pair<std::string, std::string> tty_sysfs_info(const std::string& device_path) {
  const std::string name = last_component(device_path);
  const std::string dir = root_prefix() + format_text("/sys/class/tty/%s/device", name.c_str());
  std::string description;
  std::string hardware_id;
  // "ttyUSB0" gives "ttyUSB", while a shorter name such as "ttyS0" is kept whole and matches
  // neither USB kind.
  const std::string kind = name.substr(0, 6);
  if (kind == "ttyUSB" || kind == "ttyACM") {
    // ttyUSB: port -> interface -> USB device; ttyACM: interface -> USB device.
    std::string usb_dir = parent_dir(resolve_path(dir));
    if (kind == "ttyUSB") usb_dir = parent_dir(usb_dir);
    if (path_exists(usb_dir)) {
      description = usb_description(usb_dir);
      hardware_id = usb_hardware_id(usb_dir);
    }
  } else if (path_exists(dir + "/id")) {
    hardware_id = read_first_line(dir + "/id");
  }
  if (description.empty()) description = name;
  if (hardware_id.empty()) hardware_id = "n/a";
  return {description, hardware_id};
}

}  // namespace detail

// Ports come in the order of the patterns, not sorted as one list.
std::vector<PortInfo> list_ports() {
  static constexpr const char* patterns[] = {"/dev/ttyACM*", "/dev/ttyS*", "/dev/ttyUSB*",
                                             "/dev/tty.*",   "/dev/cu.*",  "/dev/rfcomm*"};
  std::vector<std::string> paths;
  glob_t found{};
  int flags = 0;
  for (const char* pattern : patterns) {
    const std::string full = detail::root_prefix() + pattern;
    ::glob(full.c_str(), flags, nullptr, &found);
    // Only the first glob call may run without this flag, as it sets up the result; later calls
    // must append or they would discard the earlier matches. A pattern without matches adds
    // nothing.
    flags = GLOB_APPEND;
  }
  for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);

  std::vector<PortInfo> ports;
  for (const auto& path : paths) {
    // Opening is the test for usability, so a port the user has no rights to is left out.
    // O_NONBLOCK avoids waiting for a carrier and O_NOCTTY keeps the port from becoming the
    // controlling terminal. No lock is requested, so a port held by flock elsewhere is still
    // listed.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) continue;
    ::close(fd);
    auto [description, hardware_id] = detail::tty_sysfs_info(path);
    ports.push_back(PortInfo{path, std::move(description), std::move(hardware_id)});
  }
  return ports;
}

}  // namespace serial
