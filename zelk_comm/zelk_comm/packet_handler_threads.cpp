// The loops' threads: their start and join, and the sleeps they interrupt when told to stop.
#include "zelk_comm/packet_handler_parts.hpp"

#include <app_utils/process_end.hpp>
#include <app_utils/trace.hpp>

namespace zelk {

std::unique_ptr<std::jthread> AsyncPacketHandler::spawn_loop(void (AsyncPacketHandler::*loop)(std::stop_token)) {
    // None starts once the process ends (the interpreter's exit): it would outlive what it reads.
    auto counted = app_utils::process_end::thread::start("a hub's thread (a connect, polling, auto-connect)");
    // From its first loop on the process's end stops it, wherever the handler is held.
    end_runner.enlist();
    return std::make_unique<std::jthread>([this, loop, counted = std::move(counted)](std::stop_token stop) mutable {
      counted.run([&] {
        struct ended_t {
            AsyncPacketHandler& self;
            ~ended_t() {
                // A hold its starter placed for it goes with it, also when the loop ended
                // before it ever followed the clock (stopped at once, on a link whose clock a
                // close has swapped since).
                host_wait::thread_ends();
                app_utils::trace::hook(app_utils::trace::point::loop_ended);
                {
                    app_utils::lock_guard lock(self.loops_mutex);
                    self.ended_loops.push_back(std::this_thread::get_id());
                }
                self.loops_cv.notify_all();
            }
        } ended{*this};
        (this->*loop)(std::move(stop));
      });
    });
}

void AsyncPacketHandler::stop_at_process_end(void* self, bool whole) {
    auto& handler = *static_cast<AsyncPacketHandler*>(self);
    if (!whole && !handler.on_simulated_link()) return;
    bool own_reader = false;
    bool own_poller = false;
    {
        app_utils::lock_guard lock(handler.state_mutex);
        const auto me = std::this_thread::get_id();
        own_reader = handler.background_thread && handler.background_thread->get_id() == me;
        own_poller = handler.polling_thread && handler.polling_thread->get_id() == me;
    }
    if (!whole) handler.stopped_with_benches = true;
    const app_utils::cancel::shield to_the_end;
    if (!own_reader && !own_poller) return handler.disconnect(true);
    // The end runs on one of its loops (an exit from a fault callback), which never comes back
    // to it: its other loops stop (left running, they would outlive the static objects), and
    // its own thread object is let go, so that the handler's end, should it come later on this
    // thread (a global's, in static destruction), disconnects without joining it.
    handler.set_auto_connect(false, handler.get_auto_connect_period());
    if (own_reader && handler.is_polling()) handler.stop_polling_thread();
    if (own_poller) handler.stop_background_thread();
    app_utils::lock_guard lock(handler.state_mutex);
    auto& own = own_reader ? handler.background_thread : handler.polling_thread;
    own->detach();
    own.reset();
}

void AsyncPacketHandler::join_thread(std::unique_ptr<std::jthread> thread, host_wait::handoff* ended_at) {
    if (!thread) return;
    thread->request_stop();
    // Held for the wake-up only: the loop may let the handler's clock go meanwhile (auto-connect
    // leaving a bench that is gone), and a copy kept here would be that simulation's last owner,
    // let go under the caller's locks.
    clock()->notify_waiting_threads();
    {
        // A loop waiting for a reply ends its wait when asked to stop.
        app_utils::lock_guard lock(rx_queue_mutex);
        rx_queue_cv.notify_all();
    }
    if (!thread->joinable()) return;
    const auto id = thread->get_id();
    // A loop that would join itself hears so from the join, as it always did.
    if (id == std::this_thread::get_id()) thread->join();
    {
        // Our loops end when told, without the clock; an auto-connect loop that is connecting
        // needs it, and hands the joiner over where it ends.
        host_wait::wait loop_ends(ended_at ? host_wait::waits_for::handover(*ended_at) : host_wait::waits_for::nothing());
        app_utils::unique_lock lock(loops_mutex);
        const auto ended = [&]() ZELK_REQUIRES(loops_mutex) { return std::find(ended_loops.begin(), ended_loops.end(), id) != ended_loops.end(); };
        try {
            // A loop parked for good (inside a Python callback at exit) never ends: left as it is.
            loop_ends.until(
                lock, [&]() ZELK_REQUIRES(loops_mutex) { return ended() || host_wait::parked(id); },
                [this](app_utils::unique_lock<app_utils::mutex>& l, std::chrono::steady_clock::time_point until) {
                    loops_cv.wait_until(l.native(), std::min(until, std::chrono::steady_clock::now() + parked_look));
                });
            if (!ended()) {
                thread->detach();
                return;
            }
        } catch (...) {
            // Asked to stop, it ends on its own; it is joined before a loop starts beside it.
            if (!lock.owns_lock()) lock.lock();
            left_loops.push_back(std::move(thread));
            throw;
        }
        std::erase(ended_loops, id);
    }
    // Its loop has returned: only the thread's own clean-up is left.
    thread->join();
}

void AsyncPacketHandler::join_left_loops() {
    // A left loop that starts another (the auto-connect loop connecting) never joins itself.
    const auto me = std::this_thread::get_id();
    for (;;) {
        std::unique_ptr<std::jthread> left;
        {
            app_utils::lock_guard lock(loops_mutex);
            const auto it = std::find_if(left_loops.begin(), left_loops.end(),
                                         [me](const auto& t) { return t->get_id() != me; });
            if (it == left_loops.end()) return;
            left = std::move(*it);
            left_loops.erase(it);
        }
        join_thread(std::move(left));
    }
}

bool AsyncPacketHandler::sleep_interruptible(std::chrono::microseconds total,
                                             const std::function<bool()>& wake) const {
    const auto source = clock();
    return sleep_interruptible_until(*source, source->time_now() + total, wake);
}

bool AsyncPacketHandler::sleep_interruptible_until(const TimeSourceInterface& source, time_point deadline,
                                                   const std::function<bool()>& wake) const {
    return host_wait::sleep_until_woken(source, deadline, wake, sleep_slice);
}

}  // namespace zelk
