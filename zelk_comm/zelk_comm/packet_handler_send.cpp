// Sending: settling an unanswered identifier, registering the reply wait, framing.
#include "zelk_comm/packet_handler_parts.hpp"

#include <app_utils/trace.hpp>

namespace zelk {

using namespace std::chrono_literals;

// ----------------------------------------------------------------- sending

int AsyncPacketHandler::send_bytes(std::span<const std::byte> payload, const int* wait_reply_id) {
    check_sendable(payload);
    if (wait_reply_id) settle_before_request(payload, *wait_reply_id);
    // What is queued for the identifier already came before this request: it is not the answer.
    return send_registered(payload, wait_reply_id, wait_reply_id ? 1 : 0, true);
}

void AsyncPacketHandler::mark_unanswered(int reply_id, bool streamed) {
    app_utils::lock_guard lock(rx_queue_mutex);
    auto& kept = unanswered[reply_id];
    kept = kept || streamed;
}

bool AsyncPacketHandler::is_unanswered(int reply_id) const {
    app_utils::lock_guard lock(rx_queue_mutex);
    return unanswered.contains(reply_id);
}

void AsyncPacketHandler::settle_before_request(std::span<const std::byte> payload, int reply_id) {
    // The exchange that settles is no request of its own.
    if (tl_settling) return;
    refuse_wait_on_reader();
    bool streamed = false;
    {
        app_utils::lock_guard lock(rx_queue_mutex);
        const auto it = unanswered.find(reply_id);
        if (it == unanswered.end()) return;
        streamed = it->second;
        unanswered.erase(it);
        if (streamed) settling.insert(reply_id);
    }
    tl_settling = true;
    struct reset_t {
        AsyncPacketHandler& self;
        int id;
        ~reset_t() {
            tl_settling = false;
            app_utils::lock_guard lock(self.rx_queue_mutex);
            self.settling.erase(id);
        }
    } reset{*this, reply_id};
    try {
        // A stream told to stop may still send what it had ready (a device's queue toward a
        // slow bus holds a whole collection), and the answer that settles would come only after
        // it: until the stream has been quiet, what comes is the old one's.
        if (streamed) wait_quiet(reply_id, stream_quiet_time, stream_settle_limit);
        try {
            settle_unanswered(payload, reply_id, default_reply_timeout);
        } catch (const zelk::TimeoutException& e) {
            // The device does not answer yet: the request goes all the same.
            if (get_verbose()) log(app_utils::make_string(PACKET_FN, "no answer:", after_last_newline(e.what())));
        }
    } catch (...) {
        // Not settled (the link went, the caller gave up): the next request settles.
        mark_unanswered(reply_id, streamed);
        throw;
    }
}

void AsyncPacketHandler::wait_quiet(int reply_id, std::chrono::milliseconds quiet,
                                    std::optional<std::chrono::milliseconds> limit) {
    const auto source = clock();
    const auto start = source->time_now();
    auto from = start;
    std::optional<size_t> heard;
    wait_for_reply_by_read_time(
        [&](time_point now) ZELK_REQUIRES(rx_queue_mutex) {
            // under the queue lock
            const auto it = received_counts.find(reply_id);
            const size_t n = it == received_counts.end() ? 0 : it->second;
            if (n != heard) {
                from = now;
                heard = n;
            }
            return now - from >= quiet || (limit && now - start >= *limit);
        },
        quiet);
}

void AsyncPacketHandler::refuse_request_at_pause() const {
    if (is_own_thread()) return;
    const auto source = clock();
    // Judged in the caller's turn, where its bytes would leave (a task's turn that a pause cuts
    // short raises as the script's own would), on every simulation the link reaches.
    host_wait::act_in_turn(*source);
    host_wait::refuse_request_at_pause(*source);
}

int AsyncPacketHandler::send_registered(std::span<const std::byte> payload, const int* wait_reply_id,
                                        int registrations, bool drop_stale) {
    // Refused before anything leaves: no answer would be owed.
    if (wait_reply_id) refuse_wait_on_reader();
    validate_message_pre_send(payload);
    process_background_thread_exception();
    // On a clock with turns, bytes leave in the sender's turn: at an exact time of the clock.
    if (wait_reply_id) refuse_request_at_pause();
    else if (!is_own_thread()) host_wait::act_in_turn(*clock());
    int id = -1;
    bool registered = false;
    std::exception_ptr error;
    {
        app_utils::lock_guard send_lock(send_mutex);
        try {
            id = to_reply_identifier(payload);
            {
                app_utils::lock_guard lock(rx_queue_mutex);
                if (wait_reply_id && registrations > 0) {
                    if (drop_stale) drop_unclaimed_locked(*wait_reply_id);
                    waiting_counts[*wait_reply_id] += registrations;
                    registered = true;
                }
                ++sent_counts[id];
            }
            if (get_verbose()) {
                if (payload.size() == 2)
                    log(app_utils::make_string(" sending message with id", reply_id_to_str(id),
                                               reply_id_to_str(std::to_integer<int>(payload[0])),
                                               std::to_integer<int>(payload[1])));
                else
                    log(app_utils::make_string(" sending message with id", reply_id_to_str(id), "(", payload.size(),
                                               "B)"));
            }
            send_packet(payload.data(), payload.size());
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        if (registered) release_registrations(*wait_reply_id, registrations);
        // Our own loops cannot join themselves; they only report.
        if (!is_own_thread() && is_connected()) disconnect(needs_background_thread());
        {
            app_utils::lock_guard lock(state_mutex);
            background_exception = error;
            background_failed = true;
        }
        process_background_thread_exception();
    }
    return wait_reply_id ? *wait_reply_id : id;
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> payload,
                                                                 const int* reply_id,
                                                                 std::chrono::milliseconds timeout) {
    check_sendable(payload);
    const int id = reply_id ? *reply_id : to_reply_identifier(payload);
    bool owed = false;
    if (!tl_settling) {
        app_utils::lock_guard lock(rx_queue_mutex);
        const auto it = unanswered.find(id);
        owed = it != unanswered.end() && !it->second;
        if (owed) {
            unanswered.erase(it);
            // What came already is older than this request; what comes now is held for it.
            drop_unclaimed_locked(id);
            ++sticky_counts[id];
        }
    }
    if (owed) {
        const unstick_t unstick{*this, id};
        std::vector<std::byte> reply;
        try {
            send_registered(payload, &id, 0);
            reply = wait_owed_reply(payload, id, timeout);
        } catch (...) {
            mark_unanswered(id);
            throw;
        }
        app_utils::trace::hook(app_utils::trace::point::request_answered);
        return reply;
    }
    settle_before_request(payload, id);  // a stream's
    // Without the drop, a late reply to an earlier timed-out request would answer this one.
    send_registered(payload, &id, 1, true);
    auto reply = wait_reply(id, timeout, false);
    app_utils::trace::hook(app_utils::trace::point::request_answered);
    return reply;
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_either_reply(std::span<const std::byte> payload,
                                                                        int reply_id, int other_id,
                                                                        std::chrono::milliseconds timeout,
                                                                        bool& from_other) {
    from_other = false;
    if (other_id == reply_id) return send_bytes_wait_reply(payload, &reply_id, timeout);
    check_sendable(payload);
    settle_before_request(payload, reply_id);
    {
        app_utils::lock_guard lock(rx_queue_mutex);
        // What came of the other identifier before this request answers nothing of it; what
        // comes now is held for it (never handed to the receive callback).
        drop_unclaimed_locked(other_id);
        ++sticky_counts[other_id];
    }
    const unstick_t unstick{*this, other_id};
    // Without the drop, a late reply to an earlier timed-out request would answer this one.
    send_registered(payload, &reply_id, 1, true);
    auto reply = wait_reply(reply_id, timeout, false, &other_id, &from_other);
    app_utils::trace::hook(app_utils::trace::point::request_answered);
    return reply;
}

std::vector<std::byte> AsyncPacketHandler::wait_owed_reply(std::span<const std::byte> payload, int reply_id,
                                                           std::chrono::milliseconds timeout) {
    const auto start = time_now();
    const auto span = timeout < 0ms ? (timeout == std::chrono::milliseconds::min() ? std::chrono::milliseconds::max()
                                                                                 : -timeout)
                                    : timeout;
    // Nothing from the device: it is not answering yet, and no exchange is owed to it.
    auto first = wait_reply(reply_id, timeout, true);
    if (first.empty()) {
        mark_unanswered(reply_id);
        return first;
    }
    // It answers: the late answer, this request's, or both. The exchange tells them apart, in
    // what is left of the request's time.
    const auto used = std::chrono::ceil<std::chrono::milliseconds>(time_now() - start);
    if (used < span) {
        tl_settling = true;
        struct reset_t {
            ~reset_t() { tl_settling = false; }
        } reset;
        try {
            settle_unanswered(payload, reply_id, span - used);
        } catch (const zelk::TimeoutException& e) {
            // A device that answers but not the exchange: the newest is the best it tells.
            if (get_verbose()) log(app_utils::make_string(PACKET_FN, "no answer:", after_last_newline(e.what())));
        }
    }
    // The last of the identifier before the exchange ended is the answer; those before it are late.
    auto result = std::move(first);
    app_utils::lock_guard lock(rx_queue_mutex);
    if (const auto q = received_queues.find(reply_id); q != received_queues.end()) {
        size_t late = 0;
        for (size_t n = unclaimed_in_queue_locked(reply_id); n > 0; --n, ++late) {
            result = std::move(q->second.front());
            q->second.pop_front();
        }
        if (late > 0) dropped_counts[reply_id] += late;
    }
    return result;
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> payload,
                                                                 std::chrono::milliseconds timeout) {
    return send_bytes_wait_reply(payload, nullptr, timeout);
}

std::vector<std::vector<std::byte>> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> payload,
                                                                              const int* reply_id, size_t count,
                                                                              std::chrono::milliseconds timeout) {
    check_sendable(payload);
    const int id = reply_id ? *reply_id : to_reply_identifier(payload);
    std::vector<std::vector<std::byte>> replies;
    if (count == 0) {
        // Waits for nothing.
        send_registered(payload, nullptr, 0);
        return replies;
    }
    settle_before_request(payload, id);
    clear_received_queue(id);
    // One registration per expected reply, so none of them reaches the receive callback.
    send_registered(payload, &id, static_cast<int>(count));
    size_t done = 0;
    try {
        for (; done < count; ++done) replies.push_back(wait_reply(id, timeout, false));
    } catch (...) {
        // the failed wait gave back its own (its answer is owed); the ones never waited for go
        // back too, owing nothing: how many answers come is the caller's guess, not the device's
        release_registrations(id, static_cast<int>(count - done - 1));
        throw;
    }
    return replies;
}

std::vector<std::vector<std::byte>> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> payload,
                                                                              size_t count,
                                                                              std::chrono::milliseconds timeout) {
    return send_bytes_wait_reply(payload, nullptr, count, timeout);
}

bool AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id,
                                               const accept_fn& accept, std::chrono::milliseconds timeout) {
    check_sendable(payload);
    const int id = reply_id ? *reply_id : to_reply_identifier(payload);
    settle_before_request(payload, id);
    {
        app_utils::lock_guard lock(rx_queue_mutex);
        clear_received_queue_locked(id);
        ++sticky_counts[id];  // held before the request leaves
    }
    const unstick_t unstick{*this, id};
    send_registered(payload, &id, 0);
    return accept_loop(accept, id, timeout);
}

