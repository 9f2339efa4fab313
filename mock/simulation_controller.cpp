// mock/simulation_controller.cpp
//   One simulated device's controller: its life cycle and simulation thread, the host's runs
//   and pauses, the step the fiber scheduler replays, injected tasks and real-time pacing.
//   Lockstep is in simulation_lockstep.cpp, host threads' turns in simulation_host_turns.cpp.
#include "mock/simulation_controller.hpp"
#include "mock/turn_group.hpp"
#include "mock/simulation_internal.hpp"

#include "mock/lane_carrier.hpp"
#include "mock/log.hpp"
#include "mock/thread_sim.hpp"

#include <host_clock/host_wait.hpp>

#include <app_utils/process_end.hpp>
#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/durations.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/trace.hpp>

#include <fibers/scheduler.hpp>

#include <algorithm>
#include <climits>
#include <ctime>
#include <iostream>
#include <sstream>
#include <utility>

namespace zelk {

using std::chrono::microseconds;

class ReplayController final : public fibers::ReplayController {
 public:
  explicit ReplayController(SimulationController& owner) : m_owner(owner) {
    setClockNs(&owner.get_clock().now_ns());
  }
  fibers::TimePoint time_now() const override {
    return m_owner.get_clock().time_now();
  }
  bool replay_step(fibers::TimePoint next_deadline) override {
    return m_owner.replay_step(next_deadline);
  }
  void woken_from_outside() noexcept override { m_owner.input_arrived(); }

