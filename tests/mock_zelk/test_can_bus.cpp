// The simulated CAN bus: delivery to every other node whatever the target, bit-rate
// mismatches, frame checks, connections, the history ring and its copies, the frame log per
// verbosity, and a node disconnected while its receive loop waits in a running simulation.
#include "../zelk_mc/fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/can_bus.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using comm::can::CANBus;
using comm::can::CANNode;
using comm::can::make_can_id;
using comm::can::rx_can_frame_t;
using fwtest::FirmwareDevice;
using fwtest::thrown_text;
using testing::HasSubstr;

namespace {

struct NullProcessor : zelk::PacketProcessor {
  void process_packet(std::span<const std::byte>, zelk::PacketSender*) override {}
};

// An adapter whose ring is visible: delivered frames land at slots 0, 1, 2 ...
struct Adapter : CANAdapter {
  explicit Adapter(std::uint8_t id, CAN_Baudrate rate = CAN_Baudrate::_1M) : CANAdapter(proc, ring, buffers) {
    set_node_id(id);
    zelk::firmware_instance_t inst;  // the bit rate also sets the instance's throughput
    zelk::instance_binder_t bind(inst);
    set_baudrate(rate);
  }
  std::vector<rx_can_frame_t> received() const {
    return {ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(rx_queue_size())};
  }
  NullProcessor proc;
  std::array<rx_can_frame_t, 32> ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers{};
};

// A simulation that idles until told to end; the nodes' receive loops are its fibers.
struct Idle : FirmwareDevice {
  explicit Idle(std::string_view name)
      : FirmwareDevice(
            [this] {
              do chThdSleepMilliseconds(1);  // at least one step: injected loops start there
              while (!done.load());
            },
            name) {}
  ~Idle() override { shutdown(); }
  void finish() {
    run(std::chrono::milliseconds(5));  // the loops take what was delivered
    done = true;
    run_to_end();
  }
  std::atomic<bool> done{false};
};

std::shared_ptr<const rx_can_frame_t> frame(std::uint8_t sender, std::uint8_t target, CANPacketId kind,
                                            const std::vector<int>& data) {
  std::vector<std::byte> d;
  for (int v : data) d.push_back(static_cast<std::byte>(v));
  return CANBus::make_frame(make_can_id(target, kind, sender), d.data(), static_cast<std::uint8_t>(d.size()));
}

// A device whose controller goes on the bus at its start and that idles until `done`.
std::function<void()> receiver_body(CANBus& bus, Adapter& rx, const std::atomic<bool>& done) {
  return [&bus, &rx, &done] {
    zelk::mock::plugged_can_bus() = &bus;
    rx.init_hw(true);
    do chThdSleepMilliseconds(1);
    while (!done.load());
    rx.deinit_hw();
  };
}

// A device that sends node `target` a frame at each of the given simulated milliseconds
// (its data: 10 * id + the millisecond).
std::unique_ptr<FirmwareDevice> timed_sender(CANBus& bus, Adapter& own, std::uint8_t id, std::uint8_t target,
                                             std::vector<int> at_ms) {
  return std::make_unique<FirmwareDevice>(
      [&bus, &own, id, target, at_ms] {
        int now = 0;
        for (int t : at_ms) {
          chThdSleepMilliseconds(static_cast<std::uint32_t>(t - now));
          now = t;
          bus.publish_frame(frame(id, target, CANPacketId::SINGLE_FRAME, {id * 10 + t}), id, &own, CAN_Baudrate::_1M);
        }
      },
      "tx");
}

TEST(CANBus, EveryOtherNodeReceivesWhateverTheTarget) {
  CANBus bus;
  Adapter a1(1), a2(2), a3(3);
  std::array<Adapter*, 3> adapters{&a1, &a2, &a3};
  std::array<std::unique_ptr<Idle>, 3> sims;
  for (int i = 0; i < 3; ++i) {
    sims[i] = std::make_unique<Idle>("node" + std::to_string(i + 1));
    bus.connect_node(*adapters[i], *sims[i]);
  }
  EXPECT_EQ(bus.num_connected_nodes(), 3u);
  struct Case {
    int publisher;  // index
    std::uint8_t target;
  };
  const std::vector<Case> cases{{0, 2}, {0, 255}, {0, 1}, {1, 3}, {1, 2}, {2, 9}, {2, 1}};
  std::array<std::vector<std::uint32_t>, 3> expected;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const auto id = static_cast<std::uint8_t>(c.publisher + 1);
    const auto f = frame(id, c.target, CANPacketId::SINGLE_FRAME, {static_cast<int>(k)});
    bus.publish_frame(f, id, adapters[c.publisher], CAN_Baudrate::_1M);
    for (int r = 0; r < 3; ++r)
      if (r != c.publisher) expected[r].push_back(f->id | static_cast<std::uint32_t>(k) << 29);
  }
  for (auto& s : sims) s->finish();
  for (int r = 0; r < 3; ++r) {
    std::vector<std::uint32_t> got;
    for (const auto& f : adapters[r]->received())
      got.push_back(f.id | static_cast<std::uint32_t>(std::to_integer<int>(f.data[0])) << 29);
    EXPECT_EQ(got, expected[r]) << "receiver " << r + 1;
    for (const auto& f : adapters[r]->received()) EXPECT_EQ(f.id_type, 1u);
  }
  EXPECT_EQ(bus.get_bus_history().size(), cases.size());
  for (Adapter* a : adapters) bus.disconnect_node(*a);
}

