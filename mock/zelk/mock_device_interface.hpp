#pragma once
// What the host needs of a simulated device behind a mock port: its byte queues by
// connection type, its link states, its clock when it does not track real time, and
// its name. Every simulated device the mock registry holds implements it.
#include <zelk/smart_enums.hpp>
#include <zelk_comm/time_source.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace zelk {

class MockDeviceInterface {
public:
    using ConnectionType = ConnectionType_wrapper_t::EnumType;

    virtual ~MockDeviceInterface() = default;

    // Host to device; false when that link is unplugged (the bytes are dropped).
    virtual bool receive_bytes(ConnectionType type, std::span<const std::byte> bytes) = 0;
    // Device-to-host bytes queued now; false (count untouched) when unplugged.
    virtual bool available_bytes(ConnectionType type, size_t& count) const = 0;
    // Moves up to bytes.size() queued bytes to its front and shrinks it to the count moved;
    // false when unplugged.
    virtual bool pop_bytes(ConnectionType type, std::span<std::byte>& bytes) = 0;
    virtual bool has_serial(ConnectionType type) const = 0;
    virtual bool is_plugged(ConnectionType type) const = 0;

    // False: the device runs in simulated time and a host that talks to it must wait on
    // device_clock() instead of the wall clock.
    virtual bool device_tracks_real_time() const = 0;
    // The device's clock, which a host adopts when the device does not track real time.
    virtual std::shared_ptr<const TimeSourceInterface> device_clock() = 0;
    virtual std::string device_name() const = 0;
    // Hardware id shown for the device's mock port.
    virtual std::string device_hardware_id() const = 0;
    // Stops the device's simulation; called when its last registry owner goes.
    virtual void stop_device() = 0;
};

}  // namespace zelk
