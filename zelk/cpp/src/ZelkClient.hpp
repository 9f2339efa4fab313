// ZelkClient.hpp
//   zelk::ZelkClient      the host's handle on one actuator: motion commands, single members,
//                         configuration transfer, state feed, samples and faults, through a
//                         gateway hub (direct link or USB-to-CAN gateway)
//   zelk::hfi_l_sample_t  one HFI plot point: cos and sin of its electrical angle, its value
//   zelk::pull_object     request and decoding of a masked record pull
// The client has no thread. The hub's read thread calls packet_reception_filter and the
// fault callback, its polling thread refresh_state; what those threads write (samples,
// states, HFI points, encoder readings, fault, times, feed settings) is kept under one lock
// and handed to callers as copies.
#pragma once

#include "ZelkAppUpdater.hpp"
#include "ZelkSerialHub.hpp"

#include <app_utils/circular_vector.hpp>
#include <app_utils/reflexio_view.hpp>
#include <common/version_utils.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/mc_sample.hpp>
#include <zelk/packet_id.hpp>
#include <zelk/zelk_mc_conf.hpp>
#include <zelk_mc/storage/bootlink_format.hpp>

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <app_utils/locks.hpp>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <thread>
#include <vector>

namespace zelk {

struct hfi_l_sample_t {
    float cos_angle = 0.0f;
    float sin_angle = 0.0f;
    int32_t value = 0;
};

// A sample collection that ended before the requested number of samples arrived; it
// carries those that did.
class SampleCollectionTimeout : public TimeoutException {
public:
    SampleCollectionTimeout(std::string location, size_t arrived, size_t requested,
                            circular_vector_t<mc_sample_t> samples);
    ~SampleCollectionTimeout() override;

    size_t arrived;
    size_t requested;
    circular_vector_t<mc_sample_t> samples;
};

class ZelkClient {
public:
    using conf_mask_t = std::bitset<zelk_mc_conf_t::member_count>;
    using state_mask_t = std::bitset<feed_state_t::member_count>;
    using fault_callback_t = std::function<void(FaultType_wrapper_t::EnumType)>;

    struct timed_state_t {
        second_t time{0.0f};
        feed_state_t state{};
    };
    struct fault_history_entry_t {
        std::chrono::system_clock::time_point time{};
        FaultType_wrapper_t::EnumType fault = FaultType_wrapper_t::NoFault;
    };

    // Pauses the state feed (and the hub's polling) for its scope; restores the feed after.
    class FeedOffContext {
    public:
        explicit FeedOffContext(ZelkClient& client);
        ~FeedOffContext() noexcept(false);
        FeedOffContext(FeedOffContext&& other) noexcept;
        FeedOffContext(const FeedOffContext&) = delete;
        FeedOffContext& operator=(const FeedOffContext&) = delete;
        FeedOffContext& operator=(FeedOffContext&&) = delete;

    private:
        ZelkSerialHub::PollingOffContext polling_off;
        ZelkClient* client;
        bool was_active = false;
        int uncaught_at_start = 0;
    };

    static constexpr uint8_t unassigned_id = 255;
    static constexpr size_t sample_capacity = 2000;
    static constexpr size_t state_capacity = 500;
    static constexpr size_t hfi_capacity = 1000;

    // ---- construction and identity (throws when the hub has a client for node_id already)
    ZelkClient(std::shared_ptr<ZelkSerialHub> hub, uint8_t node_id);
    explicit ZelkClient(uint8_t node_id);
    ~ZelkClient();
    ZelkClient(const ZelkClient&) = delete;
    ZelkClient& operator=(const ZelkClient&) = delete;
    // Takes the client out of its hub's registry: no packet, fault callback or state poll of
    // the hub's threads reaches it afterwards. The destructor does it first; an owner that
    // hands the end to another thread (the Python binding, for a client let go in a fault
    // callback) calls it where it lets the client go. Once only.
    void leave_hub();

    uint8_t get_node_id() const { return node_id.load(); }
    // The hub calls this when it moves the client to another node.
    void set_node_id(uint8_t id) { node_id.store(id); }
    bool is_zelk_id_assigned() const { return get_node_id() != unassigned_id; }
    const std::shared_ptr<ZelkSerialHub>& get_serial_hub() const { return hub_owner; }
    ZelkSerialHub& get_zelk_hub() { return hub; }
    bool has_direct_zelk_mc_connection() const;
    bool get_verbose() const;
    void set_verbose(bool on);
    int make_reply_id(uint8_t source, ZelkPacketID_wrapper_t::EnumType id) const;
    int make_reply_id(ZelkPacketID_wrapper_t::EnumType id) const;