// Deliveries go in connection order; a node at another bit rate drops the frame with a line,
// the others receive it, and it still enters the history.
TEST(CANBus, BitRateMismatchDropsTheFrameForThatNodeOnly) {
  CANBus bus;
  Adapter a3(3, CAN_Baudrate::_500K), a1(1), a2(2, CAN_Baudrate::_500K), sender(7);
  Idle sim("bus");
  for (Adapter* a : {&a3, &a1, &a2}) bus.connect_node(*a, sim);
  // The receivers find the discrepancy when they take the frame, on their own thread.
  testing::internal::CaptureStdout();
  bus.publish_frame(frame(7, 1, CANPacketId::SINGLE_FRAME, {1}), 7, &sender, CAN_Baudrate::_1M);
  sim.finish();
  std::vector<std::string> out;
  std::istringstream lines(testing::internal::GetCapturedStdout());
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{
                     "CAN Bus - baudrate discrepancy: frame publish at 1M to 2 working at 500K",
                     "CAN Bus - baudrate discrepancy: frame publish at 1M to 3 working at 500K"}));
  EXPECT_EQ(a1.received().size(), 1u);
  EXPECT_TRUE(a2.received().empty());
  EXPECT_TRUE(a3.received().empty());
  EXPECT_EQ(bus.get_bus_history().size(), 1u);
}

