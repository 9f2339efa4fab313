#pragma once
// ZelkSerialHub.hpp
//   zelk::ZelkSerialHub   the one serial link to an actuator, or to a USB-to-CAN gateway with
//                         actuators behind it, shared by the actuator clients (ZelkClient):
//                         gateway envelope [34, node, packet], routing of unsolicited packets
//                         to the client of their node, heartbeat, state polling, the CAN node
//                         scan, node and gateway ids, names and bit rate, versions, firmware.
//
// Threads: callers' threads; the read thread of the packet handler runs the receive callback
// (route_packet_to_client) and the heartbeat; the polling thread runs refresh_all_client_states.
// Locks: the registry of clients changes under the connect lock and, exclusively, under
// clients_mutex; the read and polling threads take clients_mutex shared, only to find a client
// and mark it in use (use_mutex). Order: connect lock, then clients_mutex, then use_mutex. A
// client let go on the read thread is removed under clients_mutex alone.
#include "SerialPacketHandler.hpp"
#include "ZelkAppUpdater.hpp"

#include <common/version_utils.hpp>
#include <units/core.hpp>
#include <zelk/packet_id.hpp>
#include <zelk/smart_enums.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <app_utils/locks.hpp>

#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace comm::can {
// A node id on the CAN bus.
using ControllerID = std::uint8_t;
}  // namespace comm::can

namespace zelk {

class ZelkClient;

// An error of a client's fault callback (the script's own code) on the read thread. Unlike
// a bad packet it is not dropped: the hub lets the cause through, so the link ends and the
// next caller gets that very error.
struct fault_callback_error : std::exception {
    explicit fault_callback_error(std::exception_ptr cause) : cause(std::move(cause)) {}
    const char* what() const noexcept override { return "fault callback failed"; }
    std::exception_ptr cause;
};

class ZelkSerialHub : public SerialPacketHandler {
public:
    struct bus_node_info_t {
        std::uint8_t id = 0;
        std::string name;
        version_info_t version;
        CAN_Baudrate_wrapper_t::EnumType baudrate = CAN_Baudrate_wrapper_t::_1M;
    };
    using bus_state_t = std::vector<bus_node_info_t>;

    // Stops the heartbeat for its scope; restarts it when the scope ends normally.
    class HeartbeatOffContext {
    public:
        explicit HeartbeatOffContext(ZelkSerialHub& hub);
        HeartbeatOffContext(HeartbeatOffContext&& other) noexcept;
        HeartbeatOffContext(const HeartbeatOffContext&) = delete;
        HeartbeatOffContext& operator=(const HeartbeatOffContext&) = delete;
        HeartbeatOffContext& operator=(HeartbeatOffContext&&) = delete;
        ~HeartbeatOffContext();

    private:
        ZelkSerialHub& hub;
        bool was_running;
        int exceptions_at_start;
    };

    // Stops state polling for its scope; restarts it (same period) when the scope ends normally.
    class PollingOffContext {
    public:
        explicit PollingOffContext(ZelkSerialHub& hub);
        PollingOffContext(PollingOffContext&& other) noexcept;
        PollingOffContext(const PollingOffContext&) = delete;
        PollingOffContext& operator=(const PollingOffContext&) = delete;
        PollingOffContext& operator=(PollingOffContext&&) = delete;
        ~PollingOffContext();

    private:
        ZelkSerialHub& hub;
        bool was_running;
        int exceptions_at_start;
    };

    static constexpr std::uint8_t gateway_wrap_id = ZelkPacketID_wrapper_t::GatewayWrap;
    static constexpr std::uint16_t zelk_usb_vendor_id = 0xF055;
    static constexpr std::string_view app_version_prefix = "zelk_mc|zelk_gw|zelk_gateway";
    static constexpr std::chrono::milliseconds heartbeat_period{100};
    // The device's receive buffer holds 511 bytes of frame: payload plus 6.
    static constexpr std::size_t max_packet_size = 505;
    static constexpr std::size_t max_name_size = 32;

    explicit ZelkSerialHub(const std::string& port = {});
    // A class derived from the hub disconnects in its own destructor too: the read thread
    // calls virtual functions until then.
    ~ZelkSerialHub() override;

    static std::vector<PortInfo> list_zelk_ports();
    bool has_direct_zelk_mc_connection() const;
    std::string_view get_app_version_prefix() const override { return app_version_prefix; }

