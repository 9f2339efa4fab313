#pragma once
// A simulated device for host-side tests: decodes what the host writes and answers by
// script ([230] with a version, ASCII lines, echo, or nothing), on its own clock when it
// does not track real time.
#include <MockSerialPort.hpp>
#include <zelk_comm/packet_handler.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace scripted {

using bytes = std::vector<std::byte>;

inline bytes to_bytes(std::string_view text) {
    bytes out;
    for (char c : text) out.push_back(static_cast<std::byte>(c));
    return out;
}

// Answers payloads: [230] with the version, [21 text] with `ascii_lines`, others echoed.
// `reply` gets each answer's payload.
struct Script {
    std::string version = "zelk_mc 1.2.3";
    std::vector<std::string> ascii_lines;
    bool silent = false;
    bool echo = true;
    // Fixed answers by packet id, before the rules above.
    std::vector<std::pair<int, bytes>> answers;
    // Asked first; true when it took the packet (answered or ignored it).
    std::function<bool(std::span<const std::byte>, const std::function<void(const bytes&)>&)> handler;

    void answer(std::span<const std::byte> packet, const std::function<void(const bytes&)>& reply) const {
        if (silent || packet.empty()) return;
        if (handler && handler(packet, reply)) return;
        const int id = std::to_integer<int>(packet[0]);
        for (const auto& [answer_id, answer] : answers)
            if (answer_id == id) return reply(answer);
        if (id == 230) {
            bytes out{std::byte{230}};
            auto v = to_bytes(version);
            out.insert(out.end(), v.begin(), v.end());
            reply(out);
        } else if (id == 21) {
            for (const auto& line : ascii_lines) {
                bytes out{std::byte{21}};
                auto v = to_bytes(line);
                out.insert(out.end(), v.begin(), v.end());
                reply(out);
            }
        } else if (echo) {
            reply(bytes(packet.begin(), packet.end()));
        }
    }
};

// A clock apart from the wall clock, so that tests see which one a handler waits on.
class DeviceClock : public zelk::TimeSource {};

class Device : public zelk::MockDeviceInterface, private zelk::BufferedPacketHandler<512> {
public:
    explicit Device(std::string name, bool tracks_real_time = true, bool has_usb = true)
        : name(std::move(name)), tracking(tracks_real_time), usb(has_usb) {}

    void set_script(Script s) {
        std::lock_guard lock(mutex);
        script = std::move(s);
    }
    void unplug() { plugged = false; }
    size_t received_packets() const { return received.load(); }
    // Packet ids received so far, in order.
    std::vector<int> received_ids() const {
        std::lock_guard lock(mutex);
        return ids;
    }
    // Whole payloads received so far, in order.
    std::vector<bytes> received_payloads() const {
        std::lock_guard lock(mutex);
        return payloads;
    }
    void clear_received() {
        std::lock_guard lock(mutex);
        payloads.clear();
        ids.clear();
    }
    // A packet the device sends unasked.
    void push(const bytes& payload) {
        std::lock_guard lock(mutex);
        send_packet(payload.data(), payload.size());
    }
    bool stopped() const { return *was_stopped; }
    // Outlives the device, so a test sees the stop of its last owner.
    std::shared_ptr<std::atomic<bool>> stop_flag() const { return was_stopped; }

    bool receive_bytes(ConnectionType type, std::span<const std::byte> data) override {
        if (!is_plugged(type)) return false;
        std::lock_guard lock(mutex);
        for (auto b : data) process_byte(b);
        return true;
    }
    bool available_bytes(ConnectionType type, size_t& count) const override {
        if (!is_plugged(type)) return false;
        std::lock_guard lock(mutex);
        count = output.size();
        return true;
    }
    bool pop_bytes(ConnectionType type, std::span<std::byte>& data) override {
        if (!is_plugged(type)) return false;
        std::lock_guard lock(mutex);
        const size_t n = std::min(data.size(), output.size());
        for (size_t i = 0; i < n; ++i) {
            data[i] = output.front();
            output.pop_front();
        }
        data = data.first(n);
        return true;
    }
    bool has_serial(ConnectionType type) const override { return usb && type == ConnectionType_wrapper_t::USB; }
    bool is_plugged(ConnectionType type) const override { return plugged && type != ConnectionType_wrapper_t::UART; }
    void plug(ConnectionType) override { plugged = true; }
    void unplug(ConnectionType) override { plugged = false; }
    bool device_tracks_real_time() const override { return tracking; }
    const zelk::TimeSourceInterface& device_clock() const override { return *clock; }
    std::string device_name() const override { return name; }
    std::string device_hardware_id() const override { return "USB VID:PID=483:5740"; }
    void stop_device() override { *was_stopped = true; }

    std::shared_ptr<const zelk::TimeSourceInterface> clock = std::make_shared<const DeviceClock>();

private:
    // Runs under `mutex`, from receive_bytes.
    void process_impl(const std::byte* data, size_t size) override {
        ++received;
        if (size > 0) ids.push_back(std::to_integer<int>(data[0]));
        payloads.emplace_back(data, data + size);
        script.answer(std::span<const std::byte>(data, size), [this](const bytes& p) { send_packet(p.data(), p.size()); });
    }
    void send_impl(const std::byte* data, size_t size) override { output.insert(output.end(), data, data + size); }

    std::string name;
    bool tracking;
    bool usb;
    std::atomic<bool> plugged{true};
    std::shared_ptr<std::atomic<bool>> was_stopped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<size_t> received{0};
    mutable std::mutex mutex;
    Script script;
    std::deque<std::byte> output;
    std::vector<int> ids;
    std::vector<bytes> payloads;
};

// Registers devices for one test and empties the registry after it.
struct Registry {
    std::shared_ptr<Device> add(const std::string& port, std::shared_ptr<Device> dev,
                                ConnectionType_wrapper_t::EnumType type = ConnectionType_wrapper_t::USB) {
        zelk::register_mock_instance(port, dev, type);
        return dev;
    }
    ~Registry() { zelk::clear_mock_devices(); }
};

}  // namespace scripted
