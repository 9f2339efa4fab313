// Cooperative fiber scheduler with replay hooks for deterministic simulation.
//
// Plugging in a replay controller: derive from fibers::ReplayController, give a
// pointer to it in Scheduler::Config::replayController (not owned), and run the
// scheduler single-threaded (workerThreadCount 0):
//   Scheduler sched(cfg); sched.bind();        // this thread's stack = main fiber
//   sched.enqueue(Task(firmware_main));
//   Scheduler::Fiber::current()->worker()->wait(nullptr);   // park the main fiber
//   sched.clear_tasks(); Scheduler::unbind();
// While the main fiber is parked the worker runs tasks and fibers. When every fiber
// is blocked it calls replay_step(earliest deadline) on this thread (no scheduler
// lock held; the controller may enqueue tasks and notify fibers), then resumes the
// fibers whose deadlines are <= time_now(). With no deadline pending it resumes the
// main fiber instead; replay_step returning false shuts the worker down and
// resumes the main fiber. time_now() is the controller's clock in replay mode.
//
// Determinism: fibers with equal deadlines expire in the order they began waiting,
// and finished fibers are reused most recently finished first; nothing depends on
// addresses or hash order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "fibers/context.hpp"
#include "fibers/memory.hpp"
#include "fibers/thread.hpp"

namespace fibers {

using mutex = std::mutex;
using lock = std::unique_lock<std::mutex>;
using TimePoint = std::chrono::system_clock::time_point;

struct Task {
  enum Flags : uint32_t {
    SameThread = 1u << 0,  // runs on the enqueuing thread's worker, never stolen
  };

  Task() = default;
  Task(std::function<void()> fn, uint32_t taskFlags = 0) : function(std::move(fn)), flags(taskFlags) {}

  std::function<void()> function;
  uint32_t flags = 0;
};

class ReplayController {
 public:
  virtual ~ReplayController() = default;
  // Current simulated time.
  virtual TimePoint time_now() const = 0;
  // Advance the simulation one step towards `deadline`; false stops the worker.
  // Must not throw: it may run on an idle worker fiber, which has no caller to unwind to.
  virtual bool replay_step(TimePoint deadline) = 0;
  // Another thread has just made a fiber of the replayed worker ready (input arrived): a
  // step that waits on a wall clock may end early. Runs on the notifying thread.
  virtual void woken_from_outside() noexcept {}

  // Optional: the clock behind time_now() as nanoseconds since the epoch, which the
  // scheduler then reads directly (it does so several times per step).
  const std::atomic<int64_t>* clockNs() const noexcept { return clockNs_; }

 protected:
  void setClockNs(const std::atomic<int64_t>* clock) noexcept { clockNs_ = clock; }

 private:
  const std::atomic<int64_t>* clockNs_ = nullptr;
};

class Scheduler {
 public:
  struct Config {
    int workerThreadCount = 0;
    std::function<void(int)> workerThreadInitializer;
    std::shared_ptr<Thread::Affinity::Policy> workerThreadAffinityPolicy;
    Allocator* allocator = Allocator::Default;
    size_t fiberStackSize = 1048576;
    ReplayController* replayController = nullptr;

    // One worker thread per logical processor.
    static Config allCores();
  };

  class Worker;

  class Fiber {
   public:
    enum class State : uint8_t { Idle = 0, Yielded = 1, Waiting = 2, Queued = 3, Running = 4 };
    static const char* stateName(State s);

    // The fiber running on the calling thread; null on a thread without a worker.
    static Fiber* current();

    // Makes the fiber ready to run again; any thread.
    void notify();
    // Suspends the calling (current) fiber until pred() holds; `waitLock` is held
    // while pred runs and released while suspended.
    void wait(lock& waitLock, const std::function<bool()>& pred);

    uint32_t id() const { return id_; }
    Worker* worker() const { return worker_; }
    State state() const { return state_; }

    // A record of this fiber in a waiter list outside the scheduler (an event's).
    // When the fiber's worker is destroyed while the fiber is still suspended there,
    // the record is withdrawn first, so the list never points at freed fibers.
    // Set and cleared by the fiber itself, on its worker's thread.
    struct WaitRegistration {
      virtual void withdraw() = 0;

     protected:
      ~WaitRegistration() = default;
    };
    void setWaitRegistration(WaitRegistration* r) { registration_ = r; }

    Fiber(uint32_t id, Worker* worker, Allocator::unique_ptr<FiberContext> context);
    ~Fiber();

   private:
    friend class Worker;
    friend class Scheduler;

    uint32_t id_;
    Allocator::unique_ptr<FiberContext> context_;
    Worker* worker_;
    State state_ = State::Running;
    // intrusive links: fiber queue or idle list (never both)
    Fiber* prev_ = nullptr;
    Fiber* next_ = nullptr;
    // waiting set membership
    TimePoint deadline_{};
    uint64_t waitSeq_ = 0;
    // Counts the fiber's suspensions; a wake-up from another thread names the one it meant,
    // and is dropped when the fiber has moved on to another (single-threaded workers).
    std::atomic<uint64_t> suspensions_{0};
    size_t heapIndex_ = SIZE_MAX;
    WaitRegistration* registration_ = nullptr;
  };

