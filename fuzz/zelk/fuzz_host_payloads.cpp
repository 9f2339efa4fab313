// What a device sends the host, decoded: unsolicited packets routed to an actuator client
// (feed states, samples, fault notices, HFI points, raw encoder readings, text), and the
// replies to the feed configuration query, state and fault pulls, a configuration pull, the
// gateway's id, bit rate and name, a CAN bus scan with its id remapping, and a firmware update.
// A hub on a mock port talks to a scripted device, directly or through a gateway, in the
// device's time (which runs on whenever the host waits), with a client on node 2.
// Input: a set-up byte (bit 0: through a gateway; bit 1: a fault callback), the byte the
// gateway gives as its CAN id, then operations: an operation byte and the replies it needs,
// each a length byte (255: a 16-bit length follows, low byte first) and the reply's
// bytes.
// Every call either returns or raises the system's own exception, the link stays up, and the
// client's stores stay within their capacities.
#include "../../tests/zelk/scripted_device.hpp"

#include <ZelkAppUpdater.hpp>
#include <ZelkClient.hpp>
#include <ZelkSerialHub.hpp>
#include <zelk_mc/storage/bootlink_format.hpp>

#include <app_utils/exception.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::byte>;

constexpr std::uint8_t client_node = 2;
constexpr std::uint8_t sync_id = 99;
constexpr std::size_t host_max_payload = 512;  // the host's BufferedPacketHandler<512>  // answered at once: everything sent before it was read
const std::string gateway_version = "zelk_gw-1.0.0-g474|gcc|2026-12-01|abc|gw|00112233445566778899aabb";
const std::string actuator_version = "zelk_mc-1.2.0-g474|gcc|2026-12-01|abc|knee|00112233445566778899aabb";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

// The device's clock: it moves by whatever its sleepers ask, at once.
class JumpClock final : public zelk::TimeSourceInterface {
 public:
  time_point time_now() const override { return time_point(std::chrono::nanoseconds(m_ns.load())); }
  void sleep_for(std::chrono::microseconds d) const override { advance(d); }
  bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const override {
    advance(d);
    return wake();
  }
  void sleep_until(time_point t) const override { advance(std::chrono::ceil<std::chrono::microseconds>(t - time_now())); }
  bool sleep_until(time_point t, const std::function<bool()>& wake) const override {
    sleep_until(t);
    return wake();
  }
  void notify_waiting_threads() const override {}

 private:
  void advance(std::chrono::microseconds d) const {
    if (d.count() > 0) m_ns += std::chrono::nanoseconds(d).count();
    std::this_thread::yield();
  }
  mutable std::atomic<std::int64_t> m_ns{1'000'000'000};
};

// What the scripted device answers, set by the operation that runs.
struct Wire {
  std::mutex m;
  bool gateway = false;
  std::uint8_t gateway_id = 1;
  std::vector<bytes> scan;       // answers to [0]
  std::deque<bytes> answers;     // to every other request, in turn

  void set(std::vector<bytes> s, std::deque<bytes> a) {
    std::lock_guard lk(m);
    scan = std::move(s);
    answers = std::move(a);
  }

  bool answer(std::span<const std::byte> packet, const std::function<void(const bytes&)>& reply) {
    std::lock_guard lk(m);
    const int id = std::to_integer<int>(packet[0]);
    const bool wrapped = gateway && packet.size() >= 3 && id == 34;
    const int inner = wrapped ? std::to_integer<int>(packet[2]) : id;
    if (id == 230) return false;  // the device's version
    if (id == sync_id || inner == zelk::ZelkPacketID_wrapper_t::GetSpeedPID) {
      // Settling asks for the speed gains: answered at once, like the sync.
      bytes r{std::byte(inner)};
      if (inner != sync_id) r.resize(13);
      reply(wrapped ? wrap(packet[1], r) : r);
      return true;
    }
    if (gateway && packet.size() == 3 && id == 252 && packet[1] == std::byte{1} && packet[2] == std::byte{1} &&
        answers.empty()) {
      reply(bytes{std::byte{252}, std::byte{gateway_id}});
      return true;
    }
    if (gateway && packet.size() == 1 && id == 0) {
      for (const auto& s : scan) reply(fitting(s));
      return true;
    }
    if (id == 238) return true;  // heartbeat
    if (answers.empty()) return true;  // silent
    bytes r = std::move(answers.front());
    answers.pop_front();
    // A node's answer comes in its envelope, except scan answers.
    if (wrapped && !r.empty() && r[0] != std::byte{0}) r = wrap(packet[1], r);
    if (!r.empty()) reply(fitting(std::move(r)));
    return true;
  }

