/*
 * Cuts packets into CAN frames of at most 8 bytes and joins arriving frames into packets again.
 * Sending runs from send_buffer to transmit_eid, which publishes on the plugged bus and may sleep
 * to hold the throughput. Receiving starts in can_msg_signals, which advances the ring and wakes
 * the process thread; process_received then hands each frame to process_frame. Longer packets grow
 * in a buffer picked by choose_buffer until end_of_packet has checked length and CRC. Received
 * frames also set the last sender and the packet style, which later sends use.
 */
#include "zelk_mc/comm/can_adapter.hpp"

#include "mock/log.hpp"
#include "mock/sim_clock.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/comm/mutex_scope.hpp"
#include "zelk_mc/comm/packet_errors.hpp"
#include "zelk_mc/sys_lock.hpp"
#include "zelk_mc/threads.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

using comm::can::multi_frame_rx_buffer_t;
using comm::can::rx_can_frame_t;

namespace {

// Together with hi, splits a 16-bit value for the wire: 300 is 0x012C, so hi gives 0x01 and lo
// gives 0x2C. Higher bits are lost, hence the 0xFFFF limit in send_buffer.
std::byte lo(std::size_t v) { return static_cast<std::byte>(v & 0xFF); }
std::byte hi(std::size_t v) { return static_cast<std::byte>((v >> 8) & 0xFF); }
int as_int(std::byte b) { return std::to_integer<int>(b); }

// Data bytes each kind needs before any payload byte.
std::size_t fixed_part(CANPacketId kind) {
  // Except for the end kinds, each listed minimum is the header plus one payload byte:
  // SINGLE_FRAME_PACKET has 2 header bytes, so 3. End frames are 6 bytes of header alone.
  // MULTI_FRAME falls to the default, so an empty one passes and adds nothing.
  switch (kind) {
    case CANPacketId::SINGLE_FRAME: return 1;
    case CANPacketId::SINGLE_FRAME_PACKET: return 3;
    case CANPacketId::MULTI_FRAME_PACKET: return 2;
    case CANPacketId::MULTI_FRAME_XL:
    case CANPacketId::MULTI_FRAME_PACKET_XL: return 3;
    case CANPacketId::MULTI_FRAME_END:
    case CANPacketId::MULTI_FRAME_PACKET_END: return 6;
    default: return 0;
  }
}

void log_line(const std::string& text) { app_utils::BlockIndent(text, false); }

// The first frame of an old-style packet: offset 0. New-style frames carry no offset.
bool starts_packet(CANPacketId kind, const rx_can_frame_t& frame) {
  // Offsets sent in this kind run 0, 7, 14 up to 252, so a zero byte marks the first frame only.
  // Reading data[0] relies on the length check process_frame has already made.
  return kind == CANPacketId::MULTI_FRAME_PACKET && frame.data[0] == std::byte{0};
}

// Whether the frame may be the first of a packet (new-style frames cannot tell).
bool may_start_packet(CANPacketId kind, const rx_can_frame_t& frame) {
  return kind == CANPacketId::MULTI_FRAME || starts_packet(kind, frame);
}

}  // namespace

// ---- bus frames and driver ----------------------------------------------------------------------