 private:
  SimulationController& m_owner;
};

namespace {

std::uint64_t next_serial() noexcept {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

thread_local SimulationController* tls_controller = nullptr;

std::string thread_id_text() {
  std::ostringstream os;
  os << std::this_thread::get_id();
  return os.str();
}

}  // namespace

const microseconds SimulationController::run_now_value{-1};

SimulationController::SimulationController(std::function<void()> main, std::string_view name)
    : SimulationController(std::move(main), name, whole_later) {
  enlist();
}

SimulationController::SimulationController(std::function<void()> main, std::string_view name, whole_later_t)
    : m_name(name),
      m_serial(next_serial()),
      m_main(std::move(main)),
      m_replay(std::make_unique<ReplayController>(*this)) {
  m_turns = TurnGroup::alone(*this);
  static std::once_flag once;
  std::call_once(once, [] {
    mock::threads::register_lane_local(
        [](std::uintptr_t& slot) { mock::threads::swap_lane_bits(tls_controller, slot); });
  });
}

SimulationController::~SimulationController() {
  retire();  // host threads that end or call from now on no longer reach its holds
  try {
    if (is_running()) {
      if (!is_paused())
        std::cerr << "WARNING: simulation is not done - call stop in most derived destructor for "
                     "a clean exit\n";
      stop();
    }
  } catch (...) {
    // A stored firmware error was reported when the run ended; a destructor must not throw.
  }
  shutdown();
  release_resources();
}

void SimulationController::shutdown() noexcept {
  app_utils::lock_order::ends_outside_locks("a simulation ends");
  // The process's end no longer stops it (one under way on another thread is waited for).
  m_end_runner.retire();
  // Its end begins: no host thread that ends reaches the table from here on, and one already
  // in it (taking its turns back) leaves once the clock has ended, before a derived class's
  // end goes on.
  retire();
  try {
    unsync_sims();
  } catch (...) {
  }
  {
    app_utils::lock_guard lk(m_control_mutex);
    m_ended = true;
    m_paused = false;
  }
  step_mode_changed();
  wake_everyone();
  if (!on_sim_thread()) {
    try {
      join_sim_threads();
    } catch (...) {
    }
  }
  wait_unused();
}

void SimulationController::stop_at_process_end(void* self, bool) {
  // Every simulation stops at the benches' end already.
  static_cast<SimulationController*>(self)->shutdown();
}

// The destructor's, once every thread of the simulation is joined: nobody else reads its
// context any more.
ZELK_NO_THREAD_SAFETY_ANALYSIS void SimulationController::release_resources() noexcept {
  {
    app_utils::lock_guard lk(m_task_mutex);
    m_pending.clear();
    m_injected.clear();
    m_handed.clear();
    pending_changed();
    m_schedule_callback = nullptr;
  }
  {
    app_utils::lock_guard lk(m_predicate_mutex);
    m_run_predicate = nullptr;
  }
  m_step_predicate = nullptr;  // no simulation thread is left
  m_context.reset();
  m_replay.reset();
}

// ---- hooks ----------------------------------------------------------------------------------

void SimulationController::reset() {
  {
    // A run that has just ended may still be finishing on its thread; a reset must not
    // make that thread look like a live simulation. An ended thread moves no clock and waits
    // for no host: a caller that follows the clock keeps its turn.
    host_wait::wait ended(host_wait::waits_for::nothing());
    app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
    ended.on(lk, m_pause_cv, [this] { return !(m_ended.load() && m_thread_alive.load()); });
    m_paused = true;
    m_ended = false;
    m_step_count = 0;
  }
  step_mode_changed();
  clear_pause_conditions();
  app_utils::lock_guard lk(m_task_mutex);
  m_pending.clear();
  pending_changed();
}

void SimulationController::update_world(microseconds, microseconds) {}
void SimulationController::take_sample(microseconds) {}
std::string SimulationController::description() const { return m_name; }
void SimulationController::set_verbose(int level) {
  std::atomic_ref<int>(m_verbosity).store(level, std::memory_order_relaxed);
  step_mode_changed();
}
int SimulationController::verbosity() const noexcept {
  return std::atomic_ref<int>(const_cast<int&>(m_verbosity)).load(std::memory_order_relaxed);
}
void SimulationController::sim_thread_local_init_hook() {}
void SimulationController::sim_thread_local_deinit_hook() {}
bool SimulationController::filter_out_error(const std::exception_ptr&) { return false; }

SimulationController* SimulationController::get_tls_instance() noexcept { return tls_controller; }

// ---- state ----------------------------------------------------------------------------------

bool SimulationController::is_running() const { return !m_ended.load() && m_thread_alive.load(); }

std::shared_ptr<mock::threads::ThreadSimulationContext> SimulationController::context() const {
  app_utils::lock_guard lk(m_control_mutex);
  return m_context;
}

bool SimulationController::had_exception() const {
  auto ctx = context();
  return ctx && ctx->has_sim_error() && error_is_final();
}

bool SimulationController::error_is_final() const noexcept {
  // While the simulation thread decides whether an error is a reboot, it is not the
  // simulation's error yet.
  return m_error_unmanaged.load() || !m_thread_alive.load();
}

std::size_t SimulationController::num_thread_tasks() const {
  auto ctx = context();
  return ctx ? ctx->numRunningThreads() + 1 : 0;
}

bool SimulationController::on_sim_thread() const noexcept { return tls_controller == this; }

mock::threads::ThreadSimulationContext& SimulationController::get_thread_sim_context() {
  app_utils::lock_guard lk(m_control_mutex);
  if (!m_context) ZELK_THROW("sim not started");
  return *m_context;
}

void SimulationController::set_task_switch_callback(std::function<void()> cb) {
  auto ctx = context();
  if (!ctx) ZELK_THROW("sim not initialized");
  ctx->set_task_switch_callback(std::move(cb));
}

// ---- lifecycle ------------------------------------------------------------------------------

void SimulationController::init(bool reinit_on_reboot) {
  if (m_ended.load())
    ZELK_THROW(m_name, "simulation must be reset before starting it again (calling .reset())");
  // None starts once the process ends (the interpreter's exit): it would outlive what it reads.
  // A bench is what the interpreter's exit hook ends first.
  if (!reinit_on_reboot) app_utils::process_end::refuse_start("a simulation", app_utils::process_end::stage::benches_ended);
  // A refused call leaves the running simulation as it was.
  if (reinit_on_reboot && !on_sim_thread()) ZELK_THROW("called on wrong thread");
  if (reinit_on_reboot) {
    // The thread an earlier reboot replaced has finished by now; collect it.
    std::shared_ptr<mock::threads::Lane> previous;
    {
      app_utils::lock_guard lk(m_control_mutex);
      previous = std::move(m_retired_thread);
    }
    if (previous) previous->join();
  } else {
    {
      app_utils::lock_guard lk(m_control_mutex);
      if (m_sim_thread || m_retired_thread) ZELK_THROW("sim_thread not done yet");
    }
    // From its fresh start on the process's end stops it, wherever it is held.
    m_end_runner.enlist();
    m_clock.set_time(time_point{});
    // The one step back of a clock: partners wait for this simulation from its start again.
    m_promise_us.store(0, std::memory_order_seq_cst);
    lockstep_epoch().fetch_add(1, std::memory_order_seq_cst);
    m_real_start = std::chrono::steady_clock::now();
    m_real_time_offset_us = 0;  // real time counts from this start
    m_error_unmanaged = false;
    app_utils::lock_guard lk(m_task_mutex);
    // Replay every recorded task; low-level tasks injected for this run (after the last
    // reset) stay pending rather than being dropped.
    std::vector<std::shared_ptr<scheduled_task_t>> keep;
    for (auto& t : m_pending)
      if (!t->track_done) keep.push_back(std::move(t));
    m_pending.clear();
    m_handed.clear();
    for (auto& t : keep) insert_pending(std::move(t));
    for (const auto& t : m_injected) insert_pending(t);
    pending_changed();
  }

  m_init_done = false;
  const std::shared_ptr<mock::threads::Carrier> carrier = choose_carrier(reinit_on_reboot);
  app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
  m_init_error = nullptr;
  // The new thread may finish set-up, run and reboot again before this thread wakes up, so
  // wait for its own set-up rather than for the init-done flag.
  const std::uint64_t generation = m_init_generation;
  std::shared_ptr<mock::threads::Lane> th;
  if (carrier) th = carrier->add_lane([this] { sim_thread_run(); }, &m_promise_us);
  if (!th) th = mock::threads::Carrier::start_thread([this] { sim_thread_run(); }, &m_promise_us);
  {
    app_utils::lock_guard c(m_carrier_mutex);
    m_carrier = th->carrier();
  }
  m_thread_alive = true;  // the new thread cannot end before it has had the lock
  // The calling thread of a reboot cannot join itself; it stays as the retired thread and is
  // joined by the next reboot or by stop. (A stop may already have taken it for joining.)
  if (m_sim_thread) m_retired_thread = std::move(m_sim_thread);
  m_sim_thread = std::move(th);
  const auto set_up = [&]() ZELK_REQUIRES(m_control_mutex) { return m_init_generation != generation; };
  if (reinit_on_reboot) {
    wait_on_carrier(lk, set_up, std::chrono::milliseconds(1));  // the new lane may share it
  } else {
    // Not cancelled: the new thread's set-up is short, and a caller gone meanwhile would
    // leave a thread that nobody started.
    const app_utils::cancel::shield set_up_first;
    host_wait::wait(host_wait::waits_for::nothing()).on(lk, m_init_cv, set_up);
  }
  if (m_init_error) {
    // After a failed fresh start no thread is left; after a reboot the calling thread is.
    if (!reinit_on_reboot) m_thread_alive = false;
    std::rethrow_exception(m_init_error);
  }
}

void SimulationController::wake_sim_thread() const noexcept { m_inbox->wake_thread(); }

void SimulationController::wake_everyone() noexcept {
  // After a change made under the control lock (or after taking it once): a host that looked
  // at the flags under it waits by now. Hosts waiting for a pause, a resume, a decision about
  // an error or the thread's end:
  m_pause_cv.notify_all();
  // Host threads waiting for their turn on the clock (a pause or an end gives it at once):
  wake_turns();
  // The simulation thread wherever it waits: for real time (off a carrier too), at a pause, at
  // a hold, for its partners.
  input_arrived();
  wake_sim_thread();
}

// Lets lk go around each block: outside the lock analysis.
template <class Done>
ZELK_NO_THREAD_SAFETY_ANALYSIS void SimulationController::wait_on_carrier(app_utils::unique_lock<app_utils::mutex>& lk, const Done& done,
                                           microseconds slice) {
  for (;;) {
    // Read before the look: a wake-up after it ends the block at once.
    const std::uint32_t mark = mock::threads::block_mark();
    if (done()) return;
    lk.unlock();
    mock::threads::block(mark, slice);
    lk.lock();
  }
}

void SimulationController::start() {
  init(false);
  resume(false);
}

void SimulationController::join_sim_threads() {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  // Plain joins: a simulation thread ends at once once ended (each of its waits looks at the
  // flag), and a caller gone halfway would leave a thread that uses this object.
  for (;;) {
    std::shared_ptr<mock::threads::Lane> t;
    {
      app_utils::lock_guard lk(m_control_mutex);
      if (m_retired_thread)
        t = std::move(m_retired_thread);
      else if (m_sim_thread)
        t = std::move(m_sim_thread);
      else
        break;
    }
    t->join();
  }
}

void SimulationController::stop() {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  if (verbosity() != 0) log("stopping @", simulated_time());
  unsync_sims();
  // Ended first: a thread halted at a pause must move on to decide what a stored error is.
  {
    app_utils::lock_guard lk(m_control_mutex);
    if (!m_ended) {
      m_paused = false;
      m_ended = true;
    }
    m_halted = false;
  }
  step_mode_changed();
  wake_everyone();
  rethrow_if_errored();
  join_sim_threads();
}

void SimulationController::request_early_stop() noexcept {
  m_ended = true;
  // Set without the control lock (a fiber may ask): taken once from another thread, so that a
  // host that looked at the flag under it waits by now. A thread halted at a step boundary
  // would otherwise wait for a resume that never comes.
  if (!on_sim_thread()) {
    try {
      app_utils::lock_guard lk(m_control_mutex);
    } catch (...) {
    }
  }
  wake_everyone();
}

void SimulationController::wait_until_error_settled() const {
  if (on_sim_thread()) return;  // the deciding thread itself
  // A thread halted at a pause decides nothing until resumed; an error found by a step is
  // decided before that thread halts again. It decides at the step that found the error:
  // a caller that follows the clock keeps its turn.
  host_wait::wait decided(host_wait::waits_for::nothing());
  app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
  decided.on(lk, m_pause_cv, [this]() ZELK_REQUIRES(m_control_mutex) {
    return !m_context || !m_context->has_sim_error() || error_is_final() ||
           m_halted.load();
  });
}

void SimulationController::rethrow_if_errored() const {
  if (std::uncaught_exceptions() != 0) return;
  // The step that stored an error may already have paused the run: look only once the
  // simulation thread has decided whether the error is a reboot.
  wait_until_error_settled();
  auto ctx = context();
  if (ctx && ctx->has_sim_error() && error_is_final()) std::rethrow_exception(ctx->get_sim_error());
}

void SimulationController::mark_ended_after_run(bool unmanaged_error) {
  {
    // One step for the host: the error counts as the simulation's once it has ended.
    app_utils::lock_guard lk(m_control_mutex);
    if (unmanaged_error) m_error_unmanaged = true;
    if (!m_ended) {
      if (!m_paused) count_step();
      m_ended = true;
    }
  }
  wake_everyone();
  app_utils::lock_guard lk(m_control_mutex);
  unsync_sims();
}

void SimulationController::sim_thread_run() {
  std::shared_ptr<mock::threads::ThreadSimulationContext> ctx;
  mock::threads::CarrierSignal* previous_signal = nullptr;
  try {
    if (verbosity() != 0) log("bound to thread", thread_id_text());
    ctx = std::make_shared<mock::threads::ThreadSimulationContext>(m_replay.get());
    ctx->bind();
    mock::log::verbosity_level_ptr = &m_verbosity;
    mock::log::sim_context_name = m_name;
    mock::log::sim_clock = &m_clock;
    tls_controller = this;
    // Wake-ups of this simulation go to the carrier of this thread from now on; the thread
    // that a reboot replaced waits on its own one for this set-up.
    previous_signal = m_inbox->swap_signal(mock::threads::current_carrier()->signal());
    {
      app_utils::lock_guard lk(m_control_mutex);
      // The context this replaces stays alive for as long as its own thread holds it.
      m_context = ctx;
      sim_thread_local_init_hook();
      m_restarting = false;
      m_init_done = true;
      ++m_init_generation;
    }
    m_init_cv.notify_all();
    if (previous_signal) previous_signal->wake();
  } catch (...) {
    if (ctx) ctx->unbind_unused();
    {
      app_utils::lock_guard lk(m_control_mutex);
      // The caller of init() gets the error; after a reboot the old thread ends the run.
      m_init_error = std::current_exception();
      ++m_init_generation;
    }
    m_init_cv.notify_all();
    if (previous_signal) previous_signal->wake();
    wake_everyone();
    return;
  }

  if (m_paused.load()) wait_until_resume_or_end();
  if (!m_ended.load()) {
    try {
      ctx->run(m_main, [this] { mark_ended_after_run(false); });
    } catch (...) {
      ctx->set_sim_error(std::current_exception());
    }
  } else {
    ctx->unbind_unused();
  }
  m_clock.settle();  // the clock moves no further on this thread

  bool deinit_done = false;
  if (ctx->has_sim_error()) {
    const std::exception_ptr error = ctx->get_sim_error();
    bool reboot = false;
    bool unmanaged = false;
    try {
      reboot = filter_out_error(error);
    } catch (...) {
      reboot = false;
    }
    if (reboot) {
      ZELK_TRACE("reboot", m_name, simulated_time().count(), static_cast<std::int64_t>(simulated_steps()));
      {
        // Under the lock: a host waiting for the decision must not miss it.
        app_utils::lock_guard lk(m_control_mutex);
        ctx->clear_sim_error();
        // Before the deinit hook lets the links go: the device keeps them for the host.
        m_restarting = true;
      }
      wake_everyone();
      try {
        sim_thread_local_deinit_hook();
      } catch (...) {
      }
      deinit_done = true;
      app_utils::trace::hook(app_utils::trace::point::reboot_gap);
      pend_tasks_not_started();
      if (verbosity() != 0) log("reinit on reboot: detaching from thread", thread_id_text());
      try {
        init(true);
        return;  // the new simulation thread carries on
      } catch (...) {
        // Stopped meanwhile, or the new thread failed to set up: this run ends here. A
        // failed set-up becomes the simulation's error, in the context the host now sees.
        m_restarting = false;
        const std::exception_ptr failure = std::current_exception();
        std::shared_ptr<mock::threads::ThreadSimulationContext> current;
        bool setup_failed = false;
        {
          app_utils::lock_guard lk(m_control_mutex);
          setup_failed = m_init_error != nullptr;
          current = m_context;
        }
        if (setup_failed && current) {
          {
            app_utils::lock_guard lk(m_control_mutex);
            current->set_sim_error(failure);
          }
          unmanaged = true;
          log("ERROR: exiting simulation on unmanaged exception");
        }
      }
    } else {
      unmanaged = true;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log("ERROR: exiting simulation on unmanaged exception:", e.what());
      } catch (...) {
        log("ERROR: exiting simulation on unmanaged exception");
      }
    }
    try {
      mark_ended_after_run(unmanaged);
    } catch (...) {
    }
  } else if (verbosity() != 0) {
    log("done on thread", thread_id_text());
  }
  {
    app_utils::lock_guard lk(m_control_mutex);
    if (!deinit_done) {
      try {
        sim_thread_local_deinit_hook();
      } catch (...) {
      }
    }
    m_thread_alive = false;
  }
  wake_everyone();
}

// ---- running and pausing --------------------------------------------------------------------

void SimulationController::pause() {
  if (verbosity() != 0 && !m_paused.load()) log("pausing @", simulated_time());
  {
    app_utils::lock_guard lk(m_control_mutex);
    m_paused = true;
  }
  step_mode_changed();
  wake_everyone();
}

void SimulationController::resume(bool clear_conditions) {
  if (clear_conditions) clear_pause_conditions();
  if (!m_paused.load()) return;
  {
    app_utils::lock_guard lk(m_control_mutex);
    m_paused = false;
    m_halted = false;
  }
  step_mode_changed();
  wake_everyone();
  // A caller whose turn is under way (it took it where the run halted) goes on once the bench
  // stands behind it again: what it sends next waits for its hold, as at any turn, and never
  // meets the fibers due at this time running (how soon the simulation thread wakes is the
  // machine's).
  rest_before_run();
}

void SimulationController::wait_until_pause_or_end() {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  // A host thread that follows this clock (or a partner's) would hold the run it waits for;
  // its turns on other benches stay where they are.
  host_wait::wait run_ends(host_wait::waits_for::run(*this));
  wait_for_pause(run_ends);
}

void SimulationController::wait_for_pause(host_wait::wait& run_ends) {
  const host_waits_t host_waits{*this};
  // A partner halted at a pause that no host runs it out of stops a script's run where it
  // can go no further: the run ends at once, as every wait of a script on a paused bench
  // does, and leaves the simulation as it was (running, no condition left). Other threads (a
  // C++ program's that runs each simulation of a group on a thread of its own) wait.
  const bool script = host_wait::in_call();
  std::string paused_partner;
  app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
  // A finished thread will never pause: do not wait for it. An ended simulation is waited
  // for until its thread is done with the device (its deinit hook has run), so that the
  // caller may destroy the device once the run has returned. A pause counts once the thread
  // stands at it: a call right after the run would find it still stepping and hand it a task
  // that no step then needs (a read run exclusively), which the next run's steps count.
  const auto paused = [this] {
    return (m_paused.load() && m_halted.load() && !m_ended.load()) || !m_thread_alive.load();
  };
  const auto done = [&] { return paused() || !paused_partner.empty(); };
  // Lets l go to look at the partners: outside the lock analysis.
  run_ends.until(lk, done, [&](app_utils::unique_lock<app_utils::mutex>& l, std::chrono::steady_clock::time_point until) ZELK_NO_THREAD_SAFETY_ANALYSIS {
    if (!script) {
      m_pause_cv.wait_until(l.native(), until);
      return;
    }
    // A step that comes to rest behind the partner notifies nobody: looked at in slices.
    m_pause_cv.wait_until(l.native(), std::min(until, std::chrono::steady_clock::now() + paused_partner_look));
    l.unlock();
    paused_partner = paused_for_run();
    l.lock();
  });
  if (paused_partner.empty() || paused()) return;
  lk.unlock();
  clear_pause_conditions();
  host_wait::meets_pause(paused_partner, !script);
}

void SimulationController::wait_until_resume_or_end() {
  const auto resumed = [this] { return !m_paused.load() || m_ended.load(); };
  if (!on_sim_thread()) {
    if (resumed()) return;
    // A host thread waits for another one to resume the run: its turns are given up meanwhile.
    host_wait::wait resumed_by_another(host_wait::waits_for::run(*this));
    app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
    resumed_by_another.on(lk, m_pause_cv, resumed);
    return;
  }
  // Host threads sleeping on the clock see where it stands before it stands still.
  m_clock.settle();
  app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
  if (resumed()) return;
  m_halted = true;
  // Hosts waiting for the halt (a task run exclusively, a decision about an error, a wait that
  // only a resume can end now) look again.
  lk.unlock();
  wake_everyone();
  lk.lock();
  // The next run earns its own slack.
  m_quiet_grown_us = 0;
  m_quiet_moved_us = INT64_MIN;
  // A resume clears the halt: one that a pause followed before this thread looked still lets
  // it through a step, where it halts anew for the hosts that wait for that.
  wait_on_carrier(lk, [&] { return resumed() || !m_halted.load(); }, std::chrono::milliseconds(5));
  m_halted = false;
  if (app_utils::trace::hooked(app_utils::trace::point::halt_left)) [[unlikely]] {
    lk.unlock();
    app_utils::trace::hook(app_utils::trace::point::halt_left, simulated_time().count());
    lk.lock();
  }
}

void SimulationController::ensure_started() {
  if (!is_running()) init(false);
}

void SimulationController::run_until_pause_or_end() {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  // start() resumes already; resuming twice could run a fast simulation past a pause that
  // happened in between.
  if (!is_running())
    start();
  else
    resume(false);
  try {
    wait_until_pause_or_end();
  } catch (const app_utils::cancel::cancelled&) {
    pause();  // the caller gave up: the simulation stops where it is
    throw;
  }
  rethrow_if_errored();
}

bool SimulationController::arm(const std::function<void()>& set_condition) {
  rest_before_run();
  bool was_halted = false;
  {
    // The condition and the resume in one step for the simulation thread: a running
    // simulation may meet the condition at once, and a resume after that pause would run
    // it on for good. A step still acting on the old conditions finishes first (a few
    // microseconds): it tells this thread when it is done (see end_deciding). Through the one
    // wait, so a caller may give up.
    app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
    if (!on_sim_thread() && m_deciding.load()) {
      m_arm_waiters.fetch_add(1);
      struct counted_t {
        std::atomic<int>& n;
        ~counted_t() { n.fetch_sub(1); }
      } counted{m_arm_waiters};
      // A step of a few microseconds.
      host_wait::wait(host_wait::waits_for::nothing()).on(lk, m_pause_cv, [this] { return !m_deciding.load(); });
    }
    set_condition();
    was_halted = m_halted.load();
    m_paused = false;
    m_halted = false;
    // After the resume: a reader that sees this run counted sees it resumed (or paused anew).
    m_runs_armed.fetch_add(1);
    step_mode_changed();
  }
  // A host that runs a simulation of the bench itself is the host the bench waited for.
  run_by_host();
  wake_everyone();
  return was_halted;
}

bool SimulationController::arm_and_wait(const std::function<void()>& set_condition) {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  rest_before_run();
  // Counted from here: the halt below is no pause for other threads to stop at.
  const host_waits_t host_waits{*this};
  // The run starts from a halt where the caller stands, and the caller's turns follow it before
  // it is armed. Armed first, a step at the caller's hold would judge the run's condition there
  // (a short run ending where the caller stands, or one step on once the turns went, whichever
  // the machine had first); the turns given up before the halt, the step under way would go on
  // to the next time.
  halt_here();
  host_wait::wait run_ends(host_wait::waits_for::run(*this));
  // A poll due where the caller stands comes after the caller's turn there: taken before the
  // run starts, not during its first steps or after them, whichever the machine had first.
  turns_due_before_run();
  const bool was_halted = arm(set_condition);
  try {
    wait_for_pause(run_ends);
  } catch (const app_utils::cancel::cancelled&) {
    // The caller gave up: the run stops where it is and leaves no condition behind, so the
    // next run can start.
    pause();
    clear_pause_conditions();
    throw;
  }
  rethrow_if_errored();
  return was_halted;
}

void SimulationController::halt_here() {
  pause();
  // A step of a few microseconds: the caller's turns keep the clock where it stands.
  host_wait::wait halts(host_wait::waits_for::nothing());
  app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
  halts.on(lk, m_pause_cv, [this] {
    return m_halted.load() || !m_paused.load() || m_ended.load() || !m_thread_alive.load();
  });
}

void SimulationController::run() {
  // A run waits for a pause that only the simulation thread itself could make.
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  if (verbosity() != 0) log(">>>    running sim", "@", simulated_time(), "...");
  if (has_pause_condition()) ZELK_THROW("there already is a pause condition");
  ensure_started();
  const std::uint64_t steps0 = simulated_steps();
  const microseconds t0 = simulated_time();
  arm_and_wait([] {});
  if (verbosity() != 0)
    log("<<<   ...done after", simulated_steps() - steps0, "step(s) +", simulated_time() - t0);
}

void SimulationController::run(microseconds d) {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  if (d.count() < 0) ZELK_THROW("run duration must not be negative:", d);
  if (verbosity() != 0) log(">>>    running sim", "for", d, "@", simulated_time(), "...");
  if (has_pause_condition()) ZELK_THROW("there already is a pause condition");
  // A fresh start sets the clock back to 0: measure the end from there.
  ensure_started();
  const std::uint64_t steps0 = simulated_steps();
  const microseconds t0 = simulated_time();
  // An end the clock cannot reach is no end. From where the run starts (arm may wait for it).
  arm_and_wait([&] {
    const microseconds from = simulated_time();
    if (d <= max_simulated_time() - from) m_run_end_time = from + d;
  });
  if (verbosity() != 0)
    log("<<<   ...done after", simulated_steps() - steps0, "step(s) +", simulated_time() - t0);
}

void SimulationController::run(std::size_t n) {
  if (n == 0) return;
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  if (verbosity() != 0)
    log(">>>    running sim", "for", n, "step(s)", "@", simulated_time(), "...");
  if (has_pause_condition()) ZELK_THROW("there already is a pause condition");
  if (n > static_cast<std::size_t>(INT_MAX))
    ZELK_THROW("step count too large:", n, "> maximum", INT_MAX);
  ensure_started();
  std::uint64_t steps0 = simulated_steps();
  const microseconds t0 = simulated_time();
  const bool was_halted = arm_and_wait([&] {
    steps0 = simulated_steps();
    m_run_steps = static_cast<int>(n);
  });
  const std::uint64_t done = simulated_steps() - steps0;
  if (verbosity() != 0) log("<<<   ...done after", done, "step(s) +", simulated_time() - t0);
  // Only a halted simulation counts its steps from the budget alone; one that ran free
  // may have been in the middle of a step.
  if (was_halted && done > n)
    ZELK_THROW("missed steps:", done, "vs expected", n, "from", steps0, "counter:",
               simulated_steps());
}

void SimulationController::run_and_resume(microseconds d) {
  m_runs_resuming.fetch_add(1);
  struct resumed_t {
    SimulationController& self;
    ~resumed_t() {
      self.m_runs_resuming.fetch_sub(1);
      // Left paused after all (an error): waits that saw the pause as passing look again.
      if (self.m_paused.load()) self.wake_everyone();
    }
  } resumed{*this};
  run(d);
  resume(true);
}

std::size_t SimulationController::run_while(std::function<bool()> predicate) {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  if (verbosity() != 0)
    log(">>>    running sim", "while predicate is true", "@", simulated_time(), "...");
  if (has_pause_condition()) ZELK_THROW("there already is a pause condition");
  ensure_started();
  const std::uint64_t steps0 = simulated_steps();
  const microseconds t0 = simulated_time();
  arm_and_wait([&] { set_run_predicate(std::move(predicate)); });
  const std::uint64_t done = simulated_steps() - steps0;
  if (verbosity() != 0)
    log("<<<   ...done after", done, "step(s) +", simulated_time() - t0, "-",
        "predicate became false");
  return static_cast<std::size_t>(done);
}

void SimulationController::run_exclusive(const std::function<void()>& fn) {
  if (on_sim_thread()) {
    fn();
    return;
  }
  // Whoever moves `state` from open claims fn: the task on the simulation thread or this
  // thread once that one waits at a pause (or is gone). A task that loses never touches fn.
  enum : int { open = 0, on_sim = 1, here = 2, done = 3 };
  struct shared_t {
    std::atomic<int> state{open};
    std::exception_ptr error;
    app_utils::mutex mutex{app_utils::lock_rank::leaf};
    std::condition_variable cv;
  };
  // At the time where this simulation rests behind the clocks the caller's turn keeps back.
  rest_before_run();
  auto s = std::make_shared<shared_t>();
  const host_waits_t host_waits{*this};
  // However this thread leaves, a task still waiting may not run fn any more; one that runs
  // it is waited for (briefly: fn is the caller's, and short).
  struct settle_t {
    shared_t& s;
    ~settle_t() {
      int expected = open;
      if (s.state.compare_exchange_strong(expected, here)) return;
      app_utils::unique_lock<app_utils::mutex> lk(s.mutex);
      const app_utils::cancel::shield fn_ends;
      host_wait::wait(host_wait::waits_for::nothing()).on(lk, s.cv, [this] { return s.state.load() != on_sim; });
    }
  } settle{*s};
  // Halted or without a thread, the simulation cannot move before the control lock is
  // released: fn runs here.
  const auto run_here = [&] {
    app_utils::unique_lock<app_utils::mutex> lk(m_control_mutex);
    if (!m_halted.load() && m_thread_alive.load()) return false;
    int expected = open;
    if (!s->state.compare_exchange_strong(expected, here)) return false;
    fn();
    return true;
  };
  if (run_here()) return;
  // A reboot that drops the task before it starts hands it to the next instance: nobody else
  // would claim fn while that instance runs.
  inject_custom_task_ll(
      [s, &fn] {
        int expected = open;
        if (!s->state.compare_exchange_strong(expected, on_sim)) return;
        try {
          fn();
        } catch (...) {
          s->error = std::current_exception();
        }
        {
          app_utils::lock_guard lk(s->mutex);
          s->state = done;
        }
        s->cv.notify_all();
      },
      run_now_value, true);
  // The task runs at the simulation's next step. A caller that follows this clock keeps its
  // turn: the step runs due tasks at the held time, so that fn acts at an exact time of the
  // clock (a partner in lockstep runs them too while it waits). A run may pause before the
  // task's step: the simulation is looked at again every few milliseconds.
  bool ran_here = false;
  host_wait::wait task_runs(host_wait::waits_for::nothing());
  app_utils::unique_lock<app_utils::mutex> lk(s->mutex);
  task_runs.until(
      lk,
      // Lets lk go to run fn here: outside the lock analysis.
      [&]() ZELK_NO_THREAD_SAFETY_ANALYSIS {
        if (s->state.load() == done) return true;
        if (s->state.load() != open) return false;
        lk.unlock();
        ran_here = run_here();
        lk.lock();
        return ran_here;
      },
      [&s](app_utils::unique_lock<app_utils::mutex>& l, std::chrono::steady_clock::time_point until) {
        s->cv.wait_until(l.native(), std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)));
      });
  if (ran_here) return;
  // Taken out of s: the task's copy of s may be released last on the simulation thread, and
  // the exception must not be freed there while it is handled here.
  if (auto error = std::exchange(s->error, nullptr)) std::rethrow_exception(error);
}

