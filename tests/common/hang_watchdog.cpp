// Linked into every GoogleTest executable: a test that runs longer than
// ZELK_TEST_HANG_SECONDS (280 when unset; the ctest presets set it below their own time-out)
// ends with its name and the backtrace of every thread instead of being killed silently by
// ctest, or of waiting forever when run by hand. No thread of its own (tests count threads):
// an alarm, re-armed as each test starts, whose handler lets gdb print the backtraces when
// there is one, then aborts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char g_test_name[512];
unsigned g_limit_s = 280;

void say(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe only: getpid, write, fork, dup2, execvp, waitpid, abort.
void on_alarm(int) {
  // This process's id (a death test's child is another process than the one that started).
  char pid[16];
  char* p = pid + sizeof pid;
  *--p = '\0';
  for (long v = ::getpid(); p == pid + sizeof pid - 1 || v > 0; v /= 10) *--p = static_cast<char>('0' + v % 10);
  say("\n*** hang: ");
  say(g_test_name);
  say(" still runs after ZELK_TEST_HANG_SECONDS; the backtraces of its threads follow\n");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const char* argv[] = {"gdb", "-batch", "-nx", "-p", p, "-ex", "thread apply all bt", nullptr};
    ::execvp("gdb", const_cast<char* const*>(argv));
    say("*** no gdb to print them\n");
    ::_exit(127);
  }
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::abort();
}

class watchdog_t : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    std::strncpy(g_test_name, name.c_str(), sizeof g_test_name - 1);
    ::alarm(g_limit_s);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }
};

const bool g_installed = [] {
  if (const char* s = std::getenv("ZELK_TEST_HANG_SECONDS")) {
    const long v = std::strtol(s, nullptr, 10);
    if (v >= 0) g_limit_s = static_cast<unsigned>(v);  // 0: no watchdog
  }
  if (g_limit_s == 0) return false;
  // gdb attaches as a child of this process (where ptrace is restricted to ancestors).
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::testing::UnitTest::GetInstance()->listeners().Append(new watchdog_t);
  return true;
}();

}  // namespace
