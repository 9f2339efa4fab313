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

namespace {

// The handler whose background, polling or auto-connect loop runs on this thread.
thread_local const AsyncPacketHandler* tl_loop_owner = nullptr;
// The stop request of the loop on this thread: its waits end when it is asked to stop.
thread_local const std::stop_token* tl_loop_stop = nullptr;
// This thread is settling an unanswered identifier before a request.
thread_local bool tl_settling = false;
// The handler whose auto-connect loop runs on this thread.
thread_local const AsyncPacketHandler* tl_auto_connect_of = nullptr;
// This thread's sends leave without waiting for its turn (AsyncPacketHandler::out_of_turn).
thread_local bool tl_out_of_turn = false;

constexpr auto idle_step = 1000us;
constexpr auto sleep_slice = 10ms;

std::string duration_text(std::chrono::nanoseconds d) { return app_utils::time::formatDuration(d, -1); }

std::string after_last_newline(const std::string& text) {
    const auto pos = text.rfind('\n');
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

}  // namespace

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
        std::lock_guard lock(self.rx_queue_mutex);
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
        std::lock_guard lock(self.rx_queue_mutex);
        place = ++self.reply_line_places;
        self.reply_lines[id].push_back(place);
    }
    reply_line_t(const reply_line_t&) = delete;
    reply_line_t& operator=(const reply_line_t&) = delete;
    // The waits ahead of this one (rx_queue_mutex held).
    size_t ahead_locked() const {
        if (left) return 0;
        const auto& line = self.reply_lines.at(id);
        return static_cast<size_t>(std::find(line.begin(), line.end(), place) - line.begin());
    }
    // Leaves the line as soon as it has its packet (rx_queue_mutex held): a wait behind it whose
    // packet came at the same turn takes it at that turn, not at whatever turn runs when this
    // one's thread gets to return.
    void leave_locked() {
        if (std::exchange(left, true)) return;
        const auto it = self.reply_lines.find(id);
        std::erase(it->second, place);
        if (it->second.empty()) self.reply_lines.erase(it);
        else self.rx_queue_cv.notify_all();  // the ones behind move up
    }
    ~reply_line_t() {
        std::lock_guard lock(self.rx_queue_mutex);
        leave_locked();
    }
};

struct AsyncPacketHandler::run_in_loop_t {
    std::function<void()> fn;
    std::chrono::milliseconds period;
    // Only the background thread calls it.
    mutable time_point last_run;
};

// ----------------------------------------------------------------- construction, clock

AsyncPacketHandler::AsyncPacketHandler(receive_fn on_receive_)
    : main_thread_id(std::this_thread::get_id()) {
    if (on_receive_) on_receive = std::make_shared<const receive_fn>(std::move(on_receive_));
    set_time_source(std::make_shared<const TimeSource>());
}

AsyncPacketHandler::~AsyncPacketHandler() {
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

template <class T>
std::shared_ptr<const T> AsyncPacketHandler::load(const std::shared_ptr<const T>& slot) const {
    std::lock_guard lock(state_mutex);
    return slot;
}

template <class T>
void AsyncPacketHandler::store(std::shared_ptr<const T>& slot, std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
        std::lock_guard lock(state_mutex);
        old = std::exchange(slot, std::move(value));
    }
    // `old` is released outside the lock: its destructor may run arbitrary code.
}

std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::clock() const { return load(time_source); }

void AsyncPacketHandler::set_time_source(std::shared_ptr<const TimeSourceInterface> source) {
    // A script thread that connects to a device on a clock with turns follows that clock from
    // here: what it sends and the loops it starts happen at exact times of it.
    if (!is_own_thread()) host_wait::act_in_turn(*source);
    const auto now = source->time_now();
    {
        std::lock_guard lock(state_mutex);
        if (turns_of(*source)) last_bench = source;
        time_source = std::move(source);
        time_start = now;
        // A read loop that outlived the link (its error closed it) reads the new one from the
        // clock's time now, as a loop started here would, not from whenever it next looks.
        // Under the lock: a loop that ends meanwhile lets this hold go with the new clock.
        if (background_thread && background_running && background_thread->get_id() != std::this_thread::get_id())
            host_wait::follows_from_here(*time_source, background_thread->get_id(), hold_rank::reader);
    }
    std::lock_guard lock(rx_queue_mutex);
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
        std::lock_guard lock(state_mutex);
        source = time_source;
        start = time_start;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(source->time_now() - start);
}

