// Member descriptors: per-kind text, parsing, comparison and differences.
#include "sample_record.hpp"

#include <app_utils/reflexio_impl.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using sample::inner_t;
using sample::record_t;

// Searches the table by name and throws when nothing matches, so a misspelt name in a test row
// ends in a clear error and not in a null pointer.
const reflexio::member_descriptor_t& member(std::string_view name) {
  for (const auto* d : record_t::s_member_var_register)
    if (d->name() == name) return *d;
  throw std::logic_error("no such member");
}

// Builds the list text of n zero bytes; zeros(3) gives "[0, 0, 0]".
std::string zeros(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ", 0" : "0";
  return s + "]";
}

// What a descriptor should report about one member; the row's position is the member's expected
// place in the table.
struct KindRow {
  std::string_view name;
  const char* type_name;
  std::size_t serial_size;
  reflexio::member_kind kind;
  std::string default_text;
};

TEST(Descriptors, TableOrderKindsSizesAndDefaultTexts) {
  using K = reflexio::member_kind;
  // Both enums report the same type name, so they are told apart by their value names. The serial
  // size can be smaller than the storage, as with wide and angle. A nested record's text is one
  // "name: value" line for each of its members.
  const KindRow rows[] = {
      {"ratio", "float", 4, K::floating, "0.25"},
      {"u8", "uint8_t", 1, K::integer, "200"},
      {"u16", "uint16_t", 2, K::integer, "60000"},
      {"u32", "uint32_t", 4, K::integer, "4000000000"},
      {"i16", "int16_t", 2, K::integer, "-1234"},
      {"enabled", "bool", 1, K::boolean, "true"},
      {"supply", "unit<units::voltage::volts_, float, units::linear_scale>", 4, K::unit, "24 V"},
      {"mode", "EnumType", 1, K::smart_enum, "Run"},
      {"wide", "EnumType", 1, K::smart_enum, "2K"},
      {"angle", "byte_degree_t", 1, K::byte_angle, "90 deg"},
      {"label", "std::array<char, 32>", 32, K::name_text, ""},
      {"table", "std::array<uint8_t, 15>", 15, K::byte_table, zeros(15)},
      {"inner", "inner_t", 10, K::record, "gain: 1.5\ncount: 7\nlimit: 2 A\n"},
      {"measured", "float", 4, K::floating, "nan"},
  };
  // Stops here if the table and the rows differ in length, since the loop uses one index for both.
  ASSERT_EQ(std::size(rows), record_t::s_member_var_register.size());
  const record_t r;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto* d = record_t::s_member_var_register[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(d->name(), rows[i].name);
    EXPECT_STREQ(d->type_name(), rows[i].type_name);
    EXPECT_EQ(d->serial_size(), rows[i].serial_size);
    EXPECT_EQ(d->kind(), rows[i].kind);
    EXPECT_EQ(d->default_as_string(), rows[i].default_text);
    // A fresh record must print the same text as the stored defaults, which ties the member
    // initialisers to the descriptors.
    EXPECT_EQ(d->value_as_string(&r), rows[i].default_text);
    // The address a descriptor gives, less the record's own address, must be its offset.
    EXPECT_EQ(static_cast<const char*>(d->get_value_void_ptr(&r)) - reinterpret_cast<const char*>(&r),
              static_cast<std::ptrdiff_t>(d->offset()));
  }
  EXPECT_EQ(record_t::get_serial_size(), 82u);
  EXPECT_EQ(inner_t::get_serial_size(), 10u);
}

TEST(Descriptors, OffsetsSkipUnreflectedStorage) {
  // supply stands before the unreflected spare and mode after it. Offsets therefore have to come
  // from the real layout, not from adding up the reflected members.
  EXPECT_EQ(member("supply").offset(), offsetof(record_t, supply));
  EXPECT_EQ(member("mode").offset(), offsetof(record_t, mode));
  const record_t r;
  EXPECT_EQ(r.spare[0], 9);  // kept, but in no form
}

