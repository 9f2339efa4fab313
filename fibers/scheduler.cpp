/*
 * Runs tasks on fibers. Each worker has a task ring, a ready queue, an idle list and a heap of
 * timed waits, and its fibers take turns at running the same loop. A task runs on the current
 * fiber; when it waits, suspend() parks that fiber and switches to a ready, idle or new one, which
 * carries the loop on. A notify or an expired deadline puts the parked fiber back in the ready
 * queue. Worker threads hold mutex_ across switches and release it around tasks, while a bound
 * thread receives outside wake-ups through its inbox.
 */
#include "fibers/scheduler.hpp"

#include <alloca.h>
#include <sched.h>

#include <map>
#include <stdexcept>
#include <system_error>

#include "fibers/sanitizers.hpp"
#include <app_utils/exception.hpp>

namespace fibers {
namespace {

// Set by bind() or by a worker thread for its lifetime; null on a thread that belongs to no
// scheduler.
thread_local Scheduler* t_boundScheduler = nullptr;

// The worker mutex stays locked across fiber switches; ThreadSanitizer sees each
// fiber as a thread of its own, so ownership is handed over explicitly. Only a sanitized
// switch hands it over (the plain one never names it).
#if FIBERS_ASAN || FIBERS_TSAN
inline void tsanHandOff([[maybe_unused]] mutex* m) {
#if FIBERS_TSAN
  __tsan_mutex_pre_unlock(m, 0);
  __tsan_mutex_post_unlock(m, 0);
#endif
}
#endif
inline void tsanTakeOver([[maybe_unused]] mutex* m) {
#if FIBERS_TSAN
  __tsan_mutex_pre_lock(m, 0);
  __tsan_mutex_post_lock(m, 0, 0);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// Task queue: a ring that only grows, so steady runs do not allocate.

struct Scheduler::Worker::TaskRing {
  explicit TaskRing(Allocator* a) : allocator(a) {}
  ~TaskRing() {
    clear();
    if (block.ptr != nullptr) allocator->deallocate(block);
  }
  TaskRing(const TaskRing&) = delete;
  TaskRing& operator=(const TaskRing&) = delete;

  bool empty() const { return count == 0; }
  const Task& front() const { return slots[head]; }

  // Indices wrap by masking: with capacity 16, head 14 and count 3 the new task goes to slot 17 &
  // 15 = 1. Growing comes first, because the mask means nothing while the capacity is zero.
  void push(Task&& t) {
    if (count == capacity) grow();
    new (&slots[(head + count) & (capacity - 1)]) Task(std::move(t));
    ++count;
  }
  // The ring must not be empty. The slot is destroyed before head moves on, so slots outside the
  // live range hold no object.
  Task pop() {
    Task t(std::move(slots[head]));
    slots[head].~Task();
    head = (head + 1) & (capacity - 1);
    --count;
    return t;
  }
  // Destroys the tasks but keeps the block and leaves head where it stopped; any head works for an
  // empty ring.
  void clear() {
    while (count > 0) {
      slots[head].~Task();
      head = (head + 1) & (capacity - 1);
      --count;
    }
  }
  void swap(TaskRing& o) {
    // The allocator travels with its block, so each ring still returns its memory to where it came
    // from.
    std::swap(allocator, o.allocator);
    std::swap(block, o.block);
    std::swap(slots, o.slots);
    std::swap(capacity, o.capacity);
    std::swap(head, o.head);
    std::swap(count, o.count);
  }
  void grow() {
    // Goes 16, 32, 64 and so on. The masks elsewhere work just for powers of two, so keep the
    // doubling.
    const size_t cap = capacity == 0 ? 16 : capacity * 2;
    MemoryBlock fresh =
        allocator->allocate(MemoryRequest{cap * sizeof(Task), alignof(Task), false, MemoryPurpose::Container});
    Task* s = static_cast<Task*>(fresh.ptr);
    // Copies in queue order and straightens the wrap: with a full ring of 16 and head 14, old
    // slots 14, 15, 0 become 0, 1, 2.
    for (size_t i = 0; i < count; ++i) {
      Task& old = slots[(head + i) & (capacity - 1)];
      new (&s[i]) Task(std::move(old));
      old.~Task();
    }
    if (block.ptr != nullptr) allocator->deallocate(block);
    block = fresh;
    slots = s;
    capacity = cap;
    head = 0;
  }

  Allocator* allocator;
  MemoryBlock block{};
  Task* slots = nullptr;
  size_t capacity = 0;  // power of two
  size_t head = 0;
  size_t count = 0;
};

struct Scheduler::BoundWorkers {
  using Entry = std::pair<const std::thread::id, Allocator::unique_ptr<Worker>>;
  // Holds one worker per bound thread, keyed by thread id; the map's nodes come from the
  // scheduler's allocator too.
  explicit BoundWorkers(Allocator* a) : map(std::less<std::thread::id>{}, ContainerAllocator<Entry>(a)) {}
  std::map<std::thread::id, Allocator::unique_ptr<Worker>, std::less<std::thread::id>,
           ContainerAllocator<Entry>>
      map;
};

// ready queue (FIFO) and idle list (LIFO), both through the fibers' own links

[[gnu::always_inline]] inline void Scheduler::Worker::pushReady(Fiber* f) {
  // The same two links serve the ready queue and the idle list, so f must already be out of both.
  // The caller also sets the state and the pending count.
  f->next_ = nullptr;
  f->prev_ = readyTail_;
  if (readyTail_ != nullptr) readyTail_->next_ = f; else readyHead_ = f;
  readyTail_ = f;
}

[[gnu::always_inline]] inline Scheduler::Fiber* Scheduler::Worker::popReady() {
  Fiber* f = readyHead_;
  if (f == nullptr) return nullptr;
  readyHead_ = f->next_;
  if (readyHead_ != nullptr) readyHead_->prev_ = nullptr; else readyTail_ = nullptr;
  // Cleared links keep a later unlink from following stale neighbours.
  f->next_ = f->prev_ = nullptr;
  return f;
}

void Scheduler::Worker::pushIdle(Fiber* f) {
  f->prev_ = nullptr;
  f->next_ = idleHead_;
  if (idleHead_ != nullptr) idleHead_->prev_ = f;
  idleHead_ = f;
}

Scheduler::Fiber* Scheduler::Worker::popIdle() {
  Fiber* f = idleHead_;
  if (f != nullptr) unlinkIdle(f);
  return f;
}

// A null prev_ is taken to mean that f is the head, so calling this for a fiber in no list would
// empty the list.
void Scheduler::Worker::unlinkIdle(Fiber* f) {
  if (f->prev_ != nullptr) f->prev_->next_ = f->next_; else idleHead_ = f->next_;
  if (f->next_ != nullptr) f->next_->prev_ = f->prev_;
  f->next_ = f->prev_ = nullptr;
}

void Scheduler::Worker::unlinkReady(Fiber* f) {
  if (f->prev_ != nullptr) f->prev_->next_ = f->next_; else readyHead_ = f->next_;
  if (f->next_ != nullptr) f->next_->prev_ = f->prev_; else readyTail_ = f->prev_;
  f->next_ = f->prev_ = nullptr;
}

// Takes f out of whatever structure its state names, which works only while state_ and list
// membership agree. The state itself is left as it was; the caller must set the new one straight
// away.
void Scheduler::Worker::detach(Fiber* f) {
  switch (f->state_) {
    case Fiber::State::Waiting:
      // outside the heap while its own replay step runs (see suspend)
      if (f->heapIndex_ != SIZE_MAX) heapRemove(f);
      break;
    case Fiber::State::Queued:
      unlinkReady(f);
      // Each queued fiber counts as one pending item, so leaving the queue must lower the count or
      // the worker would look for work that is gone.
      addPending(-1);
      break;
    case Fiber::State::Idle:
      unlinkIdle(f);
      break;
    // Neither state has a list: the running fiber is current, and a yielded one is reachable just
    // through whoever will notify it.
    case Fiber::State::Yielded:
    case Fiber::State::Running:
      break;
  }
}

// waiting set: binary min-heap ordered by (deadline, order of waiting)

[[gnu::always_inline]] inline bool Scheduler::Worker::earlier(const Fiber* a, const Fiber* b) const {
  // Equal deadlines fall back to the order of waiting, so timers due together fire first come,
  // first served and replays stay repeatable.
  if (a->deadline_ != b->deadline_) return a->deadline_ < b->deadline_;
  return a->waitSeq_ < b->waitSeq_;
}

[[gnu::always_inline]] inline void Scheduler::Worker::heapInsert(Fiber* f) {
  waiting_.push_back(f);
  f->heapIndex_ = waiting_.size() - 1;
  heapSiftUp(f->heapIndex_);
  noteFirstDeadline();
}

// Fills the hole with the last element, which may belong higher or lower than the hole, so it is
// sifted both ways. In the heap 1, 10, 2, 11, 12, 3, removing 11 puts 3 below 10, and it has to
// rise.
[[gnu::always_inline]] inline void Scheduler::Worker::heapRemove(Fiber* f) {
  const size_t i = f->heapIndex_;
  const size_t last = waiting_.size() - 1;
  // SIZE_MAX marks a fiber outside the heap; detach() relies on it.
  f->heapIndex_ = SIZE_MAX;
  if (i != last) {
    Fiber* moved = waiting_[last];
    waiting_[i] = moved;
    moved->heapIndex_ = i;
    waiting_.pop_back();
    heapSiftDown(i);
    heapSiftUp(moved->heapIndex_);
  } else {
    waiting_.pop_back();
  }
  noteFirstDeadline();
}

// Moves later parents down into the hole and writes f once at the end. Each move updates
// heapIndex_, without which heapRemove would take out the wrong fiber.
[[gnu::always_inline]] inline void Scheduler::Worker::heapSiftUp(size_t i) {
  Fiber* f = waiting_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!earlier(f, waiting_[parent])) break;
    waiting_[i] = waiting_[parent];
    waiting_[i]->heapIndex_ = i;
    i = parent;
  }
  waiting_[i] = f;
  f->heapIndex_ = i;
}

[[gnu::always_inline]] inline void Scheduler::Worker::heapSiftDown(size_t i) {
  const size_t n = waiting_.size();
  Fiber* f = waiting_[i];
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    // Follows the earlier of the two children; lifting the later one would place it above its
    // earlier sibling.
    if (child + 1 < n && earlier(waiting_[child + 1], waiting_[child])) ++child;
    if (!earlier(waiting_[child], f)) break;
    waiting_[i] = waiting_[child];
    waiting_[i]->heapIndex_ = i;
    i = child;
  }
  waiting_[i] = f;
  f->heapIndex_ = i;
}

