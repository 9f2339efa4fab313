// serial/serial.cpp: the POSIX terminal implementation of serial::Serial.
#include "serial/serial.hpp"

#include <app_utils/locks.hpp>
#include <app_utils/paths.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace serial {

namespace {

// Gives the "file:line" heading that stands on its own line above the text of an IOException.
std::string io_text(std::string_view file, int line) {
  std::string text(file);
  text += ':';
  text += std::to_string(line);
  text += '\n';
  return text;
}

// The termios constant of a standard rate, or 0 for a custom one.
speed_t standard_speed(std::uint64_t baud) {
  switch (baud) {
    case 0: return B0;
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    // All bits set marks a rate without a constant. Zero could not do so, because B0 is itself
    // zero; reconfigurePort compares against this same value.
    default: return static_cast<speed_t>(-1);
  }
}

// Keeps tv_nsec below one second, as ppoll demands: 2500000000 ns become 2 s and 500000000 ns.
timespec timespec_from_ns(std::uint64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  return ts;
}

}  // namespace

// A macro so that the location is that of the throw. One argument selects the constructor with
// text only; an error number in front selects the one that adds the system's error text.
#define SERIAL_THROW_IO(...) throw IOException(__FILE__, __LINE__, __VA_ARGS__)

IOException::IOException(std::string_view file, int line, std::string_view description)
    : MessageException(io_text(file, line) + "IO Exception: " + std::string(description)) {}

IOException::IOException(std::string_view file, int line, int errnum, std::string_view description)
    : MessageException(io_text(file, line) + "IO Exception (" + std::to_string(errnum) + "): " +
                       std::strerror(errnum) + " " + std::string(description)),
      errno_(errnum) {}

timespec timespec_from_ms(std::uint32_t millis) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(millis / 1000);
  // 1500 ms become 1 s and 500 * 1000000 ns.
  ts.tv_nsec = static_cast<long>(millis - ts.tv_sec * 1000) * 1000000L;
  return ts;
}

// Time on the wire for one character: start bit, data bits, optional parity bit and stop bits. At
// 115200 baud a bit takes 8680 ns after truncation, so 8 data bits, no parity and one stop bit
// make 10 bits and 86800 ns. A rate of 0 returns 0 and avoids the division.
std::uint32_t character_time_ns(std::uint64_t baudrate, bytesize_t bytesize, parity_t parity, stopbits_t stopbits) {
  if (baudrate == 0) return 0;
  const auto bit_time = static_cast<std::uint32_t>(1e9 / static_cast<double>(baudrate));
  const double bits = 1.0 + static_cast<double>(bytesize) + (parity == parity_none ? 0.0 : 1.0) +
                      (stopbits == stopbits_one ? 1.0 : stopbits == stopbits_two ? 2.0 : 1.5);
  return static_cast<std::uint32_t>(static_cast<double>(bit_time) * bits);
}

// The monotonic clock does not follow changes of the system time, so setting the clock neither
// stretches nor cuts a time-out.
timespec MillisecondTimer::timespec_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

MillisecondTimer::MillisecondTimer(std::uint32_t millis) : expiry_(timespec_now()) {
  std::int64_t ns = expiry_.tv_nsec + static_cast<std::int64_t>(millis * 1e6);
  // Carries whole seconds over: 1500 ms added to a nanosecond part of 700000000 make 2200000000,
  // thus 2 more seconds and 200000000 ns.
  if (ns >= 1000000000) {
    expiry_.tv_sec += static_cast<time_t>(ns / 1000000000);
    ns %= 1000000000;
  }
  expiry_.tv_nsec = static_cast<long>(ns);
}

// Negative once the expiry has passed, and 0 for less than a whole millisecond left. With expiry
// at 10.2 s and now at 9.9 s, the seconds give 1000, the nanoseconds -700, together 300.
std::int64_t MillisecondTimer::remaining() const {
  const timespec now = timespec_now();
  const double millis = static_cast<double>(static_cast<std::int64_t>((expiry_.tv_sec - now.tv_sec) * 1e3)) +
                        static_cast<double>(expiry_.tv_nsec - now.tv_nsec) / 1e6;
  return static_cast<std::int64_t>(millis);
}

