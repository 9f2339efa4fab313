// The communication-capable device: plugging, host writes and reads per link, each link's
// output in its own queue and record, errors, status lines and checks, reboots that keep
// the links and the queued bytes, the CAN side, and two devices in lockstep on one bus
// exchanging the same frames run after run.
#include "echo_device.hpp"

#include "../zelk_mc/fw_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <app_utils/trace.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using fwtest::thrown_text;
using simdev_test::b;
using simdev_test::bytes;
using simdev_test::EchoDevice;
using simdev_test::Firmware;
using testing::HasSubstr;

namespace {

// The host's end of a serial link: frames payloads, decodes replies.
struct Host : zelk::BufferedPacketHandler<512> {
  bytes frame(const bytes& payload) {
    wire.clear();
    send_packet(payload.data(), payload.size());
    return wire;
  }
  void send_impl(const std::byte* d, std::size_t n) override { wire.insert(wire.end(), d, d + n); }
  void process_impl(const std::byte* d, std::size_t n) override { replies.emplace_back(d, d + n); }
  bytes wire;
  std::vector<bytes> replies;
};

// Polls a link as the host's simulated serial port does: count, then pop.
bytes drain(EchoDevice& dev, ConnectionType t) {
  std::size_t n = 0;
  EXPECT_TRUE(dev.available_bytes(t, n));
  bytes out(n);
  std::span<std::byte> s(out);
  EXPECT_TRUE(dev.pop_bytes(t, s));
  out.resize(s.size());
  return out;
}

TEST(CommSimController, UnpluggedWritesAreRefusedAndQueuedBytesStay) {
  EchoDevice dev;
  // No simulation thread yet: every link reads as unplugged.
  EXPECT_FALSE(dev.is_plugged(ConnectionType::USB));
  EXPECT_FALSE(dev.receive_bytes(ConnectionType::USB, b({1})));
  std::size_t count = 77;
  EXPECT_FALSE(dev.available_bytes(ConnectionType::UART, count));
  EXPECT_EQ(count, 77u);
  for (ConnectionType t : {ConnectionType::USB, ConnectionType::UART, ConnectionType::CAN}) {
    EXPECT_THAT(thrown_text([&] { dev.plug(t); }), HasSubstr("sim init not done"));
    EXPECT_THAT(thrown_text([&] { dev.unplug(t); }), HasSubstr("sim init not done"));
  }

  dev.init(false);  // thread and links set up, firmware paused before its start
  dev.plug_usb();
  EXPECT_TRUE(dev.receive_bytes(ConnectionType::USB, b({1, 2})));
  dev.unplug_usb();
  EXPECT_FALSE(dev.receive_bytes(ConnectionType::USB, b({3})));
  EXPECT_EQ(dev.input(ConnectionType::USB).available_data(), 2u);
  std::span<std::byte> none;
  EXPECT_FALSE(dev.pop_bytes(ConnectionType::USB, none));
  dev.plug_usb();
  EXPECT_TRUE(dev.receive_bytes(ConnectionType::USB, b({4})));
  EXPECT_EQ(dev.input(ConnectionType::USB).available_data(), 3u) << "earlier bytes are still queued";
  EXPECT_FALSE(dev.receive_bytes(ConnectionType::UART, b({5})));
  EXPECT_EQ(dev.input(ConnectionType::UART).available_data(), 0u);
}

TEST(CommSimController, WithBothSerialLinksPluggedEverythingGoesToUSB) {
  EchoDevice dev;
  dev.init(false);
  dev.plug_uart();
  dev.plug_usb();
  Host host;
  const bytes frame = host.frame(b({230}));
  EXPECT_TRUE(dev.receive_bytes_serial(b({1})));
  dev.send_impl(frame.data(), frame.size());
  dev.send_to_zelk_USB(b({230}), false);
  dev.send_to_zelk_UART(b({231}), false);
  EXPECT_EQ(dev.input(ConnectionType::USB).available_data(), 1 + 3 * frame.size());
  EXPECT_EQ(dev.input(ConnectionType::UART).available_data(), 0u);
  EXPECT_EQ(dev.pop_received_usb_payloads(), b({230}));
  EXPECT_EQ(dev.pop_received_uart_payloads(), b({231}));
}

TEST(CommSimController, Errors) {
  EchoDevice dev("dev"), other("lonely");
  dev.init(false);
  const auto err = [](auto&& f) { return thrown_text(f); };
  EXPECT_THAT(err([&] { dev.plug(static_cast<ConnectionType>(7)); }), HasSubstr("unsupported"));
  EXPECT_THAT(err([&] { dev.unplug(static_cast<ConnectionType>(-1)); }), HasSubstr("unsupported"));
  EXPECT_FALSE(dev.is_plugged(static_cast<ConnectionType>(7)));
  EXPECT_THAT(err([&] { dev.receive_bytes_serial(b({1})); }), HasSubstr("board not plugged-in"));
  EXPECT_FALSE(dev.receive_bytes(ConnectionType::CAN, b({1})));
  dev.plug_can();
  EXPECT_THAT(err([&] { dev.receive_bytes(ConnectionType::CAN, b({1})); }),
              HasSubstr("wrong connection type: CAN"));
  EXPECT_THAT(err([&] { dev.set_can_bus(nullptr); }), HasSubstr("can bus already set"));
  EXPECT_THAT(err([&] { other.set_can_bus_from(other); }), HasSubstr("can bus not set on lonely"));
  other.set_can_bus_from(dev);
  EXPECT_EQ(other.get_can_bus(), dev.get_can_bus());
  // An empty record fails with nothing after its position.
  const std::string empty = err([&] { dev.pop_sent_usb_payloads(); });
  ASSERT_NE(empty.rfind("():"), std::string::npos);
  EXPECT_EQ(empty.find_first_not_of(" \n", empty.rfind("():") + 3), std::string::npos) << empty;
  // The own adapter without a bus drops its frames with a line.
  testing::internal::CaptureStdout();
  other.get_can_adapter().send_buffer(3, b({1, 2}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zelk::SimCANAdapter::send_one_frame CAN is not plugged\n");
}

// The test fiber echoes on the USB link: the reply is in the USB queue and record only.
TEST(CommSimController, EchoOnUSBAndSpansShrinkToWhatWasMoved) {
  EchoDevice dev;
  const ConnectionType usb = ConnectionType::USB;
  dev.init(false);
  dev.init_mock_sim(false, &usb);
  dev.pause();
  dev.send_to_zelk_USB(b({230, 1, 2}), true);
  ASSERT_EQ(dev.num_sent_usb_payloads(), 1u);
  EXPECT_EQ(dev.pop_sent_usb_payloads(), b({230, 1, 2}));
  EXPECT_EQ(dev.num_sent_uart_payloads(), 0u);
  std::size_t n = 0;
  ASSERT_TRUE(dev.available_bytes(usb, n));
  Host host;
  EXPECT_EQ(n, host.frame(b({230, 1, 2})).size());
  std::span<std::byte> empty;
  EXPECT_TRUE(dev.pop_bytes(usb, empty));
  EXPECT_TRUE(empty.empty());
  bytes buf(1000);
  std::span<std::byte> s(buf);
  ASSERT_TRUE(dev.pop_bytes(usb, s));
  EXPECT_EQ(s.size(), n);
  for (std::byte x : s) host.process_byte(x);
  EXPECT_EQ(host.replies, std::vector<bytes>{b({230, 1, 2})});
  EXPECT_TRUE(dev.available_bytes(usb, n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dev.fw->proc.received.size(), 1u);
}

// A device left streaming keeps only its newest packets in the record.
TEST(CommSimController, SentRecordKeepsTheNewestPackets) {
  EchoDevice dev;
  const std::size_t limit = zelk::CommSimController::max_recorded_payloads;
  for (std::size_t i = 0; i < limit + 3; ++i) {
    const bytes p = b({230, static_cast<int>(i & 0xFF), static_cast<int>(i >> 8)});
    dev.process_impl(p.data(), p.size());
  }
  ASSERT_EQ(dev.num_sent_usb_payloads(), limit);
  EXPECT_EQ(dev.pop_sent_usb_payloads(), b({230, 3, 0}));
}

// A host on the UART link gets its replies there; the USB queue does not grow unread.
TEST(CommSimController, EachLinkHasItsOwnOutputQueueDecoderAndRecord) {
  EchoDevice dev;
  dev.init(false);
  dev.plug_uart();
  dev.plug_usb();
  dev.run_until_init_done();
  Host host;
  ASSERT_TRUE(dev.receive_bytes(ConnectionType::UART, host.frame(b({21, 'h', 'i'}))));
  ASSERT_TRUE(dev.receive_bytes(ConnectionType::USB, host.frame(b({230}))));
  dev.wait_messages_processed();
  EXPECT_EQ(dev.num_sent_uart_payloads(), 1u);
  EXPECT_EQ(dev.num_sent_usb_payloads(), 1u);
  EXPECT_EQ(dev.pop_sent_uart_payloads(), b({21, 'h', 'i'}));
  EXPECT_EQ(dev.pop_sent_usb_payloads(), b({230}));
  Host uart_host, usb_host;
  for (std::byte x : drain(dev, ConnectionType::UART)) uart_host.process_byte(x);
  for (std::byte x : drain(dev, ConnectionType::USB)) usb_host.process_byte(x);
  EXPECT_EQ(uart_host.replies, std::vector<bytes>{b({21, 'h', 'i'})});
  EXPECT_EQ(usb_host.replies, std::vector<bytes>{b({230})});
  EXPECT_EQ(dev.uart_rx_tx_stats().num_rx_packets, 1u);
  EXPECT_EQ(dev.get_rx_tx_stats().num_rx_packets, 1u);
}

TEST(CommSimController, StatusLinesAndChecksInTheirOrder) {
  EchoDevice dev("stats", 2);
  dev.init(false);
  dev.run_until_init_done();
  testing::internal::CaptureStdout();
  dev.print_comm_status();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "# rx packets        : 0\n"
            "# tx packets        : 0\n"
            "# resets on timeout : 0\n"
            "# invalid count     : 0\n"
            "# out of space      : 0\n"
            "rx max write pos    : 0\n");
  dev.validate_comm_stats();
  auto& s = dev.usb_stats();
  s.invalid_count = 1;
  EXPECT_THAT(thrown_text([&] { dev.validate_comm_stats(); }), HasSubstr("invalid_count"));
  s.num_out_of_space = 1;
  EXPECT_THAT(thrown_text([&] { dev.validate_comm_stats(); }), HasSubstr("num_out_of_space"));
  s.num_resets_on_timeout = 1;
  EXPECT_THAT(thrown_text([&] { dev.validate_comm_stats(); }), HasSubstr("resets_on_timeout"));
  s = {};
  // The firmware's CAN adapter overran its ring: checked last.
  dev.on_sim([&] {
    for (int i = 0; i < 64; ++i) dev.fw->can.advance_rx_write_index();
  });
  EXPECT_THAT(thrown_text([&] { dev.validate_comm_stats(); }), HasSubstr("1 CAN dropped frames"));
  s.invalid_count = 1;
  EXPECT_THAT(thrown_text([&] { dev.validate_comm_stats(); }), HasSubstr("invalid_count"));
  // A bad frame on the UART output counts as well.
  s = {};
  Host host;
  bytes bad = host.frame(b({1, 2, 3}));
  bad[bad.size() - 2] ^= std::byte{0xFF};
  dev.plug_uart();
  dev.on_sim([&] { dev.fw->uart.send_impl(bad.data(), bad.size()); });
  EXPECT_THAT(thrown_text([&] { dev.validate_comm_stats(); }), HasSubstr("invalid_count"));
}

TEST(CommSimController, RebootsKeepLinksAndQueuedBytes) {
  EchoDevice dev("echo", 2);
  dev.init(false);
  dev.plug_usb();
  dev.plug_uart();
  dev.plug_can();
  dev.run_until_init_done();
  ASSERT_EQ(dev.get_can_bus()->num_connected_nodes(), 1u);
  const auto* bus = dev.get_can_bus().get();
  dev.send_to_zelk_USB(b({230, 7}), true);  // its echo stays queued, unread
  std::size_t queued = 0;
  ASSERT_TRUE(dev.available_bytes(ConnectionType::USB, queued));
  ASSERT_GT(queued, 0u);

  testing::internal::CaptureStdout();
  dev.reboot_requested = true;
  dev.wait_num_reboots(1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("------- echo is rebooting -------\n"));
  EXPECT_EQ(dev.num_reboots(), 1u);
  EXPECT_TRUE(dev.is_usb_plugged());
  EXPECT_TRUE(dev.is_uart_plugged());
  EXPECT_TRUE(dev.is_can_plugged());
  EXPECT_EQ(dev.get_can_bus().get(), bus);
  EXPECT_EQ(dev.get_can_bus()->num_connected_nodes(), 1u) << "the new firmware is on the bus, the old one is not";
  std::size_t after = 0;
  ASSERT_TRUE(dev.available_bytes(ConnectionType::USB, after));
  EXPECT_EQ(after, queued);

  // The new firmware answers on the re-plugged links.
  dev.send_to_zelk_USB(b({230, 8}), true);
  EXPECT_EQ(dev.num_sent_usb_payloads(), 2u);
  dev.unplug_usb();
  dev.send_to_zelk_UART(b({230, 9}), true);
  EXPECT_EQ(dev.num_sent_uart_payloads(), 1u);

  testing::internal::CaptureStdout();
  dev.reboot_requested = true;
  dev.wait_num_reboots(2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(dev.num_reboots(), 2u);
  EXPECT_FALSE(dev.is_usb_plugged()) << "an unplugged link stays unplugged";
  EXPECT_TRUE(dev.is_uart_plugged());
  dev.stop();
  EXPECT_FALSE(dev.is_uart_plugged()) << "a stopped simulation has forgotten its links";
  EXPECT_EQ(dev.get_can_bus()->num_connected_nodes(), 0u);
}

#if ZELK_DEBUG_HOOKS  // it holds the simulation thread at a point of the run trace's hooks
template <class Pred>
bool eventually(Pred&& pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds a rebooting device's thread where the old firmware's links are let go and the new
// firmware's thread is not started yet: the gap a busy machine makes long. Let go at its end.
class RebootGap {
 public:
  RebootGap() {
    std::lock_guard lk(s_mutex);
    s_entered = false;
    s_released = false;
    app_utils::trace::set_hook(app_utils::trace::point::reboot_gap, &held);
  }
  ~RebootGap() {
    release();
    app_utils::trace::set_hook(app_utils::trace::point::reboot_gap, nullptr);
  }
  RebootGap(const RebootGap&) = delete;
  RebootGap& operator=(const RebootGap&) = delete;
  bool entered() {
    std::unique_lock lk(s_mutex);
    return s_cv.wait_for(lk, 10s, [] { return s_entered; });
  }
  void release() {
    {
      std::lock_guard lk(s_mutex);
      s_released = true;
    }
    s_cv.notify_all();
  }

 private:
  static void held(app_utils::trace::point, std::int64_t) {
    std::unique_lock lk(s_mutex);
    s_entered = true;
    s_cv.notify_all();
    s_cv.wait_for(lk, 10s, [] { return s_released; });
  }
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_cv;
  static inline bool s_entered = false;
  static inline bool s_released = false;
};

// A thread that runs `fn`, joined (the gap let go first) however the test leaves.
struct gap_thread_t {
  RebootGap& gap;
  std::thread thread;
  ~gap_thread_t() {
    gap.release();
    if (thread.joinable()) thread.join();
  }
};

// Through a reboot the host never sees the links unplugged: while the old firmware's thread has
// ended and the new one has not started, every link plugged before reads as plugged, the host's
// count and reads find the device's output and its writes are queued. When the restart goes on,
// they reach the new firmware, which answers them (none is lost, whatever the start-up does with
// the links' events), and an unplug made meanwhile holds for the new firmware; a simulation
// stopped there has no links any more.
TEST(CommSimController, AHostSeesItsLinksPluggedThroughARebootsRestart) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped during the restart" : "the restart goes on");
    EchoDevice dev("echo", 2);
    dev.init(false);
    dev.plug_usb();
    dev.plug_uart();
    dev.plug_can();
    dev.run_until_init_done();
    const ConnectionType usb = ConnectionType::USB, uart = ConnectionType::UART;
    dev.send_to_zelk_USB(b({230, 1}), true);  // its echo stays queued, unread
    const std::size_t echoed = dev.output(usb).available_data();
    ASSERT_GT(echoed, 0u);
    dev.clear_sent_usb_payloads();
    Host host;
    const bytes to_usb = host.frame(b({230, 2}));
    const bytes to_uart = host.frame(b({230, 3}));

    RebootGap gap;
    testing::internal::CaptureStdout();
    dev.reboot_requested = true;
    dev.resume(false);
    const bool entered = gap.entered();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("------- echo is rebooting -------\n"));
    ASSERT_TRUE(entered);
    EXPECT_TRUE(dev.is_restarting()) << "held between the two firmware threads";
    for (ConnectionType t : {usb, uart, ConnectionType::CAN}) EXPECT_TRUE(dev.is_plugged(t)) << t;
    EXPECT_EQ(drain(dev, usb).size(), echoed) << "the old firmware's output is there to read";
    EXPECT_TRUE(dev.receive_bytes(usb, to_usb));
    EXPECT_TRUE(dev.receive_bytes(uart, to_uart));
    EXPECT_EQ(dev.input(usb).available_data(), to_usb.size());
    EXPECT_EQ(dev.input(uart).available_data(), to_uart.size());

    if (stopped) {
      gap_thread_t stopper{gap, std::thread([&] { dev.stop(); })};
      ASSERT_TRUE(eventually([&] { return dev.is_ended(); }));
      gap.release();
      stopper.thread.join();
      for (ConnectionType t : {usb, uart, ConnectionType::CAN}) EXPECT_FALSE(dev.is_plugged(t)) << t;
      EXPECT_FALSE(dev.receive_bytes(usb, b({1})));
      EXPECT_THAT(thrown_text([&] { dev.plug_usb(); }), HasSubstr("sim init not done"));
      continue;
    }
    dev.unplug_can();  // the new firmware starts off the bus
    EXPECT_FALSE(dev.is_can_plugged());
    gap.release();
    dev.wait_num_reboots(1);
    EXPECT_FALSE(dev.is_restarting());
    EXPECT_TRUE(dev.is_usb_plugged());
    EXPECT_TRUE(dev.is_uart_plugged());
    EXPECT_FALSE(dev.is_can_plugged());
    EXPECT_EQ(dev.get_can_bus()->num_connected_nodes(), 0u);
    // What the host wrote in the gap reaches the new firmware, which answers it.
    dev.wait_messages_processed();
    EXPECT_EQ(dev.pop_sent_usb_payloads(), b({230, 2}));
    EXPECT_EQ(dev.pop_sent_uart_payloads(), b({230, 3}));
    dev.plug_can();
    EXPECT_EQ(dev.get_can_bus()->num_connected_nodes(), 1u);
    dev.stop();
  }
}
#endif

TEST(CommSimController, CanUnplugKeepsTheBusAndPlugReconnects) {
  EchoDevice dev("can", 2);
  dev.init(false);
  dev.plug_can();
  dev.run_until_init_done();
  const auto bus = dev.get_can_bus();
  ASSERT_TRUE(bus);
  EXPECT_EQ(bus->num_connected_nodes(), 1u);
  dev.unplug_can();
  EXPECT_FALSE(dev.is_can_plugged());
  EXPECT_EQ(bus->num_connected_nodes(), 0u);
  EXPECT_EQ(dev.get_can_bus(), bus);
  dev.plug_can();
  EXPECT_TRUE(dev.is_can_plugged());
  EXPECT_EQ(dev.get_can_bus(), bus);
  EXPECT_EQ(bus->num_connected_nodes(), 1u);

  // The firmware's packets to node 1 reach the device's own adapter through the history.
  const bytes big = [] {
    bytes p(40);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::byte>(i * 3);
    return p;
  }();
  dev.on_sim([&] {
    dev.fw->can.send_buffer(1, b({235}));
    dev.fw->can.send_buffer(1, big);
    dev.fw->can.send_buffer(9, b({1}));
  });
  dev.process_can();
  EXPECT_EQ(dev.received_can_packets(), (std::vector<bytes>{b({235}), big}));
  EXPECT_TRUE(bus->get_bus_history().empty());

  // The own adapter's frames reach the firmware.
  dev.on_sim([&] { dev.get_can_adapter().send_buffer(2, b({230, 5})); });
  dev.run(20ms);
  ASSERT_FALSE(dev.fw->proc.received.empty());
  EXPECT_EQ(dev.fw->proc.received.back(), b({230, 5}));
}

// Two devices in lockstep, not tracking real time: node 2 asks, node 3 answers.
std::vector<std::tuple<int, std::uint32_t, bytes>> lockstep_exchange() {
  EchoDevice asker("asker", 2), answerer("answerer", 3);
  asker.echo = false;
  std::vector<bytes> requests;
  for (std::size_t n : {1u, 6u, 7u, 8u, 30u, 300u, 2u}) {
    bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::byte>(n + i);
    requests.push_back(p);
  }
  asker.app = [&](Firmware& fw) {
    // Both firmwares on the bus first; from then on nothing depends on thread timing.
    while (asker.get_can_bus()->num_connected_nodes() < 2) chThdSleepMicroseconds(100);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      fw.can.set_new_packet_style(i % 2 == 1);
      fw.can.send_buffer(3, requests[i]);
      while (fw.proc.received.size() <= i) chThdSleepMicroseconds(100);
    }
  };
  asker.set_can_bus(nullptr);
  answerer.set_can_bus_from(asker);
  asker.init(false);
  answerer.init(false);
  asker.plug_can();
  answerer.plug_can();
  asker.sync_with_sim(answerer);
  answerer.resume(false);
  asker.run_while([&] { return !asker.app_done.load(); });
  asker.unsync_sims();  // the answerer no longer waits for the paused asker
  answerer.pause();
  answerer.wait_until_pause_or_end();
  EXPECT_EQ(asker.fw->proc.received, requests);
  std::vector<std::tuple<int, std::uint32_t, bytes>> frames;
  for (const auto& e : asker.get_can_bus()->get_bus_history())
    frames.emplace_back(e.sender_id, e.frame->id,
                        bytes(e.frame->data.begin(), e.frame->data.begin() + e.frame->length));
  asker.stop();
  answerer.stop();
  return frames;
}

TEST(CommSimController, DevicesInLockstepExchangeTheSameFramesRunAfterRun) {
  const auto first = lockstep_exchange();
  ASSERT_GT(first.size(), 20u);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(lockstep_exchange(), first) << "run " << run;
}

}  // namespace