void SimulationController::set_run_predicate(std::function<bool()> predicate) {
  predicate_ptr fresh;
  if (predicate) fresh = std::make_shared<const std::function<bool()>>(std::move(predicate));
  predicate_ptr old;
  app_utils::lock_guard lk(m_predicate_mutex);
  old = std::move(m_run_predicate);
  m_run_predicate = std::move(fresh);
  m_has_predicate = static_cast<bool>(m_run_predicate);
  m_predicate_generation.fetch_add(1, std::memory_order_release);
  step_mode_changed();
}

std::function<bool()> SimulationController::get_run_predicate() const {
  app_utils::lock_guard lk(m_predicate_mutex);
  return m_run_predicate ? *m_run_predicate : std::function<bool()>{};
}

void SimulationController::clear_pred_condition() { set_run_predicate(nullptr); }

void SimulationController::clear_pause_conditions() {
  clear_step_condition();
  clear_time_condition();
  clear_pred_condition();
}

void SimulationController::print_sim_stats() const {
  log("Simulated", simulated_time(), "/", simulated_steps(), "steps in", real_time(),
      is_tracking_real_time() ? "[real time]" : "");
  if (m_total_slept_us.load() > 0) log("slept", total_slept_time());
  // A run with any of these may not repeat exactly.
  if (lockstep_give_up_count() + hold_give_up_count() + late_input_count() > 0)
    log("went on without a lockstep partner", lockstep_give_up_count(),
        "time(s), without a holding host thread", hold_give_up_count(),
        "time(s); input handed over late", late_input_count(), "time(s)");
}