namespace comm::can {

// Throws on an identifier or length out of range. The frame is marked with id_type 1, the only
// type process_frame treats as part of a packet.
std::shared_ptr<const rx_can_frame_t> CANBusInterface::make_frame(std::uint32_t id,
                                                                  const std::byte* data,
                                                                  std::uint8_t length) {
  if (id > 0x1FFFFFFF) ZELK_THROW("CAN (Extended) ID must not exceed 29 bits");
  if (length > 8) ZELK_THROW("max CAN payload exceeded:", static_cast<int>(length));
  auto frame = std::make_shared<rx_can_frame_t>();
  frame->id = id;
  frame->id_type = 1;
  frame->length = length;
  // An empty frame may come with a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (length) std::memcpy(frame->data.data(), data, length);
  return frame;
}

// Can block the caller, since the throttle sleeps after publishing. Without a plugged bus the
// frame is dropped with a warning and the caller gets no error.
void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length) {
  can_link_t& can = links().can;
  // Loaded once, so the null test and the publish use the same pointer even if the link changes in
  // between.
  CANBusInterface* const bus = can.plugged_bus.load();
  if (!bus) {
    app_utils::BlockIndent(app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__),
                                                  "WARNING: CAN is not plugged"),
                           true);
    return;
  }
  CANAdapter* self = can.instance;
  bus->publish_frame(CANBusInterface::make_frame(id, data, length),
                                 self ? self->get_node_id() : 0, self,
                                 self ? self->get_baudrate() : CAN_Baudrate::_1M);

  // Throughput throttle: every frame counts 8 bytes within a 1 ms window. Kept in whole
  // microseconds so that it stays exact however long the simulation runs.
  const std::int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  mock::threads::ThreadSimulationContext::instance()
                                      .timeNow()
                                      .time_since_epoch())
                                  .count();
  // A start of 0 means no window has been opened yet. Later, the first frame more than 1000 us
  // after the start opens a new window and is itself counted, hence 8 and not 0.
  if (can.tx_bytes_counter_start_us == 0) {
    can.tx_bytes_counter_start_us = now_us;
    can.tx_bytes_counter += 8;
  } else if (now_us - can.tx_bytes_counter_start_us > 1000) {
    can.tx_bytes_counter_start_us = now_us;
    can.tx_bytes_counter = 8;
  } else {
    can.tx_bytes_counter += 8;
  }
  // At a throughput of 1000000 the limit is 1000 bits per window: 15 frames make 960 bits and
  // pass, the 16th makes 1024 and puts the sender to sleep.
  const int bits = can.tx_bytes_counter * 8;
  const int limit = static_cast<int>(can.can_throughput / 1000.0f);
  if (limit < bits) {
    chThdSleep(10);
    can.tx_bytes_counter = 0;
  }
}

void transmit_basic_frame() {}

int DLC_to_int(std::uint32_t) { return 8; }

bool are_buffer_same(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t n) {
  return std::memcmp(a, b, n) == 0;
}

// Looks the adapter up on every pass instead of keeping one, so the thread follows whichever
// adapter init_base registered last.
void cancom_process_thread_t::run_inside_loop() {
  if (CANAdapter* a = CANAdapter::instance()) a->process_received();
}

}  // namespace comm::can

// ---- adapter --------------------------------------------------------------------------------

CANAdapter::CANAdapter(zelk::PacketProcessor& processor, std::span<rx_can_frame_t> rx_ring,
                       std::span<multi_frame_rx_buffer_t> rx_buffers) noexcept
    : m_rx_ring(rx_ring), m_rx_buffers(rx_buffers), m_processor(processor) {
  m_send_mutex.init();
}

CANAdapter* CANAdapter::instance() { return comm::links().can.instance; }

// Registers the adapter as the one transmit_eid names as sender and the process thread drains,
// without touching the bus or the threads.
void CANAdapter::init_base(std::uint8_t node_id, bool autoretry) {
  set_node_id(node_id);
  m_autoretry = autoretry;
  comm::links().can.instance = this;
}

// If init_hw throws, this call starts no thread and leaves m_configured as it was, but the adapter
// is already registered as the instance.
void CANAdapter::init(std::uint8_t node_id, bool autoretry) {
  init_base(node_id, autoretry);
  // Re-initialisation (leaving the virtual motor, a new node id or retry mode): give the bus
  // back first, init_hw refuses a second connection.
  comm::can::CANBusInterface* bus = comm::links().can.plugged_bus;
  if (bus && bus->is_connected(*this)) deinit_hw();
  init_hw(autoretry);
  init_threads();
  m_send_mutex.init();
  m_configured = true;
}

// The thread object belongs to the links, not to the adapter, so it may be running already when
// init is called again; it is then only adopted.
void CANAdapter::init_threads() {
  auto& t = comm::links().can.process_thread;
  m_process_thread = &t;
  if (!t.is_running()) t.start(NORMALPRIO);
}

void CANAdapter::deinit_threads() {
  if (auto* t = static_cast<comm::can::cancom_process_thread_t*>(m_process_thread)) {
    // True when deinit runs on the process thread itself, for instance from a packet handler
    // called by deliver; stop then gets false.
    const bool self = t->get_handle() && chThdGetSelfX() == t->get_handle();
    t->stop(!self);
  }
  // From here on can_msg_signals still advances the ring but wakes nobody.
  m_process_thread = nullptr;
}

// Undoes init in reverse: the thread is told to stop before the bus connection under it goes.
void CANAdapter::deinit() {
  deinit_threads();
  deinit_hw();
  m_configured = false;
}

