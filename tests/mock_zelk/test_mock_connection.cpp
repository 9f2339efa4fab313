// Byte connections: order and counts, wake-ups of a waiting firmware fiber (and the cases
// that must not wake it), reset between simulation threads, waking the reader on plugging.
#include "../zelk_mc/fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "zelk_mc/threads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zelk_comm/packet_handler.hpp>

#include <array>
#include <functional>
#include <vector>

using zelk::mock::MockConnection;
using fwtest::FirmwareDevice;

namespace {

std::byte operator""_b(unsigned long long v) { return static_cast<std::byte>(v); }

struct Sink : zelk::DataHandler {
  void process_byte(std::byte b) override { bytes.push_back(b); }
  void send_impl(const std::byte*, std::size_t) override {}
  std::vector<std::byte> bytes;
};

// Runs `main` as the firmware main of a fresh device until it returns.
void simulate(const std::function<void()>& main) {
  FirmwareDevice dev(main, "conn");
  dev.run_to_end();
}

thread_t* spawn(std::function<void()>& fn) {
  return chThdCreateStatic(
      nullptr, 0, NORMALPRIO, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &fn);
}

TEST(MockConnection, BytesLeaveInArrivalOrder) {
  Sink sink;
  MockConnection c(sink);
  EXPECT_EQ(&c.handler(), &sink);
  EXPECT_TRUE(c.is_all_data_processed());
  const std::array<std::byte, 2> first{1_b, 2_b};
  c.add_data(first);
  c.add_data(std::array<std::byte, 1>{3_b});
  std::vector<std::size_t> counts;
  std::vector<std::byte> popped;
  for (int i = 0; i < 3; ++i) {
    counts.push_back(c.available_data());
    popped.push_back(c.pop_data());
  }
  counts.push_back(c.available_data());
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 2, 1, 0}));
  EXPECT_EQ(popped, (std::vector<std::byte>{1_b, 2_b, 3_b}));
  EXPECT_TRUE(c.is_all_data_processed());
  EXPECT_THAT(fwtest::thrown_text([&] { c.pop_data(); }), testing::HasSubstr("no data to pop"));
  // The firmware's writes go to the handler, never into the queue.
  c.output->process_byte(9_b);
  EXPECT_EQ(sink.bytes, std::vector<std::byte>{9_b});
  EXPECT_EQ(c.available_data(), 0u);
}

// A device's output comes in runs (a packet's bytes at once): queued in order under one lock,
// and, like single bytes, without a wake-up (output queues are polled).
TEST(MockConnection, AppendedRunsQueueInOrderWithoutAWakeUp) {
  Sink sink;
  MockConnection c(sink);
  c.append(std::array<std::byte, 2>{1_b, 2_b});
  c.add_data(3_b);
  c.append(std::array<std::byte, 1>{4_b});
  c.append(std::span<const std::byte>{});
  EXPECT_FALSE(c.has_pending_signal());
  std::vector<std::byte> popped;
  while (!c.is_all_data_processed()) popped.push_back(c.pop_data());
  EXPECT_EQ(popped, (std::vector<std::byte>{1_b, 2_b, 3_b, 4_b}));
  // A handler that takes single bytes only gets a run byte by byte.
  const std::array<std::byte, 3> run{7_b, 8_b, 9_b};
  c.output->process_bytes(run.data(), run.size());
  EXPECT_EQ(sink.bytes, (std::vector<std::byte>{7_b, 8_b, 9_b}));
}