// ---- steps ----------------------------------------------------------------------------------

// Inlined into both callers: the scheduler's replay hook is the simulation's hot path.
[[gnu::always_inline]] inline bool SimulationController::step(microseconds& target, bool check_thread) {
  if (m_ended.load(std::memory_order_acquire)) return false;
  // Read before the flags it stands for (see m_step_mode_seq).
  const std::uint64_t mode_seq = m_step_mode_seq.load(std::memory_order_acquire);
  const bool quiet_mode = mode_seq == m_quiet_mode_seq;
  const microseconds end = m_run_end_time.load(std::memory_order_relaxed);
  if (end.count() != -1 && end < target) target = end;
  const microseconds now = simulated_time();
  bool tasks_handed = false;
  if (now.count() >= m_next_due_us.load(std::memory_order_relaxed)) [[unlikely]] {
    publish_held_back_promise();  // a host task may take long
    const std::size_t before = m_pending_count.load();
    process_pending_tasks(now);
    tasks_handed = m_pending_count.load() != before;
  }
  const std::uint64_t step_no = count_step();
  if (check_thread && !on_sim_thread()) [[unlikely]]
    ZELK_THROW("should only be called on the simulation thread");

  // The clock goes up to the earliest hold of a host thread that follows it; standing at one,
  // the step moves nothing and waits for the hold to move once the pause decision is made.
  bool held = false;
  if (now < target) {
    const std::int64_t hold = m_earliest_hold_us.load(std::memory_order_seq_cst);
    if (hold < target.count()) [[unlikely]] {
      held = hold <= now.count();
      target = held ? now : microseconds(hold);
    }
  }
  if (now < target) {
    const bool tracking = !quiet_mode && m_track_real_time.load(std::memory_order_relaxed);
    if (!quiet_mode && m_synced_count.load(std::memory_order_relaxed) != 0 && !tracking) [[unlikely]] {
      // Host tasks handed now run at this time: the clock stands for this step (going on to
      // wherever the partners had got to would make their time the machine's).
      target = tasks_handed ? now : move_in_lockstep(now, target);
    } else {
      // Earlier when input arrives meanwhile.
      if (tracking) [[unlikely]]
        target = advance_real_time(target);
      m_promise_us.store(target.count(), std::memory_order_release);
      if (now < target) {
        take_sample(now);
        m_clock.step_to(m_sim_start + target);
        update_world(now, target - now);
      }
    }
  }
  {
    // Partners' input due by now goes to its fibers before they run at this time.
    const std::int64_t at = std::max(now, target).count();
    if (m_inbox->m_next_due_us.load(std::memory_order_acquire) <= at) [[unlikely]]
      m_inbox->deliver(now.count(), at);
  }

  // The common step ends here: no step budget, predicate or end reached, nothing to log, no
  // error, no pause or hold to wait at. It decides no pause, so a run armed meanwhile is safe
  // (an end time armed since the look above is met by the next step).
  const auto* ctx = mock::threads::ThreadSimulationContext::_instance_ptr;
  if (!held && (end.count() == -1 || target < end) && ctx != nullptr && !ctx->has_sim_error())
      [[likely]] {
    if (quiet_mode) [[likely]]
      return !m_ended.load(std::memory_order_acquire);
    if (m_run_steps.load(std::memory_order_relaxed) < 0 &&
        !m_has_predicate.load(std::memory_order_acquire) && !m_step_predicate &&
        verbosity() <= 1 && !m_paused.load(std::memory_order_acquire)) {
      if (m_synced_count.load(std::memory_order_relaxed) == 0 &&
          !m_track_real_time.load(std::memory_order_relaxed))
        m_quiet_mode_seq = mode_seq;
      return !m_ended.load(std::memory_order_acquire);
    }
  }
  // It may halt here.
  publish_held_back_promise();
  return decide_after_step(now, target, step_no, held, tasks_handed);
}

