// A C++ program's end with the libraries at work (tests/zelk/process_end_program.cpp): each way
// of ending, on both clocks, run several times as a child process. Each run must exit with 0
// and print no crash, sanitizer report, end warning or lost-link report: exit() used to destroy
// the record tables and other statics while a hub's read thread still decoded feed states.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

struct ran_t {
    int status = -1;  // as waitpid gives it
    bool timed_out = false;
    std::string output;  // standard output and error
};

// Runs the program with `args`, its standard output and error in one pipe; killed after `bound`.
ran_t run_program(const std::vector<std::string>& args, std::chrono::seconds bound) {
    ran_t r;
    int fds[2];
    if (::pipe(fds) != 0) {
        r.output = "pipe failed";
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PROCESS_END_PROGRAM));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, PROCESS_END_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        r.output = "posix_spawn failed: " + std::to_string(spawned);
        return r;
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every writer has closed: the program ended
        r.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// What a crash, a sanitizer or the end's own bound prints, and what a link's loops print when
// the end took their bench away first.
const char* const bad_texts[] = {
    "ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "terminate called",
    "pure virtual", "WARNING: at the process's end", "error on polling thread", "is not responding",
};

int runs() {
    const char* n = std::getenv("ZELK_PROCESS_END_RUNS");
    return n ? std::max(1, std::atoi(n)) : 4;
}

using case_t = std::tuple<const char*, bool>;  // the way of ending, track_real_time

class ProgramEnd : public ::testing::TestWithParam<case_t> {};

TEST_P(ProgramEnd, ExitsCleanly) {
    const auto [way, real_time] = GetParam();
    for (int i = 0; i < runs(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const auto r = run_program({way, real_time ? "true" : "false"}, std::chrono::seconds(120));
        EXPECT_FALSE(r.timed_out) << r.output;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << "status " << r.status << (WIFSIGNALED(r.status) ? " (signal " + std::to_string(WTERMSIG(r.status)) + ")" : "")
            << "\n" << r.output;
        for (const char* bad : bad_texts) EXPECT_EQ(r.output.find(bad), std::string::npos) << bad << " in:\n" << r.output;
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WaysAndClocks, ProgramEnd,
    ::testing::Combine(::testing::Values("global", "leaked", "exit", "exit_sleep", "exit_pull", "exit_callback"),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<case_t>& info) {
        return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_real_time" : "_simulated");
    });

}  // namespace
