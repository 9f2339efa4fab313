// serial/serial.hpp
//   serial::Serial: a tty serial port in raw mode on a non-blocking descriptor, with reads and
//   writes bounded by time-outs on the monotonic clock. A time-out is never an error: reads and
//   writes return the count they managed.
//   serial::SerialException, serial::IOException, serial::PortNotOpenedException.
//   serial::Timeout, serial::MillisecondTimer, serial::timespec_from_ms.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace serial {

enum bytesize_t : unsigned { fivebits = 5, sixbits = 6, sevenbits = 7, eightbits = 8 };
enum parity_t : unsigned { parity_none = 0, parity_odd = 1, parity_even = 2, parity_mark = 3, parity_space = 4 };
enum stopbits_t : unsigned { stopbits_one = 1, stopbits_two = 2, stopbits_one_point_five = 3 };
enum flowcontrol_t : unsigned { flowcontrol_none = 0, flowcontrol_software = 1, flowcontrol_hardware = 2 };

// Time-outs in milliseconds. A read of n bytes may take read_timeout_constant +
// read_timeout_multiplier * n, a write likewise; inter_byte_timeout bounds each single wait.
struct Timeout {
  static constexpr std::uint32_t max() { return std::numeric_limits<std::uint32_t>::max(); }
  // Unlimited inter-byte time-out: also turns on the whole-message wait of a read.
  static Timeout simpleTimeout(std::uint32_t timeout) { return Timeout(max(), timeout, 0, timeout, 0); }

  std::uint32_t inter_byte_timeout = 0;
  std::uint32_t read_timeout_constant = 0;
  std::uint32_t read_timeout_multiplier = 0;
  std::uint32_t write_timeout_constant = 0;
  std::uint32_t write_timeout_multiplier = 0;

  Timeout() = default;
  Timeout(std::uint32_t inter_byte, std::uint32_t read_constant, std::uint32_t read_multiplier,
          std::uint32_t write_constant, std::uint32_t write_multiplier)
      : inter_byte_timeout(inter_byte),
        read_timeout_constant(read_constant),
        read_timeout_multiplier(read_multiplier),
        write_timeout_constant(write_constant),
        write_timeout_multiplier(write_multiplier) {}
};

class MessageException : public std::exception {
 public:
  explicit MessageException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class SerialException : public MessageException {
 public:
  using MessageException::MessageException;
};

class PortNotOpenedException : public MessageException {
 public:
  using MessageException::MessageException;
};

class IOException : public MessageException {
 public:
  // "<file>:<line>\nIO Exception: <description>"
  IOException(std::string_view file, int line, std::string_view description);
  // "<file>:<line>\nIO Exception (<errno>): <strerror> <description>"
  IOException(std::string_view file, int line, int errnum, std::string_view description);
  // A finished message, error number 0.
  explicit IOException(std::string message) : MessageException(std::move(message)) {}

  int getErrorNumber() const noexcept { return errno_; }

 private:
  int errno_ = 0;
};

timespec timespec_from_ms(std::uint32_t millis);

// Nanoseconds one character takes: start bit, data bits, parity bit, stop bits at the bit time
// 1e9/baudrate truncated; 0 for a baud rate of 0.
std::uint32_t character_time_ns(std::uint64_t baudrate, bytesize_t bytesize, parity_t parity, stopbits_t stopbits);

class MillisecondTimer {
 public:
  explicit MillisecondTimer(std::uint32_t millis);
  // Milliseconds left, zero or negative once expired.
  std::int64_t remaining() const;
  static timespec timespec_now();

 private:
  timespec expiry_;
};

class Serial {
 public:
  // Opens the port at once when the name is not empty.
  explicit Serial(const std::string& port = "", std::uint32_t baudrate = 9600, Timeout timeout = Timeout(),
                  bytesize_t bytesize = eightbits, parity_t parity = parity_none,
                  stopbits_t stopbits = stopbits_one, flowcontrol_t flowcontrol = flowcontrol_none);
  virtual ~Serial();
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void open();
  void close();
  bool isOpen() const;
  std::size_t available();
  bool waitReadable();
  // Waits up to `bound` for bytes to read, whatever the read time-out; true when some wait.
  // A hung-up or failed port takes the whole bound and reads as not readable (unless bytes
  // are still buffered), so a loop around it does not spin.
  bool waitReadable(std::chrono::microseconds bound);
  void waitByteTimes(std::size_t count);

  std::size_t read(std::uint8_t* buffer, std::size_t size);
  std::size_t read(std::vector<std::uint8_t>& buffer, std::size_t size = 1);
  std::size_t read(std::string& buffer, std::size_t size = 1);
  std::string read(std::size_t size = 1);
  std::size_t readline(std::string& buffer, std::size_t size = 65536, std::string eol = "\n");
  std::string readline(std::size_t size = 65536, std::string eol = "\n");
  std::vector<std::string> readlines(std::size_t size = 65536, std::string eol = "\n");

  std::size_t write(const std::uint8_t* data, std::size_t size);
  std::size_t write(const std::vector<std::uint8_t>& data);
  std::size_t write(const std::string& data);

  void setPort(const std::string& port);
  std::string getPort() const;
  void setTimeout(Timeout& timeout);
  Timeout getTimeout() const;
  void setBaudrate(std::uint32_t baudrate);
  std::uint32_t getBaudrate() const;
  void setBytesize(bytesize_t bytesize);
  bytesize_t getBytesize() const;
  void setParity(parity_t parity);
  parity_t getParity() const;
  void setStopbits(stopbits_t stopbits);
  stopbits_t getStopbits() const;
  void setFlowcontrol(flowcontrol_t flowcontrol);
  flowcontrol_t getFlowcontrol() const;

  void flush();
  void flushInput();
  void flushOutput();
  void sendBreak(int duration);
  void setBreak(bool level = true);
  void setRTS(bool level = true);
  void setDTR(bool level = true);
  bool waitForChange();
  bool getCTS();
  bool getDSR();
  bool getRI();
  bool getCD();

  // Nanoseconds one character takes on the line with the present settings (0 before the
  // first configuration).
  std::uint32_t characterTimeNs() const;

  class SerialImpl;

 private:
  std::size_t read_(std::uint8_t* buffer, std::size_t size);
  std::size_t write_(const std::uint8_t* data, std::size_t size);

  std::unique_ptr<SerialImpl> pimpl_;
};

}  // namespace serial