bool SimulationController::replay_step(time_point next_deadline) {
  mock::threads::lane_tick([this] {
    publish_held_back_promise();
    m_clock.settle();  // the clock stands while the other lanes run
  });
  microseconds target = m_clock.time_diff(next_deadline, m_sim_start);
  try {
    // The scheduler calls this on the simulation thread it is bound to.
    return step(target, false);
  } catch (...) {
    // The step may run on an idle worker fiber, which has nobody to unwind to: an error
    // of the step (a device hook, say) becomes the simulation's error, as a fiber's would.
    auto* ctx = mock::threads::ThreadSimulationContext::_instance_ptr;
    if (!ctx) throw;
    if (!ctx->has_sim_error()) ctx->set_sim_error(std::current_exception());
    return false;
  }
}

bool SimulationController::task_control(microseconds& target) { return step(target, true); }

bool SimulationController::decide_after_step(microseconds now, microseconds target, std::uint64_t step,
                                             bool held, bool tasks_handed) {
  microseconds end{};
  // From reading the pause conditions to acting on them, a new run must not arm its own:
  // a pause decided for the old conditions would land on the new run. A plain store is
  // enough: a host can only arm once it has seen a condition cleared, and every clearing
  // below is a releasing read-modify-write (or a releasing store) that comes after it.
  m_deciding.store(true, std::memory_order_relaxed);
  struct decided_t {
    SimulationController& self;
    ~decided_t() { self.end_deciding(); }
  } decided{*this};
  bool pause_now = false;
  int budget = m_run_steps.load(std::memory_order_relaxed);
  if (budget >= 0) [[unlikely]] {
    while (budget > 0 && !m_run_steps.compare_exchange_weak(budget, budget - 1)) {
    }
  }
  std::exception_ptr predicate_error;
  if (m_has_predicate.load(std::memory_order_acquire) || m_step_predicate) [[unlikely]]
    pause_now = run_predicate_ends_run(predicate_error);
  if (budget >= 0) [[unlikely]] {
    int zero = 0;
    if (m_run_steps.load(std::memory_order_relaxed) == 0 && m_run_steps.compare_exchange_strong(zero, -1))
      pause_now = true;
  }
  end = m_run_end_time.load(std::memory_order_relaxed);
  if (end.count() != -1 && target >= end) {
    m_run_end_time.compare_exchange_strong(end, microseconds(-1));
    pause_now = true;
  }

  const int verbose = verbosity();
  if (verbose > 1 && step % static_cast<std::uint64_t>(verbose - 1) == 0) [[unlikely]]
    log("step", step, "done @", simulated_time());

  auto* ctx = mock::threads::ThreadSimulationContext::_instance_ptr;
  if (predicate_error) [[unlikely]] {
    // The predicate's error is the run's error, as if a fiber had thrown it.
    if (!ctx) std::rethrow_exception(predicate_error);
    if (!ctx->has_sim_error()) ctx->set_sim_error(predicate_error);
  }
  if (!ctx || !ctx->has_sim_error()) [[likely]] {
    if (pause_now && !m_paused.load()) {
      {
        app_utils::lock_guard lk(m_control_mutex);
        m_paused = true;
      }
      step_mode_changed();
      wake_everyone();
    }
    end_deciding();
    if (m_paused.load(std::memory_order_acquire)) [[unlikely]] {
      wait_until_resume_or_end();
      // Halted at a host's hold, the clock stands: tasks a host added meanwhile run at this
      // time, as they would had this step seen them before it halted (which of the two it was
      // is the machine's).
      if (held && !m_ended.load() && now.count() >= m_next_due_us.load(std::memory_order_relaxed)) {
        publish_held_back_promise();
        process_pending_tasks(now);
      }
    } else if (held && !tasks_handed) [[unlikely]]
      wait_for_clock_hold(now);
    return !m_ended.load(std::memory_order_acquire);
  }
  if (verbose != 0) log("    exception at sim step", step, "@", simulated_time());
  if (pause_now && !m_paused.load()) {
    {
      app_utils::lock_guard lk(m_control_mutex);
      m_paused = true;
    }
    step_mode_changed();
  }
  return false;
}

