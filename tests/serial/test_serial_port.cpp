// The serial port on pseudo-terminals: the test plays the device on the master side.
#include "serial/serial.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "thrown_text.hpp"

namespace {

// A pseudo-terminal pair; the slave's path is what the port opens.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::ptsname(master);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
  }
  ~Pty() { ::close(master); }
  void send(const std::string& bytes) const { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string receive() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }
};

serial::Timeout read_wait(std::uint32_t ms) { return serial::Timeout(0, ms, 0, 50, 0); }

int open_descriptor_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

termios slave_attributes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  ::tcgetattr(fd, &t);
  ::close(fd);
  return t;
}

// The line settings another holder of the port would disturb.
void expect_same_line(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(::cfgetispeed(&a), ::cfgetispeed(&b));
}

// A port opened with settings unlike a holder's (9600 7E2, XON/XOFF): the text it is refused
// with, "" when it opens.
std::string refusal(const std::string& path) {
  serial::Serial port("", 9600, serial::Timeout(), serial::sevenbits, serial::parity_even, serial::stopbits_two,
                      serial::flowcontrol_software);
  port.setPort(path);
  const std::string text = thrown_text<serial::IOException>([&] { port.open(); });
  EXPECT_EQ(port.isOpen(), text.empty());
  return text;
}

// Blocks until the other end writes a byte or closes: the byte, or -1.
int read_byte(int fd) {
  char c = 0;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) == -1 && errno == EINTR) {
  }
  return n == 1 ? c : -1;
}

}  // namespace

TEST(SerialPort, CharacterTimeFollowsTheCharacterFormat) {
  // Bit time 1e9/115200 truncated to 8680 ns; 8N1 is 10 bit times, 8E1 11, 8N1.5 10.5 truncated.
  EXPECT_EQ(serial::character_time_ns(115200, serial::eightbits, serial::parity_none, serial::stopbits_one), 86800u);
  EXPECT_EQ(serial::character_time_ns(115200, serial::eightbits, serial::parity_even, serial::stopbits_one), 95480u);
  EXPECT_EQ(serial::character_time_ns(115200, serial::eightbits, serial::parity_none, serial::stopbits_one_point_five),
            91140u);
  EXPECT_EQ(serial::character_time_ns(0, serial::eightbits, serial::parity_none, serial::stopbits_one), 0u);

  // The port computes it when it configures the line.
  Pty pty;
  serial::Serial port(pty.slave);
  EXPECT_EQ(port.characterTimeNs(), serial::character_time_ns(9600, serial::eightbits, serial::parity_none, serial::stopbits_one));
  port.setStopbits(serial::stopbits_one_point_five);
  port.setBaudrate(115200);
  EXPECT_EQ(port.characterTimeNs(), 91140u);
  port.setBaudrate(0);
  EXPECT_EQ(port.characterTimeNs(), 0u);
}

TEST(SerialPort, CustomRateRefusedByDriverClosesTheDescriptor) {
  Pty pty;
  const int before = open_descriptor_count();
  serial::Serial port("", 250000);
  port.setPort(pty.slave);
  try {
    port.open();
    FAIL() << "a pseudo-terminal has no custom divisor";
  } catch (const serial::IOException& e) {
    EXPECT_EQ(e.getErrorNumber(), ENOTTY);
    EXPECT_NE(std::string(e.what()).find("\nIO Exception (" + std::to_string(ENOTTY) + "): "), std::string::npos) << e.what();
  }
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(SerialPort, ReadWithoutWaitReturnsWhatIsBuffered) {
  Pty pty;
  serial::Serial port(pty.slave, 115200, serial::Timeout(0, 0, 0, 50, 0));
  EXPECT_EQ(port.read(5), "");
  pty.send("xyz");
  // The line discipline may take a moment to pass the bytes on; each read never waits.
  std::string got;
  for (int i = 0; i < 1000 && got.size() < 3; ++i) {
    got += port.read(5);
    if (got.size() < 3) ::usleep(1000);
  }
  EXPECT_EQ(got, "xyz");
  EXPECT_EQ(port.read(0), "");
}

TEST(SerialPort, WriteToADeviceThatStopsTakingReturnsThePartialCount) {
  Pty pty;
  serial::Serial port(pty.slave, 115200, serial::Timeout(0, 0, 0, 50, 0));
  const std::vector<std::uint8_t> big(1 << 20, 0x55);
  const std::size_t written = port.write(big);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  EXPECT_EQ(port.write(std::string()), 0u);
}

TEST(SerialPort, ReadsAndWritesBothWays) {
  Pty pty;
  serial::Serial port(pty.slave, 115200, read_wait(500));
  EXPECT_EQ(port.write(std::string("hello")), 5u);
  std::string seen;
  for (int i = 0; i < 1000 && seen.size() < 5; ++i) {
    seen += pty.receive();
    if (seen.size() < 5) ::usleep(1000);
  }
  EXPECT_EQ(seen, "hello");
  pty.send("world");
  EXPECT_EQ(port.read(5), "world");
}

TEST(SerialPort, BoundedReadableWaitEndsWithBytesAndTakesItsBoundOnAHangUp) {
  using namespace std::chrono_literals;
  const auto elapsed = [](auto fn) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool r = fn();
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };
  auto pty = std::make_unique<Pty>();
  serial::Serial port(pty->slave, 115200, serial::Timeout(0, 0, 0, 50, 0));
  EXPECT_FALSE(port.waitReadable(2ms));
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    pty->send("x");
  });
  // Woken by the byte long before its bound.
  EXPECT_TRUE(port.waitReadable(std::chrono::microseconds(10s)));
  sender.join();
  EXPECT_EQ(port.read(1), "x");
  // The peer gone: the descriptor stays "ready" for good, so each wait takes its whole bound
  // rather than making the reader's loop spin, and reports nothing to read.
  pty.reset();
  const auto [readable, took] = elapsed([&] { return port.waitReadable(5ms); });
  EXPECT_FALSE(readable);
  EXPECT_GE(took, 5ms);
}

