// For tests of code that must refuse what is no regular file without blocking on it or
// reading it without end:
//   FifoReleaser(path)   lets go of a reader the code under test leaves waiting in a FIFO's
//                        open, and counts them
//   AddressSpaceBound    a read without end throws std::bad_alloc instead of taking the
//                        machine's memory (not under the sanitizers, which reserve more)
//   OpenWatch(path)      whether anyone opened a file system entry while it watched
//   unblocked(call, fifo)  runs a call that must not block on a FIFO; false, and the call let
//                        go, when it is still blocked after a hang guard
#pragma once

#include "fibers/sanitizers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zelk_test {

// Opens the write end of a FIFO whenever a reader waits in its open: a reader that should never
// have opened it is counted and let go (it reads the end of the file) instead of blocking the
// test for good.
class FifoReleaser {
 public:
  explicit FifoReleaser(std::string path) : m_path(std::move(path)), m_thread([this] { run(); }) {}
  ~FifoReleaser() {
    m_stop = true;
    m_thread.join();
  }
  FifoReleaser(const FifoReleaser&) = delete;
  FifoReleaser& operator=(const FifoReleaser&) = delete;
  int readers() const { return m_readers; }

 private:
  void run() {
    using namespace std::chrono_literals;
    while (!m_stop) {
      // Without a reader a non-blocking open for writing fails at once (ENXIO).
      const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ++m_readers;
        ::close(fd);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::string m_path;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_readers{0};
  std::thread m_thread;
};

// Address space for a read without end to fill: it then throws instead of taking the machine's
// memory. The sanitizers reserve more than any such bound and go without.
class AddressSpaceBound {
 public:
  AddressSpaceBound() {
    ::getrlimit(RLIMIT_AS, &m_before);
    if (FIBERS_ASAN || FIBERS_TSAN) return;
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t used = 0;
    while (std::getline(status, line))
      if (line.starts_with("VmSize:")) used = std::stoull(line.substr(7)) * 1024;
    rlimit bound = m_before;
    bound.rlim_cur = std::min<rlim_t>(used + (rlim_t{1} << 30), m_before.rlim_max);
    ::setrlimit(RLIMIT_AS, &bound);
  }
  AddressSpaceBound(const AddressSpaceBound&) = delete;
  AddressSpaceBound& operator=(const AddressSpaceBound&) = delete;
  ~AddressSpaceBound() { ::setrlimit(RLIMIT_AS, &m_before); }

 private:
  rlimit m_before{};
};

// Whether the entry at `path` (a symbolic link followed) was opened, by anyone, since the watch
// began: the kernel reports every open of it, also one that did not block.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd >= 0) m_watch = ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (m_fd >= 0) ::close(m_fd);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return m_watch >= 0; }
  bool opened() {
    alignas(inotify_event) char events[4096];
    if (::read(m_fd, events, sizeof events) > 0) m_opened = true;
    return m_opened;
  }

 private:
  int m_fd;
  int m_watch = -1;
  bool m_opened = false;
};

// Runs `call` on a thread of its own. A call still blocked after `guard` (the hang the test
// guards against: a FIFO's open waiting for its other end; never a measure of speed) is let go
// by opening the FIFO at both ends until it returns, and false comes back. SIGPIPE is ignored
// meanwhile: a writer let go may meet a closed read end.
inline bool unblocked(const std::function<void()>& call, const std::string& fifo,
                      std::chrono::seconds guard = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto done = std::async(std::launch::async, call);
  const bool in_time = done.wait_for(guard) == std::future_status::ready;
  while (done.wait_for(1ms) != std::future_status::ready) {
    // Read and write end at once: lets a waiting reader and a waiting writer go.
    if (const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      char block[4096];
      while (::read(fd, block, sizeof block) > 0) {
      }
      ::close(fd);
    }
  }
  done.get();
  std::signal(SIGPIPE, old_pipe);
  return in_time;
}

}  // namespace zelk_test