void AsyncPacketHandler::reset_time_start() {
    const auto now = time_now();
    std::lock_guard lock(state_mutex);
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

// ----------------------------------------------------------------- connecting

void AsyncPacketHandler::connect_mutex_t::lock() {
    const auto me = std::this_thread::get_id();
    {
        std::lock_guard lock(mutex_);
        if (owner_ == me || depth_ == 0) {
            owner_ = me;
            ++depth_;
            return;
        }
    }
    // Another thread connects or scans, and may need the clock this thread holds.
    host_wait::wait free(host_wait::waits_for::another_thread());
    std::unique_lock lock(mutex_);
    free.on(lock, cv_, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
}

bool AsyncPacketHandler::connect_mutex_t::try_lock() {
    std::lock_guard lock(mutex_);
    const auto me = std::this_thread::get_id();
    if (owner_ != me && depth_ != 0) return false;
    owner_ = me;
    ++depth_;
    return true;
}

void AsyncPacketHandler::connect_mutex_t::unlock() {
    {
        std::lock_guard lock(mutex_);
        if (--depth_ != 0) return;
        owner_ = {};
    }
    cv_.notify_all();
}

int AsyncPacketHandler::connect_mutex_t::let_go() {
    int depth = 0;
    {
        std::lock_guard lock(mutex_);
        if (owner_ != std::this_thread::get_id()) return 0;
        depth = std::exchange(depth_, 0);
        owner_ = {};
    }
    cv_.notify_all();
    return depth;
}

void AsyncPacketHandler::connect_mutex_t::take_back(int depth) {
    if (depth == 0) return;
    // The caller's own lock comes back whatever happens meanwhile: its scope releases it.
    const app_utils::cancel::shield to_the_end;
    lock();
    std::lock_guard lock(mutex_);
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
        std::lock_guard rx(rx_queue_mutex);
        std::erase_if(unanswered, [](const auto& mark) { return !mark.second; });
    }
    if (!connect_impl()) return false;
    {
        std::lock_guard state(state_mutex);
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
                std::lock_guard rx(rx_queue_mutex);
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
        std::lock_guard lock(state_mutex);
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
        std::lock_guard rx(rx_queue_mutex);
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
                // before it ever followed the clock (stopped at once).
                try {
                    host_wait::let_go(*self.clock());
                } catch (...) {
                }
                {
                    std::lock_guard lock(self.loops_mutex);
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
        std::lock_guard lock(rx_queue_mutex);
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
        std::unique_lock lock(loops_mutex);
        const auto ended = [&] { return std::find(ended_loops.begin(), ended_loops.end(), id) != ended_loops.end(); };
        try {
            // A loop parked for good (inside a Python callback at exit) never ends: left as it is.
            loop_ends.until(
                lock, [&] { return ended() || host_wait::parked(id); },
                [this](std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point until) {
                    loops_cv.wait_until(l, std::min(until, std::chrono::steady_clock::now() + parked_look));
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
            std::lock_guard lock(loops_mutex);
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

// ----------------------------------------------------------------- background thread

void AsyncPacketHandler::start_background_thread(bool wait) {
    if (get_verbose()) log(PACKET_FN);
    join_left_loops();
    {
        std::lock_guard lock(state_mutex);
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
    while (background_countdown > 0) {
        if (!background_running || !has_background_thread()) {
            background_countdown = 0;  // no loop left to count down
            break;
        }
        clock()->sleep_for(idle_step);
    }
}

void AsyncPacketHandler::stop_background_thread() {
    if (get_verbose()) log(PACKET_FN);
    background_running = false;
    std::unique_ptr<std::jthread> thread;
    {
        std::lock_guard lock(state_mutex);
        if (!background_thread) return;
        if (background_thread->get_id() == std::this_thread::get_id())
            ZELK_THROW("this should not be called from the thread it's trying to stop");
        thread = std::move(background_thread);
    }
    join_thread(std::move(thread));
}

void AsyncPacketHandler::start_background_thread_if_needed(bool wait) {
    std::unique_ptr<std::jthread> finished;
    {
        std::lock_guard lock(state_mutex);
        if (background_thread && !background_running) {
            if (background_thread->get_id() == std::this_thread::get_id()) return;
            finished = std::move(background_thread);
        }
    }
    join_thread(std::move(finished));
    join_left_loops();
    bool started = false;
    if (needs_background_thread()) {
        std::lock_guard lock(state_mutex);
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
    std::lock_guard lock(state_mutex);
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
        std::unique_lock lock(stats_mutex);
        decoder_stats_lock = &lock;
        struct forget_t {
            std::unique_lock<std::mutex>*& slot;
            ~forget_t() { slot = nullptr; }
        } forget{decoder_stats_lock};
        process_byte(b);
    }
    return !bytes.empty();
}

AsyncPacketHandler::rx_tx_stats_t AsyncPacketHandler::get_rx_tx_stats() const {
    std::lock_guard lock(stats_mutex);
    return stats;
}

void AsyncPacketHandler::reset_rx_tx_stats() {
    std::lock_guard lock(stats_mutex);
    stats = rx_tx_stats_t{};
}

bool AsyncPacketHandler::send_packet(const std::byte* data, size_t size) {
    if (!send_frame(data, size)) return false;
    std::lock_guard lock(stats_mutex);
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
    host_wait::reads_for(reader_key());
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
                std::lock_guard lock(state_mutex);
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
                        std::lock_guard lock(auto_connect_mutex);
                        auto_connect_cv.notify_all();
                    }
                    source->sleep_for(idle_step, stopping);
                    now = source->time_now();
                }
                std::lock_guard lock(rx_queue_mutex);
                // The old clock's time would end every wait on the new one at once.
                if (clock_generation.load() == generation) last_loop_time = now;
            }
        } catch (const std::exception& e) {
            handle_background_error(e);
        } catch (...) {
            handle_background_error(std::runtime_error("unknown error in background thread"));
        }
        if (background_countdown > 0) --background_countdown;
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
            std::lock_guard lock(self.rx_queue_mutex);
            if (self.clock_generation.load() == generation) self.reader_turns.reading_locked(at);
        }
        ~under_way_t() {  // also when the read failed
            std::lock_guard lock(self.rx_queue_mutex);
            self.reader_turns.read_locked();
        }
        under_way_t(const under_way_t&) = delete;
        under_way_t& operator=(const under_way_t&) = delete;
    } reading(*this, now, generation);
    try {
        read_once();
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
    std::unique_lock lock(rx_queue_mutex);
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
        std::lock_guard lock(state_mutex);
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
    // Waiters see the closed link before the polling thread is joined.
    rx_queue_cv.notify_all();
    if (is_polling()) stop_polling_thread();
}

void AsyncPacketHandler::process_background_thread_exception() {
    std::exception_ptr error;
    {
        std::lock_guard lock(state_mutex);
        error = std::exchange(background_exception, nullptr);
        background_failed = false;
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
    std::lock_guard polling(polling_mutex);
    std::unique_ptr<std::jthread> ended;
    {
        std::lock_guard lock(state_mutex);
        // a loop that found no function has ended; it is replaced, not mistaken for a poller
        if (polling_thread && polling_thread_done) ended = std::move(polling_thread);
    }
    join_thread(std::move(ended));
    join_left_loops();
    std::lock_guard lock(state_mutex);
    if (!polling_thread) {
        polling_thread_done = false;
        polling_thread = spawn_loop(&AsyncPacketHandler::polling_loop);
        // Its first poll comes at the clock's time now, whenever the thread gets to run.
        host_wait::follows_from_here(*time_source, polling_thread->get_id(), hold_rank::poller);
    }
}

void AsyncPacketHandler::stop_polling_thread() {
    if (get_verbose()) log(PACKET_FN);
    std::lock_guard polling(polling_mutex);
    std::shared_ptr<const std::function<void()>> fn;
    std::unique_ptr<std::jthread> thread;
    {
        std::lock_guard lock(state_mutex);
        if (polling_thread && polling_thread->get_id() == std::this_thread::get_id())
            ZELK_THROW("this should not be called from the thread it's trying to stop");
        fn = std::exchange(polling_function, nullptr);
        thread = std::move(polling_thread);
    }
    join_thread(std::move(thread));
    std::lock_guard lock(state_mutex);
    if (!polling_function) polling_function = std::move(fn);  // unless replaced meanwhile
}

void AsyncPacketHandler::reset_polling() {
    if (get_verbose()) log(PACKET_FN);
    std::lock_guard polling(polling_mutex);
    std::shared_ptr<const std::function<void()>> fn;
    std::unique_ptr<std::jthread> thread;
    {
        std::lock_guard lock(state_mutex);
        fn = std::exchange(polling_function, nullptr);
        thread = std::move(polling_thread);
    }
    join_thread(std::move(thread));
}

bool AsyncPacketHandler::has_polling() const { return load(polling_function) != nullptr; }

bool AsyncPacketHandler::is_polling() const {
    std::lock_guard lock(state_mutex);
    return polling_thread != nullptr && !polling_thread_done;
}

std::chrono::microseconds AsyncPacketHandler::get_polling_acquisition_time() const {
    std::lock_guard lock(state_mutex);
    if (polling_acquisition_times.empty()) return 0us;
    const auto sum = std::accumulate(polling_acquisition_times.begin(), polling_acquisition_times.end(), 0us);
    return sum / static_cast<int64_t>(polling_acquisition_times.size());
}

void AsyncPacketHandler::polling_loop(std::stop_token stop) {
    tl_loop_owner = this;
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
            std::lock_guard lock(state_mutex);
            polling_acquisition_times.emplace_back(std::chrono::duration_cast<std::chrono::microseconds>(end - start));
        }
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(t0 + period - source->time_now());
        if (wait > 0us) sleep_interruptible_until(*source, t0 + period, stopping);
    }
    let_go();
    polling_thread_done = true;
}

// ----------------------------------------------------------------- auto-connect thread

void AsyncPacketHandler::set_auto_connect(bool on, std::chrono::milliseconds period) {
    if (get_verbose()) log(app_utils::make_string(PACKET_FN, on, period));
    // Known by the thread itself: a setter joining the loop has taken its thread object out.
    if (tl_auto_connect_of == this) {
        // Called from the auto-connect loop itself (through connect callbacks): it
        // cannot join itself; it ends on its own once the flag is off.
        std::lock_guard lock(auto_connect_mutex);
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
        std::lock_guard lock(auto_connect_mutex);
        auto_connect = on;
        auto_connect_period = period;
        auto_connect_cv.notify_all();
    }
    std::unique_ptr<std::jthread> finished;
    {
        std::lock_guard lock(state_mutex);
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
        std::lock_guard lock(state_mutex);
        if (!auto_connect_thread) {
            auto_connect_thread_done = false;
            auto_connect_thread = spawn_loop(&AsyncPacketHandler::auto_connect_loop);
            if (bench) host_wait::follows_from_here(*bench, auto_connect_thread->get_id(), hold_rank::script);
        }
    }
}

std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::link_bench() const {
    std::lock_guard lock(state_mutex);
    return last_bench.lock();
}

void AsyncPacketHandler::link_closed() {
    std::shared_ptr<const TimeSourceInterface> bench = auto_connect ? link_bench() : nullptr;
    std::lock_guard watch(auto_connect_mutex);
    if (bench) {
        std::lock_guard lock(state_mutex);
        if (auto_connect_thread && !auto_connect_thread_done)
            host_wait::follows_from_here(*bench, auto_connect_thread->get_id(), hold_rank::script);
    }
    auto_connect_cv.notify_all();
}

bool AsyncPacketHandler::has_auto_connect_thread() const {
    std::lock_guard lock(state_mutex);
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
                std::lock_guard lock(self.state_mutex);
                self.auto_connect_thread_done = true;
            }
            // Stopped inside an attempt, it ends in its turn: a setter that waits for it
            // follows the bench from here.
            if (bench && thread_holds(*bench)) self.auto_connect_ended.hand_over();
            let_go();
        }
    } end{*this, bench, let_bench_go};
    while (!stopping()) {
        {
            std::unique_lock lock(auto_connect_mutex);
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
                    [&](std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point until) {
                        auto_connect_cv.wait_until(l, std::min(until, std::chrono::steady_clock::now() + period()));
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
            std::unique_lock lock(connect_mutex, std::try_to_lock);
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

// ----------------------------------------------------------------- sending

int AsyncPacketHandler::send_bytes(std::span<const std::byte> payload, const int* wait_reply_id) {
    check_sendable(payload);
    if (wait_reply_id) settle_before_request(payload, *wait_reply_id);
    // What is queued for the identifier already came before this request: it is not the answer.
    return send_registered(payload, wait_reply_id, wait_reply_id ? 1 : 0, true);
}

void AsyncPacketHandler::mark_unanswered(int reply_id, bool streamed) {
    std::lock_guard lock(rx_queue_mutex);
    auto& kept = unanswered[reply_id];
    kept = kept || streamed;
}

bool AsyncPacketHandler::is_unanswered(int reply_id) const {
    std::lock_guard lock(rx_queue_mutex);
    return unanswered.contains(reply_id);
}

void AsyncPacketHandler::settle_before_request(std::span<const std::byte> payload, int reply_id) {
    // The exchange that settles is no request of its own.
    if (tl_settling) return;
    refuse_wait_on_reader();
    bool streamed = false;
    {
        std::lock_guard lock(rx_queue_mutex);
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
            std::lock_guard lock(self.rx_queue_mutex);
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
    wait_for_reply(
        [&] {
            // under the queue lock
            const auto it = received_counts.find(reply_id);
            const size_t n = it == received_counts.end() ? 0 : it->second;
            const auto now = source->time_now();
            if (n != heard) {
                from = now;
                heard = n;
            }
            return now - from >= quiet || (limit && now - start >= *limit);
        },
        quiet);
}

AsyncPacketHandler::out_of_turn::out_of_turn() noexcept : was_(std::exchange(tl_out_of_turn, true)) {}

AsyncPacketHandler::out_of_turn::~out_of_turn() { tl_out_of_turn = was_; }

int AsyncPacketHandler::send_registered(std::span<const std::byte> payload, const int* wait_reply_id,
                                        int registrations, bool drop_stale) {
    // Refused before anything leaves: no answer would be owed.
    if (wait_reply_id) refuse_wait_on_reader();
    validate_message_pre_send(payload);
    process_background_thread_exception();
    // On a clock with turns, bytes leave in the sender's turn: at an exact time of the clock.
    if (!is_own_thread() && !tl_out_of_turn) {
        host_wait::act_in_turn(*clock());
    }
    int id = -1;
    bool registered = false;
    std::exception_ptr error;
    {
        std::lock_guard send_lock(send_mutex);
        try {
            id = to_reply_identifier(payload);
            {
                std::lock_guard lock(rx_queue_mutex);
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
            std::lock_guard lock(state_mutex);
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
        std::lock_guard lock(rx_queue_mutex);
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
        try {
            send_registered(payload, &id, 0);
            return wait_owed_reply(payload, id, timeout);
        } catch (...) {
            mark_unanswered(id);
            throw;
        }
    }
    settle_before_request(payload, id);  // a stream's
    // Without the drop, a late reply to an earlier timed-out request would answer this one.
    send_registered(payload, &id, 1, true);
    return wait_reply(id, timeout, false);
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
    std::lock_guard lock(rx_queue_mutex);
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
        send_registered(payload, &id, 0);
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
        std::lock_guard lock(rx_queue_mutex);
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
    std::lock_guard lock(rx_queue_mutex);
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

// ----------------------------------------------------------------- receiving

void AsyncPacketHandler::enqueue_message(int reply_id, std::span<const std::byte> packet) {
    received_queues[reply_id].emplace_back(packet.begin(), packet.end());
    rx_queue_cv.notify_all();
}

void AsyncPacketHandler::process_impl(const std::byte* data, size_t size) {
    // The packet goes to waiters and callbacks, which may send: not under the stats lock.
    struct relock_t {
        std::unique_lock<std::mutex>* lock;
        explicit relock_t(std::unique_lock<std::mutex>* l) : lock(l && l->owns_lock() ? l : nullptr) {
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
    const auto count_locked = [&] {
        ++received_counts[id];
        receive_rates[id].bytes += size;
    };
    bool late = false;
    {
        std::lock_guard lock(rx_queue_mutex);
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
        std::lock_guard lock(rx_queue_mutex);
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
        std::lock_guard lock(rx_queue_mutex);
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
    const std::function<bool()> stopping = [stop] { return stop->stop_requested(); };
    // The reply needs the device to go on past where this thread holds its clock: the wait
    // gives the hold up once it has looked at what is there already, and takes its turn back at
    // the read loop's turn that brought the reply.
    host_wait::wait replied(
        host_wait::waits_for::replies(reader_turns, *source, reader_key(), stop ? &stopping : nullptr));
    const auto guard = std::max(timeout, realtime_guard);
    std::unique_lock lock(rx_queue_mutex);
    const TurnTable* const clock_turns = turns_of(*source);
    steady::time_point guard_end = steady::time_point::max();
    // The guard counts real time in which the read loop's time stamp stood still (a stopped
    // simulated clock, a loop stuck in a callback): a device that is merely slow on a loaded
    // machine keeps the wait going, as its clock keeps moving.
    auto stamp = last_loop_time;
    auto still_since = steady::now();
    bool result = false;
    const auto done = [&]() -> bool {
        if (predicate()) {
            result = true;
            return true;
        }
        // Nothing will arrive any more: waiting on would only run into the guard.
        if (!do_read()) ZELK_THROW("connection was lost while waiting for packets");
        // A bench paused at the end of its run moves no more until a host resumes it: once the
        // loop has read up to where it stands, nothing but that resume would end the wait.
        if (clock_turns && last_loop_time >= source->time_now()) {
            if (const auto who = clock_turns->paused_by(); !who.empty()) throw_paused(who);
        }
        // The loop is being stopped: no failure of the work it was doing.
        if (stop && stop->stop_requested()) throw app_utils::cancel::cancelled();
        const auto now = steady::now();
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
    replied.until(lock, done, [this, &guard_end, clock_turns](std::unique_lock<std::mutex>& l, steady::time_point until) {
        // A clock with turns may stand at a pause, which notifies nobody here.
        rx_queue_cv.wait_until(l, std::min({until, guard_end, clock_turns ? steady::now() + pause_look : until}));
    });
    return result;
}

std::vector<std::byte> AsyncPacketHandler::wait_for_reply(int reply_id, std::chrono::milliseconds timeout) {
    return wait_reply(reply_id, timeout, false);
}

std::vector<std::byte> AsyncPacketHandler::wait_reply(int reply_id, std::chrono::milliseconds timeout,
                                                      bool sticky) {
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
    const auto give_back = [&] {
        if (holds) release_registrations_locked(reply_id, 1, true);
        holds = false;
    };
    std::vector<std::byte> result;
    bool stopped = false;
    bool reader_failed = false;
    reply_line_t line(*this, reply_id);
    const auto predicate = [&]() -> bool {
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
        if (!do_read()) {
            give_back();
            ZELK_THROW("connection was lost while waiting for", reply_id_to_str(reply_id));
        }
        if (background_failed.load()) {
            // The reader failed, and the link stays open only while a connect or a scan holds
            // it (the device hung up during its version check): no answer comes any more.
            give_back();
            reader_failed = true;
            return true;
        }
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
        std::lock_guard lock(rx_queue_mutex);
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
    std::lock_guard lock(rx_queue_mutex);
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
    std::lock_guard lock(rx_queue_mutex);
    const auto q = received_queues.find(reply_id);
    return q == received_queues.end() ? 0 : q->second.size();
}

size_t AsyncPacketHandler::received_queues_size() const {
    std::lock_guard lock(rx_queue_mutex);
    size_t n = 0;
    for (const auto& [id, q] : received_queues) n += q.size();
    return n;
}

void AsyncPacketHandler::clear_received_queue(int reply_id) {
    std::lock_guard lock(rx_queue_mutex);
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
    std::lock_guard lock(rx_queue_mutex);
    unclaimed_limit = limit;
    for (const auto& entry : received_queues) trim_unclaimed_locked(entry.first);
}

size_t AsyncPacketHandler::get_unclaimed_limit() const {
    std::lock_guard lock(rx_queue_mutex);
    return unclaimed_limit;
}

void AsyncPacketHandler::set_unclaimed_total_limit(size_t limit) {
    std::lock_guard lock(rx_queue_mutex);
    unclaimed_total_limit = limit;
    trim_unclaimed_total_locked();
}

size_t AsyncPacketHandler::get_unclaimed_total_limit() const {
    std::lock_guard lock(rx_queue_mutex);
    return unclaimed_total_limit;
}

void AsyncPacketHandler::clear_received_queues() {
    std::lock_guard lock(rx_queue_mutex);
    received_queues.clear();
    claimed_counts.clear();
    unclaimed_order.clear();
    unclaimed_entries.clear();
}

// ----------------------------------------------------------------- statistics

std::unordered_map<int, size_t> AsyncPacketHandler::sent_stats() const {
    std::lock_guard lock(rx_queue_mutex);
    return sent_counts;
}

std::unordered_map<int, size_t> AsyncPacketHandler::received_stats() const {
    std::lock_guard lock(rx_queue_mutex);
    return received_counts;
}

void AsyncPacketHandler::clear_sent_stats() {
    std::lock_guard lock(rx_queue_mutex);
    sent_counts.clear();
}

void AsyncPacketHandler::clear_received_stats() {
    std::lock_guard lock(rx_queue_mutex);
    received_counts.clear();
    dropped_counts.clear();
}

std::unordered_map<int, size_t> AsyncPacketHandler::dropped_stats() const {
    std::lock_guard lock(rx_queue_mutex);
    return dropped_counts;
}

float AsyncPacketHandler::receive_rate_read_reset(int reply_id) {
    const auto now = time_now();
    std::lock_guard lock(rx_queue_mutex);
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
