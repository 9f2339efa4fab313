/*
 * Turns the current call stack into readable text for exception messages and takes that text apart
 * again. getBackTrace collects raw symbol lines, and listFrames filters, demangles and shortens
 * them. formatStackInfo then appends a "thrown from" line, which stripTrace later searches for, so
 * the two must agree on that wording. combineTraces joins two such messages without repeating
 * their shared beginning, and handleUncaughtException prints what nobody caught and ends the
 * process.
 */
#include <app_utils/exception.hpp>
#include <app_utils/string_utils.hpp>

#include "demangle.hpp"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace app_utils {

Exception::~Exception() = default;

namespace {

// Compared with the demangled name before cleanName shortens it, hence the entries that start with
// a return type. The array size must match the list: a missing entry would be an empty view, which
// startswith accepts for any name, so every named frame would be dropped.
const std::array<std::string_view, 10>& skippedPrefixes() {
  static const std::array<std::string_view, 10> prefixes{
      "__libc_start_main", "main", "RUN_ALL_TESTS()", "testing::", "bool testing::internal",
      "void testing::internal", "_Py", "PyRun_", "PyObject_", "PyEval"};
  return prefixes;
}

// A frame of the interpreter executable: its module's file name starts with "python".
bool isInterpreterFrame(std::string_view frame) {
  // For "/usr/bin/python3(f+0x1) [0x2]" the module is the part before the parenthesis and the file
  // name is "python3", so it matches; "libpython3.so" does not.
  auto paren = frame.find('(');
  if (paren == std::string_view::npos) return false;
  std::string_view module = frame.substr(0, paren);
  auto slash = module.rfind('/');
  if (slash != std::string_view::npos) module.remove_prefix(slash + 1);
  return strutils::startswith(module, "python");
}

// Drops the allocator arguments and the std:: qualifications from a demangled name.
void cleanName(std::string& name) {
  static constexpr std::string_view allocator = ", std::allocator<";
  for (;;) {
    // Working from the last allocator backwards removes nested ones first: "vector<int,
    // std::allocator<int> >" becomes "vector<int >". The search text ends in '<', so its last
    // character is the bracket to match.
    auto pos = name.rfind(allocator);
    if (pos == std::string::npos) break;
    auto close = strutils::findMatchingClose(name, pos + allocator.size() - 1);
    if (close == std::string_view::npos) return;
    name.erase(pos, close - pos + 1);
  }
  strutils::replaceAll(name, "std::", "");
}

}  // namespace