// With no bus plugged, only the adapter pointer and the filter are set. With one plugged, the
// calling thread must have a simulation controller, because it is looked up per thread.
void CANAdapter::init_hw(bool) {
  comm::can::can_link_t& can = comm::links().can;
  can.initialized_adapter = this;
  // Other nodes' traffic never takes room in the receive ring.
  std::atomic_ref<bool>(m_rx_filter).store(true, std::memory_order_relaxed);
  comm::can::CANBusInterface* const bus = can.plugged_bus.load();
  if (!bus) return;
  if (bus->is_connected(*this)) ZELK_THROW("already connected");
  zelk::SimulationController* sim = zelk::SimulationController::get_tls_instance();
  if (!sim) ZELK_THROW("no simulation controller on this thread");
  bus->connect_node(*this, *sim);
}

// A repeated call, or one made while not connected, only clears the pointer.
void CANAdapter::deinit_hw() {
  comm::can::can_link_t& can = comm::links().can;
  comm::can::CANBusInterface* const bus = can.plugged_bus.load();
  if (bus && bus->is_connected(*this)) bus->disconnect_node(*this);
  can.initialized_adapter = nullptr;
}

// The enumerator's value indexes the table, so both must keep the same order; a value outside 0 to
// 7 counts as 1000000. The rate feeds the throttle in transmit_eid: 500000 allows 500 bits per
// window, so the 8th frame (512 bits) sleeps.
void CANAdapter::set_baudrate(CAN_Baudrate index) {
  static constexpr float rates[] = {125000.0f,  250000.0f,  500000.0f,  1000000.0f,
                                    2000000.0f, 3000000.0f, 5000000.0f, 8000000.0f};
  std::atomic_ref<CAN_Baudrate>(m_baudrate).store(index, std::memory_order_relaxed);  // publishers read it
  const auto i = static_cast<std::int32_t>(index);
  comm::links().can.can_throughput = (i >= 0 && i < 8) ? rates[i] : 1000000.0f;
}

// ---- sending ----------------------------------------------------------------------------------

bool CANAdapter::send_packet(const std::byte* data, std::size_t size) {
  // The target is whoever sent the packet handled last, so a reply belongs inside process_packet,
  // before the process thread takes another frame that may change it.
  return send_buffer(m_last_sender_id, {data, size});
}

void CANAdapter::send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                                std::uint8_t length) {
  comm::can::transmit_eid(comm::can::make_can_id(target, kind, m_node_id), data, length);
}

// Refuses an empty payload and one over 65535 bytes, whose length would not fit the two length
// bytes of the end frame. True means the frames were passed on, not that a bus took them.
bool CANAdapter::send_buffer(std::uint8_t target, std::span<const std::byte> payload) {
  const std::size_t L = payload.size();
  if (L == 0 || L > 0xFFFF) return false;
  const std::byte* p = payload.data();
  // The process thread rewrites the member on received frames, possibly while this send sleeps in
  // the throttle.
  const bool new_style = m_new_packet_style;  // one style for all frames of the packet
  std::array<std::byte, 8> f{};
  // Packets that fit one frame skip the mutex: the receiver delivers them without touching its
  // buffers, so they may fall between the frames of a longer packet.
  if (new_style && L <= 8) {
    send_one_frame(target, CANPacketId::SINGLE_FRAME, p, static_cast<std::uint8_t>(L));
    return true;
  }
  if (!new_style && L <= 6) {
    // Two header bytes leave room for 6 of payload. The receiver takes the sender from the first
    // and skips the second.
    f[0] = std::byte{m_node_id};
    f[1] = std::byte{0};
    std::memcpy(f.data() + 2, p, L);
    send_one_frame(target, CANPacketId::SINGLE_FRAME_PACKET, f.data(), static_cast<std::uint8_t>(L + 2));
    return true;
  }
  // Held until the end frame is out. Two threads of this node send under the same sender id, so
  // their frames would otherwise be appended to the same receive buffer.
  comm::mutex_scope_t lock(m_send_mutex);
  if (new_style) {
    // These frames carry no offset, so the receiver depends on their order: 20 bytes go out as 8,
    // 8 and 4, then the end frame.
    for (std::size_t off = 0; off < L; off += 8)
      send_one_frame(target, CANPacketId::MULTI_FRAME, p + off,
                     static_cast<std::uint8_t>(std::min<std::size_t>(8, L - off)));
  } else {
    std::size_t off = 0;
    while (off < L) {
      // The offset takes one byte up to 255 and two beyond, which costs a payload byte. For 300
      // bytes, 37 frames of 7 reach offset 259, then six frames of 6 and one of 5 carry the rest.
      if (off <= 255) {
        const std::size_t n = std::min<std::size_t>(7, L - off);
        f[0] = lo(off);
        std::memcpy(f.data() + 1, p + off, n);
        send_one_frame(target, CANPacketId::MULTI_FRAME_PACKET, f.data(), static_cast<std::uint8_t>(1 + n));
        off += n;
      } else {
        const std::size_t n = std::min<std::size_t>(6, L - off);
        f[0] = hi(off);
        f[1] = lo(off);
        std::memcpy(f.data() + 2, p + off, n);
        send_one_frame(target, CANPacketId::MULTI_FRAME_PACKET_XL, f.data(), static_cast<std::uint8_t>(2 + n));
        off += n;
      }
    }
  }
  const std::uint16_t crc = zelk::crc16(p, L);
  // end_of_packet reads these positions: sender, then length and CRC with the high byte first. It
  // does not look at the second byte, the first of the payload.
  const std::array<std::byte, 6> end{std::byte{m_node_id}, p[0], hi(L), lo(L), hi(crc), lo(crc)};
  send_one_frame(target, new_style ? CANPacketId::MULTI_FRAME_END : CANPacketId::MULTI_FRAME_PACKET_END,
                 end.data(), static_cast<std::uint8_t>(end.size()));
  return true;
}

