/*
 * Checks the interpreter version test, which yields a message on mismatch and nothing on a match,
 * and the client version text, which joins package, platform, build stamp and git data.
 */
#include <gtest/gtest.h>

#include <regex>

#include "python_version_check.hpp"
#include "version/version.hpp"

TEST(PythonVersionCheck, AcceptsOnlyTheBuiltForInterpreter) {
  // A common prefix is not enough: 3.110 starts with 3.11 but is another minor version, whereas a
  // suffix such as rc1 is accepted.
  struct Case {
    const char* runtime;
    bool ok;
  } cases[] = {
      {"3.11.4 (main, Jun 7 2023) [GCC 12]", true},
      {"3.11", true},
      {"3.11rc1", true},
      {"3.10.1 (main)", false},
      {"3.110", false},
      {"3.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!zelk::python_version_mismatch("3.11", c.runtime).has_value(), c.ok) << c.runtime;
  }
  EXPECT_EQ(*zelk::python_version_mismatch("3.11", "3.10.1"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            "version is incompatible: 3.10.1.");
}

TEST(VersionText, HasPackagePlatformStampAndGitData) {
  const std::string text = zelk::client_version_text();
  EXPECT_EQ(text.rfind("zelkpy-2023.3.0-linux|", 0), 0u) << text;
  // Time stamp in the compiler's __DATE__ ":" __TIME__ form.
  const std::string stamp(version::compilation_timestamp());
  // Eleven characters of date, a colon and eight of time make 20; single-digit days are padded
  // with a blank.
  EXPECT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"([A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2})")))
      << stamp;
  const std::string tail = "|" + std::string(version::git_rev()) + " " + std::string(version::git_branch()) + " " +
                           std::string(version::git_tag());
  EXPECT_EQ(text, "zelkpy-2023.3.0-linux|" + stamp + tail);
}
