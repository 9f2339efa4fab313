/*
 * Drives the USB and UART serial adapters from the host's side of a mock link and checks what
 * reaches the packet processor and what comes back. A payload is framed by the host end, queued in
 * the connection, read into the adapter's receive ring, decoded, and handed to a recording
 * processor that may answer through the adapter. Scenarios with running threads execute inside a
 * firmware run, where sleeping gives the adapter's threads time to work. The connection pointers
 * are shared by the whole process, so a scenario that sets one clears it again before its run
 * ends. Other cases start no adapter threads and push bytes through by hand.
 */
#include "../fw_device.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "mock/watchdog.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/instance.hpp"

#include <app_utils/exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zelk_comm/buffer.hpp>

#include "comm_doubles.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using comm_test::bytes;
using comm_test::counting_bytes;
using comm_test::HostEnd;
using comm_test::RecordingProcessor;
using fwtest::FirmwareDevice;
using testing::HasSubstr;
using testing::Not;

namespace {

// Answers with the same bytes. The recording processor stores a payload before it calls this, so a
// failed send still leaves the payload on record.
void echo(std::span<const std::byte> payload, zelk::PacketSender* reply_to) {
  reply_to->send_packet(payload.data(), payload.size());
}

// Host, link and processor around one serial adapter; the adapter outlives the firmware run.
template <class Adapter>
struct Bench {
  // Member order matters here: the connection is built on the host and the adapter on the
  // processor, so both must be declared before their users. Tests also create the bench before the
  // firmware device, because the firmware body captures it by reference.
  HostEnd host;
  zelk::mock::MockConnection conn{host};
  RecordingProcessor proc;
  Adapter adapter{proc};

  // Only queues the framed bytes on the link. Nothing is decoded until the adapter's threads get
  // to run, which is why callers sleep after sending.
  void send(const bytes& payload) { conn.add_data(host.frame(payload)); }
};

// The USB adapter with its link plugged, for the length of a firmware run.
void plug_usb(Bench<USBAdapter>& b) {
  // The pointer is set before init, so the adapter finds a link from its first read on.
  // LinkPluggedAfterInitIsRead covers the opposite order.
  zelk::mock::usb_connection() = &b.conn;
  b.adapter.init();
}
void unplug_usb(Bench<USBAdapter>& b) {
  // The empty add_data brings no bytes. It comes last, when the pointer is already null, so a read
  // that resumes then finds no link, the case in which blocking_read returns false.
  b.adapter.stop();
  zelk::mock::usb_connection() = nullptr;
  b.conn.add_data(std::span<const std::byte>{});
}

// Exposes the ring indices to place bytes across the wrap.
class RingUART : public UARTAdapter {
 public:
  using UARTAdapter::UARTAdapter;
  // Equal read and write indices mean an empty ring, so both must move together. The value has to
  // stay below RING_SIZE.
  void place_indices(std::size_t at) { m_read = m_write = at; }
  std::size_t write_index() const { return m_write; }
};

// Each payload gets its own start value, so payloads of one list differ from their first byte and
// a lost, doubled or swapped one shows up in the comparison. For example, sizes {1, 8} give {1}
// and then {2, 9, 16, ...}.
std::vector<bytes> payloads_of_sizes(std::initializer_list<std::size_t> sizes) {
  std::vector<bytes> out;
  unsigned start = 1;
  for (std::size_t n : sizes) out.push_back(counting_bytes(n, start++));
  return out;
}

}  // namespace

// ---- round trips through the running threads ------------------------------------------------

TEST(USBAdapter, FramedPacketsRoundTripThroughTheThreads) {
  Bench<USBAdapter> b;
  b.proc.on_packet = echo;
  // 255 and 256 lie on either side of what one length byte can hold, and 512 is the largest
  // payload used here.
  const auto payloads = payloads_of_sizes({1, 8, 255, 256, 300, 512});
  FirmwareDevice dev([&] {
    plug_usb(b);
    EXPECT_EQ(comm::registered_handlers()[0], &b.adapter);
    for (const auto& p : payloads) {
      b.send(p);
      chThdSleepMilliseconds(1);
    }
    unplug_usb(b);
    EXPECT_EQ(comm::registered_handlers()[0], &b.adapter);  // stop keeps the registration
  });
  dev.run_to_end();
  EXPECT_EQ(b.proc.payloads, payloads);
  EXPECT_EQ(b.host.received, payloads);
  // The processor must be handed the adapter itself as the sender to answer, since that is what
  // routes a reply back over the link the request came from.
  for (auto* s : b.proc.senders) EXPECT_EQ(s, &b.adapter);
}