// ---- receiving --------------------------------------------------------------------------------

void CANAdapter::can_msg_signals() {
  advance_rx_write_index();
  if (m_process_thread && m_process_thread->get_handle()) {
    // chEvtSignalI is an I-class call and must run under the system lock.
    utils::sys_lock_scope_t lock;
    chEvtSignalI(m_process_thread->get_handle(), 1);
  }
}

// The ring must have at least one slot, since its size is the divisor.
void CANAdapter::advance_rx_write_index() {
  m_rx_write = (m_rx_write + 1) % m_rx_ring.size();
  // Equal indices mean empty, so one slot always stays unused and a full ring gives up its oldest
  // frame. With 4 slots, read at 0 and write going from 3 to 0, frame 0 is dropped and 3 remain.
  if (m_rx_write != m_rx_read) return;
  ++rx_frame_drop_count;
  advance_rx_read_index();
  log_line(app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__),
                                  "WARNING - node", static_cast<int>(m_node_id),
                                  "dropping CAN Frames - buffer capacity:", m_rx_ring.size()));
}

void CANAdapter::process_received() {
  while (m_rx_read != m_rx_write) {
    // The frame leaves the ring before it is handled: the receive side may fill its slot
    // while a reply is being sent.
    const rx_can_frame_t& slot = m_rx_ring[m_rx_read];
    rx_can_frame_t frame;
    frame.id = slot.id;
    frame.id_type = slot.id_type;
    frame.length = slot.length;
    // The copy is capped at the array size but the length is kept as received, so process_frame
    // still sees an oversized frame and counts it as malformed.
    std::memcpy(frame.data.data(), slot.data.data(), std::min<std::size_t>(slot.length, frame.data.size()));
    advance_rx_read_index();
    process_frame(frame);
  }
}

// Swallows whatever the processor throws, so one rejected packet does not end the process thread's
// loop. The adapter is passed along so that the processor can answer through it.
void CANAdapter::deliver(std::span<const std::byte> payload) {
  try {
    m_processor.process_packet(payload, this);
  } catch (...) {
    comm::drop_rejected_packet("CAN", payload);
    ++rx_rejected_count;
  }
}

