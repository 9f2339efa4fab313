// app_utils/exception.hpp
//   app_utils::Exception (std::runtime_error), reflexio::DeserializationException,
//   reflexio::PartialDeserializationException, reflexio::CorruptedDeserializationException,
//   zelk::TimeoutException
//   app_utils::Exception::formatStackInfo(file, line, function), app_utils::getBackTrace,
//   app_utils::stripTrace, app_utils::combineTraces, app_utils::parsePrettyFunction,
//   app_utils::handleUncaughtException
//   ZELK_THROW(pieces...)           throws app_utils::Exception at this source position
//   ZELK_THROW_AS(Type, pieces...)  throws Type (derived from app_utils::Exception)
//   ZELK_STACK_INFO()               the location text of this source position
#pragma once

#include <app_utils/make_string.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_utils {

class Exception : public std::runtime_error {
 public:
  // The text is the location text followed by the message pieces, joined by make_string.
  template <class... Pieces>
  explicit Exception(std::string location, Pieces&&... pieces)
      : std::runtime_error(make_string(std::move(location), std::forward<Pieces>(pieces)...)) {}

  Exception(const Exception&) = default;
  Exception(Exception&&) = default;
  Exception& operator=(const Exception&) = default;
  Exception& operator=(Exception&&) = default;
  ~Exception() override;

  // Stack frame lines, an empty line, then "thrown from <file>:<line> <function>():\n".
  static std::string formatStackInfo(const char* file, std::uint64_t line, const char* function);
};

// Readable frames of the calling stack, outermost first.
std::vector<std::string> getBackTrace(std::uint32_t max_frames);

namespace detail {
// The listing rules of getBackTrace applied to raw symbol texts given innermost first
// (the first one, the capturing frame, is never listed).
std::vector<std::string> listFrames(const std::vector<std::string>& raw_innermost_first);
}  // namespace detail

// The message part of an exception text: what follows its last "thrown from" line. Only for
// texts whose last such words are a throw site's: a message that quotes outside text (a port
// name, a file's line) may hold them too, and with no line end after them this throws
// std::out_of_range.
std::string_view stripTrace(std::string_view text);

std::string combineTraces(std::string outer, const std::string& root_cause);

// Terminate-handler shaped reporter: prints the current exception and exits with status 1.
[[noreturn]] void handleUncaughtException();

// "void ns::Class::method(args)" -> "ns::Class::method"
std::string parsePrettyFunction(std::string pretty);

}  // namespace app_utils

namespace reflexio {
class DeserializationException : public app_utils::Exception {
 public:
  using app_utils::Exception::Exception;
  ~DeserializationException() override;
};
class PartialDeserializationException : public DeserializationException {
 public:
  using DeserializationException::DeserializationException;
  ~PartialDeserializationException() override;
};
class CorruptedDeserializationException : public DeserializationException {
 public:
  using DeserializationException::DeserializationException;
  ~CorruptedDeserializationException() override;
};
}  // namespace reflexio

namespace zelk {
class TimeoutException : public app_utils::Exception {
 public:
  using app_utils::Exception::Exception;
  ~TimeoutException() override;
};
}  // namespace zelk

#define ZELK_STACK_INFO() ::app_utils::Exception::formatStackInfo(__FILE__, __LINE__, __func__)

#define ZELK_THROW(...) \
  throw ::app_utils::Exception(ZELK_STACK_INFO() __VA_OPT__(, ) __VA_ARGS__)

#define ZELK_THROW_AS(Type, ...) throw Type(ZELK_STACK_INFO() __VA_OPT__(, ) __VA_ARGS__)
