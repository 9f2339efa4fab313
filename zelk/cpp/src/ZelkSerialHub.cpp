#include "ZelkSerialHub.hpp"

#include "ZelkClient.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <host_clock/host_wait.hpp>
#include <host_clock/turn_table.hpp>
#include <app_utils/string_utils.hpp>
#include <zelk/gw_configuration.hpp>
#include <zelk/zelk_mc_conf.hpp>
#include <zelk_comm/buffer.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#define HUB_FN ::app_utils::parsePrettyFunction(__PRETTY_FUNCTION__)

namespace zelk {

namespace {

using namespace std::chrono_literals;
using app_utils::make_string;
using bytes = std::vector<std::byte>;

constexpr std::chrono::milliseconds reply_timeout = AsyncPacketHandler::default_reply_timeout;
// The hub whose packet this thread hands to a client (a fault callback runs there).
thread_local const ZelkSerialHub* tl_routing = nullptr;
// The scan listens this long after the last answer.
constexpr std::chrono::milliseconds scan_quiet_time{500};
// The ids a node can be given (is_node_id): 0 is nobody, 255 the CAN broadcast.
constexpr int min_node_id = 1;
constexpr int max_node_id = 127;
constexpr std::uint8_t broadcast_node = 255;

void log_line(const std::string& line) { app_utils::BlockIndent(line, false); }

std::byte id_byte(ZelkPacketID_wrapper_t::EnumType id) { return static_cast<std::byte>(id); }
std::byte to_byte(int value) { return static_cast<std::byte>(value & 0xFF); }
int to_int(std::byte b) { return std::to_integer<int>(b); }

// Index of a member in its record's reflected member list.
template <class T, class M>
std::byte member_index(M T::*member) {
    const auto included = ~T::make_vars_mask(member);
    for (std::size_t i = 0; i < included.size(); ++i)
        if (included.test(i)) return to_byte(static_cast<int>(i));
    ZELK_THROW("member not reflected in", app_utils::typeName<T>());
}

std::byte gw_name_index() {
    static const std::byte index = member_index(&gw_configuration::name);
    return index;
}
std::byte gw_can_id_index() {
    static const std::byte index = member_index(&gw_configuration::can_bus_id);
    return index;
}
std::byte gw_baudrate_index() {
    static const std::byte index = member_index(&gw_configuration::can_baudrate);
    return index;
}
std::byte node_name_index() {
    static const std::byte index = member_index(&zelk_mc_conf_t::zelk_name);
    return index;
}
std::byte node_can_id_index() {
    static const std::byte index = member_index(&zelk_mc_conf_t::can_bus_id);
    return index;
}

// Status replies [id, status]: success is status 0.
bool is_ok_reply(const bytes& reply) { return reply.size() >= 2 && reply[1] == std::byte{0}; }

// Byte 1 of a reply, which must have it.
std::byte reply_value(const bytes& reply, std::string_view request) {
    if (reply.size() < 2) ZELK_THROW("reply to", request, "too short to hold a value:", reply);
    return reply[1];
}

std::string text_after_id(const bytes& reply) {
    if (reply.size() < 2) return {};
    return std::string(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
}

// A name read back: the text after the packet id, cut at its first zero when it ends in one.
std::string name_from_reply(const bytes& reply) {
    std::string name = text_after_id(reply);
    if (!name.empty() && name.back() == '\0') name.resize(name.find('\0'));
    return name;
}

void append_name(bytes& packet, std::string_view name) {
    for (std::size_t i = 0; i < ZelkSerialHub::max_name_size; ++i)
        packet.push_back(i < name.size() ? static_cast<std::byte>(name[i]) : std::byte{0});
}

}  // namespace

// ----------------------------------------------------------------- construction, connection

ZelkSerialHub::ZelkSerialHub(const std::string& port) : SerialPacketHandler(gateway_wrap_id, {}) {
    // The updater always talks to the connected device itself, unwrapped.
    updater = std::make_unique<ZelkAppUpdater>(
        [this](std::span<const std::byte> packet) { send_bytes(packet); },
        [this](std::span<const std::byte> packet, std::chrono::milliseconds timeout) {
            return send_bytes_wait_reply(packet, timeout);
        });
    set_usb_vendor_id(make_vendor_id_prefix(zelk_usb_vendor_id));
    if (!port.empty()) set_port_name(port);
    setOnReceive([this](std::span<const std::byte> packet) { return route_packet_to_client(packet); });
}

ZelkSerialHub::~ZelkSerialHub() {
    app_utils::lock_order::ends_outside_locks("a hub ends");
    retire_from_process_end();
    // The loops use this object: they are joined whoever destroys it.
    const app_utils::cancel::shield to_the_end;
    // No packet, poll or heartbeat may reach this object once its members start to go.
    setOnReceive({});
    disconnect(true);
}

std::vector<PortInfo> ZelkSerialHub::list_zelk_ports() {
    return listSerialPorts(make_vendor_id_prefix(zelk_usb_vendor_id));
}

bool ZelkSerialHub::has_direct_zelk_mc_connection() const {
    // Asked to build a packet or its reply id: during another thread's connect the device is
    // not known yet, and a packet wrapped for a gateway would reach an actuator's CAN.
    wait_for_open_connect();
    return get_connected_version().starts_with("zelk_mc");
}

bool ZelkSerialHub::connect_impl() {
    const bool done = SerialPacketHandler::connect_impl();
    if (done && is_connected() && !has_direct_zelk_mc_connection()) {
        // The caller gave up, or the bench stands paused, before the bus was known: no link
        // without its nodes stays open, as after a failed version check (left open, it would
        // count as connected, and auto-connect would never try again). What the bus itself
        // answered (ids that are not unique, say) leaves the link open, so that the ids can be
        // remapped over it.
        try {
            pull_can_id();
            scan_zelk_can(false, false);
        } catch (const app_utils::cancel::cancelled&) {
            disconnect(false);
            throw;
        } catch (const BenchPausedException&) {
            disconnect(false);
            throw;
        }
    }
    return done;
}

void ZelkSerialHub::disconnect_impl() {
    SerialPacketHandler::disconnect_impl();
    deactivate_state_polling();
    stop_heartbeat();
    reset_scanned_zelk_nodes();
}

// ----------------------------------------------------------------- packets

std::vector<std::byte> ZelkSerialHub::make_message_buffer(std::uint8_t node) const {
    if (has_direct_zelk_mc_connection()) return {};
    refuse_broadcast(node);
    return {std::byte{gateway_wrap_id}, std::byte{node}};
}

void ZelkSerialHub::refuse_broadcast(std::uint8_t node) const {
    // Not connected: the send says so, whatever the packet.
    if (node == broadcast_node && is_connected() && !has_direct_zelk_mc_connection())
        ZELK_THROW("a packet for node 255, the CAN broadcast, would reach every actuator on the bus: not sent");
}

std::vector<std::byte> ZelkSerialHub::send_packet_wait_reply(std::uint8_t node, std::span<const std::byte> packet,
                                                             const int* reply_id,
                                                             std::chrono::milliseconds timeout) {
    auto message = make_message_buffer(node);
    message.insert(message.end(), packet.begin(), packet.end());
    return send_bytes_wait_reply(message, reply_id, timeout);
}

std::vector<std::byte> ZelkSerialHub::send_packet_wait_reply(std::uint8_t node, std::span<const std::byte> packet,
                                                             std::chrono::milliseconds timeout) {
    return send_packet_wait_reply(node, packet, nullptr, timeout);
}

int ZelkSerialHub::to_reply_identifier(std::span<const std::byte>& packet, bool strip) const {
    if (packet.empty()) ZELK_THROW();
    if (packet[0] != std::byte{gateway_wrap_id}) return to_int(packet[0]);
    if (packet.size() < 3) ZELK_THROW("wrapped packet too short to name its source and packet id:", packet);
    const auto source = static_cast<std::uint8_t>(packet[1]);
    const auto id = static_cast<std::uint8_t>(packet[2]);
    if (strip) packet = packet.subspan(2);
    return make_reply_id(source, id);
}

void ZelkSerialHub::validate_message_pre_send(std::span<const std::byte> packet) const {
    // The text names 506 while the limit is 505: scripts match on it.
    if (packet.size() > max_packet_size)
        ZELK_THROW("message (size:", packet.size(), ") would overflow the rx buffer of size. It must not exceed",
                   max_packet_size + 1);
    // Bytes wrapped for node 255 go as written: the gateway sends them to every node, as its
    // CAN broadcast. The hub's own requests and a client's never build them.
}

std::string ZelkSerialHub::packet_id_to_str(std::uint8_t packet_id) const {
    return std::string(ZelkPacketID_wrapper_t::to_string(static_cast<ZelkPacketID_wrapper_t::EnumType>(packet_id)));
}

std::size_t ZelkSerialHub::received_queue_size(ZelkPacketID_wrapper_t::EnumType packet_id) const {
    return AsyncPacketHandler::received_queue_size(make_reply_id(0, static_cast<std::uint8_t>(packet_id)));
}

void ZelkSerialHub::process_impl(const std::byte* data, std::size_t size) {
    if (size > 0 && size < 3 && data[0] == std::byte{gateway_wrap_id}) {
        ++dropped_packets;
        log_line(make_string("dropped malformed wrapped packet:", bytes(data, data + size)));
        return;
    }
    SerialPacketHandler::process_impl(data, size);
}

// ----------------------------------------------------------------- clients

template <class Fn>
bool ZelkSerialHub::use_if_registered(ZelkClient* client, Fn&& fn) {
    {
        app_utils::shared_lock lock(clients_mutex);
        if (std::ranges::none_of(clients, [client](const auto& entry) { return entry.second == client; }))
            return false;
        app_utils::lock_guard use(use_mutex);
        in_use.emplace_back(client, std::this_thread::get_id());
    }
    const use_end_t used{*this, client};
    fn();
    return true;
}

// Only the pointer is compared: the client may be gone (let go in its fault callback).
void ZelkSerialHub::end_use(const ZelkClient* client) {
    {
        app_utils::lock_guard use(use_mutex);
        const auto it = std::ranges::find(in_use, std::pair{client, std::this_thread::get_id()});
        if (it != in_use.end()) in_use.erase(it);
    }
    use_cv.notify_all();
}

bool ZelkSerialHub::route_packet_to_client(std::span<const std::byte> packet) {
    auto inner = packet;
    const int reply_id = to_reply_identifier(inner, true);
    const auto source = static_cast<std::uint8_t>(extract_source_id(reply_id) & 0xFF);
    ZelkClient* client = nullptr;
    {
        app_utils::shared_lock lock(clients_mutex);
        if (const auto it = clients.find(source); it != clients.end()) {
            client = it->second;
        } else if (source == 0 && !clients.empty()) {
            // A direct link: every packet is the one actuator's, whatever its node id.
            client = clients.begin()->second;
        }
        if (client == nullptr) return false;
        app_utils::lock_guard use(use_mutex);
        in_use.emplace_back(client, std::this_thread::get_id());
    }
    // In use while it reads the packet: a destructor on another thread waits for that; one in
    // a fault callback here only unregisters the client, which is not touched after it.
    const use_end_t used{*this, client};
    struct routing_t {
        const ZelkSerialHub* was;
        explicit routing_t(const ZelkSerialHub* hub) : was(std::exchange(tl_routing, hub)) {}
        ~routing_t() { tl_routing = was; }
    } routing(this);
    try {
        return client->packet_reception_filter(inner);
    } catch (const fault_callback_error& e) {
        std::rethrow_exception(e.cause);
    } catch (const std::exception& e) {
        // One bad packet of one actuator must not take the link down for all of them.
        ++dropped_packets;
        log_line(make_string("dropped packet", packet_id_to_str(static_cast<std::uint8_t>(reply_id & 0xFF)),
                             "from node", static_cast<int>(source), ":", app_utils::strutils::lastLine(e.what())));
        return true;
    }
}

// A connect that waits for the read thread's replies holds the connect lock, and a change of
// the registry takes it: on that thread (a fault callback runs there) it could only wait for
// itself.
void ZelkSerialHub::refuse_registry_change_on_reader() const {
    if (reads_on_this_thread())
        ZELK_THROW("cannot make or renumber a client on the thread that reads the hub's replies (fault callbacks "
                   "run on it):",
                   "hand it to a thread of the script (through a queue.Queue, say) and return");
}

void ZelkSerialHub::register_client(ZelkClient* client) {
    refuse_registry_change_on_reader();
    const PollingOffContext polling_off(*this);
    const auto connect_lock = get_connect_lock(false);
    const auto node = client->get_node_id();
    app_utils::unique_lock lock(clients_mutex);
    if (clients.contains(node)) ZELK_THROW("client already registered for", static_cast<int>(node));
    clients.emplace(node, client);
}

void ZelkSerialHub::unregister_client(ZelkClient* client) {
    // A client let go on the read thread (in a fault callback): a connect holding the connect
    // lock, or a poll that the polling-off scope would join, may be waiting for this very
    // thread's replies. Neither uses the client while it waits (a poll only while it makes
    // its request and stores the reply), so the registry and those uses are all there is to
    // wait for.
    if (reads_on_this_thread()) return erase_client(client);
    const PollingOffContext polling_off(*this);
    const auto connect_lock = get_connect_lock(false);
    erase_client(client);
}

void ZelkSerialHub::erase_client(const ZelkClient* client) {
    {
        app_utils::unique_lock lock(clients_mutex);
        // By the client, not by its node id: after a renumbering the id may name another entry.
        std::erase_if(clients, [client](const auto& entry) { return entry.second == client; });
    }
    // Another thread's use ends without this one (a thread's own use is the code that let
    // the client go, which touches it no more).
    const auto self = std::this_thread::get_id();
    // A client's end (often its destructor) must see those uses end: no Ctrl-C cuts it.
    const app_utils::cancel::shield to_the_end;
    host_wait::wait uses_end(host_wait::waits_for::another_thread());
    app_utils::unique_lock use(use_mutex);
    uses_end.on(use, use_cv, [&]() ZELK_REQUIRES(use_mutex) {
        return std::ranges::none_of(in_use, [&](const auto& u) { return u.first == client && u.second != self; });
    });
}

void ZelkSerialHub::reassign_client_id(std::uint8_t old_id, std::uint8_t new_id) {
    if (get_verbose()) log_line(make_string(HUB_FN, static_cast<int>(old_id), static_cast<int>(new_id)));
    refuse_registry_change_on_reader();
    const auto connect_lock = get_connect_lock(false);
    app_utils::unique_lock lock(clients_mutex);
    const auto it = clients.find(old_id);
    if (it == clients.end()) return;
    ZelkClient* client = it->second;
    clients.erase(it);
    client->set_node_id(new_id);
    clients[new_id] = client;
}

bool ZelkSerialHub::has_client(std::uint8_t node) const {
    // A fault callback's look takes no connect lock: a connect holding it may be waiting for
    // that thread.
    std::unique_lock<connect_mutex_t> connect_lock;
    if (tl_routing != this) connect_lock = get_connect_lock(false);
    app_utils::shared_lock lock(clients_mutex);
    return clients.contains(node);
}

std::size_t ZelkSerialHub::num_registered_clients() const {
    std::unique_lock<connect_mutex_t> connect_lock;
    if (tl_routing != this) connect_lock = get_connect_lock(false);
    app_utils::shared_lock lock(clients_mutex);
    return clients.size();
}

// ----------------------------------------------------------------- heartbeat and polling

void ZelkSerialHub::start_heartbeat() { setRunInLoop([this] { send_one_heartbeat(); }, heartbeat_period); }

void ZelkSerialHub::stop_heartbeat() { setRunInLoop({}, heartbeat_period); }

bool ZelkSerialHub::has_heartbeat() const { return has_run_in_loop_func(); }

void ZelkSerialHub::send_one_heartbeat() {
    const bytes packet{id_byte(ZelkPacketID_wrapper_t::HeartbeatPulse)};
    send_bytes(packet);
}

ZelkSerialHub::HeartbeatOffContext ZelkSerialHub::make_heartbeat_off_context() { return HeartbeatOffContext(*this); }

void ZelkSerialHub::activate_state_polling(const std::chrono::milliseconds* period) {
    if (period != nullptr) AsyncPacketHandler::set_polling_period(*period);
    set_polling([this] { refresh_all_client_states(); });
}

void ZelkSerialHub::deactivate_state_polling() { reset_polling(); }

bool ZelkSerialHub::has_state_polling() const { return has_polling(); }

void ZelkSerialHub::set_polling_period(units::unit<units::time::milliseconds_, float, units::linear_scale> period) {
    const float ms = static_cast<float>(period);
    // A number from a script: NaN or out of range would not convert to whole milliseconds.
    if (!std::isfinite(ms) || ms < 0.0f || ms > static_cast<float>(std::numeric_limits<std::int32_t>::max()))
        ZELK_THROW("invalid polling period:", ms, "ms");
    AsyncPacketHandler::set_polling_period(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

ZelkSerialHub::PollingOffContext ZelkSerialHub::make_polling_off_context() { return PollingOffContext(*this); }

void ZelkSerialHub::refresh_all_client_states() {
    // A client is used only while its request is made and while its reply is stored, not while
    // the reply is awaited: one let go meanwhile in a fault callback (on the read thread, which
    // that reply waits for) is skipped, not waited for. Registering stops this thread first, so
    // no other client comes to stand where a client that went stood.
    std::vector<ZelkClient*> targets;
    {
        app_utils::shared_lock lock(clients_mutex);
        targets.reserve(clients.size());
        for (const auto& [node, client] : clients)
            if (client != nullptr) targets.push_back(client);
    }
    for (ZelkClient* client : targets) {
        try {
            std::vector<std::byte> request;
            // A client without a node is not polled: its request would go to every node.
            if (!use_if_registered(client, [&] {
                    if (client->addressable()) request = client->state_poll_request();
                }))
                continue;
            if (request.empty()) continue;
            const auto reply = static_cast<AsyncPacketHandler&>(*this).send_bytes_wait_reply(
                request, nullptr, -ZelkClient::state_poll_timeout);
            use_if_registered(client, [&] { client->store_polled_state(reply); });
        } catch (const std::exception& e) {
            log_line(make_string("error on polling thread:\n", e.what()));
        }
    }
}

// Restarting only on a normal exit: while an exception unwinds the scope, the service stays off.
ZelkSerialHub::HeartbeatOffContext::HeartbeatOffContext(ZelkSerialHub& hub_)
    : hub(hub_), was_running(hub_.has_heartbeat()), exceptions_at_start(std::uncaught_exceptions()) {
    if (was_running) hub.stop_heartbeat();
}

ZelkSerialHub::HeartbeatOffContext::HeartbeatOffContext(HeartbeatOffContext&& other) noexcept
    : hub(other.hub), was_running(std::exchange(other.was_running, false)),
      exceptions_at_start(other.exceptions_at_start) {}

ZelkSerialHub::HeartbeatOffContext::~HeartbeatOffContext() {
    if (!was_running || std::uncaught_exceptions() > exceptions_at_start) return;
    // Joins an ended read loop: a destructor runs to its end.
    const app_utils::cancel::shield to_the_end;
    try {
        hub.start_heartbeat();
    } catch (const std::exception& e) {
        log_line(make_string("Failed re-activating heartbeat:", e.what()));
    }
}

ZelkSerialHub::PollingOffContext::PollingOffContext(ZelkSerialHub& hub_)
    : hub(hub_), was_running(hub_.has_state_polling()), exceptions_at_start(std::uncaught_exceptions()) {
    if (was_running) hub.deactivate_state_polling();
}

ZelkSerialHub::PollingOffContext::PollingOffContext(PollingOffContext&& other) noexcept
    : hub(other.hub), was_running(std::exchange(other.was_running, false)),
      exceptions_at_start(other.exceptions_at_start) {}

ZelkSerialHub::PollingOffContext::~PollingOffContext() {
    if (!was_running || std::uncaught_exceptions() > exceptions_at_start) return;
    // Joins an ended polling loop: a destructor runs to its end.
    const app_utils::cancel::shield to_the_end;
    try {
        hub.activate_state_polling(nullptr);
    } catch (const std::exception& e) {
        log_line(make_string("Failed re-activating polling:", e.what()));
    }
}

// ----------------------------------------------------------------- versions, ASCII, firmware

std::string ZelkSerialHub::pull_version(std::chrono::milliseconds timeout) {
    const bytes request{id_byte(ZelkPacketID_wrapper_t::GetVersion)};
    const auto reply = send_bytes_wait_reply(request, timeout);
    std::string text = text_after_id(reply);
    try {
        gateway_info.version = version_info_t(text);
    } catch (const app_utils::Exception&) {
        // A device of another kind answers too while ports are probed: the caller's
        // prefix check refuses it.
        gateway_info.version = version_info_t();
    }
    return text;
}

std::string ZelkSerialHub::pull_node_version(source_id_t node, std::chrono::milliseconds timeout) {
    if (get_verbose()) log_line(make_string(HUB_FN, static_cast<int>(node), timeout));
    const bytes request{id_byte(ZelkPacketID_wrapper_t::GetVersion)};
    return text_after_id(send_packet_wait_reply(node, request, timeout));
}

bool ZelkSerialHub::is_zelk_mc_version_compatible(std::string_view version, bool throw_if_not) {
    int major = -1, minor = -1, patch = -1;
    parse_version_Mmp(version, major, minor, patch);
    if (major > 0) return true;
    if (throw_if_not) ZELK_THROW("Zelk client version requires zelkmc >= 1.0.0 - please update from", version);
    return false;
}

bool ZelkSerialHub::is_connected_version_compatible(bool throw_if_not) {
    return is_zelk_mc_version_compatible(get_connected_version(), throw_if_not);
}

version_info_t ZelkSerialHub::get_connected_app_info() const {
    const std::string text = get_connected_version();
    if (text.empty()) return version_info_t();
    return version_info_t(text);
}

std::vector<std::string> ZelkSerialHub::send_ascii_command(std::string_view text, std::chrono::milliseconds timeout,
                                                           int node) {
    // Waited for, it is refused at a pause before polling is suspended (an error would leave it
    // off); sent without a wait, it goes as on a real link.
    // Refused before polling is suspended, as below.
    if (node >= 0) (void)make_message_buffer(static_cast<std::uint8_t>(node));
    if (timeout != 0ms) refuse_request_at_pause();
    const PollingOffContext polling_off(*this);
    if (get_verbose()) log_line(make_string(HUB_FN, text, timeout, node));
    if (node < 0 && is_connected() && !has_direct_zelk_mc_connection()) owe_forwarded_texts();
    return SerialPacketHandler::send_ascii_command(text, timeout, ZelkPacketID_wrapper_t::AsciiProtocol, node);
}

void ZelkSerialHub::owe_forwarded_texts() {
    std::vector<std::uint8_t> nodes;
    {
        std::unique_lock<connect_mutex_t> connect_lock;
        if (tl_routing != this) connect_lock = get_connect_lock(false);
        app_utils::shared_lock lock(clients_mutex);
        for (const auto& entry : clients) nodes.push_back(entry.first);
    }
    for (const auto node : nodes) mark_unanswered(make_reply_id(node, ZelkPacketID_wrapper_t::AsciiProtocol));
}

std::vector<std::string> ZelkSerialHub::pop_ascii_command_replies() {
    return SerialPacketHandler::pop_ascii_command_replies(make_reply_id(0, ZelkPacketID_wrapper_t::AsciiProtocol));
}

bool ZelkSerialHub::update_firmware(std::string_view path, bool install, bool bootloader, bool check) {
    if (get_verbose()) log_line(make_string(HUB_FN, path, install, bootloader));
    return updater->update_firmware(path, install, bootloader, check);
}

void ZelkSerialHub::reboot() {
    if (get_verbose()) log_line(HUB_FN);
    updater->reboot();
}

void ZelkSerialHub::jump_to_bootloader(bootlink::BootKey key) {
    if (get_verbose()) log_line(make_string(HUB_FN, key));
    updater->jump_to_bootloader(key);
}

// ----------------------------------------------------------------- CAN bus

const ZelkSerialHub::bus_state_t& ZelkSerialHub::scan_zelk_can(bool with_name, bool with_version) {
    // Before the last scan's nodes are forgotten; a direct link has no bus and sends nothing.
    if (!has_direct_zelk_mc_connection()) refuse_request_at_pause();
    const auto connect_lock = get_connect_lock(false);
    scanned_zelk_nodes.clear();
    if (has_direct_zelk_mc_connection()) return scanned_zelk_nodes;

    const bytes request{id_byte(ZelkPacketID_wrapper_t::ScanBus)};
    const int reply_id = make_reply_id(0, ZelkPacketID_wrapper_t::ScanBus);
    const auto listen = [&] {
        std::vector<int> heard;
        send_bytes_wait_reply(
            request, &reply_id,
            [&heard](std::vector<std::byte> reply) {
                if (reply.size() < 2) ZELK_THROW("wrong message size:", reply);
                heard.push_back(to_int(reply[1]));
                return false;
            },
            -scan_quiet_time);
        std::sort(heard.begin(), heard.end());
        return heard;
    };
    auto found = listen();
    // A node that answered the last scan too late for it (a gateway that stood, a node busy
    // sending) answers it now, before its answer to this one: heard twice, like two nodes
    // with one id. When an id is heard more than once and more often than by the last scan,
    // the bus is asked once more, now that what was owed has come.
    const auto heard_late = [this](const std::vector<int>& ids) {
        for (auto it = ids.begin(); it != ids.end();) {
            const auto next = std::upper_bound(it, ids.end(), *it);
            const auto n = next - it;
            const auto before = std::equal_range(last_scan_found.begin(), last_scan_found.end(), *it);
            if (n > 1 && n > before.second - before.first) return true;
            it = next;
        }
        return false;
    };
    if (heard_late(found)) found = listen();
    last_scan_found = found;

    int next = 1;
    int same_as_gateway = 0;
    {
        app_utils::shared_lock lock(clients_mutex);
        for (const int f : found) {
            if (f == gateway_info.id) ++same_as_gateway;
            if (f == next) ++next;
            if (clients.contains(static_cast<std::uint8_t>(next))) ++next;
            if (next == gateway_info.id) ++next;
            scanned_zelk_nodes.push_back({static_cast<std::uint8_t>(f), {}, {}, CAN_Baudrate_wrapper_t::_1M});
        }
    }

    if (same_as_gateway == 1) {
        if (!id_auto_mapping)
            ZELK_THROW("An actuator has the same CAN ID as the gateway - update manually or use the Auto ID Mapping "
                       "feature.");
        if (next > max_node_id) ZELK_THROW("no free id found for remapping node id");
        const auto entry = std::find_if(scanned_zelk_nodes.begin(), scanned_zelk_nodes.end(),
                                        [this](const bus_node_info_t& n) { return n.id == gateway_info.id; });
        const std::uint8_t clashing = entry->id;
        if (get_verbose())
            log_line(make_string(HUB_FN, "remapping id", static_cast<int>(clashing), "to", next));
        // push_can_id renames the scan entry itself when it succeeds.
        push_can_id(clashing, static_cast<std::uint8_t>(next));
    } else if (same_as_gateway > 1) {
        std::vector<std::string> ids;
        for (const int f : found) ids.push_back(std::to_string(f));
        ZELK_THROW(same_as_gateway, "CAN ID collision detected - ", ids,
                   "remap CAN IDs by unplugging all and adding them back one-by-one.");
    }

    std::sort(scanned_zelk_nodes.begin(), scanned_zelk_nodes.end(),
              [](const bus_node_info_t& a, const bus_node_info_t& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < scanned_zelk_nodes.size(); ++i)
        if (scanned_zelk_nodes[i].id == scanned_zelk_nodes[i - 1].id)
            ZELK_THROW("CAN IDs are not unique - remap CAN IDs by unplugging all actuators with duplicated IDs and "
                       "adding them back / reconfiguring them one-by-one.");

    for (auto& node : scanned_zelk_nodes) {
        if (with_name) node.name = pull_node_name(node.id, true);
        if (with_version) node.version = version_info_t(pull_node_version(node.id, reply_timeout));
        node.baudrate = gateway_info.baudrate;
    }
    return scanned_zelk_nodes;
}

// The speed gains of a node (or of an actuator on its own link) and the gateway's version are
// answered at once and never sent unasked; a node's version stands in for its gains, and the
// gateway's CAN id for its version, when the request itself asks for those.
void ZelkSerialHub::settle_unanswered(std::span<const std::byte> request, int reply_id,
                                      std::chrono::milliseconds timeout) {
    const auto wrap = id_byte(ZelkPacketID_wrapper_t::GatewayWrap);
    const bool to_node = request.size() >= 3 && request[0] == wrap;
    bytes prefix;
    if (to_node) prefix = {wrap, request[1]};
    std::vector<bytes> asks;
    if (to_node || has_direct_zelk_mc_connection()) {
        asks = {bytes{id_byte(ZelkPacketID_wrapper_t::GetSpeedPID)}, bytes{id_byte(ZelkPacketID_wrapper_t::GetVersion)}};
    } else {
        asks = {bytes{id_byte(ZelkPacketID_wrapper_t::GetVersion)},
                bytes{id_byte(ZelkPacketID_wrapper_t::PullSingleParam), std::byte{1}, gw_can_id_index()}};
    }
    for (const auto& ask : asks) {
        bytes message = prefix;
        message.insert(message.end(), ask.begin(), ask.end());
        const int id = AsyncPacketHandler::to_reply_identifier(message);
        if (id == reply_id) continue;
        send_bytes_wait_reply(message, &id, timeout);
        return;
    }
}

void ZelkSerialHub::reset_scanned_zelk_nodes() { scanned_zelk_nodes.clear(); }

ZelkSerialHub::bus_state_t ZelkSerialHub::copy_scanned_zelk_nodes() const {
    std::unique_lock<connect_mutex_t> ids;
    if (tl_routing != this) ids = get_connect_lock(false);
    return scanned_zelk_nodes;
}

std::uint8_t ZelkSerialHub::pull_can_id() {
    const bytes request{id_byte(ZelkPacketID_wrapper_t::PullSingleParam), std::byte{1}, gw_can_id_index()};
    const auto reply = send_bytes_wait_reply(request, reply_timeout);
    gateway_info.id = static_cast<std::uint8_t>(reply_value(reply, "the gateway's CAN id request"));
    return gateway_info.id;
}

bool ZelkSerialHub::push_can_id(std::uint8_t new_id) {
    // Moves no client: on the read thread its reply wait is what refuses it.
    std::unique_lock<connect_mutex_t> ids;
    if (!reads_on_this_thread()) ids = get_connect_lock(false);
    for (const auto& node : scanned_zelk_nodes)
        if (node.id == new_id) ZELK_THROW("id", static_cast<int>(new_id), "is already assigned");
    const bytes request{id_byte(ZelkPacketID_wrapper_t::PushSingleParam), std::byte{1}, gw_can_id_index(),
                        std::byte{new_id}};
    if (!is_ok_reply(send_bytes_wait_reply(request, reply_timeout))) return false;
    gateway_info.id = new_id;
    return true;
}

bool ZelkSerialHub::push_can_id(comm::can::ControllerID old_id, comm::can::ControllerID new_id) {
    if (get_verbose()) log_line(make_string(HUB_FN, static_cast<int>(old_id), static_cast<int>(new_id)));
    const auto ids = lock_node_ids();
    check_new_node_id(new_id);

    const bytes new_style{id_byte(ZelkPacketID_wrapper_t::ScanBus), std::byte{old_id}, std::byte{new_id}};
    const int scan_reply_id = make_reply_id(0, ZelkPacketID_wrapper_t::ScanBus);
    const auto reply = send_packet_wait_reply(old_id, new_style, &scan_reply_id, reply_timeout);
    if (reply.size() != 2 || reply[1] != std::byte{new_id}) {
        log_line("    Falling back on old-style of setting can bus id");
        const bytes old_style{id_byte(ZelkPacketID_wrapper_t::PushSingleParam), std::byte{1}, node_can_id_index(),
                              std::byte{new_id}};
        // The node answers under its new id; on a direct link every answer has source 0.
        const int push_reply_id = make_reply_id(has_direct_zelk_mc_connection() ? 0 : new_id,
                                                ZelkPacketID_wrapper_t::PushSingleParam);
        if (!is_ok_reply(send_packet_wait_reply(old_id, old_style, &push_reply_id, reply_timeout))) return false;
    }
    node_id_changed(old_id, new_id);
    return true;
}

bool ZelkSerialHub::is_node_id(int id) { return id >= min_node_id && id <= max_node_id; }

std::unique_lock<ZelkSerialHub::connect_mutex_t> ZelkSerialHub::lock_node_ids() const {
    refuse_registry_change_on_reader();
    return get_connect_lock(false);
}

void ZelkSerialHub::check_new_node_id(std::uint8_t new_id, bool node_takes_it, bool client_moves) const {
    const int id = new_id;
    const auto ids = lock_node_ids();
    if (node_takes_it) {
        // The node could not be reached any more (the device refuses it too, answering from the
        // id it keeps).
        if (!is_node_id(id))
            ZELK_THROW("id", id, "cannot be given to a node: can_bus_id must be in",
                       std::to_string(min_node_id) + ".." + std::to_string(max_node_id));
        // Two nodes on one bus id both take what is sent to it.
        if (!has_direct_zelk_mc_connection()) {
            if (new_id == gateway_info.id) ZELK_THROW("id", id, "is already assigned to the gateway");
            for (const auto& node : scanned_zelk_nodes)
                if (node.id == new_id) ZELK_THROW("id", id, "is already assigned");
        }
    }
    // A registration moved there would replace the one it meets.
    if (client_moves && has_client(new_id)) ZELK_THROW("A client already exists for node id", id);
}

void ZelkSerialHub::node_id_changed(std::uint8_t old_id, std::uint8_t new_id) {
    const auto ids = lock_node_ids();
    for (auto& node : scanned_zelk_nodes) {
        if (node.id == old_id) {
            node.id = new_id;
            break;
        }
    }
    reassign_client_id(old_id, new_id);
}

CAN_Baudrate_wrapper_t::EnumType ZelkSerialHub::pull_can_baudrate() {
    // Before polling is suspended: a scope that an error ends leaves it off.
    refuse_request_at_pause();
    const PollingOffContext polling_off(*this);
    const bytes request{id_byte(ZelkPacketID_wrapper_t::PullSingleParam), std::byte{1}, gw_baudrate_index()};
    const auto reply = send_bytes_wait_reply(request, reply_timeout);
    gateway_info.baudrate = static_cast<CAN_Baudrate_wrapper_t::EnumType>(
        to_int(reply_value(reply, "the gateway's CAN bit rate request")));
    return gateway_info.baudrate;
}

bool ZelkSerialHub::push_can_baudrate(CAN_Baudrate_wrapper_t::EnumType baudrate) {
    const bytes request{id_byte(ZelkPacketID_wrapper_t::CanBaudrate), to_byte(static_cast<int>(baudrate))};
    if (!is_ok_reply(send_bytes_wait_reply(request, reply_timeout))) return false;
    gateway_info.baudrate = baudrate;
    return true;
}

const std::string& ZelkSerialHub::pull_name() {
    refuse_request_at_pause();
    const PollingOffContext polling_off(*this);
    const bytes request{id_byte(ZelkPacketID_wrapper_t::PullSingleParam), std::byte{1}, gw_name_index()};
    gateway_info.name = name_from_reply(send_bytes_wait_reply(request, reply_timeout));
    return gateway_info.name;
}

bool ZelkSerialHub::push_name(std::string_view name) {
    // A name too long is refused first, whatever the bench does: nothing would be sent.
    validate_name_size(name);
    refuse_request_at_pause();
    const PollingOffContext polling_off(*this);
    bytes request{id_byte(ZelkPacketID_wrapper_t::PushSingleParam), std::byte{1}, gw_name_index()};
    append_name(request, name);
    if (!is_ok_reply(send_bytes_wait_reply(request, reply_timeout))) return false;
    gateway_info.name = std::string(name);
    return true;
}

std::string ZelkSerialHub::pull_node_name(std::uint8_t node, bool from_persistent_memory) {
    // Before polling is suspended: a scope that an error ends leaves it off.
    auto request = make_message_buffer(node);
    refuse_request_at_pause();
    const PollingOffContext polling_off(*this);
    request.insert(request.end(), {id_byte(ZelkPacketID_wrapper_t::PullSingleParam),
                                   std::byte{from_persistent_memory ? std::uint8_t{1} : std::uint8_t{0}},
                                   node_name_index()});
    return name_from_reply(send_bytes_wait_reply(request, reply_timeout));
}

bool ZelkSerialHub::push_node_name(std::uint8_t node, std::string_view name, bool persistent) {
    // A name too long is refused first, whatever the bench does: nothing would be sent.
    validate_name_size(name);
    auto request = make_message_buffer(node);
    refuse_request_at_pause();
    const PollingOffContext polling_off(*this);
    request.insert(request.end(), {id_byte(ZelkPacketID_wrapper_t::PushSingleParam),
                                   std::byte{persistent ? std::uint8_t{1} : std::uint8_t{0}}, node_name_index()});
    append_name(request, name);
    if (!is_ok_reply(send_bytes_wait_reply(request, reply_timeout))) return false;
    // The scan rebuilds the list under the connect lock.
    const auto ids = get_connect_lock(false);
    for (auto& entry : scanned_zelk_nodes) {
        if (entry.id == node) {
            entry.name = std::string(name);
            break;
        }
    }
    return true;
}

void ZelkSerialHub::validate_name_size(std::string_view name) {
    if (name.size() > max_name_size)
        ZELK_THROW("name cannot exceed", max_name_size, "characters:\n\t", name, "\nhas", name.size(), "characters.");
}

}  // namespace zelk