void CANAdapter::process_frame(const rx_can_frame_t& frame) {
  if (mock::log::verbosity_level_ptr && *mock::log::verbosity_level_ptr >= 3) {
    const std::chrono::microseconds at =
        mock::log::sim_clock
            ? mock::log::sim_clock->time_since_start(mock::log::sim_clock->time_now())
            : std::chrono::microseconds{};
    app_utils::BlockIndent(app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__),
                                                  static_cast<int>(m_node_id), "@", at.count()),
                           true);
  }
  if (frame.id_type != 1) {
    if (frame.id == test_frame_id && frame.length == test_data_fame.size() &&
        comm::can::are_buffer_same(reinterpret_cast<const std::uint8_t*>(frame.data.data()),
                                   test_data_fame.data(), test_data_fame.size()))
      comm::can::transmit_basic_frame();
    return;
  }
  // The identifier holds target, kind and sender from the lowest byte up: 0x00051207 is target
  // 0x07, kind 0x12, sender 0x05. Target 255 is accepted by every node.
  const auto target = static_cast<std::uint8_t>(frame.id & 0xFF);
  const auto kind = static_cast<CANPacketId>((frame.id >> 8) & 0xFF);
  const auto sender = static_cast<std::uint8_t>((frame.id >> 16) & 0xFF);
  if (target != 255 && target != m_node_id) return;
  // Never read beyond what the frame holds.
  if (frame.length > frame.data.size() || frame.length < fixed_part(kind)) {
    ++rx_malformed_frame_count;
    return;
  }
  const std::byte* d = frame.data.data();
  const std::size_t len = frame.length;
  // Set before delivery, so a reply sent from within process_packet uses the style of the request.
  m_new_packet_style = static_cast<std::uint8_t>(kind) <= 3;

  if (kind == CANPacketId::SINGLE_FRAME) {
    m_last_sender_id = sender;
    deliver({d, len});
    return;
  }
  if (kind == CANPacketId::SINGLE_FRAME_PACKET) {
    // Here the sender comes from the data, not from the identifier as in SINGLE_FRAME.
    m_last_sender_id = std::to_integer<std::uint8_t>(d[0]);
    deliver({d + 2, len - 2});
    return;
  }
  // Without buffers only packets of a single frame can be received.
  if (m_rx_buffers.empty()) return;
  multi_frame_rx_buffer_t* const chosen = choose_buffer(sender, kind, frame);
  if (!chosen) {
    // The rest of a packet whose buffer went to another sender: dropped here, so that it
    // takes no other sender's buffer; its END counts the packet as lost.
    if (kind == CANPacketId::MULTI_FRAME_END || kind == CANPacketId::MULTI_FRAME_PACKET_END) {
      m_last_sender_id = std::to_integer<std::uint8_t>(d[0]);
      ++rx_multi_frame_drop_count;
      log_line(app_utils::make_string("ERROR - message size mismatch", static_cast<int>(m_last_sender_id),
                                      "seen by", static_cast<int>(m_node_id),
                                      static_cast<const void*>(this)));
    }
    return;
  }
  multi_frame_rx_buffer_t& b = *chosen;
  // Only the old style can be caught here. In the new style a packet whose end was lost runs into
  // the next: 20 leftover bytes plus 10 new ones make 30, the end frame says 10, and both are
  // lost.
  if (starts_packet(kind, frame) && b.length != 0) {
    // A new packet from a sender whose last one never ended (its END was lost): only the
    // unfinished one is lost, not this one as well.
    ++rx_multi_frame_drop_count;
    log_line(app_utils::make_string("ERROR - unfinished multi-frame packet dropped from",
                                    static_cast<int>(sender), "seen by", static_cast<int>(m_node_id)));
    b.length = 0;
  }

  // Header bytes to leave out. The offset they hold is not used to place the data: payload is
  // appended in arrival order, and a lost frame shows up as a wrong length at the end.
  std::size_t skip = 0;
  switch (kind) {
    case CANPacketId::MULTI_FRAME: skip = 0; break;
    case CANPacketId::MULTI_FRAME_PACKET: skip = 1; break;
    case CANPacketId::MULTI_FRAME_XL:
    case CANPacketId::MULTI_FRAME_PACKET_XL: skip = 2; break;
    case CANPacketId::MULTI_FRAME_END:
    case CANPacketId::MULTI_FRAME_PACKET_END: end_of_packet(b, frame, kind); return;
    default: return;
  }
  // Cannot wrap below zero, because fixed_part already demanded more bytes than are skipped here.
  const std::size_t n = len - skip;
  if (b.length + n > RX_BUFFER_SIZE) return;  // would overflow: ignored, the END will not match
  std::memcpy(b.data.data() + b.length, d + skip, n);
  b.length += n;
}