TEST(CANBus, FramesAreCheckedWhenMade) {
  const std::array<std::byte, 9> nine{};
  struct Case {
    std::uint32_t id;
    std::uint8_t len;
    const char* error;
  };
  for (const Case& c : {Case{0x1FFFFFFF, 8, ""}, Case{0x20000000, 1, "CAN (Extended) ID must not exceed 29 bits"},
                        Case{1, 9, "max CAN payload exceeded: 9"}}) {
    SCOPED_TRACE(c.error);
    std::shared_ptr<const rx_can_frame_t> f;
    const std::string err = thrown_text([&] { f = CANBus::make_frame(c.id, nine.data(), c.len); });
    if (*c.error) {
      EXPECT_THAT(err, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, c.id);
    EXPECT_EQ(f->id_type, 1u);
    EXPECT_EQ(f->length, c.len);
  }
}

TEST(CANBus, ConnectingTwiceAndDisconnectingAStrangerAreErrors) {
  CANBus bus;
  Adapter a(1), b(2), stranger(3);
  Idle sim("bus");
  bus.connect_node(a, sim);
  bus.connect_node(b, sim);
  EXPECT_THAT(thrown_text([&] { bus.connect_node(a, sim); }), HasSubstr("node is already connected"));
  EXPECT_THAT(thrown_text([&] { bus.disconnect_node(stranger); }), HasSubstr("node is not connected"));
  EXPECT_EQ(bus.num_connected_nodes(), 2u);
  bus.disconnect_node(a);
  EXPECT_FALSE(bus.is_connected(a));
  EXPECT_TRUE(bus.is_connected(b));
  EXPECT_EQ(bus.num_connected_nodes(), 1u);
  sim.finish();
}

TEST(CANBus, HistoryKeepsTheNewestFramesAndHandsOutCopies) {
  CANBus bus;
  Adapter a(1);
  for (int i = 0; i < 1001; ++i)
    bus.publish_frame(frame(1, 2, CANPacketId::SINGLE_FRAME, {i & 0xFF, i >> 8}), 1, &a, CAN_Baudrate::_1M);
  const CANBus::history_t h = bus.get_bus_history();
  ASSERT_EQ(h.size(), 1000u);
  EXPECT_EQ(std::to_integer<int>(h[0].frame->data[0]), 1) << "the first publication was overwritten";
  EXPECT_EQ(std::to_integer<int>(h[999].frame->data[1]), 1000 >> 8);
  EXPECT_EQ(h[0].sender_id, 1);
  bus.clear_history(0);
  EXPECT_TRUE(bus.get_bus_history().empty());
  EXPECT_EQ(bus.get_bus_history().capacity(), 1000u);
  EXPECT_EQ(h.size(), 1000u) << "a copy is not changed by the bus";
  bus.clear_history(10);
  EXPECT_EQ(bus.get_bus_history().capacity(), 10u);
  bus.publish_frame(frame(1, 2, CANPacketId::SINGLE_FRAME, {5}), 1, &a, CAN_Baudrate::_1M);
  const auto taken = bus.take_history();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].frame->length, 1);
  EXPECT_TRUE(bus.get_bus_history().empty());
}

TEST(CANBus, FrameLogPerVerbosity) {
  CANBus bus;
  const auto S = CANPacketId::SINGLE_FRAME_PACKET;
  struct Case {
    int level;
    CANPacketId kind;
    std::vector<int> data;
    const char* line;  // "" when not printed
  };
  const std::vector<Case> cases{
      {2, S, {1, 0, 230}, "CAN frame 1 -> 3 SINGLE_FRAME_PACKET GetVersion"},
      {2, S, {1, 0, 238}, ""},
      {2, S, {1, 0, 235}, ""},
      {4, S, {1, 0, 238}, "CAN frame 1 -> 3 SINGLE_FRAME_PACKET HeartbeatPulse"},
      {4, S, {1, 0, 235}, "CAN frame 1 -> 3 SINGLE_FRAME_PACKET GetState"},
      {2, CANPacketId::SINGLE_FRAME, {235}, ""},
      {2, CANPacketId::SINGLE_FRAME, {232}, "CAN frame 1 -> 3 SINGLE_FRAME SetSpeed"},
      {2, CANPacketId::MULTI_FRAME_PACKET, {0, 14}, "CAN frame 1 -> 3 MULTI_FRAME_PACKET GetZelkConf"},
      {4, CANPacketId::MULTI_FRAME_PACKET, {7, 1}, ""},
      {6, CANPacketId::MULTI_FRAME_PACKET, {7, 1}, "CAN frame 1 -> 3 MULTI_FRAME_PACKET 7"},
      {4, CANPacketId::MULTI_FRAME, {1}, ""},
      {6, CANPacketId::MULTI_FRAME, {1}, "CAN frame 1 -> 3 MULTI_FRAME"},
      {2, CANPacketId::MULTI_FRAME_END, {1, 14, 1, 2, 0, 0}, "CAN frame 1 -> 3 MULTI_FRAME_END 258B GetZelkConf"},
      {2, CANPacketId::MULTI_FRAME_PACKET_END, {1, 14, 0, 9, 0, 0}, ""},
      {3, CANPacketId::MULTI_FRAME_PACKET_END, {1, 14, 0, 9, 0, 0},
       "CAN frame 1 -> 3 MULTI_FRAME_PACKET_END 9B GetZelkConf"},
      {3, CANPacketId::MULTI_FRAME_PACKET_END, {1, 235, 0, 9, 0, 0}, ""},
      {1, CANPacketId::MULTI_FRAME_PACKET_XL, {1, 2, 3}, "CAN frame 1 -> 3 MULTI_FRAME_PACKET_XL"},
      {0, static_cast<CANPacketId>(4), {0}, "CAN frame 1 -> 3 <INVALID ENUM VALUE>"},
      {2, S, {1, 0, 99}, "CAN frame 1 -> 3 SINGLE_FRAME_PACKET <INVALID ENUM VALUE>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.line);
    bus.set_verbose_level(c.level);
    const auto f = frame(1, 3, c.kind, c.data);
    testing::internal::CaptureStdout();
    bus.log_frame(*f, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, *c.line ? std::string(c.line) + "\n" : "");
  }
  EXPECT_THAT(thrown_text([&] { bus.log_frame(*frame(2, 3, CANPacketId::SINGLE_FRAME, {1}), 1); }),
              HasSubstr("inconsistent sender_id: 2 vs 1"));
  // Publishing logs from level 2 on; the history prints whatever the level.
  Adapter a(1);
  bus.set_verbose_level(1);
  testing::internal::CaptureStdout();
  bus.publish_frame(frame(1, 3, S, {1, 0, 230}), 1, &a, CAN_Baudrate::_1M);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  bus.set_verbose_level(2);
  testing::internal::CaptureStdout();
  bus.publish_frame(frame(1, 3, S, {1, 0, 233}), 1, &a, CAN_Baudrate::_1M);
  bus.print_history();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CAN frame 1 -> 3 SINGLE_FRAME_PACKET Release\n"
            "CAN frame 1 -> 3 SINGLE_FRAME_PACKET GetVersion\n"
            "CAN frame 1 -> 3 SINGLE_FRAME_PACKET Release\n");
}

