#pragma once
// A hub on a mock port with a scripted actuator behind it, either directly or behind a
// scripted gateway that scans to a list of nodes and wraps their packets [34, node, ...].
// The actuator answers what the firmware answers, unless a test overrides a packet id.
#include "scripted_device.hpp"

#include <ZelkClient.hpp>
#include <app_utils/serial_buffer.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace client_bench {

using bytes = std::vector<std::byte>;
using reply_fn = std::function<void(const bytes&)>;
// Gets a request for `node` (the packet without its envelope) and answers through reply.
using packet_fn = std::function<void(uint8_t node, const bytes& packet, const reply_fn& reply)>;

inline bytes hex(std::initializer_list<int> values) {
    bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

template <class... V>
bytes make(V&&... values) {
    return app_utils::serial::make_buffer(values...);
}

inline bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline float float_at(const bytes& b, size_t at) {
    float f;
    std::memcpy(&f, b.data() + at, 4);
    return f;
}

// Polls pred until it holds; false after 5 s of real time, so a regression fails instead of hanging.
template <class Pred>
bool eventually(Pred&& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the actuator firmware answers, per packet id; a test replaces single ids.
class FakeActuator {
public:
    std::string version = "zelk_mc 1.2.3-zelk_a_450|gcc|2024|abc|ZELK_A_450|00112233445566778899aabb";
    zelk::zelk_mc_conf_t conf{};
    uint8_t fault = 0;
    zelk::feed_state_t state{};
    std::bitset<22> state_mask{};

    void on(int id, packet_fn fn) {
        std::lock_guard lock(mutex);
        overrides[id] = std::move(fn);
    }
    void silence(int id) {
        on(id, [](uint8_t, const bytes&, const reply_fn&) {});
    }

    void handle(uint8_t node, const bytes& p, const reply_fn& reply) {
        if (p.empty()) return;
        const int id = std::to_integer<int>(p[0]);
        packet_fn override;
        {
            std::lock_guard lock(mutex);
            if (auto it = overrides.find(id); it != overrides.end()) override = it->second;
        }
        if (override) return override(node, p, reply);
        switch (id) {
            case 230:
                return reply(cat(hex({230}), scripted::to_bytes(version)));
            case 231: case 232: case 240: case 241: case 242: case 250:
                if (p.size() == 6 && p[5] == std::byte{1}) reply(hex({id, 0}));
                return;
            case 233:
                if (p.size() == 2) reply(hex({233, 0}));
                return;
            case 251:
                return reply(make(uint8_t{251}, uint8_t{0}, 0.0f));
            case 252:
                return reply(hex({252, 1}));
            case 253: case 13: case 245:
                return reply(hex({id, 0}));
            case 244:
                return reply(hex({244, 0x34, 0x12, node, 1}));
            case 14: {
                std::bitset<129> mask;
                if (p.size() > 2) reflexio::reflexio_view<zelk::zelk_mc_conf_t>::parse_mask(std::span(p).subspan(2), mask);
                bytes out(1 + zelk::zelk_mc_conf_t::get_serial_size(mask));
                out[0] = std::byte{14};
                reflexio::to_bytes(std::span(out).subspan(1), conf, mask);
                return reply(out);
            }
            case 243:
                if (p.size() == 1) {
                    bytes out = make(uint8_t{243}, 50.0f);
                    out.resize(out.size() + 3);
                    app_utils::serial::to_bytes(out.data() + 5, state_mask);
                    return reply(out);
                }
                return reply(hex({243, 0}));
            case 20:
                if (p.size() == 2 && p[1] == std::byte{3}) reply(hex({20, 3, fault}));
                return;
            case 235: {
                const zelk::feed_state_t::mask_t mask(state_mask.to_ulong());
                bytes out(1 + zelk::feed_state_t::get_serial_size(mask));
                out[0] = std::byte{235};
                reflexio::to_bytes(std::span(out).subspan(1), state, mask);
                return reply(out);
            }
            case 21:
                return reply(cat(hex({21}), scripted::to_bytes("ok")));
            default:
                return;
        }
    }

private:
    std::mutex mutex;
    std::map<int, packet_fn> overrides;
};

// A hub on port "client_bench" with the fake actuator(s) behind it.
class Bench : public ::testing::Test {
protected:
    // A direct link to one actuator.
    void start_direct() {
        gateway = false;
        device = std::make_shared<scripted::Device>("client_bench_dev");
        scripted::Script script;
        script.version = actuator.version;
        script.handler = [this](std::span<const std::byte> p, const reply_fn& reply) {
            actuator.handle(0, bytes(p.begin(), p.end()), reply);
            return true;
        };
        device->set_script(std::move(script));
        registry.add("client_bench", device);
        hub = std::make_shared<zelk::ZelkSerialHub>("client_bench");
    }

    // A gateway (node 1) with these nodes on its bus, all answering as `actuator`.
    void start_gateway(std::vector<uint8_t> bus_nodes) {
        gateway = true;
        nodes = std::move(bus_nodes);
        device = std::make_shared<scripted::Device>("client_bench_gw");
        scripted::Script script;
        script.version = "zelk_gw 1.0.0-gw|gcc|2024|abc|ZELK_GW|00112233445566778899aabb";
        script.handler = [this](std::span<const std::byte> p, const reply_fn& reply) {
            const int id = std::to_integer<int>(p[0]);
            if (id == 230) return false;  // the gateway's own version
            if (id == 252 && p.size() == 3) {
                reply(hex({252, 1}));  // the gateway's CAN id
                return true;
            }
            if (id == 0 && p.size() == 1) {
                for (uint8_t n : nodes) reply(hex({0, n}));
                return true;
            }
            if (id == 34 && p.size() >= 3) {
                const auto node = std::to_integer<uint8_t>(p[1]);
                // Scan replies pass the gateway unwrapped; an answer wrapped already names
                // its own source.
                actuator.handle(node, bytes(p.begin() + 2, p.end()), [node, &reply](const bytes& inner) {
                    const bool as_is = !inner.empty() && (inner[0] == std::byte{0} || inner[0] == std::byte{34});
                    reply(as_is ? inner : cat(hex({34, node}), inner));
                });
            }
            return true;  // heartbeat and the rest: nothing
        };
        device->set_script(std::move(script));
        registry.add("client_bench", device);
        hub = std::make_shared<zelk::ZelkSerialHub>("client_bench");
    }

    // Requests the actuator got, without their envelope, from `first` on.
    std::vector<bytes> requests(size_t first = 0) const {
        std::vector<bytes> out;
        auto all = device->received_payloads();
        for (size_t i = first; i < all.size(); ++i) {
            auto& p = all[i];
            const int id = std::to_integer<int>(p[0]);
            if (id == 238) continue;  // heartbeat
            out.push_back(p);
        }
        return out;
    }
    size_t mark() const { return device->received_payloads().size(); }
    bytes last_request() const {
        auto r = requests();
        return r.empty() ? bytes{} : r.back();
    }
    // A packet from `node`: wrapped when the link is through the gateway.
    void push_from(uint8_t node, const bytes& packet) {
        device->push(gateway ? cat(hex({34, node}), packet) : packet);
    }
    void TearDown() override {
        clients.clear();
        if (hub) hub->disconnect(true);
        hub.reset();
    }

    zelk::ZelkClient& client(uint8_t node) {
        clients.push_back(std::make_unique<zelk::ZelkClient>(hub, node));
        return *clients.back();
    }

    FakeActuator actuator;
    bool gateway = false;
    std::vector<uint8_t> nodes;
    scripted::Registry registry;
    std::shared_ptr<scripted::Device> device;
    std::shared_ptr<zelk::ZelkSerialHub> hub;
    std::vector<std::unique_ptr<zelk::ZelkClient>> clients;
};

}  // namespace client_bench