    // ---- packets
    // [34, node] through a gateway, empty on a direct link: the caller appends the packet.
    // Node 255, which a gateway sends to every node, is refused: the hub's requests for a node
    // wait for that node's answer. Bytes sent as they are (send_bytes) go as written.
    std::vector<std::byte> make_message_buffer(std::uint8_t node) const;
    // The reply starts with the inner packet id; a null reply_id is derived from what is sent.
    std::vector<std::byte> send_packet_wait_reply(std::uint8_t node, std::span<const std::byte> packet,
                                                  const int* reply_id, std::chrono::milliseconds timeout);
    std::vector<std::byte> send_packet_wait_reply(std::uint8_t node, std::span<const std::byte> packet,
                                                  std::chrono::milliseconds timeout);
    using AsyncPacketHandler::to_reply_identifier;
    int to_reply_identifier(std::span<const std::byte>& packet, bool strip) const override;
    void validate_message_pre_send(std::span<const std::byte> packet) const override;
    std::string packet_id_to_str(std::uint8_t packet_id) const override;
    using AsyncPacketHandler::received_queue_size;
    // Packets of that id from source 0 (the connected device itself) waiting in their queue.
    std::size_t received_queue_size(ZelkPacketID_wrapper_t::EnumType packet_id) const;

    // ---- clients (registered by their constructor, removed by their destructor)
    void register_client(ZelkClient* client);
    void unregister_client(ZelkClient* client);
    void reassign_client_id(std::uint8_t old_id, std::uint8_t new_id);
    bool has_client(std::uint8_t node) const;
    std::size_t num_registered_clients() const;
    // Unsolicited packets dropped because they were malformed or their client refused them
    // with an error.
    std::size_t get_dropped_packet_count() const { return dropped_packets.load(); }

    // ---- heartbeat and polling
    // Virtual, like activate_state_polling: the off scopes restart through them.
    virtual void start_heartbeat();
    void stop_heartbeat();
    bool has_heartbeat() const;
    void send_one_heartbeat();
    void set_auto_heartbeat(bool on) { auto_heartbeat = on; }
    bool get_auto_heartbeat() const { return auto_heartbeat; }
    HeartbeatOffContext make_heartbeat_off_context();

    // A null period keeps the current one.
    virtual void activate_state_polling(const std::chrono::milliseconds* period = nullptr);
    void deactivate_state_polling();
    bool has_state_polling() const;
    using AsyncPacketHandler::set_polling_period;
    // Truncated toward zero to whole milliseconds.
    void set_polling_period(units::unit<units::time::milliseconds_, float, units::linear_scale> period);
    PollingOffContext make_polling_off_context();

    // ---- versions, ASCII commands, firmware
    using SerialPacketHandler::pull_version;
    std::string pull_version(std::chrono::milliseconds timeout) override;
    std::string pull_node_version(source_id_t node, std::chrono::milliseconds timeout);
    // Firmware 1.0.0 or later.
    static bool is_zelk_mc_version_compatible(std::string_view version, bool throw_if_not);
    bool is_connected_version_compatible(bool throw_if_not);
    version_info_t get_connected_app_info() const;
    using SerialPacketHandler::send_ascii_command;
    // Node -1: the connected device itself, unwrapped.
    std::vector<std::string> send_ascii_command(std::string_view text, std::chrono::milliseconds timeout, int node);
    using SerialPacketHandler::pop_ascii_command_replies;
    std::vector<std::string> pop_ascii_command_replies();
    bool update_firmware(std::string_view path, bool install, bool bootloader, bool check);
    void reboot();
    void jump_to_bootloader(bootlink::BootKey key);

    // ---- CAN bus: scan, ids, names, bit rate
    const bus_state_t& scan_zelk_can(bool with_name, bool with_version);
    // The list itself: a scan rebuilds it, and a re-id or a push of a new id moves its entries,
    // under lock_node_ids(), which a thread reads it under while others may change ids.
    const bus_state_t& get_scanned_zelk_nodes() const { return scanned_zelk_nodes; }
    // A copy, taken under that lock (in a fault callback without it, as has_client).
    bus_state_t copy_scanned_zelk_nodes() const;
    void reset_scanned_zelk_nodes();
    void set_id_auto_mapping(bool on) { id_auto_mapping = on; }
    bool get_id_auto_mapping() const { return id_auto_mapping; }
    const bus_node_info_t& get_gateway_info() const { return gateway_info; }
    std::uint8_t get_node_id() const { return gateway_info.id; }
    CAN_Baudrate_wrapper_t::EnumType get_node_baudrate() const { return gateway_info.baudrate; }

