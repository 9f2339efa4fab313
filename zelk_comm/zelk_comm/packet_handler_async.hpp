#pragma once
// The host's packet endpoint: frames what it sends, decodes what its read thread
// reads, matches replies to waiting callers by reply identifier, and runs the
// read, polling and auto-connect threads. Derived classes supply the link.
#include <zelk_comm/packet_handler.hpp>
#include <host_clock/host_wait.hpp>
#include <host_clock/time_source.hpp>
#include <host_clock/turn_table.hpp>

#include <app_utils/circular_vector.hpp>
#include <app_utils/enum_bitset.hpp>
#include <app_utils/locks.hpp>
#include <app_utils/process_end.hpp>
#include <zelk/smart_enums.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zelk {

class AsyncPacketHandler : public BufferedPacketHandler<512> {
public:
    using time_point = TimeSourceInterface::time_point;
    using source_id_t = uint8_t;  // a node id
    using receive_fn = std::function<bool(std::span<const std::byte>)>;
    using accept_fn = std::function<bool(std::vector<std::byte>)>;
    using verbosity_t = app_utils::EnumBitset<AsyncPacketHandlerVerbosityLevel>;

    struct stat_record_t {
        time_point last_reading{};
        size_t bytes = 0;
    };

    static constexpr std::chrono::milliseconds default_reply_timeout{500};
    // Packets that nobody waited for are kept for a later wait or pop: the newest this many per
    // reply identifier, and of all identifiers those among the last this many to come; older
    // ones are dropped and counted (dropped_stats).
    static constexpr size_t default_unclaimed_limit = 256;
    static constexpr size_t default_unclaimed_total_limit = 4096;

    explicit AsyncPacketHandler(receive_fn on_receive = {});
    ~AsyncPacketHandler() override;

    // ---- clock
    void set_time_source(std::shared_ptr<const TimeSourceInterface> source);
    std::shared_ptr<const TimeSourceInterface> get_time_source() const;
    time_point time_now() const;
    std::chrono::microseconds time_since_start() const;
    void reset_time_start();
    bool is_on_main_thread() const;

    // ---- connection
    virtual bool is_connected() const { return false; }
    bool connect();
    void disconnect(bool stop_auto_connect = true);
    // The connect lock: recursive; a thread that must wait for it (a connect or a scan under way
    // on another thread, which may need the clock to move) lets the clocks it holds go on
    // meanwhile, through the one wait.
    class connect_mutex_t {
    public:
        void lock();
        bool try_lock();
        // Taken for work that hands its waiters over where it ends on the bench it follows (an
        // auto-connect attempt): a thread that waits for the lock meanwhile goes on there, not
        // wherever the bench has got to when it runs again.
        bool try_lock(host_wait::handoff& ended_at);
        void unlock();
        // Lets the lock go entirely when the calling thread holds it, for a wait on a thread
        // that needs it; returns what take_back() restores (0: not held).
        int let_go();
        void take_back(int depth);
        // An owner the calling thread lets go (a clock that may be the last owner of its
        // simulation): dropped once this thread lets the lock go for good, outside it, when the
        // thread holds it; else given back for the caller to drop after its own locks.
        std::shared_ptr<const void> drop_when_free(std::shared_ptr<const void> owner);

