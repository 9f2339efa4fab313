// app_utils/paths.hpp  paths and port names on their way to the system; files taken whole
//   app_utils::refuse_nul(text, what)            std::invalid_argument "<what> holds a NUL
//                                                character: <text>", each NUL shown as \0
//   app_utils::kind_of(mode)                     "a FIFO", "a directory", "a character device"…
//   app_utils::look_at_file(path, bound)         what a read would meet; opens nothing
//   app_utils::read_regular_file(path, bound)    the bytes of a regular file of at most bound
//   app_utils::write_regular_file(path, bytes)   a regular file created or truncated
// The system takes a path or a port name up to its first NUL: a name holding one would open
// another file or port than the one named. Every path and port name a caller hands in goes
// through refuse_nul before anything is opened, looked up or changed.
// A FIFO blocks an open until its other end comes and a device may never end (/dev/zero) or
// act on an open (a tty): the file functions refuse every kind but a regular file, by a look
// before the open and again on the descriptor (opened without blocking), and a read stops at
// its bound however much the file states. They report; callers word the error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace app_utils {

// Throws std::invalid_argument when `text` holds a NUL; `what` names the text ("port name").
void refuse_nul(std::string_view text, std::string_view what);

// The kind of a file system entry in words, from its st_mode: "a regular file", "a FIFO",
// "a directory", "a character device", "a block device", "a socket", "a symbolic link".
std::string_view kind_of(mode_t mode);

struct file_access_t {
  enum class outcome {
    done,         // looked at, read or written
    missing,      // no entry by that name (ENOENT, ENOTDIR)
    not_regular,  // a FIFO, a device, a directory, a socket: `kind`
    too_large,    // more than the bound: `size`
    cannot_open,  // the system refused the look or the open: `error`
    failed,       // the system failed a read, a write or a close: `error`
  };
  outcome result = outcome::done;
  int error = 0;
  std::string_view kind;
  // too_large: the size the file states, or (grew) the bytes read when the read passed the
  // bound of a file that states less.
  std::uintmax_t size = 0;
  bool grew = false;
  std::string bytes;  // read_regular_file: the file's bytes
};

file_access_t look_at_file(const std::string& path, std::uintmax_t bound);
file_access_t read_regular_file(const std::string& path, std::uintmax_t bound);
// An existing entry of another kind is refused before it is opened; the open never blocks.
file_access_t write_regular_file(const std::string& path, std::string_view bytes);

}  // namespace app_utils
