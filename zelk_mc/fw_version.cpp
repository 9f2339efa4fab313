#include "zelk_mc/fw_version.hpp"

#ifndef ZELK_PACKAGE_VERSION
#error "the build gives the package version"
#endif

namespace version {

namespace {
// The firmware is built by the board's cross compiler; its name stays in the text that
// peers compare. The hardware tag is lower case: the host's updater finds the platform
// names ("h723") and the "stm32" prefix in it as they are written.
constexpr std::string_view fw_text =
    "zelk_mc-" ZELK_PACKAGE_VERSION "-stm32h723xx-ZMC_R02|GCC10.2.1-02";
static_assert(fw_text.size() == 49, "peers expect a 49-character firmware version text");
constexpr std::string_view gw_text =
    "zelk_gateway-" ZELK_PACKAGE_VERSION "-g474-USBCANGW|GCC10.2.1-02";
static_assert(gw_text.size() == 48, "peers expect a 48-character gateway version text");
}  // namespace

std::string_view firmware_version_text() noexcept { return fw_text; }
std::string_view gateway_version_text() noexcept { return gw_text; }

}  // namespace version
