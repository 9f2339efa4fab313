#pragma once
// Mock port names, "port_name[=[model[:name]][+[model[:name]]]*]": the port name and
// the simulated devices behind it, built and started. A single entry is one actuator; two or
// more are a gateway (entry 0, whatever its model field says, CAN node 1) with an actuator on
// node i + 1 for each non-empty entry i, up to node 127. A malformed name is refused before
// anything is built, with one message: the name as given, the expected form, an example and
// what is wrong.
#include "MockSerialPort.hpp"
#include "mock/zelk/comm_sim_controller.hpp"

#include <zelk/smart_enums.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::string_view mock_port_example =
    "COM_MOCK=ZELK_GW:gateway_1+ZELK_A_450:actuator_1+ZELK_B_250:actuator_2";
inline constexpr std::string_view mock_port_syntax = "port_name[=[model[:name]][+[model[:name]]]*]";

// "ZELK_A_450", "ZelkModel::ZELK_A_450" or "ZelkModel.ZELK_A_450"; errors name the six models.
ZelkModel parse_zelk_model(std::string_view text);

// The port name of a specification: the stripped text before the first '='.
std::string mock_port_name(std::string_view spec);

struct mock_port_devices_t {
  std::string port_name;
  std::shared_ptr<CommSimController> sim;  // the actuator, or the gateway holding its actuators
};

// Builds the devices of `spec` (empty: the example), runs each until its firmware has
// started, plugs `type` and resumes them. On an error every device built so far is stopped
// and released.
mock_port_devices_t build_mock_port_devices(std::string_view spec, bool track_real_time,
                                            ConnectionType type);

// Builds and starts the devices of `spec` without the registry lock, then registers them
// under the port name (replacing an entry of that name). A failure leaves the registry as it
// was and stops what was built.
MockDeviceHandle& register_mock_device(std::string_view spec, bool track_real_time,
                                       ConnectionType type);

}  // namespace zelk
