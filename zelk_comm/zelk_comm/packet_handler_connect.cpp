// Connecting and disconnecting, and the waits for a connect under way.
#include "zelk_comm/packet_handler_parts.hpp"

namespace zelk {

using namespace std::chrono_literals;

// ----------------------------------------------------------------- connecting

bool AsyncPacketHandler::connect() {
    if (get_verbose()) log(PACKET_FN);
    // On the read thread a connect would close the link under the loop it runs on, or wait for
    // replies (or for the lock of a connect that waits for them) that only this loop reads.
    refuse_stopping_own_loop();
    ++connecting;
    struct done_t {
        std::atomic<int>& n;
        ~done_t() { --n; }
    } done{connecting};
    // A script's connect on a bench that stands paused fails at its first wait: it says so before
    // it takes the lock, so that an auto-connect attempt there never finds the lock taken by it
    // (and tries again a period later) as the machine has it.
    if (!is_connected() && !host_wait::waits_for_resume()) {
        auto bench = link_bench();
        if (!bench) bench = port_bench();
        if (bench) host_wait::meets_pause(*bench, false);
    }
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
        reader_left_link_open = false;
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
    // Before auto-connect, polling or the read loop is told anything: the loop the caller runs
    // on goes on as it was.
    refuse_stopping_own_loop();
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
    // A link not connected while a connect is under way waits for it, also before the connect
    // has opened it: a request that failed there at once came back at once, and a thread
    // retrying so held its bench's clock without ever waiting, while the connect needed it to
    // move. The read thread reads the connect's answers and never waits.
    if (connecting.load() == 0 || is_connected() || is_own_thread()) return;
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
        if (bench_gone || is_own_thread()) return source;
        return host_wait::poll_clock(std::move(source), [this] { return link_bench(); });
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
        if (source != clock() && host_wait::clock_gone(*source, before)) bench_gone = true;
    };
    host_wait::poll_until([&]() -> const TimeSourceInterface& { return *source; }, is_own_thread(), settled, step_once);
    return connected;
}

std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::caller_clock() const {
    return host_wait::poll_clock(clock(), [this] { return link_bench(); });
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

}  // namespace zelk