    // ---- connection, names, versions
    bool connect();
    void disconnect(bool disable_auto_connect = true);
    bool is_connected() const;
    const std::string& get_connected_version() const { return connected_version; }
    version_info_t get_connected_app_info() const;
    std::string pull_version(std::chrono::milliseconds timeout);
    bool push_name(std::string_view name, bool persistent);
    const std::string& pull_name(bool from_persistent_memory);
    // The name the last pull_name stored (empty before); no traffic.
    const std::string& get_name() const { return node_name; }

    // ---- sending (wrapped for the gateway when the link is not direct)
    bool send_bytes(std::span<const std::byte> payload, std::chrono::milliseconds timeout);
    std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id,
                                                 std::chrono::milliseconds timeout);
    std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload,
                                                 std::chrono::milliseconds timeout);
    bool send_bytes_wait_ok(std::span<const std::byte> payload, const int* reply_id,
                            std::chrono::milliseconds timeout);
    bool send_bytes_wait_ok(std::span<const std::byte> payload, std::chrono::milliseconds timeout);
    void start_heartbeat_if_needed();

    // ---- motion commands: a non-zero duration asks for an acknowledgement (negative: no throw)
    bool command_dutycycle(dutycycle_t duty, std::chrono::milliseconds timeout);
    bool command_speed(rpm_t speed, std::chrono::milliseconds timeout);
    bool command_position(degree_t angle, std::chrono::milliseconds timeout);
    bool set_torque(newton_meter_t torque, std::chrono::milliseconds timeout);
    bool command_current(ampere_t current, std::chrono::milliseconds timeout);
    bool command_brake_current(ampere_t current, std::chrono::milliseconds timeout);
    bool stop(std::chrono::milliseconds timeout);
    bool release_motor(std::chrono::milliseconds timeout);

    // ---- single members
    bool push_position_zero(degree_t zero_position, bool store_to_flash);
    bool reset_position_zero(bool store_to_flash);
    bool push_multi_turn_position(bool use_multi_turn, bool store_to_flash);
    bool pull_multi_turn_position(bool stored);
    bool push_node_id(uint8_t new_id);
    bool zelk_has_volatile_changes();

    // ---- firmware and text commands
    void reboot();
    void jump_to_bootloader(bootlink::BootKey key);
    void reboot_in_dfu();
    bool update_firmware(std::string_view path, bool install, bool bootloader, bool check);
    std::vector<std::string> send_ascii_command(std::string_view text, std::chrono::milliseconds timeout);
    std::vector<std::string> pop_ascii_command_replies();
    bool run_encoder_offset_detection(std::chrono::milliseconds timeout);
    void calibrate_icmu_encoder(float, bool, bool);

    // ---- configuration transfer (caller's thread only)
    const zelk_mc_conf_t* zelk_configuration(bool stored) const { return onboard[stored].get(); }
    bool did_load_zelk_configuration(bool stored) const { return onboard[stored] != nullptr; }
    zelk_mc_conf_t& editor_configuration() { return editor_conf; }
    void load_editor_config(std::string_view path);
    const conf_mask_t& get_stale_mc_configuration_mask(bool stored) const { return stale[stored]; }
    bool has_stale_mc_configuration(bool stored, const conf_mask_t& mask) const;
    void invalidate_config_params(bool stored) { stale[stored].set(); }
    void pull_configuration(zelk_mc_conf_t& conf, bool stored, const conf_mask_t& mask);
    zelk_mc_conf_t pull_configuration(bool stored, const conf_mask_t& mask);
    void pull_zelk_configuration(bool stored, const conf_mask_t& mask);
    bool push_configuration(const zelk_mc_conf_t& conf, bool store_it, const conf_mask_t& mask);
    bool push_zelk_configuration(bool store_it);
    bool push_editor_configuration(bool store_it);
    void rebase_editor_configuration(bool stored, const conf_mask_t& mask);
    bool persist_zelk_local_configuration();
    bool clear_configuration();
    std::tuple<float, hertz_t, second_t> pull_speed_pid();
    std::tuple<float, hertz_t, second_t> pull_position_pid();
    bool push_speed_pid(float kp, hertz_t ki, second_t kd);
    bool push_position_pid(float kp, hertz_t ki, second_t kd);
    ampere_t pull_max_current();
    ampere_t pull_max_supply_current();
    bool push_max_current(ampere_t current);
    bool push_max_supply_current(ampere_t current);
    // Writes the view's members as YAML; throws with the path when the file cannot be written.
    std::string save_config(const reflexio::reflexio_view<const zelk_mc_conf_t>& view, std::string_view path) const;

    // ---- state feed and states
    bool configure_state_feed(hertz_t freq, const state_mask_t* mask);
    bool configure_state_feed(const state_mask_t& mask);
    bool configure_state_feed();
    bool stop_state_feed();
    void pull_feed_state_conf(hertz_t& freq, state_mask_t& mask);
    bool is_state_feed_active() const;
    hertz_t get_state_feed_freq() const;
    state_mask_t get_state_mask() const;
    void pull_state(reflexio::reflexio_view<feed_state_t>& view);
    reflexio::reflexio_fat_view<feed_state_t> pull_state(const state_mask_t* mask);
    void refresh_state();
    // Copies taken under the client's lock.
    feed_state_t get_latest_state() const;
    second_t get_latest_state_time() const;
    circular_vector_t<timed_state_t> collected_states() const;
    second_t feed_state_history() const;
    void set_feed_state_history(second_t history);
    void reset_states(size_t capacity);
    FeedOffContext make_feed_off_context() { return FeedOffContext(*this); }
    // Called by the hub's read thread for this node's unsolicited packets; true when taken.
    bool packet_reception_filter(std::span<const std::byte> payload);

    // ---- samples (copies)
    // Sends the request only; refused while a collection of this client runs.
    void collect_samples_async(const mc_sample_spec_t& spec, bool reset);
    // Requests and waits until every requested sample has arrived (a second collection waits
    // its turn); SampleCollectionTimeout when the guard ends it short: 10 s on the handler's
    // clock (a simulated device's clock when the handler follows one), or 10 s of real time
    // in which that clock did not move at all.
    circular_vector_t<mc_sample_t> collect_samples(const mc_sample_spec_t& spec, bool reset);
    circular_vector_t<mc_sample_t> collect_samples(int num_samples, int decimation);
    circular_vector_t<mc_sample_t> collected_samples() const;
    void clear_collected_samples();
    circular_vector_t<hfi_l_sample_t> get_hfi_samples() const;
    void clear_hfi_samples(size_t capacity);
    std::pair<std::vector<int16_t>, std::vector<int16_t>> get_raw_encoder_series() const;
    void clear_raw_encoder_series();

    // ---- faults
    FaultType_wrapper_t::EnumType pull_fault_state(std::chrono::milliseconds timeout);
    void set_current_fault(FaultType_wrapper_t::EnumType fault);
    bool is_in_fault_state() const;
    FaultType_wrapper_t::EnumType get_current_fault() const;
    FaultType_wrapper_t::EnumType get_latest_fault() const;
    std::vector<fault_history_entry_t> get_fault_history() const;
    void reset_fault_history();
    void set_on_fault_callback(const fault_callback_t& callback);

    // The samples the device sends for a request of `num_samples` (it caps 0 and
    // anything above its ring at the ring's size).
    static size_t expected_sample_count(int num_samples);