// Holds the descriptor, the line settings and the two mutexes of a Serial. Its own methods take no
// lock; the Serial methods that need one take it before calling in. While is_open_ is true, fd_ is
// a valid descriptor that this object must close.
class Serial::SerialImpl {
 public:
  SerialImpl(const std::string& port, unsigned long baudrate, bytesize_t bytesize, parity_t parity,
             stopbits_t stopbits, flowcontrol_t flowcontrol)
      : port_(port),
        baudrate_(baudrate),
        parity_(parity),
        bytesize_(bytesize),
        stopbits_(stopbits),
        flowcontrol_(flowcontrol) {
    // An empty name builds a closed port that can be named and opened later. If open() throws
    // here, no destructor runs for this object, so open() has to release the descriptor itself.
    if (!port_.empty()) open();
  }

  virtual ~SerialImpl() {
    try {
      close();
    } catch (...) {
      // The descriptor is released either way; a destructor has nobody to tell.
    }
  }

  void open() {
    if (port_.empty()) throw std::invalid_argument("Empty port is invalid.");
    // c_str() ends at the first NUL, so a name containing one would open a different path than the
    // one given.
    app_utils::refuse_nul(port_, "port name");
    if (is_open_) throw SerialException("Serial port already open.");
    for (;;) {
      // Close-on-exec: a program the script starts must not keep the port, nor its hold.
      fd_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ != -1) break;
      // Saved at once, since later calls may change errno. An open interrupted by a signal is
      // simply repeated.
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENFILE || err == EMFILE) SERIAL_THROW_IO("Too many file handles open trying to open:" + port_);
      SERIAL_THROW_IO(err, port_);
    }
    try {
      // Held before anything is configured: a refused open leaves the holder's line alone.
      hold();
      reconfigurePort();
    } catch (...) {
      // A port that could not be held or configured is not kept half open.
      ::close(fd_);
      fd_ = -1;
      throw;
    }
    // Set last, so the port counts as open only after it is held and configured.
    is_open_ = true;
  }

  // One holder per port, as serial tools do: an exclusive flock on this open of the device.
  // Every other open takes its own lock and is refused, in this process or another (TIOCEXCL
  // would not stop root, and would outlive a holder killed while the device keeps its side
  // open); the kernel drops the lock with the last descriptor of this open, however the
  // process ends.
  void hold() {
    for (;;) {
      // LOCK_NB makes a held port fail at once with EWOULDBLOCK instead of waiting for its holder.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK) SERIAL_THROW_IO(port_ + " port in use by another hub or program");
      SERIAL_THROW_IO(err, port_);
    }
  }

  // Applies the stored settings to the device; used by open() and by the setters of an open port.
  // It tests fd_ and not is_open_, because open() calls it before setting that flag.
  void reconfigurePort() {
    if (fd_ == -1) SERIAL_THROW_IO("Invalid file descriptor, is the serial port open?");
    termios options{};
    if (::tcgetattr(fd_, &options) == -1) SERIAL_THROW_IO(errno, "::tcgetattr");  // ENOTTY: no terminal

    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    options.c_cflag |= CLOCAL | CREAD;
    // Switches off line editing, echo and signal characters, so that a received byte 3 is data and
    // not an interrupt. The next two masks stop output processing and the rewriting of carriage
    // returns and line feeds, which would corrupt binary data.
    options.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    options.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    options.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IGNBRK | IUCLC | PARMRK);

    const speed_t speed = standard_speed(baudrate_);
    const bool custom = speed == static_cast<speed_t>(-1);
    // For a custom rate the speed read by tcgetattr stays in place here, and the rate is handled
    // after tcsetattr.
    if (!custom) ::cfsetspeed(&options, speed);

    options.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (bytesize_) {
      case eightbits: options.c_cflag |= CS8; break;
      case sevenbits: options.c_cflag |= CS7; break;
      case sixbits: options.c_cflag |= CS6; break;
      case fivebits: options.c_cflag |= CS5; break;
      default: throw std::invalid_argument("invalid char len");
    }
    switch (stopbits_) {
      case stopbits_one: options.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
      case stopbits_two:
      // termios has no setting for one and a half stop bits, so CSTOPB is set as for two;
      // character_time_ns still counts 1.5.
      case stopbits_one_point_five: options.c_cflag |= CSTOPB; break;
      default: throw std::invalid_argument("invalid stop bit");
    }
    // No input parity check, and the eighth data bit is not stripped.
    options.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP);
    switch (parity_) {
      case parity_none: options.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD); break;
      case parity_odd: options.c_cflag |= PARENB | PARODD; break;
      case parity_even:
        options.c_cflag |= PARENB;
        options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
      // CMSPAR makes the parity bit constant: with PARODD it is 1 (mark), without it 0 (space).
      case parity_mark: options.c_cflag |= PARENB | PARODD | CMSPAR; break;
      case parity_space:
        options.c_cflag |= PARENB | CMSPAR;
        options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
      default: throw std::invalid_argument("invalid parity");
    }
    switch (flowcontrol_) {
      case flowcontrol_none: xonxoff_ = false; rtscts_ = false; break;
      case flowcontrol_software: xonxoff_ = true; rtscts_ = false; break;
      case flowcontrol_hardware: xonxoff_ = false; rtscts_ = true; break;
      default: break;  // keeps the previous flow flags
    }
    if (xonxoff_) {
      options.c_iflag |= IXON | IXOFF;
    } else {
      options.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    }
    if (rtscts_) {
      options.c_cflag |= CRTSCTS;
    } else {
      options.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    }
    // With both at 0 a read returns at once with whatever has arrived; all waiting is done through
    // ppoll and the timers.
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = 0;
    // A device that refuses its settings would otherwise run at whatever it had.
    if (::tcsetattr(fd_, TCSANOW, &options) == -1) SERIAL_THROW_IO(errno, "::tcsetattr");

    if (custom) {
      serial_struct ser{};
      if (::ioctl(fd_, TIOCGSERIAL, &ser) == -1) SERIAL_THROW_IO(errno, "");
      ser.custom_divisor = static_cast<int>(ser.baud_base / static_cast<int>(baudrate_));
      ser.flags &= ~ASYNC_SPD_MASK;
      ser.flags |= ASYNC_SPD_CUST;
      if (::ioctl(fd_, TIOCSSERIAL, &ser) == -1) SERIAL_THROW_IO(errno, "");
    }

    // Depends on rate, size, parity and stop bits, so it is computed again on every successful
    // configuration and stored for waitByteTimes.
    character_time_ns_ = character_time_ns(baudrate_, bytesize_, parity_, stopbits_);
  }

  // Does nothing on a port that is already closed. The state is reset before a possible throw, so
  // the object counts as closed even when the error is reported.
  void close() {
    if (is_open_ && fd_ != -1) {
      // Linux releases the descriptor even when close reports an error: never close the number twice.
      const int rc = ::close(fd_);
      const int err = errno;
      fd_ = -1;
      is_open_ = false;
      if (rc != 0) SERIAL_THROW_IO(err, "");
    }
    is_open_ = false;
  }

  bool isOpen() const { return is_open_; }

  std::size_t available() {
    // A closed port reports no bytes, whereas read and write throw.
    if (!is_open_) return 0;
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) == -1) SERIAL_THROW_IO(errno, "");
    return static_cast<std::size_t>(count);
  }

  // Readiness wait through ppoll, which has no descriptor-number limit. Hang-ups and errors
  // count as ready, so that the following read or write reports them.
  bool waitFor(short events, const timespec& timeout, const char* missing_text) {
    pollfd pfd{fd_, events, 0};
    const int r = ::ppoll(&pfd, 1, &timeout, nullptr);
    if (r < 0) {
      // A signal looks like a time-out to the caller; read() then checks its timer and waits
      // again.
      if (errno == EINTR) return false;
      SERIAL_THROW_IO(errno, "");
    }
    if (r == 0) return false;
    // POLLNVAL means that the number is not an open descriptor, hence EBADF.
    if (pfd.revents & POLLNVAL) SERIAL_THROW_IO(EBADF, "");
    if ((pfd.revents & (events | POLLHUP | POLLERR)) == 0) SERIAL_THROW_IO(missing_text);
    return true;
  }

  // Does not ask whether the port is open: ppoll ignores the descriptor -1, so a closed port waits
  // the full time and gives false.
  bool waitReadable(std::uint32_t timeout_ms) {
    return waitFor(POLLIN, timespec_from_ms(timeout_ms),
                   "select reports ready to read, but our fd isn't in the list, this shouldn't happen!");
  }

  // Readiness for a reader that waits in a loop: a hung-up or failed descriptor stays
  // "ready" for good, so it costs the whole bound instead of returning at once.
  bool waitReadableFor(std::chrono::microseconds bound) {
    // A zero or negative bound becomes a single check without waiting.
    const std::uint64_t ns = bound.count() > 0 ? static_cast<std::uint64_t>(bound.count()) * 1000u : 0u;
    const auto end = std::chrono::steady_clock::now() + bound;
    // Sleeps for what is left of the bound by polling no descriptors; a signal may end the sleep
    // early.
    const auto sleep_rest = [&] {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return;
      const timespec ts = timespec_from_ns(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
      ::ppoll(nullptr, 0, &ts, nullptr);
    };
    // A closed port costs the full bound as well, so that a loop around this call does not spin.
    if (!is_open_ || fd_ == -1) {
      sleep_rest();
      return false;
    }
    pollfd pfd{fd_, POLLIN, 0};
    const timespec ts = timespec_from_ns(ns);
    const int r = ::ppoll(&pfd, 1, &ts, nullptr);
    if (r <= 0) return false;  // time-out, or a signal: the caller asks again
    if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      sleep_rest();
      int count = 0;  // bytes the peer sent before it went
      return ::ioctl(fd_, FIONREAD, &count) == 0 && count > 0;
    }
    return (pfd.revents & POLLIN) != 0;
  }

  // Sleeps for the time that many characters take on the line: 10 characters of 86800 ns make
  // 868000 ns. Arriving data does not end it early.
  void waitByteTimes(std::size_t count) {
    const timespec ts = timespec_from_ns(static_cast<std::uint64_t>(character_time_ns_) * count);
    ::ppoll(nullptr, 0, &ts, nullptr);
  }

  // Returns up to size bytes, fewer when the time runs out. The total time is the constant plus
  // the multiplier for each requested byte: constant 50, multiplier 2 and size 10 give 70 ms.
  std::size_t read(std::uint8_t* buf, std::size_t size) {
    if (!is_open_) throw PortNotOpenedException("Serial::read");
    if (size == 0) return 0;
    const auto budget = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(timeout_.read_timeout_constant) +
        static_cast<std::uint64_t>(timeout_.read_timeout_multiplier) * static_cast<std::uint64_t>(size));
    MillisecondTimer timer(budget);
    std::size_t bytes_read = 0;
    // Tried before any wait, so bytes already received are delivered even with a budget of 0. An
    // error here counts as no data, and the loop below goes on to wait.
    const ssize_t first = ::read(fd_, buf, size);
    if (first > 0) bytes_read = static_cast<std::size_t>(first);

    while (bytes_read < size) {
      const std::int64_t left = timer.remaining();
      if (left <= 0) break;
      const auto wait_ms = static_cast<std::uint32_t>(
          std::min<std::int64_t>(left, static_cast<std::int64_t>(timeout_.inter_byte_timeout)));
      // inter_byte_timeout only limits a single wait: one that finds nothing returns to the timer,
      // and the total budget ends the read.
      if (!waitReadable(wait_ms)) continue;
      // Without a limit between bytes, the rest is given time to arrive so that fewer reads are
      // needed. With size 10, 2 bytes read and 3 available, the sleep is 5 character times.
      if (size > 1 && timeout_.inter_byte_timeout == Timeout::max()) {
        const std::size_t avail = available();
        if (avail + bytes_read < size) waitByteTimes(size - (avail + bytes_read));
      }
      const ssize_t got = ::read(fd_, buf + bytes_read, size - bytes_read);
      // Readiness followed by no data is taken as a lost device. The throw replaces the count, so
      // the caller does not learn how many bytes were already placed in buf.
      if (got < 1) throw SerialException("device reports readiness to read but returned no data (device disconnected?)");
      bytes_read += static_cast<std::size_t>(got);
      if (bytes_read == size) break;
      if (bytes_read > size)
        throw SerialException("read over read, too many bytes where read, this shouldn't happen, might be a logical error!");
    }
    return bytes_read;
  }

  // Sends until everything is written or the budget of constant plus multiplier times length has
  // run out, and returns the count written, which can be less than length.
  std::size_t write(const std::uint8_t* data, std::size_t length) {
    if (!is_open_) throw PortNotOpenedException("Serial::write");
    const auto budget = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(timeout_.write_timeout_constant) +
        static_cast<std::uint64_t>(timeout_.write_timeout_multiplier) * static_cast<std::uint64_t>(length));
    MillisecondTimer timer(budget);
    if (length == 0) return 0;
    std::size_t written = 0;
    // Clamped because the value is cast to unsigned below. A budget of 0 still polls once and
    // sends what the driver accepts immediately.
    std::int64_t left = std::max<std::int64_t>(timer.remaining(), 0);
    for (;;) {
      const timespec ts = timespec_from_ms(static_cast<std::uint32_t>(left));
      pollfd pfd{fd_, POLLOUT, 0};
      const int r = ::ppoll(&pfd, 1, &ts, nullptr);
      // An interrupted wait or write waits again while time is left.
      if (r < 0) {
        if (errno != EINTR) SERIAL_THROW_IO(errno, "");
      } else if (r == 0) {
        return written;
      } else {
        if (pfd.revents & POLLNVAL) SERIAL_THROW_IO(EBADF, "");
        if ((pfd.revents & (POLLOUT | POLLHUP | POLLERR)) == 0)
          SERIAL_THROW_IO("select reports ready to write, but our fd isn't in the list, this shouldn't happen!");
        // The descriptor is non-blocking, so one call may accept only part; the next round
        // continues behind it.
        const ssize_t now = ::write(fd_, data + written, length - written);
        // Kept before the message is built, since the stream operations may change errno.
        const int err = errno;
        if (now > 0) {
          written += static_cast<std::size_t>(now);
          if (written == length) return written;
          if (written > length)
            throw SerialException(
                "write over wrote, too many bytes where written, this shouldn't happen, might be a logical error!");
        } else if (!(now == -1 && err == EINTR)) {
          std::ostringstream text;
          text << "device reports readiness to write but returned no data (device disconnected?)"
               << " errno=" << err << " bytes_written_now= " << now << " bytes_written=" << written
               << " length=" << length;
          throw SerialException(text.str());
        }
      }
      left = timer.remaining();
      if (left <= 0) return written;
    }
  }

  void checkOpen(const char* what) const {
    if (!is_open_) throw PortNotOpenedException(what);
  }

  // TIOCMBIS and TIOCMBIC set or clear only the lines named in bits and leave the others as they
  // are.
  void modemRequest(const char* what, unsigned long request, int bits, const char* failure) {
    checkOpen(what);
    if (::ioctl(fd_, request, &bits) == -1) throwModem(failure, errno);
  }

  // Static so that Serial methods issuing their own ioctl can use it. The error number is passed
  // in because building the message could overwrite errno.
  [[noreturn]] static void throwModem(const char* failure, int err) {
    throw SerialException(std::string(failure) + std::to_string(err) + " " + std::strerror(err));
  }

  bool modemBit(const char* what, int bit, const char* failure) {
    checkOpen(what);
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) == -1) throwModem(failure, errno);
    return (status & bit) != 0;
  }

  std::string port_;
  // -1 whenever no descriptor is held; close() and a failed open() put it back to that.
  int fd_ = -1;
  // Asked by any thread (is the link up?) while the reading thread may close a port that hung up.
  std::atomic<bool> is_open_ = false;
  // This flag and the next are derived from flowcontrol_ in reconfigurePort.
  bool xonxoff_ = false;
  bool rtscts_ = false;
  Timeout timeout_;
  std::uint64_t baudrate_;
  std::uint32_t character_time_ns_ = 0;
  parity_t parity_;
  bytesize_t bytesize_;
  stopbits_t stopbits_;
  flowcontrol_t flowcontrol_;
  // Where both mutexes are needed, read_mutex_ is taken first and write_mutex_ second, as in
  // close, setPort and flush. The opposite order in new code could deadlock with these. Separate
  // mutexes let one thread read while another writes.
  app_utils::mutex read_mutex_{app_utils::lock_rank::serial_read};
  app_utils::mutex write_mutex_{app_utils::lock_rank::serial_write};
};

