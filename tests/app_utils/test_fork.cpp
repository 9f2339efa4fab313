#include <app_utils/fork.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace forks = app_utils::fork;

namespace {

// Runs `child` in a forked child and returns its exit code (-1: it did not exit, or took longer
// than a generous bound, which a lock left taken would make it do).
template <class F>
int in_child(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  for (int i = 0; i < 20000; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

struct counted {
  static inline std::atomic<int> ended{0};
  ~counted() { ++ended; }
};

}  // namespace

// What the parent made is the parent's: a child that drops the last owner leaves it be, and
// ends what it made itself.
TEST(Fork, AChildEndsOnlyWhatItMade) {
  const auto before = forks::generation();
  auto parents = std::shared_ptr<counted>(new counted, forks::process_deleter{});
  EXPECT_EQ(in_child([&] {
              if (forks::generation() != before + 1) return 1;
              counted::ended = 0;
              parents.reset();
              if (counted::ended != 0) return 2;
              auto own = std::shared_ptr<counted>(new counted, forks::process_deleter{});
              own.reset();
              return counted::ended == 1 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(forks::generation(), before);
  counted::ended = 0;
  parents.reset();
  EXPECT_EQ(counted::ended, 1);
}

// A lock that another thread takes and lets go all the time is free in every child, and what a
// child does first has run before the child's own code.
TEST(Fork, ALockHeldAcrossIsFreeInTheChild) {
  static app_utils::mutex busy(app_utils::lock_rank::mock_registry);
  static std::atomic<int> children_told{0};
  forks::hold_across(busy, app_utils::lock_rank::mock_registry);
  forks::on_child([] { ++children_told; });
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done) {
      const app_utils::lock_guard held(busy);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(in_child([] {
                if (children_told != 1) return 1;
                if (!busy.try_lock()) return 2;
                busy.unlock();
                return 0;
              }),
              0)
        << "fork " << i;
  }
  done = true;
  taker.join();
  EXPECT_EQ(children_told, 0);  // the parent's own count is untouched
}
