/*
 * Decodes the packets a host sends to the motor controller, acts on them through the actuator port
 * and writes the replies. process_packet_impl takes the ID byte, drops gated or unknown packets,
 * then handles the rest in one switch or in a helper. Configuration changes share one path: the
 * live configuration is copied to m_staging, edited there, checked by staging_fault and made
 * active by apply_staging, with storing as a separate later step. Because m_staging is shared by
 * the commands, a change has to begin with a fresh copy. The remaining methods send state, faults
 * and measurements that need no request.
 */
#include "zelk_mc/comm/actuator_commands.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/configuration_utils.hpp"
#include "zelk_mc/fw_version.hpp"
#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/hw/reset.hpp"
#include "zelk_mc/storage/bootlink.hpp"
#include "zelk_mc/storage/conf_store.hpp"
#include "zelk_mc/storage/flash.hpp"
#include "zelk_mc/sim_log.hpp"
#include "zelk_mc/sys_lock.hpp"
#include "zelk_mc/zelkconf.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/reflexio.hpp>
#include <version/version.hpp>
#include <zelk_comm/buffer.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace zelk {

namespace {

using ID = ZelkPacketID;
constexpr std::size_t conf_members = zelk_mc_conf_t::member_count;

std::byte id_byte(ID id) { return static_cast<std::byte>(id); }

// Motion commands are refused while input is locked.
bool is_gated(ID id) {
  // A packet listed here is dropped without any reply while input is locked, so the host sees
  // silence, not an error code.
  switch (id) {
    case ID::SetDutyCycle: case ID::SetSpeed: case ID::Release: case ID::SetLockBrake:
    case ID::SetPosition: case ID::SetCurrent: case ID::SetTorque:
      return true;
    default:
      return false;
  }
}

bool is_handled(std::uint8_t id) {
  // Keep this list in step with the switch in process_packet_impl: an ID with a case there but no
  // entry here is reported as unsupported and its case is not reached.
  switch (static_cast<ID>(id)) {
    case ID::ScanBus: case ID::JumpToBootloader: case ID::EraseNewApp: case ID::WriteNewAppData:
    case ID::BootloaderInstall: case ID::CanBaudrate: case ID::SetZelkConf: case ID::GetZelkConf:
    case ID::GetZelkConfDefault: case ID::CollectSamples: case ID::FaultFeed:
    case ID::AsciiProtocol: case ID::GatewayWrap: case ID::GetVersion: case ID::SetDutyCycle:
    case ID::SetSpeed: case ID::Release: case ID::SetLockBrake: case ID::GetState:
    case ID::SetSpeedPID: case ID::GetSpeedPID: case ID::HeartbeatPulse: case ID::Reboot:
    case ID::SetPosition: case ID::SetCurrent: case ID::SetTorque: case ID::ConfigureStateUpload:
    case ID::InitSession: case ID::ClearConf: case ID::SetMaxCurrent: case ID::GetMaxCurrent:
    case ID::IcmuCalibrationData: case ID::SetMaxBrakeCurrent: case ID::SetPositionZero:
    case ID::PullSingleParam: case ID::PushSingleParam:
      return true;
    default:
      return false;
  }
}

// Torque constant of the SetTorque command, newton-metres per ampere.
constexpr float torque_constant = 0.1095f;

// Input lock around flash and boot-link work: motion commands refused, heartbeat widened.
class input_lock_scope_t {
 public:
  explicit input_lock_scope_t(actuator_port_t& mc) : m_mc(mc) { m_mc.lock_input(); }
  // Unlocking in the destructor releases the input on every way out of the scope, exceptions
  // included.
  ~input_lock_scope_t() { m_mc.unlock_input(); }
  input_lock_scope_t(const input_lock_scope_t&) = delete;
  input_lock_scope_t& operator=(const input_lock_scope_t&) = delete;

 private:
  actuator_port_t& m_mc;
};

// Skips blanks and a leading '+', reports a '-' sign; the rest of the token must start
// with a digit (else the value is 0, as a scanf conversion gives for text).
std::string_view number_text(std::string_view t, bool& negative) {
  negative = false;
  // Only one sign is removed: "-12" becomes "12" with negative set, while "+-5" leaves "-5", which
  // the integer conversions then read as text.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  return t;
}

}  // namespace

// ---- argument conversions -------------------------------------------------------------------