// ---------------------------------------------------------------------------
// Fiber

const char* Scheduler::Fiber::stateName(State s) {
  switch (s) {
    case State::Idle: return "Idle";
    case State::Yielded: return "Yielded";
    case State::Waiting: return "Waiting";
    case State::Queued: return "Queued";
    case State::Running: return "Running";
  }
  return "<unknown>";
}

Scheduler::Fiber::Fiber(uint32_t id, Worker* worker, Allocator::unique_ptr<FiberContext> context)
    : id_(id), context_(std::move(context)), worker_(worker) {}

Scheduler::Fiber::~Fiber() = default;

// May be called from any thread; the worker picks the route that suits the caller.
void Scheduler::Fiber::notify() { worker_->notifyFiber(this); }

void Scheduler::Fiber::wait(lock& waitLock, const std::function<bool()>& pred) {
  worker_->wait(waitLock, nullptr, pred);
}

// ---------------------------------------------------------------------------
// Worker

Scheduler::Worker::Worker(Scheduler* scheduler, Mode mode, uint32_t id)
    : id_(id),
      mode_(mode),
      scheduler_(scheduler),
      replay_(scheduler->config_.replayController),
      replayClock_(scheduler->replayClock_),
      replayedAlone_(replay_ != nullptr && mode == Mode::SingleThreaded),
      tasks_(scheduler->config_.allocator->make_object<TaskRing>(scheduler->config_.allocator)),
      waiting_(scheduler->config_.allocator),
      inbox_(scheduler->config_.allocator),
      inboxDrained_(scheduler->config_.allocator),
      workerFibers_(scheduler->config_.allocator),
      randomState_(static_cast<uint64_t>(
                       std::chrono::system_clock::now().time_since_epoch().count()) |
                   1u) {}

