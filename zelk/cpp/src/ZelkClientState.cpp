// ZelkClient: the receiving side. State feed and polled states, samples, HFI points, raw
// encoder readings and faults; what the hub's threads store is kept under data_mutex.
#include "ZelkClient.hpp"

#include "ZelkClientInternal.hpp"

#include <app_utils/cancel.hpp>
#include <host_clock/host_wait.hpp>
#include <host_clock/turn_table.hpp>
#include <app_utils/serial_buffer.hpp>
#include <zelk_comm/buffer.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

namespace zelk {

using namespace std::chrono_literals;
using ID = ZelkPacketID_wrapper_t;

namespace {

constexpr auto feed_timeout = 100ms;
// How long a sample collection may take on the handler's clock.
constexpr auto sample_guard = 10s;
constexpr float min_feed_threshold_s = 0.1f;

size_t feed_index_of_fault() {
    static const size_t i = member_index(&feed_state_t::fault);
    return i;
}

// Whatever the callback throws leaves the reception filter as a fault_callback_error, which
// the hub does not drop as a bad packet.
void call_fault_callback(const std::shared_ptr<const ZelkClient::fault_callback_t>& callback,
                         FaultType_wrapper_t::EnumType fault) {
    if (!callback || !*callback) return;
    try {
        (*callback)(fault);
    } catch (...) {
        throw fault_callback_error(std::current_exception());
    }
}

std::array<std::byte, 3> state_mask_bytes(const ZelkClient::state_mask_t& mask) {
    std::array<std::byte, 3> out{};
    app_utils::serial::to_bytes(out.data(), mask);
    return out;
}

}  // namespace

// ------------------------------------------------------------------ feed-off scope

ZelkClient::FeedOffContext::FeedOffContext(ZelkClient& c)
    : polling_off(c.hub), client(&c), uncaught_at_start(std::uncaught_exceptions()) {
    was_active = client->is_state_feed_active();
    if (was_active) client->stop_state_feed();
}

ZelkClient::FeedOffContext::FeedOffContext(FeedOffContext&& other) noexcept
    : polling_off(std::move(other.polling_off)),
      client(std::exchange(other.client, nullptr)),
      was_active(std::exchange(other.was_active, false)),
      uncaught_at_start(other.uncaught_at_start) {}

ZelkClient::FeedOffContext::~FeedOffContext() noexcept(false) {
    if (!client || !was_active) return;
    if (std::uncaught_exceptions() > uncaught_at_start) {
        // The failure on its way out says more than a failed restore.
        try {
            client->configure_state_feed();
        } catch (const std::exception&) {
        }
        return;
    }
    client->configure_state_feed();
}

// ------------------------------------------------------------------ times

second_t ZelkClient::now_seconds() const {
    return second_t(static_cast<float>(hub.time_since_start().count()) / 1e6f);
}

bool ZelkClient::feed_active_locked(second_t now) const {
    // Before the first feed state nothing says a feed runs.
    if (!feed_seen) return false;
    const float f = static_cast<float>(feed_freq);
    const float threshold = f <= 0.0f ? min_feed_threshold_s : std::max(min_feed_threshold_s, 1.0f / f);
    return static_cast<float>(now) - static_cast<float>(last_feed_time) <= threshold;
}

bool ZelkClient::is_state_feed_active() const {
    const auto now = now_seconds();
    lock_t lock(data_mutex);
    return feed_active_locked(now);
}

hertz_t ZelkClient::get_state_feed_freq() const {
    lock_t lock(data_mutex);
    return feed_freq;
}

ZelkClient::state_mask_t ZelkClient::get_state_mask() const {
    lock_t lock(data_mutex);
    return state_mask;
}

// ------------------------------------------------------------------ feed configuration

bool ZelkClient::configure_state_feed(hertz_t freq, const state_mask_t* mask) {
    (void)request_node();
    // Before polling is suspended: a scope that ends by an error leaves it off.
    hub.refuse_request_at_pause();
    auto polling_off = hub.make_polling_off_context();
    if (mask) {
        const auto payload = make_buffer(false, ID::ConfigureStateUpload, 0.0f, state_mask_bytes(*mask));
        if (!send_bytes_wait_ok(payload, feed_timeout)) return false;
        lock_t lock(data_mutex);
        state_mask = *mask;
    }
    hertz_t to_send = freq;
    if (!(static_cast<float>(freq) >= 0.0f) && is_state_feed_active()) to_send = get_state_feed_freq();
    if (!send_bytes_wait_ok(make_buffer(false, ID::ConfigureStateUpload, to_send), feed_timeout)) return false;
    if (static_cast<float>(freq) > 0.0f) {
        lock_t lock(data_mutex);
        feed_freq = freq;
    }
    return true;
}

bool ZelkClient::configure_state_feed(const state_mask_t& mask) { return configure_state_feed(hertz_t(-1.0f), &mask); }

bool ZelkClient::configure_state_feed() {
    const auto mask = get_state_mask();
    return configure_state_feed(get_state_feed_freq(), &mask);
}

bool ZelkClient::stop_state_feed() { return configure_state_feed(hertz_t(0.0f), nullptr); }

void ZelkClient::pull_feed_state_conf(hertz_t& freq, state_mask_t& mask) {
    const auto reply = send_bytes_wait_reply(make_buffer(false, ID::ConfigureStateUpload), feed_timeout);
    if (reply.size() < 5) ZELK_THROW("feed configuration reply too short:", reply.size(), "bytes");
    buffer::BufferReader in(reply);
    in.increment_index(1);
    freq = hertz_t(in.read<float>());
    mask.reset();
    const size_t mask_bytes = std::min<size_t>(reply.size() - 5, 3);
    for (size_t i = 0; i < mask.size() && i / 8 < mask_bytes; ++i)
        if ((std::to_integer<unsigned>(reply[5 + i / 8]) >> (i % 8)) & 1u) mask.set(i);
    app_utils::BlockIndent(mask.to_string(), false);
}

// ------------------------------------------------------------------ states

void ZelkClient::pull_state(reflexio::reflexio_view<feed_state_t>& view) {
    const auto reply = send_bytes_wait_reply(make_buffer(false, ID::GetState), feed_timeout);
    if (reply.empty()) return;
    reflexio::from_bytes(std::span<const std::byte>(reply).subspan(1), *view.object, view.mask);
}

reflexio::reflexio_fat_view<feed_state_t> ZelkClient::pull_state(const state_mask_t* mask) {
    reflexio::reflexio_fat_view<feed_state_t> view(feed_state_t{}, mask ? *mask : get_state_mask());
    pull_state(view);
    return view;
}

std::vector<std::byte> ZelkClient::state_poll_request() const { return envelope(make_buffer(false, ID::GetState)); }

void ZelkClient::refresh_state() {
    store_polled_state(
        static_cast<AsyncPacketHandler&>(hub).send_bytes_wait_reply(state_poll_request(), nullptr, -state_poll_timeout));
}

void ZelkClient::store_polled_state(std::span<const std::byte> reply) {
    if (reply.empty()) return;
    feed_state_t state{};
    if (reply.size() > 1) {
        try {
            reflexio::from_bytes(std::span<const std::byte>(reply).subspan(1), state, get_state_mask());
        } catch (const reflexio::PartialDeserializationException&) {
        }
    }
    const auto now = now_seconds();
    lock_t lock(data_mutex);
    states.emplace_back(timed_state_t{now, state});
    latest_state_time = now;
}

feed_state_t ZelkClient::get_latest_state() const {
    lock_t lock(data_mutex);
    return states.empty() ? feed_state_t{} : states.back().state;
}

second_t ZelkClient::get_latest_state_time() const {
    lock_t lock(data_mutex);
    return latest_state_time;
}

circular_vector_t<ZelkClient::timed_state_t> ZelkClient::collected_states() const {
    lock_t lock(data_mutex);
    return states;
}

second_t ZelkClient::feed_state_history() const {
    lock_t lock(data_mutex);
    return second_t(static_cast<float>(states.capacity()) / static_cast<float>(feed_freq));
}

void ZelkClient::set_feed_state_history(second_t history) {
    const float entries = static_cast<float>(history) * static_cast<float>(get_state_feed_freq());
    reset_states(entries > 0.0f ? static_cast<size_t>(entries) : 0);
}

void ZelkClient::reset_states(size_t capacity) {
    lock_t lock(data_mutex);
    if (capacity > 0)
        states.reset(capacity);
    else
        states.clear();
}

// ------------------------------------------------------------------ reception

bool ZelkClient::packet_reception_filter(std::span<const std::byte> payload) {
    if (payload.empty()) return false;
    const auto body = payload.subspan(1);
    switch (std::to_integer<uint8_t>(payload[0])) {
        case ID::CollectSamples:
            take_sample(body);
            return true;
        case ID::FaultFeed: {
            buffer::BufferReader in(body);
            if (in.read<uint8_t>() != 5) return false;
            report_fault(in.read<FaultType_wrapper_t::EnumType>());
            return true;
        }
        case ID::PlotData: {
            buffer::BufferReader in(body);
            const auto k = in.read<uint8_t>();
            const auto v = in.read<int32_t>();
            // As many points as the actuator takes per revolution for this setting.
            const auto points = 8u << hfi_setting_of(editor_conf.hfi_samples);
            const double angle = double(k) * 2.0 * std::numbers::pi / double(points);
            lock_t lock(data_mutex);
            hfi_samples.emplace_back(hfi_l_sample_t{float(std::cos(angle)), float(std::sin(angle)), v});
            return false;
        }
        case ID::GetState:
            return take_feed_state(body);
        case ID::IcmuRawData: {
            buffer::BufferReader in(body);
            const auto a = in.read<int16_t>();
            const auto b = in.read<int16_t>();
            lock_t lock(data_mutex);
            raw_encoder_a.push_back(a);
            raw_encoder_b.push_back(b);
            return true;
        }
        default:
            return false;
    }
}

void ZelkClient::take_sample(std::span<const std::byte> body) {
    lock_t lock(data_mutex);
    if (sample_reset) {
        sample_reset = false;
        samples.clear();
    }
    auto& sample = samples.emplace_back(mc_sample_t{});
    ++samples_since_request;
    // A short sample stays stored as far as it came; the error goes to the read thread.
    reflexio::from_bytes(body, sample);
}

void ZelkClient::log_filter_error(const std::exception& e) const {
    if (get_verbose())
        app_utils::BlockIndent(app_utils::make_string("zelk::ZelkClient::packet_reception_filter", e.what()), false);
}

bool ZelkClient::take_feed_state(std::span<const std::byte> body) {
    if (hub.has_state_polling()) return false;
    if (body.empty()) return true;
    feed_state_t state{};
    const auto mask = get_state_mask();
    try {
        reflexio::from_bytes(body, state, mask);
    } catch (const reflexio::PartialDeserializationException& e) {
        log_filter_error(e);
    } catch (const reflexio::CorruptedDeserializationException& e) {
        log_filter_error(e);
        return true;
    }
    const bool has_fault = !mask.test(feed_index_of_fault());
    const auto now = now_seconds();
    std::shared_ptr<const fault_callback_t> callback;
    FaultType_wrapper_t::EnumType fault = FaultType_wrapper_t::NoFault;
    {
        lock_t lock(data_mutex);
        if (has_fault) {
            set_current_fault_locked(state.fault);
            fault = current_fault;
            callback = fault_callback;
        }
        if (!states.empty() && static_cast<float>(now) > static_cast<float>(states.back().time) +
                                                              static_cast<float>(states.capacity()) /
                                                                  static_cast<float>(feed_freq))
            states.clear();
        states.emplace_back(timed_state_t{now, state});
        latest_state_time = now;
        last_feed_time = now;
        feed_seen = true;
    }
    call_fault_callback(callback, fault);
    return true;
}

// ------------------------------------------------------------------ samples

size_t ZelkClient::expected_sample_count(int num_samples) {
    return num_samples <= 0 || num_samples > int(sample_capacity) ? sample_capacity : size_t(num_samples);
}

SampleCollectionTimeout::SampleCollectionTimeout(std::string location, size_t arrived_, size_t requested_,
                                                 circular_vector_t<mc_sample_t> samples_)
    : TimeoutException(std::move(location), "sample collection ended short: only", arrived_, "of", requested_,
                       "samples arrived"),
      arrived(arrived_), requested(requested_), samples(std::move(samples_)) {}

SampleCollectionTimeout::~SampleCollectionTimeout() = default;

// One collection's turn, from its request to its end, given back however it ends.
struct ZelkClient::collection_turn_t {
    ZelkClient& client;
    // Waits for the turn; a caller that may give up is asked every 50 ms meanwhile. The running
    // collection needs the clock to move: a caller that follows it gives its turn up meanwhile.
    explicit collection_turn_t(ZelkClient& c) : client(c) {
        std::shared_ptr<const TimeSourceInterface> before;  // dropped after the lock
        host_wait::wait ended(host_wait::waits_for::handover(client.collection_ended));
        app_utils::unique_lock lock(client.collection_mutex);
        // Under the lock: the end of the running collection lets the clock go when nobody waits.
        before = client.collection_ended.set_clock(client.hub.get_time_source());
        ended.on(lock, client.collection_cv, [&]() ZELK_REQUIRES(client.collection_mutex) { return !client.collecting; });
        client.collecting = true;
    }
    collection_turn_t(ZelkClient& c, std::try_to_lock_t) : client(c) {
        app_utils::lock_guard lock(client.collection_mutex);
        if (client.collecting) ZELK_THROW("a sample collection is already running on this client");
        client.collecting = true;
    }
    ~collection_turn_t() {
        std::shared_ptr<const TimeSourceInterface> before, gone;  // dropped after the lock
        {
            app_utils::lock_guard lock(client.collection_mutex);
            client.collecting = false;
            try {
                // Those waiting go on where this one ended, on a clock with turns.
                before = client.collection_ended.set_clock(client.hub.get_time_source());
                client.collection_ended.hand_over();
                // A client the script keeps past its bench's teardown does not keep that bench.
                gone = client.collection_ended.let_clock_go();
            } catch (...) {
                // They go on where the clock stands.
            }
        }
        client.collection_cv.notify_all();
    }
    collection_turn_t(const collection_turn_t&) = delete;
    collection_turn_t& operator=(const collection_turn_t&) = delete;
};

void ZelkClient::collect_samples_async(const mc_sample_spec_t& spec, bool reset) {
    const collection_turn_t turn(*this, std::try_to_lock);
    request_samples(spec, reset);
}

void ZelkClient::request_samples(const mc_sample_spec_t& spec, bool reset) {
    ZELK_CLIENT_LOG(spec.mode, spec.num_samples, int(spec.decimation), spec.send_mode);
    auto& handler = static_cast<AsyncPacketHandler&>(hub);
    const auto request = envelope(app_utils::serial::make_buffer(ID::CollectSamples, spec));
    const int id = sample_reply_id();
    // The settling and the feed's pause below wait for the device: refused at a pause before
    // either (a request that waits for its samples is refused before its turn).
    if (handler.is_unanswered(id) || is_state_feed_active()) handler.refuse_request_at_pause();
    // Samples carry no request number: those of a cut collection still on their way would
    // count for this one. The device may even be sending still (the stop of a collection cut
    // by a lost link never reached it): stop it, then let what it sent come first, dropped.
    if (handler.is_unanswered(id)) stop_device_sampling();
    handler.settle_before_request(request, id);
    FeedOffContext feed_off(*this);
    {
        lock_t lock(data_mutex);
        sample_reset = reset;
        samples_since_request = 0;
    }
    handler.send_bytes(request, nullptr);
}

int ZelkClient::sample_reply_id() const {
    const std::byte id{ID::CollectSamples};
    return static_cast<const AsyncPacketHandler&>(hub).to_reply_identifier(envelope({&id, 1}));
}

void ZelkClient::cut_collection() noexcept {
    try {
        static_cast<AsyncPacketHandler&>(hub).mark_unanswered(sample_reply_id(), true);
    } catch (...) {
        // out of memory: the next collection goes without settling
    }
    stop_device_sampling();
}

void ZelkClient::stop_device_sampling() noexcept {
    try {
        mc_sample_spec_t off{};
        off.mode = SamplingMode::Off;
        off.send_mode = SampleSendMode::NoSend;
        send_bytes(app_utils::serial::make_buffer(ID::CollectSamples, off), 0ms);
    } catch (...) {
        // the link may be gone: then nothing more arrives anyway
    }
}

ZelkClient::request_samples_t ZelkClient::samples_of_request(size_t expected) const {
    lock_t lock(data_mutex);
    // While the ring still waits for its reset, what it holds is an earlier request's. More
    // than asked for (a sample of an earlier run still on its way when this one was asked
    // for, or one that came while the waiter woke up): the newest of them.
    const size_t own = sample_reset ? 0 : std::min(samples_since_request, samples.size());
    const size_t keep = std::min(own, expected);
    request_samples_t result{samples_since_request, circular_vector_t<mc_sample_t>(sample_capacity)};
    for (size_t i = samples.size() - keep; i < samples.size(); ++i) result.samples.emplace_back(samples[i]);
    return result;
}

bool ZelkClient::wait_for_samples(size_t expected) {
    const auto arrived = [this, expected] {
        lock_t lock(data_mutex);
        return samples_since_request >= expected;
    };
    // The guard runs on the handler's clock: a simulated device that waits for this host
    // (it holds the device's clock) takes as long as it needs, and a slow machine only
    // makes the collection slower. A clock that stands still for a whole real-time guard
    // (a paused simulation) ends it too.
    const auto clock = hub.get_time_source();
    const auto limit = clock->time_now() + sample_guard;
    hub.wait_for_reply_by_read_time([&](auto read_up_to) { return arrived() || read_up_to >= limit; },
                                    AsyncPacketHandler::default_reply_timeout);
    return arrived();
}

circular_vector_t<mc_sample_t> ZelkClient::collect_samples(const mc_sample_spec_t& spec, bool reset) {
    hub.refuse_request_at_pause();
    // A second collection waits its turn: the arrivals of two requests cannot be told apart.
    const collection_turn_t turn(*this);
    request_samples(spec, reset);
    // Only the samples of this request count: the earlier ones are still there until the
    // first new one arrives.
    const size_t expected = spec.send_mode == SampleSendMode::NoSend ? 0 : expected_sample_count(spec.num_samples);
    bool complete = false;
    try {
        complete = wait_for_samples(expected);
    } catch (const app_utils::cancel::cancelled&) {
        // Ctrl-C: the stop leaves where the clock stands. Its turn there may come only after
        // another script thread that the script's handler is yet to release.
        const host_wait::cancel_cleanup at_once;
        cut_collection();
        throw;
    } catch (...) {
        // Given up, or the link went: the rest may still come.
        cut_collection();
        throw;
    }
    // One look at the ring decides: the count, the verdict and the samples agree.
    auto result = samples_of_request(expected);
    if (!complete && result.arrived < expected) {
        cut_collection();
        throw SampleCollectionTimeout(ZELK_STACK_INFO(), result.arrived, expected, std::move(result.samples));
    }
    return std::move(result.samples);
}

circular_vector_t<mc_sample_t> ZelkClient::collect_samples(int num_samples, int decimation) {
    if (num_samples < 0 || num_samples > int(sample_capacity))
        ZELK_THROW("number of samples must be in [0,", sample_capacity, "] (0 for all), got", num_samples);
    if (decimation < 0 || decimation > 255) ZELK_THROW("decimation must be in [0, 255], got", decimation);
    mc_sample_spec_t spec{};
    spec.mode = SamplingMode::Immediate;
    spec.num_samples = static_cast<int16_t>(num_samples);
    spec.decimation = static_cast<uint8_t>(decimation);
    spec.send_mode = SampleSendMode::ASAP;
    return collect_samples(spec, true);
}

circular_vector_t<mc_sample_t> ZelkClient::collected_samples() const {
    lock_t lock(data_mutex);
    return samples;
}

void ZelkClient::clear_collected_samples() {
    lock_t lock(data_mutex);
    samples.clear();
}

circular_vector_t<hfi_l_sample_t> ZelkClient::get_hfi_samples() const {
    lock_t lock(data_mutex);
    return hfi_samples;
}

void ZelkClient::clear_hfi_samples(size_t capacity) {
    lock_t lock(data_mutex);
    if (capacity > 0)
        hfi_samples.reset(capacity);
    else
        hfi_samples.clear();
}

std::pair<std::vector<int16_t>, std::vector<int16_t>> ZelkClient::get_raw_encoder_series() const {
    lock_t lock(data_mutex);
    return {raw_encoder_a, raw_encoder_b};
}

void ZelkClient::clear_raw_encoder_series() {
    lock_t lock(data_mutex);
    raw_encoder_a.clear();
    raw_encoder_b.clear();
}

// ------------------------------------------------------------------ faults

void ZelkClient::set_current_fault_locked(FaultType_wrapper_t::EnumType fault) {
    if (fault != FaultType_wrapper_t::NoFault && fault != current_fault)
        fault_history.push_back(fault_history_entry_t{
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(hub.time_now()), fault});
    current_fault = fault;
}

void ZelkClient::set_current_fault(FaultType_wrapper_t::EnumType fault) {
    lock_t lock(data_mutex);
    set_current_fault_locked(fault);
}

void ZelkClient::report_fault(FaultType_wrapper_t::EnumType fault) {
    std::shared_ptr<const fault_callback_t> callback;
    {
        lock_t lock(data_mutex);
        set_current_fault_locked(fault);
        fault = current_fault;
        callback = fault_callback;
    }
    // Outside the lock: the callback may read the client.
    call_fault_callback(callback, fault);
}

FaultType_wrapper_t::EnumType ZelkClient::pull_fault_state(std::chrono::milliseconds timeout) {
    const auto reply = send_bytes_wait_reply(make_buffer(false, ID::FaultFeed, uint8_t{3}), timeout);
    if (reply.size() != 3) ZELK_THROW(reply.size(), "!=", 3);
    const auto fault = static_cast<FaultType_wrapper_t::EnumType>(std::to_integer<uint8_t>(reply[2]));
    set_current_fault(fault);
    return fault;
}

bool ZelkClient::is_in_fault_state() const { return get_current_fault() != FaultType_wrapper_t::NoFault; }

FaultType_wrapper_t::EnumType ZelkClient::get_current_fault() const {
    lock_t lock(data_mutex);
    return current_fault;
}

FaultType_wrapper_t::EnumType ZelkClient::get_latest_fault() const {
    lock_t lock(data_mutex);
    return fault_history.empty() ? FaultType_wrapper_t::NoFault : fault_history.back().fault;
}

std::vector<ZelkClient::fault_history_entry_t> ZelkClient::get_fault_history() const {
    lock_t lock(data_mutex);
    return fault_history;
}

void ZelkClient::reset_fault_history() {
    lock_t lock(data_mutex);
    fault_history.clear();
}

void ZelkClient::set_on_fault_callback(const fault_callback_t& callback) {
    auto stored = callback ? std::make_shared<const fault_callback_t>(callback) : nullptr;
    lock_t lock(data_mutex);
    fault_callback = std::move(stored);
}

}  // namespace zelk
