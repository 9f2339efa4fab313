// ZelkClient: construction, connection, sending through the hub, motion commands, single
// members, firmware and text commands.
#include "ZelkClient.hpp"

#include "ZelkClientInternal.hpp"

#include <app_utils/process_end.hpp>
#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/exception.hpp>
#include <serial/serial.hpp>
#include <zelk_comm/buffer.hpp>

#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zelk {

using namespace std::chrono_literals;
using ID = ZelkPacketID_wrapper_t;

namespace {

ZelkClient::state_mask_t default_state_mask() {
    return feed_state_t::make_vars_mask(&feed_state_t::board_temp, &feed_state_t::input_current,
                                        &feed_state_t::dutycycle, &feed_state_t::speed,
                                        &feed_state_t::input_voltage, &feed_state_t::fault,
                                        &feed_state_t::position, &feed_state_t::input_power,
                                        &feed_state_t::timestamp);
}

// A NaN or infinite target would reach the controller as it stands: refused before the
// heartbeat starts or anything is sent (std::invalid_argument, a ValueError in Python).
template <class U>
void require_finite(const char* what, U value) {
    if (!std::isfinite(value.value()))
        throw std::invalid_argument(app_utils::make_string(what, "must be finite, got", value));
}

std::shared_ptr<ZelkSerialHub> hub_or_new(std::shared_ptr<ZelkSerialHub> hub) {
    return hub ? std::move(hub) : std::make_shared<ZelkSerialHub>(std::string{});
}

}  // namespace

// ------------------------------------------------------------------ lifecycle

ZelkClient::ZelkClient(std::shared_ptr<ZelkSerialHub> hub_ptr, uint8_t id)
    : node_id(id),
      hub_owner(hub_or_new(std::move(hub_ptr))),
      hub(*hub_owner),
      state_mask(default_state_mask()),
      updater([this](std::span<const std::byte> p) { send_bytes(p, 0ms); },
              [this](std::span<const std::byte> p, std::chrono::milliseconds t) { return send_bytes_wait_reply(p, t); }) {
    hub.register_client(this);
    invalidate_config_params(true);
    invalidate_config_params(false);
}

ZelkClient::ZelkClient(uint8_t id) : ZelkClient(nullptr, id) {}

void ZelkClient::leave_hub() {
    if (left_hub.exchange(true)) return;
    // The polling loop that reads the client is joined first (off the read thread): a leave
    // runs to its end.
    const app_utils::cancel::shield to_the_end;
    try {
        hub.unregister_client(this);
    } catch (const std::exception& e) {
        std::cerr << "ZelkClient: unregistering from the hub failed: " << e.what() << std::endl;
    }
}

ZelkClient::~ZelkClient() {
    app_utils::lock_order::ends_outside_locks("a client ends");
    // No packet may reach this client once it starts going away.
    leave_hub();
    // Let go on the hub's read thread (in a fault callback) as its last owner, the hub would
    // join that very thread: another thread lets it go once the packet in hand is read. Always
    // so on that thread: another owner may let go between any look at the count and ours.
    if (hub.reads_on_this_thread()) {
        auto last = std::make_unique<std::shared_ptr<ZelkSerialHub>>(std::move(hub_owner));
        try {
            auto counted = app_utils::process_end::thread::start("a client's end", true);
            std::thread([owner = last.get(), counted = std::move(counted)]() mutable {
                counted.run([owner] { delete owner; });
            }).detach();
        } catch (...) {
            // No thread to be had: the hub stays, connected, rather than waiting for ever.
        }
        (void)last.release();
    }
}

// ------------------------------------------------------------------ identity

bool ZelkClient::has_direct_zelk_mc_connection() const { return hub.has_direct_zelk_mc_connection(); }
bool ZelkClient::get_verbose() const { return hub.get_verbose(); }
void ZelkClient::set_verbose(bool on) { hub.set_verbose(on); }

int ZelkClient::make_reply_id(uint8_t source, ZelkPacketID_wrapper_t::EnumType id) const {
    return AsyncPacketHandler::make_reply_id(has_direct_zelk_mc_connection() ? 0 : source, static_cast<uint8_t>(id));
}