bool AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> payload, const accept_fn& accept,
                                               std::chrono::milliseconds timeout) {
    return send_bytes_wait_reply(payload, nullptr, accept, timeout);
}

// ----------------------------------------------------------------- registrations

// A registration is one packet of an identifier promised to a waiter. It is held in
// waiting_counts until a packet takes it; that packet is then counted in claimed_counts
// until a waiter pops it. Every exit of a wait gives back exactly what it held.
void AsyncPacketHandler::release_registrations(int reply_id, int n, bool owed) {
    app_utils::lock_guard lock(rx_queue_mutex);
    release_registrations_locked(reply_id, n, owed);
}

void AsyncPacketHandler::release_registrations_locked(int reply_id, int n, bool owed) {
    for (; n > 0; --n) {
        if (auto it = waiting_counts.find(reply_id); it != waiting_counts.end() && it->second > 0) {
            if (--it->second == 0) waiting_counts.erase(it);
            if (owed) unanswered.try_emplace(reply_id, false);
        } else if (auto c = claimed_counts.find(reply_id); c != claimed_counts.end() && c->second > 0) {
            // a packet took it but nobody will pop it for us: it stays queued as unclaimed
            if (--c->second == 0) claimed_counts.erase(c);
        } else {
            return;  // nothing left to give back (queues were cleared meanwhile)
        }
    }
}

}  // namespace zelk
