// mock/simulation_controller.hpp
//   zelk::SimulationController  one simulated device: its firmware on a simulation thread of
//                               its own, in simulated time; host threads start, run, pause,
//                               inject work, stop and reset it
//   zelk::ReplayController      the fiber scheduler's hook into the controller's steps
#pragma once

#include "mock/sim_clock.hpp"

#include <app_utils/locks.hpp>
#include <app_utils/process_end.hpp>
#include <host_clock/host_wait.hpp>
#include <host_clock/time_source.hpp>
#include <host_clock/turn_table.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mock::threads {
class ThreadSimulationContext;
class Lane;
class Carrier;
class CarrierSignal;
}

namespace zelk {

// The fiber scheduler's replay hook: its "now" is simulated time and running out of work
// replays one step (defined with the controller).
class ReplayController;

// Input that partners send a simulation for a given simulated time (CAN frames in lockstep),
// and the signals that wake its step while it waits for partners. Shared: a sender may hold
// it longer than the simulation lives.
class TurnGroup;

class LockstepInbox {
 public:
  class Input {
   public:
    virtual ~Input() = default;
    // Simulation thread, after the clock moved to `now_us` from `from_us`: hands over what is
    // due by then and returns the earliest due time left (INT64_MAX: none); `late` counts what
    // was due before `from_us`.
    virtual std::int64_t deliver(std::int64_t from_us, std::int64_t now_us, std::uint64_t& late) = 0;
    // Simulation thread, while a step waits: the earliest due time of what is still to come
    // and that the device, as it is now, takes (INT64_MAX: none).
    virtual std::int64_t earliest_due() = 0;
  };

  void add(std::shared_ptr<Input> input);
  void remove(const Input* input);
  // True while the simulation keeps lockstep, so that input can wait for its due time.
  bool timed() const noexcept { return m_timed.load(std::memory_order_acquire); }
  // Any thread: an input falls due at `due_us`; a step waiting for partners looks again.
  void due_at(std::int64_t due_us) noexcept;
  // Any thread: a step waiting for partners looks again.
  void wake() noexcept;
  // Any thread: whatever the simulation thread waits for (a resume, a hold, input, a partner)
  // is looked at again now.
  void wake_thread() noexcept;

 private:
  friend class SimulationController;
  friend class TurnMember;
  std::int64_t deliver(std::int64_t from_us, std::int64_t now_us);
  std::int64_t earliest_due();
  // Sleeps until woken or `timeout` has passed; `still` is evaluated once more after the step
  // announced its sleep, so that no wake-up in between is lost.
  template <class Still>
  void sleep(std::chrono::microseconds timeout, const Still& still);

  app_utils::mutex m_mutex{app_utils::lock_rank::inbox};
  std::vector<std::shared_ptr<Input>> m_inputs ZELK_GUARDED_BY(m_mutex);
  // The earliest due time of any input (also of input the device will not take), and a count
  // of arrivals, after which the step looks at the inputs again.
  std::atomic<std::int64_t> m_next_due_us{INT64_MAX};
  std::atomic<std::uint64_t> m_arrivals{0};
  std::atomic<std::int64_t> m_wake_below_us{INT64_MAX};  // the sleeping step's target
  // The step's judgement during its current wait: the earliest due time of input it takes,
  // covering the inputs counted by m_judged_arrivals (~0: none judged in this wait).
  std::atomic<std::int64_t> m_judged_due_us{INT64_MAX};
  std::atomic<std::uint64_t> m_judged_arrivals{~std::uint64_t{0}};
  std::atomic<bool> m_timed{false};
  std::atomic<std::uint64_t> m_late{0};
  // On a line of their own: partners read them at every promise they publish, while the
  // lines above change with every frame that arrives.
  alignas(64) std::atomic<int> m_sleeping{0};
  // The seat on its carrier that a lockstep sleep of the simulation thread took: its
  // wake-ups name it (a stale one only makes a lane look again).
  std::atomic<std::uint32_t> m_seat{UINT32_MAX};
  // Where the simulation thread sleeps: its carrier's signal (set by each new thread).
  std::atomic<::mock::threads::CarrierSignal*> m_signal{nullptr};
  ::mock::threads::CarrierSignal* swap_signal(::mock::threads::CarrierSignal* s) noexcept {
    return m_signal.exchange(s, std::memory_order_seq_cst);
  }
};

class SimulationController : public TimeSourceInterface, public TurnTable {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using microseconds = std::chrono::microseconds;

  struct scheduled_task_t {
    microseconds due;
    std::function<void()> task;
    std::string name;
    std::atomic<bool> done{false};
    bool track_done = false;  // tasks of inject_custom_task set `done` once they have run
    // A host's own task (a setter, a task run exclusively, a blocking task): one that a
    // firmware instance took and then rebooted before starting runs on the next instance,
    // where the host that waits for it or set it meant it to.
    bool follows_reboot = false;
    // Hand-offs to the firmware's fibers so far, and whether the latest one has started: a
    // dropped hand-off counts the task done only while it is the latest.
    std::atomic<std::uint32_t> handoffs{0};
    std::atomic<bool> started{false};
  };

  static const microseconds run_now_value;

  // Its turn table goes live for host threads at the end of this constructor. A derived class
  // that adds a virtual table of its own passes `whole_later` and enlists (TurnTable::enlist)
  // at the end of its own constructor: a host thread that ends reaches every live table from
  // any thread, and must not meet it while a constructor still writes it.
  SimulationController(std::function<void()> main, std::string_view name);
  struct whole_later_t {};
  static constexpr whole_later_t whole_later{};
  SimulationController(std::function<void()> main, std::string_view name, whole_later_t);
  ~SimulationController() override;
  SimulationController(const SimulationController&) = delete;
  SimulationController& operator=(const SimulationController&) = delete;