// A node taken off the bus while its loop waits in another simulation: the loop wakes,
// returns, and never touches the node's adapter again (which may be gone by then).
TEST(CANBus, DisconnectionWakesTheWaitingLoopWhichReturns) {
  CANBus bus;
  Adapter sender(9);
  auto a = std::make_unique<Adapter>(1);
  Idle sim("rx");
  const int alive_before = CANNode::num_alive();
  bus.connect_node(*a, sim);
  sim.run(std::chrono::milliseconds(5));  // the loop waits for frames now
  EXPECT_EQ(CANNode::num_alive(), alive_before + 1);
  bus.publish_frame(frame(9, 1, CANPacketId::SINGLE_FRAME, {1}), 9, &sender, CAN_Baudrate::_1M);
  bus.disconnect_node(*a);
  a.reset();
  sim.run(std::chrono::milliseconds(5));
  EXPECT_EQ(CANNode::num_alive(), alive_before) << "the loop ended and let its node go";
  sim.finish();
}

// A burst larger than the receiving controller's ring waits on the bus until the controller
// has taken frames out: with a controller that drains every millisecond nothing is lost and
// the order holds; one that never drains still loses its oldest frames, after a while.
TEST(CANBus, BurstsWaitForRoomInTheController) {
  for (const bool draining : {true, false}) {
    SCOPED_TRACE(draining ? "draining" : "never draining");
    CANBus bus;
    Adapter sender(9), rx(1);
    std::vector<int> taken;
    std::size_t read = 0;  // the ring's read slot, followed here
    std::atomic<bool> done{false};
    FirmwareDevice sim(
        [&] {
          do {
            chThdSleepMilliseconds(1);
            while (draining && rx.rx_queue_size() > 0) {
              taken.push_back(std::to_integer<int>(rx.ring[read].data[0]));
              read = (read + 1) % rx.ring.size();
              rx.advance_rx_read_index();
            }
          } while (!done.load());
        },
        "rx");
    bus.connect_node(rx, sim);
    sim.run(std::chrono::milliseconds(2));
    constexpr int burst = 100;  // the ring holds 31
    for (int k = 0; k < burst; ++k)
      bus.publish_frame(frame(9, 1, CANPacketId::SINGLE_FRAME, {k}), 9, &sender, CAN_Baudrate::_1M);
    sim.run(std::chrono::milliseconds(100));
    if (draining) {
      std::vector<int> expected(burst);
      for (int k = 0; k < burst; ++k) expected[static_cast<std::size_t>(k)] = k;
      EXPECT_EQ(taken, expected);
      EXPECT_EQ(rx.get_rx_frame_drop_count(), 0u);
    } else {
      EXPECT_EQ(rx.get_rx_frame_drop_count(), static_cast<std::size_t>(burst - 31));
    }
    done = true;
    sim.run_to_end();
    bus.disconnect_node(rx);
  }
}

