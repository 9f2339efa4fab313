// The auto-connect thread: its start and stop, the bench a closed link was on, its loop.
#include "zelk_comm/packet_handler_parts.hpp"

namespace zelk {

using namespace std::chrono_literals;

// ----------------------------------------------------------------- auto-connect thread

void AsyncPacketHandler::set_auto_connect(bool on, std::chrono::milliseconds period) {
    if (get_verbose()) log(app_utils::make_string(PACKET_FN, on, period));
    // Known by the thread itself: a setter joining the loop has taken its thread object out.
    if (tl_auto_connect_of == this) {
        // Called from the auto-connect loop itself (through connect callbacks): it
        // cannot join itself; it ends on its own once the flag is off.
        app_utils::lock_guard lock(auto_connect_mutex);
        auto_connect = on;
        auto_connect_period = period;
        auto_connect_cv.notify_all();
        return;
    }
    // The setter's lock comes before the connect lock. A caller that holds the connect lock (a
    // connect that closes a link auto-connect keeps) lets it go for the call and takes it back
    // after the setter's lock is gone: two threads never take the two the other way round. The
    // loop joined below takes the connect lock to look at the link, too.
    const int held = connect_mutex.let_go();
    struct back_t {
        connect_mutex_t& m;
        int held;
        ~back_t() { m.take_back(held); }
    } back{connect_mutex, held};
    if (on) setter_follows_link_bench();
    // Tried first, but waited for when taken: in its place in the order.
    app_utils::lock_order::check(app_utils::lock_rank::auto_connect_setter);
    std::unique_lock setter(auto_connect_setter_mutex, std::try_to_lock);
    if (!setter.owns_lock()) {
        // Another thread starts or stops the loop: its join may wait for a connect of the loop,
        // which needs the clock this thread holds.
        host_wait::wait other_setter(host_wait::waits_for::another_thread());
        host_wait::no_lock none;
        other_setter.until(none, [&] { return setter.try_lock(); },
                           [](host_wait::no_lock&, std::chrono::steady_clock::time_point until) {
                               std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                                   until - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)));
                           });
    }
    {
        // Changed and notified under the waiter's mutex, so no wake-up is lost.
        app_utils::lock_guard lock(auto_connect_mutex);
        auto_connect = on;
        auto_connect_period = period;
        auto_connect_cv.notify_all();
    }
    std::unique_ptr<std::jthread> finished;
    {
        app_utils::lock_guard lock(state_mutex);
        if (auto_connect_thread && (!on || auto_connect_thread_done)) finished = std::move(auto_connect_thread);
    }
    // A connect the loop is making may need the clock to move (replies, another thread's
    // connect): the setter lets the bench go meanwhile, and the loop, which follows it, hands
    // the setter the time it ended at. Otherwise the loop ends without the clock's move (its
    // waits end when asked to stop) and the setter keeps its turn. Either way the setter goes
    // on at one time of the bench.
    const bool attempting = finished && auto_connect_busy.load();
    join_thread(std::move(finished), attempting ? &auto_connect_ended : nullptr);
    if (on) {
        join_left_loops();
        // A closed link is tried again at once: where the setter stands on the bench it was on.
        const auto bench = is_connected() ? nullptr : link_bench();
        app_utils::lock_guard lock(state_mutex);
        if (!auto_connect_thread) {
            auto_connect_thread_done = false;
            auto_connect_thread = spawn_loop(&AsyncPacketHandler::auto_connect_loop);
            if (bench) host_wait::follows_from_here(*bench, auto_connect_thread->get_id(), hold_rank::script);
        }
    }
}

std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::link_bench() const {
    app_utils::lock_guard lock(state_mutex);
    return last_bench.lock();
}

void AsyncPacketHandler::setter_follows_link_bench() {
    if (is_connected() || is_own_thread()) return;
    auto bench = link_bench();
    if (!bench) {
        // A first connect by auto-connect: the loop and a script's wait for the link follow
        // this bench as after a close, so that the connect comes at one time of it.
        bench = port_bench();
        if (!bench || !turns_of(*bench)) return;
        app_utils::lock_guard lock(state_mutex);
        if (last_bench.expired()) last_bench = bench;
    }
    host_wait::act_in_turn(*bench);
}

void AsyncPacketHandler::link_closed() {
    ++connection_generation;
    std::shared_ptr<const TimeSourceInterface> bench = auto_connect ? link_bench() : nullptr;
    app_utils::lock_guard watch(auto_connect_mutex);
    if (bench) {
        app_utils::lock_guard lock(state_mutex);
        if (auto_connect_thread && !auto_connect_thread_done)
            host_wait::follows_from_here(*bench, auto_connect_thread->get_id(), hold_rank::script);
    }
    auto_connect_cv.notify_all();
}

bool AsyncPacketHandler::has_auto_connect_thread() const {
    app_utils::lock_guard lock(state_mutex);
    return auto_connect_thread && auto_connect_thread->joinable() && !auto_connect_thread_done;
}