    private:
        // The connect lock's own rank is kept by hand (owned, taken again by its owner, let go),
        // under a key of its own: mutex_ lies at `this`.
        const void* rank_key() const noexcept { return &cv_; }
        // A script's wait (`pause_raises`) learns of a pause at which an auto-connect attempt
        // holds the lock; a caller's own lock coming back never raises.
        void take(bool pause_raises);
        app_utils::mutex mutex_{app_utils::lock_rank::connect_state};
        std::condition_variable cv_;
        std::thread::id owner_ ZELK_GUARDED_BY(mutex_){};
        int depth_ ZELK_GUARDED_BY(mutex_) = 0;
        host_wait::handoff* ended_at_ ZELK_GUARDED_BY(mutex_) = nullptr;  // the owner's, until it lets the lock go
        std::vector<std::shared_ptr<const void>> dropped_ ZELK_GUARDED_BY(mutex_);  // go as the lock does
    };
    std::unique_lock<connect_mutex_t> get_connect_lock(bool try_only) const;
    // Returns once no connect is under way on another thread that has not connected the link
    // yet (before it opens the link, or during the device's version check): what a packet for
    // the device must look like is known once it has. The handler's own loops never wait.
    void wait_for_open_connect() const;
    // Until the link is up and no connect is under way (a gateway's bus scan included), or the
    // time-out (on the handler's clock) has passed.
    bool wait_until_connected(std::chrono::milliseconds step, const std::chrono::milliseconds* timeout) const;
    // The clock that work for the calling thread follows (an asynchronous call's task): the
    // link's, or, while the link is closed, the bench it was on for a thread that follows that
    // bench (host_wait::poll_clock), so that the work meets a reconnect there at one time of it,
    // as the caller's own request would.
    std::shared_ptr<const TimeSourceInterface> caller_clock() const;
    void setOnReceive(receive_fn fn);
    void setOnConnect(std::function<void()> fn);
    void setOnDisconnect(std::function<void()> fn);

    // ---- background (read) thread
    void start_background_thread(bool wait);
    void wait_background_thread(size_t iterations);
    void stop_background_thread();
    void start_background_thread_if_needed(bool wait);
    void stop_background_thread_if_not_needed();
    bool has_background_thread() const;
    bool needs_background_thread() const;
    bool read_once();
    void setRunInLoop(const std::function<void()>& fn, std::chrono::milliseconds period);
    bool has_run_in_loop_func() const;

    // ---- polling thread
    void set_polling(std::function<void()> fn);
    void start_polling_thread();
    void stop_polling_thread();
    void reset_polling();
    void set_polling_period(std::chrono::milliseconds period) { polling_period = period; }
    std::chrono::milliseconds get_polling_period() const { return polling_period; }
    bool has_polling() const;
    bool is_polling() const;
    std::chrono::microseconds get_polling_acquisition_time() const;

    // ---- auto-connect thread
    void set_auto_connect(bool on, std::chrono::milliseconds period = std::chrono::milliseconds(1500));
    bool get_auto_connect() const { return auto_connect; }
    std::chrono::milliseconds get_auto_connect_period() const { return auto_connect_period; }
    // The auto-connect thread waits at least this long between its looks at the link,
    // whatever period it was given.
    static constexpr std::chrono::milliseconds min_auto_connect_period{10};
    bool has_auto_connect_thread() const;

    // Whether the calling thread is this handler's read thread (where fault callbacks run).
    bool reads_on_this_thread() const;
    // The read thread as the waits of other layers name it: work that waits for this
    // handler's replies (an asynchronous call) needs it, and is not waited for on it.
    host_wait::reader_key reader_key() const noexcept { return this; }

    // Rethrows, once, the error stored by the read thread (or by a failed send).
    virtual void process_background_thread_exception();

    // ---- sending and waiting
    virtual void validate_message_pre_send(std::span<const std::byte>) const {}
    // A request that waits for the device, made by a thread other than our loops, on a bench
    // paused where only a host's resume moves it (any simulation the link reaches: through a
    // gateway, each actuator behind it too): refused in the caller's turn ("the bench is
    // paused"), before it has done anything. Nothing leaves, so the call can be repeated after
    // the resume and acts once. Every send that waits for a reply asks it; a request that
    // changes something before its first send (the heartbeat it starts, a service it suspends)
    // asks it first. A send that waits for nothing goes, as on a real link; our loops wait for
    // the resume.
    void refuse_request_at_pause() const;
    // Sends one payload; with wait_reply_id a waiter for that identifier is registered first.
    int send_bytes(std::span<const std::byte> payload, const int* wait_reply_id = nullptr);