// Once its driver has set up the controller, only frames for its node or for all enter the
// ring: the other nodes' traffic never takes its room. A node that takes frames at once (not
// in lockstep) is not even handed the others, so that their traffic does not wake it.
TEST(CANBus, AnInitialisedControllerTakesOnlyItsOwnAndBroadcastFrames) {
  CANBus bus;
  Adapter sender(9), rx(4);
  std::atomic<bool> done{false};
  FirmwareDevice sim(receiver_body(bus, rx, done), "rx");
  sim.run(std::chrono::milliseconds(2));
  ASSERT_TRUE(bus.is_connected(rx));
  const std::vector<int> targets{4, 5, 255, 1, 4};
  for (int t : targets)
    bus.publish_frame(frame(9, static_cast<std::uint8_t>(t), CANPacketId::SINGLE_FRAME, {t}), 9, &sender,
                      CAN_Baudrate::_1M);
  EXPECT_EQ(bus.num_queued_frames(rx), 3u);
  sim.run(std::chrono::milliseconds(2));
  EXPECT_EQ(bus.num_queued_frames(rx), 0u);
  std::vector<int> got;
  for (const auto& f : rx.received()) got.push_back(std::to_integer<int>(f.data[0]));
  EXPECT_EQ(got, (std::vector<int>{4, 255, 4}));
  done = true;
  sim.run_to_end();
}

// Simulations publish out of their simulated order (here: one runs ahead of the other); the
// history lists the frames by their time on the bus, each with the time it was complete
// there: its sender's time plus its bits at the bit rate (75 us for one data byte at 1M).
TEST(CANBus, HistoryListsFramesInTheirOrderOnTheBus) {
  CANBus bus;
  Adapter a(2), b(3);
  auto ahead = timed_sender(bus, a, 2, 1, {3});
  auto behind = timed_sender(bus, b, 3, 1, {1, 3, 5});
  ahead->run_to_end();
  behind->run_to_end();
  std::vector<std::pair<std::int64_t, int>> got;
  for (const auto& e : bus.get_bus_history()) got.emplace_back(e.time_us, e.sender_id);
  const std::vector<std::pair<std::int64_t, int>> expected{{1075, 3}, {3075, 2}, {3075, 3}, {5075, 3}};
  EXPECT_EQ(got, expected);
}

