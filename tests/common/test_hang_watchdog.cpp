// A test that hangs ends with its name and the backtraces of its threads, not silently at
// ctest's time-out (nor never, run by hand).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

[[gnu::noinline]] void blocks_here_for_good() {
  for (;;) ::pause();
}

bool have_gdb() { return std::system("gdb --version >/dev/null 2>&1") == 0; }

TEST(HangWatchdog, AHungTestEndsWithTheBacktracesOfItsThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The watchdog's alarm, brought forward from ZELK_TEST_HANG_SECONDS. (A death test's child
  // tells its listeners nothing, so the test's name is not known there.)
  const std::string shown =
      std::string("hang: .*still runs after ZELK_TEST_HANG_SECONDS") + (have_gdb() ? ".*blocks_here_for_good" : "");
  EXPECT_DEATH(
      {
        ::alarm(1);
        blocks_here_for_good();
      },
      shown);
}

}  // namespace