void SimulationController::end_deciding() noexcept {
  m_deciding.store(false, std::memory_order_seq_cst);
  // A run being armed meanwhile waits for this (seldom). It counts itself and looks at the flag
  // under the control lock, which it holds until it waits: taken once, the notification
  // reaches it.
  if (m_arm_waiters.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
    try {
      app_utils::lock_guard lk(m_control_mutex);
    } catch (...) {
    }
    m_pause_cv.notify_all();
  }
}

bool SimulationController::run_predicate_ends_run(std::exception_ptr& error) {
  // The host's predicate is taken only when it changed: no lock in a step that calls it.
  if (m_predicate_generation.load(std::memory_order_acquire) != m_step_predicate_generation) {
    predicate_ptr old;
    app_utils::lock_guard lk(m_predicate_mutex);
    old = std::move(m_step_predicate);
    m_step_predicate = m_run_predicate;
    m_step_predicate_generation = m_predicate_generation.load(std::memory_order_relaxed);
  }
  if (!m_step_predicate) return false;
  bool go_on = false;
  try {
    go_on = (*m_step_predicate)();
  } catch (...) {
    error = std::current_exception();
  }
  if (go_on) return false;
  predicate_ptr spent;
  {
    app_utils::lock_guard lk(m_predicate_mutex);
    // A host that set another condition meanwhile: this answer was not for it.
    if (m_predicate_generation.load(std::memory_order_relaxed) != m_step_predicate_generation)
      return false;
    spent = std::move(m_run_predicate);
    m_has_predicate = false;
    m_step_predicate_generation = m_predicate_generation.fetch_add(1, std::memory_order_release) + 1;
  }
  // Dropped here, before the pause is acted on.
  m_step_predicate.reset();
  return true;
}