int ZelkClient::make_reply_id(ZelkPacketID_wrapper_t::EnumType id) const { return make_reply_id(get_node_id(), id); }

// ------------------------------------------------------------------ connection

bool ZelkClient::connect() {
    if (!hub.is_connected() && !hub.connect()) return false;
    std::string version;
    if (has_direct_zelk_mc_connection()) {
        version = hub.get_connected_version();
    } else {
        {
            // A free node is found and taken under the node-id lock: a scan rebuilds the list
            // under it, and no other client takes the node between, to be replaced.
            std::unique_lock<AsyncPacketHandler::connect_mutex_t> ids;
            if (get_node_id() == unassigned_id) ids = hub.lock_node_ids();
            const auto& nodes = hub.get_scanned_zelk_nodes();
            if (nodes.empty()) ZELK_THROW("no zelk instance found");
            if (get_node_id() == unassigned_id) {
                for (const auto& node : nodes) {
                    if (hub.has_client(node.id)) continue;
                    hub.reassign_client_id(unassigned_id, node.id);
                    break;
                }
                if (get_node_id() == unassigned_id) ZELK_THROW("no available zelk instance");
            }
        }
        version = pull_version(100ms);
    }
    // Versions read from a fixed-size field may carry their padding.
    if (const auto nul = version.find('\0'); nul != std::string::npos) version.resize(nul);
    connected_version = std::move(version);
    return true;
}

void ZelkClient::disconnect(bool disable_auto_connect) {
    hub.disconnect(disable_auto_connect);
    connected_version.clear();
}

bool ZelkClient::is_connected() const { return hub.is_connected() && !connected_version.empty(); }

version_info_t ZelkClient::get_connected_app_info() const { return version_info_t(std::string(connected_version)); }

std::string ZelkClient::pull_version(std::chrono::milliseconds timeout) {
    if (has_direct_zelk_mc_connection()) return hub.pull_version(timeout);
    return hub.pull_node_version(request_node(), timeout);
}

bool ZelkClient::push_name(std::string_view name, bool persistent) {
    return hub.push_node_name(request_node(), name, persistent);
}

const std::string& ZelkClient::pull_name(bool from_persistent_memory) {
    node_name = hub.pull_node_name(request_node(), from_persistent_memory);
    return node_name;
}

// ------------------------------------------------------------------ sending

bool ZelkClient::addressable() const {
    // Not connected: what the link is, and whether it refuses, is the send's to tell.
    return get_node_id() != unassigned_id || !hub.is_connected() || !wrapped();
}

uint8_t ZelkClient::request_node() const {
    if (!addressable())
        ZELK_THROW("this client has no node (node id 255): through a gateway its requests would reach every "
                   "actuator on the bus - nothing was sent; connect it to a free node or give it a node id");
    return get_node_id();
}

std::vector<std::byte> ZelkClient::envelope(std::span<const std::byte> payload) const {
    std::vector<std::byte> message;
    if (wrapped()) {
        const uint8_t node = request_node();
        message.reserve(payload.size() + 2);
        message.push_back(static_cast<std::byte>(ID::GatewayWrap));
        message.push_back(static_cast<std::byte>(node));
    }
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

bool ZelkClient::send_bytes(std::span<const std::byte> payload, std::chrono::milliseconds timeout) {
    if (timeout != 0ms) return send_bytes_wait_ok(payload, timeout);
    static_cast<AsyncPacketHandler&>(hub).send_bytes(envelope(payload), nullptr);
    return true;
}

std::vector<std::byte> ZelkClient::send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id,
                                                         std::chrono::milliseconds timeout) {
    return static_cast<AsyncPacketHandler&>(hub).send_bytes_wait_reply(envelope(payload), reply_id, timeout);
}

std::vector<std::byte> ZelkClient::send_bytes_wait_reply(std::span<const std::byte> payload,
                                                         std::chrono::milliseconds timeout) {
    return send_bytes_wait_reply(payload, nullptr, timeout);
}

