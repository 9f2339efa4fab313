/*
 * Builds a directory tree in the temporary folder and directs port discovery to it through one
 * shared root prefix. Construction sets the prefix and destruction resets it to the empty string,
 * so two objects must not overlap in time.
 */
#pragma once
// A fake /dev and sysfs tree that port discovery looks at instead of the machine's.
#include "serial/list_ports.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

class FakeDeviceTree {
 public:
  explicit FakeDeviceTree(const std::string& tag)
      : root(std::filesystem::temp_directory_path() / (tag + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same tag and id may have left.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "dev");
    serial::detail::set_root_prefix(root.string());
  }
  ~FakeDeviceTree() {
    serial::detail::set_root_prefix("");
    std::filesystem::remove_all(root);
  }
  FakeDeviceTree(const FakeDeviceTree&) = delete;
  FakeDeviceTree& operator=(const FakeDeviceTree&) = delete;

  // A device node that opens.
  void node(const std::string& name) const { std::ofstream(root / "dev" / name).put('\0'); }
  // Takes a full path, to be built from root, unlike node(), which takes a bare name.
  void file(const std::filesystem::path& path, const std::string& line) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << line << "\n";
  }
  // /sys/class/tty/<name>/device -> target
  void device_link(const std::string& name, const std::filesystem::path& target) const {
    // The target is created first so that the link does not dangle. A second link for the same
    // name throws.
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(root / "sys/class/tty" / name);
    std::filesystem::create_directory_symlink(target, root / "sys/class/tty" / name / "device");
  }
  std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }

  const std::filesystem::path root;
};