// A receiver in lockstep takes a frame by its controller's settings at the frame's due time,
// however far ahead of the sender its thread happens to be: its node id changes from 4 to 5 at
// 5 ms, and frames sent at 4.96 ms (due at 5.035 ms) go by the new one.
TEST(CANBus, ALockstepReceiverTakesFramesByItsSettingsAtTheirDueTime) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    CANBus bus;
    Adapter tx(9), rx(4);
    std::atomic<bool> done{false};
    FirmwareDevice receiver(
        [&] {
          zelk::mock::plugged_can_bus() = &bus;
          rx.init_hw(true);
          chThdSleepMicroseconds(static_cast<std::uint32_t>(5000 - fwtest::sim_now().count()));
          rx.set_node_id(5);
          do chThdSleepMilliseconds(1);
          while (!done.load());
          rx.deinit_hw();
        },
        "rx");
    FirmwareDevice sender(
        [&] {
          int k = 0;
          for (const int at : {4000, 4960, 5500}) {
            chThdSleepMicroseconds(static_cast<std::uint32_t>(at - fwtest::sim_now().count()));
            for (const std::uint8_t target : {4, 5})
              bus.publish_frame(frame(9, target, CANPacketId::SINGLE_FRAME, {k++}), 9, &tx, CAN_Baudrate::_1M);
          }
          while (!done.load()) chThdSleepMilliseconds(1);
        },
        "tx");
    // Each starts alone (the receiver's controller is on the bus then), then both go on in
    // lockstep.
    receiver.run(std::chrono::milliseconds(1));
    sender.run(std::chrono::milliseconds(1));
    sender.set_lockstep_lookahead(CANBus::min_frame_time);
    receiver.sync_with_sim(sender);
    std::thread t([&] { sender.run(std::chrono::milliseconds(7)); });
    receiver.run(std::chrono::milliseconds(7));
    t.join();
    std::vector<int> got;
    for (const auto& f : rx.received()) got.push_back(std::to_integer<int>(f.data[0]));
    EXPECT_EQ(got, (std::vector<int>{0, 3, 5}));
    EXPECT_EQ(receiver.late_input_count(), 0u);
    done = true;
    receiver.unsync_sims();
    std::thread t2([&] { sender.run_to_end(); });
    receiver.run_to_end();
    t2.join();
  }
}

// A receiver in lockstep that is not the sender's partner keeps no time with the sender: it is
// handed only what its filter takes (its own and broadcast frames) and frames at another bit
// rate (for its discrepancy line). The sender's partner gets every frame, to judge at its due
// time.
TEST(CANBus, ALockstepReceiverThatIsNoPartnerOfTheSenderGetsOnlyWhatItMayTake) {
  CANBus bus;
  Adapter tx(9), partner_rx(4), stranger_rx(5);
  std::atomic<bool> done{false};
  FirmwareDevice partner(receiver_body(bus, partner_rx, done), "partner"),
      stranger(receiver_body(bus, stranger_rx, done), "stranger");
  Idle other("other");
  std::vector<std::size_t> queued;
  FirmwareDevice sender(
      [&] {
        chThdSleepMilliseconds(3);
        for (const std::uint8_t target : {4, 5, 6, 255})
          bus.publish_frame(frame(9, target, CANPacketId::SINGLE_FRAME, {target}), 9, &tx, CAN_Baudrate::_1M);
        bus.publish_frame(frame(9, 6, CANPacketId::SINGLE_FRAME, {66}), 9, &tx, CAN_Baudrate::_500K);
        queued = {bus.num_queued_frames(partner_rx), bus.num_queued_frames(stranger_rx)};
        while (!done.load()) chThdSleepMilliseconds(1);
      },
      "tx");
  for (FirmwareDevice* d : {&partner, &stranger, static_cast<FirmwareDevice*>(&other), &sender})
    d->run(std::chrono::milliseconds(1));
  sender.set_lockstep_lookahead(CANBus::min_frame_time);
  other.set_lockstep_lookahead(CANBus::min_frame_time);
  partner.sync_with_sim(sender);
  stranger.sync_with_sim(other);
  std::thread t([&] { partner.run(std::chrono::milliseconds(3)); });
  sender.run(std::chrono::milliseconds(3));
  t.join();
  ASSERT_EQ(queued.size(), 2u) << "the sender never published";
  EXPECT_EQ(queued[0], 5u);
  EXPECT_EQ(queued[1], 3u);
  // The partner took its own and the broadcast frame from the 1 Mbit/s ones at their due time.
  std::vector<int> got;
  for (const auto& f : partner_rx.received()) got.push_back(std::to_integer<int>(f.data[0]));
  EXPECT_EQ(got, (std::vector<int>{4, 255}));
  EXPECT_EQ(partner.late_input_count(), 0u);
  done = true;
  partner.unsync_sims();
  stranger.unsync_sims();
  std::thread t2([&] { sender.run_to_end(); });
  std::thread t3([&] { stranger.run_to_end(); });
  partner.run_to_end();
  other.finish();
  t2.join();
  t3.join();
}