bool ZelkClient::send_bytes_wait_ok(std::span<const std::byte> payload, const int* reply_id,
                                    std::chrono::milliseconds timeout) {
    const auto reply = send_bytes_wait_reply(payload, reply_id, timeout);
    return reply.size() >= 2 && reply[1] == std::byte{0};
}

bool ZelkClient::send_bytes_wait_ok(std::span<const std::byte> payload, std::chrono::milliseconds timeout) {
    return send_bytes_wait_ok(payload, nullptr, timeout);
}

void ZelkClient::start_heartbeat_if_needed() {
    if (hub.has_heartbeat()) return;
    if (hub.get_auto_heartbeat()) hub.start_heartbeat();
}

// ------------------------------------------------------------------ motion

void ZelkClient::begin_motion(std::chrono::milliseconds timeout) {
    (void)request_node();
    // A heartbeat started for a refused command would reach the device after the resume.
    if (timeout != 0ms) hub.refuse_request_at_pause();
    start_heartbeat_if_needed();
}

bool ZelkClient::send_motion(std::span<const std::byte> payload, std::chrono::milliseconds timeout) {
    return send_bytes(payload, timeout);
}

bool ZelkClient::command_dutycycle(dutycycle_t duty, std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG(duty, timeout);
    require_finite("duty cycle", duty);
    begin_motion(timeout);
    return send_motion(make_buffer(timeout != 0ms, ID::SetDutyCycle, duty), timeout);
}

bool ZelkClient::command_speed(rpm_t speed, std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG(speed, timeout);
    require_finite("speed", speed);
    begin_motion(timeout);
    return send_motion(make_buffer(timeout != 0ms, ID::SetSpeed, speed), timeout);
}

bool ZelkClient::command_position(degree_t angle, std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG(angle, timeout);
    require_finite("position", angle);
    begin_motion(timeout);
    return send_motion(make_buffer(timeout != 0ms, ID::SetPosition, angle), timeout);
}

bool ZelkClient::set_torque(newton_meter_t torque, std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG(torque, timeout);
    require_finite("torque", torque);
    begin_motion(timeout);
    return send_motion(make_buffer(timeout != 0ms, ID::SetTorque, torque), timeout);
}

bool ZelkClient::command_current(ampere_t current, std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG(current, timeout);
    require_finite("current", current);
    begin_motion(timeout);
    return send_motion(make_buffer(timeout != 0ms, ID::SetCurrent, current), timeout);
}

bool ZelkClient::command_brake_current(ampere_t current, std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG(current, timeout);
    require_finite("brake current", current);
    begin_motion(timeout);
    return send_motion(make_buffer(timeout != 0ms, ID::SetMaxBrakeCurrent, current), timeout);
}

bool ZelkClient::stop(std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG();
    return command_current(ampere_t(0.0f), timeout);
}

bool ZelkClient::release_motor(std::chrono::milliseconds timeout) {
    ZELK_CLIENT_LOG(timeout);
    return send_motion(make_buffer(timeout != 0ms, ID::Release), timeout);
}

// ------------------------------------------------------------------ single members

bool ZelkClient::push_position_zero(degree_t zero_position, bool store_to_flash) {
    ZELK_CLIENT_LOG(zero_position, store_to_flash);
    require_finite("zero position", zero_position);
    (void)request_node();
    stale[store_to_flash].reset(conf_index::position_zero());
    return send_bytes_wait_ok(make_buffer(false, ID::SetPositionZero, store_to_flash, zero_position), 100ms);
}

bool ZelkClient::reset_position_zero(bool store_to_flash) {
    ZELK_CLIENT_LOG(bool_text(store_to_flash));
    (void)request_node();
    stale[store_to_flash].reset(conf_index::position_zero());
    return send_bytes_wait_ok(make_buffer(false, ID::SetPositionZero, store_to_flash), 100ms);
}