    // The gateway's own id.
    std::uint8_t pull_can_id();
    bool push_can_id(std::uint8_t new_id);
    // Gives node old_id the id new_id and moves its client along.
    bool push_can_id(comm::can::ControllerID old_id, comm::can::ControllerID new_id);
    // The ids a node can be given: 0 is nobody, 255 the CAN broadcast.
    static bool is_node_id(int id);
    // Keeps the ids the hub knows as they are (the scan's list, the gateway's id, the clients'
    // registrations; it is the connect lock, under which a scan rebuilds the list): a new id is
    // checked, sent and followed under it, so that no scan, re-id or new client comes between.
    // Refused (app_utils::Exception) on the read thread, where a connect holding it may wait
    // for that very thread.
    std::unique_lock<connect_mutex_t> lock_node_ids() const;
    // What giving a node the id new_id asks first, however the id is sent (a re-id, or a
    // configuration that carries it), refused (app_utils::Exception) before anything is sent.
    // Where the node takes an id it does not hold: an id outside 1..127 and, on a gateway's
    // bus, the gateway's id and one a scanned node holds (a link to one actuator has no bus:
    // the gateway an earlier link had is not on it). Where a client's registration moves to
    // new_id: one a client holds.
    void check_new_node_id(std::uint8_t new_id, bool node_takes_it = true, bool client_moves = true) const;
    // Node old_id took the id new_id: its scan entry and its client follow.
    void node_id_changed(std::uint8_t old_id, std::uint8_t new_id);
    CAN_Baudrate_wrapper_t::EnumType pull_can_baudrate();
    bool push_can_baudrate(CAN_Baudrate_wrapper_t::EnumType baudrate);
    // The gateway's name.
    const std::string& pull_name();
    bool push_name(std::string_view name);
    std::string pull_node_name(std::uint8_t node, bool from_persistent_memory);
    bool push_node_name(std::uint8_t node, std::string_view name, bool persistent);
    static void validate_name_size(std::string_view name);

protected:
    bool connect_impl() override;
    void disconnect_impl() override;
    // Drops a wrapped packet too short to name its source and packet id.
    void process_impl(const std::byte* data, std::size_t size) override;

    // The receive callback: hands an unsolicited packet to the client of its source node.
    bool route_packet_to_client(std::span<const std::byte> packet);
    // Asks the device the request goes to for something it answers at once and waits for it.
    void settle_unanswered(std::span<const std::byte> request, int reply_id,
                           std::chrono::milliseconds timeout) override;
    // The polling function: every registered client refreshes its state.
    void refresh_all_client_states();

private:
    // Node 255 through a gateway: every node on the bus. Refused (app_utils::Exception).
    void refuse_broadcast(std::uint8_t node) const;
    // Registering and renumbering on the read thread are refused; a client let go there (in a
    // fault callback) unregisters at once, waiting for no thread that may wait for this one.
    void refuse_registry_change_on_reader() const;
    // A client's code that the read thread (a packet, a fault callback) or the polling thread
    // (a state request or a polled state) runs outside clients_mutex: the client is in use by
    // that thread until it ends. Only a registered client is taken; true when it was.
    template <class Fn>
    bool use_if_registered(ZelkClient* client, Fn&& fn);
    void end_use(const ZelkClient* client);
    struct use_end_t {
        ZelkSerialHub& hub;
        const ZelkClient* client;
        ~use_end_t() { hub.end_use(client); }
    };
    // Removes the client and waits until no other thread uses it.
    void erase_client(const ZelkClient* client);
    // Text the gateway does not know itself goes on to its default node, whose answer comes
    // under that node's text identifier, maybe after the gateway's own answer ended the
    // command: the next text command of each client's node settles first what comes late.
    void owe_forwarded_texts();
    std::atomic<bool> auto_heartbeat{true};
    std::atomic<bool> id_auto_mapping{true};
    bus_node_info_t gateway_info;
    bus_state_t scanned_zelk_nodes;
    std::unordered_map<std::uint8_t, ZelkClient*> clients ZELK_GUARDED_BY(clients_mutex);
    std::unique_ptr<ZelkAppUpdater> updater;

    mutable app_utils::shared_mutex clients_mutex{app_utils::lock_rank::clients};
    // The clients in use and by which thread (use_cv notified as a use ends).
    app_utils::mutex use_mutex ZELK_ACQUIRED_AFTER(clients_mutex){app_utils::lock_rank::client_use};
    std::condition_variable use_cv;
    std::vector<std::pair<const ZelkClient*, std::thread::id>> in_use ZELK_GUARDED_BY(use_mutex);
    std::atomic<std::size_t> dropped_packets{0};
    // The ids the last scan heard, sorted (connect lock).
    std::vector<int> last_scan_found;
};

}  // namespace zelk
