// Worker threads with processor affinity, for the scheduler's optional worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

#include "fibers/memory.hpp"

namespace fibers {

class Thread {
 public:
  // One processor, by its position in the process's processor set.
  struct Core {
    uint16_t index = 0;
    friend bool operator==(Core a, Core b) { return a.index == b.index; }
    friend bool operator<(Core a, Core b) { return a.index < b.index; }
  };

  // An ordered list of cores; empty means no restriction.
  class Affinity {
   public:
    using Cores = containers::vector<Core, 32>;

    explicit Affinity(Allocator* allocator = Allocator::Default);
    Affinity(std::initializer_list<Core> cores, Allocator* allocator = Allocator::Default);
    Affinity(const Cores& cores, Allocator* allocator = Allocator::Default);
    Affinity(const Affinity& other, Allocator* allocator = Allocator::Default);
    Affinity(Affinity&& other);

    // Cores 0..n-1 for the n processors the calling thread may run on; empty on failure.
    static Affinity all(Allocator* allocator = Allocator::Default);

    size_t count() const { return cores_.size(); }
    Core operator[](size_t i) const { return cores_[i]; }
    Affinity& add(const Affinity& other);
    Affinity& remove(const Affinity& other);

    class Policy {
     public:
      virtual ~Policy() = default;
      virtual Affinity affinityFor(uint32_t threadId, Allocator* allocator) const = 0;

      // Every thread gets the whole affinity.
      static std::shared_ptr<Policy> anyOf(Affinity&& affinity,
                                           Allocator* allocator = Allocator::Default);
      // Thread i gets the single core at position i modulo the core count.
      static std::shared_ptr<Policy> oneOf(Affinity&& affinity,
                                           Allocator* allocator = Allocator::Default);
    };

   private:
    Allocator* allocator_;
    Cores cores_;
  };

  Thread() = default;
  Thread(Affinity&& affinity, std::function<void()>&& func);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  // Neither joins nor detaches: call join() first.
  ~Thread();

  void join();

  // Names the calling thread (printf-style); names over 15 characters are refused by Linux.
  static void setName(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static unsigned int numLogicalCPUs();

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace fibers