// Senders that run far apart fill a receiver's queue out of order; it takes the frames in
// their order on the bus (time, then sender) all the same.
TEST(CANBus, AReceiverTakesFramesOfSendersFarApartInTheirOrderOnTheBus) {
  CANBus bus;
  Adapter rx(4), ahead_tx(7), behind_tx(3);
  std::atomic<bool> done{false};
  FirmwareDevice receiver(receiver_body(bus, rx, done), "rx");
  Idle other("other");
  receiver.run(std::chrono::milliseconds(1));
  other.run(std::chrono::milliseconds(1));
  other.set_lockstep_lookahead(CANBus::min_frame_time);
  receiver.sync_with_sim(other);  // in lockstep: it takes frames at their due time
  auto ahead = timed_sender(bus, ahead_tx, 7, 4, {2, 4, 6});
  auto behind = timed_sender(bus, behind_tx, 3, 4, {2, 4, 5});
  ahead->run_to_end();
  behind->run_to_end();
  EXPECT_EQ(bus.num_queued_frames(rx), 6u);
  std::thread t([&] { other.run(std::chrono::milliseconds(8)); });
  receiver.run(std::chrono::milliseconds(8));
  t.join();
  std::vector<int> got;
  for (const auto& f : rx.received()) got.push_back(std::to_integer<int>(f.data[0]));
  EXPECT_EQ(got, (std::vector<int>{32, 72, 34, 74, 35, 76}));
  EXPECT_EQ(bus.num_queued_frames(rx), 0u);
  EXPECT_EQ(receiver.late_input_count(), 0u);
  done = true;
  receiver.unsync_sims();
  receiver.run_to_end();
  other.finish();
}

// A receiver that leaves lockstep while a sender's packet is on its way takes the rest of that
// packet, now handed over at once, after the part that still waits for its time on the bus:
// the bus keeps each sender's order, so the packet arrives whole.
TEST(CANBus, AReceiverLeavingLockstepKeepsEachSendersOrder) {
  CANBus bus;
  Adapter rx(4), tx(3);
  std::atomic<bool> done{false}, rest{false};
  FirmwareDevice receiver(receiver_body(bus, rx, done), "rx");
  Idle other("other");
  receiver.run(std::chrono::milliseconds(1));
  other.run(std::chrono::milliseconds(1));
  other.set_lockstep_lookahead(CANBus::min_frame_time);
  receiver.sync_with_sim(other);  // in lockstep: frames wait for their due time
  // An old-style packet of 14 bytes: two frames of 7 bytes, then its end.
  std::vector<int> payload(14);
  for (int i = 0; i < 14; ++i) payload[static_cast<std::size_t>(i)] = 0x40 + i;
  const auto part = [&](int offset) {
    std::vector<int> d{offset};
    d.insert(d.end(), payload.begin() + offset, payload.begin() + offset + 7);
    return frame(3, 4, CANPacketId::MULTI_FRAME_PACKET, d);
  };
  std::vector<std::byte> bytes;
  for (int v : payload) bytes.push_back(static_cast<std::byte>(v));
  const std::uint16_t crc = zelk::crc16(bytes.data(), bytes.size());
  const auto end = frame(3, 4, CANPacketId::MULTI_FRAME_PACKET_END, {3, payload[0], 0, 14, crc >> 8, crc & 0xFF});
  FirmwareDevice sender(
      [&] {
        chThdSleepMilliseconds(2);
        bus.publish_frame(part(0), 3, &tx, CAN_Baudrate::_1M);
        bus.publish_frame(part(7), 3, &tx, CAN_Baudrate::_1M);
        while (!rest.load()) chThdSleepMilliseconds(1);
        bus.publish_frame(end, 3, &tx, CAN_Baudrate::_1M);
      },
      "tx");
  sender.run(std::chrono::milliseconds(3));
  EXPECT_EQ(bus.num_queued_frames(rx), 2u);
  receiver.unsync_sims();  // from now on it takes frames at once
  rest = true;
  sender.run_to_end();
  receiver.run(std::chrono::milliseconds(5));
  std::vector<int> kinds;
  for (const auto& f : rx.received()) kinds.push_back(static_cast<int>((f.id >> 8) & 0xFF));
  const int mid = static_cast<int>(CANPacketId::MULTI_FRAME_PACKET);
  const int fin = static_cast<int>(CANPacketId::MULTI_FRAME_PACKET_END);
  EXPECT_EQ(kinds, (std::vector<int>{mid, mid, fin}));
  testing::internal::CaptureStdout();
  rx.process_received();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(rx.get_rx_multi_frame_drop_count(), 0u);
  EXPECT_EQ(rx.get_rx_invalid_crc_count(), 0u);
  done = true;
  receiver.run_to_end();
  other.finish();
}

