#pragma once
// An in-process byte link: the host handler's bytes go to a device that decodes them
// and answers through its own framing; the host's read thread reads the answers.
#include <zelk_comm/packet_handler_async.hpp>

#include "../common/byte_helpers.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace loopback {

using test_bytes::bytes;
using test_bytes::hex;

class Device : public zelk::BufferedPacketHandler<512> {
public:
    using handler_fn = std::function<void(Device&, const bytes&)>;

    void set_handler(handler_fn fn) {
        std::lock_guard lock(mutex);
        handler = std::move(fn);
    }

    // Host to device.
    void receive(const std::byte* data, size_t size) {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < size; ++i) process_byte(data[i]);
    }

    // Device to host: frames a payload into the host's input.
    void send(const bytes& payload) {
        std::lock_guard lock(mutex);
        send_packet(payload.data(), payload.size());
    }

    void take_output(bytes& out) {
        std::lock_guard lock(mutex);
        out.swap(output);
        output.clear();
    }

    std::vector<bytes> requests() const {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    void process_impl(const std::byte* data, size_t size) override {
        received.emplace_back(data, data + size);
        if (handler) handler(*this, received.back());
    }
    void send_impl(const std::byte* data, size_t size) override { output.insert(output.end(), data, data + size); }

    mutable std::recursive_mutex mutex;
    handler_fn handler;
    bytes output;
    std::vector<bytes> received;
};

// Answers every request with its own identifier followed by `extra`.
inline Device::handler_fn echo_id(bytes extra = {}) {
    return [extra](Device& d, const bytes& request) {
        bytes reply{request.front()};
        reply.insert(reply.end(), extra.begin(), extra.end());
        d.send(reply);
    };
}

class Host : public zelk::AsyncPacketHandler {
public:
    explicit Host(receive_fn on_receive = {}) : AsyncPacketHandler(std::move(on_receive)) {}
    ~Host() override { disconnect(true); }

    bool is_connected() const override { return open; }

    Device device;
    std::atomic<bool> open{false};
    std::atomic<bool> accept_connect{true};
    std::atomic<bool> readable{true};  // false: a link that never needs reading
    std::atomic<int> connect_calls{0};
    std::atomic<bool> fail_next_read{false};
    std::atomic<bool> fail_sends{false};
    // Bytes handed out by every read on top of the device's output (traffic for others).
    std::atomic<bool> flood{false};
    bytes flood_frame;

    void set_realtime_guard(std::chrono::milliseconds guard) { realtime_guard = guard; }
    // Raw bytes for the next read, ahead of the device's output (a frame cut short, say).
    void inject(const bytes& raw) {
        std::lock_guard lock(raw_mutex);
        raw_input.insert(raw_input.end(), raw.begin(), raw.end());
    }
    int waiting_count(int id) const {
        std::lock_guard lock(rx_queue_mutex);
        const auto it = waiting_counts.find(id);
        return it == waiting_counts.end() ? 0 : it->second;
    }

protected:
    bool connect_impl() override {
        ++connect_calls;
        if (!accept_connect) return false;
        open = true;
        return true;
    }
    void disconnect_impl() override { open = false; }
    bool do_read() const override { return open && readable; }
    bool read_once_impl(std::vector<std::byte>& out) override {
        if (fail_next_read.exchange(false)) throw std::runtime_error("read failed");
        device.take_output(out);
        {
            std::lock_guard lock(raw_mutex);
            out.insert(out.begin(), raw_input.begin(), raw_input.end());
            raw_input.clear();
        }
        if (flood) out.insert(out.end(), flood_frame.begin(), flood_frame.end());
        return !out.empty();
    }
    void send_impl(const std::byte* data, size_t size) override {
        if (fail_sends) throw std::runtime_error("write failed");
        device.receive(data, size);
    }

private:
    std::mutex raw_mutex;
    bytes raw_input;
};

// Gateway rule: [34, node, inner...] has the reply identifier of `inner` from `node`.
class GatewayHost : public Host {
public:
    using Host::Host;
    // Stops the threads before this level's overrides go away.
    ~GatewayHost() override { disconnect(true); }
    using AsyncPacketHandler::to_reply_identifier;
    int to_reply_identifier(std::span<const std::byte>& payload, bool receiving) const override {
        if (payload.size() >= 3 && payload[0] == std::byte{34}) {
            const int id = make_reply_id(std::to_integer<uint8_t>(payload[1]), std::to_integer<uint8_t>(payload[2]));
            if (receiving) payload = payload.subspan(2);
            return id;
        }
        return AsyncPacketHandler::to_reply_identifier(payload, receiving);
    }
};

// A handler clock under test control. Sleeps either jump the time forward at once
// (a simulation running as fast as it can) or, when frozen, never let time pass.
class TestClock : public zelk::TimeSourceInterface {
public:
    std::atomic<bool> frozen{false};

    time_point time_now() const override {
        std::lock_guard lock(mutex);
        return now;
    }
    void sleep_for(std::chrono::microseconds d) const override { advance(d); }
    bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const override {
        advance(d);
        return wake();
    }
    void sleep_until(time_point t) const override { advance(std::chrono::duration_cast<std::chrono::microseconds>(t - time_now())); }
    bool sleep_until(time_point t, const std::function<bool()>& wake) const override {
        sleep_until(t);
        return wake();
    }
    void notify_waiting_threads() const override {}
    void advance_by(std::chrono::microseconds d) {
        std::lock_guard lock(mutex);
        now += d;
    }

private:
    void advance(std::chrono::microseconds d) const {
        if (frozen) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (d > std::chrono::microseconds(0)) now += d;
        }
        std::this_thread::yield();
    }
    mutable std::mutex mutex;
    mutable time_point now{};
};

// Real-time bound for every wait in these tests; never reached when things work.
inline constexpr std::chrono::milliseconds generous{5000};

// Polls pred until it holds; false once `bound` has passed, so that a regression
// fails the test instead of hanging it.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds bound = generous) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace loopback
