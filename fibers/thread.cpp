/*
 * Starts threads, optionally pinned to chosen processors, and works out which processors each one
 * gets. An Affinity holds processor numbers, and a Policy maps a thread id to the Affinity for
 * that thread. A Thread keeps its affinity and function in a heap-allocated Impl, which the new
 * thread reads to restrict itself before it runs the function. At most one Thread object points at
 * an Impl, and join() frees it, so join before the object is destroyed or assigned over.
 */
#include "fibers/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unordered_set>

namespace fibers {
namespace {

struct CoreHash {
  size_t operator()(Thread::Core c) const noexcept { return c.index; }
};
using CoreSet = std::unordered_set<Thread::Core, CoreHash, std::equal_to<Thread::Core>,
                                   ContainerAllocator<Thread::Core>>;

class AnyOfPolicy final : public Thread::Affinity::Policy {
 public:
  explicit AnyOfPolicy(Thread::Affinity&& a) : affinity_(std::move(a)) {}
  Thread::Affinity affinityFor(uint32_t, Allocator* allocator) const override {
    return Thread::Affinity(affinity_, allocator);
  }

 private:
  Thread::Affinity affinity_;
};

class OneOfPolicy final : public Thread::Affinity::Policy {
 public:
  explicit OneOfPolicy(Thread::Affinity&& a) : affinity_(std::move(a)) {}
  Thread::Affinity affinityFor(uint32_t threadId, Allocator* allocator) const override {
    // The guard avoids a modulo by zero; the empty result leaves the thread unrestricted. With
    // cores {4, 6, 7}, thread 5 gets position 5 % 3 = 2, which is core 7.
    if (affinity_.count() == 0) return Thread::Affinity(allocator);
    return Thread::Affinity({affinity_[threadId % affinity_.count()]}, allocator);
  }

 private:
  Thread::Affinity affinity_;
};

}  // namespace

Thread::Affinity::Affinity(Allocator* allocator) : allocator_(allocator), cores_(allocator) {}

Thread::Affinity::Affinity(std::initializer_list<Core> cores, Allocator* allocator)
    : allocator_(allocator), cores_(allocator) {
  cores_.reserve(cores.size());
  for (Core c : cores) cores_.push_back(c);
}

Thread::Affinity::Affinity(const Cores& cores, Allocator* allocator)
    : allocator_(allocator), cores_(cores, allocator) {}

Thread::Affinity::Affinity(const Affinity& other, Allocator* allocator)
    : allocator_(allocator), cores_(other.cores_, allocator) {}

// The new object takes Allocator::Default, not the allocator of the source.
Thread::Affinity::Affinity(Affinity&& other)
    : allocator_(Allocator::Default), cores_(std::move(other.cores_), Allocator::Default) {}

Thread::Affinity Thread::Affinity::all(Allocator* allocator) {
  Affinity affinity(allocator);
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure the list is still empty, which a Thread takes as no restriction.
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return affinity;
  // The processors this thread may use, by their numbers: under `taskset -c 6,7` they are 6
  // and 7, not the first two of the machine.
  affinity.cores_.reserve(static_cast<size_t>(CPU_COUNT(&set)));
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) affinity.cores_.push_back(Core{static_cast<uint16_t>(i)});
  return affinity;
}

// Appends cores not yet listed, then sorts by index: {2, 3} plus {3, 1} skips 3, appends 1 and
// becomes {1, 2, 3}.
Thread::Affinity& Thread::Affinity::add(const Affinity& other) {
  CoreSet present(8, CoreHash{}, std::equal_to<Core>{}, ContainerAllocator<Core>(allocator_));
  for (Core c : cores_) present.insert(c);
  for (Core c : other.cores_) {
    if (present.count(c) == 0) cores_.push_back(c);
  }
  std::sort(cores_.begin(), cores_.end());
  return *this;
}

Thread::Affinity& Thread::Affinity::remove(const Affinity& other) {
  CoreSet gone(8, CoreHash{}, std::equal_to<Core>{}, ContainerAllocator<Core>(allocator_));
  for (Core c : other.cores_) gone.insert(c);
  // The kept cores are packed at the front and resize() drops the tail. Removing every core leaves
  // an empty list, which means unrestricted, not "no processor".
  Core* end = std::remove_if(cores_.begin(), cores_.end(), [&](Core c) { return gone.count(c) != 0; });
  cores_.resize(static_cast<size_t>(end - cores_.begin()));
  std::sort(cores_.begin(), cores_.end());
  return *this;
}

std::shared_ptr<Thread::Affinity::Policy> Thread::Affinity::Policy::anyOf(Affinity&& affinity,
                                                                          Allocator* allocator) {
  return allocator->make_shared<AnyOfPolicy>(std::move(affinity));
}

std::shared_ptr<Thread::Affinity::Policy> Thread::Affinity::Policy::oneOf(Affinity&& affinity,
                                                                          Allocator* allocator) {
  return allocator->make_shared<OneOfPolicy>(std::move(affinity));
}

// Lives on the heap so that the running thread's pointer to it stays valid when the Thread object
// is moved.
struct Thread::Impl {
  Impl(Affinity&& a, std::function<void()>&& f) : affinity(std::move(a)), func(std::move(f)) {}
  Affinity affinity;
  std::function<void()> func;
  std::thread thread;
};

Thread::Thread(Affinity&& affinity, std::function<void()>&& func)
    : impl_(new Impl(std::move(affinity), std::move(func))) {
  Impl* impl = impl_;
  // std::thread throws if the system cannot start a thread. The destructor does not run for an
  // object whose constructor threw, so the Impl is freed here.
  try {
    impl->thread = std::thread([impl] {
      if (impl->affinity.count() > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < impl->affinity.count(); ++i) {
          const unsigned idx = impl->affinity[i].index;
          // A Core index can reach 65535, more than cpu_set_t holds, so larger numbers are
          // skipped.
          if (idx < CPU_SETSIZE) CPU_SET(idx, &set);
        }
        // a refused affinity leaves the thread unrestricted
        (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
      }
      impl->func();
    });
  } catch (...) {
    delete impl_;
    impl_ = nullptr;
    throw;
  }
}

Thread::Thread(Thread&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

// The target must be empty or already joined: deleting an Impl whose std::thread is still joinable
// calls std::terminate.
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

Thread::~Thread() = default;

void Thread::join() {
  if (impl_ == nullptr) return;
  // The Impl may go only once the thread has ended, because the thread reads affinity and func
  // from it. Clearing the pointer makes a second join() a no-op.
  if (impl_->thread.joinable()) impl_->thread.join();
  delete impl_;
  impl_ = nullptr;
}

void Thread::setName(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  (void)pthread_setname_np(pthread_self(), buffer);
}

unsigned int Thread::numLogicalCPUs() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, reported as one processor. The count covers online processors,
  // even those outside the caller's affinity mask.
  return n > 0 ? static_cast<unsigned int>(n) : 1u;
}

}  // namespace fibers
