/*
 * Moves bytes from a simulated UART or USB connection through a receive ring to the packet
 * decoder, and writes outgoing frames to the connection's output. A feeder (the UART pump task or
 * the USB reader thread) stores bytes and signals the link's process thread, which drains the ring
 * and runs the packet processor. Both sides share the ring indices and a waiting_for_room flag: a
 * feeder that meets a full ring sets the flag, signals the process thread and sleeps until
 * signalled back. init comes before any traffic, since it prepares the send mutex and starts the
 * threads.
 */
#include "zelk_mc/comm/serial_adapters.hpp"

#include "mock/log.hpp"
#include "mock/sim_clock.hpp"
#include "mock/thread_sim.hpp"
#include "zelk_mc/comm/byte_connection.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/comm/mutex_scope.hpp"
#include "zelk_mc/comm/packet_errors.hpp"
#include "zelk_mc/sys_lock.hpp"
#include "zelk_mc/threads.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <fibers/event.hpp>

#include <chrono>

namespace comm {

template <std::size_t N>
bool SerialAdapter<N>::send_packet(const std::byte* data, std::size_t size) {
  mutex_scope_t lock(m_send_mutex);
  return PacketHandler::send_packet(data, size);
}

template <std::size_t N>
void SerialAdapter<N>::process_impl(const std::byte* payload, std::size_t size) {
  const std::span<const std::byte> packet(payload, size);
  try {
    m_processor.process_packet(packet, this);
  } catch (...) {
    // Called while the exception is current, it passes on whatever is no malformed packet, so the
    // count below rises only for a payload really dropped.
    drop_rejected_packet(m_link_name, packet);
    ++m_rejected;
  }
}

template <std::size_t N>
void SerialAdapter<N>::process_received() {
  while (m_read != m_write) {
    process_byte(m_ring[m_read]);
    // The index moves after the decoder has taken the byte, so the slot counts as used until then;
    // with N = 512, index 511 wraps to 0.
    m_read = (m_read == N - 1) ? 0 : m_read + 1;
  }
}

template class SerialAdapter<512>;
template class SerialAdapter<1024>;

namespace {

void signal_thread(const LoopingThread& t) {
  // No handle means no thread to wake, and the signal is dropped. chEvtSignalI is an I-class call,
  // which ChibiOS allows only under the system lock.
  if (thread_t* h = t.get_handle()) {
    utils::sys_lock_scope_t lock;
    chEvtSignalI(h, 1);
  }
}

// Stops an event-driven process thread; from that thread itself without waiting for it.
void stop_process_thread(EventDrivenThread& t) {
  const bool self = t.get_handle() && chThdGetSelfX() == t.get_handle();
  t.stop(!self);
}

}  // namespace

}  // namespace comm

// ---- UART -------------------------------------------------------------------------------------

namespace comm::uart {

struct pump_t {
  fibers::Event stop{fibers::Event::Mode::Manual};
  fibers::Event room;
  bool waiting_for_room = false;
  bool ended = false;  // the task returned: without a link, or stopped
};

void link_plugged() {
  uart_link_t& uart = links().uart;
  // A UART started while unplugged has a pump that ended at once; plugging starts another.
  if (!uart.adapter || !uart.adapter->is_active() || !uart.pump || !uart.pump->ended) return;
  uart.adapter->start_uart(0);
}

void packet_process_thread_t::run_inside_loop() {
  adapter->process_received();
  // The pump may wait for the room just made.
  const auto& pump = links().uart.pump;
  if (pump && pump->waiting_for_room) pump->room.signal();
}

}  // namespace comm::uart

void UARTAdapter::init(std::uint32_t baud) {
  m_send_mutex.init();
  clear_rx_buffer();
  clear_ring();
  auto& uart = comm::links().uart;
  if (!uart.process_thread.is_running()) {
    uart.process_thread.adapter = this;
    // Started before the pump, so the first stored byte already has a thread to signal.
    uart.process_thread.start(NORMALPRIO);
  }
  if (start_uart(baud)) comm::registered_handlers()[1] = this;
  m_active = true;
}

void UARTAdapter::stop() {
  // Cleared first, so that link_plugged starts no new pump while the link goes down.
  m_active = false;
  stop_uart();
  comm::registered_handlers()[1] = nullptr;
  comm::stop_process_thread(comm::links().uart.process_thread);
}

void UARTAdapter::put_byte(std::byte b) {
  store(b);
  comm::signal_thread(comm::links().uart.process_thread);
}

void UARTAdapter::send_impl(const std::byte* data, std::size_t size) {
  zelk::mock::ByteConnection* c = comm::links().uart.connection;
  // Without a connection or an output the frame is dropped silently.
  if (!c || !c->output) return;
  c->output->process_bytes(data, size);
}

