/*
 * Gives the host one serial connection that is either a link to a simulated device or a real tty.
 * open() decides by looking the port name up in the mock registry, and the other calls then follow
 * whichever link is present. The link holds its device weakly and takes ownership for one call at
 * a time, so a device can be unregistered while a connection is open. Where both locks are needed
 * together, the registry lock is taken before link_mutex.
 */
#include "SerialConnWrapper.hpp"

#include <app_utils/process_end.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace zelk {

// ---- simulated link

namespace {
// The device a call of the link uses, held for the call. The link never owns its device, so
// the registry may let it go meanwhile: the call is then its last owner, maybe under the
// handler's send lock, and the device's end (which joins its threads) goes on a thread of its
// own.
class device_use {
public:
    explicit device_use(std::shared_ptr<MockDeviceInterface> device) : device_(std::move(device)) {}
    device_use(const device_use&) = delete;
    device_use& operator=(const device_use&) = delete;
    ~device_use() {
        // With the registry still holding the device the count is 2 and nothing more is needed. A
        // null device counts 0 and returns here too.
        if (device_.use_count() != 1) return;
        try {
            // Started before device_ is moved, so a failure here leaves the device to be released
            // by this object.
            auto counted = app_utils::process_end::thread::start("a device's end", true);
            std::thread([last = std::move(device_), counted = std::move(counted)]() mutable {
                // Reset inside run() rather than left to the lambda's destruction, so that the
                // device's end falls within the counted work.
                counted.run([&] { last.reset(); });
            }).detach();
        } catch (...) {
            // No thread to be had: it ends here.
        }
    }
    MockDeviceInterface* operator->() const { return device_.get(); }
    explicit operator bool() const { return device_ != nullptr; }

private:
    std::shared_ptr<MockDeviceInterface> device_;
};
}  // namespace

SerialZelkSim::SerialZelkSim(ConnectionType type, std::shared_ptr<MockDeviceInterface> dev)
    : connection_type(type), device(dev) {}

// The open check comes first, so a closed link reports "not open" even when its device is gone.
// The returned pointer keeps the device alive while the caller uses it; open() passes false since
// the flag is not set yet.
std::shared_ptr<MockDeviceInterface> SerialZelkSim::getConnectionOrThrow(bool must_be_open) const {
    if (must_be_open && !open_flag)
        throw serial::PortNotOpenedException(app_utils::make_string(port_name, "serial conn not open"));
    auto dev = device.lock();
    if (!dev) throw serial::PortNotOpenedException(app_utils::make_string(port_name, "serial conn not responding"));
    return dev;
}

void SerialZelkSim::open() {
    auto dev = getConnectionOrThrow(false);
    const bool plugged = dev->is_plugged(connection_type);
    if (plugged && dev->has_serial(connection_type)) {
        // Set before the throw below, so the link is already open when NewTimeSourceException
        // reaches the caller. That exception reports a device in simulated time, not a failed
        // open.
        open_flag = true;
        if (dev->device_tracks_real_time()) return;
        throw NewTimeSourceException(std::move(dev));
    }
    throw serial::PortNotOpenedException(port_name + " " +
                                         std::string(ConnectionType_wrapper_t::to_string(connection_type)) + " " +
                                         (plugged ? "unresponsive" : "not plugged-in"));
}

// Transfers are reported whole: the result is data.size() or an exception, never a short count.
// read() does the same.
size_t SerialZelkSim::write(std::span<const std::byte> data) {
    const device_use dev(getConnectionOrThrow(true));
    if (!dev->receive_bytes(connection_type, data)) throwIOException();
    return data.size();
}

size_t SerialZelkSim::read(std::span<std::byte> data) {
    const device_use dev(getConnectionOrThrow(true));
    if (!dev->pop_bytes(connection_type, data)) throwIOException();
    return data.size();
}

size_t SerialZelkSim::available() {
    const device_use dev(getConnectionOrThrow(true));
    size_t count = 0;
    if (!dev->available_bytes(connection_type, count)) throwIOException();
    return count;
}

void SerialZelkSim::waitReadable(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                                 const std::function<bool()>& stop) {
    // A closed link or a vanished device gives null here instead of an exception, and the wait
    // then falls back to sleep_for_rest().
    const device_use dev(open_flag ? device.lock() : nullptr);
    if (dev)
        dev->wait_output(connection_type, clock, until, stop);
    else
        sleep_for_rest(clock, until, stop);
}

void SerialZelkSim::throwIOException() const {
    throw serial::IOException(__FILE__, __LINE__, port_name + " is not responding");
}

// ---- wrapper

SerialConnWrapper::SerialConnWrapper()
    : serial_port(std::make_unique<serial::Serial>("", 115200, serial::Timeout(0, 0, 0, 0, 0))) {}

SerialConnWrapper::~SerialConnWrapper() {
    // An entry this wrapper still had open stays marked in use.
    sim_link.reset();
    serial_port.reset();
}

// Returns a shared copy, so callers work on the link without holding link_mutex. A close() on
// another thread can detach the link meanwhile without destroying it under them.
std::shared_ptr<SerialZelkSim> SerialConnWrapper::link() const {
    app_utils::lock_guard lock(link_mutex);
    return sim_link;
}

// Also true for a link that is not open, such as one left by a failed open().
bool SerialConnWrapper::has_sim_link() const { return link() != nullptr; }