multi_frame_rx_buffer_t* CANAdapter::choose_buffer(std::uint8_t id_sender, CANPacketId kind,
                                                   const rx_can_frame_t& frame) {
  if (m_rx_buffers.size() < 2) {
    multi_frame_rx_buffer_t& b = m_rx_buffers[0];
    // In an end frame the first byte is the sender, so with a single buffer the sender check in
    // end_of_packet always holds. Interleaved senders share the buffer and are told apart only by
    // length and CRC.
    if (frame.length > 0) b.sender = std::to_integer<std::uint8_t>(frame.data[0]);
    return &b;
  }
  // Several buffers: one per sender, named by the identifier in both styles, so packets
  // of several senders that interleave never mix.
  multi_frame_rx_buffer_t* match = nullptr;
  // The age counts frames looked up here since the buffer was last chosen: all grow by one, and
  // the chosen one goes back to 0 below.
  for (auto& b : m_rx_buffers) {
    ++b.age;
    if (b.sender == id_sender) match = &b;
  }
  if (!match) {
    // Only a frame that may begin a packet takes a buffer: the later frames of a packet
    // whose buffer was taken would otherwise take, one after the other, the buffers of
    // packets still under way.
    if (!may_start_packet(kind, frame)) return nullptr;
    // The oldest empty buffer; only when none is empty, the oldest unfinished packet goes.
    multi_frame_rx_buffer_t* oldest = nullptr;
    multi_frame_rx_buffer_t* oldest_empty = nullptr;
    for (auto& b : m_rx_buffers) {
      if (!oldest || b.age > oldest->age) oldest = &b;
      if (b.length == 0 && (!oldest_empty || b.age > oldest_empty->age)) oldest_empty = &b;
    }
    // With ages 9 (unfinished), 4 (empty) and 6 (empty), the one aged 6 is taken. Were all three
    // unfinished, the one aged 9 would lose its packet.
    match = oldest_empty ? oldest_empty : oldest;
    match->sender = id_sender;
    if (match->length != 0) {
      ++rx_multi_frame_drop_count;
      match->length = 0;
    }
  }
  match->age = 0;
  return match;
}

// Every outcome frees the buffer, so a failed packet leaves no bytes in front of the sender's next
// one.
void CANAdapter::end_of_packet(multi_frame_rx_buffer_t& b, const rx_can_frame_t& frame,
                               CANPacketId kind) {
  const std::byte* d = frame.data.data();
  m_last_sender_id = std::to_integer<std::uint8_t>(d[0]);
  // High byte first: 0x01 and 0x2C give 300.
  const std::size_t L = static_cast<std::size_t>(as_int(d[2])) << 8 | as_int(d[3]);
  if (kind == CANPacketId::MULTI_FRAME_END && m_last_sender_id != b.sender) {
    log_line(app_utils::make_string("ERROR - inconsistent message buffer",
                                    static_cast<int>(m_last_sender_id), "vs",
                                    static_cast<int>(b.sender)));
    ++rx_multi_frame_drop_count;
    free_buffer(b);
    return;
  }
  // Zero is refused on its own, because an end frame with length 0 would otherwise match an empty
  // buffer.
  if (L == 0 || L != b.length) {
    ++rx_multi_frame_drop_count;
    log_line(app_utils::make_string("ERROR - message size mismatch", static_cast<int>(m_last_sender_id),
                                    "seen by", static_cast<int>(m_node_id),
                                    static_cast<const void*>(this)));
    free_buffer(b);
    return;
  }
  if (L > RX_BUFFER_SIZE) {
    ++rx_multi_frame_drop_count;
    log_line(app_utils::make_string("ERROR - received message exceeds RX buffer size:", L, "vs",
                                    RX_BUFFER_SIZE));
    free_buffer(b);
    return;
  }
  const std::uint16_t crc = static_cast<std::uint16_t>(as_int(d[4]) << 8 | as_int(d[5]));
  free_buffer(b);  // the data stay as they are until this thread takes the next frame
  // Covers the bare payload, as in send_buffer. Frames that arrived out of order still add up to
  // the right length, so only this check can reveal them.
  if (zelk::crc16(b.data.data(), L) != crc) {
    ++rx_invalid_crc_count;
    log_line(app_utils::make_string("ERROR - invalid multi-can-frame packet CRC from",
                                    static_cast<int>(m_last_sender_id), "seen by",
                                    static_cast<int>(m_node_id)));
    return;
  }
  // The processor gets a view of the buffer, not a copy, and must not keep it beyond the call: a
  // later frame may overwrite the bytes.
  deliver({b.data.data(), L});
}
