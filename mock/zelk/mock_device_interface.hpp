#pragma once
// mock/zelk/mock_device_interface.hpp
//   zelk::MockCommInterface    what the host's simulated serial link uses of a device: byte
//                              queues by connection type, link states, plugging
//   zelk::MockDeviceInterface  all the host needs of a device behind a mock port: the above,
//                              its clock when it does not track real time, name and id
// Every simulated device the mock registry holds implements MockDeviceInterface.
#include <zelk/smart_enums.hpp>
#include <host_clock/time_source.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace zelk {

class MockCommInterface {
 public:
  // Host to device; false when that link is unplugged (the bytes are dropped).
  virtual bool receive_bytes(ConnectionType type, std::span<const std::byte> bytes) = 0;
  // Device-to-host bytes queued now; false (count untouched) when unplugged.
  virtual bool available_bytes(ConnectionType type, std::size_t& count) const = 0;
  // Moves up to bytes.size() queued bytes to its front and shrinks it to the count moved;
  // false when unplugged.
  virtual bool pop_bytes(ConnectionType type, std::span<std::byte>& bytes) = 0;
  virtual bool has_serial(ConnectionType type) const = 0;
  virtual bool is_plugged(ConnectionType type) const = 0;
  virtual void plug(ConnectionType type) = 0;
  virtual void unplug(ConnectionType type) = 0;

 protected:
  ~MockCommInterface() = default;
};

class MockDeviceInterface : public MockCommInterface {
 public:
  virtual ~MockDeviceInterface() = default;

  // False: the device runs in simulated time and a host that talks to it waits on
  // device_clock() instead of the wall clock.
  virtual bool device_tracks_real_time() const = 0;
  // The device's clock; it lives as long as the device.
  virtual const TimeSourceInterface& device_clock() const = 0;
  virtual std::string device_name() const = 0;
  // Hardware id shown for the device's mock port.
  virtual std::string device_hardware_id() const = 0;
  // Stops the device's simulation; called when its last registry owner goes.
  virtual void stop_device() = 0;
  // Returns once device-to-host bytes of `type` are queued or stop() holds, at `until` on
  // `clock` (the clock the reader follows: the device's own or the wall clock) at the latest.
  // A device without an arrival signal sleeps until then.
  virtual void wait_output(ConnectionType type, const TimeSourceInterface& clock,
                           TimeSourceInterface::time_point until, const std::function<bool()>& stop) {
    (void)type;
    sleep_for_rest(clock, until, stop);
  }
};

}  // namespace zelk