bool SerialConnWrapper::isOpen() const {
    if (auto l = link()) return l->isOpen();
    return serial_port->isOpen();
}

void SerialConnWrapper::setPort(const std::string& name) {
    if (isOpen()) ZELK_THROW("connection already open");
    port_name = name;
    serial_port->setPort(name);
    // A link left from a failed open takes the new name as well, to keep its error messages in
    // step.
    if (auto l = link()) l->setPort(name);
}

void SerialConnWrapper::open() {
    if (isOpen()) return;
    // Held until the mock path returns or throws, so testing in_use and setting it are one step
    // and two hosts cannot both take the port. It also keeps `entry` valid.
    auto registry_lock = make_mock_registry_lock();
    auto& registry = get_mock_device_registry();
    auto entry = registry.find(port_name);
    // Declared outside the branches, so the old link is destroyed after link_mutex is released.
    std::shared_ptr<SerialZelkSim> stale;
    if (entry != registry.end()) {
        auto& handle = entry->second;
        if (handle.in_use)
            throw serial::IOException(app_utils::make_string(
                port_name, "port in use with", handle.sim_instance ? handle.sim_instance->device_name() : ""));
        // Each open builds a new link, which picks up the device now registered under the name.
        auto fresh = std::make_shared<SerialZelkSim>(handle.connection_type, handle.sim_instance);
        fresh->setPort(port_name);
        app_utils::lock_guard lock(link_mutex);
        stale = std::exchange(sim_link, std::move(fresh));
    } else {
        // A link left from a failed open of a name no longer registered gives way to the tty.
        app_utils::lock_guard lock(link_mutex);
        stale = std::exchange(sim_link, nullptr);
    }
    if (auto l = link()) {
        try {
            // If this throws PortNotOpenedException, in_use stays false and the closed link
            // remains until the next open() replaces it or close() detaches it.
            l->open();
        } catch (const NewTimeSourceException&) {
            // Open in simulated time: one host only, as on the real-time path.
            entry->second.in_use = true;
            throw;
        }
        entry->second.in_use = true;
        return;
    }
    // A name that no tty has may be a mock port's, mistyped: the error names those there are.
    std::vector<std::string> names;
    for (const auto& [name, handle] : registry) names.push_back(name);
    // Released before the tty is opened, so that a slow open does not block other users of the
    // registry. The names were copied above for that reason.
    registry_lock.unlock();
    std::sort(names.begin(), names.end());
    std::string mock_ports;
    for (const auto& name : names) mock_ports += (mock_ports.empty() ? "" : ", ") + name;
    try {
        serial_port->open();
    } catch (const serial::IOException& e) {
        // Other errors pass through unchanged. The new exception keeps ENOENT and extends the
        // text: "sim9" with two ports registered gives "sim9 (nor a registered mock port: sim0,
        // sim1)".
        if (e.getErrorNumber() != ENOENT || mock_ports.empty()) throw;
        throw serial::IOException(__FILE__, __LINE__, ENOENT,
                                  port_name + " (nor a registered mock port: " + mock_ports + ")");
    }
}

void SerialConnWrapper::close() {
    std::shared_ptr<SerialZelkSim> l;
    {
        app_utils::lock_guard lock(link_mutex);
        // Detached first, so later calls no longer find the link, while those already running
        // finish on their own copy.
        l = std::exchange(sim_link, nullptr);
    }
    if (!l) {
        serial_port->close();
        return;
    }
    l->close();
    l.reset();
    // Taken after link_mutex is released: nesting it inside would reverse the order used in open()
    // and could deadlock.
    auto registry_lock = make_mock_registry_lock();
    auto& registry = get_mock_device_registry();
    // The port may have been unregistered while open, so a missing entry is ignored.
    if (auto entry = registry.find(port_name); entry != registry.end()) entry->second.in_use = false;
}

size_t SerialConnWrapper::write(std::span<const std::byte> data) {
    if (auto l = link()) return l->write(data);
    return serial_port->write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

size_t SerialConnWrapper::read(std::span<std::byte> data) {
    if (auto l = link()) return l->read(data);
    return serial_port->read(reinterpret_cast<uint8_t*>(data.data()), data.size());
}

size_t SerialConnWrapper::available() {
    if (auto l = link()) return l->available();
    return serial_port->available();
}

// The tty takes a relative wait, so the deadline is turned into the time left. Rounding up keeps a
// last fraction of a microsecond from becoming a zero wait, and a deadline already past is clamped
// to 0.
void SerialConnWrapper::waitReadable(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                                     const std::function<bool()>& stop) {
    if (auto l = link())
        l->waitReadable(clock, until, stop);
    else if (serial_port->isOpen())
        serial_port->waitReadable(std::max(std::chrono::ceil<std::chrono::microseconds>(until - clock.time_now()),
                                           std::chrono::microseconds(0)));
    else
        sleep_for_rest(clock, until, stop);
}

void SerialConnWrapper::setTimeout(unsigned read_ms, unsigned write_ms) {
    // A mock link has no timeouts to set, so the call does nothing while one is present, even a
    // closed one.
    if (link()) return;
    serial::Timeout timeout(0, read_ms, 0, write_ms, 0);
    serial_port->setTimeout(timeout);
}

}  // namespace zelk
