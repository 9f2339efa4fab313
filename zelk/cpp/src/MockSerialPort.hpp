#pragma once
// The process-wide registry of simulated devices that the host opens like serial ports
// (mock ports), keyed by port name and guarded by one mutex.
#include <app_utils/locks.hpp>
#include <mock/zelk/mock_device_interface.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk {

// One listed port.
struct PortInfo {
    std::string port;
    std::string description;
    std::string hardware_id;
};

struct MockDeviceHandle {
    std::string port_name;
    std::shared_ptr<MockDeviceInterface> sim_instance;
    ConnectionType_wrapper_t::EnumType connection_type = ConnectionType_wrapper_t::USB;
    bool in_use = false;  // a host connection has the port open

    MockDeviceHandle() = default;
    MockDeviceHandle(std::string name, std::shared_ptr<MockDeviceInterface> sim,
                     ConnectionType_wrapper_t::EnumType type);
    MockDeviceHandle(const MockDeviceHandle&) = default;
    MockDeviceHandle(MockDeviceHandle&&) noexcept = default;
    MockDeviceHandle& operator=(const MockDeviceHandle&) = default;
    MockDeviceHandle& operator=(MockDeviceHandle&&) noexcept;
    // The last owner of a device stops it before releasing it.
    ~MockDeviceHandle();

private:
    void release();
};

using mock_device_registry_t = std::unordered_map<std::string, MockDeviceHandle>;

// The caller holds make_mock_registry_lock() while it uses the map.
mock_device_registry_t& get_mock_device_registry();
std::unique_lock<app_utils::mutex> make_mock_registry_lock();

// The operations below take the registry lock themselves; never call them holding it.
MockDeviceHandle& register_mock_instance(std::string_view port_name, std::shared_ptr<MockDeviceInterface> sim,
                                         ConnectionType_wrapper_t::EnumType type);
// The name is the text before the first '=', so a whole specification may be given.
void unregister_mock_device(const std::string& port_spec);
bool is_mock_port(const std::string& port_name);
// The clock a link opened on this mock port would wait on: its device's, when that runs in
// simulated time (null: no such port, or a device that tracks real time).
std::shared_ptr<const TimeSourceInterface> mock_port_clock(const std::string& port_name);
std::vector<std::string> list_mock_ports();
void inject_mock_ports(std::vector<PortInfo>& ports);
std::string mock_device_state();
void clear_mock_devices();

}  // namespace zelk