TEST(UARTAdapter, FramedPacketsRoundTripThroughThePump) {
  Bench<UARTAdapter> b;
  b.proc.on_packet = echo;
  const auto payloads = payloads_of_sizes({1, 6, 200, 512});
  FirmwareDevice dev([&] {
    zelk::mock::uart_connection() = &b.conn;
    b.adapter.init(115200);
    EXPECT_EQ(comm::registered_handlers()[1], &b.adapter);
    for (const auto& p : payloads) {
      b.send(p);
      chThdSleepMilliseconds(1);
    }
    b.adapter.stop();
    // Unlike the USB adapter, which stays registered after stop, the UART adapter gives up its
    // slot, and a later init has to take it again.
    EXPECT_EQ(comm::registered_handlers()[1], nullptr);
    zelk::mock::uart_connection() = nullptr;
    b.conn.add_data(std::span<const std::byte>{});
  });
  dev.run_to_end();
  EXPECT_EQ(b.proc.payloads, payloads);
  EXPECT_EQ(b.host.received, payloads);
}

// The link hands bytes over faster than the process thread takes them: a full ring leaves
// them in the connection instead of overrunning.
TEST(SerialAdapters, MaximalFramesAndLongBurstsArriveWhole) {
  // 518 bytes (one maximal frame), then about 2000 bytes of frames at once.
  const auto big = payloads_of_sizes({512});
  const auto burst = payloads_of_sizes({400, 3, 512, 90, 250, 1, 300, 410});
  std::size_t burst_bytes = 0;
  for (const auto& p : burst) burst_bytes += zelk::PacketHandler::packet_size(p.size());
  // The payloads add up to 1966 bytes and every frame adds at least 5 more, so eight frames make
  // at least 2006. That exceeds the 1024 places of the UART ring, so the burst cannot be parked
  // there whole.
  ASSERT_GE(burst_bytes, 2000u);
  std::vector<bytes> all = big;
  all.insert(all.end(), burst.begin(), burst.end());

  Bench<USBAdapter> usb;
  Bench<UARTAdapter> uart;
  testing::internal::CaptureStdout();
  FirmwareDevice dev([&] {
    plug_usb(usb);
    zelk::mock::uart_connection() = &uart.conn;
    uart.adapter.init(115200);
    for (auto* bench : {&usb.conn, &uart.conn}) {
      bytes wire = (bench == &usb.conn ? usb.host : uart.host).frame(big[0]);
      bench->add_data(wire);
      wire.clear();
      // The frames are joined into one block and queued with a single add_data, with no sleep
      // since the maximal frame, so the readers face the whole backlog at once.
      for (const auto& p : burst) {
        const bytes f = (bench == &usb.conn ? usb.host : uart.host).frame(p);
        wire.insert(wire.end(), f.begin(), f.end());
      }
      bench->add_data(wire);
    }
    chThdSleepMilliseconds(5);
    // An empty link shows that the reader resumed after each time the ring was full. Bytes left
    // here would mean that it had stalled.
    EXPECT_EQ(usb.conn.available_data(), 0u);
    EXPECT_EQ(uart.conn.available_data(), 0u);
    unplug_usb(usb);
    uart.adapter.stop();
    zelk::mock::uart_connection() = nullptr;
    uart.conn.add_data(std::span<const std::byte>{});
  });
  // BlockingReadAloneReportsTheOverrun runs at the same verbosity and expects the overflow text to
  // appear, which gives its absence here a meaning.
  dev.set_verbose(1);
  dev.run_to_end();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("USB data overflow")));
  EXPECT_EQ(usb.proc.payloads, all);
  EXPECT_EQ(uart.proc.payloads, all);
  // The adapters are of different types, so both pointers are cast to the common base for the
  // braced list to have one element type.
  for (auto* a : {static_cast<zelk::PacketHandler*>(&usb.adapter),
                  static_cast<zelk::PacketHandler*>(&uart.adapter)}) {
    EXPECT_EQ(a->get_rx_tx_stats().invalid_count, 0u);
    EXPECT_EQ(a->get_rx_tx_stats().num_rx_packets, all.size());
  }
}