  // A device's packets fit the host's receive buffer: what a longer frame or noise on the
  // line does to the decoder is fuzz_frame_decoder's.
  static bytes fitting(bytes p) {
    if (p.size() > host_max_payload) p.resize(host_max_payload);
    return p;
  }

  static bytes wrap(std::byte node, const bytes& inner) {
    bytes out{std::byte{34}, node};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  }
};

struct Input {
  const std::uint8_t* d;
  std::size_t n;
  std::size_t i = 0;
  bool more() const { return i < n; }
  std::uint8_t next() { return i < n ? d[i++] : 0; }
  bytes reply() {
    std::size_t len = next();
    if (len == 255) len = next() | next() << 8;
    len = std::min(len, n - i);
    bytes out(reinterpret_cast<const std::byte*>(d + i), reinterpret_cast<const std::byte*>(d + i + len));
    i += len;
    return out;
  }
  std::deque<bytes> replies(std::size_t count) {
    std::deque<bytes> out;
    for (std::size_t k = 0; k < count && more(); ++k) out.push_back(reply());
    return out;
  }
};

// A well-formed update file for the actuator's platform, named as its software.
const std::string& update_file() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("zelk_fuzz_host_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "zelk_mc-1.2.1-g474.update";
    std::vector<std::byte> content(64 + 300);
    for (std::size_t k = 64; k < content.size(); ++k) content[k] = std::byte(k * 13);
    const auto payload = std::span<const std::byte>(content).subspan(64);
    const std::span<std::byte> all(content);
    bootlink::write_le32(all, 4, 64);
    bootlink::write_le32(all, 12, static_cast<std::uint32_t>(payload.size()));
    bootlink::write_le32(all, 20, bootlink::crc32(payload));
    bootlink::write_le32(all, 28, 0x469);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 static_cast<std::streamsize>(content.size()));
    return file.string();
  }();
  return path;
}

// The updater with a device that gives these replies in turn, then nothing.
bool run_update(Input& in) {
  const std::uint8_t flags = in.next();
  auto replies = in.replies(in.next() % 16);
  zelk::ZelkAppUpdater updater([](std::span<const std::byte>) {},
                               [&replies](std::span<const std::byte>, std::chrono::milliseconds timeout) {
                                 if (replies.empty()) {
                                   if (timeout.count() > 0) ZELK_THROW_AS(zelk::TimeoutException, "no reply");
                                   return bytes{};
                                 }
                                 bytes r = std::move(replies.front());
                                 replies.pop_front();
                                 return r;
                               });
  // The version check after installing waits on the wall clock: left out.
  return updater.update_firmware((flags & 1) ? update_file() : std::string(), flags & 2, flags & 4, false);
}

void check_client(const zelk::ZelkClient& c) {
  require(c.collected_samples().size() <= c.collected_samples().capacity(), "more samples than room");
  const auto states = c.collected_states();
  require(states.size() <= states.capacity(), "more states than room");
  const auto hfi = c.get_hfi_samples();
  require(hfi.size() <= hfi.capacity(), "more HFI points than room");
  for (const auto& entry : c.get_fault_history())
    require(entry.fault != zelk::FaultType_wrapper_t::NoFault, "a fault history entry without a fault");
}

void check_scan(const zelk::ZelkSerialHub::bus_state_t& nodes) {
  for (std::size_t k = 1; k < nodes.size(); ++k) require(nodes[k - 1].id < nodes[k].id, "scan list not sorted and unique");
}

// Set by the input's run: where unasked packets go.
std::function<void(const bytes&)> wire_push;

