// zelk_comm/packet_handler_parts.hpp
//   What the parts of AsyncPacketHandler (packet_handler_*.cpp) share: the marks of its loops'
//   threads, its member structs and slot templates. Not for other code.
#pragma once

#include "zelk_comm/packet_handler_async.hpp"
#include "host_clock/host_wait.hpp"
#include "host_clock/turn_table.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/durations.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <optional>
#include <utility>

namespace zelk {


using namespace std::chrono_literals;

#define PACKET_FN ::app_utils::parsePrettyFunction(__PRETTY_FUNCTION__)


// The handler whose background, polling or auto-connect loop runs on this thread.
inline thread_local const AsyncPacketHandler* tl_loop_owner = nullptr;
// The stop request of the loop on this thread: its waits end when it is asked to stop.
inline thread_local const std::stop_token* tl_loop_stop = nullptr;
// The loop on this thread is auto-connect's: its attempt runs to its end when the loop is asked
// to stop (a setter that joins it goes on where it ended), but for a wait at a pause, which only
// a resume would end.
inline thread_local bool tl_stops_at_pause_only = false;
// Whether the loop on this thread, asked to stop (`stop`), ends its wait on `clock` now.
inline bool loop_stops(const std::stop_token& stop, const TimeSourceInterface& clock) {
    return stop.stop_requested() && (!tl_stops_at_pause_only || host_wait::meets_pause(clock, true));
}
// This thread is settling an unanswered identifier before a request.
inline thread_local bool tl_settling = false;
// The handler whose auto-connect loop runs on this thread.
inline thread_local const AsyncPacketHandler* tl_auto_connect_of = nullptr;

inline constexpr auto idle_step = 1000us;
inline constexpr auto sleep_slice = 10ms;

inline std::string duration_text(std::chrono::nanoseconds d) { return app_utils::time::formatDuration(d, -1); }

inline std::string after_last_newline(const std::string& text) {
    const auto pos = text.rfind('\n');
    return pos == std::string::npos ? text : text.substr(pos + 1);
}


// Replies keep coming while earlier ones are judged: an accept-wait holds its identifier
// for its whole length instead of one packet at a time, so none slips to the callback.
// Created right after the hold is counted; gives it back on every exit.
struct AsyncPacketHandler::unstick_t {
    AsyncPacketHandler& self;
    int id;
    unstick_t(AsyncPacketHandler& handler, int reply_id) : self(handler), id(reply_id) {}
    unstick_t(const unstick_t&) = delete;
    unstick_t& operator=(const unstick_t&) = delete;
    ~unstick_t() {
        app_utils::lock_guard lock(self.rx_queue_mutex);
        if (auto it = self.sticky_counts.find(id); it != self.sticky_counts.end() && --it->second <= 0)
            self.sticky_counts.erase(it);
    }
};

// A wait's place among the waits for its reply identifier. A device answers in the order it
// was asked, and on a clock with turns the waits that look at one turn do so in any order: the
// first reply goes to the wait that began first (its request left first), not to the one that
// looks first.
struct AsyncPacketHandler::reply_line_t {
    AsyncPacketHandler& self;
    int id;
    uint64_t place;
    bool left = false;
    reply_line_t(AsyncPacketHandler& handler, int reply_id) : self(handler), id(reply_id) {
        app_utils::lock_guard lock(self.rx_queue_mutex);
        place = ++self.reply_line_places;
        self.reply_lines[id].push_back(place);
    }
    reply_line_t(const reply_line_t&) = delete;
    reply_line_t& operator=(const reply_line_t&) = delete;
    // The waits ahead of this one (rx_queue_mutex held).
    size_t ahead_locked() const ZELK_REQUIRES(self.rx_queue_mutex) {
        if (left) return 0;
        const auto& line = self.reply_lines.at(id);
        return static_cast<size_t>(std::find(line.begin(), line.end(), place) - line.begin());
    }
    // Leaves the line as soon as it has its packet (rx_queue_mutex held): a wait behind it whose
    // packet came at the same turn takes it at that turn, not at whatever turn runs when this
    // one's thread gets to return.
    void leave_locked() ZELK_REQUIRES(self.rx_queue_mutex) {
        if (std::exchange(left, true)) return;
        const auto it = self.reply_lines.find(id);
        std::erase(it->second, place);
        if (it->second.empty()) self.reply_lines.erase(it);
        else self.rx_queue_cv.notify_all();  // the ones behind move up
    }
    ~reply_line_t() {
        app_utils::lock_guard lock(self.rx_queue_mutex);
        leave_locked();
    }
};

struct AsyncPacketHandler::run_in_loop_t {
    std::function<void()> fn;
    std::chrono::milliseconds period;
    // Only the background thread calls it.
    mutable time_point last_run;
};

template <class T>
std::shared_ptr<const T> AsyncPacketHandler::load(const std::shared_ptr<const T>& slot) const {
    app_utils::lock_guard lock(state_mutex);
    return slot;
}

template <class T>
void AsyncPacketHandler::store(std::shared_ptr<const T>& slot, std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
        app_utils::lock_guard lock(state_mutex);
        old = std::exchange(slot, std::move(value));
    }
    // `old` is released outside the lock: its destructor may run arbitrary code.
}

}  // namespace zelk