TEST(Descriptors, LimitsAndValueLists) {
  // Limits come back as untyped pointers that must be cast to the member's own type, float here
  // and volt_t for supply. A member without a limit gives null.
  const auto* lo = static_cast<const float*>(member("ratio").get_min_value_void_ptr());
  const auto* hi = static_cast<const float*>(member("ratio").get_max_value_void_ptr());
  ASSERT_NE(lo, nullptr);
  ASSERT_NE(hi, nullptr);
  EXPECT_EQ(*lo, 0.0f);
  EXPECT_EQ(*hi, 1.0f);
  EXPECT_EQ(member("u8").get_min_value_void_ptr(), nullptr);
  const auto* vmax = static_cast<const sample::volt_t*>(member("supply").get_max_value_void_ptr());
  ASSERT_NE(vmax, nullptr);
  EXPECT_EQ(vmax->value(), 52.0f);

  // Limits are reported, never applied.
  record_t r;
  // 7 is far above the maximum of 1 and is still stored.
  member("ratio").set_value_from_string(&r, "7");
  EXPECT_EQ(r.ratio, 7.0f);

  using names_fn = std::span<const std::string_view> (*)();
  const void* list = member("wide").get_values_list_void_ptr();
  ASSERT_NE(list, nullptr);
  // The untyped pointer stands for a function, not for the list. The cast must name its exact
  // signature, as calling through another type is undefined.
  const auto names = reinterpret_cast<names_fn>(list)();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "1K");
  EXPECT_EQ(names[2], "4K");
  EXPECT_EQ(member("u8").get_values_list_void_ptr(), nullptr);
  EXPECT_EQ(member("inner").get_values_list_void_ptr(), nullptr);
}

TEST(Descriptors, DefaultsAreConstantDataOfTheirTypes) {
  const auto& d = record_t::__inner_descr;
  // Reached through the concrete descriptor, whose default_value has the member's type; the base
  // class used by member() gives untyped access.
  EXPECT_EQ(d.default_value.gain, 1.5f);
  EXPECT_EQ(record_t::__mode_descr.default_value, sample::Mode_wrapper_t::Run);
  EXPECT_EQ(member("u8").type_code(), typeid(std::uint8_t).hash_code());
}

// How setting from text may end: accepted, refused with the library's own exception, or refused
// with the standard one raised when no number could be read.
enum class Outcome { ok, app_error, invalid_argument };

// The text after the attempt is checked for refused rows too, which shows whether a failed set
// left the member changed.
struct ParseRow {
  std::string_view member;
  std::string text;
  Outcome outcome;
  std::string after;        // value text afterwards
  std::string message = {};  // part of the error text
};