  // ---- time source (simulated time) ----
  time_point time_now() const override;
  void sleep_for(microseconds d) const override;
  bool sleep_for(microseconds d, const std::function<bool()>& wake) const override;
  void sleep_until(time_point t) const override;
  bool sleep_until(time_point t, const std::function<bool()>& wake) const override;
  void notify_waiting_threads() const override;
  // ---- turn table (host_clock/turn_table.hpp): its lockstep group's (mock/turn_group.hpp) ----
  const TurnTable* turn_table() const noexcept override { return this; }
  // Holds that keep this clock back (a step moves it up to the earliest at most and waits
  // while it stands at one).
  std::size_t num_clock_holds() const;
  // The clock's time as the calling host thread stands on it: once it rests behind the clocks of
  // its group the thread's turn keeps back (see mock/turn_group.hpp).
  time_point thread_time_now() const;
  bool thread_holds() const override;
  // The name while the simulation thread stands at a pause and no host runs it.
  std::string paused_by() const override;
  std::string group_paused_by() const override;
  // Linked clocks move together: one turn table for the group (a thread's turn on one is its
  // turn on all).
  bool linked_with(const TurnTable& other) const override;
  const void* group_key() const noexcept override;

 private:
  // The acts of the turn table, for the waits of host threads (host_clock/host_wait.hpp) alone:
  // each forwards to the group.
  friend struct host_wait::detail::turns;
  hold_id hold_clock(time_point due) const override;
  void move_clock_hold(hold_id id, time_point due) const override;
  void release_clock_hold(hold_id id) const override;
  void follow(const std::function<bool()>& wake = nullptr) const override;
  bool sleep_until_holding(time_point t, const std::function<bool()>& wake) const override;
  void hold_thread_at(time_point t) const override;
  void hold_for_thread(std::thread::id owner, int rank) const override;
  hold_id hold_for_new_thread() const override;
  bool adopt_hold(hold_id id) const override;
  void release_thread_hold() const override;
  void turn_given_up(time_point at) const override;
  void stand_here() const override;
  void settle_here() const override;
  bool give_turn_up() const override;
  void take_turn_back() const override;
  void between_calls(bool between) const override;
  void thread_ended(std::thread::id id) const override;
  bool give_turn_up_for(const TurnTable& mover) const override;
  void waits_elsewhere(bool waits) const override;
  void mover_stopped(const TurnTable& mover) const override;

 public:
  // The step stands at a host thread's hold: partners behind it wait for the host, not for a
  // simulation that makes no progress.
  bool stands_for_host() const noexcept { return m_standing_us.load() >= 0; }
  // Resumes the simulation (its run conditions cleared) as a host's bench: one that does not
  // track real time waits for its host, its clock standing where it is until the first thread
  // follows it (its first thread hold) or a host runs it (`run`, `step`...), however long that
  // takes, so that the host's first contact happens at the same simulated time in every run.
  void resume_for_host();

  // ---- hooks of the simulated devices ----
  virtual void reset();
  virtual void update_world(microseconds now, microseconds dt);
  virtual void take_sample(microseconds now);
  virtual std::string description() const;
  virtual void set_verbose(int level);
  virtual void sim_thread_local_init_hook();
  virtual void sim_thread_local_deinit_hook();
  virtual bool filter_out_error(const std::exception_ptr& error);

  static SimulationController* get_tls_instance() noexcept;

  // ---- state (any thread) ----
  const std::string& name() const noexcept { return m_name; }
  int verbosity() const noexcept;
  bool is_running() const;
  bool is_paused() const noexcept { return m_paused.load(); }
  // The simulation thread stands at a pause: the clock moves no more until a resume.
  bool is_halted() const noexcept { return m_halted.load(); }
  bool is_ended() const noexcept { return m_ended.load(); }
  // Host threads waiting for a run of it or a task it runs, and runs whose call resumes it.
  int hosts_waiting() const noexcept { return m_hosts_waiting.load(); }
  int runs_resuming() const noexcept { return m_runs_resuming.load(); }
  bool is_sim_init_done() const noexcept { return m_init_done.load(); }
  // From a reboot's decision until the next firmware thread has set up, or failed to: the
  // ending thread's thread-locals are gone meanwhile, while the device lives on.
  bool is_restarting() const noexcept { return m_restarting.load(); }
  bool had_exception() const;
  std::uint64_t simulated_steps() const noexcept {
    return m_step_count.load(std::memory_order_relaxed);
  }
  microseconds simulated_time() const noexcept { return m_clock.time_since(m_sim_start); }
  // The latest simulated time the clock can hold.
  static constexpr microseconds max_simulated_time() noexcept {
    return std::chrono::duration_cast<microseconds>(time_point::max().time_since_epoch());
  }
  std::size_t num_thread_tasks() const;
  const sim_clock& get_clock() const noexcept { return m_clock; }
  bool on_sim_thread() const noexcept;
  // Valid until the next restart of the simulation thread.
  ::mock::threads::ThreadSimulationContext& get_thread_sim_context();
  void set_task_switch_callback(std::function<void()> cb);
  std::unique_lock<app_utils::mutex> acquire_control_lock() const {
    return std::unique_lock<app_utils::mutex>(m_control_mutex);
  }