TEST(SerialPort, LineReaders) {
  Pty pty;
  serial::Serial port(pty.slave, 115200, read_wait(200));
  pty.send("abcdef");
  EXPECT_EQ(port.readline(3, "\n"), "abc");
  EXPECT_EQ(port.read(3), "def");

  pty.send("a\nb");
  EXPECT_EQ(port.readlines(65536, "\n"), (std::vector<std::string>{"a\n", "b"}));

  pty.send("xy");
  EXPECT_EQ(port.readline(1, "\r\n"), "x");
  EXPECT_EQ(port.readlines(1, "\r\n"), (std::vector<std::string>{"y"}));
}

TEST(SerialPort, MisuseAndSettingErrors) {
  Pty pty;
  serial::Serial closed;
  EXPECT_EQ(thrown_text<std::invalid_argument>([&] { closed.open(); }), "Empty port is invalid.");
  EXPECT_EQ(closed.available(), 0u);
  closed.close();
  EXPECT_EQ(thrown_text<serial::PortNotOpenedException>([&] { closed.getCTS(); }), "Serial::getCTS");
  EXPECT_EQ(thrown_text<serial::PortNotOpenedException>([&] { closed.read(1); }), "Serial::read");
  EXPECT_EQ(thrown_text<serial::PortNotOpenedException>([&] { closed.write(std::string("a")); }), "Serial::write");
  EXPECT_FALSE(closed.waitReadable());
  EXPECT_EQ(thrown_text<serial::SerialException>([&] { closed.waitForChange(); }),
            "waitForDSR failed on a call to ioctl(TIOCMIWAIT): " + std::to_string(EBADF) + " " + std::strerror(EBADF));

  serial::Serial port(pty.slave, 115200);
  EXPECT_EQ(thrown_text<serial::SerialException>([&] { port.open(); }), "Serial port already open.");
  const termios before = slave_attributes(pty.slave);
  EXPECT_EQ(thrown_text<std::invalid_argument>([&] { port.setBytesize(static_cast<serial::bytesize_t>(9)); }),
            "invalid char len");
  EXPECT_EQ(port.getBytesize(), 9u);
  EXPECT_EQ(slave_attributes(pty.slave).c_cflag, before.c_cflag);
  port.setBytesize(serial::eightbits);

  // An unknown flow control keeps the flags of the previous configuration.
  port.setFlowcontrol(serial::flowcontrol_software);
  port.setFlowcontrol(static_cast<serial::flowcontrol_t>(3));
  EXPECT_TRUE(slave_attributes(pty.slave).c_iflag & IXON);
  port.setFlowcontrol(serial::flowcontrol_none);
  EXPECT_FALSE(slave_attributes(pty.slave).c_iflag & IXON);
}

