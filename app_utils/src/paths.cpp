#include <app_utils/paths.hpp>

#include <app_utils/make_string.hpp>

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app_utils {

void refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return;
  std::string shown;
  for (const char c : text) shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
  throw std::invalid_argument(make_string(what, "holds a NUL character:", shown));
}

std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

namespace {

using outcome = file_access_t::outcome;

file_access_t report(outcome result, int error = 0) {
  file_access_t r;
  r.result = result;
  r.error = error;
  return r;
}

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The kind and size rules on what stat or fstat found.
file_access_t judge(const struct stat& st, std::uintmax_t bound) {
  file_access_t r;
  if (!S_ISREG(st.st_mode)) {
    r.result = outcome::not_regular;
    r.kind = kind_of(st.st_mode);
  } else if (static_cast<std::uintmax_t>(st.st_size) > bound) {
    r.result = outcome::too_large;
    r.size = static_cast<std::uintmax_t>(st.st_size);
  }
  return r;
}

class fd_guard {
 public:
  explicit fd_guard(int fd) : m_fd(fd) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  // The close's own result, which a write must hear (a file system may report its failure
  // only there).
  int close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd);
  }

 private:
  int m_fd;
};

int open_without_blocking(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

file_access_t look_at_file(const std::string& path, std::uintmax_t bound) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return report(is_missing(errno) ? outcome::missing : outcome::cannot_open, errno);
  return judge(st, bound);
}

file_access_t read_regular_file(const std::string& path, std::uintmax_t bound) {
  // Looked at before the open (opening a device may act on it) and again on the descriptor:
  // the entry may have been swapped meanwhile.
  if (auto r = look_at_file(path, bound); r.result != outcome::done) return r;
  fd_guard fd(open_without_blocking(path, O_RDONLY));
  if (fd.get() < 0) return report(is_missing(errno) ? outcome::missing : outcome::cannot_open, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return report(outcome::failed, errno);
  file_access_t r = judge(st, bound);
  if (r.result != outcome::done) return r;
  // A file may read on past the size it states (a kernel file states 0): the read stops at
  // the bound all the same.
  r.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char block[65536];
  for (;;) {
    const auto n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return report(outcome::failed, errno);
    if (n == 0) return r;
    if (r.bytes.size() + static_cast<std::size_t>(n) > bound) {
      r.result = outcome::too_large;
      r.size = r.bytes.size() + static_cast<std::size_t>(n);
      r.grew = true;
      r.bytes.clear();
      return r;
    }
    r.bytes.append(block, static_cast<std::size_t>(n));
  }
}

file_access_t write_regular_file(const std::string& path, std::string_view bytes) {
  struct stat st {};
  // A name that is not there yet is created; any other failure of the look is the open's to
  // report.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    file_access_t r = report(outcome::not_regular);
    r.kind = kind_of(st.st_mode);
    return r;
  }
  fd_guard fd(open_without_blocking(path, O_WRONLY | O_CREAT | O_TRUNC));
  if (fd.get() < 0) return report(outcome::cannot_open, errno);
  if (::fstat(fd.get(), &st) != 0) return report(outcome::failed, errno);
  if (!S_ISREG(st.st_mode)) {
    file_access_t r = report(outcome::not_regular);
    r.kind = kind_of(st.st_mode);
    return r;
  }
  while (!bytes.empty()) {
    const auto n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return report(outcome::failed, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) return report(outcome::failed, errno);
  return {};
}

}  // namespace app_utils