  // ---- lifecycle (host threads) ----
  void init(bool reinit_on_reboot);
  void start();
  void stop();
  void request_early_stop() noexcept;
  // Ends the simulation and joins its thread without rethrowing a stored firmware error:
  // for destructors of derived devices, which must not let the thread call their hooks
  // after their own members are gone.
  void shutdown() noexcept;
  void rethrow_if_errored() const;
  // Waits until the simulation thread has decided whether a stored error is a reboot.
  void wait_until_error_settled() const;

  // ---- running and pausing (host threads) ----
  void pause();
  void resume(bool clear_conditions);
  void wait_until_pause_or_end();
  void wait_until_resume_or_end();
  void run_until_pause_or_end();
  void run();
  void run(microseconds d);
  void run(std::size_t n);
  // run(d), then resume(true): the call returns with the simulation running, and no other
  // thread finds it paused at the run's end meanwhile.
  void run_and_resume(microseconds d);
  std::size_t run_while(std::function<bool()> predicate);
  // A script's step on the bench (host thread): sleeps until the simulated time where the thread
  // stands plus d, holding the clock there (it follows the clock from then on; see
  // sleep_on_clock). Waits as long as the simulation runs; fails "waiting while not running",
  // at a pause only a host's resume ends, and when the simulation stays paused for the
  // real-time bound.
  void sim_sleep_for(microseconds d) const;
  // sim_sleep_for in two parts: the simulated time where a sleep of d ends, from where the
  // calling thread stands now (none: it ends at once; fails when not running), and the sleep
  // until then. The module reads the end before it lets its other threads run, one of which
  // may start a sleep that moves the clock meanwhile.
  std::optional<microseconds> sim_sleep_end(microseconds d) const;
  void sim_sleep_until(microseconds target) const;
  // Runs fn (host thread) where the simulation thread cannot touch the device meanwhile: on
  // that thread at its next step while it runs, at once while it waits at a pause or has no
  // thread. Returns once fn has run and rethrows what fn threw; never pauses the run. fn must
  // not take the control lock.
  void run_exclusive(const std::function<void()>& fn);

  void set_run_steps(int n) noexcept {
    m_run_steps.store(n);
    step_mode_changed();
  }
  void set_run_time(microseconds t) noexcept { m_run_end_time.store(t); }
  void set_run_predicate(std::function<bool()> predicate);
  int get_run_steps() const noexcept { return m_run_steps.load(); }
  microseconds get_run_time() const noexcept { return m_run_end_time.load(); }
  std::function<bool()> get_run_predicate() const;
  bool has_pause_condition() const noexcept {
    return m_run_steps.load() != -1 || m_run_end_time.load().count() != -1 ||
           m_has_predicate.load();
  }
  void clear_step_condition() noexcept {
    m_run_steps.store(-1);
    step_mode_changed();
  }
  void clear_time_condition() noexcept { m_run_end_time.store(microseconds(-1)); }
  void clear_pred_condition();
  void clear_pause_conditions();
  void print_sim_stats() const;

  // ---- steps (simulation thread) ----
  bool replay_step(time_point next_deadline);
  bool task_control(microseconds& target);

  // ---- injected tasks (any thread) ----
  // A recorded task (replayed by a fresh start); like every host task it follows a reboot
  // (scheduled_task_t::follows_reboot).
  scheduled_task_t* inject_custom_task(std::function<void()> fn, microseconds due);
  // Not recorded; `follows_reboot` for a host's task, not for one bound to the firmware
  // instance that is running (a node of its bus, a wake-up of its links).
  std::shared_ptr<scheduled_task_t> inject_custom_task_ll(std::function<void()> fn,
                                                          microseconds due, bool follows_reboot = false);
  std::size_t run_custom_task(std::string name, std::function<void()> fn, bool blocking,
                              bool pause_when_done);
  void clear_injected_tasks();
  void set_injected_task_schedule_callback(std::function<void(std::string_view)> cb);
  std::size_t num_pending_tasks() const noexcept { return m_pending_count.load(); }

  // ---- real-time pacing ----
  void set_track_real_time(bool on);
  bool is_tracking_real_time() const noexcept { return m_track_real_time.load(); }
  microseconds real_time() const;
  microseconds total_slept_time() const noexcept { return microseconds(m_total_slept_us.load()); }
  microseconds last_lead() const noexcept { return microseconds(m_last_lead_us.load()); }
  // Lag warnings since the start (counted at every verbosity, printed only from 1 on).
  std::uint64_t lag_warning_count() const noexcept { return m_lag_warnings.load(); }
  // Input for the device arrived (host bytes, a bus frame, injected work): a step sleeping
  // until real time catches up ends now. Any thread.
  void input_arrived() noexcept;