// Order matters here: event lists hold nodes on the fibers' stacks and the inbox holds bare fiber
// pointers, so both are emptied before the fibers are destroyed.
Scheduler::Worker::~Worker() {
  // fibers given up while waiting on an event leave that event's list before they go
  for (auto& f : workerFibers_) {
    if (Fiber::WaitRegistration* r = f->registration_) {
      // Cleared before withdraw(), which may release the last reference to the condition variable
      // the node belongs to.
      f->registration_ = nullptr;
      r->withdraw();
    }
  }
  {
    std::lock_guard<mutex> g(inboxMutex_);
    inbox_.clear();
  }
  workerFibers_.clear();
  mainFiber_.reset();
  scheduler_->config_.allocator->destroy_object(tasks_);
}

void Scheduler::Worker::start() {
  if (mode_ == Mode::SingleThreaded) {
    Allocator* a = scheduler_->config_.allocator;
    // The main fiber stands for the calling thread's own stack and has id 0; worker fibers count
    // from 1.
    mainFiber_ = a->make_owned<Fiber>(0, this, a->make_owned<FiberContext>(a));
    currentFiber_ = mainFiber_.get();
    // only this thread adds work to it; other threads wake it through the inbox
    notifyOnAdd_ = false;
    tCurrentWorker = this;
    return;
  }
  const auto& policy = scheduler_->config_.workerThreadAffinityPolicy;
  Thread::Affinity affinity = policy ? policy->affinityFor(id_, scheduler_->config_.allocator)
                                     : Thread::Affinity(scheduler_->config_.allocator);
  thread_ = Thread(std::move(affinity), [this] { threadBody(); });
}

void Scheduler::Worker::threadBody() {
  Thread::setName("Thread<%.2d>", static_cast<int>(id_));
  if (scheduler_->config_.workerThreadInitializer) {
    scheduler_->config_.workerThreadInitializer(static_cast<int>(id_));
  }
  t_boundScheduler = scheduler_;
  tCurrentWorker = this;
  Allocator* a = scheduler_->config_.allocator;
  mainFiber_ = a->make_owned<Fiber>(0, this, a->make_owned<FiberContext>(a));
  currentFiber_ = mainFiber_.get();
  // run() expects the mutex held and gives it back held. It returns on this thread's own stack,
  // because the last fiber switches back to the main one at shutdown.
  mutex_.lock();
  run();
  mutex_.unlock();
  currentFiber_ = nullptr;
  mainFiber_.reset();
  tCurrentWorker = nullptr;
  t_boundScheduler = nullptr;
}

void Scheduler::Worker::stop() {
  if (mode_ == Mode::SingleThreaded) {
    // A bound worker has no thread of its own, so the caller itself works off what is left before
    // the worker goes.
    shutdown_ = true;
    runUntilShutdown();
    tCurrentWorker = nullptr;
    return;
  }
  mutex_.lock();
  // Shutdown travels as a task behind the work already in the ring. SameThread keeps another
  // worker from stealing it, and the lambda may lock mutex_ because tasks run outside it.
  enqueueAndUnlock(Task(
      [this] {
        std::lock_guard<mutex> g(mutex_);
        shutdown_ = true;
      },
      Task::SameThread));
  thread_.join();
}

// Entered with the work lock held and leaves with it released, on failure too.
void Scheduler::Worker::enqueueAndUnlock(Task&& task) {
  // Read while the lock is held; after the unlock the worker may already have changed it.
  const bool wake = notifyOnAdd_;
  try {
    tasks_->push(std::move(task));
  } catch (...) {
    unlockWork();
    throw;
  }
  // Counted after the push, so a push that throws leaves no pending item without a task.
  addPending(1);
  unlockWork();
  if (wake) workAdded_.notify_one();
}

// Runs with the worker's lock held or on its own thread. A running or queued fiber needs nothing
// more; a fiber in any other state moves to the tail of the ready queue.
void Scheduler::Worker::notifyOwn(Fiber* f) {
  if (f->state_ == Fiber::State::Running || f->state_ == Fiber::State::Queued) return;
  // a stray notify of an idle fiber only makes it look for work; keep it in one list only
  detach(f);
  pushReady(f);
  f->state_ = Fiber::State::Queued;
  addPending(1);
}

