// Text that reaches the core parsers from outside (configuration files, Python arguments,
// port names): every input either parses or raises one of the documented errors.
#include <app_utils/durations.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/string_utils.hpp>
#include <zelk/smart_enums.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Swallows just these three error types; any other exception leaves the fuzz target and ends the
// run as a crash. Each call gets its own guard, so one refusal does not skip the parsers after it.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const app_utils::Exception&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace su = app_utils::strutils;
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view text = owned;

  guarded([&] { su::splitParse(text, ',', true); });
  guarded([&] { su::splitParse(text, ':', false, 1); });
  guarded([&] { su::stripBraces(text, "[]"); });
  // The modulo keeps the start position inside the text: a first byte of 91 with 10 bytes gives
  // position 1. Empty input has no first byte and would divide by zero.
  if (size > 0) guarded([&] { su::findMatchingClose(text, data[0] % size); });

  guarded([&] { std::uint8_t v; su::from_string(v, text); });
  guarded([&] { std::uint32_t v; su::from_string(v, text); });
  guarded([&] { std::int16_t v; su::from_string(v, text); });
  guarded([&] { bool v; su::from_string(v, text); });
  guarded([&] { float v; su::from_string(v, text); });
  guarded([&] { std::array<std::uint8_t, 3> v; su::from_string(v, text); });

  // A duration's text reads back to the same duration.
  const auto round_trip = [](std::chrono::nanoseconds d) {
    std::chrono::nanoseconds back{};
    app_utils::time::durationFromString(app_utils::time::formatDuration(d, -1), back);
    // abort() is not an exception, so a mismatch ends the run even inside guarded().
    if (back != d) std::abort();
  };
  guarded([&] {
    std::chrono::nanoseconds d{};
    app_utils::time::durationFromString(text, d);
    round_trip(d);
  });
  guarded([&] { std::chrono::hours d; app_utils::time::durationFromString(text, d); });
  guarded([&] { std::chrono::milliseconds d; app_utils::time::durationFromString(text, d); });

  // Takes the duration straight from the bytes, reaching negative and extreme values without
  // depending on parseable text: eight 0xFF bytes give -1 ns. This call is unguarded, so a
  // formatted duration that the parser refuses also ends the run.
  if (size >= 8) {
    std::int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    round_trip(std::chrono::nanoseconds(raw));
  }

  zelk::FaultType fault{};
  // Unguarded as well: unknown names must not make these lookups throw.
  zelk::FaultType_wrapper_t::from_string(fault, text);
  CAN_Baudrate rate{};
  CAN_Baudrate_wrapper_t::from_string(rate, text);
  return 0;
}