// The device plugs its USB link after the firmware started: the reader stops waiting for
// events and blocks in the read; unplugging makes it wait for events again.
TEST(USBAdapter, LinkPluggedAfterInitIsRead) {
  Bench<USBAdapter> b;
  b.proc.on_packet = echo;
  std::uint32_t period_before = 0, period_plugged = 0, period_unplugged = 0;
  FirmwareDevice dev([&] {
    b.adapter.init();
    chThdSleepMilliseconds(1);
    HybridThread* reader = zelk::mock::usb_reader();
    // A failed ASSERT leaves only this lambda, not the test, so the checks after the run are still
    // carried out.
    ASSERT_NE(reader, nullptr);
    period_before = reader->get_period();
    zelk::mock::usb_connection() = &b.conn;
    // The connection needs to know the reader thread, because on_plug and on_unplug act by
    // changing that thread's period: 0 makes it run on into the blocking read, no_period makes it
    // wait for events.
    b.conn.set_reader_thread(reader);
    b.conn.on_plug();
    period_plugged = reader->get_period();
    b.send({std::byte{230}});
    chThdSleepMilliseconds(1);
    b.conn.on_unplug();
    // The period is copied while the reader still exists. After stop, usb_reader() is null and the
    // old pointer must not be used.
    period_unplugged = reader->get_period();
    unplug_usb(b);
    EXPECT_EQ(zelk::mock::usb_reader(), nullptr);
  });
  dev.run_to_end();
  EXPECT_EQ(period_before, HybridThread::no_period);
  EXPECT_EQ(period_plugged, 0u);
  EXPECT_EQ(period_unplugged, HybridThread::no_period);
  EXPECT_EQ(b.host.received, (std::vector<bytes>{{std::byte{230}}}));
}

// ---- the receive ring -----------------------------------------------------------------------

TEST(SerialAdapters, RingContentAcrossTheWrapIsProcessedInOrder) {
  RecordingProcessor proc;
  RingUART uart(proc);
  HostEnd host;
  const bytes payload{std::byte{0xEE}};
  FirmwareDevice dev([&] {
    // init is not called, so no process thread competes for the ring and the test decides when the
    // bytes are consumed. The frame of a one-byte payload takes 6 places, of which only the first
    // lies before the wrap.
    uart.place_indices(RingUART::RING_SIZE - 1);
    for (std::byte x : host.frame(payload)) uart.put_byte(x);  // indices 1023, 0, 1, ..., 4
    EXPECT_EQ(uart.write_index(), 5u);
    EXPECT_FALSE(uart.process_done());
    uart.process_received();
    EXPECT_TRUE(uart.process_done());
  });
  dev.run_to_end();
  EXPECT_EQ(proc.payloads, std::vector<bytes>{payload});
}

// blocking_read on its own (no reader thread holding it back) still reports an overrun.
TEST(USBAdapter, BlockingReadAloneReportsTheOverrun) {
  Bench<USBAdapter> b;
  int stored = 0;
  testing::internal::CaptureStdout();
  FirmwareDevice dev([&] {
    zelk::mock::usb_connection() = &b.conn;
    b.conn.add_data(bytes(512, std::byte{0x55}));
    // Every read succeeds although nothing consumes the bytes. The 512th store brings the write
    // index back to the read index, which looks the same as an empty ring.
    for (int i = 0; i < 512; ++i) stored += b.adapter.blocking_read() ? 1 : 0;
    EXPECT_TRUE(b.adapter.process_done());  // the ring reads as empty: 512 bytes lost
    zelk::mock::usb_connection() = nullptr;
    EXPECT_FALSE(b.adapter.blocking_read());  // no link: no byte, after a yield
  });
  dev.set_verbose(1);
  dev.run_to_end();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stored, 512);
  EXPECT_THAT(out, HasSubstr("USB data overflow @"));
}