  class Worker {
   public:
    enum class Mode : uint8_t { MultiThreaded = 0, SingleThreaded = 1 };
    static constexpr uint32_t kSingleThreadedId = 0xFFFFFFFF;

    Worker(Scheduler* scheduler, Mode mode, uint32_t id);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    void stop();

    // Suspends the current fiber until notified or, with a deadline, until it has
    // passed. False when the deadline has passed on return. Inline: a replayed worker's
    // lone timed wait is the simulation's hot path.
    inline bool wait(const TimePoint* timeout);
    // Suspends the current fiber until pred() holds (true) or the deadline passes
    // (false). `waitLock` is locked on entry and on return.
    bool wait(lock& waitLock, const TimePoint* timeout, const std::function<bool()>& pred);

    uint32_t id() const { return id_; }
    Mode mode() const { return mode_; }
    Scheduler* scheduler() const { return scheduler_; }

    // The scheduler's time, read directly from the replay clock when there is one.
    TimePoint now() const {
      if (replayClock_ != nullptr)
        return TimePoint(TimePoint::duration(replayClock_->load(std::memory_order_relaxed)));
      return scheduler_->slowTimeNow();
    }

   private:
    friend class Scheduler;
    friend class Fiber;

    // A single-threaded worker's queues belong to its thread alone and are used without a
    // lock; other threads hand it wake-ups through the inbox. A multi-threaded worker shares
    // its queues with enqueuers and thieves under mutex_.
    bool shared() const { return mode_ == Mode::MultiThreaded; }
    void lockWork() {
      if (shared()) mutex_.lock();
    }
    void unlockWork() {
      if (shared()) mutex_.unlock();
    }
    void addPending(int64_t n) {
      if (shared())
        pendingCount_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      else
        pendingCount_.store(pendingCount_.load(std::memory_order_relaxed) + static_cast<uint64_t>(n),
                            std::memory_order_relaxed);
    }
    // wait() other than a replayed worker's lone timed wait.
    bool waitGeneral(const TimePoint* timeout);
    // After a lone step that ended otherwise than with this fiber due and nothing else ready.
    bool afterLoneWait(Fiber* self, bool goOn, TimePoint deadline);
    void notifyOwn(Fiber* fiber);  // on the worker's thread, work record in hand
    void drainInbox();
    bool inboxPending() const { return inboxPending_.load(std::memory_order_acquire); }

    // all below: mutex_ held unless noted
    void enqueueAndUnlock(Task&& task);  // mutex_ held on entry, released on return
    void notifyFiber(Fiber* fiber);      // takes mutex_
    bool steal(Task& out);               // the thief calls this; takes mutex_ with try_lock
    void run();
    void runUntilShutdown();
    bool waitForWork();  // true when a replay step asked to stop
  // After replay_step (inbox drained): stops on false, else queues what has expired.
  bool afterReplayStep(bool goOn);
    void runUntilIdle();
    void suspend(const TimePoint* timeout);
    // Leaves the suspending fiber running and in no list (error paths, replay stop).
    void stayRunning(Fiber* self);
    // After a step taken for a fiber outside the waiting set: puts it there unless woken,
    // then parks it as suspend() does.
    void afterLoneStep(Fiber* self, bool goOn);
    void parkUnlessStopped(Fiber* self, bool stopped);
    void queueExpiredTimeouts();
    void spinForWork();  // mutex_ not held
    void switchTo(Fiber* to);
    void resumeMainForShutdown();
    Fiber* createWorkerFiber();
    void clearQueues();
    void threadBody();

    // fiber queue / idle list helpers
    void pushReady(Fiber* f);
    Fiber* popReady();
    void pushIdle(Fiber* f);
    Fiber* popIdle();
    void unlinkIdle(Fiber* f);
    void unlinkReady(Fiber* f);
    // Takes the fiber out of whatever list or set its state puts it in; the state stays.
    void detach(Fiber* f);
    // waiting set (min-heap by deadline, then wait order)
    bool earlier(const Fiber* a, const Fiber* b) const;
    void heapInsert(Fiber* f);
    void heapRemove(Fiber* f);
    void heapSiftUp(size_t i);
    void heapSiftDown(size_t i);
    // After the top of the waiting set changed.
    void noteFirstDeadline() {
      firstDeadline_ = waiting_.empty() ? TimePoint::max() : waiting_[0]->deadline_;
    }

    const uint32_t id_;
    const Mode mode_;
    Scheduler* const scheduler_;
    // The scheduler's replay controller and its clock (null without), read at every step.
    ReplayController* const replay_;
    const std::atomic<int64_t>* const replayClock_;
    // Single-threaded with a replay controller: a lone timed wait steps inline.
    const bool replayedAlone_;
    Allocator::unique_ptr<Fiber> mainFiber_;
    Fiber* currentFiber_ = nullptr;
    Thread thread_;