TEST(Descriptors, SetValueFromString) {
  // Two letters and thirty zeros make the 32 numbers a label needs, with 97 and 98 being 'a' and
  // 'b'.
  std::string ab = "[97, 98";
  for (int i = 0; i < 30; ++i) ab += ", 0";
  ab += "]";
  std::string full32 = "[";
  // Character codes 65 to 90 are A to Z and then start again, so 32 numbers end at F and leave no
  // terminating zero.
  for (int i = 0; i < 32; ++i) full32 += (i ? ", " : "") + std::to_string(65 + i % 26);
  full32 += "]";
  std::string thirty_three = "[";
  // One number more than the label can hold.
  for (int i = 0; i < 33; ++i) thirty_three += i ? ", 1" : "1";
  thirty_three += "]";

  // Number parsing stores before it checks for leftover characters, so "7abc" is refused but
  // leaves 7. Arrays need exactly their own length: three numbers for the 15-byte table are
  // refused and change nothing. Text for a nested record sets the members it names, in whatever
  // order, and leaves count at 7.
  const ParseRow rows[] = {
      {"ratio", "0.5", Outcome::ok, "0.5"},
      {"ratio", "1e3", Outcome::ok, "1000"},
      // The number read stays even though the text is refused.
      {"ratio", "0.5x", Outcome::app_error, "0.5", "failed converting 0.5x to float"},
      {"ratio", "abc", Outcome::invalid_argument, "0.25"},
      {"u8", "17", Outcome::ok, "17"},
      {"u8", "7abc", Outcome::app_error, "7", "failed converting 7abc to uint8_t"},
      {"u16", "65535", Outcome::ok, "65535"},
      {"i16", "-5", Outcome::ok, "-5"},
      {"u32", "123456", Outcome::ok, "123456"},
      {"enabled", "false", Outcome::ok, "false"},
      {"enabled", "0", Outcome::ok, "false"},
      {"enabled", "2", Outcome::app_error, "true"},
      {"enabled", "1x", Outcome::app_error, "true", "failed converting 1x to bool"},
      {"supply", "12.5 V", Outcome::ok, "12.5 V"},
      // Refused unit and enum texts raise like the YAML path, and change nothing.
      {"supply", "12 mV", Outcome::app_error, "24 V", "failed converting to yaml: 12 mV"},
      {"supply", "12V", Outcome::app_error, "24 V", "failed converting to yaml: 12V"},
      {"supply", "abc V", Outcome::invalid_argument, "24 V"},
      {"mode", "Stop", Outcome::ok, "Stop"},
      {"mode", "Mode::Idle", Outcome::ok, "Idle"},
      {"mode", "Bogus", Outcome::app_error, "Run", "failed converting to yaml: Bogus"},
      {"mode", "", Outcome::app_error, "Run", "failed converting to yaml:"},
      {"wide", "Wide.4K", Outcome::ok, "4K"},
      {"angle", "45 deg", Outcome::ok, "45 deg"},
      {"angle", "", Outcome::ok, "90 deg"},
      {"angle", "45", Outcome::app_error, "90 deg", "failed converting to yaml: 45"},
      {"label", ab, Outcome::ok, "ab"},
      {"label", full32, Outcome::ok, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"},
      {"label", thirty_three, Outcome::app_error, ""},
      {"table", "[1, 2, 3]", Outcome::app_error, zeros(15)},
      {"table", "[233, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]", Outcome::ok,
       "[233, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]"},
      {"inner", "limit: 4 A\ngain: 3", Outcome::ok, "gain: 3\ncount: 7\nlimit: 4 A\n"},
      {"inner", "bogus: 1", Outcome::app_error, "gain: 1.5\ncount: 7\nlimit: 2 A\n",
       "unrecognized member name bogus at line 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.member) + " <- '" + row.text + "'");
    // A new record for each row, so the expected text can count on the defaults.
    record_t r;
    const auto& d = member(row.member);
    switch (row.outcome) {
      case Outcome::ok:
        EXPECT_NO_THROW(d.set_value_from_string(&r, row.text));
        break;
      case Outcome::app_error:
        try {
          d.set_value_from_string(&r, row.text);
          ADD_FAILURE() << "no error";
        } catch (const app_utils::Exception& e) {
          // Rows that give no message check the exception type alone, because an empty search text
          // is found in any string.
          EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
        break;
      case Outcome::invalid_argument:
        EXPECT_THROW(d.set_value_from_string(&r, row.text), std::invalid_argument);
        break;
    }
    EXPECT_EQ(d.value_as_string(&r), row.after);
  }
}

TEST(Descriptors, SetValueFromStringReadsOnlyTheGivenCharacters) {
  record_t r;
  const std::string text = "42junk";
  // The view ends after "42", but the characters behind it are still in memory. A parser that ran
  // on to the terminator would see "42junk" and refuse it.
  member("u8").set_value_from_string(&r, std::string_view(text).substr(0, 2));
  EXPECT_EQ(r.u8, 42);
}

TEST(Descriptors, InvalidEnumValuePrintsAsSuch) {
  record_t r;
  // 200 fits the one-byte underlying type, so the cast is well defined even though no enumerator
  // has that value.
  r.mode = static_cast<sample::Mode>(200);
  EXPECT_EQ(member("mode").value_as_string(&r), "<INVALID ENUM VALUE>");
}

TEST(Descriptors, NameTextWithoutTerminatorPrintsAllCharacters) {
  record_t r;
  // Fills all 32 characters, so there is no zero to stop at and printing must end with the array.
  r.label.fill('x');
  EXPECT_EQ(member("label").value_as_string(&r), std::string(32, 'x'));
}

// A member, an edit that touches that member, and whether the edit counts as a difference.
struct DiffRow {
  std::string_view member;
  std::function<void(record_t&)> change;
  bool differs;
};

TEST(Descriptors, ComparisonPerKind) {
  const DiffRow rows[] = {
      {"ratio", [](record_t& r) { r.ratio = std::nextafter(r.ratio, 1.0f); }, true},
      {"u32", [](record_t& r) { r.u32 += 1; }, true},
      {"enabled", [](record_t& r) { r.enabled = false; }, true},
      // Units compare approximately: two float steps apart are equal, a clear change is not.
      {"supply", [](record_t& r) { r.supply.as_underlying_ref() = std::nextafter(std::nextafter(24.0f, 30.0f), 30.0f); }, false},
      {"supply", [](record_t& r) { r.supply.as_underlying_ref() = 24.001f; }, true},
      {"angle", [](record_t& r) { r.angle.as_underlying_ref() = std::nextafter(90.0f, 100.0f); }, false},
      {"mode", [](record_t& r) { r.mode = sample::Mode_wrapper_t::Idle; }, true},
      // Bytes after the text's end count too.
      {"label", [](record_t& r) { r.label[31] = 'z'; }, true},
      {"table", [](record_t& r) { r.table[14] = 1; }, true},
      {"inner", [](record_t& r) { r.inner.count = 8; }, true},
      {"inner", [](record_t& r) { r.inner.limit.as_underlying_ref() = std::nextafter(2.0f, 3.0f); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    record_t a, b;
    // The default of measured is NaN, which would make any two records differ. A common real value
    // leaves the edited member as the one possible difference.
    a.measured = b.measured = 1.0f;
    row.change(b);
    EXPECT_EQ(member(row.member).differs(&a, &b), row.differs);
    // Since a keeps its default for this member, being equal to a and being at the default must
    // agree. For units both comparisons are approximate.
    EXPECT_EQ(member(row.member).is_default(&b), !row.differs);
    EXPECT_EQ(a == b, !row.differs);
    EXPECT_EQ(a != b, row.differs);
    const std::string diff = a.differences(b);
    if (row.differs) {
      // Builds the expected line from the member's own YAML output, in the form "name: old vs
      // new".
      std::ostringstream expected;
      expected << row.member << ": ";
      member(row.member).value_to_yaml(&a, expected);
      expected << " vs ";
      member(row.member).value_to_yaml(&b, expected);
      expected << '\n';
      EXPECT_EQ(diff, expected.str());
      // make_vars_mask excludes everything but measured, and inverting it excludes measured alone.
      // That is needed because measured no longer holds its default.
      EXPECT_FALSE(b.has_all_default_values(~record_t::make_vars_mask(&record_t::measured)));
    } else {
      EXPECT_EQ(diff, "");
    }
  }
}

TEST(Descriptors, NaNIsNeverDefaultAndAlwaysDiffers) {
  const record_t a, b;
  EXPECT_FALSE(member("measured").is_default(&a));
  EXPECT_TRUE(member("measured").differs(&a, &b));
  EXPECT_FALSE(a == b);
  // The two texts look the same, yet the member is listed: the values decide, not their printed
  // form.
  EXPECT_EQ(a.differences(b), "measured: nan vs nan\n");
  EXPECT_EQ(a.non_default_values(), std::vector<std::string_view>{"measured"});
  EXPECT_FALSE(a.has_all_default_values());
  const auto without = record_t::make_vars_mask(&record_t::measured);  // selects only measured
  // Leaving measured out is what lets a fresh record pass as holding its defaults.
  EXPECT_TRUE(a.has_all_default_values(~without));
  EXPECT_EQ(a.differences(b, ~without), "");
}

TEST(Descriptors, NonDefaultValuesFollowTheMask) {
  record_t r;
  r.u8 = 1;
  r.inner.gain = 9;
  r.measured = 0;  // a NaN default is never met
  // Names come in table order, whatever the order of the assignments.
  EXPECT_EQ(r.non_default_values(), (std::vector<std::string_view>{"u8", "inner", "measured"}));
  // The inverted mask excludes u8 alone, so its changed value is not reported.
  EXPECT_EQ(r.non_default_values(~record_t::make_vars_mask(&record_t::u8)),
            (std::vector<std::string_view>{"inner", "measured"}));
  record_t::mask_t all;
  all.set();
  // With every member excluded nothing is left to compare, so the answer is true even for a
  // changed record.
  EXPECT_TRUE(r.has_all_default_values(all));
}

TEST(Descriptors, CopyAndResetWholeMembers) {
  record_t a, b;
  b.inner.count = 99;
  b.label[0] = 'q';
  // The first argument is the destination. A nested record is copied as one member, and the label
  // with all of its bytes.
  member("inner").copy_value(&a, &b);
  member("label").copy_value(&a, &b);
  EXPECT_EQ(a.inner.count, 99);
  EXPECT_EQ(a.label[0], 'q');
  // Restores the default declared for the nested record, so count goes from 99 back to 7, not to
  // 0.
  member("inner").set_to_default(&a);
  EXPECT_EQ(a.inner.count, 7);
  EXPECT_TRUE(member("inner").is_default(&a));
}

TEST(Descriptors, TypedWalkInTableOrder) {
  std::vector<std::string_view> names;
  std::size_t floats = 0;
  // Passes each descriptor with its concrete type, so the lambda is generic and the member type
  // can be tested at compile time.
  record_t::for_each_descriptor([&](const auto& d) {
    using D = std::remove_cvref_t<decltype(d)>;
    static_assert(std::is_same_v<typename D::record_type, record_t>);
    if constexpr (std::is_same_v<typename D::member_type, float>) ++floats;
    // The number of names gathered so far is the index of the current descriptor, which holds
    // because the name is added after this check.
    EXPECT_EQ(static_cast<const reflexio::member_descriptor_t*>(&d), record_t::s_member_var_register[names.size()]);
    names.push_back(d.name());
  });
  EXPECT_EQ(names.size(), 14u);
  // These are ratio and measured; supply is stored as a float too, but its member type is volt_t.
  EXPECT_EQ(floats, 2u);
}

TEST(Descriptors, Docstring) {
  // One "name: description" line for each member. An empty description keeps its line, with the
  // space after the colon.
  EXPECT_EQ(reflexio::get_docstring<inner_t>(), "gain: inner gain\ncount: \nlimit: inner current limit\n");
}

}  // namespace