Serial::Serial(const std::string& port, std::uint32_t baudrate, Timeout timeout, bytesize_t bytesize,
               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol)
    : pimpl_(std::make_unique<SerialImpl>(port, baudrate, bytesize, parity, stopbits, flowcontrol)) {
  // Stored after the port may already have been opened, which works because open() uses no
  // time-out.
  pimpl_->timeout_ = timeout;
}

// Defined here, where SerialImpl is complete, because the owning pointer needs the full type to
// delete it.
Serial::~Serial() = default;

void Serial::open() { pimpl_->open(); }
// Under both locks: a reader or writer on another thread must not use the descriptor while
// it is closed (its number may be handed to the next file opened).
void Serial::close() {
  app_utils::lock_guard reading(pimpl_->read_mutex_);
  app_utils::lock_guard writing(pimpl_->write_mutex_);
  pimpl_->close();
}
bool Serial::isOpen() const { return pimpl_->isOpen(); }
std::size_t Serial::available() { return pimpl_->available(); }
// Waits for the constant part of the read time-out only; the multiplier plays no role.
bool Serial::waitReadable() { return pimpl_->waitReadable(pimpl_->timeout_.read_timeout_constant); }
bool Serial::waitReadable(std::chrono::microseconds bound) { return pimpl_->waitReadableFor(bound); }
void Serial::waitByteTimes(std::size_t count) { pimpl_->waitByteTimes(count); }
std::uint32_t Serial::characterTimeNs() const { return pimpl_->character_time_ns_; }

