/*
 * Checks a buffer of fixed capacity that, once full, overwrites its oldest element. The tests
 * build buffers by appending values in order and compare contents oldest first, while the index
 * checks look at the storage slots underneath. Error cases compare message text with the location
 * cut off, so they do not depend on where the throw sits.
 */
#include <app_utils/circular_vector.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<int> items(const circular_vector_t<int>& v) { return {v.begin(), v.end()}; }

circular_vector_t<int> filled(std::size_t capacity, const std::vector<int>& values) {
  circular_vector_t<int> v(capacity);
  for (int x : values) v.emplace_back(x);
  return v;
}

// Exceptions of other types pass through and fail the test. The fallback text matches no expected
// message, so an action that does not throw fails its comparison.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const app_utils::Exception& e) {
    return std::string(app_utils::stripTrace(e.what()));
  }
  return "<no exception>";
}

}  // namespace

TEST(CircularVector, WrapAround) {
  struct Case {
    std::size_t capacity;
    std::vector<int> added;
    std::vector<int> items;
    // Storage slots of the oldest and newest element. Both are 0 for an empty buffer and for one
    // element in slot 0, so only the size tells these apart.
    std::size_t first, last;
    bool vector_view;  // as_vector allowed
  };
  // With capacity 3, adding 4 after 1, 2, 3 overwrites slot 0: storage is 4, 2, 3, the oldest is
  // in slot 1 and the newest in slot 0. After 6 the storage is 4, 5, 6 with the oldest back in
  // slot 0, so the vector view is allowed again.
  const std::vector<Case> cases{
      {3, {}, {}, 0, 0, true},
      {3, {1, 2}, {1, 2}, 0, 1, true},
      {3, {1, 2, 3}, {1, 2, 3}, 0, 2, true},
      {3, {1, 2, 3, 4}, {2, 3, 4}, 1, 0, false},
      {3, {1, 2, 3, 4, 5}, {3, 4, 5}, 2, 1, false},
      {3, {1, 2, 3, 4, 5, 6}, {4, 5, 6}, 0, 2, true},
      {1, {1, 2, 3}, {3}, 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto v = filled(c.capacity, c.added);
    EXPECT_EQ(items(v), c.items) << c.added.size();
    EXPECT_EQ(v.size(), c.items.size());
    EXPECT_EQ(v.first_index(), c.first);
    EXPECT_EQ(v.last_index(), c.last);
    for (std::size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(v[i], c.items[i]);
    if (!c.items.empty()) {
      EXPECT_EQ(v.back(), c.items.back());
    }
    if (c.vector_view) {
      EXPECT_EQ(v.as_vector(), c.items);
    } else {
      EXPECT_EQ(messageOf([&] { v.as_vector(); }),
                "\n circular vector cannot be interpreted as a vector once it started wrapping "
                "around");
    }
  }
}

TEST(CircularVector, Errors) {
  auto v = filled(3, {});
  EXPECT_EQ(messageOf([&] { v.back(); }), "\n empty buffer");
  const auto& cv = v;
  EXPECT_EQ(messageOf([&] { cv.back(); }), "\n empty buffer");
  v.emplace_back(1);
  EXPECT_EQ(messageOf([&] { *v.end(); }), "\n out of range access");
  // Index 1 lies within the capacity of 3 but past the single element: the bound is the size.
  EXPECT_EQ(messageOf([&] { v.at(1); }), "\n out of range access");
  v.clear();
  EXPECT_EQ(v.capacity(), 3u);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(messageOf([&] { v.back(); }), "\n empty buffer");
  EXPECT_THROW(circular_vector_t<int>(0), app_utils::Exception);
  // A default-constructed buffer refuses elements until reset gives it a capacity.
  circular_vector_t<int> unconfigured;
  EXPECT_THROW(unconfigured.emplace_back(1), app_utils::Exception);
  unconfigured.reset(2);
  unconfigured.emplace_back(1);
  EXPECT_EQ(unconfigured.back(), 1);
}

TEST(CircularVector, Equality) {
  EXPECT_EQ(filled(3, {4, 5, 6}), filled(5, {4, 5, 6}));
  // The right side wraps: 4 replaces 3 in slot 0, so its logical order is 5, 6, 4.
  EXPECT_FALSE(filled(3, {4, 5, 6}) == filled(3, {3, 5, 6, 4}));  // same storage, other first
  EXPECT_FALSE(filled(3, {4, 5}) == filled(3, {4, 5, 6}));
}

TEST(CircularVector, OverwritesWithoutGrowing) {
  circular_vector_t<std::string> v(2);
  v.emplace_back("a");
  v.emplace_back(3, 'b');
  // Taken before the buffer wraps, because as_vector throws while the oldest element is not in
  // slot 0. The next such moment is after "d", when both slots have been overwritten.
  const auto* storage = v.as_vector().data();
  v.push_back(std::string("c"));
  EXPECT_EQ(&v[1], &v.back());
  EXPECT_EQ(v.back(), "c");
  v.emplace_back("d");
  EXPECT_EQ(v.as_vector().data(), storage);
  EXPECT_EQ(v.as_vector(), (std::vector<std::string>{"c", "d"}));
}

// A new capacity whose storage cannot be had (here more than a vector can hold, as a size_t
// from a script can ask) leaves the buffer as it was: its capacity, its order, its elements.
TEST(CircularVector, AResetThatCannotBeHadLeavesTheBufferAsItWas) {
  auto v = filled(3, {1, 2, 3, 4});
  for (const std::size_t capacity : {std::vector<int>().max_size() + 1, std::size_t(-1)}) {
    EXPECT_THROW(v.reset(capacity), std::length_error) << capacity;
    EXPECT_EQ(v.capacity(), 3u);
    EXPECT_EQ(items(v), (std::vector<int>{2, 3, 4}));
    // The oldest element still sits in slot 1, so the elements were not even moved to new slots.
    EXPECT_EQ(v.first_index(), 1u);
  }
  EXPECT_THROW(v.reset(0), app_utils::Exception);
  EXPECT_EQ(items(v), (std::vector<int>{2, 3, 4}));
  // The buffer still works after the refused resets: 5 overwrites 2 in slot 1.
  v.emplace_back(5);
  EXPECT_EQ(items(v), (std::vector<int>{3, 4, 5}));
}