bool UARTAdapter::start_uart(std::uint32_t) {
  auto& uart = comm::links().uart;
  uart.adapter = this;
  // The task shares ownership of its pump, so the flags stay valid after stop_uart or a later
  // start_uart has let go of it.
  auto pump = std::make_shared<comm::uart::pump_t>();
  uart.pump = pump;
  UARTAdapter* adapter = this;
  mock::threads::ThreadSimulationContext::instance().registerInterruptTask([pump, adapter] {
    struct mark_ended_t {
      comm::uart::pump_t& p;
      ~mark_ended_t() { p.ended = true; }
    } mark_ended{*pump};
    comm::uart::uart_link_t& link = comm::links().uart;
    while (zelk::mock::ByteConnection* c = link.connection) {
      if (c->is_all_data_processed()) {
        c->wait_data_thread_local();
      } else if (adapter->rx_ring_full()) {
        // Back-pressure: the bytes stay in the connection until the ring has room.
        pump->waiting_for_room = true;
        // The flag is already set here, so the process thread sees it after draining and signals
        // room.
        comm::signal_thread(link.process_thread);
        pump->room.wait();
        pump->waiting_for_room = false;
      } else {
        const std::byte b = c->pop_data();
        mock::InterruptContextSwitch isr;
        adapter->put_byte(b);
      }
      if (pump->stop.test()) return;
    }
  });
  return true;
}

void UARTAdapter::stop_uart() {
  auto& uart = comm::links().uart;
  if (!uart.pump) return;
  // stop is signalled before room, so a pump woken from its wait for room finds stop set and
  // returns instead of reading on.
  uart.pump->stop.signal();
  uart.pump->room.signal();
  uart.pump.reset();
}

// ---- USB --------------------------------------------------------------------------------------

namespace comm::usb {

void serial_process_thread_t::run_inside_loop() {
  adapter->process_received();
  serial_read_thread_t& reader = links().usb.read_thread;
  if (reader.waiting_for_room) signal_thread(reader);
}

void serial_read_thread_t::run_inside_loop() {
  // Back-pressure: while the ring is full the bytes stay in the connection.
  while (adapter->rx_ring_full() && is_running()) {
    // Set before the signal, since the process thread wakes the reader only when it sees this flag
    // after draining.
    waiting_for_room = true;
    signal_thread(links().usb.process_thread);
    mock::wait_event(get_handle(), std::chrono::microseconds(0));
    waiting_for_room = false;
  }
  if (!is_running()) return;
  if (adapter->blocking_read()) signal_thread(links().usb.process_thread);
}

}  // namespace comm::usb

void USBAdapter::init() {
  comm::registered_handlers()[0] = this;
  m_send_mutex.init();
  auto& usb = comm::links().usb;
  usb.read_thread.adapter = this;
  if (!usb.read_thread.is_running()) usb.read_thread.start(NORMALPRIO);
  comm::usb::serial::init(&usb.read_thread);
  usb.process_thread.adapter = this;
  if (!usb.process_thread.is_running()) usb.process_thread.start(NORMALPRIO);
  m_active = true;
}

void USBAdapter::stop() {
  m_active = false;
  auto& usb = comm::links().usb;
  usb.read_thread.stop(false);
  comm::stop_process_thread(usb.process_thread);
  comm::usb::serial::stop();
}

bool USBAdapter::blocking_read() {
  const int c = comm::usb::serial::stream_get_blocking();
  if (c < 0) return false;
  // With m_read at 0 and m_write at 511, a store wraps m_write to 0: the indices meet and 512
  // bytes read as none, the overrun reported here when logging is on.
  if (store(static_cast<std::byte>(c)) && mock::log::enabled()) {
    const std::chrono::microseconds at =
        mock::log::sim_clock
            ? mock::log::sim_clock->time_since_start(mock::log::sim_clock->time_now())
            : std::chrono::microseconds{};
    app_utils::BlockIndent(
        app_utils::make_string(mock::log::sim_context_name, "USB data overflow", "@", at), false);
  }
  return true;
}

void USBAdapter::send_impl(const std::byte* data, std::size_t size) {
  comm::usb::serial::send_buffer(data, size);
}

void USBAdapter::print_status_impl(printf_fn fn) const {
  fn("# usb write timeouts : %d\n", comm::usb::serial::get_write_timeout_count());
}

namespace comm::usb::serial {

void init(HybridThread* reader) {
  auto& usb = links().usb;
  usb.reader = reader;
  if (zelk::mock::ByteConnection* c = usb.connection.load()) {
    c->set_reader_thread(reader);
    c->on_plug();
  }
}

void stop() { links().usb.reader = nullptr; }

// Tells that a reader is registered, not that a link is plugged in: init records the reader even
// without a connection.
bool is_active() { return links().usb.reader != nullptr; }

int configured_cnt() { return 1; }

void send_buffer(const std::byte* data, std::size_t size) {
  zelk::mock::ByteConnection* c = links().usb.connection;
  if (!c || !c->output) return;
  c->output->process_bytes(data, size);
}

int get_write_timeout_count() { return 0; }

int stream_get_blocking() {
  auto& usb = links().usb;
  if (!usb.connection) {
    // The reader thread calls this again in its loop, so yielding lets other threads run while
    // nothing is plugged in.
    chThdYield();
    return -1;
  }
  // The pointer is read anew after each wait, because the link may be unplugged meanwhile; the
  // loop then ends with -1, which no byte (0..255) can equal.
  while (zelk::mock::ByteConnection* c = usb.connection) {
    if (!c->is_all_data_processed()) return std::to_integer<int>(c->pop_data());
    c->wait_data_thread_local();
  }
  return -1;
}

}  // namespace comm::usb::serial