void one_operation(Input& in, Wire& wire, zelk::ZelkSerialHub& hub, zelk::ZelkClient& client) {
  const std::uint8_t op = in.next();
  switch (op % 12) {
    case 0: {
      // A packet the device sends unasked.
      const std::uint8_t node = in.next();
      bytes p = in.reply();
      if (p.empty()) return;
      if (wire.gateway) p = Wire::wrap(std::byte(node < 128 ? client_node : node), p);
      wire.set({}, {});
      wire_push(Wire::fitting(std::move(p)));
      return;
    }
    case 1: {
      wire.set({}, in.replies(1));
      hertz_t freq{};
      zelk::ZelkClient::state_mask_t mask;
      client.pull_feed_state_conf(freq, mask);
      return;
    }
    case 2:
      wire.set({}, in.replies(1));
      (void)client.pull_state(nullptr);
      return;
    case 3:
      wire.set({}, in.replies(1));
      client.refresh_state();
      return;
    case 4:
      wire.set({}, in.replies(1));
      (void)client.pull_fault_state(100ms);
      return;
    case 5: {
      std::vector<bytes> scan;
      const std::size_t count = in.next() % 8;
      for (std::size_t k = 0; k < count && in.more(); ++k) scan.push_back(in.reply());
      if (op & 0x80) hub.set_id_auto_mapping(false);
      wire.set(std::move(scan), in.replies(2));  // then the answers to a remapping
      const auto& nodes = hub.scan_zelk_can(false, false);
      hub.set_id_auto_mapping(true);
      check_scan(nodes);
      return;
    }
    case 6: {
      wire.set({}, in.replies(1));
      const zelk::ZelkClient::conf_mask_t all;
      client.pull_zelk_configuration(false, all);
      client.rebase_editor_configuration(false, all);
      return;
    }
    case 7: {
      const std::uint8_t a = in.next(), b = in.next(), c = in.next();
      const zelk::ZelkClient::state_mask_t mask(a | b << 8 | (c & 0x3F) << 16);
      wire.set({}, in.replies(2));
      (void)client.configure_state_feed(mask);
      return;
    }
    case 8:
      (void)run_update(in);
      return;
    case 9:
      wire.set({}, in.replies(1));
      switch (op / 12 % 4) {
        case 0: (void)hub.pull_can_id(); break;
        case 1: (void)hub.pull_can_baudrate(); break;
        case 2: (void)hub.pull_name(); break;
        default: (void)hub.pull_node_name(client_node, true); break;
      }
      return;
    case 10:
      wire.set({}, in.replies(1));
      (void)hub.pull_version(100ms);
      return;
    default:
      wire.set({}, in.replies(1));
      (void)client.pull_version(100ms);
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the updater's and the hub's lines are not under test
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Input in{data, size};
  const std::uint8_t setup = in.next();
  Wire wire;
  wire.gateway = setup & 1;
  wire.gateway_id = in.next();
  // A bus of one node at connection: the client's.
  wire.scan = {bytes{std::byte{0}, std::byte{client_node}}};

  auto device = std::make_shared<scripted::Device>("fuzz_host", false);
  device->clock = std::make_shared<const JumpClock>();
  scripted::Script script;
  script.version = wire.gateway ? gateway_version : actuator_version;
  script.echo = false;
  script.handler = [&wire](std::span<const std::byte> p, const std::function<void(const bytes&)>& reply) {
    return wire.answer(p, reply);
  };
  device->set_script(std::move(script));
  wire_push = [&device](const bytes& p) { device->push(p); };

  zelk::register_mock_instance("fuzz_host", device, ConnectionType_wrapper_t::USB);
  {
    auto hub = std::make_shared<zelk::ZelkSerialHub>("fuzz_host");
    std::atomic<int> faults_seen{0};
    bool connected = false;
    try {
      connected = hub->connect();
    } catch (const app_utils::Exception&) {
      // The gateway's id (the input's) may clash with the node: refused as such.
    }
    if (connected) {
      zelk::ZelkClient client(hub, client_node);
      if (setup & 2) client.set_on_fault_callback([&faults_seen](zelk::FaultType_wrapper_t::EnumType) { ++faults_seen; });
      const bytes sync{std::byte{sync_id}};
      while (in.more()) {
        try {
          one_operation(in, wire, *hub, client);
        } catch (const app_utils::Exception&) {
        } catch (const std::exception& e) {
          fail(std::string("an operation raised a foreign exception: ") + e.what());
        }
        wire.set({}, {});
        // What the device sent has been routed once the answer to this has come.
        require(hub->is_connected(), "the link went down");
        try {
          (void)hub->send_bytes_wait_reply(sync, 1000ms);
        } catch (const std::exception& e) {
          fail(std::string("the link stopped answering: ") + e.what());
        }
        check_client(client);
      }
    }
    hub->disconnect(true);
  }
  wire_push = nullptr;
  zelk::unregister_mock_device("fuzz_host");
  return 0;
}
