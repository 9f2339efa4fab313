/*
 * Keeps the process-wide map from port name to simulated device and the mutex that guards it. The
 * first lock taken also sets up what happens to the map at the end of the process and in a forked
 * child. Lookups run under the lock and hand out copies or shared ownership. Removals and
 * replacements move handles into a local that outlives the lock, because dropping the last handle
 * calls stop_device(), which is kept outside the mutex.
 */
#include "MockSerialPort.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/fork.hpp>
#include <app_utils/paths.hpp>
#include <app_utils/process_end.hpp>
#include <app_utils/string_utils.hpp>

namespace zelk {

MockDeviceHandle::MockDeviceHandle(std::string name, std::shared_ptr<MockDeviceInterface> sim,
                                   ConnectionType_wrapper_t::EnumType type)
    : port_name(std::move(name)), sim_instance(std::move(sim)), connection_type(type) {}

// Written by hand because a default move would drop the old device without stop_device(). The
// source's sim_instance ends up null, so its destructor stops nothing.
MockDeviceHandle& MockDeviceHandle::operator=(MockDeviceHandle&& other) noexcept {
    if (this != &other) {
        release();
        port_name = std::move(other.port_name);
        sim_instance = std::move(other.sim_instance);
        connection_type = other.connection_type;
        in_use = other.in_use;
    }
    return *this;
}

MockDeviceHandle::~MockDeviceHandle() { release(); }

void MockDeviceHandle::release() {
    // A count of 1 means this handle is the last owner. With a second owner, such as a clock from
    // mock_port_clock(), the count is 2 and the device is let go without being stopped.
    if (sim_instance && sim_instance.use_count() == 1) {
        try {
            sim_instance->stop_device();
        } catch (...) {
            // A device that fails to stop is still released.
        }
    }
    sim_instance.reset();
}

mock_device_registry_t& get_mock_device_registry() {
    // Never destroyed: the process's end lets the devices go before exit() destroys statics.
    static auto* const registry = new mock_device_registry_t;
    return *registry;
}

namespace {
// The process's end: the devices go while what their end uses is still there.
void let_devices_go_at_end() {
    mock_device_registry_t removed;
    {
        auto lock = make_mock_registry_lock();
        removed.swap(get_mock_device_registry());
    }
}

app_utils::mutex& registry_mutex() {
    static auto* const m = new app_utils::mutex{app_utils::lock_rank::mock_registry};
    // The static initialiser runs once, on the first lock, so the hooks are in place before a
    // caller that locks first can add a device.
    static const bool held_across_fork = [] {
        app_utils::process_end::at_end(&let_devices_go_at_end);
        app_utils::fork::hold_across(*m, app_utils::lock_rank::mock_registry);
        // A forked child starts with no mock port: the parent's devices run on the parent's
        // threads. Their handles are left as they are, never destroyed (app_utils/fork.hpp).
        app_utils::fork::on_child([] {
            auto& registry = get_mock_device_registry();
            new mock_device_registry_t(std::move(registry));
            // A moved-from map is valid but its contents are unspecified, so it is cleared to be
            // surely empty.
            registry.clear();
        });
        return true;
    }();
    (void)held_across_fork;
    return *m;
}
}  // namespace

std::unique_lock<app_utils::mutex> make_mock_registry_lock() { return std::unique_lock<app_utils::mutex>(registry_mutex()); }

MockDeviceHandle& register_mock_instance(std::string_view port_name, std::shared_ptr<MockDeviceInterface> sim,
                                         ConnectionType_wrapper_t::EnumType type) {
    app_utils::refuse_nul(port_name, "mock port name");
    MockDeviceHandle handle(std::string(port_name), std::move(sim), type);
    // Declared before the lock, so that on an exception too the lock is released before this
    // handle is destroyed.
    MockDeviceHandle replaced;
    auto lock = make_mock_registry_lock();
    auto& registry = get_mock_device_registry();
    // On a duplicate name try_emplace leaves the old entry alone, and it is moved to `replaced`
    // before being overwritten. References to map elements survive rehashing, so the returned one
    // holds until the entry is erased.
    auto [it, inserted] = registry.try_emplace(handle.port_name);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(handle);
    auto& stored = it->second;
    lock.unlock();
    // The replaced device is stopped, if need be, without the lock.
    return stored;
}

void unregister_mock_device(const std::string& port_spec) {
    app_utils::refuse_nul(port_spec, "mock port name");
    const auto parts = app_utils::strutils::splitParse(port_spec, '=', true);
    // "sim0=x" looks up "sim0". A specification without parts gives the empty name, which throws
    // below unless it is registered.
    const std::string name(parts.empty() ? std::string_view{} : parts.front());
    MockDeviceHandle removed;
    auto lock = make_mock_registry_lock();
    auto& registry = get_mock_device_registry();
    auto it = registry.find(name);
    if (it == registry.end()) ZELK_THROW(name, "not registered");
    removed = std::move(it->second);
    registry.erase(it);
    lock.unlock();
}

bool is_mock_port(const std::string& port_name) {
    app_utils::refuse_nul(port_name, "mock port name");
    auto lock = make_mock_registry_lock();
    // True for an entry that is in use or has no device as well.
    return get_mock_device_registry().contains(port_name);
}

std::shared_ptr<const TimeSourceInterface> mock_port_clock(const std::string& port_name) {
    auto lock = make_mock_registry_lock();
    auto& registry = get_mock_device_registry();
    const auto entry = registry.find(port_name);
    if (entry == registry.end() || !entry->second.sim_instance) return nullptr;
    const auto& device = entry->second.sim_instance;
    if (device->device_tracks_real_time()) return nullptr;
    // As an open hands it over: the clock shares the device's ownership.
    return std::shared_ptr<const TimeSourceInterface>(device, &device->device_clock());
}

std::vector<std::string> list_mock_ports() {
    auto lock = make_mock_registry_lock();
    std::vector<std::string> names;
    // The map is unordered, so callers that show the names sort them.
    for (const auto& [name, handle] : get_mock_device_registry()) names.push_back(name);
    return names;
}

void inject_mock_ports(std::vector<PortInfo>& ports) {
    auto lock = make_mock_registry_lock();
    for (const auto& [name, handle] : get_mock_device_registry()) {
        const auto& sim = handle.sim_instance;
        // Appends to what the caller already listed. An entry without a device still appears, with
        // empty description and hardware id.
        ports.push_back({name, sim ? sim->device_name() : std::string{}, sim ? sim->device_hardware_id() : std::string{}});
    }
}

std::string mock_device_state() {
    auto lock = make_mock_registry_lock();
    std::string text;
    for (const auto& [name, handle] : get_mock_device_registry())
        text += name + " = " + (handle.sim_instance ? handle.sim_instance->device_name() : std::string{}) + "\n";
    return text;
}

void clear_mock_devices() {
    mock_device_registry_t removed;
    {
        auto lock = make_mock_registry_lock();
        removed.swap(get_mock_device_registry());
    }
    // Devices stop as `removed` goes, outside the lock.
}

}  // namespace zelk