private:
    using lock_t = app_utils::lock_guard<app_utils::mutex>;
    // The polling thread runs refresh_state in its halves: the client is not used while the
    // reply is awaited.
    friend class ZelkSerialHub;
    static constexpr std::chrono::milliseconds state_poll_timeout{100};
    std::vector<std::byte> state_poll_request() const;
    void store_polled_state(std::span<const std::byte> reply);

    bool wrapped() const { return !has_direct_zelk_mc_connection(); }
    // Whether a request of this client has a node to go to: through a gateway a client
    // without one (255, which the gateway sends to every actuator on the bus) has none.
    bool addressable() const;
    // The node a request of this client goes to; refused (app_utils::Exception, nothing
    // sent) when it has none. Every request asks it before it changes anything.
    uint8_t request_node() const;
    std::vector<std::byte> envelope(std::span<const std::byte> payload) const;
    // On the actuator's own link: whether it runs with can_bus_id `id` now. The volatile copy
    // says so while its can_bus_id is current; otherwise the actuator is asked.
    bool runs_with_id(uint8_t id);
    bool send_motion(std::span<const std::byte> payload, std::chrono::milliseconds timeout);
    // What a motion command does before it sends: starts the heartbeat if needed, unless the
    // command waits for its answer on a paused bench (refused then, having started nothing).
    void begin_motion(std::chrono::milliseconds timeout);
    second_t now_seconds() const;
    bool feed_active_locked(second_t now) const ZELK_REQUIRES(data_mutex);
    void take_sample(std::span<const std::byte> body);
    void request_samples(const mc_sample_spec_t& spec, bool reset);
    // Whether `expected` samples of the current request arrived before the guard.
    bool wait_for_samples(size_t expected);
    struct request_samples_t {
        size_t arrived;  // since the request, whether kept or not
        circular_vector_t<mc_sample_t> samples;
    };
    // The samples of the running request, at most `expected` of them.
    request_samples_t samples_of_request(size_t expected) const;
    // Tells the device to stop sampling and sending (a collection given up).
    void stop_device_sampling() noexcept;
    // A collection that ends before its samples did: the device is told to stop, and the
    // next collection first lets the ones still on their way come (and drops them).
    void cut_collection() noexcept;
    // The identifier samples come under (with the node, through a gateway).
    int sample_reply_id() const;
    bool take_feed_state(std::span<const std::byte> body);
    void log_filter_error(const std::exception& e) const;
    void set_current_fault_locked(FaultType_wrapper_t::EnumType fault) ZELK_REQUIRES(data_mutex);
    void report_fault(FaultType_wrapper_t::EnumType fault);

    std::atomic<uint8_t> node_id;
    std::atomic<bool> left_hub{false};
    std::shared_ptr<ZelkSerialHub> hub_owner;
    ZelkSerialHub& hub;
    std::string connected_version;
    std::string node_name;

    // Configuration copies: index 0 the volatile copy, 1 the stored one.
    conf_mask_t stale[2];
    std::shared_ptr<zelk_mc_conf_t> onboard[2];
    zelk_mc_conf_t editor_conf{};

    // Set by a sample collection from its request to its end (under collection_mutex,
    // collection_cv notified when it ends): the count of arrivals belongs to one request.
    app_utils::mutex collection_mutex{app_utils::lock_rank::collection};
    std::condition_variable collection_cv;
    bool collecting ZELK_GUARDED_BY(collection_mutex) = false;
    // Threads waiting for that end: on a clock with turns they go on where it ended.
    host_wait::handoff collection_ended;
    struct collection_turn_t;

    // Guards everything below up to the fault callback.
    mutable app_utils::mutex data_mutex{app_utils::lock_rank::client_data};
    circular_vector_t<mc_sample_t> samples ZELK_GUARDED_BY(data_mutex){sample_capacity};
    bool sample_reset ZELK_GUARDED_BY(data_mutex) = true;
    size_t samples_since_request ZELK_GUARDED_BY(data_mutex) = 0;
    hertz_t feed_freq ZELK_GUARDED_BY(data_mutex){50.0f};
    state_mask_t state_mask ZELK_GUARDED_BY(data_mutex);
    second_t latest_state_time ZELK_GUARDED_BY(data_mutex){0.0f};
    second_t last_feed_time ZELK_GUARDED_BY(data_mutex){0.0f};
    bool feed_seen ZELK_GUARDED_BY(data_mutex) = false;
    circular_vector_t<timed_state_t> states ZELK_GUARDED_BY(data_mutex){state_capacity};
    std::vector<int16_t> raw_encoder_a ZELK_GUARDED_BY(data_mutex);
    std::vector<int16_t> raw_encoder_b ZELK_GUARDED_BY(data_mutex);
    circular_vector_t<hfi_l_sample_t> hfi_samples ZELK_GUARDED_BY(data_mutex){hfi_capacity};
    FaultType_wrapper_t::EnumType current_fault ZELK_GUARDED_BY(data_mutex) = FaultType_wrapper_t::NoFault;
    std::vector<fault_history_entry_t> fault_history ZELK_GUARDED_BY(data_mutex);
    std::shared_ptr<const fault_callback_t> fault_callback ZELK_GUARDED_BY(data_mutex);

    ZelkAppUpdater updater;
};

// Sends [id, *stored?, 17 mask bytes when any bit is set] and decodes the reply's members
// under `mask` into `object`; an empty reply leaves it untouched.
template <class T, class Mask>
void pull_object(ZelkClient& client, ZelkPacketID_wrapper_t::EnumType id, std::chrono::milliseconds timeout,
                 T& object, const Mask& mask, const bool* stored);

}  // namespace zelk