// A simulation whose partner was unsynced and is gone still publishes frames to nodes in
// lockstep (here one synced with another simulation): telling whether such a node is its
// partner must not touch the simulation it has left.
TEST(CANBus, ASenderWhosePartnerLeftAndIsGonePublishesToNodesInLockstep) {
  CANBus bus;
  Adapter tx(2), partner_rx(3), other_rx(4);
  std::atomic<bool> partner_done{false}, done{false};
  FirmwareDevice sender(
      [&] {
        for (int k = 0; !done.load(); ++k) {
          chThdSleepMilliseconds(1);
          bus.publish_frame(frame(2, 4, CANPacketId::SINGLE_FRAME, {k & 0xFF}), 2, &tx, CAN_Baudrate::_1M);
        }
      },
      "tx");
  auto partner = std::make_unique<FirmwareDevice>(receiver_body(bus, partner_rx, partner_done), "partner");
  FirmwareDevice other(receiver_body(bus, other_rx, done), "other");
  Idle idle("idle");
  for (FirmwareDevice* d : {&sender, partner.get(), &other, static_cast<FirmwareDevice*>(&idle)})
    d->run(std::chrono::milliseconds(1));
  sender.set_lockstep_lookahead(CANBus::min_frame_time);
  idle.set_lockstep_lookahead(CANBus::min_frame_time);
  partner->sync_with_sim(sender);
  other.sync_with_sim(idle);  // its node takes frames at their due time
  {
    std::thread t([&] { partner->run(std::chrono::milliseconds(3)); });
    sender.run(std::chrono::milliseconds(3));
    t.join();
  }
  partner->unsync_sims();
  partner_done = true;
  partner->run_to_end();
  partner.reset();
  EXPECT_EQ(bus.num_connected_nodes(), 1u);  // the other receiver
  const auto before = bus.num_queued_frames(other_rx);
  sender.run(std::chrono::milliseconds(3));
  EXPECT_GT(bus.num_queued_frames(other_rx), before);
  done = true;
  other.unsync_sims();
  sender.run_to_end();
  other.run_to_end();
  idle.finish();
}

// Readers copy the history under the lock while other threads publish.
TEST(CANBus, HistoryReadersAndPublishersOnSeveralThreads) {
  CANBus bus;
  bus.clear_history(64);
  Adapter a(1), b(2);
  std::atomic<bool> stop{false};
  std::thread readers([&] {
    while (!stop.load()) {
      const auto h = bus.get_bus_history();
      for (const auto& e : h) ASSERT_TRUE(e.frame);
      (void)bus.take_history();
    }
  });
  std::vector<std::thread> publishers;
  for (Adapter* x : {&a, &b})
    publishers.emplace_back([&, x] {
      for (int i = 0; i < 300; ++i)
        bus.publish_frame(frame(x->get_node_id(), 5, CANPacketId::SINGLE_FRAME, {i & 0xFF}), x->get_node_id(), x,
                          CAN_Baudrate::_1M);
    });
  for (auto& t : publishers) t.join();
  stop = true;
  readers.join();
}

}  // namespace
