/*
 * Turns durations into texts such as 1h30min and back, refusing a reading that would lose time.
 * Writing splits a nanosecond count into units from the hour down. Reading takes the text part by
 * part, a number and a unit word each, and sums the parts in ticks of the target type. A part
 * finer than the target goes through durationCastNoLoss; an equal or coarser one is multiplied up
 * with overflow checks. The words written and the words read must stay the same, or written texts
 * no longer read back.
 */
#include <app_utils/durations.hpp>

#include <app_utils/exception.hpp>
#include <app_utils/type_name.hpp>

#include <cstdint>
#include <istream>
#include <limits>
#include <sstream>

namespace app_utils::time {

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct UnitWord {
  std::string_view word;
  std::uint64_t ns;
};

// Writing order; nanoseconds last so that sub-microsecond parts are not lost.
constexpr UnitWord kWriteUnits[] = {{"min", 60'000'000'000ULL},
                                    {"s", 1'000'000'000ULL},
                                    {"ms", 1'000'000ULL},
                                    {"us", 1'000ULL},
                                    {"ns", 1ULL}};

// The primary template has no body, so a duration type needs its own word here before it can be
// read.
template <class D> constexpr std::string_view wordOf();
template <> constexpr std::string_view wordOf<nanoseconds>() { return "ns"; }
template <> constexpr std::string_view wordOf<microseconds>() { return "us"; }
template <> constexpr std::string_view wordOf<milliseconds>() { return "ms"; }
template <> constexpr std::string_view wordOf<seconds>() { return "s"; }
template <> constexpr std::string_view wordOf<minutes>() { return "min"; }
template <> constexpr std::string_view wordOf<hours>() { return "h"; }

// Nanoseconds need no name: no unit here is finer, so a cast into them is never lossy.
template <class D> constexpr std::string_view targetName();
template <> constexpr std::string_view targetName<microseconds>() { return "microseconds"; }
template <> constexpr std::string_view targetName<milliseconds>() { return "milliseconds"; }
template <> constexpr std::string_view targetName<seconds>() { return "seconds"; }
template <> constexpr std::string_view targetName<minutes>() { return "minutes"; }
template <> constexpr std::string_view targetName<hours>() { return "hours"; }

// Leaves out units that are zero. A negative precision writes everything; a positive one is the
// number of unit steps after the first unit written, and the rest is cut off, not rounded:
// 2min3s4ms with precision 1 gives 2min3s.
std::string formatMagnitude(std::uint64_t ns, int precision) {
  if (ns == 0) return "0ns";
  std::ostringstream out;
  bool started = false;
  constexpr std::uint64_t hour_ns = 3'600'000'000'000ULL;
  if (const auto h = ns / hour_ns; h != 0) {
    out << h << 'h';
    started = true;
  }
  std::uint64_t rest = ns % hour_ns;
  if (rest > 0 && precision != 0) {
    for (const auto& unit : kWriteUnits) {
      // A step is spent even when its unit turns out zero: 1h0min5s with precision 1 gives 1h.
      if (precision > 0 && started) --precision;
      const auto n = rest / unit.ns;
      if (n != 0) {
        out << n << unit.word;
        started = true;
      }
      rest -= n * unit.ns;
      // Without the stop at 0, the next pass would write units past the limit, as only a positive
      // precision is counted down.
      if (rest == 0 || precision == 0) break;
    }
  }
  return out.str();
}

// Adds a * b to sum in D ticks; false on overflow.
bool addScaled(std::int64_t& sum, std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  return !__builtin_add_overflow(sum, product, &sum);
}

// False means only that the word is not U's, with sum unchanged. Lost time or overflow throws, so
// readPart never tries another unit after such a failure.
template <class D, class U>
bool partInto(int value, std::string_view unit, std::int64_t& sum) {
  // A finer unit needs a division that may not come out even, hence the checked cast. Otherwise
  // the factor is whole, such as 3600 for hours into seconds.
  if constexpr (std::ratio_less_v<typename U::period, typename D::period>) {
    D converted{};
    if (!durationCastNoLoss<D, U>(value, unit, converted)) return false;
    if (__builtin_add_overflow(sum, static_cast<std::int64_t>(converted.count()), &sum)) {
      ZELK_THROW("duration out of range:", unit);
    }
  } else {
    if (unit != wordOf<U>()) return false;
    using R = std::ratio_divide<typename U::period, typename D::period>;
    static_assert(R::den == 1);
    // An int part can overflow: 2147483647h is about 7.7e21 ns, and 64 bits hold about 9.2e18.
    if (!addScaled(sum, value, R::num)) {
      ZELK_THROW("duration out of range:", value, unit);
    }
  }
  return true;
}

// Adds one part to sum; false when the unit word is none of the six.
template <class D>
bool readPart(int value, std::string_view unit, std::int64_t& sum) {
  return partInto<D, nanoseconds>(value, unit, sum) || partInto<D, microseconds>(value, unit, sum) ||
         partInto<D, milliseconds>(value, unit, sum) || partInto<D, seconds>(value, unit, sum) ||
         partInto<D, minutes>(value, unit, sum) || partInto<D, hours>(value, unit, sum);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d, int precision) {
  const auto count = d.count();
  if (count < 0) {
    // Magnitude in unsigned arithmetic: the most negative count has no positive counterpart.
    const auto magnitude = std::uint64_t{0} - static_cast<std::uint64_t>(count);
    std::string text(1, '-');  // not "-" + ...: GCC 12 warns falsely (-Wrestrict) on that at -O3
    text += formatMagnitude(magnitude, precision);
    return text;
  }
  return formatMagnitude(static_cast<std::uint64_t>(count), precision);
}

template <>
std::string formatDur<std::chrono::nanoseconds>(std::chrono::nanoseconds d, int precision) {
  return formatMagnitude(static_cast<std::uint64_t>(d.count()), precision);
}

// Casts there and back and compares, since duration_cast truncates: 1500ms becomes 1s, which is
// 1000ms again, so it throws, while 2000ms gives 2s. In the lossy case out already holds the
// truncated value.
template <class To, class From>
bool durationCastNoLoss(int value, std::string_view unit, To& out) {
  if (unit != wordOf<From>()) return false;
  const From from(value);
  out = std::chrono::duration_cast<To>(from);
  if (std::chrono::duration_cast<From>(out) != from) {
    ZELK_THROW("lossy conversion of", from, "to", targetName<To>());
  }
  return true;
}

// Each part must fit the target by itself: 1h30min into minutes gives 60 + 30 = 90, but 30s30s
// throws although its total is whole. out is set only after the last part, so a throw leaves it as
// it was.
template <class D>
void durationFromString(const std::string_view& text, D& out) {
  std::string_view rest = text;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (negative) rest.remove_prefix(1);
  // The integer-reading step; its error names it rather than this function.
  auto readInt = [&](std::string_view t, std::size_t& used) -> int {
    std::size_t i = 0;
    // Wider than int, so the digit that passes the limit can be added before the check. The limit
    // holds per part: 3000000000ns is refused, 3s is not.
    std::int64_t v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      v = v * 10 + (t[i] - '0');
      if (v > std::numeric_limits<int>::max()) break;
      ++i;
    }
    // An empty text, a lone '-' or a leading '+' also ends here, having no digit.
    if (i == 0 || v > std::numeric_limits<int>::max()) {
      ZELK_THROW("failed converting", text, "to", typeName<D>());
    }
    used = i;
    return static_cast<int>(v);
  };
  std::int64_t sum = 0;
  // The unit errors are thrown here, so that their text names this function.
  while (true) {
    std::size_t used = 0;
    int value = readInt(rest, used);
    if (negative) value = -value;  // the sign holds for every part: "-1h30min" reads back
    if (used == rest.size()) ZELK_THROW("missing duration units for value:", rest);
    // The unit runs to the next digit, so 1.5s yields the unit "." and is refused. It has at least
    // one character, as readInt stopped at a non-digit.
    std::size_t end = used;
    while (end < rest.size() && !(rest[end] >= '0' && rest[end] <= '9')) ++end;
    const std::string_view unit = rest.substr(used, end - used);
    if (!readPart<D>(value, unit, sum)) ZELK_THROW("unsupported duration units:", unit);
    if (end == rest.size()) break;
    rest.remove_prefix(end);
  }
  out = D(sum);
}

// The template's body is in this file, so other files can link only to the pairs listed: each
// target coarser than its source.
#define ZELK_DURATION_PAIR(To, From) \
  template bool durationCastNoLoss<To, From>(int, std::string_view, To&);
ZELK_DURATION_PAIR(microseconds, nanoseconds)
ZELK_DURATION_PAIR(milliseconds, nanoseconds)
ZELK_DURATION_PAIR(milliseconds, microseconds)
ZELK_DURATION_PAIR(seconds, nanoseconds)
ZELK_DURATION_PAIR(seconds, microseconds)
ZELK_DURATION_PAIR(seconds, milliseconds)
ZELK_DURATION_PAIR(minutes, nanoseconds)
ZELK_DURATION_PAIR(minutes, microseconds)
ZELK_DURATION_PAIR(minutes, milliseconds)
ZELK_DURATION_PAIR(minutes, seconds)
ZELK_DURATION_PAIR(hours, nanoseconds)
ZELK_DURATION_PAIR(hours, microseconds)
ZELK_DURATION_PAIR(hours, milliseconds)
ZELK_DURATION_PAIR(hours, seconds)
ZELK_DURATION_PAIR(hours, minutes)
#undef ZELK_DURATION_PAIR

template void durationFromString<nanoseconds>(const std::string_view&, nanoseconds&);
template void durationFromString<microseconds>(const std::string_view&, microseconds&);
template void durationFromString<milliseconds>(const std::string_view&, milliseconds&);
template void durationFromString<seconds>(const std::string_view&, seconds&);
template void durationFromString<minutes>(const std::string_view&, minutes&);
template void durationFromString<hours>(const std::string_view&, hours&);

}  // namespace app_utils::time

namespace std {
namespace {
// Reads one word up to white space, so "5 s" throws for a missing unit. With no word left the
// stream fails and d is untouched; a bad text throws instead.
template <class D>
std::istream& readDuration(std::istream& in, D& d) {
  std::string word;
  if (in >> word) app_utils::time::durationFromString<D>(word, d);
  return in;
}
}  // namespace
std::istream& operator>>(std::istream& in, std::chrono::nanoseconds& d) { return readDuration(in, d); }
std::istream& operator>>(std::istream& in, std::chrono::microseconds& d) { return readDuration(in, d); }
std::istream& operator>>(std::istream& in, std::chrono::milliseconds& d) { return readDuration(in, d); }
std::istream& operator>>(std::istream& in, std::chrono::seconds& d) { return readDuration(in, d); }
std::istream& operator>>(std::istream& in, std::chrono::minutes& d) { return readDuration(in, d); }
std::istream& operator>>(std::istream& in, std::chrono::hours& d) { return readDuration(in, d); }
}  // namespace std