std::optional<std::uint64_t> parse_unsigned_arg(std::string_view token) {
  bool negative = false;
  const std::string_view t = number_text(token, negative);
  std::uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // No leading digit, or an empty token, counts as 0, but a minus sign before it gives no value:
  // "abc" is 0 and "-abc" is refused. Conversion stops at the first other character, so "12x" is
  // 12.
  if (r.ec == std::errc::invalid_argument) return negative ? std::nullopt : std::optional<std::uint64_t>(0);
  if (r.ec != std::errc{}) return std::nullopt;
  // A negative zero is still zero, so "-0" passes and "-5" is refused.
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed_arg(std::string_view token) {
  bool negative = false;
  const std::string_view t = number_text(token, negative);
  std::uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::invalid_argument) return 0;
  if (r.ec != std::errc{}) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one: 9223372036854775808 is accepted
  // with a minus sign and refused without it.
  if (v > max + (negative ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow at the lowest value. For "-5", 0 - 5
  // wraps to 2^64 - 5, which converts to -5.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::optional<float> parse_float_arg(std::string_view token) {
  bool negative = false;
  const std::string_view t = number_text(token, negative);
  float v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::invalid_argument) return 0.0f;
  // from_chars also accepts "inf" and "nan" as numbers without an error, so the finite check is
  // needed beside the range check.
  if (r.ec != std::errc{} || !std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

// ---- handler --------------------------------------------------------------------------------

CommandsHandler::CommandsHandler(actuator_port_t& controller)
    : commands::CommandsHandler(id_byte(ID::AsciiProtocol)), m_mc(controller) {}

// Answers only when the first byte left after the command's arguments is 1; with no byte or
// another value the command stays silent. The caller must therefore have read all its arguments
// before it passes the rest.
void CommandsHandler::ack(ID id, std::span<const std::byte> rest, PacketSender* sender, bool ok) {
  if (!rest.empty() && rest[0] == std::byte{1}) reply(id_byte(id)).write(ok ? SUCCESS_CODE : ERROR_CODE).send(sender);
}

// Unlike ack, this answers without being asked to, for commands whose result the host always gets.
void CommandsHandler::status_reply(ID id, bool ok, PacketSender* sender) {
  reply(id_byte(id)).write(ok ? SUCCESS_CODE : ERROR_CODE).send(sender);
}

// Returns the reason m_staging cannot become active, or an empty string when it can. Both checks
// compare it with the live configuration, so it has to run before set_configuration replaces that
// one.
std::string CommandsHandler::staging_fault() const {
  // What the change leaves as it was is not judged again: a stored configuration that breaks
  // a rule blocks no change of another member (the boot says what is wrong with it).
  const zelk_mc_conf_t& live = m_mc.get_configuration();
  // A host or gateway could never reach the node again.
  if (m_staging.can_bus_id != live.can_bus_id && !is_valid_node_id(m_staging.can_bus_id))
    return "invalid configuration: can_bus_id must be in 1..127";
  // A NaN or infinite value, or one that makes the control law divide by zero or run into
  // such numbers, would reach the current loop.
  if (const unsound_member_t u = first_unsound_change(live, m_staging); u.member)
    return "invalid configuration: " + std::string(u.member->name()) + " " + u.rule;
  return {};
}

// Makes m_staging the active configuration, or prints the reason and leaves the active one
// untouched. The caller fills m_staging first, and stores separately if the change is to be kept.
bool CommandsHandler::apply_staging() {
  if (const std::string fault = staging_fault(); !fault.empty()) {
    m_mc.print_text(fault);
    return false;
  }
  m_mc.set_configuration(m_staging);
  return true;
}

// The text is printed in any case, while the error code follows the same request byte as in ack.
void CommandsHandler::refuse_non_finite(ID id, std::span<const std::byte> rest, PacketSender* sender) {
  print(ZelkPacketID_wrapper_t::to_string(id), " refused: not a finite number");
  if (!rest.empty() && rest[0] == std::byte{1}) reply(id_byte(id)).write(ERROR_CODE).send(sender);
}

void CommandsHandler::before_reply(std::span<const std::byte> reply) {
  if (sim_log_level() > 1)
    sim_log("[MC]sending", ZelkPacketID_wrapper_t::to_string(static_cast<ID>(reply[0])), reply.size(), "B", "@",
            sim_log_time().count());
}

void CommandsHandler::process_packet_impl(std::span<const std::byte> payload, PacketSender* sender) {
  // The payload must hold at least the ID byte; it is read here without a size check.
  const auto raw_id = std::to_integer<std::uint8_t>(payload[0]);
  const ID id = static_cast<ID>(raw_id);
  if (sim_log_level() > 1)
    sim_log("[MC]receives", ZelkPacketID_wrapper_t::to_string(id), payload.size(), "B", "@", sim_log_time().count());
  const std::span<const std::byte> body = payload.subspan(1);
  buffer::BufferReader in(body);

  // The gate comes before any argument is read, so a refused motion command neither changes a
  // target nor resets the heartbeat.
  if (is_gated(id) && !m_mc.is_input_allowed()) return;
  if (!is_handled(raw_id)) {
    print("unsupported packet ID: ", ZelkPacketID_wrapper_t::to_string(id));
    return;
  }
  // Evaluated at each call, so it gives what is unread at that moment. For a five-byte SetSpeed
  // body, the float takes four bytes and rest() is then the single acknowledge byte.
  const auto rest = [&] { return body.subspan(in.index); };

  switch (id) {
    case ID::ScanBus:
      scan_bus(body, sender);
      break;
    case ID::JumpToBootloader:
      if (body.empty()) return;
      // 1 selects recovery mode and 2 update mode; other values do nothing.
      if (body[0] == std::byte{1}) bootlink::reset_in_recovery_mode(0);
      if (body[0] == std::byte{2}) bootlink::reset_in_update_mode(0);
      break;
    case ID::EraseNewApp: {
      m_mc.release_motor();
      int result = 0;
      {
        // The inner scope ends both locks before the reply is sent: the system lock goes first,
        // then the input lock, in reverse order of construction.
        input_lock_scope_t lock(m_mc);
        utils::sys_lock_scope_t sys;
        result = flash::erase_zone_if_not_empty(mock::get_flash_sector(2));
      }
      reply(id_byte(id)).write(static_cast<std::int32_t>(result)).send(sender);
      break;
    }
    case ID::WriteNewAppData: {
      const auto index = in.read<std::uint16_t>();
      const auto crc = in.read<std::uint32_t>();
      const auto n = in.read<std::uint8_t>();
      // The data starts after the 2-byte index, the 4-byte checksum and the 1-byte count, so at is
      // 7. It is kept because the next step moves the reader past the data.
      const std::size_t at = in.index;
      in.increment_index(n);  // a count beyond the payload is refused before anything is written
      const int result = bootlink::remote_write_data(mock::get_flash_sector(2), index, crc,
                                                     body.subspan(at, n));
      reply(id_byte(id)).write(static_cast<std::int32_t>(result)).send(sender);
      break;
    }
    case ID::BootloaderInstall: {
      // A missing byte counts as false, as does a zero.
      const bool flag = !body.empty() && body[0] != std::byte{0};
      int result = 0;
      {
        input_lock_scope_t lock(m_mc);
        utils::sys_lock_scope_t sys;
        result = bootlink::update_bootloader(flag);
      }
      status_reply(id, result == 0, sender);
      break;
    }
    case ID::CanBaudrate:
      // Loaded for both forms of the command: the setter edits this copy and the query answers
      // from it.
      m_staging = m_mc.get_configuration();
      if (body.size() == 1) {
        const auto code = std::to_integer<std::uint8_t>(body[0]);
        // A rate the CAN hardware does not know is refused before anything changes.
        if (code >= CAN_Baudrate_wrapper_t::size) return;
        m_staging.can_baudrate = static_cast<CAN_Baudrate>(code);
        // Storing depends on the change having been applied, so a refused configuration does not
        // reach the store. This form sends no status reply.
        if (apply_staging()) m_mc.store_configuration(&m_staging);
      } else {
        // Any body length other than one is taken as a query and answered with the active rate
        // code, widened to 32 bits.
        reply(id_byte(id)).write(static_cast<std::uint32_t>(m_staging.can_baudrate)).send(sender);
      }
      break;
    case ID::SetZelkConf:
    case ID::PushSingleParam:
      // A single-parameter write needs its store flag and member index, which set_conf_from_data
      // reads as body[0] and body[1]. A shorter packet gets no reply.
      if (id == ID::PushSingleParam && body.size() < 2) return;
      status_reply(id, set_conf_from_data(id, body.data(), body.size()), sender);
      break;
    case ID::GetZelkConf:
    case ID::GetZelkConfDefault:
    case ID::PullSingleParam:
      read_configuration(id, body, sender);
      break;
    case ID::CollectSamples: {
      mc_sample_spec_t spec{};
      reflexio::from_bytes(body, spec);
      m_mc.start_sampling(spec, get_sender(sender));
      break;
    }
    case ID::FaultFeed:
      fault_feed(body, sender);
      break;
    case ID::AsciiProtocol:
      process_ascii_commands(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      break;
    case ID::GatewayWrap:
      if (body.empty()) return;
      if (m_mc.can_configured())
        m_mc.can_send_buffer(std::to_integer<std::uint8_t>(body[0]), body.subspan(1));
      break;
    case ID::GetVersion: {
      const std::string text = version_reply_text();
      reply(id_byte(id)).write(std::span<const std::byte>(
          reinterpret_cast<const std::byte*>(text.data()), text.size())).send(sender);
      break;
    }
    case ID::SetDutyCycle:
    case ID::SetSpeed:
    case ID::SetLockBrake:
    case ID::SetCurrent:
    case ID::SetTorque:
    case ID::SetMaxBrakeCurrent: {
      float v = in.read<float>();
      // Torque is turned into current here, before the finite check, and then shares the
      // set_current branch with SetCurrent: 0.219 newton-metres / 0.1095 = 2 amperes.
      if (id == ID::SetTorque) v /= torque_constant;
      // Nothing applied, no heartbeat: the motor goes on as it was.
      if (!std::isfinite(v)) {
        refuse_non_finite(id, rest(), sender);
        break;
      }
      if (id == ID::SetDutyCycle) m_mc.set_dutycycle(v);
      else if (id == ID::SetSpeed) m_mc.set_speed_target(v);
      else if (id == ID::SetLockBrake) m_mc.set_lockbrake(v);
      else if (id == ID::SetMaxBrakeCurrent) m_mc.set_brake_current(v);
      else m_mc.set_current(v, 0.0f);
      // Reached only for a finite value, so a stream of refused commands does not keep the
      // heartbeat alive.
      m_mc.reset_heartbeat();
      ack(id, rest(), sender);
      break;
    }
    case ID::Release:
      m_mc.release_motor();
      m_mc.reset_heartbeat();
      ack(id, rest(), sender);
      break;
    case ID::GetState:
      // Refreshed first, since upload_state only serializes the state the controller already
      // holds.
      m_mc.refresh_mc_state();
      upload_state();
      break;
    case ID::SetSpeedPID: {
      const float kp = in.read<float>();
      const float ki = in.read<float>();
      const float kd = in.read<float>();
      // All three gains are checked before any is staged, so a bad one cannot leave a mix of old
      // and new gains.
      if (!std::isfinite(kp) || !std::isfinite(ki) || !std::isfinite(kd)) {
        refuse_non_finite(id, rest(), sender);
        break;
      }
      m_staging = m_mc.get_configuration();
      m_staging.speed_kp = kp;
      m_staging.speed_ki = decltype(m_staging.speed_ki)(ki);
      m_staging.speed_kd = decltype(m_staging.speed_kd)(kd);
      // The gains become active but are not stored here. A refusal by staging_fault reaches the
      // host as an error code, if it asked for an acknowledgement.
      const bool applied = apply_staging();
      ack(id, rest(), sender, applied);
      break;
    }
    case ID::GetSpeedPID: {
      const auto& c = m_mc.get_configuration();
      reply(id_byte(id)).write(static_cast<float>(c.speed_kp), static_cast<float>(c.speed_ki),
                               static_cast<float>(c.speed_kd)).send(sender);
      break;
    }
    case ID::HeartbeatPulse:
      m_mc.reset_heartbeat();
      break;
    case ID::Reboot:
      m_mc.reboot();
      break;
    case ID::SetPosition: {
      const float degrees = in.read<float>();
      if (!std::isfinite(degrees)) {
        refuse_non_finite(id, rest(), sender);
        break;
      }
      if (m_mc.encoder_configured())
        m_mc.set_position_target(degrees);
      else
        printf("cannot set position - encoder not configured");
      m_mc.reset_heartbeat();
      ack(id, rest(), sender);
      break;
    }
    case ID::ConfigureStateUpload:
      configure_state_upload(body, sender);
      break;
    case ID::InitSession: {
      // The microcontroller's device identifier, and bit 12 in gateway mode.
      const std::uint16_t device_word = 0x033 | (zelkconf::in_gateway_mode() ? 0x1000 : 0);
      reply(id_byte(id)).write(device_word, m_mc.can_node_id(),
                               static_cast<std::uint8_t>(m_mc.is_configuration_unsaved() ? 1 : 0))
          .send(sender);
      break;
    }
    case ID::ClearConf:
      status_reply(id, conf_store::clear_store(), sender);
      break;
    case ID::SetMaxCurrent: {
      const float amperes = in.read<float>();
      if (!std::isfinite(amperes)) {
        refuse_non_finite(id, rest(), sender);
        break;
      }
      m_staging = m_mc.get_configuration();
      m_staging.phase_current_max = decltype(m_staging.phase_current_max)(amperes);
      // As with the speed gains, the new limit is applied without being stored.
      const bool applied = apply_staging();
      ack(id, rest(), sender, applied);
      break;
    }
    case ID::GetMaxCurrent:
      // Outside this mode the query gets no answer.
      if (zelkconf::tarvik_mode())
        reply(id_byte(id)).write(static_cast<float>(m_mc.get_configuration().phase_current_max)).send(sender);
      break;
    case ID::IcmuCalibrationData:
      icmu_calibration(body, sender);
      break;
    case ID::SetPositionZero:
      position_zero(body, sender);
      break;
    default:
      break;
  }
}

void CommandsHandler::scan_bus(std::span<const std::byte> body, PacketSender* sender) {
  const std::uint8_t node = m_mc.get_configuration().can_bus_id;
  // An empty body asks who is there; a two-byte body, old id then new id, asks for a change. Other
  // lengths are ignored.
  if (body.empty()) {
    reply(id_byte(ID::ScanBus)).write(node).send(sender);
    return;
  }
  if (body.size() != 2) return;
  const auto old_id = std::to_integer<std::uint8_t>(body[0]);
  const auto new_id = std::to_integer<std::uint8_t>(body[1]);
  // A change meant for another node is passed over in silence, so only the node that has the old
  // id answers.
  if (old_id != node) return;
  if (new_id == old_id || !is_valid_node_id(new_id)) {
    // An id no host can address would lose the node for good: keep the old one.
    reply(id_byte(ID::ScanBus)).write(node).send(sender);
    return;
  }
  m_staging = m_mc.get_configuration();
  m_staging.can_bus_id = new_id;
  // A re-id that cannot apply keeps the old id: the answer must say which id the node
  // answers to.
  const bool stored = apply_staging() && m_mc.store_configuration(nullptr);
  reply(id_byte(ID::ScanBus)).write(stored ? new_id : old_id).send(sender);
}

// Body layout: a store flag, then for SetZelkConf a member mask and the values, or for
// PushSingleParam a member index and one value. A set mask bit means the member is left out and
// keeps its active value. Returns false when applying or a requested store fails.
bool CommandsHandler::set_conf_from_data(ID id, const std::byte* body, std::size_t size) {
  m_staging = m_mc.get_configuration();
  bool store = true;  // an empty SetZelkConf applies and stores what is active
  if (size > 0) {
    store = body[0] != std::byte{0};
    m_staging_view.mask.set();  // a one-byte SetZelkConf reads nothing
    // Starting at the end leaves no value bytes unless one of the branches below finds where they
    // begin.
    std::size_t at = size;
    if (id == ID::SetZelkConf && size > 1) {
      // parse_mask returns how many bytes the mask took; the added 1 is the store flag before it.
      at = 1 + conf_view_t::parse_mask(std::span<const std::byte>(body + 1, size - 1),
                                       m_staging_view.mask);
    } else if (id == ID::PushSingleParam) {
      const auto index = std::to_integer<std::size_t>(body[1]);
      // Clearing one bit in a fully set mask selects just that member. An index beyond the last
      // member selects none.
      if (index < conf_members) m_staging_view.mask.reset(index);
      at = 2;
    }
    if (m_staging_view.populated() > 0)
      reflexio::from_bytes(std::span<const std::byte>(body + at, size - at), m_staging,
                           m_staging_view.mask);
  }
  // Applying comes first because storing without an argument relies on the active configuration
  // already being the new one.
  if (!apply_staging()) return false;
  if (store && !m_mc.store_configuration(nullptr)) {
    m_mc.print_text("error storing configuration");
    return false;
  }
  return true;
}

void CommandsHandler::read_configuration(ID id, std::span<const std::byte> body, PacketSender* sender) {
  static const zelk_mc_conf_t built_in_defaults{};
  const zelk_mc_conf_t* source = id == ID::GetZelkConfDefault ? &built_in_defaults : &m_mc.get_configuration();
  conf_view_t::mask_t mask;
  if (id == ID::PullSingleParam) {
    if (body.size() < 2) return;
    const auto index = std::to_integer<std::size_t>(body[1]);
    // An index equal to the member count is let through: no bit is cleared below, so the reply
    // carries no member value. Larger indexes get no answer.
    if (index > conf_members) return;
    mask.set();
    if (index < conf_members) mask.reset(index);
  } else if (body.size() > 1) {
    conf_view_t::parse_mask(body.subspan(1), mask);
  }
  // A nonzero first byte asks for the stored configuration instead, whichever source the ID chose.
  // It is read into m_staging without becoming active, and a failed read sends no reply.
  if (!body.empty() && body[0] != std::byte{0}) {
    if (!conf_store::read_configuration(m_staging)) return;
    source = &m_staging;
  }
  auto r = reply(id_byte(id));
  auto& w = r.writer();
  // The members are serialized straight into the reply behind what it already holds, bounded by
  // the space left, and the index moves on by the bytes written.
  w.index += reflexio::to_bytes(std::span<std::byte>(w.data + w.index, w.capacity - w.index), *source, mask);
  r.send(sender);
}

void CommandsHandler::fault_feed(std::span<const std::byte> body, PacketSender* sender) {
  buffer::BufferReader in(body);
  const auto action = in.read<std::uint8_t>();
  switch (action) {
    case 0: case 1: case 2:
      // 0 turns fault notices off and 1 turns them on; 2 changes nothing and only reaches the
      // acknowledgement.
      if (action < 2) m_mc.set_fault_notices(action == 1);
      ack(ID::FaultFeed, body.subspan(1), sender);
      break;
    case 3:
      reply(id_byte(ID::FaultFeed)).write(std::uint8_t{3}, m_mc.get_fault()).send(sender);
      break;
    case 4: {
      const std::uint64_t c = m_mc.fault_count();
      // Entries are reused in a cycle of 25 while the count keeps growing, so the newest is at (c
      // - 1) % 25: a count of 26 points to entry 0. The zero case is split off because c - 1 would
      // wrap around.
      const FaultType last = c == 0 ? FaultType::NoFault : m_mc.fault_entry((c - 1) % 25).fault;
      reply(id_byte(ID::FaultFeed)).write(std::uint8_t{4}, last).send(sender);
      break;
    }
    default:
      break;
  }
}

void CommandsHandler::configure_state_upload(std::span<const std::byte> body, PacketSender* sender) {
  // Three bytes hold the 22 mask bits.
  std::array<std::byte, 3> mask_bytes{};
  if (body.empty()) {
    app_utils::serial::to_bytes(mask_bytes.data(), m_mc.get_state_feed_mask());
    // The frequency in force, then the mask: the form the host reads.
    reply(id_byte(ID::ConfigureStateUpload)).write(m_mc.get_state_feed_freq())
        .write(std::span<const std::byte>(mask_bytes)).send(sender);
    return;
  }
  // A change needs at least the four bytes of the frequency; the mask after it is optional.
  if (body.size() < 4) return;
  buffer::BufferReader in(body);
  const float hz = in.read<float>();
  // A negative frequency, or a NaN, fails this comparison and leaves the rate as it is, which lets
  // a host change the mask alone.
  if (hz >= 0) m_mc.set_state_feed_freq(hz);
  if (body.size() > 4) {
    std::bitset<22> mask;
    // At most three mask bytes are taken: a 10-byte body has 6 after the frequency, of which the
    // first 3 are used.
    app_utils::serial::from_bytes(body.data() + 4, std::min<std::size_t>(body.size() - 4, 3), mask);
    m_mc.set_state_feed_mask(mask);
  }
  status_reply(ID::ConfigureStateUpload, true, sender);
}

void CommandsHandler::icmu_calibration(std::span<const std::byte> body, PacketSender* sender) {
  m_staging = m_mc.get_configuration();
  reflexio::from_bytes(body, m_staging.icmu_config);
  // The new encoder settings must be applied and stored before they are sent to the encoder, so a
  // failure here leaves the encoder unconfigured by this command.
  if (!apply_staging() || !m_mc.store_configuration(nullptr)) {
    status_reply(ID::IcmuCalibrationData, false, sender);
    return;
  }
  if (m_mc.configure_icmu(m_staging.icmu_config) != 0) {
    status_reply(ID::IcmuCalibrationData, false, sender);
    return;
  }
  bool any = false;
  const auto status = m_mc.icmu_write_status();
  for (std::size_t i = 0; i < status.size(); ++i) {
    // Zero means that entry was written. Each other entry is printed by index, and a single one is
    // enough to turn the final reply into an error.
    if (status[i] == 0) continue;
    any = true;
    char text[64];
    // The longest text fits: 20 characters, an index of up to 11, 4 more and a status of up to 11
    // make 46, plus the terminator.
    std::snprintf(text, sizeof text, "calibration status [%d] = %d", static_cast<int>(i),
                  static_cast<int>(status[i]));
    m_mc.print_text(text);
  }
  if (any) m_mc.print_text("Some parameters were not saved to icmu encoder: \n");
  status_reply(ID::IcmuCalibrationData, !any, sender);
}

void CommandsHandler::position_zero(std::span<const std::byte> body, PacketSender* sender) {
  buffer::BufferReader in(body);
  const bool store = in.read<std::uint8_t>() != 0;
  bool ok = false;
  // With only the store flag in the body no angle is given, and the overload without one is used;
  // otherwise a float follows the flag.
  if (in.remaining() == 0) {
    ok = m_mc.set_output_position_zero(store);
  } else {
    // A non-finite angle is refused (false): the zero stays.
    ok = m_mc.set_output_position_zero(in.read<float>(), store);
  }
  // The zero is read back after the attempt, so the host learns the value in force whether or not
  // the request succeeded.
  reply(id_byte(ID::SetPositionZero)).write(ok ? SUCCESS_CODE : ERROR_CODE,
                                            static_cast<float>(m_mc.get_configuration().position_zero))
      .send(sender);
  m_mc.reset_heartbeat();
}

void CommandsHandler::upload_state() {
  std::array<std::byte, 83> packet{};
  packet[0] = id_byte(ID::GetState);
  const std::bitset<22> mask = m_mc.get_state_feed_mask();
  std::size_t n = 1;
  // A set bit leaves a field out, as in the configuration masks. With all 22 set nothing is
  // serialized and the packet is the ID byte alone; otherwise the fields start at byte 1, with 82
  // bytes of room.
  if (!mask.all())
    n += reflexio::to_bytes(std::span<std::byte>(packet).subspan(1), m_mc.get_state(),
                            reflexio::mask_t<feed_state_t>(mask.to_ulong()));
  send_packet(packet.data(), n);
}

// The leading 5 tells this notice apart from the replies to actions 3 and 4, which share its
// packet ID. It answers no request, so no sender is named.
void CommandsHandler::send_fault_state() {
  reply(id_byte(ID::FaultFeed)).write(std::uint8_t{5}, m_mc.get_fault()).send(nullptr);
}

void CommandsHandler::send_hfi_L(std::uint8_t index, float microhenries) {
  reply(id_byte(ID::PlotData)).write(index, microhenries).send(nullptr);
}

void CommandsHandler::send_icmu_raw_data() {
  std::uint16_t first = 0, second = 0;
  // A failed read sends nothing, so the zeros above are not mistaken for a measurement.
  if (m_mc.read_icmu_raw_data(first, second) != 0) return;
  reply(id_byte(ID::IcmuRawData)).write(first, second).send(nullptr);
}

// Builds five fields separated by '|': firmware version, compilation time, git revision, name and
// unique ID. A host splits on that character, so field order is part of the format.
std::string CommandsHandler::version_reply_text() const {
  std::string text(version::firmware_version_text());
  text += '|';
  text += version::compilation_timestamp();
  text += '|';
  text += version::git_rev();
  text += '|';
  text += m_mc.get_name();
  text += '|';
  static constexpr char digits[] = "0123456789ABCDEF";
  const std::uint8_t* uid = hw::getSTM32_UUID();
  for (int i = 0; i < 12; ++i) {
    // High half first, so 0x3F becomes "3F"; the 12 bytes give 24 digits.
    text += digits[uid[i] >> 4];
    text += digits[uid[i] & 0xF];
  }
  return text;
}

}  // namespace zelk
