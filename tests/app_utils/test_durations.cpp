/*
 * Checks the conversion between chrono durations and compact text such as 1h30min, in both
 * directions and through streams. Reading must be exact: a value that the target unit cannot hold
 * without loss is an error, not a rounding. Most reading tests turn the outcome, value or error
 * message, into one string, so a table row can expect either.
 */
#include <app_utils/durations.hpp>
#include <app_utils/exception.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;
using app_utils::time::durationFromString;
using app_utils::time::formatDuration;

namespace {

// The "=" marks a successful read, so a count cannot be mistaken for an error message. The start
// value of -7 is expected by no row, so a read that returns without storing a value shows up as
// "=-7".
template <class D>
std::string readAs(std::string_view text) {
  D d{-7};
  try {
    durationFromString<D>(text, d);
    return "=" + std::to_string(d.count());
  } catch (const app_utils::Exception& e) {
    return std::string(app_utils::stripTrace(e.what()));
  }
}

}  // namespace

TEST(Durations, Format) {
  struct Case {
    nanoseconds d;
    // With -1 all nonzero units are written. With 1 the text stops one unit below the largest, and
    // a zero unit uses up that step: 1h5s gives "1h" because minutes come next. With 0 the result
    // can be empty, as for 30s.
    int precision;
    std::string want;
  };
  // The smallest nanosecond count has no positive counterpart in its type, so flipping its sign
  // there would overflow. Its row pins every unit down to the final 808ns.
  const std::vector<Case> cases{
      {0ns, -1, "0ns"},
      {1ns, -1, "1ns"},
      {999ns, -1, "999ns"},
      {-999ns, -1, "-999ns"},
      {1500ns, -1, "1us500ns"},
      {2000ns, -1, "2us"},
      {90min, -1, "1h30min"},
      {1h + 2ms, -1, "1h2ms"},
      {61s, -1, "1min1s"},
      {1h + 2min + 3s + 4ms + 5us, -1, "1h2min3s4ms5us"},
      {-250ms, -1, "-250ms"},
      {30s, 0, ""},
      {2h + 5min, 0, "2h"},
      {1min + 5s + 20ms, 1, "1min5s"},
      {1h + 5s, 1, "1h"},
      {5s + 500ms, 1, "5s500ms"},
      {nanoseconds::min(), -1, "-2562047h47min16s854ms775us808ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d, c.precision), c.want) << c.d.count();
  }
}

TEST(Durations, ReadIntoMilliseconds) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // A leading minus covers the whole text: -1h30min is -(60 + 30) minutes, or -5400000 ms. A minus
  // further on is read as part of the unit, hence "s-". The number 3000000000 is refused although
  // milliseconds could hold it.
  const std::vector<Case> cases{
      {"250ms", "=250"},
      {"2s", "=2000"},
      {"1h", "=3600000"},
      {"1min30s", "=90000"},
      {"-1h30min", "=-5400000"},
      {"2000us", "=2"},
      {"1500us", "\n lossy conversion of 1ms500us to milliseconds"},
      {"10", "\n missing duration units for value: 10"},
      {"10 ms", "\n unsupported duration units: ms"},
      {"1.5s", "\n unsupported duration units:."},
      {"10MS", "\n unsupported duration units: MS"},
      {"1s-5ms", "\n unsupported duration units: s-"},
      {"3000000000ms",
       "\n failed converting 3000000000ms to std::chrono::duration<long, std::ratio<1l, 1000l> >"},
  };
  for (const auto& c : cases) EXPECT_EQ(readAs<milliseconds>(c.text), c.want) << c.text;
  // Only the start is compared, because the rest of the message spells out the target type.
  EXPECT_EQ(readAs<milliseconds>("ms").substr(0, 24), "\n failed converting ms t");
  EXPECT_EQ(readAs<milliseconds>("").substr(0, 23), "\n failed converting to ");
}

TEST(Durations, ReadIntoOtherTypes) {
  EXPECT_EQ(readAs<hours>("90min"), "\n lossy conversion of 1h30min to hours");
  EXPECT_EQ(readAs<hours>("120min"), "=2");
  EXPECT_EQ(readAs<nanoseconds>("1h"), "=3600000000000");
  EXPECT_EQ(readAs<nanoseconds>("1us500ns"), "=1500");
  EXPECT_EQ(readAs<minutes>("30s"), "\n lossy conversion of 30s to minutes");
  // Loss is judged by the value, not by the unit: 0s fits minutes exactly, 30s does not.
  EXPECT_EQ(readAs<minutes>("0s"), "=0");
  EXPECT_EQ(readAs<seconds>("-90s"), "=-90");
  EXPECT_EQ(readAs<microseconds>("3ns"), "\n lossy conversion of 3ns to microseconds");
  // The number itself is readable here; it is the product in nanoseconds, about 7.7e21, that
  // exceeds the 64-bit range.
  EXPECT_EQ(readAs<nanoseconds>("2147483647h"), "\n duration out of range: 2147483647 h");
}

TEST(Durations, WrittenTextReadsBack) {
  const std::vector<nanoseconds> values{0ns, 1ns, 999ns, -999ns, 1500ns, -(1h + 30min),
                                        1h + 2min + 3s + 4ms + 5us + 6ns, -1ns, 59min + 59s,
                                        nanoseconds::max(), nanoseconds::min()};
  for (const auto d : values) {
    nanoseconds back{};
    durationFromString(formatDuration(d, -1), back);
    EXPECT_EQ(back, d) << formatDuration(d, -1);
  }
  const std::vector<milliseconds> ms{0ms, 1ms, -1ms, 3723004ms, -3723004ms};
  for (const auto d : ms) {
    milliseconds back{};
    std::ostringstream os;
    // The qualified call fixes which operator is tested. Writing os << d would leave the choice to
    // overload lookup, and C++20 brings a duration operator of its own.
    app_utils::operator<<(os, d);
    durationFromString(os.str(), back);
    EXPECT_EQ(back, d) << os.str();
  }
}

TEST(Durations, StreamReadsOneWord) {
  std::istringstream in("10ms 20ms");
  milliseconds d{};
  in >> d;
  EXPECT_EQ(d, 10ms);
  std::string rest;
  std::getline(in, rest);
  // The blank is still in the stream, so extraction stopped right after the first word.
  EXPECT_EQ(rest, " 20ms");
  std::istringstream bad("5x");
  EXPECT_THROW(bad >> d, app_utils::Exception);
}