namespace detail {

std::vector<std::string> listFrames(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  // Also keeps raw.size() - 1 below from wrapping around on an empty list.
  if (raw.size() < 2) return out;
  bool python_noted = false;
  // backtrace puts the innermost call first, so walking down lists the outermost caller first.
  // Index 0 is left out: it is the frame of getBackTrace itself.
  for (std::size_t i = raw.size() - 1; i >= 1; --i) {
    const std::string& frame = raw[i];
    if (isInterpreterFrame(frame)) {
      // The flag is not reset, so one marker stands for all interpreter frames, even when other
      // frames lie between them.
      if (!python_noted) out.emplace_back("[skipping python stack]");
      python_noted = true;
      continue;
    }
    // In "lib.so(_Z1fv+0x1c) [0x7f]" the symbol lies between the last '(' and the last '+' ahead
    // of the first ')', giving "_Z1fv". A line without that shape is listed unchanged.
    auto close = frame.find(')');
    std::size_t open = std::string::npos, plus = std::string::npos;
    if (close != std::string::npos) {
      for (std::size_t k = 0; k < close; ++k) {
        if (frame[k] == '(') open = k;
        if (frame[k] == '+') plus = k;
      }
    }
    if (close == std::string::npos || open == std::string::npos || plus == std::string::npos ||
        plus < open) {
      out.push_back(frame);
      continue;
    }
    std::string name = detail::demangle(frame.substr(open + 1, plus - open - 1));
    if (name.empty()) continue;
    bool skip = false;
    for (auto prefix : skippedPrefixes()) {
      if (strutils::startswith(name, prefix)) {
        skip = true;
        break;
      }
    }
    if (skip) continue;
    try {
      cleanName(name);
    } catch (const std::exception& e) {
      std::cout << e.what();
    }
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace detail

std::vector<std::string> getBackTrace(std::uint32_t max_frames) {
  if (max_frames < 2) return {};
  std::vector<void*> addresses(max_frames);
  int n = ::backtrace(addresses.data(), static_cast<int>(max_frames));
  if (n < 2) return {};
  // backtrace_symbols returns one malloc'd block holding both the pointers and the strings, so a
  // single free releases it and the strings must be copied before that.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses.data(), n),
                                                   std::free);
  if (!symbols) return {};
  std::vector<std::string> raw;
  raw.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) raw.emplace_back(symbols.get()[i] ? symbols.get()[i] : "");
  return detail::listFrames(raw);
}

std::string Exception::formatStackInfo(const char* file, std::uint64_t line,
                                       const char* function) {
  std::string out;
  for (const auto& frame : getBackTrace(50)) {
    if (strutils::contains(frame, "formatStackInfo")) continue;
    out += "  ";
    out += frame;
    out += '\n';
  }
  out += "\nthrown from ";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ' ';
  out += function;
  out += "():\n";
  return out;
}

std::string_view stripTrace(std::string_view text) {
  // The marker is 13 characters long, so a text of 12 or fewer cannot contain it.
  if (text.size() <= 12) return text;
  // The last marker counts, so with several traces in one text only what follows the final one
  // remains. The result starts with the line end that closes the "thrown from" line.
  auto pos = text.rfind("\nthrown from ");
  if (pos == std::string_view::npos) return text;
  const auto nl = text.find('\n', pos + 1);
  return text.substr(nl);  // no line end after it: std::out_of_range
}

// Cuts from root_cause the leading characters it shares with outer, typically the same outer stack
// frames: "ab1" and "ab2" give "ab1", the heading, then "2".
std::string combineTraces(std::string outer, const std::string& root_cause) {
  std::size_t common = 0;
  const std::size_t limit = std::min(outer.size(), root_cause.size());
  while (common < limit && outer[common] == root_cause[common]) ++common;
  outer += "\n  Root cause:\n";
  outer.append(root_cause, common, std::string::npos);
  return outer;
}

void handleUncaughtException() {
  // Rethrowing is the way to reach the exception's type and its what(). The pointer is null when
  // the process is terminated without an active exception.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::cerr << "Uncaught exception:\n" << std::flush << e.what() << std::flush << "\n"
                << std::flush << "\n"
                << std::flush;
    } catch (...) {
      std::cerr << "Terminated due to unknown exception \n" << std::flush;
    }
  } else {
    std::cerr << "Terminated due to unknown reason :(\n" << std::flush;
  }
  std::exit(1);
}

// Cuts the qualified name out of a signature: in "void ns::A::f(int)" the parenthesis is at 13,
// the last "::" before it at 10 and the blank before that at 4, which leaves "ns::A::f". Starting
// the blank search at the "::" keeps blanks in the parameter list out of it.
std::string parsePrettyFunction(std::string pretty) {
  if (pretty.empty()) return {};
  const auto paren = pretty.find('(');
  const std::size_t last_start = pretty.size() >= 2 ? pretty.size() - 2 : 0;
  const std::size_t from = paren == std::string::npos ? last_start : std::min(paren, last_start);
  const auto colons = pretty.rfind("::", from);
  const std::size_t blank_from = colons == std::string::npos ? pretty.size() - 1 : colons;
  const auto blank = pretty.rfind(' ', blank_from);
  const std::size_t start = blank == std::string::npos ? 0 : blank + 1;
  const std::size_t end = paren == std::string::npos ? pretty.size() : paren;
  if (end <= start) return {};
  return pretty.substr(start, end - start);
}

}  // namespace app_utils

namespace reflexio {
DeserializationException::~DeserializationException() = default;
PartialDeserializationException::~PartialDeserializationException() = default;
CorruptedDeserializationException::~CorruptedDeserializationException() = default;
}  // namespace reflexio

namespace zelk {
TimeoutException::~TimeoutException() = default;
}  // namespace zelk
