// zelk_mc/comm/can_adapter.hpp
//   CANPacketId                      frame kinds of the CAN packet protocol
//   comm::can::rx_can_frame_t        one received frame as held in the receive ring
//   comm::can::multi_frame_rx_buffer_t   one reassembly buffer
//   comm::can::CANBusInterface       the simulated bus as the CAN driver sees it
//   CANAdapter                       the firmware's CAN link: cuts packets into frames and
//                                    reassembles received ones per sender
//   comm::can::transmit_eid ...      the simulated CAN driver with its transmit throttle
//
// Identifier (29 bits): target node (bits 0-7, 255 broadcast) | kind << 8 | sender << 16.
// Old style (the default): SINGLE_FRAME_PACKET [sender, 0, payload] up to 6 bytes, else
// MULTI_FRAME_PACKET [offset, 7 bytes] up to offset 255, MULTI_FRAME_PACKET_XL [offset hi,
// offset lo, 6 bytes] beyond, then MULTI_FRAME_PACKET_END. New style: SINGLE_FRAME up to 8
// bytes, else MULTI_FRAME of 8 bytes each, then MULTI_FRAME_END. END frames carry [sender,
// payload[0], L hi, L lo, CRC-16 hi, CRC-16 lo].
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"
#include "zelk/smart_enums.hpp"

#include <app_utils/smart_enum.hpp>
#include <zelk_comm/packet_handler.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

ZELK_SMART_ENUM(CANPacketId, std::uint8_t, MULTI_FRAME = 0, MULTI_FRAME_XL = 1, MULTI_FRAME_END = 2,
                SINGLE_FRAME = 3, MULTI_FRAME_PACKET = 5, MULTI_FRAME_PACKET_XL = 6,
                MULTI_FRAME_PACKET_END = 7, SINGLE_FRAME_PACKET = 8);

class CANAdapter;
class LoopingThread;

namespace zelk {
class SimulationController;
}

namespace comm::can {

struct rx_can_frame_t {
  std::uint32_t id = 0;
  std::uint32_t id_type = 0;  // 1: extended identifier
  std::uint8_t length = 0;    // valid bytes of data
  std::array<std::byte, 64> data{};
};

struct multi_frame_rx_buffer_t {
  std::uint8_t sender = 0;  // the own node id: free
  std::size_t length = 0;
  std::size_t age = 0;
  std::array<std::byte, 512> data{};
};

constexpr std::uint32_t make_can_id(std::uint8_t target, CANPacketId kind, std::uint8_t sender) {
  return static_cast<std::uint32_t>(target) | static_cast<std::uint32_t>(kind) << 8 |
         static_cast<std::uint32_t>(sender) << 16;
}

// The simulated CAN bus; a simulated device's bus implements it.
class CANBusInterface {
 public:
  // A frame with the extended-identifier flag; throws for an identifier beyond 29 bits or
  // more than 8 bytes.
  static std::shared_ptr<const rx_can_frame_t> make_frame(std::uint32_t id, const std::byte* data,
                                                          std::uint8_t length);

  // Delivers the frame to every other connected node, each on its own simulation thread.
  virtual void publish_frame(std::shared_ptr<const rx_can_frame_t> frame,
                             std::uint8_t sender_node_id, void* sender_adapter,
                             CAN_Baudrate baudrate) = 0;
  virtual void connect_node(CANAdapter& adapter, zelk::SimulationController& sim) = 0;
  virtual void disconnect_node(CANAdapter& adapter) = 0;
  virtual bool is_connected(const CANAdapter& adapter) const = 0;

 protected:
  ~CANBusInterface() = default;
};

void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length);
void transmit_basic_frame();
int DLC_to_int(std::uint32_t dlc);
bool are_buffer_same(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t n);

}  // namespace comm::can

class CANAdapter : public zelk::PacketSender {
 public:
  static constexpr std::size_t RX_BUFFER_SIZE = 512;
  // Asks the node for a basic test frame (standard identifier 0x555).
  static constexpr std::uint32_t test_frame_id = 0x555;
  static constexpr std::array<std::uint8_t, 8> test_data_fame{0x10, 0x32, 0x54, 0x76,
                                                              0x55, 0x55, 0x55, 0x55};

  CANAdapter(zelk::PacketProcessor& processor, std::span<comm::can::rx_can_frame_t> rx_ring,
             std::span<comm::can::multi_frame_rx_buffer_t> rx_buffers) noexcept;
  ~CANAdapter() override = default;
  CANAdapter(const CANAdapter&) = delete;
  CANAdapter& operator=(const CANAdapter&) = delete;

  // The adapter of the calling thread's firmware instance (null before init).
  static CANAdapter* instance();

  // Also when already on the bus (re-initialisation): the bus is released first.
  void init(std::uint8_t node_id, bool autoretry);
  void init_threads();
  void deinit();
  void deinit_threads();