void Scheduler::Worker::notifyFiber(Fiber* f) {
  if (shared()) {
    mutex_.lock();
    const bool wake = notifyOnAdd_;
    // notifyOwn ignores some states, so comparing the count shows whether something was queued and
    // a sleeper is worth waking.
    const uint64_t before = pendingCount_.load(std::memory_order_relaxed);
    notifyOwn(f);
    const bool queued = pendingCount_.load(std::memory_order_relaxed) != before;
    mutex_.unlock();
    if (queued && wake) workAdded_.notify_one();
    return;
  }
  if (tCurrentWorker == this) {
    notifyOwn(f);
    return;
  }
  // From another thread: the owner applies it at its next look, unless the fiber has
  // suspended again meanwhile (this wake-up was meant for a wait that is over).
  bool wake = false;
  {
    std::lock_guard<mutex> g(inboxMutex_);
    // Stamps the wake-up with the suspension it is meant for. If the fiber has reached suspension
    // 6 when an entry for 5 is drained, the entry is dropped.
    inbox_.push_back(InboxEntry{f, f->suspensions_.load(std::memory_order_acquire)});
    inboxPending_.store(true, std::memory_order_release);
    // Read under the inbox mutex: either the owner already sleeps and gets the notify, or it sees
    // the pending flag before it goes to sleep.
    wake = sleepsOnInbox_;
  }
  if (wake) inboxAdded_.notify_one();
  if (ReplayController* rc = scheduler_->config_.replayController) rc->woken_from_outside();
}

// Copies the entries out under the mutex and applies them after releasing it, so notifying threads
// are held up just for the copy.
void Scheduler::Worker::drainInbox() {
  {
    std::lock_guard<mutex> g(inboxMutex_);
    for (const InboxEntry& e : inbox_) inboxDrained_.push_back(e);
    inbox_.clear();
    inboxPending_.store(false, std::memory_order_relaxed);
  }
  for (const InboxEntry& e : inboxDrained_)
    if (e.fiber->suspensions_.load(std::memory_order_relaxed) == e.suspension) notifyOwn(e.fiber);
  inboxDrained_.clear();
}

bool Scheduler::Worker::steal(Task& out) {
  // A cheap look without the lock. The count includes ready fibers, so the ring is checked again
  // once the lock is held.
  if (pendingCount_.load(std::memory_order_relaxed) == 0) return false;
  // Gives up rather than waits, so a thief does not block on a busy victim.
  if (!mutex_.try_lock()) return false;
  // Just the front task is considered: a SameThread task there shields the ones behind it, which
  // keeps the queue in order.
  if (tasks_->empty() || (tasks_->front().flags & Task::SameThread) != 0) {
    mutex_.unlock();
    return false;
  }
  pendingCount_.fetch_sub(1, std::memory_order_relaxed);
  out = tasks_->pop();
  mutex_.unlock();
  return true;
}

