// Memory for the fiber scheduler: an allocator interface, the default allocator
// (plain, aligned and page-mapped with guard pages), typed helpers, an adaptor for
// standard containers, a small vector and a counting wrapper.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace fibers {

// The values index the statistics array of TrackedAllocator, so they must stay dense and start at
// zero.
enum class MemoryPurpose : uint8_t {
  Unspecified = 0,
  FiberStack = 1,
  Object = 2,
  Vector = 3,
  List = 4,
  Container = 5,
};
// Must grow with the enum: the tracker takes purposes modulo this count, so a value left out of it
// would be booked under another purpose.
inline constexpr size_t kMemoryPurposeCount = 6;

// Describes a block both when it is allocated and when it is given back; the default allocator
// derives the memory layout from these fields.
struct MemoryRequest {
  size_t size = 0;
  size_t alignment = 0;  // 0 and 1 both mean none
  bool guarded = false;  // inaccessible pages below and above the block
  MemoryPurpose purpose = MemoryPurpose::Unspecified;
};

// Keep the request with the pointer: deallocate finds the real start of the memory from its size,
// alignment and guarded flag.
struct MemoryBlock {
  void* ptr = nullptr;
  MemoryRequest request;
};

// Page size of the machine, read once at start-up.
size_t pageSize();

class Allocator {
 public:
  // The process-wide default allocator; valid from static initialisation to exit.
  static Allocator* Default;

  virtual ~Allocator() = default;
  // Never returns a null pointer for a non-empty request: failure throws std::bad_alloc.
  virtual MemoryBlock allocate(const MemoryRequest& request) = 0;
  virtual void deallocate(const MemoryBlock& block) = 0;

  // Destroys count objects and rebuilds their request from T. The pointer must therefore have the
  // type the memory was requested for: a base pointer with another size would describe a different
  // block.
  struct Deleter {
    Allocator* allocator = nullptr;
    size_t count = 1;
    template <typename T>
    void operator()(T* p) const {
      if (p == nullptr) return;
      for (size_t i = 0; i < count; ++i) p[i].~T();
      allocator->deallocate(MemoryBlock{
          const_cast<std::remove_cv_t<T>*>(p),
          MemoryRequest{count * sizeof(T), alignof(T), false, MemoryPurpose::Object}});
    }
  };

  template <typename T>
  using unique_ptr = std::unique_ptr<T, Deleter>;

  // Gives the memory back if the constructor throws, so a failed call leaves nothing allocated.
  template <typename T, typename... Args>
  T* make_object(Args&&... args) {
    const MemoryRequest req{sizeof(T), alignof(T), false, MemoryPurpose::Object};
    MemoryBlock block = allocate(req);
    try {
      return new (block.ptr) T(std::forward<Args>(args)...);
    } catch (...) {
      deallocate(block);
      throw;
    }
  }

  // Goes through Deleter so that the request matches the one make_object used; a null pointer is
  // ignored.
  template <typename T>
  void destroy_object(T* p) {
    Deleter{this, 1}(p);
  }

  template <typename T, typename... Args>
  unique_ptr<T> make_owned(Args&&... args) {
    return unique_ptr<T>(make_object<T>(std::forward<Args>(args)...), Deleter{this, 1});
  }

  // The object and the control block are separate allocations; just the object comes from this
  // allocator.
  template <typename T, typename... Args>
  std::shared_ptr<T> make_shared(Args&&... args) {
    // on failure to allocate its control block shared_ptr runs the deleter itself
    return std::shared_ptr<T>(make_object<T>(std::forward<Args>(args)...), Deleter{this, 1});
  }
};

// Lets standard containers take their memory from a fibers::Allocator.
template <typename T>
class ContainerAllocator {
 public:
  using value_type = T;

  // Implicit, so a container can be handed a plain Allocator pointer where it expects its
  // allocator.
  ContainerAllocator(Allocator* allocator = Allocator::Default) noexcept : allocator_(allocator) {}
  // Containers rebind to their node type through this; the copy keeps using the same underlying
  // allocator.
  template <typename U>
  ContainerAllocator(const ContainerAllocator<U>& other) noexcept : allocator_(other.allocator()) {}

  T* allocate(size_t n) {
    return static_cast<T*>(allocator_->allocate(request(n)).ptr);
  }
  // Builds the request again from n, so n must be the count passed to allocate.
  void deallocate(T* p, size_t n) noexcept { allocator_->deallocate(MemoryBlock{p, request(n)}); }

  Allocator* allocator() const noexcept { return allocator_; }

  // Equal means that memory taken through one can be returned through the other, which containers
  // check before they take over each other's storage.
  template <typename U>
  bool operator==(const ContainerAllocator<U>& o) const noexcept {
    return allocator_ == o.allocator();
  }

 private:
  static MemoryRequest request(size_t n) {
    // Guards the multiplication below: without it a huge n would wrap to a small size and the
    // container would write past the block.
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return MemoryRequest{n * sizeof(T), alignof(T), false, MemoryPurpose::Container};
  }
  Allocator* allocator_;
};