  // ---- lockstep ----
  void sync_with_sim(SimulationController& other);
  void unsync_sims();
  bool is_synced_with(const SimulationController* other) const;
  // Host thread: the thread this simulation starts next goes with `partner`'s lockstep group,
  // which it is about to join (null: with its own partners only). Kept until changed.
  void place_with(SimulationController* partner) noexcept { m_place_with = partner; }
  // How many carrier threads a lockstep group's simulations started from now on are spread
  // over (0: as many as the process may use processors). 1, the default, suits runs driven turn
  // by turn by host threads, where partners meet every few simulated microseconds; more suit
  // free runs of partners that meet seldom (a gateway that has nothing to send until the host
  // sends it something). Process-wide; any thread.
  static void set_carriers_per_group(std::size_t n) noexcept;
  // How long a lockstep wait sleeps before it looks again without having been woken: 2 ms by
  // default. Every change a wait waits for wakes it; the slice is a safety net, and a long one
  // shows a wake-up that went missing as a stall. Process-wide; any thread; "lockstep sleep
  // slice must be positive" otherwise.
  static void set_lockstep_sleep_slice(microseconds slice);
  static microseconds lockstep_sleep_slice() noexcept;
  // How far beyond its clock a device with nothing to send (a gateway) may promise its partners
  // to stay quiet during a run to a given time, and so how much later than its clock host input
  // that arrives meanwhile without a clock hold may reach it: at least this slack, 100 ms by
  // default. More lets its partners run further ahead on a busy machine (a long batch run with
  // no host input during it); 0 keeps them at its pace. Any thread; "negative quiet slack"
  // below 0.
  void set_quiet_slack(microseconds slack);
  microseconds quiet_slack() const noexcept { return microseconds(m_quiet_slack_us.load(std::memory_order_relaxed)); }
  // While a run covers more simulated time than that slack in this much wall time, the slack
  // grows to what the run covers in it (twice the slack at most per move of the promise; it
  // drops once a window has passed at a slower pace), so that such host input waits about this
  // long in wall time, whatever the pace: 20 ms by default; 0: the slack stays as set. Any
  // thread; "negative quiet window" below 0.
  void set_quiet_window(std::chrono::microseconds window);
  std::chrono::microseconds quiet_window() const noexcept {
    return std::chrono::microseconds(m_quiet_window_us.load(std::memory_order_relaxed));
  }
  // Any thread: the simulated time (us) before which this simulation has promised its lockstep
  // partners to send nothing; a quiet device takes host input no earlier.
  std::int64_t promise_us() const noexcept { return m_promise_us.load(std::memory_order_seq_cst); }
  // Simulation thread: whether the simulation owning `inbox` is one of this one's lockstep
  // partners, as its last lockstep step saw them.
  // The simulation thread alone writes m_relay_slots: it reads them without the relay lock.
  bool partners_with(const LockstepInbox& inbox) const noexcept ZELK_NO_THREAD_SAFETY_ANALYSIS {
    // By the partners' slots, which outlive them: a partner unsynced since the list was taken
    // may be gone (the firmware calls this outside any look).
    if (m_relay_slots)
      for (const auto& slot : *m_relay_slots)
        if (slot->inbox.get() == &inbox) return true;
    return false;
  }
  static std::size_t carriers_per_group() noexcept;
  void unregister_synced_sim(const SimulationController* other);
  // The least simulated time between this simulation sending something to a partner and the
  // partner taking it (a CAN frame's time on the bus). With it, a partner moves only to times
  // up to which it has everything this simulation can send it: runs in lockstep repeat exactly.
  // 0 (the default): a partner only waits until this simulation has reached its own time.
  void set_lockstep_lookahead(microseconds d) noexcept;
  microseconds lockstep_lookahead() const noexcept {
    return microseconds(m_lookahead_us.load(std::memory_order_relaxed));
  }
  // Where partners hand this simulation input for a given simulated time; any thread may
  // hold it, also after the simulation is gone.
  std::shared_ptr<LockstepInbox> inbox() const noexcept { return m_inbox; }
  // Waits that went on without a partner or a host thread that made no progress for the
  // real-time bound, and inputs handed over after their due time: each one is logged, and a
  // run without any repeats exactly.
  std::uint64_t lockstep_give_up_count() const noexcept { return m_lockstep_give_ups.load(); }
  std::uint64_t hold_give_up_count() const noexcept { return m_hold_give_ups.load(); }
  std::uint64_t late_input_count() const noexcept;

 protected:
  // What the process's end stops (shutdown, from any thread, wherever the simulation is held)
  // from a fresh start on; shutdown retires it first. A device whose end stops more (a
  // gateway's actuators) sets its own stop in its constructor, and retires it first thing in
  // its destructor.
  app_utils::process_end::runner& end_runner() noexcept { return m_end_runner; }

  // Returns the time the step may move the clock to: `target`, or the real time at which
  // input arrived during the wait.
  microseconds advance_real_time(microseconds target);
  // Waits until every partner has promised to send nothing due before `target`, which comes
  // down to the due time of an input that arrives meanwhile; returns the time to move to.
  microseconds advance_sim_time(microseconds now, microseconds target);
  void process_pending_tasks(microseconds now);
  void sort_pending_tasks();
  // Simulation thread, in lockstep: the earliest simulated time at which the device may send
  // its partners anything, as long as no host input arrives meanwhile, when that lies beyond
  // `now_us`; INT64_MIN when it may send at any time (the default). Devices that answer it
  // set `m_may_go_quiet` and hold host input back until the time they promised (see
  // CommSimController). Asked only during a free run: no step budget, run predicate, pause or
  // following host thread, which decide themselves when host input comes.
  virtual std::int64_t quiet_until_us(std::int64_t now_us);
  bool m_may_go_quiet = false;  // set by the device's constructor
  std::atomic<std::int64_t> m_quiet_slack_us{100000};
  std::atomic<std::int64_t> m_quiet_window_us{20000};
  // Simulation thread: the slack the run's pace has earned (0: none yet), and where and when the
  // quiet promise moved last (INT64_MIN: not in this run).
  std::int64_t m_quiet_grown_us = 0;
  std::int64_t m_quiet_moved_us = INT64_MIN;
  std::chrono::steady_clock::time_point m_quiet_moved_wall{};
  // Simulation thread: the slack in use.
  std::int64_t quiet_slack_in_use() const noexcept {
    return std::max(m_quiet_slack_us.load(std::memory_order_relaxed), m_quiet_grown_us);
  }
  // Simulation thread: the quiet promise moves on at `now_us`; the slack follows the pace.
  void quiet_promise_moves(std::int64_t now_us);
  // After a step that found the clock standing at a hold: waits until the hold moves, tasks
  // fall due, or the run pauses or ends (3 s of real time at most; the hold is then ignored
  // until its thread moves it).
  void wait_for_clock_hold(microseconds now);