void AsyncPacketHandler::auto_connect_loop(std::stop_token stop) {
    host_wait::ride_along();
    tl_loop_owner = this;
    tl_auto_connect_of = this;
    // Its attempt's waits wait for the resume at a pause, as our other loops do; asked to stop
    // there, they end.
    tl_loop_stop = &stop;
    tl_stops_at_pause_only = true;
    // A period of 0 (or less) would make both waits below return at once and spin a core.
    const auto period = [this] { return std::max(auto_connect_period.load(), min_auto_connect_period); };
    const std::function<bool()> stopping = [this, &stop] { return !auto_connect || stop.stop_requested(); };
    // While the link is closed the loop follows the simulated bench it was on, as our other
    // loops follow theirs: it holds the bench at its next attempt, so that every attempt comes
    // at one time of the bench in every run (the first where the link closed, then one each
    // period after the last), and the bench never runs past one. Beside an open link it holds
    // nothing: the thread that closes the link places its hold (link_closed).
    std::shared_ptr<const TimeSourceInterface> bench;
    bool bench_gone = false;  // it moves no more (its simulation ended): the wall clock instead
    // Also the hold a closer placed on the link's bench before the loop followed it. Returns the
    // clocks let go: one may be its simulation's last owner, for the caller to drop outside its
    // locks.
    using clocks_t = std::vector<std::shared_ptr<const TimeSourceInterface>>;
    const auto let_bench_go = [this, &bench] {
        clocks_t gone{std::move(bench), link_bench()};
        for (const auto& held : gone)
            if (held) host_wait::let_go(*held);
        bench.reset();
        gone.push_back(auto_connect_ended.set_clock(nullptr));
        return gone;
    };
    struct end_t {
        AsyncPacketHandler& self;
        const std::function<clocks_t()> let_go;
        ~end_t() {
            {
                // No closer places a hold for it from here on.
                app_utils::lock_guard lock(self.state_mutex);
                self.auto_connect_thread_done = true;
            }
            try {
                // Stopped inside an attempt, it ends in its turn: a setter that waits for it
                // follows the bench from here, however soon it sees the loop gone after.
                self.auto_connect_ended.hand_over_in_turn(true);
                let_go();
            } catch (...) {
                // The loop's end lets its holds go (spawn_loop).
            }
        }
    } end{*this, let_bench_go};
    while (!stopping()) {
        {
            app_utils::unique_lock lock(auto_connect_mutex);
            if (is_connected()) {
                // Under the lock under which closers place this thread's hold after the close:
                // a hold let go here is none of a later close.
                clocks_t let_go = let_bench_go();
                bench_gone = false;
                // The old link's bench may end with them, outside the lock; the wait below
                // looks at the link again first.
                lock.unlock();
                let_go.clear();
                lock.lock();
                // This loop follows no clock beside an open link: it only watches the link.
                // Every path that closes the link notifies under this lock; a link that a
                // derived class closes behind our back is still seen within one period.
                host_wait::wait link_lost(host_wait::waits_for::nothing());
                link_lost.until(
                    lock, [&] { return stopping() || !is_connected(); },
                    [&](app_utils::unique_lock<app_utils::mutex>& l, std::chrono::steady_clock::time_point until) {
                        auto_connect_cv.wait_until(l.native(), std::min(until, std::chrono::steady_clock::now() + period()));
                    });
                continue;
            }
        }
        if (!bench && !bench_gone) {
            bench = link_bench();
            auto_connect_ended.set_clock(bench);
        }
        // Its turn: the link is looked at and connected in it, after what the closing thread
        // did there.
        if (bench) host_wait::act_in_turn(*bench, &stopping);
        if (stopping()) break;
        if (is_connected()) continue;  // another thread connected first
        {
            // Another thread's connect under way (it took the lock in its turn) is not waited
            // for: the loop looks again a period later. Waiting, it would take its turn back
            // wherever the machine got the bench meanwhile.
            std::unique_lock lock(connect_mutex, std::defer_lock);
            if (bench ? connect_mutex.try_lock(auto_connect_ended) : connect_mutex.try_lock())
                lock = std::unique_lock(connect_mutex, std::adopt_lock);
            if (lock.owns_lock() && !is_connected()) {
                auto_connect_busy = true;
                try {
                    connect();
                } catch (const std::exception& e) {
                    if (get_verbose()) log(app_utils::make_string("  autoconnect:", after_last_newline(e.what())));
                } catch (const app_utils::cancel::cancelled&) {
                    // Asked to stop inside the attempt: the loop ends below.
                }
                auto_connect_busy = false;
            }
        }
        // A thread that waited for the attempt was handed over where it ended, in the loop's turn,
        // as the attempt let the lock go (connect_mutex_t::unlock).
        if (is_connected()) continue;
        if (!bench) {
            sleep_interruptible(period(), stopping);
            continue;
        }
        // A period on the bench, holding it there.
        const auto deadline = bench->time_now() + period();
        while (!stopping()) {
            const auto before = bench->time_now();
            if (before >= deadline) break;
            host_wait::sleep_in_turn(*bench, deadline, &stopping);
            if (host_wait::clock_gone(*bench, before)) {
                // A bench that moves no more is no clock to wait on.
                let_bench_go();
                bench_gone = true;
                break;
            }
        }
    }
}

}  // namespace zelk
