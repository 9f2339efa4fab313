#include "mock/simulation_controller.hpp"

#include "mock/lane_carrier.hpp"
#include "mock/log.hpp"
#include "mock/thread_sim.hpp"

#include <zelk_comm/host_wait.hpp>

#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/durations.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <fibers/scheduler.hpp>


#include <algorithm>
#include <climits>
#include <sched.h>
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

// Lockstep membership changes, one at a time; taken before any sync or clock lock.
std::mutex& lockstep_mutex() {
  static std::mutex m;
  return m;
}

// Bumped whenever a partner's bound may go back: a link made or undone, a fresh start.
std::atomic<std::uint64_t>& lockstep_epoch() {
  static std::atomic<std::uint64_t> epoch{1};
  return epoch;
}

// A lockstep wait spins for as long as the partners that hold it back move on at least once
// per lockstep_spin_time, then sleeps until a partner's new promise wakes it. A look that
// came longer than lockstep_costly_turn after the one before lost the processor to other
// work: for lockstep_sleep_only afterwards the wait sleeps at once. It never yields: the
// scheduler puts a thread that yields behind the others each time, which on a busy machine
// kept a simulation that was free to go off the processor for seconds.
constexpr int lockstep_spins = 32;
constexpr std::chrono::microseconds lockstep_spin_time{5};
constexpr std::chrono::microseconds lockstep_costly_turn{2000};
constexpr std::chrono::milliseconds lockstep_sleep_only{5};

void lower_to(std::atomic<std::int64_t>& slot, std::int64_t value) noexcept {
  std::int64_t cur = slot.load(std::memory_order_seq_cst);
  while (value < cur && !slot.compare_exchange_weak(cur, value, std::memory_order_seq_cst)) {
  }
}

void raise_to(std::atomic<std::int64_t>& slot, std::int64_t value) noexcept {
  std::int64_t cur = slot.load(std::memory_order_seq_cst);
  while (value > cur && !slot.compare_exchange_weak(cur, value, std::memory_order_seq_cst)) {
  }
}

// Lockstep groups' carriers: 1 by default; 0 stands for the processors the process may use.
std::atomic<std::size_t> g_carriers_per_group{1};
// How long a lockstep wait sleeps before it looks again unwoken.
std::atomic<std::int64_t> g_lockstep_sleep_slice_us{2000};

std::size_t group_carriers() {
  const std::size_t n = g_carriers_per_group.load(std::memory_order_relaxed);
  if (n != 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// How far a quiet simulation lets the partners it waits for get ahead before it looks again,
// as a share of how far it may promise beyond its clock; its promise moves on by as much at
// a time, so that partners that ran up to it are woken once per share, not at each of its
// steps.
constexpr std::int64_t quiet_follow_share = 5;

// A simulation that runs free publishes its clock as its promise at most this often (in
// simulated time): each publication is a write that partners looking at it must fetch from
// its processor again. Anything that halts it, hands its carrier over or makes it wait
// publishes the promise at once.
constexpr std::int64_t lockstep_publish_step_us = 500;

// A partner's contribution to the bound of a waiting step: the earliest time at which what it
// may still send can be due here.
std::int64_t partner_bound(std::int64_t promise, std::int64_t lookahead) noexcept {
  return lookahead > 0 ? promise + lookahead : promise;
}

std::string thread_id_text() {
  std::ostringstream os;
  os << std::this_thread::get_id();
  return os.str();
}

}  // namespace

const microseconds SimulationController::run_now_value{-1};

// ---- lockstep inbox -------------------------------------------------------------------------

void LockstepInbox::add(std::shared_ptr<Input> input) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_inputs.push_back(std::move(input));
}

void LockstepInbox::remove(const Input* input) {
  std::shared_ptr<Input> gone;  // released outside the lock
  std::lock_guard<std::mutex> lk(m_mutex);
  auto it = std::find_if(m_inputs.begin(), m_inputs.end(),
                         [&](const auto& i) { return i.get() == input; });
  if (it == m_inputs.end()) return;
  gone = std::move(*it);
  m_inputs.erase(it);
}

void LockstepInbox::due_at(std::int64_t due_us) noexcept {
  // Counted before the due time is lowered: a step that sees the lower time looks again.
  m_arrivals.fetch_add(1, std::memory_order_seq_cst);
  lower_to(m_next_due_us, due_us);
  // Input due at or after the sleeping step's target changes nothing for it.
  if (due_us < m_wake_below_us.load(std::memory_order_seq_cst)) wake();
}

std::int64_t LockstepInbox::earliest_due() {
  std::int64_t next = INT64_MAX;
  std::lock_guard<std::mutex> lk(m_mutex);
  for (const auto& i : m_inputs) next = std::min(next, i->earliest_due());
  return next;
}

void LockstepInbox::wake() noexcept {
  if (m_sleeping.load(std::memory_order_seq_cst) == 0) return;
  wake_thread();
}

void LockstepInbox::wake_thread() noexcept {
  if (mock::threads::CarrierSignal* s = m_signal.load(std::memory_order_seq_cst))
    s->wake(m_seat.load(std::memory_order_seq_cst));
}

template <class Still>
void LockstepInbox::sleep(std::chrono::microseconds timeout, const Still& still) {
  // On the carrier: a lane that shares it hands it to the others meanwhile, and only this
  // inbox's wake-ups (not its neighbours') make it look again.
  const std::uint32_t mark = mock::threads::block_mark();
  const std::uint32_t seat = mock::threads::take_wake_seat();
  m_seat.store(seat, std::memory_order_seq_cst);
  m_sleeping.store(1, std::memory_order_seq_cst);
  if (still()) mock::threads::block(mark, timeout, seat);
  m_sleeping.store(0, std::memory_order_seq_cst);
}

std::int64_t LockstepInbox::deliver(std::int64_t from_us, std::int64_t now_us) {
  // Cleared first: an input that falls due while the inputs are looked at lowers it again.
  m_next_due_us.store(INT64_MAX, std::memory_order_seq_cst);
  std::uint64_t late = 0;
  std::int64_t next = INT64_MAX;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (const auto& i : m_inputs) next = std::min(next, i->deliver(from_us, now_us, late));
  }
  lower_to(m_next_due_us, next);
  if (late != 0) m_late.fetch_add(late, std::memory_order_relaxed);
  return next;
}

template <class... Pieces>
void SimulationController::log(Pieces&&... pieces) const {
  app_utils::BlockIndent line(
      app_utils::make_string('[', m_name, ']', std::forward<Pieces>(pieces)...), false);
}

