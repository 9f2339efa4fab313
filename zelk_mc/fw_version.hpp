// zelk_mc/fw_version.hpp
//   version::firmware_version_text()  the firmware's build identification, sent first in the
//   version reply: name, package version, microcontroller and board, then the compiler
// The revision, branch, tag and time stamp come from version/version.hpp.
#pragma once

#include "version/version.hpp"

#include <string_view>

namespace version {

std::string_view firmware_version_text() noexcept;
// The gateway firmware's: name, package version, microcontroller and board, then the compiler.
std::string_view gateway_version_text() noexcept;

}  // namespace version
