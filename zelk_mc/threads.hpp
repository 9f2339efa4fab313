// zelk_mc/threads.hpp
//   LoopingThread      base of every recurring firmware activity
//   PeriodicThread     run, then sleep a fixed period
//   EventDrivenThread  wait for the thread's event, then run
//   HybridThread       wait for the event or a time-out (in 10 kHz ticks), then run
// A concrete thread supplies run_inside_loop(). In the simulation every started thread is
// a fiber of its firmware instance; the objects live in the instance structure.
#pragma once

#include "mock/ChibiOS/ch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

class LoopingThread {
 public:
  LoopingThread(const LoopingThread&) = delete;
  LoopingThread& operator=(const LoopingThread&) = delete;

  // A second start while running does nothing.
  virtual void start(int prio);
  // Clears the running flag; with `wait`, returns once the thread has released itself.
  virtual void stop(bool wait);
  virtual void run_loop() = 0;
  virtual void run_inside_loop() = 0;

  // Thread entry given to chThdCreateStatic.
  static void run(void* self);

  const char* get_name() const noexcept { return name; }
  thread_t* get_handle() const noexcept { return handle; }
  bool is_running() const noexcept { return running; }

 protected:
  explicit LoopingThread(const char* name) noexcept : name(name) {}
  // Never destroyed through a base pointer.
  ~LoopingThread() = default;

  void create_thread(int prio);
  // The loop of the thread `self` goes on while it is running and is still this object's
  // thread: a stop followed at once by a start must not leave two loops running.
  bool keeps_running(const thread_t* self) const noexcept { return running && handle == self; }
  void release(thread_t* self) noexcept;
  void wait_until_released() const;

  const char* name;
  void* working_area = nullptr;
  std::size_t working_area_size = 8;
  thread_t* handle = nullptr;
  bool running = false;
};

class PeriodicThread : public LoopingThread {
 public:
  void run_loop() override;

  std::chrono::microseconds get_period() const noexcept { return period; }
  void set_period(std::chrono::microseconds p) noexcept { period = p; }

 protected:
  PeriodicThread(const char* name, std::chrono::microseconds period) noexcept
      : LoopingThread(name), period(period) {}
  ~PeriodicThread() = default;

  // A pause after each iteration; zero or negative runs the iterations back to back.
  std::chrono::microseconds period;
};

class EventDrivenThread : public LoopingThread {
 public:
  // Without `wait` the thread stays blocked until its next event and leaves its loop then.
  void stop(bool wait) override;
  void run_loop() override;

 protected:
  explicit EventDrivenThread(const char* name) noexcept : LoopingThread(name) {}
  ~EventDrivenThread() = default;
};

class HybridThread : public LoopingThread {
 public:
  static constexpr std::uint32_t no_period = 0xFFFFFFFFu;

  void start(int prio) override;
  void stop(bool wait) override;
  void run_loop() override;

  std::uint32_t get_period() const noexcept { return period; }
  void set_period(std::uint32_t ticks) noexcept { period = ticks; }

  // The wait of a period in 10 kHz ticks: whole milliseconds in single precision, then the
  // microseconds reduced to 32 bits (all ones gives 4294934528 us).
  static std::chrono::microseconds period_to_timeout(std::uint32_t ticks) noexcept;

 protected:
  HybridThread(const char* name, std::uint32_t period) noexcept
      : LoopingThread(name), period(period) {}
  ~HybridThread() = default;

  // 0: never waits; all ones: in practice only signals wake the thread.
  std::uint32_t period;
  bool wait_enabled = false;
};