// ---- start, stop, restart ---------------------------------------------------------------------

TEST(UARTAdapter, StopThenInitWithAnotherBaudDecodesOnAFreshThread) {
  Bench<UARTAdapter> b;
  thread_t* first = nullptr;
  thread_t* second = nullptr;
  FirmwareDevice dev([&] {
    zelk::mock::uart_connection() = &b.conn;
    b.adapter.init(115200);
    // The handle is taken while the link runs, since stop resets it to null. Comparing it with the
    // one after the second init shows that a new thread was started and the old one not reused.
    first = comm::links().uart.process_thread.get_handle();
    b.send({std::byte{1}});
    chThdSleepMilliseconds(1);
    b.adapter.stop();
    EXPECT_FALSE(b.adapter.is_active());
    EXPECT_EQ(comm::links().uart.process_thread.get_handle(), nullptr);
    b.send({std::byte{2}});  // nobody listens: stays in the link
    chThdSleepMilliseconds(1);
    b.adapter.init(921600);
    second = comm::links().uart.process_thread.get_handle();
    EXPECT_EQ(comm::registered_handlers()[1], &b.adapter);
    b.send({std::byte{3}});
    chThdSleepMilliseconds(1);
    b.adapter.stop();
    zelk::mock::uart_connection() = nullptr;
    b.conn.add_data(std::span<const std::byte>{});
  });
  dev.run_to_end();
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(b.proc.payloads, (std::vector<bytes>{{std::byte{1}}, {std::byte{2}}, {std::byte{3}}}));
}

// A command that reconfigures the link stops it from its own process thread.
TEST(SerialAdapters, StopFromTheProcessThreadDoesNotWaitForItself) {
  Bench<UARTAdapter> uart;
  Bench<USBAdapter> usb;
  // If stop waited for the process thread to end, this call would wait for its own caller for
  // ever. The UART callback also restarts the link, so the second packet stops and starts it once
  // more.
  uart.proc.on_packet = [&](auto, auto*) {
    uart.adapter.stop();
    uart.adapter.init(9600);
  };
  usb.proc.on_packet = [&](auto, auto*) { usb.adapter.stop(); };
  FirmwareDevice dev([&] {
    zelk::mock::uart_connection() = &uart.conn;
    uart.adapter.init(115200);
    plug_usb(usb);
    uart.send({std::byte{1}});
    usb.send({std::byte{1}});
    chThdSleepMilliseconds(2);
    EXPECT_TRUE(uart.adapter.is_active());
    EXPECT_FALSE(usb.adapter.is_active());
    EXPECT_EQ(comm::links().usb.process_thread.get_handle(), nullptr);
    uart.send({std::byte{2}});  // the restarted link still decodes
    chThdSleepMilliseconds(1);
    uart.adapter.stop();
    zelk::mock::uart_connection() = nullptr;
    uart.conn.add_data(std::span<const std::byte>{});
    zelk::mock::usb_connection() = nullptr;
    usb.conn.add_data(std::span<const std::byte>{});
  });
  dev.run_to_end();
  EXPECT_EQ(uart.proc.payloads.size(), 2u);
  EXPECT_EQ(usb.proc.payloads.size(), 1u);
}

TEST(USBAdapter, SendWithoutConnectionReturnsQuietly) {
  Bench<USBAdapter> b;
  bool sent = false;
  FirmwareDevice dev([&] {
    // init is needed even without a link, because sending takes a mutex that init sets up; the
    // next test shows the failure without it. With no connection, the packet is dropped, yet
    // send_packet returns true and no timeout is counted.
    b.adapter.init();
    const bytes p{std::byte{21}, std::byte{'x'}};
    sent = b.adapter.send_packet(p.data(), p.size());
    b.adapter.print_status(&std::printf);
    std::fflush(stdout);
    b.adapter.stop();
  });
  testing::internal::CaptureStdout();
  dev.run_to_end();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(b.host.received.empty());
  EXPECT_THAT(out, testing::EndsWith("# usb write timeouts : 0\n"));
}