TEST(SerialPort, ExceptionTexts) {
  serial::IOException text("a.cpp", 12, "what");
  EXPECT_STREQ(text.what(), "a.cpp:12\nIO Exception: what");
  EXPECT_EQ(text.getErrorNumber(), 0);
  serial::IOException errno_form("a.cpp", 13, EIO, "more");
  EXPECT_EQ(std::string(errno_form.what()), std::string("a.cpp:13\nIO Exception (5): ") + std::strerror(EIO) + " more");
  EXPECT_EQ(errno_form.getErrorNumber(), EIO);

  try {
    serial::Serial port("/nonexistent/tty");
    FAIL();
  } catch (const serial::IOException& e) {
    EXPECT_EQ(e.getErrorNumber(), ENOENT);
    EXPECT_TRUE(std::string(e.what()).ends_with(std::string(std::strerror(ENOENT)) + " /nonexistent/tty"));
  }
}

TEST(SerialPort, TimerArithmetic) {
  const timespec ts = serial::timespec_from_ms(1500);
  EXPECT_EQ(ts.tv_sec, 1);
  EXPECT_EQ(ts.tv_nsec, 500000000);
  EXPECT_LE(serial::MillisecondTimer(0).remaining(), 0);
  const auto left = serial::MillisecondTimer(10000).remaining();
  EXPECT_GT(left, 9000);
  EXPECT_LE(left, 10000);
}

TEST(SerialPort, DescriptorsBeyondTheSelectLimitWork) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  Pty pty;
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0 && fd < FD_SETSIZE + 8;) fillers.push_back(fd);
  {
    serial::Serial port(pty.slave, 115200, read_wait(1000));
    pty.send("late");
    EXPECT_TRUE(port.waitReadable());
    EXPECT_EQ(port.read(4), "late");
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One holder per port: a second open, by the port's path or a link to it, is refused before
// it touches the line, and works once the holder has closed.
TEST(SerialPort, ASecondOpenOfAHeldPortIsRefusedAndChangesNothing) {
  Pty pty;
  const auto link = std::filesystem::temp_directory_path() / ("serial_hold_" + std::to_string(::getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.slave, link);
  for (const std::string& name : {pty.slave, link.string()}) {
    SCOPED_TRACE(name);
    serial::Serial holder(pty.slave, 115200, read_wait(500));
    const termios before = slave_attributes(pty.slave);
    const int descriptors = open_descriptor_count();
    const std::string text = refusal(name);
    EXPECT_TRUE(text.ends_with("\nIO Exception: " + name + " port in use by another hub or program")) << text;
    EXPECT_EQ(thrown_text<serial::IOException>([&] { serial::Serial again(name); }), text);
    expect_same_line(slave_attributes(pty.slave), before);
    EXPECT_EQ(open_descriptor_count(), descriptors);

    // The holder goes on as before.
    pty.send("reply");
    EXPECT_EQ(holder.read(5), "reply");
    EXPECT_EQ(holder.write(std::string("ok")), 2u);
    std::string seen;
    for (int i = 0; i < 1000 && seen.size() < 2; ++i) {
      seen += pty.receive();
      if (seen.size() < 2) ::usleep(1000);
    }
    EXPECT_EQ(seen, "ok");

    holder.close();
    EXPECT_EQ(refusal(name), "");
  }
  // Destroying the holder lets the port go too.
  { serial::Serial holder(pty.slave); }
  EXPECT_EQ(refusal(pty.slave), "");
  std::filesystem::remove(link);
}

// The hold is the holding process's: another process is refused, and once the holder is
// killed (SIGKILL: nothing of it runs) the port opens.
TEST(SerialPort, AHoldInAnotherProcessRefusesAndEndsWithThatProcess) {
  Pty pty;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    char held = '0';
    try {
      serial::Serial holder(pty.slave, 115200);
      held = '1';
      (void)!::write(ready[1], &held, 1);
      for (;;) ::pause();
    } catch (...) {
    }
    (void)!::write(ready[1], &held, 1);
    ::_exit(1);
  }
  ::close(ready[1]);
  ASSERT_EQ(read_byte(ready[0]), '1');
  const termios before = slave_attributes(pty.slave);
  EXPECT_TRUE(refusal(pty.slave).ends_with(pty.slave + " port in use by another hub or program"));
  expect_same_line(slave_attributes(pty.slave), before);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(ready[0]);
  EXPECT_EQ(refusal(pty.slave), "");
}

// A program started while the port is open does not inherit it: the hold ends when the port
// closes, while that program still runs.
TEST(SerialPort, AProgramStartedWhileAPortIsHeldDoesNotKeepTheHold) {
  Pty pty;
  serial::Serial holder(pty.slave, 115200);
  int input[2], started[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // cat waits on its input until the test closes it; `started` closes at the exec.
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    ::close(input[1]);
    ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(started[1]);
  ASSERT_EQ(read_byte(started[0]), -1);  // the child has run its exec
  ::close(started[0]);
  holder.close();
  EXPECT_EQ(refusal(pty.slave), "");
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
