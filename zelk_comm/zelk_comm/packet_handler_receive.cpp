// Receiving and waiting: routing decoded packets, reply waits, queues.
#include "zelk_comm/packet_handler_parts.hpp"

#include <app_utils/trace.hpp>

namespace zelk {

using namespace std::chrono_literals;

// ----------------------------------------------------------------- receiving

void AsyncPacketHandler::enqueue_message(int reply_id, std::span<const std::byte> packet) {
    received_queues[reply_id].emplace_back(packet.begin(), packet.end());
    rx_queue_cv.notify_all();
}

void AsyncPacketHandler::process_impl(const std::byte* data, size_t size) {
    // The packet goes to waiters and callbacks, which may send: not under the stats lock.
    struct relock_t {
        app_utils::unique_lock<app_utils::mutex>* lock;
        explicit relock_t(app_utils::unique_lock<app_utils::mutex>* l) : lock(l && l->owns_lock() ? l : nullptr) {
            if (lock) lock->unlock();
        }
        ~relock_t() {
            if (lock) lock->lock();
        }
    } relock(decoder_stats_lock);
    std::span<const std::byte> span(data, size);
    const int id = to_reply_identifier(span, true);
    if (get_verbose())
        log(app_utils::make_string(PACKET_FN, "receiving", reply_id_to_str(id), "@", time_since_start()));
    // A packet counts as received once it is where it goes (queued, taken or dropped), under
    // the lock of the queues: whoever sees the count sees the packet there.
    const auto count_locked = [&]() ZELK_REQUIRES(rx_queue_mutex) {
        ++received_counts[id];
        receive_rates[id].bytes += size;
    };
    bool late = false;
    {
        app_utils::lock_guard lock(rx_queue_mutex);
        if (auto it = waiting_counts.find(id); it != waiting_counts.end() && it->second > 0) {
            if (--it->second == 0) waiting_counts.erase(it);
            ++claimed_counts[id];
            enqueue_message(id, span);
            count_locked();
            return;
        }
        if (auto it = sticky_counts.find(id); it != sticky_counts.end() && it->second > 0) {
            enqueue_message(id, span);
            count_locked();
            return;
        }
        // A stream's packets reach its reader through the callback: while it settles, what
        // comes is the old stream's and is never offered.
        late = settling.contains(id);
        if (late) {
            ++dropped_counts[id];
            count_locked();
        }
    }
    if (late) {
        if (get_verbose()) log(app_utils::make_string(PACKET_FN, "---------- late packet dropped:", reply_id_to_str(id)));
        return;
    }
    if (const auto cb = load(on_receive); cb && (*cb)(std::span<const std::byte>(data, size))) {
        app_utils::lock_guard lock(rx_queue_mutex);
        count_locked();
        return;
    }
    if (get_verbose()) {
        std::string bytes_text;
        for (const auto b : span) (bytes_text += ' ') += std::to_string(std::to_integer<int>(b));
        log(app_utils::make_string(PACKET_FN, "---------- orphaned packet:", reply_id_to_str(id), bytes_text));
    }
    size_t trimmed = 0;
    size_t trimmed_total = 0;
    {
        app_utils::lock_guard lock(rx_queue_mutex);
        enqueue_message(id, span);
        unclaimed_order.push_back(id);
        ++unclaimed_entries[id];
        trimmed = trim_unclaimed_locked(id);
        trimmed_total = trim_unclaimed_total_locked();
        count_locked();
    }
    if (trimmed > 0 && get_verbose())
        log(app_utils::make_string(PACKET_FN, "---------- unclaimed packets beyond the limit dropped:",
                                   reply_id_to_str(id), trimmed));
    if (trimmed_total > 0 && get_verbose())
        log(app_utils::make_string(PACKET_FN, "---------- oldest unclaimed packets beyond the total limit dropped:",
                                   trimmed_total));
}

size_t AsyncPacketHandler::unclaimed_in_queue_locked(int reply_id) const {
    const auto q = received_queues.find(reply_id);
    if (q == received_queues.end()) return 0;
    const auto c = claimed_counts.find(reply_id);
    const size_t claimed = c == claimed_counts.end() ? 0 : static_cast<size_t>(c->second);
    return q->second.size() > claimed ? q->second.size() - claimed : 0;
}

size_t AsyncPacketHandler::trim_unclaimed_total_locked() {
    size_t n = 0;
    while (unclaimed_order.size() > unclaimed_total_limit) {
        const int id = unclaimed_order.front();
        unclaimed_order.pop_front();
        const auto e = unclaimed_entries.find(id);
        const size_t entries = e->second;
        if (--e->second == 0) unclaimed_entries.erase(e);
        if (entries > unclaimed_in_queue_locked(id)) continue;  // that packet was taken already
        const auto q = received_queues.find(id);
        q->second.pop_front();
        ++dropped_counts[id];
        ++n;
        // Noise under many identifiers leaves no empty queue behind for each.
        if (q->second.empty() && !claimed_counts.contains(id) && !waiting_counts.contains(id) &&
            !sticky_counts.contains(id))
            received_queues.erase(q);
    }
    return n;
}

size_t AsyncPacketHandler::trim_unclaimed_locked(int reply_id) {
    const auto q = received_queues.find(reply_id);
    if (q == received_queues.end()) return 0;
    const auto c = claimed_counts.find(reply_id);
    const size_t claimed = c == claimed_counts.end() ? 0 : static_cast<size_t>(c->second);
    // Waiters pop from the front: the oldest packets beyond those owed to waiters go.
    size_t n = 0;
    while (q->second.size() > claimed + unclaimed_limit) {
        q->second.pop_front();
        ++n;
    }
    if (n > 0) dropped_counts[reply_id] += n;
    return n;
}

// ----------------------------------------------------------------- waiting

namespace {
// A test's delay of a reply wait just woken, its lock let go meanwhile (outside clang's lock
// analysis: `l` is the wait's lock, held on entry and on return).
void delay_woken(app_utils::unique_lock<app_utils::mutex>& l) ZELK_NO_THREAD_SAFETY_ANALYSIS {
    l.unlock();
    app_utils::trace::hook(app_utils::trace::point::reply_woken);
    l.lock();
}
}  // namespace

AsyncPacketHandler::time_point AsyncPacketHandler::read_up_to_locked(const TimeSourceInterface& source) const {
    // The clock first: while the loop reads at a turn, the clock is past it only if it went on
    // without the loop (a later turn's time read after it would not be).
    const time_point clock_now = source.time_now();
    const auto under_way = reader_turns.under_way_locked();
    if (under_way && clock_now > *under_way && turns_of(source)) return std::max(last_loop_time, clock_now);
    return last_loop_time;
}

bool AsyncPacketHandler::reads_on_this_thread() const { return host_wait::reads_here(reader_key()); }

void AsyncPacketHandler::refuse_wait_on_reader() const { host_wait::refuse_wait_on_reader(reader_key()); }

bool AsyncPacketHandler::wait_for_reply(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    using steady = std::chrono::steady_clock;
    const auto source = clock();
    // A loop of ours stops following once it is told to stop.
    const std::stop_token* stop = is_own_thread() ? tl_loop_stop : nullptr;
    const std::function<bool()> stopping = [stop, &source] { return loop_stops(*stop, *source); };
    // The reply needs the device to go on past where this thread holds its clock: the wait
    // gives the hold up once it has looked at what is there already, and takes its turn back at
    // the read loop's turn that brought the reply.
    host_wait::wait replied(
        host_wait::waits_for::replies(reader_turns, *source, reader_key(), stop ? &stopping : nullptr));
    const auto guard = std::max(timeout, realtime_guard);
    app_utils::unique_lock lock(rx_queue_mutex);
    const TurnTable* const clock_turns = turns_of(*source);
    steady::time_point guard_end = steady::time_point::max();
    // The guard counts real time in which the read loop's time stamp stood still (a stopped
    // simulated clock, a loop stuck in a callback): a device that is merely slow on a loaded
    // machine keeps the wait going, as its clock keeps moving.
    auto stamp = last_loop_time;
    auto still_since = steady::now();
    bool result = false;
    const auto done = [&]() ZELK_REQUIRES(rx_queue_mutex) -> bool {
        if (predicate()) {
            result = true;
            return true;
        }
        // Nothing will arrive any more: waiting on would only run into the guard. The link may
        // have gone since the predicate looked: it looks once more, so that a reply wait names
        // the reply it waited for (and takes one that came before the link went).
        if (!do_read()) {
            if (predicate()) {
                result = true;
                return true;
            }
            ZELK_THROW("connection was lost while waiting for packets");
        }
        // The loop is being stopped: no failure of the work it was doing.
        if (stop && stopping()) throw app_utils::cancel::cancelled();
        const auto now = steady::now();
        // A bench paused at the end of its run moves no more until a host resumes it: once the
        // loop has read up to where it stands, nothing but that resume would end the wait. A
        // script's wait says so at once. One of our loops waits for the resume, without a
        // bound: whether it looked before the script resumed is a matter of the machine's speed.
        if (clock_turns && last_loop_time >= source->time_now()) {
            if (host_wait::meets_pause(*source, stop != nullptr)) still_since = now;
        }
        if (last_loop_time != stamp) {
            stamp = last_loop_time;
            still_since = now;
        }
        // A guard beyond any real wait is no guard (and would overflow the clock).
        const bool bounded = guard < std::chrono::duration_cast<std::chrono::milliseconds>(steady::time_point::max() - still_since);
        const auto deadline = bounded ? still_since + guard : steady::time_point::max();
        if (now >= deadline) {
            // Judged once more, and the wait ends.
            result = predicate();
            return true;
        }
        guard_end = deadline;
        return false;
    };
    replied.until(lock, done, [this, &guard_end, clock_turns](app_utils::unique_lock<app_utils::mutex>& l, steady::time_point until) {
        // A clock with turns may stand at a pause, which notifies nobody here.
        rx_queue_cv.wait_until(l.native(), std::min({until, guard_end, clock_turns ? steady::now() + pause_look : until}));
        if (app_utils::trace::hooked(app_utils::trace::point::reply_woken)) delay_woken(l);
    });
    return result;
}

bool AsyncPacketHandler::wait_for_reply_by_read_time(const std::function<bool(time_point)>& predicate,
                                                     std::chrono::milliseconds timeout) {
    // Read before the clock: a swap after this shows in the generation.
    const uint64_t generation = clock_generation.load();
    const auto source = clock();
    return wait_for_reply(
        [&]() ZELK_REQUIRES(rx_queue_mutex) {
            // Once a close has swapped the loop's clock, its times are no times of this one.
            return predicate(clock_generation.load() == generation ? read_up_to_locked(*source) : source->time_now());
        },
        timeout);
}

std::vector<std::byte> AsyncPacketHandler::wait_for_reply(int reply_id, std::chrono::milliseconds timeout) {
    return wait_reply(reply_id, timeout, false);
}

std::vector<std::byte> AsyncPacketHandler::wait_reply(int reply_id, std::chrono::milliseconds timeout,
                                                      bool sticky, const int* other_id, bool* from_other) {
    const auto source = clock();
    const auto start = source->time_now();
    const auto span = timeout < 0ms ? (timeout == std::chrono::milliseconds::min() ? std::chrono::milliseconds::max()
                                                                                 : -timeout)
                                    : timeout;
    // A time-out beyond the clock's range never expires (instead of wrapping around).
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(time_point::max() - start);
    const auto due = span >= room ? time_point::max() : start + span;
    if (get_verbose())
        log(app_utils::make_string(">>> waiting for reply id", reply_id_to_str(reply_id), "up to",
                                   duration_text(span), "at", duration_text(time_since_start())));
    // A counted wait gives back the one registration it holds on every exit without a
    // claimed packet; a sticky wait's registration belongs to its caller.
    bool holds = !sticky;
    const auto give_back = [&]() ZELK_REQUIRES(rx_queue_mutex) {
        if (holds) release_registrations_locked(reply_id, 1, true);
        holds = false;
    };
    // The link the answer is to come on: once it is gone, so is the answer (a new link that
    // auto-connect opened before this wait looked again brings none).
    const uint64_t link = connection_generation.load();
    std::vector<std::byte> result;
    bool stopped = false;
    bool reader_failed = false;
    reply_line_t line(*this, reply_id);
    const auto predicate = [&]() ZELK_REQUIRES(rx_queue_mutex) -> bool {
        const size_t ahead = line.ahead_locked();
        if (auto q = received_queues.find(reply_id); q != received_queues.end() && q->second.size() > ahead) {
            const auto mine = q->second.begin() + static_cast<std::ptrdiff_t>(ahead);
            result = std::move(*mine);
            q->second.erase(mine);
            line.leave_locked();
            if (auto c = claimed_counts.find(reply_id); c != claimed_counts.end() && c->second > 0) {
                // it took a registration of this identifier: that one is spent
                if (--c->second == 0) claimed_counts.erase(c);
                holds = false;
            } else {
                give_back();  // an unclaimed packet: ours is still unused
            }
            return true;
        }
        // The other identifier's packets are held for this wait alone (none claimed by another
        // wait's registration, no other wait in its line): the first one is the answer, and the
        // one of reply_id will not come.
        if (other_id) {
            if (auto q = received_queues.find(*other_id); q != received_queues.end() && !q->second.empty() &&
                                                          !claimed_counts.contains(*other_id) &&
                                                          !reply_lines.contains(*other_id)) {
                result = std::move(q->second.front());
                q->second.pop_front();
                line.leave_locked();
                if (holds) release_registrations_locked(reply_id, 1, false);
                holds = false;
                *from_other = true;
                return true;
            }
        }
        if (!do_read() || connection_generation.load() != link) {
            give_back();
            ZELK_THROW("connection was lost while waiting for", reply_id_to_str(reply_id));
        }
        if (reader_left_link_open.load()) {
            // The reader failed, and the link stays open only while a connect or a scan holds
            // it (the device hung up during its version check): no answer comes any more.
            give_back();
            reader_failed = true;
            return true;
        }
        // The reader failed and is closing the link: the close ends this wait as a lost link,
        // whenever this waiter happens to look, and leaves the reader's error to the next sender.
        if (background_failed.load()) return false;
        if (due >= read_up_to_locked(*source)) return false;
        const auto text = app_utils::make_string(timeout > 0ms ? "timed out waiting for" : "    stop waiting for",
                                                 reply_id_to_str(reply_id), "after", duration_text(span), "at",
                                                 duration_text(time_since_start()));
        if (get_verbose()) log(app_utils::make_string("<<<", text));
        give_back();
        if (timeout > 0ms) ZELK_THROW_AS(zelk::TimeoutException, text);
        stopped = true;
        return true;
    };
    bool done = false;
    try {
        // The lambda is too big for std::function's inline storage; a reference_wrapper fits.
        done = wait_for_reply(std::function<bool()>(std::cref(predicate)), timeout);
    } catch (...) {
        // A cancelled caller (or a failure outside the predicate) still gives back its own.
        if (holds) release_registrations(reply_id, 1, true);
        throw;
    }
    if (reader_failed) {
        // The reader's error is the wait's: the port's own failure (not what a derived
        // handler tells a later sender once the link is closed).
        AsyncPacketHandler::process_background_thread_exception();
        ZELK_THROW("connection was lost while waiting for", reply_id_to_str(reply_id));
    }
    if (done) {
        if (!stopped && get_verbose()) {
            std::string head;
            for (size_t i = 1; i < result.size() && i <= 4; ++i)
                (head += ' ') += std::to_string(std::to_integer<int>(result[i]));
            log(app_utils::make_string(
                "<<<     done waiting for", reply_id_to_str(reply_id), "    in",
                std::chrono::duration_cast<std::chrono::microseconds>(time_now() - start), "at",
                duration_text(time_since_start()), "- received", result.size(), "bytes:", head));
        }
        return result;
    }
    if (holds) release_registrations(reply_id, 1, true);
    const auto text = app_utils::make_string("failed real-time timeout waiting for", reply_id_to_str(reply_id), "at",
                                             duration_text(time_since_start()));
    // Whatever the verbosity, on standard error: a script's own output stays its own.
    std::cerr << app_utils::make_string("<<<", text) + "\n" << std::flush;
    ZELK_THROW(text);
}

bool AsyncPacketHandler::wait_for_reply(const accept_fn& accept, int reply_id, std::chrono::milliseconds timeout) {
    {
        app_utils::lock_guard lock(rx_queue_mutex);
        ++sticky_counts[reply_id];
        release_registrations_locked(reply_id, 1);  // the one made by the send
    }
    const unstick_t unstick{*this, reply_id};
    return accept_loop(accept, reply_id, timeout);
}

bool AsyncPacketHandler::accept_loop(const accept_fn& accept, int reply_id, std::chrono::milliseconds timeout) {
    while (true) {
        auto reply = wait_reply(reply_id, timeout, true);
        if (reply.empty()) return false;
        if (accept(std::move(reply))) return true;
    }
}

// ----------------------------------------------------------------- queues

bool AsyncPacketHandler::pop_received_queue(int reply_id, std::vector<std::byte>& out) {
    app_utils::lock_guard lock(rx_queue_mutex);
    auto q = received_queues.find(reply_id);
    if (q == received_queues.end() || q->second.empty()) return false;
    out = std::move(q->second.front());
    q->second.pop_front();
    if (auto c = claimed_counts.find(reply_id); c != claimed_counts.end() && c->second > int(q->second.size())) {
        if (--c->second == 0) claimed_counts.erase(c);
    }
    return true;
}

size_t AsyncPacketHandler::received_queue_size(int reply_id) const {
    app_utils::lock_guard lock(rx_queue_mutex);
    const auto q = received_queues.find(reply_id);
    return q == received_queues.end() ? 0 : q->second.size();
}

size_t AsyncPacketHandler::received_queues_size() const {
    app_utils::lock_guard lock(rx_queue_mutex);
    size_t n = 0;
    for (const auto& [id, q] : received_queues) n += q.size();
    return n;
}

void AsyncPacketHandler::clear_received_queue(int reply_id) {
    app_utils::lock_guard lock(rx_queue_mutex);
    clear_received_queue_locked(reply_id);
}

void AsyncPacketHandler::clear_received_queue_locked(int reply_id) {
    if (auto q = received_queues.find(reply_id); q != received_queues.end()) q->second.clear();
    claimed_counts.erase(reply_id);
}

// Waiters pop from the front, so the oldest packets beyond those owed to waiters go.
void AsyncPacketHandler::drop_unclaimed_locked(int reply_id) {
    const auto q = received_queues.find(reply_id);
    if (q == received_queues.end()) return;
    const auto c = claimed_counts.find(reply_id);
    const size_t claimed = c == claimed_counts.end() ? 0 : static_cast<size_t>(c->second);
    size_t n = 0;
    for (; q->second.size() > claimed; ++n) q->second.pop_front();
    if (n > 0) dropped_counts[reply_id] += n;
}

void AsyncPacketHandler::set_unclaimed_limit(size_t limit) {
    app_utils::lock_guard lock(rx_queue_mutex);
    unclaimed_limit = limit;
    for (const auto& entry : received_queues) trim_unclaimed_locked(entry.first);
}

size_t AsyncPacketHandler::get_unclaimed_limit() const {
    app_utils::lock_guard lock(rx_queue_mutex);
    return unclaimed_limit;
}

void AsyncPacketHandler::set_unclaimed_total_limit(size_t limit) {
    app_utils::lock_guard lock(rx_queue_mutex);
    unclaimed_total_limit = limit;
    trim_unclaimed_total_locked();
}

size_t AsyncPacketHandler::get_unclaimed_total_limit() const {
    app_utils::lock_guard lock(rx_queue_mutex);
    return unclaimed_total_limit;
}

void AsyncPacketHandler::clear_received_queues() {
    app_utils::lock_guard lock(rx_queue_mutex);
    received_queues.clear();
    claimed_counts.clear();
    unclaimed_order.clear();
    unclaimed_entries.clear();
}

}  // namespace zelk