TEST(SerialAdapters, SendBeforeInitReportsTheUninitialisedMutex) {
  Bench<UARTAdapter> b;
  std::string error;
  FirmwareDevice dev([&] {
    const bytes p{std::byte{1}};
    error = fwtest::thrown_text([&] { b.adapter.send_packet(p.data(), p.size()); });
  });
  dev.run_to_end();
  EXPECT_THAT(error, HasSubstr("mutex was not initialized"));
}

// ---- malformed packets at the adapter boundary ----------------------------------------------

TEST(SerialAdapters, RejectedPacketsAreCountedDroppedAndLogged) {
  Bench<USBAdapter> b;
  // Reads a float after the id: shorter packets are malformed. Id 9 indexes a short table.
  b.proc.on_packet = [](std::span<const std::byte> p, zelk::PacketSender* to) {
    // vector::at throws std::out_of_range, which is derived from std::logic_error. The adapter has
    // to count this one as a malformed packet while a plain logic_error passes through, as the
    // next test requires, so a handler for all logic errors would be too wide.
    if (p[0] == std::byte{9}) (void)std::vector<int>(2).at(std::to_integer<int>(p[1]));
    zelk::buffer::BufferReader r(p.subspan(1));
    const float v = r.read<float>();
    const bytes reply{p[0], std::byte{0}};
    if (v > 0) to->send_packet(reply.data(), reply.size());
  };
  testing::internal::CaptureStdout();
  FirmwareDevice dev([&] {
    plug_usb(b);
    // After the id only one byte is left where the float needs four, so the reader throws.
    b.send({std::byte{232}, std::byte{1}});  // two bytes short
    b.send({std::byte{9}, std::byte{7}});    // index out of range
    bytes good{std::byte{232}};
    const float one = 1.0f;
    const auto* f = reinterpret_cast<const std::byte*>(&one);
    good.insert(good.end(), f, f + 4);
    // This packet follows the two rejected ones on the same thread, so its reply shows that a
    // rejection neither ends the thread nor upsets the decoder.
    b.send(good);
    chThdSleepMilliseconds(1);
    unplug_usb(b);
  });
  dev.set_verbose(1);
  dev.run_to_end();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.adapter.get_rx_rejected_count(), 2u);
  // All three payloads are on record because the processor stores a payload before the callback
  // can throw.
  EXPECT_EQ(b.proc.payloads.size(), 3u);
  EXPECT_EQ(b.host.received, (std::vector<bytes>{{std::byte{232}, std::byte{0}}}));
  EXPECT_THAT(out, HasSubstr("USB dropped malformed packet 232 of 2 bytes: exceeding buffer capacity"));
  // Only the part up to the colon is compared, since the text of std::out_of_range depends on the
  // standard library.
  EXPECT_THAT(out, HasSubstr("USB dropped malformed packet 9 of 2 bytes:"));
}

TEST(SerialAdapters, RebootsAndOtherExceptionsPassTheBoundary) {
  RecordingProcessor proc;
  USBAdapter usb(proc);
  HostEnd host;
  const bytes frame = host.frame({std::byte{239}});
  // The bytes are fed on the test's own thread without a firmware run. The last byte completes the
  // frame and calls the processor, so an exception that passes the adapter surfaces right here.
  auto feed = [&] {
    for (std::byte x : frame) usb.process_byte(x);
  };
  proc.on_packet = [](auto, auto*) { throw zelk::reboot_exception_t(); };
  EXPECT_THROW(feed(), zelk::reboot_exception_t);
  // Emptying the receive buffer makes the next feed start at a frame boundary, whatever the
  // escaping exception left behind.
  usb.clear_rx_buffer();
  proc.on_packet = [](auto, auto*) { throw std::logic_error("programming error"); };
  EXPECT_THROW(feed(), std::logic_error);
  EXPECT_EQ(usb.get_rx_rejected_count(), 0u);
  // Without a simulation nothing is logged, but the packet is still dropped.
  usb.clear_rx_buffer();
  proc.on_packet = [](auto, auto*) { ZELK_THROW("exceeding buffer capacity"); };
  EXPECT_NO_THROW(feed());
  EXPECT_EQ(usb.get_rx_rejected_count(), 1u);
}