  // To the last sender; false (nothing sent) for an empty payload or one beyond 65535 bytes.
  bool send_packet(const std::byte* data, std::size_t size) override;
  bool send_buffer(std::uint8_t target, std::span<const std::byte> payload);
  virtual void send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                              std::uint8_t length);

  // Receive side: fill the slot, then can_msg_signals().
  comm::can::rx_can_frame_t& get_next_blank_frame() noexcept { return m_rx_ring[m_rx_write]; }
  void can_msg_signals();
  // A full ring drops its oldest frame (counted, with a warning line).
  void advance_rx_write_index();
  void advance_rx_read_index() noexcept { m_rx_read = (m_rx_read + 1) % m_rx_ring.size(); }
  std::size_t rx_queue_size() const noexcept {
    return (m_rx_write + m_rx_ring.size() - m_rx_read) % m_rx_ring.size();
  }
  // Frames the ring takes before its oldest is dropped.
  std::size_t rx_free_slots() const noexcept { return m_rx_ring.size() - 1 - rx_queue_size(); }
  // The controller's acceptance filter, set up by init_hw: extended frames enter the ring
  // only when addressed to this node or to all; before init_hw every frame does.
  bool accepts(const comm::can::rx_can_frame_t& frame) const noexcept {
    if (!m_rx_filter || frame.id_type != 1) return true;
    const auto target = static_cast<std::uint8_t>(frame.id & 0xFF);
    return target == 255 || target == m_node_id;
  }
  // The same filter, read by a publisher on another thread for a receiver that takes frames
  // at once: frames it would drop need not wake it at all.
  bool accepts_from_bus(const comm::can::rx_can_frame_t& frame) const noexcept {
    if (!std::atomic_ref<bool>(const_cast<bool&>(m_rx_filter)).load(std::memory_order_relaxed) ||
        frame.id_type != 1)
      return true;
    const auto target = static_cast<std::uint8_t>(frame.id & 0xFF);
    return target == 255 ||
           target == std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(m_node_id)).load(std::memory_order_relaxed);
  }
  // Takes each waiting frame out of the ring, then processes it.
  void process_received();
  void process_frame(const comm::can::rx_can_frame_t& frame);

  std::size_t get_rx_frame_drop_count() const noexcept { return rx_frame_drop_count; }
  std::size_t get_rx_invalid_crc_count() const noexcept { return rx_invalid_crc_count; }
  std::size_t get_rx_multi_frame_drop_count() const noexcept { return rx_multi_frame_drop_count; }
  // Frames shorter than their kind's fixed part (or longer than a frame holds), dropped.
  std::size_t get_rx_malformed_frame_count() const noexcept { return rx_malformed_frame_count; }
  // Payloads the processor rejected (malformed packets), dropped without reply.
  std::size_t get_rx_rejected_count() const noexcept { return rx_rejected_count; }

  bool is_configured() const noexcept { return m_configured; }
  bool in_loopback_mode() const noexcept { return m_loopback; }
  bool autoretry_on_error() const noexcept { return m_autoretry; }
  std::uint8_t get_node_id() const noexcept { return m_node_id; }
  void set_node_id(std::uint8_t id) noexcept {
    std::atomic_ref<std::uint8_t>(m_node_id).store(id, std::memory_order_relaxed);
  }
  std::uint8_t get_last_sender_id() const noexcept { return m_last_sender_id; }
  bool has_new_packet_style() const noexcept { return m_new_packet_style; }
  void set_new_packet_style(bool on) noexcept { m_new_packet_style = on; }
  CAN_Baudrate get_baudrate() const noexcept { return m_baudrate; }
  // The same, read by a publisher on another thread.
  CAN_Baudrate baudrate_from_bus() const noexcept {
    return std::atomic_ref<CAN_Baudrate>(const_cast<CAN_Baudrate&>(m_baudrate)).load(std::memory_order_relaxed);
  }

  // Simulated driver.
  void init_hw(bool autoretry);
  void deinit_hw();
  void set_baudrate(CAN_Baudrate index);
  bool has_fault() const noexcept { return false; }
  std::string_view get_can_fault() const noexcept { return "no CAN Fault"; }

 protected:
  // Node id and retry mode, and makes this the instance's adapter; no bus, no thread.
  void init_base(std::uint8_t node_id, bool autoretry);

 private:
  // Null: a frame that cannot begin a packet from a sender without a buffer.
  comm::can::multi_frame_rx_buffer_t* choose_buffer(std::uint8_t id_sender, CANPacketId kind,
                                                    const comm::can::rx_can_frame_t& frame);
  void end_of_packet(comm::can::multi_frame_rx_buffer_t& b, const comm::can::rx_can_frame_t& frame,
                     CANPacketId kind);
  void free_buffer(comm::can::multi_frame_rx_buffer_t& b) noexcept {
    b.sender = m_node_id;
    b.length = 0;
  }
  void deliver(std::span<const std::byte> payload);

  std::span<comm::can::rx_can_frame_t> m_rx_ring;
  std::size_t m_rx_read = 0;
  std::size_t m_rx_write = 0;
  std::size_t rx_frame_drop_count = 0;
  std::size_t rx_invalid_crc_count = 0;
  std::size_t rx_multi_frame_drop_count = 0;
  std::size_t rx_malformed_frame_count = 0;
  std::size_t rx_rejected_count = 0;
  std::span<comm::can::multi_frame_rx_buffer_t> m_rx_buffers;
  bool m_configured = false;
  std::uint8_t m_node_id = 1;
  CAN_Baudrate m_baudrate = CAN_Baudrate::_1M;
  bool m_loopback = false;
  bool m_autoretry = false;
  mutex_t m_send_mutex{};
  zelk::PacketProcessor& m_processor;
  std::uint8_t m_last_sender_id = 0;
  LoopingThread* m_process_thread = nullptr;
  bool m_new_packet_style = false;
  bool m_rx_filter = false;
};