// ---- injected tasks -------------------------------------------------------------------------

void SimulationController::insert_pending(std::shared_ptr<scheduled_task_t> t) {
  // Sorted by due time, the earliest at the back; among equal due times the task added last
  // sits nearest the back and starts first.
  auto pos = std::find_if(m_pending.begin(), m_pending.end(),
                          [&](const auto& p) { return p->due < t->due; });
  m_pending.insert(pos, std::move(t));
}

void SimulationController::pending_changed() {
  m_pending_count.store(m_pending.size());
  m_next_due_us.store(m_pending.empty() ? INT64_MAX : m_pending.back()->due.count(),
                      std::memory_order_relaxed);
}

void SimulationController::sort_pending_tasks() {
  app_utils::lock_guard lk(m_task_mutex);
  std::vector<std::shared_ptr<scheduled_task_t>> all;
  all.swap(m_pending);
  for (auto& t : all) insert_pending(std::move(t));
  pending_changed();
}

std::shared_ptr<SimulationController::scheduled_task_t> SimulationController::add_task(
    std::function<void()> fn, microseconds due, bool record, std::string name, bool follows_reboot) {
  auto t = std::make_shared<scheduled_task_t>();
  t->due = due.count() < 0 ? simulated_time() : due;
  t->task = std::move(fn);
  t->name = std::move(name);
  t->track_done = record;
  t->follows_reboot = follows_reboot;
  {
    app_utils::lock_guard lk(m_task_mutex);
    insert_pending(t);
    pending_changed();
    if (record) m_injected.push_back(t);
  }
  // A step at a hold, sleeping for real time or waiting for partners runs it at once.
  wake_everyone();
  return t;
}

SimulationController::scheduled_task_t* SimulationController::inject_custom_task(
    std::function<void()> fn, microseconds due) {
  // A host's act "now" (a setter) takes the time where the simulation rests behind the partners
  // the calling thread holds, as a run does: not wherever the machine had got it to.
  if (due.count() < 0) rest_before_run();
  auto* t = add_task(std::move(fn), due, true, std::string(), true).get();
  // The step that runs it at the held time ends before the thread acts again: what the thread
  // does next (bytes it sends) comes after the task, never in that step, in every run.
  if (due.count() < 0) rest_before_run();
  return t;
}

std::shared_ptr<SimulationController::scheduled_task_t> SimulationController::inject_custom_task_ll(
    std::function<void()> fn, microseconds due, bool follows_reboot) {
  return add_task(std::move(fn), due, false, std::string(), follows_reboot);
}

std::size_t SimulationController::run_custom_task(std::string name, std::function<void()> fn,
                                                  bool blocking, bool pause_when_done) {
  // Checked before the pause: nobody would resume a simulation paused from its own thread.
  if (blocking && pause_when_done && on_sim_thread()) ZELK_THROW("called on wrong thread");
  pause();
  auto t = add_task(std::move(fn), run_now_value, true, std::move(name), true);
  if (pause_when_done) {
    auto pending = [t] { return !t->done.load(); };
    if (blocking) return run_while(pending);
    arm([&] { set_run_predicate(pending); });
    return 0;
  }
  resume(false);
  return 0;
}