// What wakes a reader fiber waiting for data, and what does not.
TEST(MockConnection, WakeUpsOfAWaitingReader) {
  Sink sink;
  MockConnection c(sink);
  bool returned = false;
  struct Seen {
    int waiting;
    bool pending;
    bool returned;
  };
  std::vector<Seen> seen;
  std::function<void()> reader = [&] {
    c.wait_data_thread_local();
    returned = true;
  };
  simulate([&] {
    spawn(reader);
    chThdSleepMilliseconds(1);
    const auto look = [&] { seen.push_back({c.num_waiting_readers(), c.has_pending_signal(), returned}); };
    look();  // 0: waiting
    c.add_data(std::span<const std::byte>{});
    chThdSleepMilliseconds(1);
    look();  // 1: woke, found nothing, waits again (the signal is consumed)
    c.add_data(7_b);
    chThdSleepMilliseconds(1);
    look();  // 2: a single byte never wakes it
    c.add_data(std::span<const std::byte>{});
    chThdSleepMilliseconds(1);
    look();  // 3: the next signal does, and it finds the byte
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].waiting, 1);
  EXPECT_FALSE(seen[0].returned);
  EXPECT_EQ(seen[1].waiting, 1);
  EXPECT_FALSE(seen[1].pending);
  EXPECT_FALSE(seen[1].returned);
  EXPECT_EQ(seen[2].waiting, 1);
  EXPECT_FALSE(seen[2].returned);
  EXPECT_EQ(seen[3].waiting, 0);
  EXPECT_TRUE(seen[3].returned);
  EXPECT_EQ(c.available_data(), 1u) << "waiting takes nothing";
}

TEST(MockConnection, WaitOnAQueueWithDataLeavesTheEventAlone) {
  Sink sink;
  MockConnection c(sink);
  c.add_data(std::array<std::byte, 1>{1_b});  // nobody waits: the signal stays pending
  ASSERT_TRUE(c.has_pending_signal());
  c.wait_data_thread_local();  // a plain thread: returns at once
  EXPECT_TRUE(c.has_pending_signal());
  (void)c.pop_data();
  c.add_data(2_b);
  c.reset();
  c.wait_data_thread_local();
  EXPECT_FALSE(c.has_pending_signal());
}

// A reboot moves the firmware to a new simulation thread; the reset at its start leaves the
// queued bytes and neither a waiter of the old thread nor a stale wake-up.
TEST(MockConnection, ResetKeepsBytesAndLeavesNoWaiterAndNoSignal) {
  Sink sink;
  MockConnection c(sink);
  int waiting_before = -1;
  std::function<void()> reader = [&] { c.wait_data_thread_local(); };
  simulate([&] {
    spawn(reader);
    chThdSleepMilliseconds(1);
    waiting_before = c.num_waiting_readers();
    c.add_data(5_b);  // no wake-up: the reader keeps waiting
    c.reset();
  });
  EXPECT_EQ(waiting_before, 1);
  EXPECT_EQ(c.num_waiting_readers(), 0);
  c.add_data(std::array<std::byte, 1>{6_b});
  EXPECT_TRUE(c.has_pending_signal());
  c.reset();
  EXPECT_FALSE(c.has_pending_signal());
  EXPECT_EQ(c.available_data(), 2u);
  EXPECT_EQ(c.pop_data(), 5_b);
}

struct Reader final : HybridThread {
  Reader() : HybridThread("reader", no_period) {}
  void run_inside_loop() override {
    ++iterations;
    chThdSleepMilliseconds(10);
  }
  int iterations = 0;
};

TEST(MockConnection, PlugAndUnplugSetTheReadersWaitTime) {
  Sink sink;
  MockConnection c(sink);
  c.on_plug();  // no reader: nothing happens
  c.on_unplug();
  EXPECT_EQ(c.reader_thread(), nullptr);

  Reader idle;  // never started: only its wait time changes
  idle.set_period(123);
  c.set_reader_thread(&idle);
  simulate([&] {
    c.on_plug();
    EXPECT_EQ(idle.get_period(), 0u);
    c.on_unplug();
    EXPECT_EQ(idle.get_period(), 0xFFFFFFFFu);
  });

  // A started reader sleeps on its event until plugged, then iterates back to back; once
  // unplugged it sleeps on its event again.
  Reader r;
  std::vector<int> at;
  simulate([&] {
    r.start(NORMALPRIO);
    chThdSleepMilliseconds(5);
    at.push_back(r.iterations);  // 0
    c.set_reader_thread(&r);
    c.on_plug();
    chThdSleepMilliseconds(35);
    at.push_back(r.iterations);  // 4
    c.on_unplug();
    chThdSleepMilliseconds(20);
    at.push_back(r.iterations);
    chThdSleepMilliseconds(100);
    at.push_back(r.iterations);
    r.stop(true);
  });
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 0);
  EXPECT_EQ(at[1], 4);
  EXPECT_EQ(at[2], at[3]) << "an unplugged reader waits for its event";
}

}  // namespace
