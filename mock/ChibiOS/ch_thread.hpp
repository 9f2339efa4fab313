// mock/ChibiOS/ch_thread.hpp
//   thread_t, mutex_t, NORMALPRIO, tprio_t   the firmware's operating-system types
//   chThdCreateStatic, chThdRelease, chThdGetSelfX, chThdSleep*, chThdYield,
//   chRegFirstThread/chRegNextThread, chEvtSignal(I), chSysLock/Unlock(FromISR),
//   mock::InterruptContextSwitch, mock::is_in_sys_lock, mock::is_in_interrupt_context
// Threads are fibers of the calling thread's simulation context; the system lock and the
// interrupt context are per-thread flags that catch misuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

using tprio_t = int;
using eventmask_t = int;
constexpr tprio_t NORMALPRIO = 128;

// Thread record as the firmware sees it; the simulation derives its own from it.
class thread_t {
 public:
  explicit thread_t(tprio_t prio) : prio(prio) {}
  virtual ~thread_t();
  thread_t(const thread_t&) = delete;
  thread_t& operator=(const thread_t&) = delete;

  void* wabase = nullptr;
  tprio_t prio;
  int refs = 0;
  std::uint8_t state = 0;
  std::uint32_t time = 0;
  const char* name = nullptr;
};

// A zero-filled mutex is uninitialised. A contended lock blocks the calling fiber until the
// holder unlocks.
struct mutex_t {
  bool initialised;
  bool locked;
  int owner;

  void init();
  void lock();
  bool trylock();
  void unlock();
};

using tfunc_t = void (*)(void*);

thread_t* chThdCreateStatic(void* wa, std::size_t size, tprio_t prio, tfunc_t fn, void* arg);
void chThdRelease(thread_t* t);
thread_t* chThdGetSelfX();
void chThdSleepSeconds(long n);
void chThdSleepMilliseconds(long n);
void chThdSleepMicroseconds(long n);
void chThdSleep(std::uint32_t ticks);
void chThdSleepS(std::uint32_t ticks);
void chThdYield();
thread_t* chRegFirstThread();
thread_t* chRegNextThread(thread_t* t);

void chEvtSignalI(thread_t* t, eventmask_t events);
void chEvtSignal(thread_t* t, eventmask_t events);

void chSysLock();
void chSysUnlock();
void chSysLockFromISR();
void chSysUnlockFromISR();

namespace mock {

// Waits for the thread's event (any signal); a timeout of 0 or less waits without limit.
// `t` must come from chThdCreateStatic.
void wait_event(thread_t* t, std::chrono::microseconds timeout);

// Constant-initialised: a read is a plain thread-local load (the PWM interrupt marks itself
// 30,000 times per simulated second).
extern constinit thread_local bool is_in_sys_lock;
extern constinit thread_local bool is_in_interrupt_context;

[[noreturn]] void throw_nested_interrupt();

// Marks emulated interrupt code for its lifetime.
class InterruptContextSwitch {
 public:
  InterruptContextSwitch() {
    if (is_in_interrupt_context) [[unlikely]] throw_nested_interrupt();
    is_in_interrupt_context = true;
  }
  ~InterruptContextSwitch() { is_in_interrupt_context = false; }
  InterruptContextSwitch(const InterruptContextSwitch&) = delete;
  InterruptContextSwitch& operator=(const InterruptContextSwitch&) = delete;
};

}  // namespace mock
