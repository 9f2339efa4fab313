// Mock port names as scripts and Python arguments give them: every name is either refused
// with the one message that shows it with the expected form and an example, or builds its
// devices, where each actuator behind a gateway gets a CAN node of its own within 1 to 127,
// never the gateway's node 1.
// Names that would build more than a few actuators are left out (each is a simulation to
// start); empty entries, which only move the nodes of the next ones, are not limited.
#include "mock_port_names.hpp"

#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/string_utils.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t max_built_actuators = 3;

[[noreturn]] void fail(const std::string& what, std::string_view spec) {
  std::fprintf(stderr, "%s\nname: \"%.*s\"\n", what.c_str(), static_cast<int>(spec.size()), spec.data());
  std::abort();
}

// How many actuators the name would build, as far as a plain split tells.
std::size_t actuators_in(std::string_view spec) {
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos) return 1;
  std::size_t n = 0;
  try {
    for (auto entry : app_utils::strutils::splitParse(spec.substr(eq + 1), '+', true))
      if (!entry.empty()) ++n;
  } catch (const app_utils::Exception&) {
    return 0;  // refused before anything is built
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the simulations' start-up lines are not under test
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string spec(reinterpret_cast<const char*>(data), size);
  if (actuators_in(spec) > max_built_actuators + 1) return 0;
  zelk::mock_port_devices_t devices;
  try {
    devices = zelk::build_mock_port_devices(spec, false, ConnectionType_wrapper_t::USB);
  } catch (const app_utils::Exception& e) {
    const std::string_view shown = spec.empty() ? zelk::mock_port_example : std::string_view(spec);
    const std::string form =
        app_utils::make_string("Invalid mock port specification:", std::string(shown), "\nExpects",
                               std::string(zelk::mock_port_syntax), "\nExample", std::string(zelk::mock_port_example));
    // An exception's text is a C string: a name with a zero byte shows up to it.
    if (std::string_view(e.what()).find(form.substr(0, form.find('\0'))) == std::string_view::npos)
      fail(std::string("refused without the expected form:\n") + e.what(), spec);
    return 0;
  } catch (const std::exception& e) {
    fail(std::string("refused with a foreign exception: ") + e.what(), spec);
  }
  if (!devices.sim) fail("built nothing", spec);
  if (devices.port_name != zelk::mock_port_name(spec.empty() ? zelk::mock_port_example : spec))
    fail("registered under another port name: " + devices.port_name, spec);
  if (const auto* gw = dynamic_cast<const zelk::ZelkGatewaySim*>(devices.sim.get())) {
    std::set<int> nodes;
    for (const auto& a : gw->get_mc_sims()) {
      const int node = a->get_mc_configuration()->can_bus_id;
      if (node < 2 || node > 127) fail("an actuator on node " + std::to_string(node), spec);
      if (!nodes.insert(node).second) fail("two actuators on node " + std::to_string(node), spec);
    }
  }
  return 0;
}
