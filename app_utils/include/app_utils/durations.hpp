// app_utils/durations.hpp
//   app_utils::time::formatDuration(std::chrono::nanoseconds, int precision) -> "1h30min", "250ms"
//   app_utils::time::durationFromString<D>(text, D& out)   reads "1h30min", "-250ms", "2us500ns"
//   app_utils::time::durationCastNoLoss<To, From>(value, unit, out)
//   app_utils::operator<<(std::ostream&, duration), std::operator>>(std::istream&, D&)
// Written text reads back to the same duration (ns, us, ms, s, min, h).
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

namespace app_utils {
namespace time {

// Text form; precision limits the unit positions after the first written one (-1: no limit).
std::string formatDuration(std::chrono::nanoseconds d, int precision);

// Text form of a non-negative duration (nanoseconds only).
template <class D>
std::string formatDur(D d, int precision);

// Reads text into out for D in {nanoseconds, microseconds, milliseconds, seconds, minutes, hours};
// raises app_utils::Exception on bad text or when a part is not a whole number of D.
template <class D>
void durationFromString(const std::string_view& text, D& out);

// Converts value units of From (when unit is From's word) into To without loss.
template <class To, class From>
bool durationCastNoLoss(int value, std::string_view unit, To& out);

}  // namespace time

template <class Rep, class Period>
std::ostream& operator<<(std::ostream& os, const std::chrono::duration<Rep, Period>& d) {
  return os << time::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d), -1);
}

}  // namespace app_utils

namespace std {
std::istream& operator>>(std::istream& in, std::chrono::nanoseconds& d);
std::istream& operator>>(std::istream& in, std::chrono::microseconds& d);
std::istream& operator>>(std::istream& in, std::chrono::milliseconds& d);
std::istream& operator>>(std::istream& in, std::chrono::seconds& d);
std::istream& operator>>(std::istream& in, std::chrono::minutes& d);
std::istream& operator>>(std::istream& in, std::chrono::hours& d);
}  // namespace std
