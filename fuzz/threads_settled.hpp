// A simulation's carrier threads are detached: when an input returns, the last one may still be
// ending, running its thread-local destructors. A leak check at that moment (libFuzzer makes one
// after an input whose allocations and frees differ) misses what only that ending frees, glibc's
// record of the thread's thread-local destructors, and reports it as leaked. An input that
// holds a ThreadsSettled until it returns waits until the process has no more threads than it
// had when the input began, so the check sees a settled process.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fuzz {

// The process's thread count (num_threads, the 20th field of /proc/self/stat), or -1.
inline int live_threads() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The name field may hold spaces and parentheses: the fields that follow start after the last ')'.
  const char* p = std::strrchr(text, ')');
  if (!p) return -1;
  int count = -1;
  // state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime,
  // stime, cutime, cstime, priority, nice, num_threads
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %d", &count) != 1)
    return -1;
  return count;
}

class ThreadsSettled {
 public:
  ThreadsSettled() : m_before(live_threads()) {}
  ThreadsSettled(const ThreadsSettled&) = delete;
  ThreadsSettled& operator=(const ThreadsSettled&) = delete;
  // A thread the libraries keep for the whole process (started by this input) is not waited for
  // beyond the bound.
  ~ThreadsSettled() {
    if (m_before < 0) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (live_threads() > m_before && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  int m_before;
};

}  // namespace fuzz
