/*
 * Routes packets between a serial host (USB or UART) and the motor nodes on the CAN bus, and
 * answers the packets meant for the gateway itself. Whatever arrives from m_can goes to the host
 * link that last sent something, while host packets are handled here, unwrapped for a named node,
 * or passed to the default target. The configuration in m_conf, the current host link and the
 * default target are the state these paths share. init() has to run before traffic flows, because
 * the CAN bit rate and node id come from the stored configuration. The end of the file creates the
 * gateway per firmware instance and runs its main loop.
 */
#include "gateway/app_gateway.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/log.hpp"
#include "mock/sim_clock.hpp"
#include "zelk_mc/fw_version.hpp"
#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/hw/reset.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/storage/bootlink.hpp"
#include "zelk_mc/storage/eeprom.hpp"
#include "zelk_mc/storage/flash.hpp"
#include "zelk_mc/sys_lock.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/reflexio.hpp>
#include <zelk/packet_id.hpp>
#include <zelk_comm/buffer.hpp>

#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

namespace zelk::gateway {

namespace {

using Id = ZelkPacketID_wrapper_t;
using Keys = eeprom::EEPromFlashEmulator<gw_configuration>;

// The host's serial settings; the simulated UART does not use the rate.
constexpr std::uint32_t host_uart_baud = 115200;

constexpr std::byte id_byte(ZelkPacketID id) { return static_cast<std::byte>(id); }
std::uint8_t u8(std::byte b) { return std::to_integer<std::uint8_t>(b); }

std::string_view id_name(std::byte b) { return Id::to_string(static_cast<ZelkPacketID>(u8(b))); }

// Gives 0 when no simulation clock is set, so a log line can be written without one.
std::int64_t now_us() {
  if (!::mock::log::sim_clock) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(
             ::mock::log::sim_clock->time_since_start(::mock::log::sim_clock->time_now()))
      .count();
}

template <class... Pieces>
void log_line(Pieces&&... pieces) {
  app_utils::BlockIndent(app_utils::make_string(::mock::log::sim_context_name, pieces...), false);
}

// Upper-case hex, high nibble first.
void write_uuid_hex(char* out) {
  // Writes exactly 24 characters for the 12 id bytes and no terminating zero; the caller provides
  // the room. A byte 0x3A becomes '3' then 'A'.
  static constexpr char digits[] = "0123456789ABCDEF";
  const std::uint8_t* uid = hw::getSTM32_UUID();
  for (int i = 0; i < 12; ++i) {
    out[2 * i] = digits[uid[i] >> 4];
    out[2 * i + 1] = digits[uid[i] & 0xF];
  }
}

}  // namespace

// ---- construction and start-up ----------------------------------------------------------------

AppGateway::AppGateway() : CommandsHandler(id_byte(ZelkPacketID::AsciiProtocol)) {}

// The order matters: the emulated EEPROM must be set up before the configuration is read, and the
// configuration read before CAN takes its bit rate and node id from it. The reset thread starts
// last because its loop ticks both serial links.
void AppGateway::init() {
  init_gpio();
  eeprom::Init(Keys::VirtAddVarTab);
  reload_configuration();
  m_usb.init();
  m_uart.init(host_uart_baud);
  m_can.set_baudrate(m_conf.can_baudrate);
  m_can.init(m_conf.can_bus_id, true);
  comm_reset_thread_t& reset = comm_reset_thread();
  if (!reset.is_running()) reset.start(NORMALPRIO);
  m_init_done = true;
}

void AppGateway::reload_configuration() { eeprom::read_obj(m_conf, conf_key); }

// Stores the raw bytes of the whole struct under one key, so a change to the layout of
// gw_configuration changes the stored format. The result, 0 for success and 1 for any failure,
// goes to the host as the status byte.
std::uint8_t AppGateway::store_configuration() {
  utils::sys_lock_scope_t lock;
  const auto rc = eeprom::write_bytes(std::as_bytes(std::span(&m_conf, 1)), conf_key,
                                      Keys::VirtAddVarTab, 10ms);
  return rc == eeprom::RetCode::success ? 0 : 1;
}

// The view points into m_conf.name or m_default_name and owns nothing, so it must be used before
// either changes. A configured name that fills its array without a zero is returned at full
// length.
std::string_view AppGateway::get_name() const {
  if (m_conf.name[0] != '\0') {
    const void* zero = std::memchr(m_conf.name.data(), 0, m_conf.name.size());
    const std::size_t n = zero ? static_cast<const char*>(zero) - m_conf.name.data() : m_conf.name.size();
    return {m_conf.name.data(), n};
  }
  // The default is 8 prefix characters plus 24 hex digits, so the buffer must hold 32; the view
  // covers the entire buffer.
  std::memcpy(m_default_name.data(), "zelk_gw-", 8);
  write_uuid_hex(m_default_name.data() + 8);
  return {m_default_name.data(), m_default_name.size()};
}

// Time stamp ticks are taken as 10000 per second: 25000 ticks give 2.5.
float AppGateway::get_uptime() const { return static_cast<float>(chVTGetTimeStamp()) / 10000.0f; }

void AppGateway::send_to_CAN(std::uint8_t target, std::span<const std::byte> packet) {
  if (::mock::log::enabled())
    log_line("[GW]send_to_CAN", static_cast<int>(target), packet.empty() ? "" : id_name(packet[0]),
             packet.size(), "B", "@", now_us());
  m_can.send_buffer(target, packet);
}

// ---- routing ----------------------------------------------------------------------------------

void AppGateway::log_received(std::span<const std::byte> payload, bool from_can) const {
  // Callers pass at least one byte, since the id is read from payload[0] below.
  if (!::mock::log::enabled()) return;
  if (from_can) {
    log_line("[GW]receives (CAN)", id_name(payload[0]), payload.size(), "B", "@", now_us());
  } else if (payload[0] == id_byte(ZelkPacketID::GatewayWrap)) {
    // The envelope's node and inner id only as far as the packet holds them.
    if (payload.size() >= 3)
      log_line("[GW]receives (serial)", id_name(payload[0]), static_cast<int>(u8(payload[1])),
               id_name(payload[2]), payload.size() - 2, "B", "@", now_us());
    else if (payload.size() == 2)
      log_line("[GW]receives (serial)", id_name(payload[0]), static_cast<int>(u8(payload[1])), 0,
               "B", "@", now_us());
    else
      log_line("[GW]receives (serial)", id_name(payload[0]), "B", "@", now_us());
  } else {
    log_line("[GW]receives (serial)", id_name(payload[0]), payload.size(), "B", "@", now_us());
  }
}

// CAN packets go straight to from_node and skip the base class handling; an empty one is dropped
// because from_node reads its first byte. A host packet first makes its link the one that later
// node answers are sent to.
void AppGateway::process_packet(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  if (sender == &m_can) {
    if (!payload.empty()) from_node(payload);
    return;
  }
  if (!payload.empty() && (sender == &m_usb || sender == &m_uart)) m_host_link = sender;
  // A multi-frame send sleeps between its frames: the packet is in hand until it returns.
  struct in_hand_t {
    int& n;
    // Counting in a constructor and destructor keeps the count right when the handler throws, as a
    // lone [34] does.
    explicit in_hand_t(int& count) : n(count) { ++n; }
    ~in_hand_t() { --n; }
  } in_hand{m_host_packets_in_hand};
  CommandsHandler::process_packet(payload, sender);
}

void AppGateway::process_packet_impl(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  if (sender == &m_can)
    from_node(payload);
  else
    from_host(payload, sender);
}

void AppGateway::from_node(std::span<const std::byte> payload) {
  log_received(payload, true);
  if (payload[0] == id_byte(ZelkPacketID::ScanBus)) {
    // A scan answer goes to the host unwrapped, since it already carries the node id in its second
    // byte.
    m_host_link->send_packet(payload.data(), payload.size());
    // The first node to answer a scan is the default target.
    if (!is_valid_zelk_id(m_default_target) && payload.size() >= 2) m_default_target = u8(payload[1]);
    return;
  }
  // [34, node, payload]; too long a payload throws before anything is copied.
  Reply r = reply(id_byte(ZelkPacketID::GatewayWrap));
  // The payload does not name its sender, so the id is taken from the adapter while this packet is
  // being delivered. [4, 9] from node 5 reaches the host as [34, 5, 4, 9].
  r.write(m_can.get_last_sender_id(), payload);
  m_host_link->send_packet(r.bytes().data(), r.bytes().size());
}

// Without a valid default target the packet is dropped and the host gets no answer. The target is
// set by a scan answer or by a two-byte [34, node].
void AppGateway::forward_to_default(std::span<const std::byte> payload) {
  if (is_valid_zelk_id(m_default_target)) send_to_CAN(static_cast<std::uint8_t>(m_default_target), payload);
}

void AppGateway::from_host(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  log_received(payload, false);
  const std::size_t size = payload.size();
  switch (static_cast<ZelkPacketID>(u8(payload[0]))) {
    case ZelkPacketID::ScanBus:
    case ZelkPacketID::HeartbeatPulse:
      // Only a three-byte packet names a node: [id, 5, x] goes to node 5, any other size to all
      // nodes.
      send_to_CAN(size == 3 ? u8(payload[1]) : broadcast_target, payload);
      return;
    case ZelkPacketID::JumpToBootloader:
      if (size < 2) return;  // no key: nothing to do
      if (payload[1] == std::byte{1}) bootlink::reset_in_recovery_mode(0);
      if (payload[1] == std::byte{2}) bootlink::reset_in_update_mode(0);
      return;
    case ZelkPacketID::EraseNewApp: {
      std::int32_t result;
      {
        // The inner scope releases the system lock before the reply is sent.
        utils::sys_lock_scope_t lock;
        result = flash::erase_zone_if_not_empty(zelk::mock::get_flash_sector(2));
      }
      reply(payload[0]).write(result).send(sender);
      return;
    }
    case ZelkPacketID::WriteNewAppData:
      write_app_data(payload, sender);
      return;
    case ZelkPacketID::BootloaderInstall: {
      // A lone id byte counts as a cleared flag. With the flag set the install can end in a reset,
      // and then no reply follows.
      const bool flag = size >= 2 && payload[1] != std::byte{0};
      const int result = bootlink::update_bootloader(flag);
      reply(payload[0]).write(result == 0 ? SUCCESS_CODE : ERROR_CODE).send(sender);
      return;
    }
    case ZelkPacketID::CanBaudrate:
      can_baudrate(payload, sender);
      return;
    case ZelkPacketID::AsciiProtocol: {
      const std::string_view text(reinterpret_cast<const char*>(payload.data() + 1), size - 1);
      // The gateway tries the text as its own command first; only text it does not take goes on,
      // id byte included, to the default node.
      if (!process_one_ascii_command(text)) forward_to_default(payload);
      return;
    }
    case ZelkPacketID::GatewayWrap: {
      zelk::buffer::BufferReader reader(payload.subspan(1));
      const auto node = reader.read<std::uint8_t>();  // [34] alone throws
      // [34, 7] only makes node 7 the default; [34, 7, 4] sends [4] to node 7 and leaves the
      // default alone. An out-of-range default stops forwarding until a scan answer replaces it.
      if (size == 2)
        m_default_target = node;
      else
        send_to_CAN(node, payload.subspan(2));
      return;
    }
    case ZelkPacketID::GetVersion:
      if (size == 1) {
        answer_version(sender);
      } else {
        // Only the id byte is passed on, so the node sees a plain version request: [id, 5] sends
        // [id] to node 5.
        send_to_CAN(u8(payload[1]), payload.first(1));
      }
      return;
    case ZelkPacketID::Reboot:
      NVIC_SystemReset();
    case ZelkPacketID::PullSingleParam:
      pull_single_param(payload, sender);
      return;
    case ZelkPacketID::PushSingleParam:
      push_single_param(payload, sender);
      return;
    default:
      forward_to_default(payload);
      return;
  }
}

// ---- own packets ------------------------------------------------------------------------------

void AppGateway::write_app_data(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  zelk::buffer::BufferReader reader(payload.subspan(1));
  const auto index = reader.read<std::uint16_t>();
  const auto crc = reader.read<std::uint32_t>();
  const auto n = reader.read<std::uint8_t>();
  // The index counts from the byte after the id: 2 + 4 + 1 = 7, so the data starts at payload byte
  // 8, and n = 4 needs a packet of at least 12 bytes.
  const std::size_t at = reader.index;
  reader.increment_index(n);  // the data must all be there before anything is written
  const std::int32_t result = bootlink::remote_write_data(zelk::mock::get_flash_sector(2), index, crc,
                                                          payload.subspan(1 + at, n));
  reply(payload[0]).write(result).send(sender);
}

void AppGateway::can_baudrate(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  // Changes not stored are dropped here.
  reload_configuration();
  // Any size but two is a query, answered with the rate code as 32 bits.
  if (payload.size() != 2) {
    reply(payload[0]).write(static_cast<std::uint32_t>(m_conf.can_baudrate)).send(sender);
    return;
  }
  // A code that is no bit rate would move the gateway where no node can follow (the nodes
  // refuse it): nothing is sent, changed or stored.
  const std::uint8_t code = u8(payload[1]);
  if (code >= CAN_Baudrate_wrapper_t::size) {
    reply(payload[0]).write(ERROR_CODE).send(sender);
    return;
  }
  // The broadcast must leave at the old rate, before the controller is taken down, or the nodes
  // could not read it.
  send_to_CAN(broadcast_target, payload);
  chThdSleepMilliseconds(8);  // the nodes switch first
  m_conf.can_baudrate = static_cast<CAN_Baudrate>(code);
  m_can.deinit_hw();
  m_can.set_baudrate(m_conf.can_baudrate);
  m_can.init_hw(true);
  // The new rate is already in use here, so an error status means only that it was not stored.
  const std::uint8_t status = store_configuration();
  reply(payload[0]).write(status).send(sender);
}

void AppGateway::answer_version(zelk::PacketSender* sender) {
  char uid[24];
  write_uuid_hex(uid);
  const std::string_view name = get_name();
  Reply r = reply(id_byte(ZelkPacketID::GetVersion));
  r.write(version::gateway_version_text(), '|', version::compilation_timestamp(), '|',
          version::git_rev(), '|', name, '|', std::string_view(uid, sizeof uid));
  r.send(sender);
}

void AppGateway::pull_single_param(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  if (payload.size() < 3) return;  // no index: nothing to read
  const std::size_t i = u8(payload[2]);
  // An index beyond the member count gets no reply at all.
  if (i > gw_configuration::member_count) return;
  Reply r = reply(payload[0]);
  if (i < gw_configuration::member_count) {
    reflexio::mask_t<gw_configuration> mask;
    mask.set();
    // A set bit leaves a member out, so clearing bit i alone selects that member: for index 1 of
    // three, bits 0 and 2 stay set.
    mask.reset(i);
    zelk::buffer::BufferWriter& w = r.writer();
    // The member is serialized directly into the free part of the reply buffer; the writer's index
    // must then be advanced, or the bytes would not be counted as part of the reply.
    const std::size_t n =
        reflexio::to_bytes(std::span<std::byte>(w.data + w.index, w.capacity - w.index), m_conf, mask);
    w.increment_index(n);
  }
  // Index 3 (the member count) names no member: the id alone.
  r.send(sender);
}

void AppGateway::push_single_param(std::span<const std::byte> payload, zelk::PacketSender* sender) {
  if (payload.size() < 3) return;  // no store flag or index
  const bool store = payload[1] != std::byte{0};
  const std::size_t i = u8(payload[2]);
  reflexio::mask_t<gw_configuration> mask;
  mask.set();
  mask.reset(i);  // std::out_of_range past the last member
  // Read into a copy: a refused or broken value changes nothing.
  gw_configuration next = m_conf;
  reflexio::from_bytes(payload.subspan(3), next, mask);
  // Both fields are checked whichever member was pushed.
  if (!is_valid_zelk_id(next.can_bus_id) ||
      static_cast<std::uint32_t>(next.can_baudrate) >= CAN_Baudrate_wrapper_t::size) {
    // A node id outside the scan's range would leave the bus unreachable (255 is the
    // broadcast target), and so would a bit-rate code no node can take: refused.
    reply(payload[0]).write(ERROR_CODE).send(sender);
    return;
  }
  const std::uint8_t old_id = m_conf.can_bus_id;
  m_conf = next;
  // An unstored value lasts only until the next reload_configuration(), which every CanBaudrate
  // packet triggers. A pushed bit rate changes m_conf but not the running controller; once stored,
  // init() applies it at the next start.
  const std::uint8_t status = store ? store_configuration() : 0;
  reply(payload[0]).write(status).send(sender);
  if (m_conf.can_bus_id != old_id) m_can.set_node_id(m_conf.can_bus_id);
}

// ---- instance objects -------------------------------------------------------------------------

comm_reset_thread_t::comm_reset_thread_t() noexcept : PeriodicThread("comm_reset_thread", 1000us) {}

void comm_reset_thread_t::run_inside_loop() {
  appGateway().usb().rx_timeout_tick();
  appGateway().uart().rx_timeout_tick();
}

// Defaulted here, where AppGateway is a complete type, as destroying the owned gateway requires.
gateway_state_t::gateway_state_t() = default;
gateway_state_t::~gateway_state_t() = default;

// Created on first use, one per firmware instance, with no lock around the check.
// zelk_gateway_main makes that first call before init() starts the reset thread, which also comes
// through here.
AppGateway& appGateway() {
  gateway_state_t& g = zelk::instance().gateway;
  if (!g.app) g.app = std::make_unique<AppGateway>();
  return *g.app;
}

comm_reset_thread_t& comm_reset_thread() { return zelk::instance().gateway.comm_reset_thread; }

}  // namespace zelk::gateway

void zelk_gateway_main() {
  // The lock must be set up before its first scope is entered, here or in store_configuration().
  utils::sys_lock_scope_t::init();
  bootlink::set_boot_arg(0);
  zelk::gateway::appGateway().init();
  while (true) {
    chThdSleepMilliseconds(100);
    // Taken after the sleep and released at the end of each pass, so it covers only the time stamp
    // read, whose I-class call ChibiOS expects under lock. Reading it regularly lets ChibiOS
    // follow wraps of the tick counter, which get_uptime() relies on.
    utils::sys_lock_scope_t lock;
    (void)chVTGetTimeStampI();
  }
}
