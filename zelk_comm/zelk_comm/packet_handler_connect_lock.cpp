// The connect lock: recursive, with an owner and a depth, handing a waiter over where an
// auto-connect attempt that holds it ends, as it lets the lock go.
#include "zelk_comm/packet_handler_parts.hpp"

#include <app_utils/trace.hpp>

namespace zelk {

// ----------------------------------------------------------------- the connect lock

void AsyncPacketHandler::connect_mutex_t::lock() { take(!host_wait::waits_for_resume()); }

void AsyncPacketHandler::connect_mutex_t::take(bool pause_raises) {
    const auto me = std::this_thread::get_id();
    // Taken anew (not by its owner again): in its place in the order, whether it is free or not.
    if (!app_utils::lock_order::holds(rank_key())) app_utils::lock_order::check(app_utils::lock_rank::connect);
    host_wait::handoff* ended_at = nullptr;
    {
        app_utils::lock_guard lock(mutex_);
        if (owner_ == me || depth_ == 0) {
            owner_ = me;
            if (depth_++ == 0) app_utils::lock_order::took(app_utils::lock_rank::connect, rank_key());
            return;
        }
        ended_at = ended_at_;
    }
    // Another thread connects or scans, and may need the clock this thread holds. One that
    // hands over where it ends on the bench this thread follows has this thread go on there.
    host_wait::wait free(host_wait::waits_for::another_thread(ended_at));
    // An auto-connect attempt waits at a pause of its bench for the resume, holding the lock: a
    // script's wait for it (or an asynchronous call's task's) learns of the pause at once, as
    // its own wait there would.
    app_utils::unique_lock lock(mutex_);
    free.until(
        lock,
        [this, pause_raises]() ZELK_REQUIRES(mutex_) {
            if (depth_ == 0) return true;
            if (pause_raises && ended_at_)
                if (const TimeSourceInterface* bench = ended_at_->clock()) host_wait::meets_pause(*bench, false);
            return false;
        },
        [this](app_utils::unique_lock<app_utils::mutex>& l, std::chrono::steady_clock::time_point until) {
            // A pause notifies nobody here.
            cv_.wait_until(l.native(), std::min(until, std::chrono::steady_clock::now() + pause_look));
        });
    owner_ = me;
    depth_ = 1;
    app_utils::lock_order::took(app_utils::lock_rank::connect, rank_key());
}

bool AsyncPacketHandler::connect_mutex_t::try_lock() {
    app_utils::lock_guard lock(mutex_);
    const auto me = std::this_thread::get_id();
    if (owner_ != me && depth_ != 0) return false;
    owner_ = me;
    if (depth_++ == 0) app_utils::lock_order::took(app_utils::lock_rank::connect, rank_key());
    return true;
}

bool AsyncPacketHandler::connect_mutex_t::try_lock(host_wait::handoff& ended_at) {
    app_utils::lock_guard lock(mutex_);
    const auto me = std::this_thread::get_id();
    if (owner_ != me && depth_ != 0) return false;
    owner_ = me;
    // Held already: its first taker's hand-over stands.
    if (depth_++ == 0) {
        ended_at_ = &ended_at;
        app_utils::lock_order::took(app_utils::lock_rank::connect, rank_key());
    }
    return true;
}

void AsyncPacketHandler::connect_mutex_t::unlock() {
    std::vector<std::shared_ptr<const void>> dropped;  // after every lock here
    {
        app_utils::lock_guard lock(mutex_);
        if (--depth_ != 0) return;
        dropped.swap(dropped_);
        // Handed over in the step that frees the lock: a waiter that saw it free first could leave
        // the hand-over's waiters before it came, and take its turn back wherever the bench got
        // once the loop let it go.
        if (ended_at_) {
            try {
                ended_at_->hand_over_in_turn();
            } catch (...) {
                // They go on where the clock stands.
            }
        }
        owner_ = {};
        ended_at_ = nullptr;
    }
    app_utils::lock_order::released(rank_key());
    cv_.notify_all();
    app_utils::trace::hook(app_utils::trace::point::lock_let_go);
}

std::shared_ptr<const void> AsyncPacketHandler::connect_mutex_t::drop_when_free(std::shared_ptr<const void> owner) {
    if (!owner) return owner;
    app_utils::lock_guard lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return owner;
    dropped_.push_back(std::move(owner));
    return nullptr;
}

int AsyncPacketHandler::connect_mutex_t::let_go() {
    int depth = 0;
    {
        app_utils::lock_guard lock(mutex_);
        if (owner_ != std::this_thread::get_id()) return 0;
        depth = std::exchange(depth_, 0);
        owner_ = {};
        ended_at_ = nullptr;
    }
    app_utils::lock_order::released(rank_key());
    cv_.notify_all();
    return depth;
}

void AsyncPacketHandler::connect_mutex_t::take_back(int depth) {
    if (depth == 0) return;
    // The caller's own lock comes back whatever happens meanwhile: its scope releases it.
    const app_utils::cancel::shield to_the_end;
    take(false);
    app_utils::lock_guard lock(mutex_);
    depth_ = depth;
}

}  // namespace zelk