SimulationController::SimulationController(std::function<void()> main, std::string_view name)
    : m_name(name),
      m_serial(next_serial()),
      m_main(std::move(main)),
      m_replay(std::make_unique<ReplayController>(*this)) {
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
  try {
    unsync_sims();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lk(m_control_mutex);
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
}

void SimulationController::release_resources() noexcept {
  {
    std::lock_guard<std::mutex> lk(m_task_mutex);
    m_pending.clear();
    m_injected.clear();
    pending_changed();
    m_schedule_callback = nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(m_predicate_mutex);
    m_run_predicate = nullptr;
  }
  m_step_predicate = nullptr;  // no simulation thread is left
  m_context.reset();
  m_replay.reset();
}

// ---- hooks ----------------------------------------------------------------------------------

void SimulationController::reset() {
  {
    std::unique_lock<std::mutex> lk(m_control_mutex);
    // A run that has just ended may still be finishing on its thread; a reset must not
    // make that thread look like a live simulation. An ended thread moves no clock and waits
    // for no host: a caller that follows the clock keeps its turn.
    host_wait::wait_on(lk, m_pause_cv, [this] { return !(m_ended.load() && m_thread_alive.load()); });
    m_paused = true;
    m_ended = false;
    m_step_count = 0;
  }
  step_mode_changed();
  clear_pause_conditions();
  std::lock_guard<std::mutex> lk(m_task_mutex);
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
  std::lock_guard<std::mutex> lk(m_control_mutex);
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
  std::lock_guard<std::mutex> lk(m_control_mutex);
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
  // A refused call leaves the running simulation as it was.
  if (reinit_on_reboot && !on_sim_thread()) ZELK_THROW("called on wrong thread");
  if (reinit_on_reboot) {
    // The thread an earlier reboot replaced has finished by now; collect it.
    std::shared_ptr<mock::threads::Lane> previous;
    {
      std::lock_guard<std::mutex> lk(m_control_mutex);
      previous = std::move(m_retired_thread);
    }
    if (previous) previous->join();
  } else {
    {
      std::lock_guard<std::mutex> lk(m_control_mutex);
      if (m_sim_thread || m_retired_thread) ZELK_THROW("sim_thread not done yet");
    }
    m_clock.set_time(time_point{});
    // The one step back of a clock: partners wait for this simulation from its start again.
    m_promise_us.store(0, std::memory_order_seq_cst);
    lockstep_epoch().fetch_add(1, std::memory_order_seq_cst);
    m_real_start = std::chrono::steady_clock::now();
    m_real_time_offset_us = 0;  // real time counts from this start
    m_error_unmanaged = false;
    std::lock_guard<std::mutex> lk(m_task_mutex);
    // Replay every recorded task; low-level tasks injected for this run (after the last
    // reset) stay pending rather than being dropped.
    std::vector<std::shared_ptr<scheduled_task_t>> keep;
    for (auto& t : m_pending)
      if (!t->track_done) keep.push_back(std::move(t));
    m_pending.clear();
    for (auto& t : keep) insert_pending(std::move(t));
    for (const auto& t : m_injected) insert_pending(t);
    pending_changed();
  }

  m_init_done = false;
  const std::shared_ptr<mock::threads::Carrier> carrier = choose_carrier(reinit_on_reboot);
  std::unique_lock<std::mutex> lk(m_control_mutex);
  m_init_error = nullptr;
  // The new thread may finish set-up, run and reboot again before this thread wakes up, so
  // wait for its own set-up rather than for the init-done flag.
  const std::uint64_t generation = m_init_generation;
  std::shared_ptr<mock::threads::Lane> th;
  if (carrier) th = carrier->add_lane([this] { sim_thread_run(); }, &m_promise_us);
  if (!th) th = mock::threads::Carrier::start_thread([this] { sim_thread_run(); }, &m_promise_us);
  {
    std::lock_guard<std::mutex> c(m_carrier_mutex);
    m_carrier = th->carrier();
  }
  m_thread_alive = true;  // the new thread cannot end before it has had the lock
  // The calling thread of a reboot cannot join itself; it stays as the retired thread and is
  // joined by the next reboot or by stop. (A stop may already have taken it for joining.)
  if (m_sim_thread) m_retired_thread = std::move(m_sim_thread);
  m_sim_thread = std::move(th);
  const auto set_up = [&] { return m_init_generation != generation; };
  if (reinit_on_reboot) {
    wait_on_carrier(lk, set_up, std::chrono::milliseconds(1));  // the new lane may share it
  } else {
    // Not cancelled: the new thread's set-up is short, and a caller gone meanwhile would
    // leave a thread that nobody started.
    const app_utils::cancel::shield set_up_first;
    host_wait::wait_on(lk, m_init_cv, set_up);
  }
  if (m_init_error) {
    // After a failed fresh start no thread is left; after a reboot the calling thread is.
    if (!reinit_on_reboot) m_thread_alive = false;
    std::rethrow_exception(m_init_error);
  }
}

void SimulationController::wake_sim_thread() const noexcept { m_inbox->wake_thread(); }

void SimulationController::wake_everyone() noexcept {
  // Whatever waits on this simulation looks again: hosts waiting for a pause or a resume, the
  // simulation thread (at a pause, a hold, real time or its partners), turn waits.
  m_pause_cv.notify_all();
  wake_sim_thread();
  wake_hold_wait();
  input_arrived();
  m_inbox->wake();
}

template <class Done>
void SimulationController::wait_on_carrier(std::unique_lock<std::mutex>& lk, const Done& done,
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

std::shared_ptr<mock::threads::Carrier> SimulationController::choose_carrier(bool reinit_on_reboot) {
  std::shared_ptr<mock::threads::Carrier> mine;
  {
    std::lock_guard<std::mutex> lk(m_carrier_mutex);
    mine = m_carrier;
  }
  // A reboot stays with the lanes it shares its carrier with; alone, it gets a new thread.
  if (reinit_on_reboot) return mine && mine->live_lanes() > 1 ? mine : nullptr;
  if (m_track_real_time.load()) return nullptr;
  // Carriers of one lockstep group. Partners on different carriers meet every few simulated
  // microseconds across processors when one of them may send at any time (a CAN frame's time
  // on the bus is all they may run apart): measured, a gateway with 8 actuators driven turn by
  // turn ran no faster on 2, 3 or 4 carriers than on one, with more processor time, and far
  // slower once the machine was busy. So one carrier per group unless set otherwise.
  const std::size_t carriers_per_group = group_carriers();
  // The lockstep group: every simulation linked to this one, directly or through others.
  std::vector<SimulationController*> group{this};
  if (m_place_with != nullptr && m_place_with != this) group.push_back(m_place_with);
  std::vector<std::shared_ptr<mock::threads::Carrier>> carriers;
  {
    std::lock_guard<std::mutex> lk(lockstep_mutex());  // no list changes meanwhile
    add_linked_locked(group);
    if (group.size() <= carriers_per_group) return nullptr;
    for (std::size_t i = 1; i < group.size(); ++i) {
      std::shared_ptr<mock::threads::Carrier> c;
      {
        std::lock_guard<std::mutex> own(group[i]->m_carrier_mutex);
        c = group[i]->m_carrier;
      }
      if (c && c->live_lanes() > 0 && std::find(carriers.begin(), carriers.end(), c) == carriers.end())
        carriers.push_back(std::move(c));
    }
  }
  // A new lane goes where the fewest run, the earliest on a tie; a new carrier while the group
  // has fewer.
  if (carriers.size() < carriers_per_group) return nullptr;
  std::shared_ptr<mock::threads::Carrier> least;
  for (auto& c : carriers)
    if (!least || c->live_lanes() < least->live_lanes()) least = c;
  return least;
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
      std::lock_guard<std::mutex> lk(m_control_mutex);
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
    std::lock_guard<std::mutex> lk(m_control_mutex);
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
  wake_hold_wait();
  input_arrived();
  m_inbox->wake();
  // A thread halted at a step boundary would otherwise wait for a resume that never comes.
  if (!on_sim_thread()) {
    { std::lock_guard<std::mutex> lk(m_control_mutex); }
    m_pause_cv.notify_all();
    wake_sim_thread();
  }
}

void SimulationController::wait_until_error_settled() const {
  if (on_sim_thread()) return;  // the deciding thread itself
  std::unique_lock<std::mutex> lk(m_control_mutex);
  // A thread halted at a pause decides nothing until resumed; an error found by a step is
  // decided before that thread halts again. It decides at the step that found the error:
  // a caller that follows the clock keeps its turn.
  host_wait::wait_on(lk, m_pause_cv, [this] {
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
    std::lock_guard<std::mutex> lk(m_control_mutex);
    if (unmanaged_error) m_error_unmanaged = true;
    if (!m_ended) {
      if (!m_paused) count_step();
      m_ended = true;
    }
  }
  m_pause_cv.notify_all();
  wake_sim_thread();
  std::lock_guard<std::mutex> lk(m_control_mutex);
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
      std::lock_guard<std::mutex> lk(m_control_mutex);
      // The context this replaces stays alive for as long as its own thread holds it.
      m_context = ctx;
      sim_thread_local_init_hook();
      m_init_done = true;
      ++m_init_generation;
    }
    m_init_cv.notify_all();
    if (previous_signal) previous_signal->wake();
  } catch (...) {
    if (ctx) ctx->unbind_unused();
    {
      std::lock_guard<std::mutex> lk(m_control_mutex);
      // The caller of init() gets the error; after a reboot the old thread ends the run.
      m_init_error = std::current_exception();
      ++m_init_generation;
    }
    m_init_cv.notify_all();
    if (previous_signal) previous_signal->wake();
    m_pause_cv.notify_all();
    wake_sim_thread();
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
      {
        // Under the lock: a host waiting for the decision must not miss it.
        std::lock_guard<std::mutex> lk(m_control_mutex);
        ctx->clear_sim_error();
      }
      m_pause_cv.notify_all();
      wake_sim_thread();
      try {
        sim_thread_local_deinit_hook();
      } catch (...) {
      }
      deinit_done = true;
      if (verbosity() != 0) log("reinit on reboot: detaching from thread", thread_id_text());
      try {
        init(true);
        return;  // the new simulation thread carries on
      } catch (...) {
        // Stopped meanwhile, or the new thread failed to set up: this run ends here. A
        // failed set-up becomes the simulation's error, in the context the host now sees.
        const std::exception_ptr failure = std::current_exception();
        std::shared_ptr<mock::threads::ThreadSimulationContext> current;
        bool setup_failed = false;
        {
          std::lock_guard<std::mutex> lk(m_control_mutex);
          setup_failed = m_init_error != nullptr;
          current = m_context;
        }
        if (setup_failed && current) {
          {
            std::lock_guard<std::mutex> lk(m_control_mutex);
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
    std::lock_guard<std::mutex> lk(m_control_mutex);
    if (!deinit_done) {
      try {
        sim_thread_local_deinit_hook();
      } catch (...) {
      }
    }
    m_thread_alive = false;
  }
  m_pause_cv.notify_all();
  wake_sim_thread();
}

// ---- running and pausing --------------------------------------------------------------------

void SimulationController::pause() {
  if (verbosity() != 0 && !m_paused.load()) log("pausing @", simulated_time());
  {
    std::lock_guard<std::mutex> lk(m_control_mutex);
    m_paused = true;
  }
  step_mode_changed();
  wake_everyone();
}

void SimulationController::resume(bool clear_conditions) {
  if (clear_conditions) clear_pause_conditions();
  if (!m_paused.load()) return;
  {
    std::lock_guard<std::mutex> lk(m_control_mutex);
    m_paused = false;
    m_halted = false;
  }
  step_mode_changed();
  m_pause_cv.notify_all();
  wake_sim_thread();
}

void SimulationController::wait_until_pause_or_end() {
  if (on_sim_thread()) ZELK_THROW("called on wrong thread");
  // A host thread that follows this clock (or a partner's) would hold the run it waits for.
  const host_wait::off_clock run_moves_the_clock;
  const host_waits_t host_waits{*this};
  std::unique_lock<std::mutex> lk(m_control_mutex);
  // A finished thread will never pause: do not wait for it. An ended simulation is waited
  // for until its thread is done with the device (its deinit hook has run), so that the
  // caller may destroy the device once the run has returned.
  const auto done = [this] {
    return (m_paused.load() && !m_ended.load()) || !m_thread_alive.load();
  };
  host_wait::wait_on(lk, m_pause_cv, done);
}

void SimulationController::wait_until_resume_or_end() {
  const auto resumed = [this] { return !m_paused.load() || m_ended.load(); };
  if (!on_sim_thread()) {
    if (resumed()) return;
    // A host thread waits for another one to resume the run: its turns are given up meanwhile.
    const host_wait::off_clock resumed_by_another;
    std::unique_lock<std::mutex> lk(m_control_mutex);
    host_wait::wait_on(lk, m_pause_cv, resumed);
    return;
  }
  // Host threads sleeping on the clock see where it stands before it stands still.
  m_clock.settle();
  std::unique_lock<std::mutex> lk(m_control_mutex);
  if (resumed()) return;
  m_halted = true;
  m_pause_cv.notify_all();
  // The next run earns its own slack.
  m_quiet_grown_us = 0;
  m_quiet_moved_us = INT64_MIN;
  wait_on_carrier(lk, resumed, std::chrono::milliseconds(5));
  m_halted = false;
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
  bool was_halted = false;
  {
    // The condition and the resume in one step for the simulation thread: a running
    // simulation may meet the condition at once, and a resume after that pause would run
    // it on for good. A step still acting on the old conditions finishes first (a few
    // microseconds; looked at through the one wait, so a caller may give up).
    std::unique_lock<std::mutex> lk(m_control_mutex);
    if (!on_sim_thread())
      host_wait::wait_until(
          lk, [this] { return !m_deciding.load(); },
          [](std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point) {
            l.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            l.lock();
          });
    set_condition();
    was_halted = m_halted.load();
    m_paused = false;
    m_halted = false;
    step_mode_changed();
  }
  {
    // A host that runs the bench itself is the host it waited for.
    std::lock_guard<std::mutex> lk(m_hold_mutex);
    drop_start_hold_locked();
  }
  m_pause_cv.notify_all();
  wake_sim_thread();
  return was_halted;
}

bool SimulationController::arm_and_wait(const std::function<void()>& set_condition) {
  const bool was_halted = arm(set_condition);
  try {
    wait_until_pause_or_end();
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
  // An end the clock cannot reach is no end.
  arm_and_wait([&] {
    if (d <= max_simulated_time() - t0) m_run_end_time = t0 + d;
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

void SimulationController::sim_sleep_for(microseconds d) const {
  if (!is_running()) ZELK_THROW("waiting while not running");
  release_thread_hold();
  m_clock.sleep_for(d);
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
    std::mutex mutex;
    std::condition_variable cv;
  };
  auto s = std::make_shared<shared_t>();
  const host_waits_t host_waits{*this};
  // However this thread leaves, a task still waiting may not run fn any more; one that runs
  // it is waited for (briefly: fn is the caller's, and short).
  struct settle_t {
    shared_t& s;
    ~settle_t() {
      int expected = open;
      if (s.state.compare_exchange_strong(expected, here)) return;
      std::unique_lock<std::mutex> lk(s.mutex);
      const app_utils::cancel::shield fn_ends;
      host_wait::wait_on(lk, s.cv, [this] { return s.state.load() != on_sim; });
    }
  } settle{*s};
  // Halted or without a thread, the simulation cannot move before the control lock is
  // released: fn runs here.
  const auto run_here = [&] {
    std::unique_lock<std::mutex> lk(m_control_mutex);
    if (!m_halted.load() && m_thread_alive.load()) return false;
    int expected = open;
    if (!s->state.compare_exchange_strong(expected, here)) return false;
    fn();
    return true;
  };
  if (run_here()) return;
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
          std::lock_guard<std::mutex> lk(s->mutex);
          s->state = done;
        }
        s->cv.notify_all();
      },
      run_now_value);
  // The task runs at the simulation's next step. A caller that follows this clock keeps its
  // turn: the step runs due tasks at the held time, so that fn acts at an exact time of the
  // clock (a partner in lockstep runs them too while it waits). A run may pause before the
  // task's step: the simulation is looked at again every few milliseconds.
  bool ran_here = false;
  std::unique_lock<std::mutex> lk(s->mutex);
  host_wait::wait_until(
      lk,
      [&] {
        if (s->state.load() == done) return true;
        if (s->state.load() != open) return false;
        lk.unlock();
        ran_here = run_here();
        lk.lock();
        return ran_here;
      },
      [&s](std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point until) {
        s->cv.wait_until(l, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)));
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
  std::lock_guard<std::mutex> lk(m_predicate_mutex);
  old = std::move(m_run_predicate);
  m_run_predicate = std::move(fresh);
  m_has_predicate = static_cast<bool>(m_run_predicate);
  m_predicate_generation.fetch_add(1, std::memory_order_release);
  step_mode_changed();
}

std::function<bool()> SimulationController::get_run_predicate() const {
  std::lock_guard<std::mutex> lk(m_predicate_mutex);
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
  m_tasks_handed = tasks_handed;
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
      target = move_in_lockstep(now, target);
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
    std::atomic<bool>& flag;
    ~decided_t() { flag.store(false, std::memory_order_release); }
  } decided{m_deciding};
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
        std::lock_guard<std::mutex> lk(m_control_mutex);
        m_paused = true;
      }
      step_mode_changed();
      m_pause_cv.notify_all();
      wake_sim_thread();
    }
    m_deciding.store(false, std::memory_order_release);
    if (m_paused.load(std::memory_order_acquire)) [[unlikely]]
      wait_until_resume_or_end();
    else if (held && !tasks_handed) [[unlikely]]
      wait_for_clock_hold(now);
    return !m_ended.load(std::memory_order_acquire);
  }
  if (verbose != 0) log("    exception at sim step", step, "@", simulated_time());
  if (pause_now && !m_paused.load()) {
    {
      std::lock_guard<std::mutex> lk(m_control_mutex);
      m_paused = true;
    }
    step_mode_changed();
  }
  return false;
}