    std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id,
                                                 std::chrono::milliseconds timeout);
    std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload,
                                                 std::chrono::milliseconds timeout);
    std::vector<std::vector<std::byte>> send_bytes_wait_reply(std::span<const std::byte> payload,
                                                              const int* reply_id, size_t count,
                                                              std::chrono::milliseconds timeout);
    std::vector<std::vector<std::byte>> send_bytes_wait_reply(std::span<const std::byte> payload, size_t count,
                                                              std::chrono::milliseconds timeout);
    bool send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id, const accept_fn& accept,
                               std::chrono::milliseconds timeout);
    bool send_bytes_wait_reply(std::span<const std::byte> payload, const accept_fn& accept,
                               std::chrono::milliseconds timeout);
    // A request its device answers under one of two identifiers: a node answers a change of
    // its own id from the new id when it takes it, from the one it keeps when it refuses.
    // Waits for the first reply of reply_id or of other_id, and sets from_other when it is
    // other_id's; a time-out is reply_id's.
    std::vector<std::byte> send_bytes_wait_either_reply(std::span<const std::byte> payload, int reply_id,
                                                        int other_id, std::chrono::milliseconds timeout,
                                                        bool& from_other);

    // The oldest packet queued for reply_id. A positive timeout that expires throws
    // zelk::TimeoutException; a non-positive one gives an empty reply instead.
    // The wait stands for one registration made by the send it follows.
    std::vector<std::byte> wait_for_reply(int reply_id, std::chrono::milliseconds timeout);
    // Waits on the reply queues until predicate() holds (run under the queue lock). Ends with
    // the lost-link error when the link closes, and returns predicate() once the read loop's
    // time stamp has stood still for max(timeout, the real-time guard) of real time.
    bool wait_for_reply(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
    // The same for a predicate that judges time (a quiet spell, a guard): it is given the time the
    // read loop has read up to, which moves at the loop's turns alone. The clock's own time is
    // wherever the machine has got it when the waiter looks: judged by it, the wait would end at
    // one turn or the next from run to run.
    bool wait_for_reply_by_read_time(const std::function<bool(time_point read_up_to)>& predicate,
                                     std::chrono::milliseconds timeout);
    bool wait_for_reply(const accept_fn& accept, int reply_id, std::chrono::milliseconds timeout);

    // ---- late answers
    // The answers to a request of `reply_id` stopped being waited for before all of them came:
    // they may still come, late, and must answer no later request. A stream of answers
    // (samples) may go on across a reconnect, so its mark is kept over one; other marks go
    // with the old link.
    // A request for one reply whose answer is owed goes at once, within its own time-out:
    // once the device answers anything of its identifier, the exchange of settle_unanswered
    // below follows it, and the last packet of the identifier that came before that exchange
    // ended is the answer (the device answers in order); the ones before it are late and are
    // dropped (dropped_stats). A device that stays silent costs the request its time-out and
    // no exchange.
    void mark_unanswered(int reply_id, bool streamed = false);
    bool is_unanswered(int reply_id) const;
    // What the other requests of `reply_id` do first when its answers are owed: the exchange,
    // before they are sent. A request whose answers reach the receive callback (a sample
    // collection) calls it itself. What comes of a stream while it settles is late and is
    // dropped unread (dropped_stats), never offered to the callback.
    void settle_before_request(std::span<const std::byte> request, int reply_id);
    // A stream told to stop is settled once nothing of it came for this long on the handler's
    // clock (and then the exchange above), or after the limit however much still comes.
    static constexpr std::chrono::milliseconds stream_quiet_time{20};
    static constexpr std::chrono::milliseconds stream_settle_limit{10000};

    // ---- queues
    bool pop_received_queue(int reply_id, std::vector<std::byte>& out);
    size_t received_queue_size(int reply_id) const;
    size_t received_queues_size() const;
    void clear_received_queue(int reply_id);
    void clear_received_queues();
    void set_unclaimed_limit(size_t limit);
    size_t get_unclaimed_limit() const;
    void set_unclaimed_total_limit(size_t limit);
    size_t get_unclaimed_total_limit() const;

    // ---- link counters (copies, taken under the statistics lock)
    rx_tx_stats_t get_rx_tx_stats() const;
    void reset_rx_tx_stats();
    bool send_packet(const std::byte* data, size_t size) override;

    // ---- statistics (copies, taken under the queue lock)
    std::unordered_map<int, size_t> sent_stats() const;
    std::unordered_map<int, size_t> received_stats() const;
    // Packets dropped unread per reply identifier: the oldest unclaimed ones beyond the
    // unclaimed limits, and late replies to requests whose waits had ended.
    std::unordered_map<int, size_t> dropped_stats() const;
    void clear_sent_stats();
    void clear_received_stats();
    float receive_rate_read_reset(int reply_id);
    void print_received_stats() const;
    void print_sent_stats() const;
    void print_comm_stats() const;

    // ---- identifiers
    static int make_reply_id(uint8_t source, uint8_t packet_id) { return (int(source) << 8) | int(packet_id); }
    int to_reply_identifier(const std::span<const std::byte>& payload) const;
    virtual int to_reply_identifier(std::span<const std::byte>& payload, bool receiving) const;
    virtual int extract_packet_id(int reply_id) const { return reply_id; }
    virtual int extract_source_id(int reply_id) const { return reply_id >> 8; }
    virtual std::string packet_id_to_str(uint8_t packet_id) const;
    virtual std::string source_id_to_str(uint8_t source_id) const;
    std::string reply_id_to_str(int reply_id) const;

    // ---- verbosity
    void set_verbose(bool on);
    void set_verbosity_level(const verbosity_t& level);
    verbosity_t get_verbosity_level() const;
    bool get_verbose() const;

    // Whether the process's end stopped this link with the bench it was on (the interpreter's
    // exit): a call that finds it closed says so.
    bool stopped_with_the_benches() const noexcept { return stopped_with_benches.load(); }

protected:
    // A connect or disconnect on the read or polling thread (a fault callback, a poll) would
    // stop the thread it runs on: refused before it changes anything.
    void refuse_stopping_own_loop() const;
    // First thing in the most derived destructor: the process's end no longer stops this link
    // (one under way on another thread is waited for).
    void retire_from_process_end() noexcept { end_runner.retire(); }
    // Whether the link is (or, closed, was last) to a simulated device: the benches' end stops
    // it then, while a link to a real device serves the program's last words.
    virtual bool on_simulated_link() const { return false; }
    virtual bool connect_impl() { return false; }
    virtual void disconnect_impl() {}
    // The clock with turns a link opened now would be on (null: none, or not known before it
    // opens).
    virtual std::shared_ptr<const TimeSourceInterface> port_bench() const { return nullptr; }
    // Replaces the content of `out` with the bytes available on the link now.
    virtual bool read_once_impl(std::vector<std::byte>& out) = 0;
    virtual bool do_read() const = 0;
    // Whether the read loop may run its run-in-loop function now; a link that is only
    // being probed gets no heartbeat meant for the connected device.
    virtual bool run_in_loop_allowed() const { return true; }
    // The read loop's idle wait: until `until` on `source` at most, ended early by stop(). A
    // link that signals arriving bytes ends it when they come too. The end is a time, not a
    // length: the loop holds a simulated device's clock at it.
    virtual void wait_for_input(const TimeSourceInterface& source, time_point until,
                                const std::function<bool()>& stop);

    // The exchange that tells what a device sent before now, for a request whose identifier
    // `reply_id` has an answer owed: the device answers in order, so once a link has asked it
    // for something answered at once (of another identifier than `reply_id`) and got it, all it
    // answered before has come. Waits `timeout` at most (a zelk::TimeoutException then). This
    // one does nothing.
    virtual void settle_unanswered(std::span<const std::byte> /*request*/, int /*reply_id*/,
                                   std::chrono::milliseconds /*timeout*/) {}

    // Waits until nothing of `reply_id` has come for `quiet` on the handler's clock, and no
    // longer than `limit` (none given: as long as it takes, up to the real-time guard).
    void wait_quiet(int reply_id, std::chrono::milliseconds quiet, std::optional<std::chrono::milliseconds> limit = {});

    void process_impl(const std::byte* data, size_t size) override;
    // Appends a copy of the packet to its queue and wakes the waiters; caller holds rx_queue_mutex.
    void enqueue_message(int reply_id, std::span<const std::byte> packet) ZELK_REQUIRES(rx_queue_mutex);

    // Real time after which every wait gives up, whatever the handler's clock says.
    std::chrono::milliseconds realtime_guard{10000};

    mutable connect_mutex_t connect_mutex;
    // Connects under way: a link is usable once it is connected and none is.
    std::atomic<int> connecting{0};
    mutable app_utils::mutex send_mutex ZELK_ACQUIRED_AFTER(polling_mutex){app_utils::lock_rank::send};
    mutable app_utils::mutex rx_queue_mutex ZELK_ACQUIRED_AFTER(send_mutex){app_utils::lock_rank::rx_queue};
    std::condition_variable rx_queue_cv;
    std::unordered_map<int, int> waiting_counts ZELK_GUARDED_BY(rx_queue_mutex);
    std::unordered_map<int, stat_record_t> receive_rates ZELK_GUARDED_BY(rx_queue_mutex);
    std::unordered_map<int, size_t> sent_counts ZELK_GUARDED_BY(rx_queue_mutex);
    std::unordered_map<int, size_t> received_counts ZELK_GUARDED_BY(rx_queue_mutex);
    std::unordered_map<int, std::deque<std::vector<std::byte>>> received_queues ZELK_GUARDED_BY(rx_queue_mutex);

private:
    template <class T>
    using shared_fn = std::shared_ptr<const T>;

    // The process's end: disconnects (with auto-connect off) wherever the handler is held;
    // at the benches' end only a link to a simulated device.
    static void stop_at_process_end(void* self, bool whole);
    // Order 0: before the simulations it may run on, which would otherwise be gone under its loops.
    app_utils::process_end::runner end_runner{this, &AsyncPacketHandler::stop_at_process_end, 0};
    std::atomic<bool> stopped_with_benches{false};

    struct run_in_loop_t;
    struct unstick_t;
    struct reply_line_t;

    std::shared_ptr<const TimeSourceInterface> clock() const;
    template <class T>
    std::shared_ptr<const T> load(const std::shared_ptr<const T>& slot) const;
    template <class T>
    void store(std::shared_ptr<const T>& slot, std::shared_ptr<const T> value);

    bool is_own_thread() const;
    void log(const std::string& line) const;

    // Caller holds state_mutex and has checked that no thread is there.
    void spawn_background_locked() ZELK_REQUIRES(state_mutex);
    void background_loop(std::stop_token stop);
    void polling_loop(std::stop_token stop);
    void auto_connect_loop(std::stop_token stop);
    // The link closed: the auto-connect thread, which watches it, holds the bench the link was
    // on where the closing thread stands, and tries again in its turn there.
    void link_closed();
    // The clock with turns of the link this handler is on or was on last (null: none, or gone).
    std::shared_ptr<const TimeSourceInterface> link_bench() const;
    // Auto-connect switched on beside a closed link: the setter follows the bench the link was
    // on, or, before a first link, the one its port opens on (which then counts as the link's),
    // from where it stands, as a connect would.
    void setter_follows_link_bench();
    void handle_background_error(const std::exception& e);
    // Sleeps `total` on the handler's clock in short steps so that wake() can end it.
    bool sleep_interruptible(std::chrono::microseconds total, const std::function<bool()>& wake) const;
    bool sleep_interruptible_until(const TimeSourceInterface& source, time_point deadline,
                                   const std::function<bool()>& wake) const;
    // Asks one of our loops to stop and joins it. The wait for its end asks the caller's cancel
    // hook: a loop may take long to get there (a Python callback it runs, a connect). A caller
    // that gives up leaves the thread to be joined before any loop starts again, or by the
    // destructor. The joiner keeps its turn: a loop ends when asked without the clock's move,
    // and the clock stands where it stopped it. `ended_at`: the loop may need the clock to move
    // before it ends (an auto-connect loop inside an attempt), and hands its joiner over there.
    void join_thread(std::unique_ptr<std::jthread> thread, host_wait::handoff* ended_at = nullptr);
    // How often a join looks whether its loop parked for good.
    static constexpr std::chrono::milliseconds parked_look{100};
    // How often a reply wait on a clock with turns looks whether its bench stands paused.
    static constexpr std::chrono::milliseconds pause_look{20};
    // A wait for a reply on this handler's read thread would wait for itself: refused.
    void refuse_wait_on_reader() const;
    // Starts a loop of ours as a thread that says when its loop has ended.
    std::unique_ptr<std::jthread> spawn_loop(void (AsyncPacketHandler::*loop)(std::stop_token));
    // Joins the loops whose joiner gave up, before a new loop starts beside them.
    void join_left_loops();

    // drop_stale: packets of the waited identifier that sit in its queue unclaimed are older
    // than this request (a reply that came after its wait timed out) and are dropped first.
    int send_registered(std::span<const std::byte> payload, const int* wait_reply_id, int registrations,
                        bool drop_stale = false);
    // other_id (with from_other): an identifier the caller holds (sticky) whose first packet
    // ends the wait too.
    std::vector<std::byte> wait_reply(int reply_id, std::chrono::milliseconds timeout, bool sticky,
                                      const int* other_id = nullptr, bool* from_other = nullptr);
    // The wait of a request whose identifier had an answer owed (see mark_unanswered); the
    // caller holds the identifier (sticky) and has taken the mark, which this puts back when
    // nothing came.
    std::vector<std::byte> wait_owed_reply(std::span<const std::byte> payload, int reply_id,
                                           std::chrono::milliseconds timeout);
    bool accept_loop(const accept_fn& accept, int reply_id, std::chrono::milliseconds timeout);
    // Gives back registrations a wait holds but will not use; caller holds rx_queue_mutex.
    // owed: the request went out, so its answer may still come, late, and must answer no
    // later request of that identifier.
    void release_registrations(int reply_id, int n, bool owed = false);
    void release_registrations_locked(int reply_id, int n, bool owed = false) ZELK_REQUIRES(rx_queue_mutex);
    // Drop what nobody claimed beyond the unclaimed limits, oldest first; return how many.
    size_t trim_unclaimed_locked(int reply_id) ZELK_REQUIRES(rx_queue_mutex);
    size_t trim_unclaimed_total_locked() ZELK_REQUIRES(rx_queue_mutex);
    size_t unclaimed_in_queue_locked(int reply_id) const ZELK_REQUIRES(rx_queue_mutex);
    void clear_received_queue_locked(int reply_id) ZELK_REQUIRES(rx_queue_mutex);
    void drop_unclaimed_locked(int reply_id) ZELK_REQUIRES(rx_queue_mutex);
    void print_counts(const std::unordered_map<int, size_t>& counts) const;

    // Checks a payload before anything is registered or counted for it.
    static void check_sendable(std::span<const std::byte> payload);

    // Guards the shared pointers, thread objects and stored error below.
    // Never held while calling out, joining or sleeping.
    mutable app_utils::mutex state_mutex ZELK_ACQUIRED_AFTER(loops_mutex){app_utils::lock_rank::state};
    std::shared_ptr<const TimeSourceInterface> time_source ZELK_GUARDED_BY(state_mutex);
    // A closed link runs on the wall clock; the threads that followed the simulated bench it was
    // on (a script's, auto-connect's) go on following that bench until a connect opens a link.
    std::weak_ptr<const TimeSourceInterface> last_bench ZELK_GUARDED_BY(state_mutex);
    std::thread::id main_thread_id;
    time_point time_start{};
    time_point last_loop_time ZELK_GUARDED_BY(rx_queue_mutex){};
    // The read loop's turns on a clock with turns (rx_queue_mutex): every turn ends only once
    // each following thread waiting for a reply has looked at it, so that one whose wait it
    // ended holds the clock at that time before the loop moves on.
    host_wait::reader_turns reader_turns ZELK_GUARDED_BY(rx_queue_mutex);
    // The time up to which the loop has read for waiters judging their time-outs: its last
    // turn's, or where `source` stands once it has gone on without the loop (stuck in a fault
    // callback that waits, and passed as a script thread blocked between calls is)
    // (rx_queue_mutex).
    time_point read_up_to_locked(const TimeSourceInterface& source) const ZELK_REQUIRES(rx_queue_mutex);
    // Reads, runs the heartbeat and hands out the replies of one turn at `now` on a clock
    // with turns; returns the time of its next turn.
    time_point holding_turn(const TimeSourceInterface& source, time_point now, uint64_t generation,
                            const std::stop_token& stop, const std::shared_ptr<const run_in_loop_t>& loop_fn);
    // Counts clock swaps (changed under rx_queue_mutex): a read-loop turn begun on the old
    // clock must not stamp last_loop_time with it.
    std::atomic<uint64_t> clock_generation{0};
    std::atomic<uint64_t> verbosity_bits{0};

    std::atomic<bool> auto_connect{false};
    std::atomic<std::chrono::milliseconds> auto_connect_period{std::chrono::milliseconds(1500)};
    // The loop's watch of the link: it looks at the link and waits beside an open one under
    // this lock, and a closer hands it its hold and wakes it under it. Held for nothing else,
    // never across a wait: a script's call that takes the connect lock never waits for the loop
    // to look (which would cost the call its turn).
    app_utils::mutex auto_connect_mutex ZELK_ACQUIRED_AFTER(auto_connect_setter_mutex){app_utils::lock_rank::auto_connect};
    std::condition_variable auto_connect_cv;
    app_utils::mutex auto_connect_setter_mutex{app_utils::lock_rank::auto_connect_setter};
    std::unique_ptr<std::jthread> auto_connect_thread;
    std::atomic<bool> auto_connect_thread_done{false};
    // The auto-connect loop is inside a connect attempt (from its turn to connect on): its end
    // may need the clock to move (replies, another thread's connect it waits for).
    std::atomic<bool> auto_connect_busy{false};
    // Where the loop ended on the bench it followed, for a setter that stops it inside an attempt.
    host_wait::handoff auto_connect_ended;

    // Loops that have ended (their thread ids, until joined) and loops whose joiner gave up.
    app_utils::mutex loops_mutex ZELK_ACQUIRED_AFTER(rx_queue_mutex){app_utils::lock_rank::loops};
    std::condition_variable loops_cv;
    std::vector<std::thread::id> ended_loops ZELK_GUARDED_BY(loops_mutex);
    std::vector<std::unique_ptr<std::jthread>> left_loops ZELK_GUARDED_BY(loops_mutex);

    std::unique_ptr<std::jthread> background_thread;
    std::atomic<size_t> background_countdown{0};
    std::atomic<bool> background_running{true};
    std::exception_ptr background_exception;
    // Set while background_exception is (state_mutex), for waiters that hold the queue lock:
    // the link is closing (a waiter waits for the close), or stays open when
    // reader_left_link_open is set too (set under rx_queue_mutex once the reader tried to close
    // it: a connect or a scan held it), and a waiter then takes the reader's error.
    std::atomic<bool> background_failed{false};
    std::atomic<bool> reader_left_link_open{false};

    app_utils::mutex polling_mutex ZELK_ACQUIRED_AFTER(auto_connect_mutex){app_utils::lock_rank::polling};
    shared_fn<std::function<void()>> polling_function;
    std::unique_ptr<std::jthread> polling_thread;
    std::atomic<bool> polling_thread_done{false};
    std::atomic<std::chrono::milliseconds> polling_period{std::chrono::milliseconds(20)};

    // Packets queued because they took a waiter's registration, per identifier (rx_queue_mutex).
    std::unordered_map<int, int> claimed_counts ZELK_GUARDED_BY(rx_queue_mutex);
    // Identifiers held by accept-waits for their whole length (rx_queue_mutex).
    std::unordered_map<int, int> sticky_counts ZELK_GUARDED_BY(rx_queue_mutex);
    // The waits for each identifier in the order they began (rx_queue_mutex): the n-th takes
    // the n-th packet queued for it.
    std::unordered_map<int, std::deque<uint64_t>> reply_lines ZELK_GUARDED_BY(rx_queue_mutex);
    uint64_t reply_line_places ZELK_GUARDED_BY(rx_queue_mutex) = 0;
    // Identifiers whose last request's wait ended without its answer: the answer may still
    // come, so the next request of one first lets it come (settle_unanswered) (rx_queue_mutex).
    // The value: the mark is kept over a reconnect (a stream).
    std::unordered_map<int, bool> unanswered ZELK_GUARDED_BY(rx_queue_mutex);
    // Streams being settled now: what comes of them is late (rx_queue_mutex).
    std::unordered_set<int> settling ZELK_GUARDED_BY(rx_queue_mutex);
    std::unordered_map<int, size_t> dropped_counts ZELK_GUARDED_BY(rx_queue_mutex);
    size_t unclaimed_limit ZELK_GUARDED_BY(rx_queue_mutex) = default_unclaimed_limit;
    // The identifiers of the last unclaimed packets to come, oldest first, and how many entries
    // each identifier has (rx_queue_mutex). Packets leave their queue from its front, so an
    // entry whose identifier has more entries than unclaimed packets is that of one gone already.
    std::deque<int> unclaimed_order ZELK_GUARDED_BY(rx_queue_mutex);
    std::unordered_map<int, size_t> unclaimed_entries ZELK_GUARDED_BY(rx_queue_mutex);
    size_t unclaimed_total_limit ZELK_GUARDED_BY(rx_queue_mutex) = default_unclaimed_total_limit;

    shared_fn<std::function<void()>> on_connect;
    shared_fn<std::function<void()>> on_disconnect;
    shared_fn<receive_fn> on_receive;
    shared_fn<run_in_loop_t> run_in_loop;
    circular_vector_t<std::chrono::microseconds> polling_acquisition_times ZELK_GUARDED_BY(state_mutex){10};

    // Guards the link counters (`stats`): the decoder holds it while it takes a byte, but
    // not while a decoded packet is handed out; senders hold it to count a frame.
    mutable app_utils::mutex stats_mutex ZELK_ACQUIRED_AFTER(state_mutex){app_utils::lock_rank::leaf};
    app_utils::unique_lock<app_utils::mutex>* decoder_stats_lock = nullptr;  // the reading thread's
    // Bumped by every close of the link and every connect that opens a closed link: the reading
    // thread starts the new connection with an empty decoder (a frame cut by the loss would
    // swallow the replies), and a reply wait begun on the old link has lost it, also when it
    // looks only once a new one is open.
    std::atomic<uint64_t> connection_generation{0};
    uint64_t decoder_generation = ~uint64_t{0};  // the reading thread's
};

}  // namespace zelk