 private:
  static void stop_at_process_end(void* self, bool whole);
  // After the links on it (order 1): a link stopped first never waits on a simulation gone.
  app_utils::process_end::runner m_end_runner{this, &SimulationController::stop_at_process_end, 1};

  void sim_thread_run();
  // True when input ended the sleep before `until`.
  bool sleep_unless_input(std::chrono::steady_clock::time_point until, microseconds now);
  // The simulation thread alone counts steps (a host resets the count only while no thread
  // runs): a plain increment, read by anyone.
  std::uint64_t count_step() noexcept {
    const std::uint64_t n = m_step_count.load(std::memory_order_relaxed) + 1;
    m_step_count.store(n, std::memory_order_relaxed);
    return n;
  }
  // Sets a run's pause condition and resumes in one step (arm), then waits for the pause.
  bool arm(const std::function<void()>& set_condition);
  // True when the simulation thread was halted at a pause when the condition was set.
  bool arm_and_wait(const std::function<void()>& set_condition);
  // Host thread: pauses the simulation and waits until its thread stands at the pause (or has
  // none, or ended, or another host resumed it meanwhile).
  void halt_here();
  // Host thread: waits with `run_ends` until the simulation stands at a pause or has ended;
  // raises the paused bench's error when a partner's pause stops the run.
  void wait_for_pause(host_wait::wait& run_ends);
  // How often that wait looks whether a partner's pause stops the run.
  static constexpr std::chrono::milliseconds paused_partner_look{20};
  void mark_ended_after_run(bool unmanaged_error);
  template <class... Pieces>
  void log(Pieces&&... pieces) const;
  void join_sim_threads();
  void release_resources() noexcept;
  bool error_is_final() const noexcept;
  void ensure_started();
  std::shared_ptr<scheduled_task_t> add_task(std::function<void()> fn, microseconds due,
                                             bool record, std::string name, bool follows_reboot);
  // Simulation thread, at a reboot: the tasks that follow a reboot which the ending instance
  // took but never started are pending again, for the next instance's first step.
  void pend_tasks_not_started();
  void insert_pending(std::shared_ptr<scheduled_task_t> t) ZELK_REQUIRES(m_task_mutex);
  void pending_changed() ZELK_REQUIRES(m_task_mutex);
  std::shared_ptr<::mock::threads::ThreadSimulationContext> context() const;
  void log_line(const std::string& text) const;

