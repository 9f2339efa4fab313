// The read loop (its turns, the heartbeat, errors) and the state polling loop.
#include "zelk_comm/packet_handler_parts.hpp"

#include <app_utils/trace.hpp>

namespace zelk {

using namespace std::chrono_literals;

// ----------------------------------------------------------------- background thread

void AsyncPacketHandler::start_background_thread(bool wait) {
    if (get_verbose()) log(PACKET_FN);
    join_left_loops();
    {
        app_utils::lock_guard lock(state_mutex);
        if (background_thread) ZELK_THROW("requested background thread start while it's already running");
        spawn_background_locked();
    }
    if (wait) wait_background_thread(1);
}

void AsyncPacketHandler::spawn_background_locked() {
    background_running = true;
    background_thread = spawn_loop(&AsyncPacketHandler::background_loop);
    // Following from the clock's time now, whenever the thread itself gets to run.
    host_wait::follows_from_here(*time_source, background_thread->get_id(), hold_rank::reader);
}

void AsyncPacketHandler::wait_background_thread(size_t iterations) {
    size_t expected = 0;
    if (!background_countdown.compare_exchange_strong(expected, iterations))
        ZELK_THROW("background check downcounter in use:", expected);
    // Clock sleeps that keep the caller's turn on purpose: the loop's iterations are what it
    // waits for, and they take their turns behind it. Not cancelled: a few iterations of our
    // own loop are short, and the connect that waits here must not be left half made.
    const app_utils::cancel::shield short_wait;
    const std::stop_token* stop = is_own_thread() ? tl_loop_stop : nullptr;
    try {
        while (background_countdown > 0) {
            if (!background_running || !has_background_thread()) {
                background_countdown = 0;  // no loop left to count down
                break;
            }
            if (!stop) {
                clock()->sleep_for(idle_step);
                continue;
            }
            // A loop of ours connecting (auto-connect) waits for a pause's resume here: its stop ends that.
            const auto source = clock();
            const std::function<bool()> stopping = [stop, &source] { return loop_stops(*stop, *source); };
            source->sleep_for(idle_step, stopping);
            if (stopping()) throw app_utils::cancel::cancelled();
        }
    } catch (...) {
        // A bench paused where no host runs it on: the next wait counts afresh.
        background_countdown = 0;
        throw;
    }
}

void AsyncPacketHandler::stop_background_thread() {
    if (get_verbose()) log(PACKET_FN);
    std::unique_ptr<std::jthread> thread;
    {
        app_utils::lock_guard lock(state_mutex);
        // Refused before the loop is told anything: told to stop, it would read no more, and
        // the caller (a fault callback) returns into a loop that ends.
        if (background_thread && background_thread->get_id() == std::this_thread::get_id())
            ZELK_THROW("this should not be called from the thread it's trying to stop");
        background_running = false;
        if (!background_thread) return;
        thread = std::move(background_thread);
    }
    join_thread(std::move(thread));
}

void AsyncPacketHandler::refuse_stopping_own_loop() const {
    app_utils::lock_guard lock(state_mutex);
    const auto me = std::this_thread::get_id();
    if ((background_thread && background_thread->get_id() == me) || (polling_thread && polling_thread->get_id() == me))
        ZELK_THROW("this should not be called from the thread it's trying to stop");
}

void AsyncPacketHandler::start_background_thread_if_needed(bool wait) {
    std::unique_ptr<std::jthread> finished;
    {
        app_utils::lock_guard lock(state_mutex);
        if (background_thread && !background_running) {
            if (background_thread->get_id() == std::this_thread::get_id()) return;
            finished = std::move(background_thread);
        }
    }
    join_thread(std::move(finished));
    join_left_loops();
    bool started = false;
    if (needs_background_thread()) {
        app_utils::lock_guard lock(state_mutex);
        if (!background_thread) {
            spawn_background_locked();
            started = true;
        }
    }
    if (started && get_verbose()) log(app_utils::make_string(PACKET_FN, "started"));
    if (started && wait) wait_background_thread(1);
}

void AsyncPacketHandler::stop_background_thread_if_not_needed() {
    if (has_background_thread() && !needs_background_thread()) stop_background_thread();
}

bool AsyncPacketHandler::has_background_thread() const {
    app_utils::lock_guard lock(state_mutex);
    return background_thread && background_thread->joinable();
}

bool AsyncPacketHandler::needs_background_thread() const { return has_run_in_loop_func() || do_read(); }

bool AsyncPacketHandler::read_once() {
    thread_local std::vector<std::byte> bytes;
    bytes.clear();
    if (const auto generation = connection_generation.load(); generation != decoder_generation) {
        clear_rx_buffer();
        decoder_generation = generation;
    }
    read_once_impl(bytes);
    for (const auto b : bytes) {
        app_utils::unique_lock lock(stats_mutex);
        decoder_stats_lock = &lock;
        struct forget_t {
            app_utils::unique_lock<app_utils::mutex>*& slot;
            ~forget_t() { slot = nullptr; }
        } forget{decoder_stats_lock};
        process_byte(b);
    }
    return !bytes.empty();
}

AsyncPacketHandler::rx_tx_stats_t AsyncPacketHandler::get_rx_tx_stats() const {
    app_utils::lock_guard lock(stats_mutex);
    return stats;
}

void AsyncPacketHandler::reset_rx_tx_stats() {
    app_utils::lock_guard lock(stats_mutex);
    stats = rx_tx_stats_t{};
}

bool AsyncPacketHandler::send_packet(const std::byte* data, size_t size) {
    if (!send_frame(data, size)) return false;
    app_utils::lock_guard lock(stats_mutex);
    ++stats.num_tx_packets;
    return true;
}

void AsyncPacketHandler::check_sendable(std::span<const std::byte> payload) {
    if (payload.empty() || payload.size() > max_frame_payload)
        ZELK_THROW("cannot send a payload of", payload.size(), "bytes: a frame holds 1 to", max_frame_payload,
                   "bytes");
}

void AsyncPacketHandler::setRunInLoop(const std::function<void()>& fn, std::chrono::milliseconds period) {
    if (!fn) {
        store(run_in_loop, {});
        return;
    }
    store(run_in_loop, std::make_shared<const run_in_loop_t>(run_in_loop_t{fn, period, time_now()}));
    start_background_thread_if_needed(true);
}

bool AsyncPacketHandler::has_run_in_loop_func() const { return load(run_in_loop) != nullptr; }

void AsyncPacketHandler::wait_for_input(const TimeSourceInterface& source, time_point until,
                                        const std::function<bool()>& stop) {
    sleep_for_rest(source, until, stop);
}

void AsyncPacketHandler::background_loop(std::stop_token stop) {
    tl_loop_owner = this;
    app_utils::trace::name_thread("reader");
    host_wait::reads_for(reader_key(), &reader_turns);
    tl_loop_stop = &stop;
    set_thread_hold_rank(hold_rank::reader);
    host_wait::ride_along();
    if (get_verbose()) log(app_utils::make_string(PACKET_FN, "start"));
    const std::function<bool()> stopping = [this, &stop] { return !background_running || stop.stop_requested(); };
    // On a clock with turns (a simulated device that does not track real time) this loop
    // takes a turn every idle step: it reads what the device sent by then, runs the
    // heartbeat and hands out replies at exactly that time, however long this thread waits
    // for a processor.
    std::shared_ptr<const TimeSourceInterface> held;  // the clock with turns it follows
    time_point next_turn{};
    const auto let_go = [&held] {
        if (held) host_wait::let_go(*held);
        held.reset();
    };
    while (background_running && !stop.stop_requested()) {
        try {
            // Read before the clock: a swap after this shows in the generation.
            const uint64_t generation = clock_generation.load();
            std::shared_ptr<const TimeSourceInterface> source;
            std::shared_ptr<const run_in_loop_t> loop_fn;
            {
                app_utils::lock_guard lock(state_mutex);
                source = time_source;
                loop_fn = run_in_loop;
            }
            if (held && held != source) let_go();
            if (do_read() && turns_of(*source)) {
                if (held != source) {
                    held = source;
                    host_wait::act_in_turn(*source, &stopping);
                } else {
                    host_wait::sleep_in_turn(*source, next_turn, &stopping);
                }
                if (!stopping()) next_turn = holding_turn(*source, source->time_now(), generation, stop, loop_fn);
            } else {
                let_go();
                // Everything the link delivered up to this time is read below, before waiters
                // judge their time-outs by it.
                auto now = source->time_now();
                if (do_read()) {
                    const bool got = read_once();
                    if (!got) wait_for_input(*source, now + idle_step, stopping);
                    if (loop_fn && run_in_loop_allowed()) {
                        const auto t = source->time_now();
                        if (t - loop_fn->last_run > loop_fn->period) {
                            loop_fn->last_run = t;
                            loop_fn->fn();
                        }
                    }
                } else {
                    if (!is_connected() && auto_connect) {
                        // Link lost with auto-connect on: wake the auto-connect thread.
                        app_utils::lock_guard lock(auto_connect_mutex);
                        auto_connect_cv.notify_all();
                    }
                    // Nothing to read: on the wall clock. A connect may place this loop's first
                    // turn on the device's clock meanwhile, which a sleep on that clock would
                    // wait behind for ever.
                    if (turns_of(*source)) std::this_thread::sleep_for(idle_step);
                    else source->sleep_for(idle_step, stopping);
                    now = source->time_now();
                }
                app_utils::lock_guard lock(rx_queue_mutex);
                // The old clock's time would end every wait on the new one at once.
                if (clock_generation.load() == generation) last_loop_time = now;
            }
        } catch (const std::exception& e) {
            handle_background_error(e);
        } catch (...) {
            handle_background_error(std::runtime_error("unknown error in background thread"));
        }
        // Never below 0: a waiter that gave up sets it to 0 meanwhile.
        for (size_t n = background_countdown.load(); n > 0 && !background_countdown.compare_exchange_weak(n, n - 1);) {
        }
        // Every waiter re-checks its time-out after every iteration, traffic or not.
        rx_queue_cv.notify_all();
    }
    let_go();
    rx_queue_cv.notify_all();
    if (get_verbose()) log(app_utils::make_string(PACKET_FN, "exit"));
}

AsyncPacketHandler::time_point AsyncPacketHandler::holding_turn(const TimeSourceInterface& source, time_point now,
                                                                uint64_t generation, const std::stop_token& stop,
                                                                const std::shared_ptr<const run_in_loop_t>& loop_fn) {
    // A reply is queued, and its waiter woken, as soon as it is decoded: a wait that ends on
    // it ends at this turn's time, also before the turn is handed out whole.
    struct under_way_t {
        AsyncPacketHandler& self;
        under_way_t(AsyncPacketHandler& s, time_point at, uint64_t generation) : self(s) {
            app_utils::lock_guard lock(self.rx_queue_mutex);
            if (self.clock_generation.load() == generation) self.reader_turns.reading_locked(at);
        }
        ~under_way_t() {  // also when the read failed
            app_utils::lock_guard lock(self.rx_queue_mutex);
            self.reader_turns.read_locked();
        }
        under_way_t(const under_way_t&) = delete;
        under_way_t& operator=(const under_way_t&) = delete;
    } reading(*this, now, generation);
    try {
        const bool got = read_once();
        ZELK_TRACE("read_turn", "",
                   std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count(), got);
        if (loop_fn && run_in_loop_allowed() && now - loop_fn->last_run > loop_fn->period) {
            loop_fn->last_run = now;
            loop_fn->fn();
        }
    } catch (const std::exception& e) {
        // Its error (a fault callback's) closes the link in this turn, and the turn is handed
        // out as any other: the waits it ends hold the clock here before the loop lets it go.
        handle_background_error(e);
    } catch (...) {
        handle_background_error(std::runtime_error("unknown error in background thread"));
    }
    app_utils::trace::hook(app_utils::trace::point::reader_turn);
    app_utils::unique_lock lock(rx_queue_mutex);
    if (clock_generation.load() == generation) last_loop_time = now;
    rx_queue_cv.notify_all();
    reader_turns.hand_out(lock, now, source, [&] { return !background_running || stop.stop_requested(); });
    return now + idle_step;
}

void AsyncPacketHandler::handle_background_error(const std::exception& e) {
    if (get_verbose()) log(app_utils::make_string(PACKET_FN, "exception caught - disconnecting", e.what()));
    // A packet whose handling failed would otherwise be decoded and handed out again by
    // the next byte; the link is being closed, so nothing pending is worth keeping.
    clear_rx_buffer();
    if (!needs_background_thread()) {
        if (get_verbose()) log(app_utils::make_string(PACKET_FN, "stopping"));
        background_running = false;
        auto_connect = false;
    }
    // Stored before the link closes: whoever sees it closed finds the error waiting.
    {
        app_utils::lock_guard lock(state_mutex);
        background_exception = std::current_exception();
        background_failed = true;
    }
    {
        std::unique_lock lock(connect_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            try {
                disconnect_impl();
            } catch (...) {
            }
            link_closed();
        }
    }
    // Waiters see the closed link before the polling thread is joined. A waiter that looked
    // before the close waited for it: every waiter ends with the lost link, and the error stays
    // for the next sender. Only where the link stays open (a connect or a scan holds it: the
    // device hung up during its version check) does the waiter take the error itself.
    {
        app_utils::lock_guard lock(rx_queue_mutex);
        reader_left_link_open = do_read();
        rx_queue_cv.notify_all();
    }
    if (is_polling()) stop_polling_thread();
}

void AsyncPacketHandler::process_background_thread_exception() {
    std::exception_ptr error;
    {
        app_utils::lock_guard lock(state_mutex);
        error = std::exchange(background_exception, nullptr);
        background_failed = false;
        reader_left_link_open = false;
    }
    if (error) std::rethrow_exception(error);
}

// ----------------------------------------------------------------- polling thread

void AsyncPacketHandler::set_polling(std::function<void()> fn) {
    if (get_verbose()) log(PACKET_FN);
    store(polling_function, fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
    if (is_connected()) start_polling_thread();
}

void AsyncPacketHandler::start_polling_thread() {
    if (get_verbose()) log(PACKET_FN);
    app_utils::lock_guard polling(polling_mutex);
    std::unique_ptr<std::jthread> ended;
    {
        app_utils::lock_guard lock(state_mutex);
        // a loop that found no function has ended; it is replaced, not mistaken for a poller
        if (polling_thread && polling_thread_done) ended = std::move(polling_thread);
    }
    join_thread(std::move(ended));
    join_left_loops();
    app_utils::lock_guard lock(state_mutex);
    if (!polling_thread) {
        polling_thread_done = false;
        polling_thread = spawn_loop(&AsyncPacketHandler::polling_loop);
        // Its first poll comes at the clock's time now, whenever the thread gets to run.
        host_wait::follows_from_here(*time_source, polling_thread->get_id(), hold_rank::poller);
    }
}

void AsyncPacketHandler::stop_polling_thread() {
    if (get_verbose()) log(PACKET_FN);
    app_utils::lock_guard polling(polling_mutex);
    std::shared_ptr<const std::function<void()>> fn;
    std::unique_ptr<std::jthread> thread;
    {
        app_utils::lock_guard lock(state_mutex);
        if (polling_thread && polling_thread->get_id() == std::this_thread::get_id())
            ZELK_THROW("this should not be called from the thread it's trying to stop");
        fn = std::exchange(polling_function, nullptr);
        thread = std::move(polling_thread);
    }
    join_thread(std::move(thread));
    app_utils::lock_guard lock(state_mutex);
    if (!polling_function) polling_function = std::move(fn);  // unless replaced meanwhile
}

void AsyncPacketHandler::reset_polling() {
    if (get_verbose()) log(PACKET_FN);
    app_utils::lock_guard polling(polling_mutex);
    std::shared_ptr<const std::function<void()>> fn;
    std::unique_ptr<std::jthread> thread;
    {
        app_utils::lock_guard lock(state_mutex);
        fn = std::exchange(polling_function, nullptr);
        thread = std::move(polling_thread);
    }
    join_thread(std::move(thread));
}

bool AsyncPacketHandler::has_polling() const { return load(polling_function) != nullptr; }

bool AsyncPacketHandler::is_polling() const {
    app_utils::lock_guard lock(state_mutex);
    return polling_thread != nullptr && !polling_thread_done;
}

std::chrono::microseconds AsyncPacketHandler::get_polling_acquisition_time() const {
    app_utils::lock_guard lock(state_mutex);
    if (polling_acquisition_times.empty()) return 0us;
    const auto sum = std::accumulate(polling_acquisition_times.begin(), polling_acquisition_times.end(), 0us);
    return sum / static_cast<int64_t>(polling_acquisition_times.size());
}

void AsyncPacketHandler::polling_loop(std::stop_token stop) {
    tl_loop_owner = this;
    app_utils::trace::name_thread("poller");
    tl_loop_stop = &stop;
    set_thread_hold_rank(hold_rank::poller);
    host_wait::ride_along();
    const std::function<bool()> stopping = [this, &stop] { return stop.stop_requested() || !has_polling(); };
    // On a clock with turns each poll runs at its due time: its requests leave then, and its
    // reply waits give the turn up until the replies are there.
    std::shared_ptr<const TimeSourceInterface> held;  // the clock with turns it follows
    const auto let_go = [&held] {
        if (held) host_wait::let_go(*held);
        held.reset();
    };
    while (!stop.stop_requested()) {
        const auto fn = load(polling_function);
        if (!fn) break;
        const auto source = clock();
        if (held != source) {
            let_go();
            if (turns_of(*source)) {
                held = source;
                host_wait::act_in_turn(*source, &stopping);
                // Stopped before its turn: its poll was due after the stopper's turn there
                // (by rank), so it never comes, whenever this thread got to run.
                if (stopping()) {
                    let_go();
                    continue;
                }
            }
        }
        const auto period = polling_period.load();
        const auto t0 = source->time_now();
        const auto start = source->time_now();
        app_utils::trace::hook(app_utils::trace::point::poll);
        try {
            (*fn)();
        } catch (const std::exception& e) {
            // A failed poll must not end the process; the next poll tries again.
            if (get_verbose()) log(app_utils::make_string(PACKET_FN, "polling failed:", e.what()));
        } catch (...) {
            if (get_verbose()) log(app_utils::make_string(PACKET_FN, "polling failed"));
        }
        const auto end = source->time_now();
        {
            app_utils::lock_guard lock(state_mutex);
            polling_acquisition_times.emplace_back(std::chrono::duration_cast<std::chrono::microseconds>(end - start));
        }
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(t0 + period - source->time_now());
        if (wait > 0us) sleep_interruptible_until(*source, t0 + period, stopping);
    }
    let_go();
    polling_thread_done = true;
}

}  // namespace zelk
