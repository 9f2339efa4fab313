/*
 * Runs simulated firmware threads as fibers that take turns on the one host thread that bound the
 * context. Control goes from bind() through queued tasks to run(), which parks its caller while
 * the fibers work and unbinds at the end. Tasks pass through guarded_task(), so an exception that
 * escapes one lands in a shared error slot instead of reaching the scheduler. The thread and task
 * lists have no lock, while the error and the task switch callback have their own mutexes.
 */
#include "mock/thread_sim.hpp"

#include <fibers/event.hpp>
#include <fibers/scheduler.hpp>

#include <app_utils/exception.hpp>

#include <iostream>
#include <thread>

namespace mock::threads {

namespace {

constexpr std::size_t fiber_stack_size = 1048576;

// The fiber of the calling thread parks until `deadline` (or until notified when null).
void suspend_current(const fibers::TimePoint* deadline) {
  fibers::Scheduler::Fiber* f = fibers::Scheduler::Fiber::current();
  f->worker()->wait(deadline);
}

}  // namespace

// ---- sim_thread_t --------------------------------------------------------------------------

sim_thread_t::sim_thread_t(tprio_t prio)
    : thread_t(prio),
      event(new fibers::Event(fibers::Event::Mode::Auto, false, fibers::Allocator::Default)) {}

sim_thread_t::~sim_thread_t() { delete event; }

void sim_thread_t::wait_event(std::chrono::microseconds timeout) const {
  if (timeout.count() > 0)
    event->wait_for(timeout);
  else
    event->wait();
}

void sim_thread_t::signal_event() const { event->signal(); }

// ---- ThreadSimulationContext ---------------------------------------------------------------

ThreadSimulationContext::ThreadSimulationContext(fibers::ReplayController* controller) {
  fibers::Scheduler::Config cfg;
  // With no worker threads, queued tasks get to run only while the bound host thread's current
  // fiber is blocked.
  cfg.workerThreadCount = 0;
  cfg.allocator = fibers::Allocator::Default;
  cfg.fiberStackSize = fiber_stack_size;
  cfg.replayController = controller;
  m_scheduler = std::make_unique<fibers::Scheduler>(cfg);
}

// Task callables capture raw sim_thread_t pointers, so they go before the threads. The scheduler
// goes last, after the threads and their events.
ThreadSimulationContext::~ThreadSimulationContext() {
  m_task_switch_callback = nullptr;
  m_error = nullptr;
  m_task_slots.clear();
  m_threads.clear();
  m_released.clear();
  m_scheduler.reset();
}

ThreadSimulationContext& ThreadSimulationContext::preInitinstance() {
  // Built on a host thread's first call and kept until that thread exits. It is not bound here, so
  // _instance_ptr stays null and a later bind() of another context still succeeds.
  thread_local std::unique_ptr<ThreadSimulationContext> ctx =
      std::make_unique<ThreadSimulationContext>(nullptr);
  return *ctx;
}

void ThreadSimulationContext::bind() {
  if (_instance_ptr) ZELK_THROW("ThreadSimulationContext already bound to this thread");
  _instance_ptr = this;
  m_scheduler->bind();
  m_bound = true;
}

void ThreadSimulationContext::unbind_unused() {
  if (!m_bound) return;
  m_scheduler->clear_tasks();
  fibers::Scheduler::unbind();
  m_bound = false;
}

void ThreadSimulationContext::run(const std::function<void()>& main,
                                  const std::function<void()>& on_end) {
  if (_instance_ptr != this || !m_bound) ZELK_THROW();
  bool main_finished = false;
  schedule_task([&main, &on_end, &main_finished] {
    main();
    on_end();
    main_finished = true;
  });
  suspend_current(nullptr);
  // If main is still blocked when the scheduler hands control back, main_finished is false and
  // on_end runs here instead. If main or on_end threw inside the task, the error flag is set and
  // on_end is not called again.
  if (!has_sim_error() && !main_finished) {
    try {
      on_end();
    } catch (...) {
      set_sim_error(std::current_exception());
    }
  }
  // The queued task refers to locals and parameters of this call, so leftover tasks are dropped
  // before it returns.
  unbind_unused();
}

std::exception_ptr ThreadSimulationContext::get_sim_error() const {
  app_utils::lock_guard lk(m_error_mutex);
  return m_error;
}

void ThreadSimulationContext::clear_sim_error() {
  app_utils::lock_guard lk(m_error_mutex);
  m_error = nullptr;
  m_has_error.store(false, std::memory_order_release);
}

void ThreadSimulationContext::set_sim_error(std::exception_ptr e) {
  app_utils::lock_guard lk(m_error_mutex);
  m_error = std::move(e);
  // The flag changes under the lock, after the pointer, so has_sim_error() can poll without
  // locking. A later error replaces an earlier one, and a null pointer resets the flag.
  m_has_error.store(m_error != nullptr, std::memory_order_release);
}

std::function<void()> ThreadSimulationContext::guarded_task(std::function<void()> fn) {
  // The callable lives in the context, not on the fiber that runs it: a fiber still blocked
  // when the simulation ends is given up without unwinding, and would leak it.
  auto slot = m_task_slots.insert(m_task_slots.end(), std::move(fn));
  // List iterators survive inserts and erases by other tasks, so the slot stays valid however
  // tasks interleave. The wrapper erases its slot after the callable returns or throws, so it may
  // be run only once.
  return [this, slot] {
    try {
      (*slot)();
    } catch (...) {
      set_sim_error(std::current_exception());
    }
    m_task_slots.erase(slot);
  };
}

void ThreadSimulationContext::schedule_task(const std::function<void()>& fn) {
  m_scheduler->enqueue(fibers::Task{guarded_task(fn)});
}

void ThreadSimulationContext::schedule_task(std::function<void()>&& fn) {
  m_scheduler->enqueue(fibers::Task{guarded_task(std::move(fn))});
}

void ThreadSimulationContext::registerInterruptTask(std::function<void()> fn) {
  fibers::Scheduler* s = fibers::Scheduler::get();
  if (!s) ZELK_THROW("no scheduler bound to this thread");
  // An escaping exception must not cross the scheduler: it would end the process.
  s->enqueue(fibers::Task{guarded_task(std::move(fn))});
}

sim_thread_t* ThreadSimulationContext::createThread(int prio, void* arg, void (*fn)(void*)) {
  auto owned = std::make_unique<sim_thread_t>(prio);
  sim_thread_t* t = owned.get();
  t->owner = this;
  m_threads.push_back(std::move(owned));
  m_thread_count.store(m_threads.size(), std::memory_order_relaxed);
  schedule_task([this, t, arg, fn] {
    // The id is known only once the fiber runs; until then fiber_id is 0 and get_current_thread()
    // cannot find this thread.
    t->fiber_id = get_current_thread_id();
    fn(arg);
  });
  return t;
}

// Takes the thread out of the registry without stopping its fiber. A null, unknown or already
// released pointer changes nothing.
void ThreadSimulationContext::destroyThread(const thread_t* t) {
  for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
    if (it->get() == t) {
      m_released.push_back(std::move(*it));
      m_threads.erase(it);
      m_thread_count.store(m_threads.size(), std::memory_order_relaxed);
      return;
    }
  }
}

