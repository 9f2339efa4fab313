// Construction, its clock, verbosity, identifiers and statistics.
#include "zelk_comm/packet_handler_parts.hpp"

namespace zelk {

using namespace std::chrono_literals;

// ----------------------------------------------------------------- construction, clock

AsyncPacketHandler::AsyncPacketHandler(receive_fn on_receive_)
    : main_thread_id(std::this_thread::get_id()) {
    if (on_receive_) on_receive = std::make_shared<const receive_fn>(std::move(on_receive_));
    set_time_source(std::make_shared<const TimeSource>());
}

AsyncPacketHandler::~AsyncPacketHandler() {
    app_utils::lock_order::ends_outside_locks("a packet handler ends");
    retire_from_process_end();
    // The loops use this object: they are joined whoever destroys it.
    const app_utils::cancel::shield to_the_end;
    store(on_receive, {});
    try {
        reset_polling();
        set_auto_connect(false);
        // A derived class should have disconnected; never leave a running loop behind.
        stop_background_thread();
        join_left_loops();
    } catch (const std::exception& e) {
        app_utils::BlockIndent(app_utils::make_string(PACKET_FN, "failed:", e.what()), false);
    }
}


std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::clock() const { return load(time_source); }

void AsyncPacketHandler::set_time_source(std::shared_ptr<const TimeSourceInterface> source) {
    // The clock replaced may be the last owner of its simulation, whose end takes the
    // simulation's locks and joins its threads: it goes outside every lock of ours, after the
    // connect lock when this thread holds that.
    std::shared_ptr<const void> replaced;
    // A script thread that connects to a device on a clock with turns follows that clock from
    // here: what it sends and the loops it starts happen at exact times of it.
    if (!is_own_thread()) host_wait::act_in_turn(*source);
    const auto now = source->time_now();
    {
        app_utils::lock_guard lock(state_mutex);
        if (turns_of(*source)) last_bench = source;
        const bool other_loop =
            background_thread && background_running && background_thread->get_id() != std::this_thread::get_id();
        // The loop follows the old clock no more: a hold placed for it there that it never
        // acted on (the clock was swapped again before its turn) would stand for ever.
        if (other_loop && time_source && time_source != source)
            host_wait::let_go_for(*time_source, background_thread->get_id());
        replaced = std::exchange(time_source, std::move(source));
        time_start = now;
        // A read loop that outlived the link (its error closed it) reads the new one from the
        // clock's time now, as a loop started here would, not from whenever it next looks.
        // Under the lock: a loop that ends meanwhile lets this hold go with the new clock.
        if (other_loop) host_wait::follows_from_here(*time_source, background_thread->get_id(), hold_rank::reader);
    }
    replaced = connect_mutex.drop_when_free(std::move(replaced));
    app_utils::lock_guard lock(rx_queue_mutex);
    last_loop_time = now;
    reader_turns.restart_locked(now);
    ++clock_generation;
}

std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::get_time_source() const { return clock(); }

AsyncPacketHandler::time_point AsyncPacketHandler::time_now() const { return clock()->time_now(); }

std::chrono::microseconds AsyncPacketHandler::time_since_start() const {
    std::shared_ptr<const TimeSourceInterface> source;
    time_point start;
    {
        app_utils::lock_guard lock(state_mutex);
        source = time_source;
        start = time_start;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(source->time_now() - start);
}

void AsyncPacketHandler::reset_time_start() {
    const auto now = time_now();
    app_utils::lock_guard lock(state_mutex);
    time_start = now;
}

bool AsyncPacketHandler::is_on_main_thread() const { return std::this_thread::get_id() == main_thread_id; }

bool AsyncPacketHandler::is_own_thread() const { return tl_loop_owner == this; }

void AsyncPacketHandler::log(const std::string& line) const { app_utils::BlockIndent(line, false); }

// ----------------------------------------------------------------- verbosity

void AsyncPacketHandler::set_verbose(bool on) { set_verbosity_level(on ? verbosity_t::all() : verbosity_t{}); }

void AsyncPacketHandler::set_verbosity_level(const verbosity_t& level) { verbosity_bits = level.bits(); }

AsyncPacketHandler::verbosity_t AsyncPacketHandler::get_verbosity_level() const {
    return verbosity_t::from_bits(verbosity_bits.load());
}

bool AsyncPacketHandler::get_verbose() const {
    const auto level = verbosity_t::from_bits(verbosity_bits.load(std::memory_order_relaxed));
    if (is_on_main_thread()) return level.any();
    return level.test(AsyncPacketHandlerVerbosityLevel_wrapper_t::BACKGROUND_THREAD);
}

// ----------------------------------------------------------------- identifiers

int AsyncPacketHandler::to_reply_identifier(const std::span<const std::byte>& payload) const {
    auto copy = payload;
    return to_reply_identifier(copy, false);
}

int AsyncPacketHandler::to_reply_identifier(std::span<const std::byte>& payload, bool) const {
    if (payload.empty()) ZELK_THROW();
    return std::to_integer<int>(payload[0]);
}

std::string AsyncPacketHandler::packet_id_to_str(uint8_t packet_id) const { return std::to_string(packet_id); }

std::string AsyncPacketHandler::source_id_to_str(uint8_t source_id) const { return std::to_string(source_id); }

std::string AsyncPacketHandler::reply_id_to_str(int reply_id) const {
    std::string text;
    if (static_cast<unsigned>(reply_id) >> 16)
        text = packet_id_to_str(static_cast<uint8_t>(extract_packet_id(reply_id >> 16) & 0xFF));
    text += packet_id_to_str(static_cast<uint8_t>(extract_packet_id(reply_id) & 0xFF));
    const auto source = static_cast<uint8_t>(extract_source_id(reply_id) & 0xFF);
    if (source != 0) {
        text += '[';
        text += source_id_to_str(source);
        text += ']';
    }
    return text;
}

// ----------------------------------------------------------------- statistics

std::unordered_map<int, size_t> AsyncPacketHandler::sent_stats() const {
    app_utils::lock_guard lock(rx_queue_mutex);
    return sent_counts;
}

std::unordered_map<int, size_t> AsyncPacketHandler::received_stats() const {
    app_utils::lock_guard lock(rx_queue_mutex);
    return received_counts;
}

void AsyncPacketHandler::clear_sent_stats() {
    app_utils::lock_guard lock(rx_queue_mutex);
    sent_counts.clear();
}

void AsyncPacketHandler::clear_received_stats() {
    app_utils::lock_guard lock(rx_queue_mutex);
    received_counts.clear();
    dropped_counts.clear();
}

std::unordered_map<int, size_t> AsyncPacketHandler::dropped_stats() const {
    app_utils::lock_guard lock(rx_queue_mutex);
    return dropped_counts;
}

float AsyncPacketHandler::receive_rate_read_reset(int reply_id) {
    const auto now = time_now();
    app_utils::lock_guard lock(rx_queue_mutex);
    auto& record = receive_rates[reply_id];
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - record.last_reading).count();
    // Within the same millisecond there is no rate yet; keep counting.
    if (ms <= 0) return 0.0f;
    const float rate = static_cast<float>(record.bytes * 1000) / static_cast<float>(ms);
    record.bytes = 0;
    record.last_reading = now;
    return rate;
}

void AsyncPacketHandler::print_received_stats() const { print_counts(received_stats()); }

void AsyncPacketHandler::print_sent_stats() const { print_counts(sent_stats()); }

// Both lists share one header, sent counts included.
void AsyncPacketHandler::print_counts(const std::unordered_map<int, size_t>& counts) const {
    log(app_utils::make_string("Received stats @", time_since_start()));
    for (const auto& [id, n] : counts) log(app_utils::make_string(reply_id_to_str(id), n));
}

void AsyncPacketHandler::print_comm_stats() const {
    const auto sent = sent_stats();
    const auto received = received_stats();
    log(app_utils::make_string("tx/rx stats @", time_since_start()));
    for (const auto& [id, n] : sent) {
        const auto r = received.find(id);
        log(app_utils::make_string(reply_id_to_str(id), n, "/", r == received.end() ? size_t{0} : r->second));
    }
    for (const auto& [id, n] : received)
        if (!sent.contains(id)) log(app_utils::make_string(reply_id_to_str(id), 0, "/", n));
}

}  // namespace zelk