// Waits once, with no predicate: the caller must check why it was woken. The result is false when
// the deadline has passed by then, even if a notify did the waking.
bool Scheduler::Worker::waitGeneral(const TimePoint* timeout) {
  if (tCurrentWorker != this) ZELK_THROW("fiber wait on a worker that does not run on this thread");
  lockWork();
  Fiber* self = currentFiber_;
  // A new number voids wake-ups still in the inbox for an earlier suspension.
  self->suspensions_.store(self->suspensions_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
  try {
    suspend(timeout);
  } catch (...) {
    unlockWork();
    throw;
  }
  unlockWork();
  return timeout == nullptr || now() < *timeout;
}

bool Scheduler::Worker::afterLoneWait(Fiber* self, bool goOn, TimePoint deadline) {
  // Fills in what suspend() would have set before its general path, since afterLoneStep may put
  // the fiber into the heap.
  self->deadline_ = deadline;
  self->waitSeq_ = waitSeqCounter_++;
  afterLoneStep(self, goOn);
  return now() < deadline;
}

bool Scheduler::Worker::wait(lock& waitLock, const TimePoint* timeout,
                             const std::function<bool()>& pred) {
  if (!pred) throw std::bad_function_call();
  if (tCurrentWorker != this) ZELK_THROW("fiber wait on a worker that does not run on this thread");
  for (;;) {
    // Called with the wait lock held and the worker lock free, so the predicate may itself notify
    // fibers.
    if (pred()) return true;
    if (!waitLock.owns_lock()) {
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    }
    // Shared: the worker mutex before releasing the wait lock, so a notify in between waits
    // for the suspension. Single-threaded: the suspension is counted under the wait lock, so
    // a notifier holding it names this suspension.
    lockWork();
    currentFiber_->suspensions_.store(currentFiber_->suspensions_.load(std::memory_order_relaxed) + 1,
                                      std::memory_order_release);
    waitLock.unlock();
    try {
      suspend(timeout);
    } catch (...) {
      unlockWork();
      waitLock.lock();
      throw;
    }
    // Released before the wait lock is taken again. A notifier may hold the wait lock while it
    // asks for the worker lock, so holding both in the opposite order could deadlock.
    unlockWork();
    waitLock.lock();
    // The clock comes before the predicate: a fiber resumed at or after its deadline returns false
    // without testing pred() again.
    if (timeout != nullptr && now() >= *timeout) return false;
  }
}

[[gnu::always_inline]] inline void Scheduler::Worker::switchTo(Fiber* to) {
  Fiber* from = currentFiber_;
  // Must be set before the swap, since the code that continues afterwards belongs to the other
  // fiber and reads currentFiber_. The call returns when something switches back to this fiber,
  // and callers then mark it Running.
  currentFiber_ = to;
#if FIBERS_ASAN || FIBERS_TSAN
  if (shared()) tsanHandOff(&mutex_);
  from->context_->switchTo(*to->context_);
  if (shared()) tsanTakeOver(&mutex_);
#else
  // Called right here, by a return: fibers suspend through the same few calls, so the
  // resumed fiber's returns match the calls of the one that left.
  fiber_swap_returning(from->context_->record(), to->context_->record());
#endif
}

Scheduler::Fiber* Scheduler::Worker::createWorkerFiber() {
  Allocator* a = scheduler_->config_.allocator;
  const uint32_t id = static_cast<uint32_t>(workerFibers_.size() + 1);
  // Stacks start page-aligned: without an offset of their own, the busy top frames of every
  // fiber would compete for the same few cache sets.
  const size_t color = (static_cast<size_t>(id) * 1216u) % 4096u;
  auto ctx = a->make_owned<FiberContext>(a, scheduler_->config_.fiberStackSize, [this, color] {
    // A new fiber starts here instead of returning from a swap, so it has to take the mutex over
    // itself.
    if (shared()) tsanTakeOver(&mutex_);
    // Moves the frames of run() down by the fiber's own offset: 1216 bytes for id 1 and 4864 %
    // 4096 = 768 for id 4, plus 16. The asm statement stops the compiler from dropping the unused
    // allocation.
    void* shift = alloca(color + 16);
    asm volatile("" : : "r"(shift) : "memory");
    run();
  });
  auto fiber = a->make_owned<Fiber>(id, this, std::move(ctx));
  Fiber* raw = fiber.get();
  workerFibers_.push_back(std::move(fiber));
  return raw;
}

// The body of every worker fiber and of a worker thread's main fiber; entered with the worker lock
// held.
void Scheduler::Worker::run() {
  if (mode_ == Mode::MultiThreaded && currentFiber_ == mainFiber_.get()) {
    // a fresh worker thread sleeps until it is given work
    notifyOnAdd_ = true;
    // The mutex is already locked. The wrapper adopts it for the wait, and release() below keeps
    // its destructor from unlocking it.
    lock lk(mutex_, std::adopt_lock);
    workAdded_.wait(lk, [this] {
      return pendingCount_.load(std::memory_order_relaxed) > 0 || !waiting_.empty() || shutdown_;
    });
    lk.release();
    notifyOnAdd_ = false;
  }
  runUntilShutdown();
  // Does nothing on the main fiber, whose caller then finishes the thread. A worker fiber leaves
  // for good here, because a context's entry must not return.
  resumeMainForShutdown();
}

void Scheduler::Worker::resumeMainForShutdown() {
  Fiber* main = mainFiber_.get();
  if (currentFiber_ == main) return;
  // The main fiber may be idle, queued or in the heap at this point; left there, it could be
  // picked a second time while running.
  detach(main);
  main->state_ = Fiber::State::Running;
  switchTo(main);
}

void Scheduler::Worker::runUntilShutdown() {
  ReplayController* rc = scheduler_->config_.replayController;
  // Shutdown alone does not end the loop: with nothing pending but one fiber still blocked, the
  // worker keeps waiting for that fiber's wake-up.
  while (!shutdown_ || pendingCount_.load(std::memory_order_relaxed) > 0 || blockedCount_ > 0) {
    if (rc != nullptr && shutdown_ && currentFiber_ == mainFiber_.get() &&
        (replayStopped_ || (pendingCount_.load(std::memory_order_relaxed) == 0 && waiting_.empty()))) {
      // nothing in this simulation can wake the remaining fibers: give them up
      break;
    }
    if (waitForWork()) break;  // the main fiber is running again
    runUntilIdle();
  }
}

// Finds something to run, or sleeps until there may be: first the inbox and the count, then a spin
// on worker threads, then a replay step or a condition variable. True means that a replay stop has
// made the main fiber current again; after false the caller looks at the queues, which may still
// be empty.
bool Scheduler::Worker::waitForWork() {
  if (!shared() && inboxPending()) drainInbox();
  if (pendingCount_.load(std::memory_order_relaxed) > 0) return false;
  if (mode_ == Mode::MultiThreaded) {
    // Announces this worker in a ring of 8 slots, where enqueue() looks for a spinning worker
    // first; index 9 lands in slot 1.
    scheduler_->spinningWorkers_[scheduler_->nextSpinningWorkerIdx_.fetch_add(1) % 8].store(
        static_cast<int>(id_));
    // Released for the spin, or no other thread could add a task or take one.
    mutex_.unlock();
    spinForWork();
    mutex_.lock();
    // The spin looks at the count without the lock, so work may have come in just as it gave up.
    if (pendingCount_.load(std::memory_order_relaxed) > 0) return false;
  }
  ReplayController* rc = scheduler_->config_.replayController;
  if (rc != nullptr) {
    if (waiting_.empty()) {
      // nothing can be woken by time: hand control back to the main fiber
      if (currentFiber_ != mainFiber_.get()) {
        Fiber* main = mainFiber_.get();
        // notify() takes the worker lock itself where the worker is shared, so it must be free
        // here.
        unlockWork();
        main->notify();
        lockWork();
      }
      return false;
    }
    // Copied, because the waiting set may change while the lock is released for the step.
    const TimePoint deadline = waiting_[0]->deadline_;
    unlockWork();
    bool goOn;
    try {
      goOn = rc->replay_step(deadline);
    } catch (...) {
      lockWork();  // callers unwind expecting the worker mutex held
      throw;
    }
    lockWork();
    // Wake-ups from other threads during the step come before the fibers it expires.
    if (!shared() && inboxPending()) drainInbox();
    return afterReplayStep(goOn);
  } else if (shared()) {
    // Set just while this thread sleeps on workAdded_, so that adding work to a busy worker costs
    // no notify.
    notifyOnAdd_ = true;
    lock lk(mutex_, std::adopt_lock);
    auto ready = [this] {
      // Under shutdown it wakes without work too, but not while blocked fibers remain, as those
      // may still be woken.
      return pendingCount_.load(std::memory_order_relaxed) > 0 || (shutdown_ && blockedCount_ == 0);
    };
    if (waiting_.empty()) {
      workAdded_.wait(lk, ready);
    } else {
      workAdded_.wait_until(lk, waiting_[0]->deadline_, ready);
    }
    lk.release();
    notifyOnAdd_ = false;
  } else if (!(shutdown_ && blockedCount_ == 0)) {
    // Only another thread can bring work now, through the inbox.
    lock lk(inboxMutex_);
    // Set and read under the inbox mutex, so a notifier cannot miss that this thread is about to
    // sleep.
    sleepsOnInbox_ = true;
    auto ready = [this] { return inboxPending_.load(std::memory_order_relaxed); };
    if (waiting_.empty()) {
      inboxAdded_.wait(lk, ready);
    } else {
      inboxAdded_.wait_until(lk, waiting_[0]->deadline_, ready);
    }
    sleepsOnInbox_ = false;
    lk.unlock();
    if (inboxPending()) drainInbox();
  }
  // Checked whatever ended the sleep, since a notify and a deadline can fall together.
  if (!waiting_.empty()) queueExpiredTimeouts();
  return false;
}

bool Scheduler::Worker::afterReplayStep(bool goOn) {
  if (!goOn) {
    shutdown_ = true;
    replayStopped_ = true;
    // On the main fiber this returns at once, and the true result tells the callers to run on
    // instead of parking.
    resumeMainForShutdown();
    return true;
  }
  if (!waiting_.empty()) queueExpiredTimeouts();
  return false;
}

void Scheduler::Worker::queueExpiredTimeouts() {
  // One clock reading for the whole pass: at time 10, deadlines 5 and 10 are queued in that order
  // and 12 stays.
  const TimePoint now = this->now();
  // (A deadline may be the largest time point itself: the set's emptiness decides.)
  while (!waiting_.empty() && firstDeadline_ <= now) {
    Fiber* f = waiting_[0];
    // Also brings firstDeadline_ up to date, which the loop condition reads.
    heapRemove(f);
    f->state_ = Fiber::State::Queued;
    pushReady(f);
    addPending(1);
  }
}

// Ready fibers go before new tasks, so work that has begun continues before more is started.
// Entered and left with the work lock held.
void Scheduler::Worker::runUntilIdle() {
  while (readyHead_ != nullptr || !tasks_->empty()) {
    while (readyHead_ != nullptr) {
      Fiber* next = popReady();
      addPending(-1);
      Fiber* self = currentFiber_;
      // a wake-up from another thread for its last wait is void from here on
      self->suspensions_.store(self->suspensions_.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
      self->state_ = Fiber::State::Idle;
      // Parked as idle before the switch, so the next fiber that suspends can hand the loop to
      // this one instead of creating another.
      pushIdle(self);
      switchTo(next);
      // Reached when a suspending fiber has taken this one off the idle list, or when a notify has
      // queued it.
      self->state_ = Fiber::State::Running;
    }
    // Tested again, because the loop above may have switched away and other fibers may have
    // emptied the ring meanwhile.
    if (!tasks_->empty()) {
      addPending(-1);
      {
        // Taken out of the ring first: the function may enqueue more tasks and make the ring grow,
        // or suspend this fiber and let another one use the ring.
        Task task = tasks_->pop();
        unlockWork();
        task.function();
      }  // captured objects die outside the lock
      lockWork();
    }
  }
}

// Gives up the current fiber until a notify or the deadline. Entered and left with the work lock
// held; the reason for the wake-up is not reported, so callers check the clock or their predicate.
void Scheduler::Worker::suspend(const TimePoint* timeout) {
  Fiber* self = currentFiber_;
  bool stopped;
  if (timeout != nullptr) {
    self->state_ = Fiber::State::Waiting;
    self->deadline_ = *timeout;
    self->waitSeq_ = waitSeqCounter_++;
    if (replayedAlone_ && pendingCount_.load(std::memory_order_relaxed) == 0 && !inboxPending()) {
      // The simulation's common case: nothing to run but the earliest waiter, once the step
      // has reached it. When that is this fiber, it runs on without entering the waiting set
      // or switching; when it is another, it takes this fiber's place at the top of the set
      // and runs next. Anything else (input, several due at once, a step that stopped short)
      // goes the general way, as if this fiber had waited in the set all along.
      Fiber* first = (waiting_.empty() || *timeout < firstDeadline_) ? self : waiting_[0];
      bool goOn;
      try {
        goOn = replay_->replay_step(first->deadline_);
      } catch (...) {
        // The fiber is not in the heap yet, so this just makes it Running again before the
        // exception leaves.
        stayRunning(self);
        throw;
      }
      if (inboxPending()) drainInbox();
      // The drained inbox may have queued fibers, first among them, so the shortcut holds only if
      // the ready queue is still empty and first still waits.
      if (goOn && readyHead_ == nullptr && first->state_ == Fiber::State::Waiting) {
        const TimePoint now = this->now();
        if (first == self) {
          if (now >= *timeout) {
            self->state_ = Fiber::State::Running;
            return;
          }
        } else if (waiting_[0] == first && now >= first->deadline_ && *timeout > now &&
                   !(waiting_.size() > 1 && waiting_[1]->deadline_ <= now) &&
                   !(waiting_.size() > 2 && waiting_[2]->deadline_ <= now)) {
          // Slots 1 and 2 are the root's children, so if neither is due, nothing else in the heap
          // is. Putting self in the root's place then takes one sift down instead of a removal and
          // an insertion.
          waiting_[0] = self;
          self->heapIndex_ = 0;
          first->heapIndex_ = SIZE_MAX;
          heapSiftDown(0);
          noteFirstDeadline();
          // Counts this fiber as blocked during the switch, as parkUnlessStopped does. The pending
          // count stays as it is, because first bypasses the ready queue.
          ++blockedCount_;
          switchTo(first);
          if (blockedCount_ > 0) --blockedCount_;
          self->state_ = Fiber::State::Running;
          return;
        }
      }
      afterLoneStep(self, goOn);
      return;
    }
    heapInsert(self);
  } else {
    // In no list from here on: without a deadline just a notify can bring it back.
    self->state_ = Fiber::State::Yielded;
  }
  try {
    // The suspending fiber does the looking itself, so its own deadline or a notify may queue it
    // before any switch has happened.
    stopped = waitForWork();
  } catch (...) {
    stayRunning(self);
    throw;
  }
  parkUnlessStopped(self, stopped);
}

// Undoes a suspension that did not go through, taking the fiber out of whichever list it had
// reached.
void Scheduler::Worker::stayRunning(Fiber* self) {
  detach(self);
  self->state_ = Fiber::State::Running;
}

void Scheduler::Worker::afterLoneStep(Fiber* self, bool goOn) {
  // As if it had waited in the set all along.
  if (self->state_ == Fiber::State::Waiting) heapInsert(self);
  // A wake-up drained during the step may already have queued the fiber. It then stays out of the
  // heap, or it would sit in two places.
  bool stopped;
  try {
    stopped = afterReplayStep(goOn);
  } catch (...) {
    stayRunning(self);
    throw;
  }
  parkUnlessStopped(self, stopped);
}

void Scheduler::Worker::parkUnlessStopped(Fiber* self, bool stopped) {
  if (stopped) {
    // replay stopped while the main fiber itself was suspending: it runs on
    stayRunning(self);
    return;
  }
  // Keeps runUntilShutdown from ending the worker while this fiber still waits for its wake-up.
  ++blockedCount_;
  Fiber* next = popReady();
  if (next != nullptr) {
    addPending(-1);
  } else {
    // Idle fibers are not counted as pending, so the count changes just for a ready one.
    next = popIdle();
  }
  if (next == nullptr) {
    try {
      // With no ready or idle fiber left, nobody would run the loop while this one is parked, so
      // the pool grows by one.
      next = createWorkerFiber();
    } catch (...) {
      --blockedCount_;
      stayRunning(self);
      throw;
    }
  }
  // The ready fiber may be this very one, when its wake-up came during waitForWork; it then runs
  // on without a switch.
  if (next != self) switchTo(next);
  // clear_tasks() may have set the count to zero while this fiber was parked, so it must not be
  // lowered below that.
  if (blockedCount_ > 0) --blockedCount_;
  self->state_ = Fiber::State::Running;
}

// Looks for work for just under a millisecond before the worker goes to sleep, checking its own
// count and trying to steal. Runs without mutex_; the caller checks again under the lock.
void Scheduler::Worker::spinForWork() {
  using namespace std::chrono;
  const auto start = system_clock::now();
  const int count = scheduler_->workerThreadCount_;
  while (system_clock::now() - start <= nanoseconds(999999)) {
    for (int i = 0; i < 256; ++i) {
      __asm__ __volatile__(
          "nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop;"
          "nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop;");
      if (pendingCount_.load(std::memory_order_relaxed) > 0) return;
    }
    uint64_t x = randomState_;
    // A xorshift step. Its state must not be zero, as it would then stay zero; the constructor
    // sets the lowest bit for that reason.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    randomState_ = x;
    if (count > 0) {
      Worker* victim = scheduler_->workerThreads_[x % static_cast<uint64_t>(count)];
      Task stolen;
      // steal() has released the victim's mutex before this worker locks its own, so no thread
      // holds two worker mutexes here.
      if (victim != this && victim->steal(stolen)) {
        mutex_.lock();
        try {
          tasks_->push(std::move(stolen));
        } catch (...) {
          mutex_.unlock();
          throw;
        }
        pendingCount_.fetch_add(1, std::memory_order_relaxed);
        mutex_.unlock();
        return;
      }
    }
    sched_yield();
  }
}

void Scheduler::Worker::clearQueues() {
  // Covers the ready fibers dropped below as well as the tasks that clear_tasks() has already
  // swapped out.
  pendingCount_.store(0, std::memory_order_relaxed);
  // The fibers given up here will not come back to lower it, and a leftover count would keep the
  // worker from ending.
  blockedCount_ = 0;
  // queued and time-waiting fibers are given up: parked for good, in no list
  while (Fiber* f = popReady()) f->state_ = Fiber::State::Yielded;
  while (!waiting_.empty()) {
    Fiber* f = waiting_[0];
    heapRemove(f);
    f->state_ = Fiber::State::Yielded;
  }
}

// ---------------------------------------------------------------------------
// Scheduler

Scheduler::Config Scheduler::Config::allCores() {
  Config c;
  c.workerThreadCount = static_cast<int>(Thread::numLogicalCPUs());
  return c;
}

Scheduler::Scheduler(const Config& config) : config_(config) {
  if (config_.allocator == nullptr) config_.allocator = Allocator::Default;
  if (config_.workerThreadCount < 0 || config_.workerThreadCount > 256) {
    ZELK_THROW("fiber scheduler: worker thread count must be 0 to 256, got", config_.workerThreadCount);
  }
  workerThreadCount_ = config_.workerThreadCount;
  // Has to be known before any worker is built, as each one copies it in its constructor.
  if (config_.replayController != nullptr) replayClock_ = config_.replayController->clockNs();
  if (workerThreadCount_ > 0 && !config_.workerThreadAffinityPolicy) {
    config_.workerThreadAffinityPolicy = Thread::Affinity::Policy::anyOf(
        Thread::Affinity::all(config_.allocator), config_.allocator);
  }
  // Minus one marks a slot with no spinning worker; worker indices start at 0.
  for (auto& s : spinningWorkers_) s.store(-1);
  singleThreadedWorkers_ = config_.allocator->make_object<BoundWorkers>(config_.allocator);
  int created = 0;
  try {
    for (; created < workerThreadCount_; ++created) {
      workerThreads_[created] = config_.allocator->make_object<Worker>(
          this, Worker::Mode::MultiThreaded, static_cast<uint32_t>(created));
    }
    // Threads start once all workers exist, because a spinning worker may pick any of them as a
    // victim.
    for (int i = 0; i < workerThreadCount_; ++i) workerThreads_[i]->start();
  } catch (...) {
    for (int i = created - 1; i >= 0; --i) {
      workerThreads_[i]->stop();
      config_.allocator->destroy_object(workerThreads_[i]);
    }
    config_.allocator->destroy_object(singleThreadedWorkers_);
    throw;
  }
}

Scheduler::~Scheduler() {
  {
    lock lk(singleThreadedWorkerMutex_);
    // Blocks until every bound thread has called unbind(). A thread that destroys the scheduler
    // while still bound would wait for itself.
    unbind_.wait(lk, [this] { return singleThreadedWorkers_->map.empty(); });
  }
  // All threads are stopped before any worker is destroyed, since one still running may try to
  // steal from the others.
  for (int i = workerThreadCount_ - 1; i >= 0; --i) workerThreads_[i]->stop();
  for (int i = workerThreadCount_ - 1; i >= 0; --i) {
    config_.allocator->destroy_object(workerThreads_[i]);
    workerThreads_[i] = nullptr;
  }
  config_.allocator->destroy_object(singleThreadedWorkers_);
}

Scheduler* Scheduler::get() { return t_boundScheduler; }
Scheduler*& Scheduler::boundSchedulerRef() noexcept { return t_boundScheduler; }

void Scheduler::bind() {
  // A thread has room for one binding, and the worker threads of a scheduler count as bound.
  if (t_boundScheduler != nullptr || tCurrentWorker != nullptr) {
    ZELK_THROW("this thread is already bound to a fiber scheduler");
  }
  auto worker = config_.allocator->make_owned<Worker>(this, Worker::Mode::SingleThreaded,
                                                      Worker::kSingleThreadedId);
  lock lk(singleThreadedWorkerMutex_);
  // Must run on the thread being bound: it makes that thread's stack the main fiber and sets
  // tCurrentWorker.
  worker->start();
  singleThreadedWorkers_->map.emplace(std::this_thread::get_id(), std::move(worker));
  t_boundScheduler = this;
}

void Scheduler::unbind() {
  Scheduler* s = t_boundScheduler;
  Worker* w = tCurrentWorker;
  if (s == nullptr || w == nullptr || w->mode_ != Worker::Mode::SingleThreaded) {
    ZELK_THROW("this thread is not bound to a fiber scheduler");
  }
  // The remaining work is run from here, and the worker is destroyed afterwards together with its
  // fiber stacks; called on one of those, it would free the stack it runs on.
  if (w->currentFiber_ != w->mainFiber_.get()) ZELK_THROW("unbind must be called from the main fiber");
  w->stop();
  Allocator::unique_ptr<Worker> owned;
  {
    lock lk(s->singleThreadedWorkerMutex_);
    auto it = s->singleThreadedWorkers_->map.find(std::this_thread::get_id());
    if (it != s->singleThreadedWorkers_->map.end()) {
      owned = std::move(it->second);
      s->singleThreadedWorkers_->map.erase(it);
    }
    // Destroyed under the lock and before the notify: the worker still uses the scheduler's
    // allocator, and a waiting destructor may go on as soon as the map is empty and the lock is
    // free.
    owned.reset();
    if (s->singleThreadedWorkers_->map.empty()) s->unbind_.notify_one();
  }
  t_boundScheduler = nullptr;
}

void Scheduler::enqueue(Task&& task) {
  if ((task.flags & Task::SameThread) == 0 && workerThreadCount_ > 0) {
    for (;;) {
      // Steps back to the slot announced last: after a worker took slot 4 the counter is 5, and 5
      // - 1 gives 4. Taking the entry out with exchange keeps two callers from picking the same
      // announcement.
      const unsigned int i = (nextSpinningWorkerIdx_.fetch_sub(1) - 1) % 8;
      const int spinning = spinningWorkers_[i].exchange(-1);
      Worker* candidate =
          spinning >= 0 ? workerThreads_[spinning]
                        : workerThreads_[nextEnqueueIndex_.fetch_add(1) % static_cast<unsigned>(workerThreadCount_)];
      // A busy worker is passed over, and the loop tries the next announced one or the next in
      // turn until a lock is free.
      if (candidate->mutex_.try_lock()) {
        candidate->enqueueAndUnlock(std::move(task));
        return;
      }
    }
  }
  Worker* w = tCurrentWorker;
  if (w == nullptr) return;  // no worker on this thread: dropped
  // enqueueAndUnlock() releases this lock.
  w->lockWork();
  w->enqueueAndUnlock(std::move(task));
}

// Speaks for the calling thread's worker alone. An inbox entry counts even though it may turn out
// to be void when drained.
bool Scheduler::has_work() const {
  Worker* w = tCurrentWorker;
  return w != nullptr && (w->pendingCount_.load(std::memory_order_relaxed) > 0 || w->inboxPending());
}

// Null when there is work to do now or when nobody waits with a deadline. The pointer refers into
// a fiber, so use it before anything else runs.
const TimePoint* Scheduler::next_timeout() const {
  Worker* w = tCurrentWorker;
  if (w == nullptr || w->pendingCount_.load(std::memory_order_relaxed) > 0 || w->waiting_.empty()) {
    return nullptr;
  }
  return &w->waiting_[0]->deadline_;
}

void Scheduler::clear_tasks() {
  Worker* w = tCurrentWorker;
  if (w == nullptr) return;
  // Starts empty and takes over the whole ring in the swap; the worker's ring then has no storage
  // and allocates again at the next push.
  Worker::TaskRing dropped(w->scheduler_->config_.allocator);
  w->lockWork();
  w->tasks_->swap(dropped);
  w->clearQueues();
  w->unlockWork();
  // the dropped callables are destroyed here, outside the lock
}

TimePoint Scheduler::slowTimeNow() const {
  // Under replay the controller's clock decides, so that timed waits follow simulated time.
  if (config_.replayController != nullptr) return config_.replayController->time_now();
  return std::chrono::system_clock::now();
}

}  // namespace fibers
