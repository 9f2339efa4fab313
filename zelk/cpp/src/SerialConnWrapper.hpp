#pragma once
// The host's byte link to a device: a tty through serial::Serial, or, when the port name is
// registered as a mock port, one serial connection of a simulated device.
#include "MockSerialPort.hpp"

#include <serial/serial.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace zelk {

class SerialConnInterface {
public:
    virtual ~SerialConnInterface() = default;
    virtual bool isOpen() const = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual size_t write(std::span<const std::byte> data) = 0;
    virtual size_t read(std::span<std::byte> data) = 0;
    virtual void setTimeout(unsigned /*read_ms*/, unsigned /*write_ms*/) {}
    virtual size_t available() = 0;
    virtual void setPort(const std::string& name) = 0;
    // Returns once bytes can be read or stop() holds, at `until` on `clock` (the clock the
    // caller follows) at the latest. A link that cannot signal arrival sleeps until then.
    virtual void waitReadable(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                              const std::function<bool()>& stop) {
        sleep_for_rest(clock, until, stop);
    }
};

// Thrown by opening a simulated device that runs in simulated time: the link is open and
// the caller is to wait on the device's clock from now on.
class NewTimeSourceException : public std::exception {
public:
    explicit NewTimeSourceException(std::shared_ptr<MockDeviceInterface> device) : sim(std::move(device)) {}
    std::shared_ptr<MockDeviceInterface> sim;
};

// One serial connection (USB or UART) of a simulated device.
class SerialZelkSim : public SerialConnInterface {
public:
    using ConnectionType = ConnectionType_wrapper_t::EnumType;

    SerialZelkSim(ConnectionType type, std::shared_ptr<MockDeviceInterface> device);
    SerialZelkSim(const SerialZelkSim&) = delete;
    SerialZelkSim& operator=(const SerialZelkSim&) = delete;

    std::shared_ptr<MockDeviceInterface> getConnectionOrThrow(bool must_be_open) const;

    bool isOpen() const override { return open_flag; }
    void open() override;
    // Leaves the device plugged with its queued bytes.
    void close() override { open_flag = false; }
    size_t write(std::span<const std::byte> data) override;
    size_t read(std::span<std::byte> data) override;
    size_t available() override;
    void setPort(const std::string& name) override { port_name = name; }
    // On the device's own arrival signal.
    void waitReadable(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                      const std::function<bool()>& stop) override;

private:
    [[noreturn]] void throwIOException() const;

    ConnectionType connection_type;
    std::weak_ptr<MockDeviceInterface> device;
    std::atomic<bool> open_flag{false};
    std::string port_name;
};

class SerialConnWrapper : public SerialConnInterface {
public:
    SerialConnWrapper();
    ~SerialConnWrapper() override;
    SerialConnWrapper(const SerialConnWrapper&) = delete;
    SerialConnWrapper& operator=(const SerialConnWrapper&) = delete;

    bool isOpen() const override;
    void open() override;
    void close() override;
    size_t write(std::span<const std::byte> data) override;
    size_t read(std::span<std::byte> data) override;
    void setTimeout(unsigned read_ms, unsigned write_ms) override;
    size_t available() override;
    void setPort(const std::string& name) override;
    // A tty through ppoll (on the wall clock), a simulated link on its device's signal.
    void waitReadable(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                      const std::function<bool()>& stop) override;

    // True while a simulated link is held (open or left from a failed open).
    bool has_sim_link() const;

private:
    std::shared_ptr<SerialZelkSim> link() const;

    std::string port_name;
    std::unique_ptr<serial::Serial> serial_port;
    // Replaced only while closed; each operation works on its own reference, so a link
    // swapped by open or close never goes away under a reader or writer.
    mutable app_utils::mutex link_mutex{app_utils::lock_rank::leaf};
    std::shared_ptr<SerialZelkSim> sim_link;
};

}  // namespace zelk