void SimulationController::begin_look() {
  if (m_looking) return;
  m_looking = true;
  m_look_seq.fetch_add(1, std::memory_order_seq_cst);
  if (m_sync_generation.load(std::memory_order_seq_cst) != m_partners_generation) refresh_partners();
}

void SimulationController::end_look() noexcept {
  if (!m_looking) return;
  m_looking = false;
  // Only this thread writes it: no read-modify-write (a locked instruction) needed.
  m_look_seq.store(m_look_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void SimulationController::publish_held_back_promise() {
  if (m_unpublished_us <= m_promise_us.load(std::memory_order_relaxed)) return;
  const bool opened = !m_looking;
  begin_look();
  publish_promise(m_unpublished_us);
  if (opened) end_look();
}

microseconds SimulationController::move_in_lockstep(microseconds now, microseconds target) {
  // A look at the partners that the step opens lasts until the clock has moved; ended before
  // the step may halt at a pause.
  struct look_t {
    SimulationController* self;
    ~look_t() { self->end_look(); }
  } look{this};
  // Publishes the new time as this simulation's promise before it moves (now and then only,
  // while it runs free).
  target = advance_sim_time(now, target);
  if (now < target) {
    take_sample(now);
    if (m_lookahead_us.load(std::memory_order_relaxed) == 0) {
      // Partners without a lookahead wait for this clock itself: its store is ordered before
      // the look at whether they sleep.
      begin_look();
      m_clock.set_time(m_sim_start + target);
      for (SimulationController* p : m_partners) p->m_inbox->wake();
    } else {
      m_clock.step_to(m_sim_start + target);
    }
    update_world(now, target - now);
  }
  return target;
}

bool SimulationController::run_predicate_ends_run(std::exception_ptr& error) {
  // The host's predicate is taken only when it changed: no lock in a step that calls it.
  if (m_predicate_generation.load(std::memory_order_acquire) != m_step_predicate_generation) {
    predicate_ptr old;
    std::lock_guard<std::mutex> lk(m_predicate_mutex);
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
    std::lock_guard<std::mutex> lk(m_predicate_mutex);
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
  std::lock_guard<std::mutex> lk(m_task_mutex);
  std::vector<std::shared_ptr<scheduled_task_t>> all;
  all.swap(m_pending);
  for (auto& t : all) insert_pending(std::move(t));
  pending_changed();
}

std::shared_ptr<SimulationController::scheduled_task_t> SimulationController::add_task(
    std::function<void()> fn, microseconds due, bool record, std::string name) {
  auto t = std::make_shared<scheduled_task_t>();
  t->due = due.count() < 0 ? simulated_time() : due;
  t->task = std::move(fn);
  t->name = std::move(name);
  t->track_done = record;
  {
    std::lock_guard<std::mutex> lk(m_task_mutex);
    insert_pending(t);
    pending_changed();
    if (record) m_injected.push_back(t);
  }
  wake_hold_wait();
  input_arrived();
  return t;
}

SimulationController::scheduled_task_t* SimulationController::inject_custom_task(
    std::function<void()> fn, microseconds due) {
  return add_task(std::move(fn), due, true, std::string()).get();
}

std::shared_ptr<SimulationController::scheduled_task_t> SimulationController::inject_custom_task_ll(
    std::function<void()> fn, microseconds due) {
  return add_task(std::move(fn), due, false, std::string());
}

std::size_t SimulationController::run_custom_task(std::string name, std::function<void()> fn,
                                                  bool blocking, bool pause_when_done) {
  // Checked before the pause: nobody would resume a simulation paused from its own thread.
  if (blocking && pause_when_done && on_sim_thread()) ZELK_THROW("called on wrong thread");
  pause();
  auto t = add_task(std::move(fn), run_now_value, true, std::move(name));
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
  std::lock_guard<std::mutex> lk(m_task_mutex);
  if (!m_pending.empty()) ZELK_THROW("some injected tasks are pending");
  m_injected.clear();
}

void SimulationController::set_injected_task_schedule_callback(
    std::function<void(std::string_view)> cb) {
  std::lock_guard<std::mutex> lk(m_task_mutex);
  m_schedule_callback = std::move(cb);
}

void SimulationController::process_pending_tasks(microseconds now) {
  auto* ctx = mock::threads::ThreadSimulationContext::_instance_ptr;
  std::lock_guard<std::mutex> lk(m_task_mutex);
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
    // A task that can no longer run (its firmware instance rebooted or stopped before it
    // finished) counts as done too, so that nobody waits for it for good.
    struct done_when_dropped {
      std::shared_ptr<scheduled_task_t> task;
      explicit done_when_dropped(std::shared_ptr<scheduled_task_t> t) : task(std::move(t)) {}
      ~done_when_dropped() {
        if (task->track_done) task->done = true;
      }
    };
    ctx->schedule_task([t, cb = m_schedule_callback,
                        dropped = std::make_shared<done_when_dropped>(t)] {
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
    std::lock_guard<std::mutex> lk(m_input_mutex);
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
  std::unique_lock<std::mutex> lk(m_input_mutex);
  if (mock::threads::current_carrier() == nullptr) return m_input_cv.wait_until(lk, until, arrived);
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

// ---- lockstep -------------------------------------------------------------------------------

void SimulationController::update_inbox_mode() noexcept {
  m_inbox->m_timed.store(m_synced_count.load() != 0 && !m_track_real_time.load(),
                         std::memory_order_release);
}

void SimulationController::set_lockstep_lookahead(microseconds d) noexcept {
  m_lookahead_us.store(std::max<std::int64_t>(d.count(), 0), std::memory_order_seq_cst);
  m_inbox->wake();
}

std::uint64_t SimulationController::late_input_count() const noexcept {
  return m_inbox->m_late.load(std::memory_order_relaxed);
}

void SimulationController::sync_with_sim(SimulationController& other) {
  if (&other == this) ZELK_THROW(m_name, "cannot be sync'ed with itself");
  if (verbosity() != 0) log("    sync'ing with sim", other.m_name);
  {
    std::lock_guard<std::mutex> lk(lockstep_mutex());
    // Steps hold one sync lock at a time, and changes come one by one: any order is safe.
    std::scoped_lock both(m_sync_mutex, other.m_sync_mutex);
    m_synced.push_back(&other);
    other.m_synced.push_back(this);
    m_synced_count = m_synced.size();
    other.m_synced_count = other.m_synced.size();
    m_sync_generation.fetch_add(1);
    other.m_sync_generation.fetch_add(1);
    step_mode_changed();
    other.step_mode_changed();
    lockstep_epoch().fetch_add(1, std::memory_order_seq_cst);
  }
  const time_point mine = m_clock.time_now();
  const time_point theirs = other.m_clock.time_now();
  if (mine < theirs) {
    m_clock.set_time(theirs);
    raise_to(m_promise_us, m_clock.time_since_start(theirs).count());
  } else if (theirs < mine) {
    other.m_clock.set_time(mine);
    raise_to(other.m_promise_us, m_clock.time_since_start(mine).count());
  }
  update_inbox_mode();
  other.update_inbox_mode();
  m_inbox->wake();
  other.m_inbox->wake();
}

void SimulationController::add_linked_locked(std::vector<SimulationController*>& group) {
  for (std::size_t i = 0; i < group.size(); ++i)
    for (SimulationController* p : group[i]->m_synced)
      if (std::find(group.begin(), group.end(), p) == group.end()) group.push_back(p);
}

void SimulationController::for_each_linked(const std::function<void(const SimulationController&)>& f) const {
  if (m_synced_count.load() == 0) return;
  std::lock_guard<std::mutex> lk(lockstep_mutex());
  std::vector<SimulationController*> group{const_cast<SimulationController*>(this)};
  add_linked_locked(group);
  for (std::size_t i = 1; i < group.size(); ++i) f(*group[i]);
}

void SimulationController::wait_for_partner_look(std::uint64_t generation) const {
  // An odd count: the simulation thread is inside a look at its partners, which may still
  // use the list it had before `generation`.
  const std::uint64_t seq = m_look_seq.load(std::memory_order_seq_cst);
  if ((seq & 1) == 0 || on_sim_thread()) return;
  // A lane of the caller's own carrier stands in its look until the caller lets it run: it
  // takes its partner list again before it touches a partner once it goes on.
  if (mock::threads::current_carrier() != nullptr) {
    std::lock_guard<std::mutex> c(m_carrier_mutex);
    if (m_carrier.get() == mock::threads::current_carrier()) return;
  }
  while (m_look_seq.load(std::memory_order_seq_cst) == seq &&
         m_sync_generation.load(std::memory_order_seq_cst) == generation) {
    m_inbox->wake();
    std::this_thread::yield();
  }
}

void SimulationController::unsync_sims() {
  std::vector<std::string> names;
  bool one_sided = false;
  {
    std::lock_guard<std::mutex> lk(lockstep_mutex());
    std::vector<SimulationController*> partners;
    {
      std::lock_guard<std::mutex> own(m_sync_mutex);
      partners.swap(m_synced);
      m_synced_count = 0;
      m_sync_generation.fetch_add(1);
      step_mode_changed();
    }
    for (SimulationController* p : partners) {
      std::lock_guard<std::mutex> theirs(p->m_sync_mutex);
      auto back = std::find(p->m_synced.begin(), p->m_synced.end(), this);
      if (back == p->m_synced.end()) {
        one_sided = true;
      } else {
        p->m_synced.erase(back);
        p->m_synced_count = p->m_synced.size();
        p->m_sync_generation.fetch_add(1);
        p->step_mode_changed();
      }
      names.push_back(p->m_name);
    }
    update_inbox_mode();
    m_inbox->wake();
    // No partner looks at this simulation any more once this returns. (The partners stay
    // alive meanwhile: leaving needs the lockstep lock.)
    for (SimulationController* p : partners) {
      p->update_inbox_mode();
      p->wait_for_partner_look(p->m_sync_generation.load());
    }
    // Host threads sleeping on either clock look at their wake conditions again.
    for (SimulationController* p : partners) p->m_clock.notify_waiting_threads();
    m_clock.notify_waiting_threads();
  }
  if (verbosity() != 0)
    for (const auto& n : names) log("    stop sync'ing with sim", n);
  if (one_sided) ZELK_THROW("sims are not synced");
}

bool SimulationController::is_synced_with(const SimulationController* other) const {
  std::lock_guard<std::mutex> lk(m_sync_mutex);
  return std::find(m_synced.begin(), m_synced.end(), other) != m_synced.end();
}

void SimulationController::unregister_synced_sim(const SimulationController* other) {
  std::lock_guard<std::mutex> lk(lockstep_mutex());
  {
    std::lock_guard<std::mutex> own(m_sync_mutex);
    auto it = std::find(m_synced.begin(), m_synced.end(), other);
    if (it == m_synced.end()) ZELK_THROW("sims are not synced");
    m_synced.erase(it);
    m_synced_count = m_synced.size();
    m_sync_generation.fetch_add(1);
    step_mode_changed();
  }
  update_inbox_mode();
  wait_for_partner_look(m_sync_generation.load());
}

const SimulationController::slot_list_t& SimulationController::relay_slots(std::size_t i) {
  static const slot_list_t none;
  SimulationController* p = m_partners[i];
  relay_cache_t& c = m_relay_cache[i];
  if (p->m_relay_generation.load(std::memory_order_seq_cst) != c.generation) {
    std::lock_guard<std::mutex> lk(p->m_relay_mutex);
    c.slots = p->m_relay_slots;
    c.generation = p->m_relay_generation.load(std::memory_order_relaxed);
  }
  return c.slots ? *c.slots : none;
}

std::int64_t SimulationController::relayed_promise(std::size_t i, std::int64_t promise) {
  SimulationController* p = m_partners[i];
  const std::uint64_t seq = p->m_wait_seq.load(std::memory_order_seq_cst);
  if ((seq & 1) == 0) return promise;
  // Its partners' promises first, then its inputs: input a partner sent before the promise
  // read here is in the inbox by then, and what it sends later is due after that promise.
  std::int64_t at = p->m_wait_target_us.load(std::memory_order_seq_cst);
  for (const auto& slot : relay_slots(i))
    at = std::min(at, partner_bound(slot->promise_us.load(std::memory_order_seq_cst),
                                    slot->lookahead_us.load(std::memory_order_relaxed)));
  // Input it will not take holds it back no more than input it has not judged yet.
  const LockstepInbox& in = *p->m_inbox;
  const std::uint64_t arrivals = in.m_arrivals.load(std::memory_order_seq_cst);
  std::int64_t due = in.m_next_due_us.load(std::memory_order_seq_cst);
  if (in.m_judged_arrivals.load(std::memory_order_seq_cst) == arrivals)
    due = std::max(due, in.m_judged_due_us.load(std::memory_order_seq_cst));
  at = std::min(at, due);
  // Only what one wait of the partner showed holds.
  if (p->m_wait_seq.load(std::memory_order_seq_cst) != seq) return promise;
  return std::max(promise, at);
}

void SimulationController::set_carriers_per_group(std::size_t n) noexcept {
  g_carriers_per_group.store(n, std::memory_order_relaxed);
}

void SimulationController::set_lockstep_sleep_slice(microseconds slice) {
  if (slice <= microseconds(0)) ZELK_THROW("lockstep sleep slice must be positive:", slice);
  g_lockstep_sleep_slice_us.store(slice.count(), std::memory_order_relaxed);
}

microseconds SimulationController::lockstep_sleep_slice() noexcept {
  return microseconds(g_lockstep_sleep_slice_us.load(std::memory_order_relaxed));
}

std::size_t SimulationController::carriers_per_group() noexcept { return group_carriers(); }

std::int64_t SimulationController::quiet_until_us(std::int64_t) { return INT64_MIN; }

void SimulationController::set_quiet_slack(microseconds slack) {
  if (slack < microseconds(0)) ZELK_THROW("negative quiet slack:", slack);
  m_quiet_slack_us.store(slack.count(), std::memory_order_relaxed);
}

void SimulationController::set_quiet_window(std::chrono::microseconds window) {
  if (window < std::chrono::microseconds(0)) ZELK_THROW("negative quiet window:", window);
  m_quiet_window_us.store(window.count(), std::memory_order_relaxed);
}

void SimulationController::quiet_promise_moves(std::int64_t now_us) {
  const std::int64_t window = m_quiet_window_us.load(std::memory_order_relaxed);
  if (window <= 0) {
    m_quiet_grown_us = 0;
    m_quiet_moved_us = INT64_MIN;
    return;
  }
  const auto wall = std::chrono::steady_clock::now();
  if (m_quiet_moved_us != INT64_MIN) {
    // What the run covers in the window at its pace since the stretch began is the slack, at
    // most twice the slack before: it grows at any move, but drops only once the stretch has
    // lasted the window (partners that catch up now and then make the run go by bursts).
    const std::int64_t covered = now_us - m_quiet_moved_us;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(wall - m_quiet_moved_wall).count();
    const double covers = static_cast<double>(covered) * static_cast<double>(window) /
                          static_cast<double>(std::max<std::int64_t>(took, 1));
    const std::int64_t in_use = quiet_slack_in_use();
    const std::int64_t twice = in_use > INT64_MAX / 2 ? INT64_MAX : 2 * in_use;
    const std::int64_t earned = covers >= static_cast<double>(twice) ? twice : static_cast<std::int64_t>(covers);
    if (took < window) {
      m_quiet_grown_us = std::max(m_quiet_grown_us, earned);
      return;
    }
    m_quiet_grown_us = earned;
  }
  m_quiet_moved_us = now_us;
  m_quiet_moved_wall = wall;
}

std::int64_t SimulationController::quiet_horizon(std::int64_t now_us) {
  if (!m_may_go_quiet) return INT64_MIN;
  // Following host threads, step budgets, run predicates and pauses decide when the host acts:
  // its input is taken then, as always, so the device promises nothing beyond its clock.
  if (m_earliest_hold_us.load(std::memory_order_seq_cst) != INT64_MAX ||
      m_run_steps.load(std::memory_order_relaxed) >= 0 ||
      m_has_predicate.load(std::memory_order_acquire) || m_step_predicate ||
      m_paused.load(std::memory_order_acquire))
    return INT64_MIN;
  // Only a run to a given time: where it ends the host acts again, and it would find a run
  // without end that it pauses to speak to the device further on than it paused it.
  const std::int64_t end = m_run_end_time.load(std::memory_order_relaxed).count();
  if (end == -1) return INT64_MIN;
  std::int64_t quiet = quiet_until_us(now_us);
  if (quiet == INT64_MIN) return INT64_MIN;
  // Host tasks run at their time.
  const std::int64_t slack = quiet_slack_in_use();
  quiet = std::min({quiet, m_next_due_us.load(std::memory_order_seq_cst), end,
                    now_us > INT64_MAX - slack ? INT64_MAX : now_us + slack});
  return quiet > now_us ? quiet : INT64_MIN;
}

void SimulationController::publish_promise(std::int64_t us) {
  const std::int64_t old = m_promise_us.load(std::memory_order_relaxed);
  if (us <= old) return;
  m_promise_us.store(us, std::memory_order_seq_cst);
  const std::int64_t look = m_lookahead_us.load(std::memory_order_relaxed);
  // A sleeping partner gains from it, directly or through a partner that relays it, only once
  // the bound passes its floor: it is woken by the move that crosses it (not only by a first
  // move, which may fall short).
  const auto wake_if_freed = [](lockstep_slot_t& s, std::int64_t was, std::int64_t now) {
    if (s.inbox->m_sleeping.load(std::memory_order_seq_cst) == 0) return;
    const std::int64_t floor = s.sleep_floor_us.load(std::memory_order_seq_cst);
    if (was <= floor && now > floor) s.inbox->wake();
  };
  const std::int64_t was = partner_bound(old, look);
  const std::int64_t bound = partner_bound(us, look);
  for (std::size_t i = 0; i < m_partners.size(); ++i) {
    SimulationController* p = m_partners[i];
    wake_if_freed(*p->m_slot, was, bound);
    if (p->m_relay_sleepers.load(std::memory_order_seq_cst) == 0) continue;
    const std::int64_t relay = p->m_lookahead_us.load(std::memory_order_relaxed);
    const std::int64_t was_through = partner_bound(was, relay);
    if (was_through > p->m_relay_sleep_max.load(std::memory_order_seq_cst)) continue;
    const std::int64_t through = partner_bound(bound, relay);
    for (const auto& slot : relay_slots(i))
      if (slot != m_slot) wake_if_freed(*slot, was_through, through);
  }
}

void SimulationController::refresh_partners() {
  m_safe_below_us = INT64_MIN;
  {
    std::lock_guard<std::mutex> lk(m_sync_mutex);
    m_partners = m_synced;
    m_partners_generation = m_sync_generation.load();
  }
  m_relay_cache.assign(m_partners.size(), relay_cache_t{});
  auto slots = std::make_shared<slot_list_t>();
  for (SimulationController* p : m_partners) slots->push_back(p->m_slot);
  std::lock_guard<std::mutex> lk(m_relay_mutex);
  m_relay_slots = std::move(slots);
  m_relay_generation.fetch_add(1, std::memory_order_seq_cst);
}

microseconds SimulationController::advance_sim_time(microseconds now_d, microseconds target_d) {
  const std::int64_t now = now_d.count();
  std::int64_t target = target_d.count();
  LockstepInbox& inbox = *m_inbox;
  // A quiet device sends nothing before then: partners may run on up to it. Its promise moves
  // on a share of its slack at a time; only a horizon that a run's end, a host task or held
  // input cuts short is published as it is.
  const std::int64_t quiet = quiet_horizon(now);
  std::int64_t quiet_promise = quiet;
  if (quiet != INT64_MIN) {
    const std::int64_t slack = quiet_slack_in_use();
    const bool cut_short = now > INT64_MAX - slack || quiet < now + slack;
    if (!cut_short) {
      if (quiet < m_promise_us.load(std::memory_order_relaxed) + slack / quiet_follow_share)
        quiet_promise = INT64_MIN;
      else
        quiet_promise_moves(now);
    }
  }
  // Below the least bound seen last, with no input due before the target, nothing to wait for.
  const std::uint64_t epoch = lockstep_epoch().load(std::memory_order_seq_cst);
  // (Bounds only grow while the group stays as it is: the partner list need not be current.)
  const bool free_to_go = target < m_safe_below_us && m_safe_epoch == epoch &&
                          inbox.m_next_due_us.load(std::memory_order_seq_cst) >= target;
  if (free_to_go && quiet_promise == INT64_MIN &&
      target < m_promise_us.load(std::memory_order_relaxed) + lockstep_publish_step_us) {
    m_unpublished_us = target;
    return microseconds(target);
  }
  // Partners are touched only inside a look (an unsync that removes one waits until it ends).
  begin_look();
  if (free_to_go) {
    publish_promise(std::max(target, quiet_promise));
    return microseconds(target);
  }
  m_clock.settle();  // the wait may be long
  // Published before the wait looks at its inputs: held-back host input is stamped with it.
  publish_promise(std::max(now, quiet_promise));
  // Partners on this carrier run only while this wait sleeps: it does not spin.
  const bool shared_carrier = mock::threads::shares_carrier();
  // Partners relay this wait from here until the clock moves.
  inbox.m_judged_arrivals.store(~std::uint64_t{0}, std::memory_order_seq_cst);
  m_wait_target_us.store(target, std::memory_order_seq_cst);
  m_wait_seq.fetch_add(1, std::memory_order_seq_cst);
  struct wait_closed_t {
    std::atomic<std::uint64_t>& seq;
    ~wait_closed_t() { seq.fetch_add(1, std::memory_order_seq_cst); }
  } closed{m_wait_seq};
  // Partners that went to sleep while this one ran firmware saw no relay then; the relay
  // lifts their bound to the target at most, which frees only those whose floor lies below.
  const std::int64_t relay_bound = partner_bound(target, m_lookahead_us.load(std::memory_order_relaxed));
  for (SimulationController* p : m_partners)
    if (p->m_inbox->m_sleeping.load(std::memory_order_seq_cst) != 0 &&
        relay_bound > p->m_sleep_floor_us.load(std::memory_order_seq_cst))
      p->m_inbox->wake();

  // Input the device takes, due before the target: it comes down to that time. Looked for
  // again only when input arrived; the inputs are looked at only when any is due that soon.
  std::uint64_t arrivals_seen = 0;
  bool due_known = false;
  std::int64_t due_taken = INT64_MAX;
  const auto taken_due = [&] {
    if (inbox.m_next_due_us.load(std::memory_order_seq_cst) >= target) return INT64_MAX;
    const std::uint64_t arrivals = inbox.m_arrivals.load(std::memory_order_seq_cst);
    if (!due_known || arrivals != arrivals_seen) {
      arrivals_seen = arrivals;
      due_known = true;
      due_taken = inbox.earliest_due();
      inbox.m_judged_due_us.store(due_taken, std::memory_order_seq_cst);
      inbox.m_judged_arrivals.store(arrivals, std::memory_order_seq_cst);
      // Partners that sleep capped by input this step will not take can go on now.
      const std::int64_t raw = inbox.m_next_due_us.load(std::memory_order_seq_cst);
      if (due_taken > raw)
        for (SimulationController* p : m_partners)
          if (p->m_inbox->m_sleeping.load(std::memory_order_seq_cst) != 0 &&
              raw < p->m_sleep_target_us.load(std::memory_order_seq_cst))
            p->m_inbox->wake();
    }
    return due_taken;
  };

  // A partner P may still send what is due here from its promise on (plus its lookahead):
  // this step moves up to `target` only when that lies beyond it for every partner. P's
  // promise counts as far as P's own wait relays it, when P waits. The promise of this
  // simulation meanwhile is the least of its target and those bounds, so that partners
  // waiting for it can go on (without a lookahead a partner is only waited for until it has
  // reached this simulation's time, and there is no exact repeat).
  struct scan_t {
    std::int64_t bound = INT64_MAX;  // the least partner bound
    std::int64_t ahead = INT64_MAX;  // the least bound of a partner with a lookahead
    SimulationController* least = nullptr;
    SimulationController* behind = nullptr;  // one without a lookahead whose clock is behind
    std::uint64_t mark = 0;  // changes whenever anything above may have
    bool without_lookahead = false;  // a partner's clock itself counts
  };
  const auto scan = [&] {
    scan_t r;
    r.mark = inbox.m_arrivals.load(std::memory_order_seq_cst);
    std::int64_t behind_clock = INT64_MAX;
    for (std::size_t i = 0; i < m_partners.size(); ++i) {
      SimulationController* p = m_partners[i];
      if (p->m_ended.load(std::memory_order_relaxed)) continue;
      const std::int64_t look = p->m_lookahead_us.load(std::memory_order_relaxed);
      std::int64_t o = p->m_promise_us.load(std::memory_order_seq_cst);
      if (look > 0 && partner_bound(o, look) <= target) o = relayed_promise(i, o);
      const std::int64_t b = partner_bound(o, look);
      r.mark = r.mark * 31 + static_cast<std::uint64_t>(o);
      r.bound = std::min(r.bound, b);
      if (look > 0 && b < r.ahead) {
        r.ahead = b;
        r.least = p;
      }
      if (look == 0) {
        r.without_lookahead = true;
        // Without a lookahead the partner's clock itself must have come this far.
        const std::int64_t c = p->m_clock.time_since_start(p->m_clock.time_now()).count();
        r.mark = r.mark * 31 + static_cast<std::uint64_t>(c);
        if (c < now && c < behind_clock) {
          behind_clock = c;
          r.behind = p;
        }
      }
    }
    return r;
  };

  int spins = 0;
  bool sleeping = false;
  std::chrono::steady_clock::time_point progress_at{}, spin_since{}, last_look{};
  std::uint64_t progress_mark = 0, spin_mark = 0;
  bool timed = false;
  SimulationController* blocker = nullptr;
  for (;;) {
    if (const std::int64_t due = taken_due(); due < target) target = std::max(due, now);
    if (target <= now) break;
    const scan_t seen = scan();
    if (!seen.without_lookahead) {
      m_safe_below_us = seen.bound;
      m_safe_epoch = epoch;
    }
    // Looked at again after the promises: a partner may have sent input due before the target
    // and then raised its promise since the first look.
    if (const std::int64_t due = taken_due(); due < target) target = std::max(due, now);
    blocker = seen.behind ? seen.behind : seen.ahead <= target ? seen.least : nullptr;
    m_wait_now_target_us.store(target, std::memory_order_relaxed);
    m_wait_bound_us.store(seen.bound, std::memory_order_relaxed);
    m_wait_looks.store(m_wait_looks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    publish_promise(std::max({now, std::min(target, seen.bound), quiet_promise}));
    if (target <= now || !blocker) break;
    if (m_tasks_handed || m_next_due_us.load(std::memory_order_relaxed) <= now) {
      // A host task (a host waiting to read the device, say) runs as far as the partners let
      // this step go now: that needs no partner to move, and a partner may stand for a host
      // that comes only later.
      target = std::max(now, std::min(target, seen.bound));
      break;
    }
    if (m_ended.load() || m_sync_generation.load(std::memory_order_seq_cst) != m_partners_generation)
      break;
    if (m_paused.load()) {
      // Paused by a host: the step halts where it is, without waiting for anyone; the next
      // step after the resume waits again.
      target = now;
      break;
    }
    if (spins == 0 && verbosity() > 1)
      log("waiting for sync'ed sym", blocker->m_name, "@", microseconds(now), "vs",
          blocker->simulated_time());
    if (shared_carrier) spins = lockstep_spins;

    // Partners running on other processors move on within microseconds: the wait spins while
    // they do (directly or relayed). Partners that stood still for a moment are not running
    // now (with fewer cores than simulations, often because this thread has their
    // processor; on a busy machine, because others have it): the thread sleeps until a
    // partner's new promise wakes it.
    if (spins < lockstep_spins) {
      ++spins;
      mock::threads::cpu_relax();
      continue;
    }
    const auto wall = std::chrono::steady_clock::now();
    if (!shared_carrier) {
      if (!timed || seen.mark != spin_mark) {
        spin_mark = seen.mark;
        spin_since = wall;
      }
      if (timed && wall - last_look > lockstep_costly_turn) m_sleep_only_until = wall + lockstep_sleep_only;
      timed = true;
      last_look = wall;
      if (wall - spin_since < lockstep_spin_time && wall >= m_sleep_only_until) {
        mock::threads::cpu_relax();
        continue;
      }
    }
    // A partner standing at a host thread's hold waits for the host: its own bound covers that
    // wait, once, and no partner behind it gives up on its own. Unless a host waits for this
    // simulation meanwhile (a task of its, a run): that host may be the one to move the hold.
    const bool host_holds =
        m_next_due_us.load(std::memory_order_relaxed) > now && m_hosts_waiting.load() == 0 &&
        std::any_of(m_partners.begin(), m_partners.end(), [](const SimulationController* p) {
          // Halted at a pause, a partner waits for the host that resumes it, too.
          return !p->m_ended.load(std::memory_order_relaxed) &&
                 (p->stands_for_host() || p->m_halted.load(std::memory_order_relaxed));
        });
    if (seen.mark != progress_mark || !sleeping || host_holds) {
      progress_mark = seen.mark;
      progress_at = wall;
    } else if (wall - progress_at >= sim_clock::real_time_bound) {
      // Only a partner that made no progress at all for the whole bound (paused, halted,
      // or starved for that long) is left behind: its input may come late from now on.
      m_lockstep_give_ups.fetch_add(1);
      // Where the partner stands, to tell a stopped partner from one caught in a wait.
      // A time that is a "none" mark (nothing due, no bound) reads as such.
      const auto at = [](std::int64_t us) {
        return us == INT64_MAX || us == INT64_MIN ? std::string("none")
                                                  : app_utils::make_string(microseconds(us));
      };
      const auto state = [&at](const SimulationController* p) {
        return app_utils::make_string(
            p->m_name, "{clock", p->simulated_time(), "promise",
            at(p->m_promise_us.load()), "lookahead", p->lockstep_lookahead(), "steps",
            p->simulated_steps(), "waiting", (p->m_wait_seq.load() & 1) != 0, "target",
            at(p->m_wait_target_us.load()), "sleeping",
            p->m_inbox->m_sleeping.load() != 0, "looks", p->m_wait_looks.load(), "at target",
            at(p->m_wait_now_target_us.load()), "seen bound",
            at(p->m_wait_bound_us.load()),
            "due", at(p->m_inbox->m_next_due_us.load()), "paused", p->m_paused.load(),
            "halted", p->m_halted.load(), "ended", p->m_ended.load(), "}");
      };
      std::string others;
      for (SimulationController* p : m_partners)
        if (p != blocker) {
          others += ' ';  // not " " + ...: GCC 12 warns falsely (-Wrestrict) on that at -O3
          others += state(p);
        }
      // The user's warning says what happened; where each stood goes to the verbose log.
      std::cerr << app_utils::make_string('[', m_name, ']', "WARNING: lockstep partner", blocker->m_name,
                                          "made no progress for", sim_clock::real_time_bound,
                                          "of real time - going on without it; what it sends from here may come late")
                << std::endl;
      if (verbosity() > 0)
        log("    lockstep give-up @", at(now), "target", at(target), "bound", at(seen.bound), ";", state(blocker),
            "; others:", others);
      break;
    }
    sleeping = true;
    m_sleep_target_us.store(target, std::memory_order_seq_cst);
    // A quiet simulation lets its partners run on without it: it need not follow them closely,
    // and waking for every step of the slowest would cost more than its own work.
    const std::int64_t lag =
        quiet != INT64_MIN ? std::min(quiet_slack_in_use(), quiet - now) / quiet_follow_share : 0;
    m_sleep_floor_us.store(std::min(target > INT64_MAX - lag ? INT64_MAX : target + lag,
                                    m_promise_us.load(std::memory_order_relaxed)),
                           std::memory_order_seq_cst);
    // Only a partner whose wait may relay more than its promise (a target beyond it) can free
    // this step without publishing anything; one that runs publishes as it goes and wakes its
    // sleeping partners when it starts to wait.
    m_relay_registered.clear();
    for (SimulationController* p : m_partners) {
      if ((p->m_wait_seq.load(std::memory_order_seq_cst) & 1) == 0 ||
          p->m_wait_target_us.load(std::memory_order_seq_cst) <= p->m_promise_us.load(std::memory_order_seq_cst))
        continue;
      raise_to(p->m_relay_sleep_max, seen.bound);
      p->m_relay_sleepers.fetch_add(1, std::memory_order_seq_cst);
      m_relay_registered.push_back(p);
    }
    // Input due where the bound holds it back changes nothing until the bound moves.
    inbox.m_wake_below_us.store(std::min(target, seen.bound), std::memory_order_seq_cst);
    inbox.sleep(microseconds(g_lockstep_sleep_slice_us.load(std::memory_order_relaxed)), [&] {
      if (m_ended.load() || m_paused.load() || taken_due() < target ||
          m_next_due_us.load(std::memory_order_relaxed) <= now)
        return false;
      return scan().mark == seen.mark;
    });
    last_look = std::chrono::steady_clock::now();  // a sleep is no lost turn
    if (m_sync_generation.load(std::memory_order_seq_cst) != m_partners_generation) {
      // A lane of this carrier that left the group meanwhile did not wait for this look (it
      // could not end while that lane ran), and may be gone: the list is taken again before
      // any partner is touched.
      refresh_partners();
      for (SimulationController* p : m_partners)
        if (std::find(m_relay_registered.begin(), m_relay_registered.end(), p) != m_relay_registered.end())
          p->m_relay_sleepers.fetch_sub(1, std::memory_order_relaxed);
    } else {
      for (SimulationController* p : m_relay_registered) p->m_relay_sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    m_relay_registered.clear();
    inbox.m_wake_below_us.store(INT64_MAX, std::memory_order_relaxed);
    m_sleep_target_us.store(INT64_MAX, std::memory_order_relaxed);
    m_sleep_floor_us.store(INT64_MIN, std::memory_order_relaxed);
  }
  publish_promise(std::max(target, quiet_promise));
  return microseconds(target);
}

}  // namespace zelk