bool ZelkClient::push_multi_turn_position(bool use_multi_turn, bool store_to_flash) {
    ZELK_CLIENT_LOG(use_multi_turn, store_to_flash);
    const auto index = static_cast<uint8_t>(conf_index::use_multi_turn_position());
    return send_bytes_wait_ok(make_buffer(false, ID::PushSingleParam, store_to_flash, index, use_multi_turn), 100ms);
}

bool ZelkClient::pull_multi_turn_position(bool stored) {
    ZELK_CLIENT_LOG(bool_text(stored));
    const auto index = static_cast<uint8_t>(conf_index::use_multi_turn_position());
    const auto reply = send_bytes_wait_reply(make_buffer(false, ID::PullSingleParam, stored, index), 100ms);
    if (reply.size() < 2) ZELK_THROW();
    return reply[1] != std::byte{0};
}

bool ZelkClient::push_node_id(uint8_t new_id) {
    const uint8_t node = request_node();
    // Judged before the stale mask changes, and kept so until the re-id has moved the client.
    const auto ids = hub.lock_node_ids();
    hub.check_new_node_id(new_id);
    stale[1].reset(conf_index::can_bus_id());
    return hub.push_can_id(node, new_id);
}

bool ZelkClient::zelk_has_volatile_changes() {
    const auto link_lost = [] {
        std::cerr << "The connection to the board has been lost." << std::endl
                  << "Is the gateway still connected ?" << std::endl;
        return false;
    };
    std::vector<std::byte> reply;
    try {
        reply = send_bytes_wait_reply(make_buffer(false, ID::InitSession), -100ms);
    } catch (const serial::IOException&) {
        return link_lost();
    } catch (const serial::SerialException&) {
        return link_lost();
    } catch (const serial::PortNotOpenedException&) {
        // The read thread closed the port after a hang-up, just before this send.
        return link_lost();
    } catch (const app_utils::Exception&) {
        // The read thread saw the port go and disconnected the hub before this send: the
        // handler then refuses the send as "not connected". The same lost link for a client
        // that was connected; a client that never connected still hears the refusal.
        if (connected_version.empty() || hub.is_connected()) throw;
        return link_lost();
    }
    if (reply.empty()) {
        std::cerr << "The connexion is still active but the board does not respond." << std::endl
                  << "Is the actuator still connected ?" << std::endl;
        return false;
    }
    buffer::BufferReader in(std::span<const std::byte>(reply).subspan(1));
    in.increment_index(2);  // device id
    in.increment_index(1);  // node id
    return in.read<uint8_t>() != 0;
}

// ------------------------------------------------------------------ firmware and text

void ZelkClient::reboot() {
    ZELK_CLIENT_LOG();
    (void)request_node();
    invalidate_config_params(false);
    updater.reboot();
}

void ZelkClient::jump_to_bootloader(bootlink::BootKey key) {
    ZELK_CLIENT_LOG(key);
    updater.jump_to_bootloader(key);
}

void ZelkClient::reboot_in_dfu() { jump_to_bootloader(bootlink::BootKey::system_bootloader); }

bool ZelkClient::update_firmware(std::string_view path, bool install, bool bootloader, bool check) {
    ZELK_CLIENT_LOG(path);
    (void)request_node();
    invalidate_config_params(false);
    return updater.update_firmware(path, install, bootloader, check);
}

std::vector<std::string> ZelkClient::send_ascii_command(std::string_view text, std::chrono::milliseconds timeout) {
    return hub.send_ascii_command(text, timeout, wrapped() ? int(request_node()) : -1);
}

std::vector<std::string> ZelkClient::pop_ascii_command_replies() {
    return static_cast<SerialPacketHandler&>(hub).pop_ascii_command_replies(make_reply_id(ID::AsciiProtocol));
}

bool ZelkClient::run_encoder_offset_detection(std::chrono::milliseconds timeout) {
    const auto lines = send_ascii_command("track_hfi 100 1", timeout);
    return timeout == 0ms || !lines.empty();
}

void ZelkClient::calibrate_icmu_encoder(float, bool, bool) {
    ZELK_THROW("ICMU encoder feature is not present in this build");
}

}  // namespace zelk
