// zelk_mc/comm/serial_adapters.hpp
//   comm::SerialAdapter<N>   a packet handler fed through an N-byte receive ring
//   UARTAdapter              the UART link (1024-byte ring, fed by the UART pump)
//   USBAdapter               the USB serial link (512-byte ring, fed by "usb::read")
//   comm::usb::serial        the simulated USB serial driver
// Each decoded payload goes to the firmware's packet processor with the adapter as the
// sender of the reply. A payload the processor rejects with an exception (a malformed
// packet) is counted, dropped and logged; a reboot and every other exception pass on.
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

#include <zelk_comm/packet_handler.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class HybridThread;

namespace comm {

template <std::size_t N>
class SerialAdapter : public zelk::BufferedPacketHandler<512> {
 public:
  static constexpr std::size_t RING_SIZE = N;

  // Under the send mutex: frames from several threads never interleave.
  bool send_packet(const std::byte* data, std::size_t size) override;
  void process_impl(const std::byte* payload, std::size_t size) override;

  // Feeds every byte of the ring to the decoder, also those stored meanwhile.
  void process_received();
  bool process_done() const noexcept { return m_read == m_write; }
  bool is_active() const noexcept { return m_active; }
  // N - 1 bytes wait: one more would make the ring read as empty.
  bool rx_ring_full() const noexcept { return (m_write + 1) % N == m_read; }
  std::size_t rx_ring_used() const noexcept { return (m_write + N - m_read) % N; }

  // Payloads the processor rejected (malformed packets), dropped without reply.
  std::size_t get_rx_rejected_count() const noexcept { return m_rejected; }

 protected:
  SerialAdapter(zelk::PacketProcessor& processor, std::string_view link_name) noexcept
      : m_processor(processor), m_link_name(link_name) {}
  ~SerialAdapter() override = default;

  // Stores one byte and advances the write index; true when it caught up with the reader.
  bool store(std::byte b) noexcept {
    m_ring[m_write] = b;
    m_write = (m_write + 1) % N;
    return m_write == m_read;
  }
  void clear_ring() noexcept { m_read = m_write = 0; }

  std::size_t m_read = 0;
  std::size_t m_write = 0;
  std::array<std::byte, N> m_ring{};
  mutex_t m_send_mutex{};
  zelk::PacketProcessor& m_processor;
  bool m_active = false;

 private:
  std::string_view m_link_name;
  std::size_t m_rejected = 0;
};

extern template class SerialAdapter<512>;
extern template class SerialAdapter<1024>;

}  // namespace comm

class UARTAdapter : public comm::SerialAdapter<1024> {
 public:
  explicit UARTAdapter(zelk::PacketProcessor& processor) noexcept
      : SerialAdapter(processor, "UART") {}

  void init(std::uint32_t baud);
  // May be called from "uart::process" itself: it does not wait for its own end then.
  void stop();
  // The receive side (interrupt context).
  void put_byte(std::byte b);

  void send_impl(const std::byte* data, std::size_t size) override;

  // The simulated UART: starts a pump that feeds the connection's bytes to put_byte.
  bool start_uart(std::uint32_t baud);
  void stop_uart();
};

class USBAdapter : public comm::SerialAdapter<512> {
 public:
  explicit USBAdapter(zelk::PacketProcessor& processor) noexcept
      : SerialAdapter(processor, "USB") {}

  void init();
  // May be called from "usb::process" itself: it does not wait for its own end then.
  void stop();
  // Takes one byte from the USB serial (blocking) into the ring; false when none came.
  // It stores even into a full ring (the reader thread keeps it from doing so) and then
  // reports the overrun.
  bool blocking_read();

  void send_impl(const std::byte* data, std::size_t size) override;
  void print_status_impl(printf_fn fn) const override;
};

namespace comm::usb::serial {

void init(HybridThread* reader);
void stop();
bool is_active();
int configured_cnt();
void send_buffer(const std::byte* data, std::size_t size);
int get_write_timeout_count();
// One byte (0..255) from the connection, waiting for it; -1 without a connection.
int stream_get_blocking();

}  // namespace comm::usb::serial