  std::string m_name;
  // Order of construction: ties between linked clocks are broken the same way in every run.
  const std::uint64_t m_serial;
  sim_clock m_clock;
  // Lockstep partners: changed under the process-wide lockstep lock and the sync lock of each
  // simulation whose list changes; a step reads its own list under its own sync lock only.
  mutable app_utils::mutex m_sync_mutex{app_utils::lock_rank::sync};
  std::vector<SimulationController*> m_synced ZELK_GUARDED_BY(m_sync_mutex);
  std::atomic<std::size_t> m_synced_count{0};
  std::atomic<std::uint64_t> m_sync_generation{0};  // bumped by every change of m_synced
  // Simulation thread: its copy of the partner list, for m_partners_generation. It reads the
  // partners only inside a lockstep look (m_look_seq odd); an unsync waits for the look to end.
  std::vector<SimulationController*> m_partners;
  std::uint64_t m_partners_generation = ~std::uint64_t{0};
  std::atomic<std::uint64_t> m_look_seq{0};
  // Unsyncs waiting for the end of a look (told by the simulation thread), and the generation
  // of the list the simulation thread took last.
  mutable std::atomic<int> m_look_waiters{0};
  std::atomic<std::uint64_t> m_partners_taken{0};
  mutable app_utils::mutex m_look_mutex{app_utils::lock_rank::leaf};
  mutable std::condition_variable m_look_cv;  // look lock
  // Waits until the simulation thread no longer uses a partner list older than `generation`.
  void wait_for_partner_look(std::uint64_t generation) const;
  void tell_look_waiters() const noexcept;
  // What partners' partners read of this simulation (shared: a reader may hold it after the
  // simulation is gone).
  struct lockstep_slot_t {
    // The earliest simulated time (us) at which this simulation may run firmware again, and
    // so send a partner anything: its clock while it runs, more while a step waits.
    std::atomic<std::int64_t> promise_us{0};
    std::atomic<std::int64_t> lookahead_us{0};
    // While a step sleeps for partners: the least of its target (a quiet one's plus the lag it
    // allows) and its promise. Only a bound beyond it lets the step go on or promise more: a
    // partner whose bound crosses it, directly or through a partner that relays it, wakes it.
    // And its target.
    std::atomic<std::int64_t> sleep_floor_us{INT64_MIN};
    std::atomic<std::int64_t> sleep_target_us{INT64_MAX};
    std::shared_ptr<LockstepInbox> inbox = std::make_shared<LockstepInbox>();
  };
  using slot_list_t = std::vector<std::shared_ptr<lockstep_slot_t>>;
  const std::shared_ptr<lockstep_slot_t> m_slot = std::make_shared<lockstep_slot_t>();
  std::atomic<std::int64_t>& m_promise_us = m_slot->promise_us;
  std::atomic<std::int64_t>& m_lookahead_us = m_slot->lookahead_us;
  std::atomic<std::int64_t>& m_sleep_floor_us = m_slot->sleep_floor_us;
  std::atomic<std::int64_t>& m_sleep_target_us = m_slot->sleep_target_us;
  const std::shared_ptr<LockstepInbox> m_inbox = m_slot->inbox;
  void publish_promise(std::int64_t us);
  // Relay: while a step waits for partners (m_wait_seq odd), the least of its target, its
  // inputs' due times and its partners' bounds is where it can run firmware again at the
  // earliest, which its partners work out themselves from its partners' slots (published here
  // with a generation), without waiting for this thread to publish it.
  std::atomic<std::uint64_t> m_wait_seq{0};
  std::atomic<std::int64_t> m_wait_target_us{0};
  // Where the wait stands (for the give-up warning only).
  // On a line of their own: written at every look, read only by a give-up warning.
  alignas(64) std::atomic<std::int64_t> m_wait_now_target_us{0};
  std::atomic<std::int64_t> m_wait_bound_us{0};
  std::atomic<std::uint64_t> m_wait_looks{0};
  // Partners sleeping on a bound that this simulation may relay, and the largest such bound
  // so far (bounds only grow: a partner's partner beyond it wakes none of them).
  alignas(64) std::atomic<int> m_relay_sleepers{0};
  std::atomic<std::int64_t> m_relay_sleep_max{INT64_MIN};
  mutable app_utils::mutex m_relay_mutex{app_utils::lock_rank::leaf};
  std::shared_ptr<const slot_list_t> m_relay_slots ZELK_GUARDED_BY(m_relay_mutex);
  std::atomic<std::uint64_t> m_relay_generation{0};
  // Simulation thread, per partner (as m_partners): that partner's slots, as last read.
  struct relay_cache_t {
    std::uint64_t generation = ~std::uint64_t{0};
    std::shared_ptr<const slot_list_t> slots;
  };
  std::vector<relay_cache_t> m_relay_cache;
  // Simulation thread: the partners whose relay sleepers its current sleep counts in.
  std::vector<SimulationController*> m_relay_registered;
  // Simulation thread: the least partner bound its last look saw. Bounds only grow while the
  // group stays as it is (same epoch), so a step to a time below it need not look again.
  std::int64_t m_safe_below_us = INT64_MIN;
  std::uint64_t m_safe_epoch = 0;
  // Simulation thread: a promise it has not published yet (see lockstep_publish_step_us).
  std::int64_t m_unpublished_us = INT64_MIN;
  void publish_held_back_promise();
  // Simulation thread: partners are touched only inside a look, which takes the partner list
  // again when it changed; a step that touches none opens none.
  bool m_looking = false;
  void begin_look();
  void end_look() noexcept;
  // Simulation thread: until then a lockstep wait sleeps without giving turns first.
  std::chrono::steady_clock::time_point m_sleep_only_until{};
  const slot_list_t& relay_slots(std::size_t i);
  // Partner i's promise, raised to what its wait relays when it waits now.
  std::int64_t relayed_promise(std::size_t i, std::int64_t promise);
  // Simulation thread: how far the device is quiet beyond `now_us` (INT64_MIN: not at all).
  std::int64_t quiet_horizon(std::int64_t now_us);
  // The step's wait for its partners (advance_sim_time), piece by piece; simulation thread.
  struct quiet_t;
  struct partner_wait_t;
  struct partner_scan_t;
  // What a quiet device may promise beyond `now_us` at this step.
  quiet_t quiet_promise_at(std::int64_t now_us);
  // Waits until no partner can send anything due before the target any more (or the wait
  // ends otherwise); returns the time the clock may move to.
  std::int64_t wait_for_partners(std::int64_t now_us, std::int64_t target_us, const quiet_t& quiet,
                                 std::uint64_t epoch);
  // Partners may take this wait's target as this simulation's promise from now on.
  void open_relay(std::int64_t target_us);
  // The earliest input the device takes that falls due before the target (INT64_MAX: none).
  std::int64_t taken_input_due(partner_wait_t& w);
  partner_scan_t scan_partners(const partner_wait_t& w);
  // Whether the wait ends for another reason than its partners (a pause, an end, a new
  // partner list, a host's hold come back); moves the target where the step goes then.
  bool wait_ends(partner_wait_t& w);
  // True while the wait had better spin than sleep.
  bool spin_for_partners(partner_wait_t& w, const partner_scan_t& seen);
  // True once the blocking partner made no progress for the real-time bound (told and counted).
  bool partner_stalled(partner_wait_t& w, const partner_scan_t& seen, const SimulationController& blocker);
  void log_partner_give_up(const partner_wait_t& w, const partner_scan_t& seen,
                           const SimulationController& blocker) const;
  // Sleeps until a partner's move, input or a host may let the wait go on.
  void sleep_for_partners(partner_wait_t& w, const partner_scan_t& seen);
  // Counted with the partners whose waits may relay more than their promise while this one
  // sleeps, so that their moves wake it.
  void join_relays(std::int64_t bound);
  void leave_relays();
  std::atomic<std::uint64_t> m_lockstep_give_ups{0};
  mutable std::atomic<std::uint64_t> m_hold_give_ups{0};
  void update_inbox_mode() noexcept;
  int m_verbosity = 0;
  std::function<void()> m_main;
  static constexpr time_point m_sim_start{};  // simulated time 0 is the clock's epoch
  // Real time is paced on the monotonic clock: setting the wall clock must not stall or rush a run.
  std::chrono::steady_clock::time_point m_real_start{};
  std::atomic<bool> m_track_real_time{false};
  std::atomic<std::int64_t> m_real_time_offset_us{0};
  std::atomic<std::int64_t> m_total_slept_us{0};
  std::atomic<std::int64_t> m_last_lead_us{0};
  time_point m_last_lag_warning{};
  std::atomic<std::uint64_t> m_lag_warnings{0};
  app_utils::mutex m_input_mutex{app_utils::lock_rank::leaf};
  std::condition_variable m_input_cv;  // a tracked step sleeps on it until input or real time
  std::unique_ptr<ReplayController> m_replay;
  mutable app_utils::mutex m_control_mutex{app_utils::lock_rank::control};
  std::shared_ptr<::mock::threads::ThreadSimulationContext> m_context ZELK_GUARDED_BY(m_control_mutex);
  mutable std::condition_variable m_pause_cv;
  std::condition_variable m_init_cv;
  std::atomic<bool> m_ended{false};
  std::atomic<bool> m_paused{true};
  // Written at every step: partners that read the flags around it would miss their cache
  // at every step of this simulation.
  alignas(64) std::atomic<std::uint64_t> m_step_count{0};
  alignas(64) std::atomic<int> m_run_steps{-1};
  std::atomic<microseconds> m_run_end_time{microseconds(-1)};
  using predicate_ptr = std::shared_ptr<const std::function<bool()>>;
  mutable app_utils::mutex m_predicate_mutex{app_utils::lock_rank::leaf};
  predicate_ptr m_run_predicate ZELK_GUARDED_BY(m_predicate_mutex);
  std::atomic<bool> m_has_predicate{false};
  std::atomic<std::uint64_t> m_predicate_generation{0};  // bumped by every change, under the lock
  // Simulation thread: the predicate its steps call, taken again when the generation changed.
  predicate_ptr m_step_predicate;
  std::uint64_t m_step_predicate_generation = 0;
  // Bumped after every change of what sends a step off its common path (a pause, a step
  // budget, a run predicate, verbosity, lockstep partners, real-time tracking). A step that
  // finds none of them set keeps the count it read before looking, and looks at them again
  // only once the count has moved: the common step reads one counter instead of each flag.
  std::atomic<std::uint64_t> m_step_mode_seq{0};
  std::uint64_t m_quiet_mode_seq = ~std::uint64_t{0};  // simulation thread
  void step_mode_changed() noexcept { m_step_mode_seq.fetch_add(1, std::memory_order_release); }
  // Simulation thread: true when the run predicate asks for the pause (it is cleared then).
  bool run_predicate_ends_run(std::exception_ptr& error);
  // Simulation thread: a step's wait for its lockstep partners and its move of the clock.
  microseconds move_in_lockstep(microseconds now, microseconds target);
  // One step; the scheduler's replay hook runs it on the simulation thread without asking.
  bool step(microseconds& target, bool check_thread);
  // Simulation thread: the rest of a step that may pause, log, fail or wait at a hold.
  bool decide_after_step(microseconds now, microseconds target, std::uint64_t step, bool held,
                         bool tasks_handed);
  std::atomic<bool> m_init_done{false};
  std::atomic<bool> m_thread_alive{false};  // a simulation thread runs (or is being set up)
  std::atomic<bool> m_restarting{false};    // see is_restarting()
  std::atomic<bool> m_error_unmanaged{false};  // the stored error is not a reboot
  std::atomic<bool> m_halted{false};  // control lock: the simulation thread waits for a resume
  std::atomic<bool> m_deciding{false};  // a step reads and acts on the pause conditions
  std::atomic<int> m_arm_waiters{0};    // runs being armed that wait for that step
  // Simulation thread: the step is done with the pause conditions; a run waiting to arm goes on.
  void end_deciding() noexcept;
  std::exception_ptr m_init_error ZELK_GUARDED_BY(m_control_mutex);
  std::uint64_t m_init_generation ZELK_GUARDED_BY(m_control_mutex) = 0;  // simulation threads set up so far
  // The simulation thread: a lane of a carrier thread (see mock/lane_carrier.hpp).
  std::shared_ptr<::mock::threads::Lane> m_sim_thread ZELK_GUARDED_BY(m_control_mutex);
  std::shared_ptr<::mock::threads::Lane> m_retired_thread ZELK_GUARDED_BY(m_control_mutex);  // the one a reboot replaced
  // The carrier of the latest simulation thread (taken under the lockstep lock; the last
  // carrier let go under it takes the carrier registry).
  mutable app_utils::mutex m_carrier_mutex{app_utils::lock_rank::carrier};
  std::shared_ptr<::mock::threads::Carrier> m_carrier ZELK_GUARDED_BY(m_carrier_mutex);
  SimulationController* m_place_with = nullptr;         // host thread that starts it
  // Where a new simulation thread goes: null for a thread of its own.
  std::shared_ptr<::mock::threads::Carrier> choose_carrier(bool reinit_on_reboot);
  // Simulation thread: takes its partner list again (inside a look).
  void refresh_partners();
  // Simulation thread: waits on its carrier until done() holds (looked at under lk), looking
  // again at least every `slice`.
  template <class Done>
  ZELK_NO_THREAD_SAFETY_ANALYSIS void wait_on_carrier(app_utils::unique_lock<app_utils::mutex>& lk, const Done& done,
                                                      std::chrono::microseconds slice);
  // Any thread: the simulation thread looks at what it waits for again.
  void wake_sim_thread() const noexcept;
  // Any thread, after a change that a wait on this simulation may end on (its flags, its
  // thread, its tasks, a hold given up by a run): everything that waits on it looks again (hosts
  // waiting for a pause or an end, turn waits, the simulation thread wherever it waits). The one
  // routine for that; narrower wake-ups wake one waiter that alone cares.
  void wake_everyone() noexcept;
  mutable app_utils::mutex m_task_mutex{app_utils::lock_rank::leaf};
  std::function<void(std::string_view)> m_schedule_callback ZELK_GUARDED_BY(m_task_mutex);
  std::vector<std::shared_ptr<scheduled_task_t>> m_injected ZELK_GUARDED_BY(m_task_mutex);
  std::vector<std::shared_ptr<scheduled_task_t>> m_pending ZELK_GUARDED_BY(m_task_mutex);
  // Tasks that follow a reboot, handed to the current instance's fibers (task lock).
  std::vector<std::shared_ptr<scheduled_task_t>> m_handed ZELK_GUARDED_BY(m_task_mutex);
  std::atomic<std::size_t> m_pending_count{0};
  // Host threads waiting for this simulation (a run, a task run exclusively): partners that
  // stand at a host's hold do not hold this one back for good meanwhile.
  mutable std::atomic<int> m_hosts_waiting{0};
  // Runs whose call resumes the simulation at their end (run_and_resume): their pause is
  // nobody's to wait for.
  std::atomic<int> m_runs_resuming{0};
  // A script's call counts among the script threads waiting inside a call: threads between
  // calls that hold the bench (a script thread in a join) let the work go on.
  struct host_waits_t {
    const SimulationController& sim;
    const bool script;
    explicit host_waits_t(const SimulationController& s) : sim(s), script(host_wait::in_call()) {
      sim.m_hosts_waiting.fetch_add(1);
      if (script) script_wait_began();
    }
    ~host_waits_t() {
      sim.m_hosts_waiting.fetch_sub(1);
      if (script) script_wait_ended();
    }
    host_waits_t(const host_waits_t&) = delete;
    host_waits_t& operator=(const host_waits_t&) = delete;
  };
  // Due time of the earliest pending task, INT64_MAX when none: a step takes the task lock
  // only once a task is due.
  std::atomic<std::int64_t> m_next_due_us{INT64_MAX};