std::uint32_t ThreadSimulationContext::get_current_thread_id() const {
  const fibers::Scheduler::Fiber* f = fibers::Scheduler::Fiber::current();
  return f ? f->id() : 0;
}

sim_thread_t* ThreadSimulationContext::get_current_thread() const {
  const std::uint32_t id = get_current_thread_id();
  // Threads that have not started also have fiber_id 0, so without this return a caller with no
  // fiber would be taken for one of them.
  if (id == 0) return nullptr;
  for (const auto& t : m_threads)
    if (t->fiber_id == id) return t.get();
  return nullptr;
}

thread_t* ThreadSimulationContext::firstThread() {
  m_registry_pos = 0;
  return m_threads.empty() ? nullptr : m_threads.front().get();
}

thread_t* ThreadSimulationContext::nextThread() {
  // The position is shared by the whole context, so only one walk can be under way. With three
  // threads, firstThread() gives index 0, then come 1 and 2, and position 3 gives null.
  ++m_registry_pos;
  return m_registry_pos < m_threads.size() ? m_threads[m_registry_pos].get() : nullptr;
}

std::vector<std::string_view> ThreadSimulationContext::getThreadNames() const {
  std::vector<std::string_view> names;
  names.reserve(m_threads.size());
  // The views point into the threads' own name strings and own nothing. An unnamed thread gives an
  // empty entry, which keeps indexes in step with m_threads.
  for (const auto& t : m_threads) names.emplace_back(t->name ? t->name : "");
  return names;
}

void ThreadSimulationContext::print_thread_state() const {
  std::cout << m_threads.size() << " threads running\n";
  for (const auto& t : m_threads) std::cout << (t->name ? t->name : "") << '\n';
  std::cout.flush();
}

void ThreadSimulationContext::sleepOutsideSimulation(std::chrono::microseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

void ThreadSimulationContext::runTaskSwitchCallback() {
  app_utils::lock_guard lk(m_callback_mutex);
  // Checked again under the lock, since the callback may have been cleared after the caller read
  // the flag.
  if (m_task_switch_callback) m_task_switch_callback();
}

void ThreadSimulationContext::set_task_switch_callback(std::function<void()> cb) {
  app_utils::lock_guard lk(m_callback_mutex);
  m_task_switch_callback = std::move(cb);
  m_has_callback.store(static_cast<bool>(m_task_switch_callback), std::memory_order_release);
}

void ThreadSimulationContext::wait_for_mutex(const std::function<bool()>& is_free) {
  if (!fibers::Scheduler::Fiber::current())
    ZELK_THROW("mutex is held by another fiber and this thread has no fiber to block");
  fibers::lock lk(m_mutex_release_mutex);
  m_mutex_released.wait(lk, is_free);
}

// Mark the mutex free before calling this. Waiters for other mutexes wake too, find is_free false
// and wait again.
void ThreadSimulationContext::notify_mutex_released() { m_mutex_released.notify_all(); }

}  // namespace mock::threads

namespace mock {
// The thread must be a sim_thread_t; for another kind the reference cast throws std::bad_cast.
void wait_event(thread_t* t, std::chrono::microseconds timeout) {
  dynamic_cast<threads::sim_thread_t&>(*t).wait_event(timeout);
}
}  // namespace mock
