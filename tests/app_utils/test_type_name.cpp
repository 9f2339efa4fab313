/*
 * Checks the text app_utils makes of type names, and how long that text stays usable. The
 * parseTypeName cases pass in names directly, most of them in the Itanium mangling that GCC and
 * Clang use; the typeName cases start from real types. Addresses are compared as well as contents,
 * because callers get a view of stored text.
 */
#include <app_utils/type_name.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk {
struct feed_state_t {};
}  // namespace zelk

TEST(TypeName, ParseTypeName) {
  struct Case {
    const char* mangled;
    // Stripping removes what encloses the outermost name, a class as well as a namespace, but
    // leaves template arguments alone: units::unit becomes unit while units::linear_scale inside
    // it stays.
    bool strip;
    std::string want;
  };
  const std::vector<Case> cases{
      {"N4zelk14zelk_mc_conf_tE", true, "zelk_mc_conf_t"},
      {"N4zelk14zelk_mc_conf_tE", false, "zelk::zelk_mc_conf_t"},
      {"St6futureIN8reflexio17reflexio_fat_viewIN4zelk12feed_state_tEEEE", false,
       "std::future<reflexio::reflexio_fat_view<zelk::feed_state_t> >"},
      {"N5units4unitINS_5power6watts_EfNS_12linear_scaleEEE", true,
       "unit<units::power::watts_, float, units::linear_scale>"},
      {"13byte_degree_t", true, "byte_degree_t"},
      {"N4zelk19FaultType_wrapper_t8EnumTypeE", true, "EnumType"},
      {"f", false, "float"},
      {"b", false, "bool"},
      {"c", false, "char"},
      {"j", false, "unsigned"},
      {"class Foo", false, "Foo"},
      {"struct ns::Bar", true, "Bar"},
      {"123", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_utils::parseTypeName(c.mangled, c.strip), c.want) << c.mangled;
  }
}

TEST(TypeName, ResultsStayValidAndAreShared) {
  const std::string mangled = "N4zelk14zelk_mc_conf_tE";
  const auto first = app_utils::parseTypeName(mangled, false);
  // The argument is a temporary that is gone after this statement, so the result must not point
  // into it.
  const auto second = app_utils::parseTypeName(std::string(mangled), false);
  EXPECT_EQ(first.data(), second.data());  // one demangled text per type
  EXPECT_EQ(first, "zelk::zelk_mc_conf_t");
}

TEST(TypeName, TextsEndWithNul) {
  // "long long" keeps only its first word; the kept text is still terminated.
  const auto text = app_utils::parseTypeName("x", false);
  EXPECT_EQ(text, "long");
  // Reading at size() is valid only because the terminator belongs to the stored text.
  EXPECT_EQ(text.data()[text.size()], '\0');
}

TEST(TypeName, TypeNameOfTypes) {
  EXPECT_EQ(app_utils::typeName<std::uint8_t>(), "uint8_t");
  EXPECT_EQ(app_utils::typeName<std::uint16_t>(), "uint16_t");
  EXPECT_EQ(app_utils::typeName<std::int16_t>(), "int16_t");
  EXPECT_EQ(app_utils::typeName<std::uint32_t>(), "uint32_t");
  // The const is not part of the name.
  EXPECT_EQ(app_utils::typeName<const std::uint32_t>(), "uint32_t");
  EXPECT_EQ(app_utils::typeName<char>(), "char");
  EXPECT_EQ(app_utils::typeName<float>(), "float");
  EXPECT_EQ(app_utils::typeName<zelk::feed_state_t>(), "zelk::feed_state_t");
  EXPECT_EQ(app_utils::typeName<zelk::feed_state_t>(true), "feed_state_t");
}