// Counts live blocks and bytes per purpose, then forwards to the wrapped allocator.
class TrackedAllocator final : public Allocator {
 public:
  // These are live figures: they fall again on deallocation and do not record totals or peaks.
  struct UsageStats {
    size_t liveAllocations = 0;
    size_t liveBytes = 0;
  };

  explicit TrackedAllocator(Allocator* wrapped) : wrapped_(wrapped) {}

  MemoryBlock allocate(const MemoryRequest& request) override;
  void deallocate(const MemoryBlock& block) override;

  UsageStats usage(MemoryPurpose purpose) const;

 private:
  Allocator* wrapped_;
  mutable std::mutex mutex_;
  std::array<UsageStats, kMemoryPurposeCount> stats_{};
};

namespace containers {

// A growable array with room for N elements inside the object.
template <typename T, size_t N>
class vector {
 public:
  explicit vector(Allocator* allocator = Allocator::Default) : allocator_(allocator) {}

  // Reserves first, so the copies are built without moving any element again.
  vector(const vector& other, Allocator* allocator) : allocator_(allocator) {
    reserve(other.count_);
    for (const T& v : other) push_back(v);
  }
  vector(const vector& other) : vector(other, other.allocator_) {}

  // Moves element by element even when the source has an outside block, since inline elements
  // cannot change owner. The source ends up empty but keeps its own storage.
  vector(vector&& other, Allocator* allocator = Allocator::Default) : allocator_(allocator) {
    reserve(other.count_);
    for (T& v : other) emplace_back(std::move(v));
    other.clear();
  }

  vector& operator=(const vector& other) {
    if (this != &other) {
      clear();
      reserve(other.count_);
      for (const T& v : other) push_back(v);
    }
    return *this;
  }
  // Keeps this vector's allocator and storage and moves just the elements, so pointers into the
  // source do not carry over.
  vector& operator=(vector&& other) {
    if (this != &other) {
      clear();
      reserve(other.count_);
      for (T& v : other) emplace_back(std::move(v));
      other.clear();
    }
    return *this;
  }

  ~vector() {
    clear();
    releaseOutside();
  }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (count_ == capacity_) {
      // build the element first: args may refer into this vector
      T tmp(std::forward<Args>(args)...);
      reserve(count_ + 1);
      T* p = new (elements_ + count_) T(std::move(tmp));
      ++count_;
      return *p;
    }
    T* p = new (elements_ + count_) T(std::forward<Args>(args)...);
    ++count_;
    return *p;
  }

  // Needs a non-empty vector: at zero the count would wrap.
  void pop_back() {
    --count_;
    elements_[count_].~T();
  }

  void resize(size_t n) {
    if (n > count_) {
      reserve(n);
      for (; count_ < n; ++count_) new (elements_ + count_) T();
    } else {
      while (count_ > n) pop_back();
    }
  }

  // Capacity becomes twice the requested size, but at least 8: reserve(3) beyond the inline room
  // gives 8, reserve(5) gives 10. All pointers and references to elements become invalid.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    const size_t cap = std::max(2 * n, size_t{8});
    if (cap > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    MemoryBlock block =
        allocator_->allocate(MemoryRequest{cap * sizeof(T), alignof(T), false, MemoryPurpose::Vector});
    T* fresh = static_cast<T*>(block.ptr);
    for (size_t i = 0; i < count_; ++i) {
      // Each element is moved and its old copy destroyed at once, so the old storage holds no live
      // objects when it is released.
      new (fresh + i) T(std::move(elements_[i]));
      elements_[i].~T();
    }
    releaseOutside();
    outside_ = block;
    elements_ = fresh;
    capacity_ = cap;
  }

  void clear() {
    while (count_ > 0) pop_back();
  }

  size_t size() const { return count_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  T& operator[](size_t i) { return elements_[i]; }
  const T& operator[](size_t i) const { return elements_[i]; }
  // Needs a non-empty vector; there is no check.
  T& back() { return elements_[count_ - 1]; }
  const T& back() const { return elements_[count_ - 1]; }
  T* begin() { return elements_; }
  T* end() { return elements_ + count_; }
  const T* begin() const { return elements_; }
  const T* end() const { return elements_ + count_; }
  T* data() { return elements_; }
  Allocator* allocator() const { return allocator_; }
  bool usesInlineStorage() const { return outside_.ptr == nullptr; }

 private:
  void releaseOutside() {
    if (outside_.ptr != nullptr) {
      allocator_->deallocate(outside_);
      outside_ = MemoryBlock{};
    }
  }

  Allocator* allocator_;
  size_t count_ = 0;
  size_t capacity_ = N;
  alignas(T) unsigned char inline_[N * sizeof(T)];
  // Points into the object itself until the first growth, which is why copies and moves must
  // transfer elements rather than this pointer.
  T* elements_ = reinterpret_cast<T*>(inline_);
  // A null pointer here means the elements still live inline, so there is nothing to give back.
  MemoryBlock outside_{};
};

}  // namespace containers
}  // namespace fibers