// The forms with a trailing underscore take no lock and expect the caller to hold the matching
// mutex. This lets readline and readlines keep read_mutex_ over many single-byte reads, so another
// reader going through the locked calls cannot take bytes out of a line.
std::size_t Serial::read_(std::uint8_t* buffer, std::size_t size) { return pimpl_->read(buffer, size); }
std::size_t Serial::write_(const std::uint8_t* data, std::size_t size) { return pimpl_->write(data, size); }

std::size_t Serial::read(std::uint8_t* buffer, std::size_t size) {
  app_utils::lock_guard lock(pimpl_->read_mutex_);
  return read_(buffer, size);
}

std::size_t Serial::read(std::vector<std::uint8_t>& buffer, std::size_t size) {
  app_utils::lock_guard lock(pimpl_->read_mutex_);
  // Reading into a temporary means that only received bytes are appended, and that buffer stays
  // unchanged if read_ throws.
  std::vector<std::uint8_t> tmp(size);
  const std::size_t n = read_(tmp.data(), size);
  buffer.insert(buffer.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

std::size_t Serial::read(std::string& buffer, std::size_t size) {
  app_utils::lock_guard lock(pimpl_->read_mutex_);
  std::vector<std::uint8_t> tmp(size);
  const std::size_t n = read_(tmp.data(), size);
  buffer.append(reinterpret_cast<const char*>(tmp.data()), n);
  return n;
}

std::string Serial::read(std::size_t size) {
  std::string buffer;
  // The called overload takes the lock; locking here as well would acquire the same mutex twice.
  read(buffer, size);
  return buffer;
}

namespace {
bool ends_with(const std::string& text, const std::string& eol) {
  // An empty eol matches any text, so the line readers would then end a line after each byte.
  return text.size() >= eol.size() && text.compare(text.size() - eol.size(), eol.size(), eol) == 0;
}
}  // namespace

// Stops at eol, at size bytes, or at the first byte that times out. The time-out applies to each
// byte separately, so a slow line may take far longer in total than one budget. The eol stays in
// the text: "ok\n" with eol "\n" appends 3 characters and returns 3, whatever buffer held before.
std::size_t Serial::readline(std::string& buffer, std::size_t size, std::string eol) {
  app_utils::lock_guard lock(pimpl_->read_mutex_);
  std::string line;
  while (line.size() < size) {
    std::uint8_t byte = 0;
    if (read_(&byte, 1) == 0) break;
    line.push_back(static_cast<char>(byte));
    if (ends_with(line, eol)) break;
  }
  // Appended only at the end, so a throw from read_ drops the partial line and leaves buffer as it
  // was.
  buffer += line;
  return line.size();
}

std::string Serial::readline(std::size_t size, std::string eol) {
  std::string buffer;
  readline(buffer, size, std::move(eol));
  return buffer;
}

std::vector<std::string> Serial::readlines(std::size_t size, std::string eol) {
  app_utils::lock_guard lock(pimpl_->read_mutex_);
  std::vector<std::string> lines;
  std::string current;
  std::size_t total = 0;
  // size limits the bytes of all lines together, not of each line.
  while (total < size) {
    std::uint8_t byte = 0;
    if (read_(&byte, 1) == 0) break;
    ++total;
    current.push_back(static_cast<char>(byte));
    if (ends_with(current, eol)) {
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // line.
      current.clear();
    }
  }
  // Bytes without a closing eol, left by a time-out or the size limit, form a last line of their
  // own.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::size_t Serial::write(const std::uint8_t* data, std::size_t size) {
  app_utils::lock_guard lock(pimpl_->write_mutex_);
  return write_(data, size);
}

std::size_t Serial::write(const std::vector<std::uint8_t>& data) { return write(data.data(), data.size()); }

std::size_t Serial::write(const std::string& data) {
  return write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

void Serial::setPort(const std::string& port) {
  app_utils::lock_guard reading(pimpl_->read_mutex_);
  app_utils::lock_guard writing(pimpl_->write_mutex_);
  // Calls the implementation directly, since Serial::close would take both locks again. If the new
  // port cannot be opened, the throw leaves the object closed with the new name stored.
  const bool was_open = pimpl_->is_open_;
  if (was_open) pimpl_->close();
  pimpl_->port_ = port;
  if (was_open) pimpl_->open();
}

std::string Serial::getPort() const { return pimpl_->port_; }
void Serial::setTimeout(Timeout& timeout) { pimpl_->timeout_ = timeout; }
Timeout Serial::getTimeout() const { return pimpl_->timeout_; }

// Each generated setter stores the value and applies it at once to an open port; on a closed one
// it waits for the next open().
#define SERIAL_SETTER(Name, member, Type)                   \
  void Serial::set##Name(Type value) {                      \
    pimpl_->member = value;                                 \
    if (pimpl_->is_open_) pimpl_->reconfigurePort();        \
  }
SERIAL_SETTER(Bytesize, bytesize_, bytesize_t)
SERIAL_SETTER(Parity, parity_, parity_t)
SERIAL_SETTER(Stopbits, stopbits_, stopbits_t)
SERIAL_SETTER(Flowcontrol, flowcontrol_, flowcontrol_t)
#undef SERIAL_SETTER

void Serial::setBaudrate(std::uint32_t baudrate) {
  pimpl_->baudrate_ = baudrate;
  if (pimpl_->is_open_) pimpl_->reconfigurePort();
}
// The cast loses nothing, since the constructor and setBaudrate both take 32-bit values.
std::uint32_t Serial::getBaudrate() const { return static_cast<std::uint32_t>(pimpl_->baudrate_); }
bytesize_t Serial::getBytesize() const { return pimpl_->bytesize_; }
parity_t Serial::getParity() const { return pimpl_->parity_; }
stopbits_t Serial::getStopbits() const { return pimpl_->stopbits_; }
flowcontrol_t Serial::getFlowcontrol() const { return pimpl_->flowcontrol_; }

void Serial::flush() {
  app_utils::lock_guard reading(pimpl_->read_mutex_);
  app_utils::lock_guard writing(pimpl_->write_mutex_);
  // Checked with the locks held, so Serial::close cannot release the descriptor between the check
  // and tcdrain, which waits until all output is sent.
  pimpl_->checkOpen("Serial::flush");
  ::tcdrain(pimpl_->fd_);
}

// Discards bytes received but not yet read; writers are not held up, as only the read lock is
// taken.
void Serial::flushInput() {
  app_utils::lock_guard lock(pimpl_->read_mutex_);
  pimpl_->checkOpen("Serial::flushInput");
  ::tcflush(pimpl_->fd_, TCIFLUSH);
}

// Discards bytes accepted by write but not yet sent, unlike flush, which waits for them.
void Serial::flushOutput() {
  app_utils::lock_guard lock(pimpl_->write_mutex_);
  pimpl_->checkOpen("Serial::flushOutput");
  ::tcflush(pimpl_->fd_, TCOFLUSH);
}

void Serial::sendBreak(int duration) {
  pimpl_->checkOpen("Serial::sendBreak");
  ::tcsendbreak(pimpl_->fd_, duration / 4);
}

void Serial::setBreak(bool level) {
  pimpl_->checkOpen("Serial::setBreak");
  // The break condition lasts until the call with the other level, in contrast to sendBreak, which
  // ends by itself.
  if (::ioctl(pimpl_->fd_, level ? TIOCSBRK : TIOCCBRK) == -1)
    SerialImpl::throwModem(level ? "setBreak failed on a call to ioctl(TIOCSBRK): "
                                 : "setBreak failed on a call to ioctl(TIOCCBRK): ",
                           errno);
}

void Serial::setRTS(bool level) {
  pimpl_->modemRequest("Serial::setRTS", level ? TIOCMBIS : TIOCMBIC, TIOCM_RTS,
                       level ? "setRTS failed on a call to ioctl(TIOCMBIS): "
                             : "setRTS failed on a call to ioctl(TIOCMBIC): ");
}

void Serial::setDTR(bool level) {
  pimpl_->modemRequest("Serial::setDTR", level ? TIOCMBIS : TIOCMBIC, TIOCM_DTR,
                       level ? "setDTR failed on a call to ioctl(TIOCMBIS): "
                             : "setDTR failed on a call to ioctl(TIOCMBIC): ");
}

// Blocks without a time limit until one of the four modem input lines changes, and does not tell
// which. On a closed port fd_ is -1, so the ioctl itself fails and throws.
bool Serial::waitForChange() {
  const int lines = TIOCM_CD | TIOCM_DSR | TIOCM_RI | TIOCM_CTS;
  if (::ioctl(pimpl_->fd_, TIOCMIWAIT, lines) == -1)
    SerialImpl::throwModem("waitForDSR failed on a call to ioctl(TIOCMIWAIT): ", errno);
  return true;
}

// The four getters read the line state afresh on each call and throw on a closed port.
bool Serial::getCTS() { return pimpl_->modemBit("Serial::getCTS", TIOCM_CTS, "getCTS failed on a call to ioctl(TIOCMGET): "); }
bool Serial::getDSR() { return pimpl_->modemBit("Serial::getDSR", TIOCM_DSR, "getDSR failed on a call to ioctl(TIOCMGET): "); }
bool Serial::getRI() { return pimpl_->modemBit("Serial::getRI", TIOCM_RI, "getRI failed on a call to ioctl(TIOCMGET): "); }
bool Serial::getCD() { return pimpl_->modemBit("Serial::getCD", TIOCM_CD, "getCD failed on a call to ioctl(TIOCMGET): "); }

}  // namespace serial