  // The turns of host threads on this simulation's lockstep group (mock/turn_group.hpp):
  // shared by the simulations linked with it, replaced when they link or one leaves. The group
  // reaches what it reads and writes of this simulation through mock/turn_member.hpp alone.
  friend class TurnMember;
  mutable app_utils::mutex m_turns_mutex{app_utils::lock_rank::turns};
  std::shared_ptr<TurnGroup> m_turns ZELK_GUARDED_BY(m_turns_mutex);
  std::atomic<std::uint64_t> m_turns_generation{0};  // bumped by every change of m_turns
  std::shared_ptr<TurnGroup> turns() const;
  void set_turns(std::shared_ptr<TurnGroup> group);
  // Holds of the group's threads that follow this simulation's run, and what wakes the steps
  // of partners standing at them.
  mutable std::atomic<int> m_tracked_by{0};
  // Runs armed so far: one that pauses after a hold began to follow it has ended for that hold.
  std::atomic<std::uint64_t> m_runs_armed{0};
  void wake_trackers() const noexcept;
  // Host thread: waits (briefly) until the simulation rests behind partners on which the
  // calling thread has its turn, before a run of it.
  void rest_before_run() const;
  // Host thread, its turns given up for a run of this simulation: our loops' turns due where
  // it stood come first.
  void turns_due_before_run() const;
  // Host thread, waiting for a run of this simulation: the name of a partner halted at a pause
  // no host runs it out of, before which the run can go no further (empty: none).
  std::string paused_for_run() const;
  // A host runs this simulation: the bench no longer waits for its host.
  void run_by_host();
  // Turn waits on the group look again.
  void wake_turns() const noexcept;
  // A simulation of the group stands at a host thread's hold or halted at a pause.
  bool group_stands_for_host() const;
  // Stands still: halted, at a hold, ended, or waiting for partners that let it go no further.
  bool at_rest() const;
  static void script_wait_began() noexcept;
  static void script_wait_ended() noexcept;
  bool sleeps_holding() const;
  // One sleep on this clock: until `t`, or for `d` with `relative`; ended early by *wake when
  // given; `step`: a script's step on the bench (sim_sleep_for), whose thread follows the
  // clock from then on.
  struct clock_sleep_t {
    bool relative = false;
    microseconds d{};
    time_point t{};
    const std::function<bool()>* wake = nullptr;
    bool step = false;
  };
  // Every sleep of a thread on this clock, with the rules of when it holds the clock (in
  // simulation_host_turns.cpp). Returns *wake last evaluated (true without one).
  bool sleep_on_clock(const clock_sleep_t& s) const;
  // The simulations linked to those in `group`, directly or through others, appended to it
  // (lockstep lock).
  // The lockstep lock held: m_synced changes under it too (outside the lock analysis).
  ZELK_NO_THREAD_SAFETY_ANALYSIS static void add_linked_locked(std::vector<SimulationController*>& group);
  // Where a step stands waiting for holds (us), -1 while it does not.
  std::atomic<std::int64_t> m_standing_us{-1};
  // Written by the group under its lock: whether the step waits at a hold, the earliest due
  // time of the holds that keep this clock back (INT64_MAX: none; a step takes the group's lock
  // only when a hold falls before its target), and the earliest of those placed where the
  // clock stood by a thread back from a wait left by an error (stand_here: a step waiting for
  // its partners stops there).
  // Atomic: a group that takes this simulation in reads it under its own lock.
  std::atomic<bool> m_step_waits_for_hold{false};
  std::atomic<std::int64_t> m_earliest_hold_us{INT64_MAX};
  std::atomic<std::int64_t> m_came_back_hold_us{INT64_MAX};
};

}  // namespace zelk