void SimulationController::clear_injected_tasks() {
  app_utils::lock_guard lk(m_task_mutex);
  if (!m_pending.empty()) ZELK_THROW("some injected tasks are pending");
  m_injected.clear();
}

void SimulationController::set_injected_task_schedule_callback(
    std::function<void(std::string_view)> cb) {
  app_utils::lock_guard lk(m_task_mutex);
  m_schedule_callback = std::move(cb);
}

void SimulationController::pend_tasks_not_started() {
  app_utils::lock_guard lk(m_task_mutex);
  // Last handed first: among equal due times the task inserted last starts first, so they keep
  // their order, ahead of tasks injected after them.
  for (auto it = m_handed.rbegin(); it != m_handed.rend(); ++it) {
    if ((*it)->started.load()) continue;
    (*it)->handoffs.fetch_add(1);  // the dropped hand-off no longer counts it done
    insert_pending(std::move(*it));
  }
  m_handed.clear();
  pending_changed();
}

void SimulationController::process_pending_tasks(microseconds now) {
  auto* ctx = mock::threads::ThreadSimulationContext::_instance_ptr;
  app_utils::lock_guard lk(m_task_mutex);
  std::erase_if(m_handed, [](const auto& t) { return t->started.load(); });
  // A device that may have promised its partners to stay quiet runs no host task before that
  // promise: the task waits for it.
  const std::int64_t promised = m_may_go_quiet ? m_promise_us.load(std::memory_order_seq_cst) : INT64_MIN;
  while (!m_pending.empty()) {
    std::shared_ptr<scheduled_task_t> t = m_pending.back();
    if (t->due > now) break;
    m_pending.pop_back();
    if (promised > now.count()) [[unlikely]] {
      t->due = microseconds(promised);
      insert_pending(std::move(t));
      continue;
    }
    if (!ctx) continue;
    // A task that can no longer run (its firmware instance stopped before it finished, or
    // rebooted once it had started) counts as done too, so that nobody waits for it for good.
    struct done_when_dropped {
      std::shared_ptr<scheduled_task_t> task;
      std::uint32_t handoff;
      done_when_dropped(std::shared_ptr<scheduled_task_t> t, std::uint32_t n)
          : task(std::move(t)), handoff(n) {}
      ~done_when_dropped() {
        if (task->track_done && task->handoffs.load() == handoff) task->done = true;
      }
    };
    // Its due time, and whether it is a host's recorded task (2) that follows a reboot (1).
    ZELK_TRACE("task", m_name, now.count(), static_cast<std::int64_t>(simulated_steps()),
               t->due.count() * 10 + (t->track_done ? 2 : 0) + (t->follows_reboot ? 1 : 0));
    const std::uint32_t handoff = t->handoffs.fetch_add(1) + 1;
    if (t->follows_reboot) {
      t->started = false;
      m_handed.push_back(t);
    }
    ctx->schedule_task([t, cb = m_schedule_callback,
                        dropped = std::make_shared<done_when_dropped>(t, handoff)] {
      t->started = true;
      if (cb) cb(t->name);
      if (!t->track_done) {
        t->task();
        return;
      }
      try {
        t->task();
      } catch (...) {
        t->done = true;
        throw;
      }
      t->done = true;
    });
  }
  pending_changed();
}

// ---- real-time pacing -----------------------------------------------------------------------

void SimulationController::set_track_real_time(bool on) {
  if (verbosity() != 0) log(on);
  m_track_real_time = on;
  step_mode_changed();
  update_inbox_mode();
  if (!on) return;
  // Real time restarts from the current simulated time: pacing holds from here on, whatever
  // wall time has passed since the start.
  const microseconds since_start =
      m_init_done.load() ? std::chrono::duration_cast<microseconds>(
                               std::chrono::steady_clock::now() - m_real_start)
                         : microseconds(0);
  m_real_time_offset_us = (simulated_time() - since_start).count();
}

microseconds SimulationController::real_time() const {
  if (!m_init_done.load()) return microseconds(0);
  return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - m_real_start) +
         microseconds(m_real_time_offset_us.load());
}

void SimulationController::input_arrived() noexcept {
  if (!m_track_real_time.load(std::memory_order_relaxed)) return;
  // Locked and released before the notification: a step about to sleep has either seen the
  // input or is waiting by now.
  try {
    app_utils::lock_guard lk(m_input_mutex);
  } catch (...) {
    return;  // the sleep ends on time anyway
  }
  m_input_cv.notify_all();
  wake_sim_thread();
}

bool SimulationController::sleep_unless_input(std::chrono::steady_clock::time_point until,
                                              microseconds now) {
  fibers::Scheduler* scheduler = fibers::Scheduler::get();
  // Fibers made ready from outside, tasks handed to the scheduler or injected meanwhile.
  const auto arrived = [&] {
    return (scheduler != nullptr && scheduler->has_work()) ||
           m_next_due_us.load(std::memory_order_relaxed) <= now.count() || m_ended.load() ||
           m_paused.load();
  };
  app_utils::unique_lock<app_utils::mutex> lk(m_input_mutex);
  if (mock::threads::current_carrier() == nullptr) return m_input_cv.wait_until(lk.native(), until, arrived);
  // On the carrier: lanes that share it run meanwhile.
  for (;;) {
    const std::uint32_t mark = mock::threads::block_mark();
    if (arrived()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    lk.unlock();
    mock::threads::block(mark, std::min<microseconds>(std::chrono::ceil<microseconds>(left),
                                                      std::chrono::milliseconds(10)));
    lk.lock();
  }
}

microseconds SimulationController::advance_real_time(microseconds target) {
  const time_point target_point = m_clock.to_time_point(target);
  const microseconds now = simulated_time();
  const microseconds rt = real_time();
  const microseconds lead = target - rt;
  m_last_lead_us = lead.count();
  microseconds reached = target;
  if (lead.count() > 0) {
    m_clock.settle();  // host threads sleeping on the clock see the last step's time
    // A real device answers when its input comes, not at its next tick: the sleep ends
    // early then, and the step moves the clock to the real time of that moment.
    const auto t0 = std::chrono::steady_clock::now();
    const bool woken = sleep_unless_input(t0 + lead, now);
    const auto slept = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - t0);
    m_total_slept_us.fetch_add(std::min(slept, lead).count(), std::memory_order_relaxed);
    if (woken) reached = std::clamp(real_time(), std::min(now, target), target);
  }
  if (lead < microseconds(-100000) && target_point - m_last_lag_warning > std::chrono::seconds(3)) {
    m_last_lag_warning = target_point;
    m_lag_warnings.fetch_add(1, std::memory_order_relaxed);
    if (verbosity() >= 1) {
      app_utils::BlockIndent line(
          app_utils::make_string("WARNING: Simulation is lagging real time by", rt - target),
          false);
    }
  }
  return reached;
}

}  // namespace zelk