    std::atomic<uint64_t> pendingCount_{0};
    uint64_t blockedCount_ = 0;
    struct TaskRing;
    TaskRing* tasks_;
    Fiber* readyHead_ = nullptr;
    Fiber* readyTail_ = nullptr;
    containers::vector<Fiber*, 16> waiting_;
    // The earliest deadline in the waiting set (max when empty, so a wait until max itself
    // goes the general way), kept beside it: a wait looks at it every step.
    TimePoint firstDeadline_ = TimePoint::max();
    uint64_t waitSeqCounter_ = 0;
    bool notifyOnAdd_ = true;
    std::condition_variable workAdded_;
    mutex mutex_;

    struct InboxEntry {
      Fiber* fiber;
      uint64_t suspension;
    };
    mutex inboxMutex_;
    containers::vector<InboxEntry, 16> inbox_;        // inboxMutex_
    containers::vector<InboxEntry, 16> inboxDrained_; // worker's thread
    std::atomic<bool> inboxPending_{false};
    std::condition_variable inboxAdded_;  // a worker without replay controller sleeps on it
    bool sleepsOnInbox_ = false;          // inboxMutex_

    Fiber* idleHead_ = nullptr;
    containers::vector<Allocator::unique_ptr<Fiber>, 16> workerFibers_;
    uint64_t randomState_;
    bool shutdown_ = false;
    bool replayStopped_ = false;
  };

  // The worker running on the calling thread (null on a thread without one).
  static inline thread_local Worker* tCurrentWorker = nullptr;

  explicit Scheduler(const Config& config);
  // Waits until every thread that bound this scheduler has unbound it.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The scheduler bound to the calling thread, or null.
  static Scheduler* get();
  // The calling thread's bound scheduler itself, for code that runs several simulation
  // threads' bodies on one thread and swaps it with them.
  static Scheduler*& boundSchedulerRef() noexcept;
  const Config& config() const { return config_; }

  // Makes the calling thread a single-threaded worker of this scheduler; its own
  // stack becomes the worker's main fiber.
  void bind();
  // On the bound thread's main fiber: runs its worker until nothing is pending or
  // blocked, then destroys the worker with its fibers.
  static void unbind();

  void enqueue(Task&& task);

  // Earliest deadline of the calling thread's worker when nothing is pending, else null.
  const TimePoint* next_timeout() const;
  // The calling thread's worker has something to run, or a wake-up from another thread
  // waits for it.
  bool has_work() const;
  // Drops the calling thread's worker's queued tasks and gives up its blocked fibers.
  void clear_tasks();
  // The replay controller's time when one is configured, else the system clock.
  TimePoint time_now() const {
    if (replayClock_ != nullptr)
      return TimePoint(TimePoint::duration(replayClock_->load(std::memory_order_relaxed)));
    return slowTimeNow();
  }

 private:
  friend class Worker;

  TimePoint slowTimeNow() const;

  Config config_;
  const std::atomic<int64_t>* replayClock_ = nullptr;
  std::atomic<int> spinningWorkers_[8];
  std::atomic<unsigned int> nextSpinningWorkerIdx_{0x8000000};
  std::atomic<unsigned int> nextEnqueueIndex_{0};
  Worker* workerThreads_[256] = {};
  int workerThreadCount_ = 0;

  mutex singleThreadedWorkerMutex_;
  std::condition_variable unbind_;
  struct BoundWorkers;
  BoundWorkers* singleThreadedWorkers_;
};

inline Scheduler::Fiber* Scheduler::Fiber::current() {
  Worker* w = tCurrentWorker;
  return w != nullptr ? w->currentFiber_ : nullptr;
}

inline bool Scheduler::Worker::wait(const TimePoint* timeout) {
  if (timeout == nullptr || !replayedAlone_ || tCurrentWorker != this ||
      pendingCount_.load(std::memory_order_relaxed) != 0 || inboxPending() ||
      !(*timeout < firstDeadline_)) [[unlikely]]
    return waitGeneral(timeout);
  // This fiber is the earliest waiter and nothing else can run, so the step goes to its
  // deadline; when it gets there with nobody woken meanwhile, the fiber runs on (suspend()
  // says why this is the same).
  // Its deadline and place in the wait order are recorded only if it goes into the waiting
  // set after all: no other fiber can begin a wait during the step.
  Fiber* self = currentFiber_;
  self->suspensions_.store(self->suspensions_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
  self->state_ = Fiber::State::Waiting;
  bool goOn;
  try {
    goOn = replay_->replay_step(*timeout);
  } catch (...) {
    stayRunning(self);
    throw;
  }
  if (inboxPending()) [[unlikely]]
    drainInbox();
  if (goOn && self->state_ == Fiber::State::Waiting && readyHead_ == nullptr && now() >= *timeout)
      [[likely]] {
    self->state_ = Fiber::State::Running;
    return false;
  }
  return afterLoneWait(self, goOn, *timeout);
}

}  // namespace fibers
