// app_utils/circular_vector.hpp
//   circular_vector_t<T>(capacity): fixed-capacity ring buffer, oldest element first.
//   emplace_back, back, size, empty, capacity, operator[] (unchecked), at, begin/end,
//   as_vector (only before wrapping), clear, reset(capacity), operator==,
//   first_index(), last_index()
#pragma once

#include <app_utils/exception.hpp>

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

// Keeps the latest elements in a vector that grows to a set capacity and then reuses its slots.
// Until it is full, emplace_back appends; after that it overwrites the oldest slot and moves the
// start index on. Reads go through operator[], which turns an age position into a slot, and the
// iterators hold such positions rather than addresses. A default-built buffer needs reset before
// its first element.
template <class T>
class circular_vector_t {
 public:
  template <class Owner, class Ref>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = Ref;

    basic_iterator() = default;
    basic_iterator(Owner* owner, std::size_t pos) : m_owner(owner), m_pos(pos) {}

    Ref operator*() const {
      // The bound is read from the owner at each dereference, so an iterator left past the end
      // after clear() throws here.
      if (m_owner == nullptr || m_pos >= m_owner->size()) ZELK_THROW("out of range access");
      return (*m_owner)[m_pos];
    }
    auto operator->() const { return &**this; }
    basic_iterator& operator++() {
      ++m_pos;
      return *this;
    }
    basic_iterator operator++(int) {
      auto copy = *this;
      ++m_pos;
      return copy;
    }
    // Compares positions alone, so both iterators must come from the same buffer.
    bool operator==(const basic_iterator& o) const { return m_pos == o.m_pos; }
    std::size_t position() const { return m_pos; }

   private:
    Owner* m_owner = nullptr;
    std::size_t m_pos = 0;
  };
  using iterator = basic_iterator<circular_vector_t, T&>;
  using const_iterator = basic_iterator<const circular_vector_t, const T&>;
  using value_type = T;

  // An unconfigured buffer; reset() gives it a capacity.
  circular_vector_t() = default;
  explicit circular_vector_t(std::size_t capacity) { reset(capacity); }

  // Empties the buffer and gives it a new capacity (at least 1). The new storage is had first:
  // a capacity that cannot be had (std::length_error, std::bad_alloc) leaves the buffer as it was.
  void reset(std::size_t capacity) {
    if (capacity == 0) ZELK_THROW("circular vector capacity must be at least 1");
    std::vector<T> storage;
    storage.reserve(capacity);
    m_storage = std::move(storage);
    m_capacity = capacity;
    m_first = 0;
    m_last = 0;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (m_storage.size() < m_capacity) {
      m_storage.emplace_back(std::forward<Args>(args)...);
      m_last = m_storage.size() - 1;
      return m_storage.back();
    }
    // A capacity of 0 also fails the size test above and must be stopped before the modulo below.
    if (m_capacity == 0) ZELK_THROW("circular vector has no capacity");
    const std::size_t next = (m_last + 1) % m_capacity;
    // The new value is complete before the old one is replaced, so the arguments may refer to the
    // element being overwritten.
    m_storage[next] = T(std::forward<Args>(args)...);
    m_last = next;
    // With capacity 3, the fourth element lands in slot 0, where the oldest was, so the start
    // moves to 1.
    if (m_last == m_first) m_first = (m_last + 1) % m_capacity;
    return m_storage[m_last];
  }
  T& push_back(const T& value) { return emplace_back(value); }
  T& push_back(T&& value) { return emplace_back(std::move(value)); }

  T& back() {
    if (m_storage.empty()) ZELK_THROW("empty buffer");
    return m_storage[m_last];
  }
  const T& back() const {
    if (m_storage.empty()) ZELK_THROW("empty buffer");
    return m_storage[m_last];
  }

  std::size_t size() const noexcept {
    if (m_storage.empty()) return 0;
    // Unsigned wraparound cancels out: first 1, last 0 and three slots give 0 - 1 + 1 + 3 = 3.
    return m_last >= m_first ? m_last - m_first + 1 : m_last - m_first + 1 + m_storage.size();
  }
  bool empty() const noexcept { return m_storage.empty(); }
  std::size_t capacity() const noexcept { return m_capacity; }
  std::size_t first_index() const noexcept { return m_first; }
  std::size_t last_index() const noexcept { return m_last; }

  // Position 0 is the oldest element; unchecked.
  T& operator[](std::size_t i) { return m_storage[(m_first + i) % m_capacity]; }
  const T& operator[](std::size_t i) const { return m_storage[(m_first + i) % m_capacity]; }
  T& at(std::size_t i) {
    if (i >= size()) ZELK_THROW("out of range access");
    return (*this)[i];
  }
  const T& at(std::size_t i) const {
    if (i >= size()) ZELK_THROW("out of range access");
    return (*this)[i];
  }

  iterator begin() { return iterator(this, 0); }
  // The end is fixed at this call; elements appended later lie beyond it.
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // The storage itself; its order is age order only until the buffer wraps.
  const std::vector<T>& as_vector() const {
    // With capacity 3 this throws after the fourth and fifth elements; the sixth brings the start
    // back to 0, and slot order is age order again.
    if (m_last < m_first) {
      ZELK_THROW(
          "circular vector cannot be interpreted as a vector once it started wrapping around");
    }
    return m_storage;
  }

  void clear() {
    // The capacity stays, so the buffer can be filled again without reset().
    m_storage.clear();
    m_first = 0;
    m_last = 0;
  }

  friend bool operator==(const circular_vector_t& a, const circular_vector_t& b) {
    // The start index counts: slots 4, 2, 3 read as 2, 3, 4 from slot 1 but as 4, 2, 3 from slot
    // 0.
    return a.m_first == b.m_first && a.m_storage == b.m_storage;
  }

 private:
  // Kept apart from the vector's own capacity, since reserve() may allocate more than asked.
  std::size_t m_capacity = 0;
  std::size_t m_first = 0;
  // Slot of the newest element; it is also 0 when the buffer is empty, so emptiness is read from
  // the storage.
  std::size_t m_last = 0;
  std::vector<T> m_storage;
};
