// Connecting and disconnecting, the loops' start and join, auto-connect.
#include "zelk_comm/packet_handler_parts.hpp"

namespace zelk {

using namespace std::chrono_literals;

// ----------------------------------------------------------------- connecting

void AsyncPacketHandler::connect_mutex_t::lock() {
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
    const TimeSourceInterface* bench = ended_at ? ended_at->clock() : nullptr;
    const bool handed_over = bench && thread_holds(*bench);
    host_wait::wait free(handed_over ? host_wait::waits_for::handover(*ended_at)
                                     : host_wait::waits_for::another_thread());
    app_utils::unique_lock lock(mutex_);
    free.on(lock, cv_, [this]() ZELK_REQUIRES(mutex_) { return depth_ == 0; });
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
    {
        app_utils::lock_guard lock(mutex_);
        if (--depth_ != 0) return;
        owner_ = {};
        ended_at_ = nullptr;
    }
    app_utils::lock_order::released(rank_key());
    cv_.notify_all();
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
    lock();
    app_utils::lock_guard lock(mutex_);
    depth_ = depth;
}

bool AsyncPacketHandler::connect() {
    if (get_verbose()) log(PACKET_FN);
    ++connecting;
    struct done_t {
        std::atomic<int>& n;
        ~done_t() { --n; }
    } done{connecting};
    std::unique_lock lock(connect_mutex);
    // Before the link opens, so that the reader sees it before any byte of the new link.
    if (!do_read()) {
        ++connection_generation;
        // Answers owed on the old link come, if ever, before anything of the new one; a
        // device that streams may go on sending across the reconnect.
        app_utils::lock_guard rx(rx_queue_mutex);
        std::erase_if(unanswered, [](const auto& mark) { return !mark.second; });
    }
    if (!connect_impl()) return false;
    {
        app_utils::lock_guard state(state_mutex);
        background_exception = nullptr;
        background_failed = false;
        if (!turns_of(*time_source)) last_bench.reset();  // a link on the wall clock
    }
    // The read thread runs before on_connect so that the callback can wait for replies.
    start_background_thread_if_needed(true);
    if (auto cb = load(on_connect)) {
        try {
            (*cb)();
        } catch (...) {
            // A connection whose set-up failed is no connection: close it again.
            stop_background_thread();
            try {
                disconnect_impl();
            } catch (...) {
            }
            link_closed();
            {
                app_utils::lock_guard rx(rx_queue_mutex);
                rx_queue_cv.notify_all();
            }
            start_background_thread_if_needed(false);  // a run-in-loop function keeps it
            throw;
        }
    }
    if (is_connected() && has_polling()) start_polling_thread();
    if (!has_background_thread()) ZELK_THROW("background thread not started");
    return true;
}

void AsyncPacketHandler::disconnect(bool stop_auto_connect) {
    if (get_verbose()) log(app_utils::make_string(PACKET_FN, stop_auto_connect));
    // Stopped first and without other locks: the auto-connect thread must not reconnect
    // behind our back, and joining it must not wait on a lock we hold.
    // Only when there is something to change.
    bool thread_left = false;
    {
        app_utils::lock_guard lock(state_mutex);
        thread_left = auto_connect_thread != nullptr;
    }
    if ((!auto_connect || stop_auto_connect) && (auto_connect || thread_left)) set_auto_connect(false, 1500ms);
    std::unique_lock lock(connect_mutex);
    if (is_polling()) stop_polling_thread();
    stop_background_thread();
    // Loops an earlier caller gave up joining end before the link closes under them (and
    // before a destructor, which disconnects, lets the object go).
    join_left_loops();
    disconnect_impl();
    // After the close: the auto-connect thread either saw the link open and is waiting now, or
    // sees it closed.
    link_closed();
    {
        // Waiters end now with the lost link, not at their time-out: nothing reads any more.
        app_utils::lock_guard rx(rx_queue_mutex);
        rx_queue_cv.notify_all();
    }
    if (auto cb = load(on_disconnect)) (*cb)();
}

std::unique_lock<AsyncPacketHandler::connect_mutex_t> AsyncPacketHandler::get_connect_lock(bool try_only) const {
    if (try_only) return std::unique_lock<connect_mutex_t>(connect_mutex, std::try_to_lock);
    return std::unique_lock<connect_mutex_t>(connect_mutex);
}

void AsyncPacketHandler::wait_for_open_connect() const {
    // A link that is open but not connected is a connect under way; the read thread reads its
    // answers and never waits.
    if (connecting.load() == 0 || is_connected() || !do_read() || is_own_thread()) return;
    (void)get_connect_lock(false);
}

bool AsyncPacketHandler::wait_until_connected(std::chrono::milliseconds step,
                                              const std::chrono::milliseconds* timeout) const {
    // Polled on the handler's clock: a thread that follows it holds it at the end of each
    // step, so the connect it waits for is seen at an exact time. Each step is a sleep of the
    // clock, which asks the caller's cancel hook on the thread's own schedule; a step of 0
    // would make no sleep at all, spin a core and never ask.
    const auto pause = std::max(step, std::chrono::milliseconds(1));
    // A closed link runs on the wall clock. A thread that follows the simulated bench the link
    // was on polls on that bench instead, holding it (closing the link did not let the bench
    // go): a connect there (auto-connect's, which follows it too) is seen at one time of it in
    // every run. A bench that moves no more leaves it to the handler's clock.
    bool bench_gone = false;
    const auto polled = [&] {
        auto source = clock();
        if (turns_of(*source) || bench_gone || is_own_thread()) return source;
        auto bench = link_bench();
        return bench && thread_holds(*bench) ? bench : source;
    };
    // The time-out counts on the clock polled: times of two clocks are never compared.
    auto source = polled();
    auto mark = source->time_now();
    std::chrono::nanoseconds waited{0};
    bool connected = false;
    // One look: connected (which means usable: a connect still under way, a bus scan, is waited
    // for), or out of time.
    const auto settled = [&] {
        if (auto now_source = polled(); now_source != source) {
            source = std::move(now_source);
            mark = source->time_now();
        }
        const auto now = source->time_now();
        waited += now - mark;
        mark = now;
        connected = is_connected() && connecting.load() == 0;
        return connected || (timeout && waited > *timeout);
    };
    const auto step_once = [&] {
        const auto before = source->time_now();
        source->sleep_for(pause);
        if (const TurnTable* turns = turns_of(*source);
            turns && source != clock() && source->time_now() == before && turns->paused_by().empty())
            bench_gone = true;
    };
    while (!settled()) {
        // Otherwise a thread that still holds the device's clock waits for another thread
        // (auto-connect) to connect on it, and follows it again after.
        if (!thread_holds(*source) && !is_own_thread()) {
            host_wait::wait others_connect(host_wait::waits_for::another_thread());
            host_wait::no_lock none;
            others_connect.until(none, settled, [&](host_wait::no_lock&, std::chrono::steady_clock::time_point) { step_once(); });
            break;
        }
        step_once();
    }
    return connected;
}

void AsyncPacketHandler::setOnReceive(receive_fn fn) {
    store(on_receive, fn ? std::make_shared<const receive_fn>(std::move(fn)) : nullptr);
}

void AsyncPacketHandler::setOnConnect(std::function<void()> fn) {
    store(on_connect, fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
}

void AsyncPacketHandler::setOnDisconnect(std::function<void()> fn) {
    store(on_disconnect, fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
}

std::unique_ptr<std::jthread> AsyncPacketHandler::spawn_loop(void (AsyncPacketHandler::*loop)(std::stop_token)) {
    return std::make_unique<std::jthread>([this, loop](std::stop_token stop) {
        struct ended_t {
            AsyncPacketHandler& self;
            ~ended_t() {
                // A hold its starter placed for it goes with it, also when the loop ended
                // before it ever followed the clock (stopped at once, on a link whose clock a
                // close has swapped since).
                host_wait::thread_ends();
                {
                    app_utils::lock_guard lock(self.loops_mutex);
                    self.ended_loops.push_back(std::this_thread::get_id());
                }
                self.loops_cv.notify_all();
            }
        } ended{*this};
        (this->*loop)(std::move(stop));
    });
}

void AsyncPacketHandler::join_thread(std::unique_ptr<std::jthread> thread, host_wait::handoff* ended_at) {
    if (!thread) return;
    thread->request_stop();
    const auto source = clock();
    source->notify_waiting_threads();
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
    // A following thread holds the clock at the deadline itself; its sleep ends on wake().
    const bool holding = thread_holds(source);
    while (!wake()) {
        const auto now = source.time_now();
        if (now >= deadline) return false;
        source.sleep_until(holding ? deadline : std::min<time_point>(deadline, now + sleep_slice), wake);
    }
    return true;
}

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
    // Also the hold a closer placed on the link's bench before the loop followed it.
    const auto let_bench_go = [this, &bench] {
        for (const auto& held : {bench, link_bench()})
            if (held) host_wait::let_go(*held);
        bench.reset();
        auto_connect_ended.set_clock(nullptr);
    };
    struct end_t {
        AsyncPacketHandler& self;
        const std::shared_ptr<const TimeSourceInterface>& bench;
        const std::function<void()> let_go;
        ~end_t() {
            {
                // No closer places a hold for it from here on.
                app_utils::lock_guard lock(self.state_mutex);
                self.auto_connect_thread_done = true;
            }
            try {
                // Stopped inside an attempt, it ends in its turn: a setter that waits for it
                // follows the bench from here.
                if (bench && thread_holds(*bench)) self.auto_connect_ended.hand_over();
                let_go();
            } catch (...) {
                // The loop's end lets its holds go (spawn_loop).
            }
        }
    } end{*this, bench, let_bench_go};
    while (!stopping()) {
        {
            app_utils::unique_lock lock(auto_connect_mutex);
            if (is_connected()) {
                // Under the lock under which closers place this thread's hold after the close:
                // a hold let go here is none of a later close.
                let_bench_go();
                bench_gone = false;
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
                }
                auto_connect_busy = false;
            }
        }
        // Still in its turn: a thread that waited for the attempt goes on where it ended, before
        // the loop lets the bench go on.
        if (bench && thread_holds(*bench)) auto_connect_ended.hand_over();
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
            if (bench->time_now() == before && turns_of(*bench)->paused_by().empty()) {
                // A bench that moves no more is no clock to wait on.
                let_bench_go();
                bench_gone = true;
                break;
            }
        }
    }
}

}  // namespace zelk
