/*
 * Carries out the firmware's thread, event, lock and mutex calls on the simulation. Thread calls,
 * sleeps and mutex waits go to the ThreadSimulationContext that instance() returns, with each
 * sleep first turned into microseconds. The system lock excludes nobody: it is a flag per host
 * thread, beside a second one for interrupt context, and a call made in the wrong state throws. A
 * mutex keeps its own state and uses the context to wait and to announce a release.
 */
#include "mock/ChibiOS/ch_thread.hpp"

#include "mock/ChibiOS/ch_time.hpp"
#include "mock/thread_sim.hpp"

#include <app_utils/exception.hpp>

using mock::threads::ThreadSimulationContext;

thread_t::~thread_t() = default;

namespace mock {

constinit thread_local bool is_in_sys_lock = false;
constinit thread_local bool is_in_interrupt_context = false;

void throw_nested_interrupt() { ZELK_THROW("already in ISR context"); }

}  // namespace mock

// ---- threads --------------------------------------------------------------------------------

thread_t* chThdCreateStatic(void*, std::size_t, tprio_t prio, tfunc_t fn, void* arg) {
  return ThreadSimulationContext::instance().createThread(prio, arg, fn);
}

// A null pointer or a thread_t of another kind fails the cast and is ignored. The thread's own
// context destroys it, which need not be the caller's.
void chThdRelease(thread_t* t) {
  auto* st = dynamic_cast<mock::threads::sim_thread_t*>(t);
  if (st && st->owner) st->owner->destroyThread(t);
}

thread_t* chThdGetSelfX() { return ThreadSimulationContext::instance().get_current_thread(); }

void chThdSleepSeconds(long n) {
  ThreadSimulationContext::instance().blockThreadFor(std::chrono::microseconds(n * 1000000L));
}
void chThdSleepMilliseconds(long n) {
  ThreadSimulationContext::instance().blockThreadFor(std::chrono::microseconds(n * 1000L));
}
void chThdSleepMicroseconds(long n) {
  ThreadSimulationContext::instance().blockThreadFor(std::chrono::microseconds(n));
}
void chThdSleep(std::uint32_t ticks) {
  ThreadSimulationContext::instance().blockThreadFor(mock::ticks_to_sleep(ticks));
}
void chThdSleepS(std::uint32_t ticks) { chThdSleep(ticks); }

void chThdYield() {
  auto& ctx = ThreadSimulationContext::instance();
  ctx.blockThreadFor(ctx.latestInterruptDuration());
}

thread_t* chRegFirstThread() { return ThreadSimulationContext::instance().firstThread(); }
// The argument is ignored: the context alone decides which thread comes next.
thread_t* chRegNextThread(thread_t*) { return ThreadSimulationContext::instance().nextThread(); }

// ---- events ---------------------------------------------------------------------------------

void chEvtSignalI(thread_t* t, eventmask_t) {
  if (!mock::is_in_sys_lock) ZELK_THROW("not in lock state");
  if (!t) ZELK_THROW("thread not initialized");
  // Every thread_t comes from chThdCreateStatic.
  static_cast<mock::threads::sim_thread_t*>(t)->signal_event();
}

void chEvtSignal(thread_t* t, eventmask_t events) {
  // Stays outside the try: if it throws, this call has not taken the lock and must not release it.
  chSysLock();
  try {
    chEvtSignalI(t, events);
  } catch (...) {
    // chEvtSignalI throws on a null thread; with the flag left set, the next chSysLock on this
    // host thread would throw "already locked".
    chSysUnlock();
    throw;
  }
  chSysUnlock();
}

// ---- system lock ----------------------------------------------------------------------------

void chSysLock() {
  if (mock::is_in_interrupt_context) ZELK_THROW("in ISR context");
  if (mock::is_in_sys_lock) ZELK_THROW("already locked");
  mock::is_in_sys_lock = true;
}

void chSysUnlock() {
  if (mock::is_in_interrupt_context) ZELK_THROW("in ISR context");
  if (!mock::is_in_sys_lock) ZELK_THROW("not locked");
  mock::is_in_sys_lock = false;
}

void chSysLockFromISR() {
  if (!mock::is_in_interrupt_context) ZELK_THROW("not in ISR context");
  if (mock::is_in_sys_lock) ZELK_THROW("already locked");
  mock::is_in_sys_lock = true;
}

void chSysUnlockFromISR() {
  if (!mock::is_in_interrupt_context) ZELK_THROW("not in ISR context");
  if (!mock::is_in_sys_lock) ZELK_THROW("not locked");
  mock::is_in_sys_lock = false;
}

// ---- mutex ----------------------------------------------------------------------------------

namespace {
void check_mutex_use(const mutex_t& m) {
  if (!m.initialised) ZELK_THROW("mutex was not initialized");
  if (mock::is_in_interrupt_context) ZELK_THROW("should not be called in an interrupt context");
}
}  // namespace

void mutex_t::init() { initialised = true; }

void mutex_t::lock() {
  check_mutex_use(*this);
  auto& ctx = ThreadSimulationContext::instance();
  const int id = static_cast<int>(ctx.get_current_thread_id());
  // A holder that locks again would wait for a release only it can make, so it gets an error. The
  // owner counts only while locked is true, since unlock leaves the old id in place.
  if (locked && owner == id) ZELK_THROW(id, "mutex is already locked");
  if (locked) ctx.wait_for_mutex([this] { return !locked; });
  locked = true;
  owner = id;
}

bool mutex_t::trylock() {
  check_mutex_use(*this);
  if (locked) return false;
  // Cannot block here, because locked was just seen false; it only records the owner.
  lock();
  return true;
}

void mutex_t::unlock() {
  check_mutex_use(*this);
  if (!locked) ZELK_THROW("mutex is not locked");
  // Cleared before the notification, since the condition a waiter passes in lock() reads this
  // flag.
  locked = false;
  ThreadSimulationContext::instance().notify_mutex_released();
}
