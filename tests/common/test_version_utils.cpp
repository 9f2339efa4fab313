/*
 * Checks the version helpers from single comparisons up to the choice of update files. Tables of
 * cases cover filters, number parsing and the "software-version-platform" identity; the fixture
 * tests then run select_binaries on a scratch directory, where those rules act together. Error
 * texts are compared after the trace has been cut off, and printed lines are captured from stdout,
 * so the wording of both is part of what is tested.
 */
#include <common/version_utils.hpp>

#include <app_utils/exception.hpp>
#include <app_utils/string_utils.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using testing::HasSubstr;

// Cutting the trace can leave blanks or a newline at the ends; they are stripped so that expected
// messages can be written plainly.
std::string message_of(const std::exception& e) {
  return std::string(app_utils::strutils::strip(app_utils::stripTrace(e.what())));
}

// Runs f and returns the message of the app_utils::Exception it throws ("" when none).
std::string thrown_message(const std::function<void()>& f) {
  // Only app_utils::Exception is turned into text. A standard exception passes through, so tests
  // that expect one need their own try block or EXPECT_THROW.
  try {
    f();
  } catch (const app_utils::Exception& e) {
    return message_of(e);
  }
  return "";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  // Each piece is copied into a string of its own, so the result does not depend on the captured
  // text, which is often a temporary.
  for (auto line : app_utils::strutils::split('\n', text)) out.emplace_back(line);
  return out;
}

// Fields are separated by '|', and the first one, the identity, is split again at '-'.
constexpr const char* kDeviceText =
    "zelk_mc-1.2.3-h725|gcc-12.2|2026-12-01 10:00:00|4f2a9c1|left-knee|00112233445566778899aabb";

// ---------------------------------------------------------------- filters

struct FilterCase {
  const char* version;
  const char* filter;
  bool expected;
};

// Both sides are compared over the numbers they share, three at most. "1.2" against ">1.2.3"
// therefore compares 1.2 with 1.2, finds them equal and fails. No operator, "=" and "==" all ask
// for equality.
TEST(VersionFilter, ComparesUpToThreeNumbers) {
  const FilterCase cases[] = {
      {"1.2.3", "", true},
      {"not a version", "", true},  // "" and "*" never parse the version
      {"not a version", "*", true},
      {"1.2.3", ">=1.2", true},
      {"1.2.3", ">1.2", false},  // only two numbers compared, and they are equal
      {"1.2", ">1.2.3", false},
      {"1.2.3", "<1.3.0", true},  // decided at the minor number
      {"1.2.3.9", "==1.2.3.0", true},  // a fourth number is never looked at
      {"1.2.4", ">1.2.3", true},
      {"1.2.3", ">1.2.3", false},
      {"1.2.3", "<=1.2.3", true},
      {"1.2.3", "<1.2.3", false},
      {"1.2.3", "= 1.2.3", true},
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"1.10.0", ">1.9", true},  // numbers, not text
      {"2.0.0", "<1.99.99", false},
      {" 1.2.3 ", " >= 1.2.3 ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelk::version_matches_filter(c.version, c.filter), c.expected)
        << c.version << " against " << c.filter;
  }
}

TEST(VersionFilter, RejectsOperatorsAndNonNumbers) {
  struct ErrorCase {
    const char* version;
    const char* filter;
    const char* message;
  };
  // Everything before the first digit is taken as one operator, so "=>" and "===" are unknown as a
  // whole and are not cut down to a known one. A piece that begins with digits but goes on with
  // text, such as "3x", gets the "invalid integer" message.
  const ErrorCase cases[] = {
      {">1.2", "1.2", ">1.2: version argument should have no operand: >"},
      {"1.2", "~1.2", "bad comparator: ~"},
      {"1.2", "=>1.2", "bad comparator: =>"},
      {"1.2", "===1.2", "bad comparator: ==="},
      {"1.2.3x", "==1.2.3", "invalid integer: 3x"},
      {"1.2", ">=", "invalid version: >="},
      {"", "1.2", "invalid version:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thrown_message([&] { zelk::version_matches_filter(c.version, c.filter); }),
              c.message)
        << c.version << " against " << c.filter;
  }
  // Pieces that are no number at all, or too large, raise the standard conversion errors.
  try {
    zelk::version_matches_filter("1.2.x", "==1.2.3");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    // "stoi" is the text libstdc++ gives this exception; other standard libraries may word it
    // differently.
    EXPECT_STREQ(e.what(), "stoi");
  }
  EXPECT_THROW(zelk::version_matches_filter("1.99999999999", "1.2"), std::out_of_range);
}

// Blanks around the operand are dropped, and a text without digits is operand from end to end.
TEST(VersionFilter, OperandIsTheTextBeforeTheFirstDigit) {
  EXPECT_EQ(zelk::parse_operand(" >= 1.2"), ">=");
  EXPECT_EQ(zelk::parse_operand("1.2"), "");
  EXPECT_EQ(zelk::parse_operand(" latest "), "latest");
}

// ---------------------------------------------------------------- version numbers

TEST(VersionNumbers, MajorMinorPatch) {
  struct MmpCase {
    const char* text;
    int major, minor, patch;
    std::size_t count;
  };
  // Text after the digits of a piece is tolerated here, so "2.1rc" has minor 1, whereas
  // version_matches_filter refuses "3x". A minus sign directly before the digits is read as part
  // of the number.
  const MmpCase cases[] = {
      {"v2.1", 2, 1, -1, 2},
      {"2.1.0.7", 2, 1, 0, 4},
      {"2.1rc", 2, 1, -1, 2},
      {"1.2.3-rc1", 1, 2, 3, 3},
      {"  7 ", 7, -1, -1, 1},
      {".", -1, -1, -1, 0},
      {"1.-5", 1, -5, -1, 2},
  };
  for (const auto& c : cases) {
    // No case expects 99, so an output that was not written shows up.
    int major = 99, minor = 99, patch = 99;
    EXPECT_EQ(zelk::parse_version_Mmp(c.text, major, minor, patch), c.count) << c.text;
    EXPECT_EQ(major, c.major) << c.text;
    EXPECT_EQ(minor, c.minor) << c.text;
    EXPECT_EQ(patch, c.patch) << c.text;
  }
}

TEST(VersionNumbers, UnreadableTexts) {
  int major = 99, minor = 99, patch = 99;
  // A text without any digit is an error and leaves the outputs alone, while "." in the table
  // above counts as zero pieces and sets all three to -1.
  EXPECT_EQ(thrown_message([&] { zelk::parse_version_Mmp("latest", major, minor, patch); }),
            "invalid version: latest");
  EXPECT_EQ(major, 99);  // untouched when nothing could be read
  EXPECT_EQ(thrown_message([&] { zelk::parse_version_Mmp("1.99999999999", major, minor, patch); }),
            "invalid int: 99999999999");
  EXPECT_EQ(major, 1);  // the pieces before the bad one stay set
  EXPECT_EQ(thrown_message([&] { zelk::parse_version_Mmp("1.2.-", major, minor, patch); }),
            "invalid int: -");
  EXPECT_EQ(thrown_message([&] { zelk::parse_version_Mmp("1.x", major, minor, patch); }),
            "invalid int: x");
  // Both ends of the int range are read exactly; 2147483648, one past the upper end, is refused
  // further down rather than wrapped.
  EXPECT_EQ(zelk::parse_version_Mmp("2147483647.-2147483648", major, minor, patch), 2u);
  EXPECT_EQ(major, 2147483647);
  // 2147483648 does not fit an int, so this expression has a wider type; the comparison is still
  // by value.
  EXPECT_EQ(minor, -2147483648);
  EXPECT_EQ(thrown_message([&] { zelk::parse_version_Mmp("2147483648", major, minor, patch); }),
            "invalid int: 2147483648");
}

TEST(VersionNumbers, PiecesKeepWhatFollowsTheDigits) {
  // The text before the first digit and the empty piece between the two dots are dropped, and the
  // blank at the end is trimmed. The suffix "-rc1" stays, so a caller has to deal with it when
  // converting.
  const auto pieces = zelk::parse_version_numbers("v 1.2..3-rc1 ");
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"1", "2", "3-rc1"}));
}

// ---------------------------------------------------------------- identities

TEST(VersionIdentity, SoftwareVersionPlatform) {
  std::string_view software, version, platform;
  zelk::parse_version(kDeviceText, software, version, platform);
  EXPECT_EQ(software, "zelk_mc");
  EXPECT_EQ(version, "1.2.3");
  EXPECT_EQ(platform, "h725");

  // Only the first two '-' separate parts, and the identity ends at the '|'.
  zelk::parse_version("zelk_gw-0.4-g474-rev-b|x", software, version, platform);
  EXPECT_EQ(platform, "g474-rev-b");  // the platform keeps further "-"

  // A blank field in front of the identity is skipped and blanks around each part are trimmed, so
  // this gives the same kind of result as the compact form.
  zelk::parse_version(" | zelk_mc - 1.2 - h725 |", software, version, platform);
  EXPECT_EQ(software, "zelk_mc");
  EXPECT_EQ(version, "1.2");
  EXPECT_EQ(platform, "h725");
}

TEST(VersionIdentity, ThreePartsNeeded) {
  std::string_view software, version, platform;
  // A part that is empty or blank counts as missing: "a- -b" has two separators but no version.
  for (const char* text : {"zelk_mc-1.2.3", "zelk_mc-1.2.3-", "zelk_mc", "", "|||", "a- -b"}) {
    EXPECT_THAT(thrown_message([&] { zelk::parse_version(text, software, version, platform); }),
                HasSubstr("bad version format:"))
        << text;
  }
  // The message quotes the identity only up to the '|', and the h725 behind it does not serve as
  // the platform.
  EXPECT_EQ(thrown_message([&] { zelk::parse_version("zelk_mc-1.2|h725", software, version,
                                                      platform); }),
            "bad version format: zelk_mc-1.2");
}

TEST(VersionInfo, SixFieldDeviceText) {
  const zelk::version_info_t info(kDeviceText);
  // The sixth field is not kept, so text() ends with the name.
  EXPECT_EQ(info.text(), "zelk_mc-1.2.3-h725|gcc-12.2|2026-12-01 10:00:00|4f2a9c1|left-knee");
  EXPECT_EQ(info.app_full, "zelk_mc-1.2.3-h725");
  EXPECT_EQ(info.compiler, "gcc-12.2");
  EXPECT_EQ(info.compile_timestamp, "2026-12-01 10:00:00");
  EXPECT_EQ(info.git_info, "4f2a9c1");
  EXPECT_EQ(info.name, "left-knee");
  EXPECT_EQ(info.app_type, "zelk_mc");
  EXPECT_EQ(info.app_version, "1.2.3");
  EXPECT_EQ(info.app_arch, "h725");
}

// Fields that are absent come out empty; only the identity is required.
TEST(VersionInfo, IdentityAlone) {
  const zelk::version_info_t info("zelk_mc-1.2.3-h725");
  EXPECT_EQ(info.app_full, "zelk_mc-1.2.3-h725");
  EXPECT_TRUE(info.compiler.empty());
  EXPECT_TRUE(info.compile_timestamp.empty());
  EXPECT_TRUE(info.git_info.empty());
  EXPECT_TRUE(info.name.empty());
  EXPECT_EQ(info.app_version, "1.2.3");
}

TEST(VersionInfo, EmptyFieldsCountAndTheFifthTakesTheRest) {
  // Two '|' in a row make an empty compiler field, and the later fields keep their places.
  const zelk::version_info_t host("zelk_pybind-2023.3.0-linux||2026-12-01|abc main v1|");
  EXPECT_EQ(host.compiler, "");
  EXPECT_EQ(host.compile_timestamp, "2026-12-01");
  EXPECT_EQ(host.git_info, "abc main v1");
  // The last field, "uid", is dropped first. Of the rest, a-1-p, b, c and d fill four fields, and
  // the fifth takes "e|f" with its separator.
  const zelk::version_info_t many("a-1-p|b|c|d|e|f|uid");
  EXPECT_EQ(many.name, "e|f");
}

// The identity is parsed during construction, so a text with an incomplete one yields no object at
// all.
TEST(VersionInfo, UnreadableIdentityFailsConstruction) {
  EXPECT_THAT(thrown_message([] { zelk::version_info_t info("zelk_mc|gcc|t|g|n|id"); }),
              HasSubstr("bad version format: zelk_mc"));
}

// The fields are views into the object's own text. Copying them member by member would leave the
// copy pointing into the original, so both copy construction and assignment have to set them anew.
TEST(VersionInfo, CopiesOutliveTheOriginal) {
  // Both a long text (heap) and a short one (kept inside the string object) must be re-pointed.
  for (const std::string& text : {std::string(kDeviceText), std::string("a-1-p|c|t|g|n|u")}) {
    // The original lives on the heap so that it can be destroyed before the copies are read. The
    // short text has 15 characters, the most libstdc++ keeps inside the string object.
    auto original = std::make_unique<zelk::version_info_t>(text);
    const zelk::version_info_t copy(*original);
    // Starts with a valid identity of its own, so the assignment has to replace fields that are
    // already set.
    zelk::version_info_t assigned("x-0-y");
    assigned = *original;
    original.reset();
    // The cast gives both pointers the same type, which the braced list needs to deduce its
    // element type.
    for (const zelk::version_info_t* info : {&copy, static_cast<const zelk::version_info_t*>(&assigned)}) {
      // Joining the five fields again must give the input without its last field.
      EXPECT_EQ(std::string(info->app_full) + "|" + std::string(info->compiler) + "|" +
                    std::string(info->compile_timestamp) + "|" + std::string(info->git_info) +
                    "|" + std::string(info->name),
                text.substr(0, text.rfind('|')));
      EXPECT_EQ(std::string(info->app_type) + "-" + std::string(info->app_version) + "-" +
                    std::string(info->app_arch),
                std::string(info->app_full));
      // Equal contents are not enough, since freed memory may still hold the old characters. The
      // first and the last field must also lie within this object's text.
      EXPECT_GE(info->app_full.data(), info->text().data());
      EXPECT_LE(info->name.data() + info->name.size(), info->text().data() + info->text().size());
    }
  }
}

TEST(VersionPrint, ThreeLines) {
  testing::internal::CaptureStdout();
  zelk::print_zelk_version(kDeviceText);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Software: zelk_mc\n  Version : 1.2.3\n  Platform: h725\n");
}

// ---------------------------------------------------------------- update files

TEST(UpdateFiles, ScrubCutsAtTheFirstHash) {
  EXPECT_EQ(zelk::scrub_update_file_path("fw/zelk_mc-1.2.3-h725.update#force"),
            "fw/zelk_mc-1.2.3-h725.update");
  EXPECT_EQ(zelk::scrub_update_file_path("fw/zelk_mc-1.2.3-h725.update"),
            "fw/zelk_mc-1.2.3-h725.update");
  // The first '#' is at position 0, so nothing remains.
  EXPECT_EQ(zelk::scrub_update_file_path("#a#b"), "");
}

// The marker follows the file name: a '#' in a folder's name is part of the path, and a bare
// name (what the selection meets) is cut as before.
TEST(UpdateFiles, ScrubCutsOnlyTheFileName) {
  struct ScrubCase {
    const char* path;
    const char* file;
  };
  for (const auto& c : {
           // Only this entry names its type; the element type of the whole list is deduced from
           // it. In "a#b/c#d/e.update#force#x" the file name starts after the last '/', and the
           // cut falls at the first '#' from there on.
           ScrubCase{"fw/build#2/zelk_mc-1.2.3-h725.update", "fw/build#2/zelk_mc-1.2.3-h725.update"},
           {"fw/build#2/zelk_mc-1.2.3-h725.update#force", "fw/build#2/zelk_mc-1.2.3-h725.update"},
           {"fw/f#force/zelk_mc-1.2.3-h725.update", "fw/f#force/zelk_mc-1.2.3-h725.update"},
           {"a#b/c#d/e.update#force#x", "a#b/c#d/e.update"},
           {"a#b/", "a#b/"},
           {"a#b/#force", "a#b/"},
           {"zelk_mc-1.2.3-h725.update#force", "zelk_mc-1.2.3-h725.update"},
           {"/zelk_mc-1.2.3-h725.update#", "/zelk_mc-1.2.3-h725.update"},
       }) {
    EXPECT_EQ(zelk::scrub_update_file_path(c.path), c.file) << c.path;
  }
}

TEST(UpdateFiles, CategorizeOneName) {
  std::vector<std::string> selected, rejected, other;
  // The three lists collect over all calls. The default filter asks for versions above 1.2.3.
  auto put = [&](const char* file, const char* filter = ">1.2.3") {
    zelk::categorize_binary("zelk_mc", filter, "h725", file, selected, rejected, other);
  };
  put("zelk_mc-1.3.0-h725.update");
  put("zelk_mc-1.2.0-h725.update.bak");  // ".update" need not end the name
  put("zelk_gw-1.0.0-g474.update");
  // Neither the platform h723 nor version 0.1 would pass, but the "#force" marker selects the
  // file, and the marker is cut from the stored name.
  put("zelk_mc-0.1-h723.update#force");  // taken as it is
  put("README.txt");
  put("zelk_mc-1.1.0-h725.update", "");  // no filter: every version of this target
  // The order is that of the names, not of the calls: 1.3.0 was put first and comes last.
  EXPECT_EQ(selected, (std::vector<std::string>{"zelk_mc-0.1-h723.update",
                                                "zelk_mc-1.1.0-h725.update",
                                                "zelk_mc-1.3.0-h725.update"}));
  // A file for this target that fails the filter leaves only its version here. One for another
  // target leaves software and platform without the version, and README.txt appears in no list.
  EXPECT_EQ(rejected, std::vector<std::string>{"1.2.0"});
  EXPECT_EQ(other, std::vector<std::string>{"zelk_gw-g474"});

  // A name that contains ".update" but has no readable identity throws; it is not skipped like
  // README.txt.
  EXPECT_THAT(thrown_message([&] { put("notes.update"); }), HasSubstr("bad version format:"));

  // A device that reports "stm32" in front of its platform takes that platform's files;
  // no software or platform given takes every target.
  selected.clear();
  zelk::categorize_binary("zelk_mc", "", "stm32h725", "zelk_mc-1.0-h725.update", selected,
                          rejected, other);
  zelk::categorize_binary("", "", "", "zelk_gw-1.0-g474.update", selected, rejected, other);
  EXPECT_EQ(selected,
            (std::vector<std::string>{"zelk_gw-1.0-g474.update", "zelk_mc-1.0-h725.update"}));
}

// A scratch directory of empty files, one per name.
class UpdateDirectory : public testing::Test {
 protected:
  // The test's name and the process id keep tests that run at the same time in separate folders.
  // The folder is emptied first in case an earlier process had the same id.
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    m_dir = std::filesystem::temp_directory_path() /
            ("zelk_update_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  void add(std::initializer_list<const char*> names) {
    // Each file gets a single byte; the tests look at names and printed lines, not at contents.
    for (const char* n : names) std::ofstream(m_dir / n) << "x";
  }
  std::string dir() const { return m_dir.string(); }

  // select_binaries with verbose output; returns the selection and the printed lines.
  std::pair<std::vector<std::string>, std::vector<std::string>> select(
      const char* installed, const char* filter, const std::string& path) {
    // GoogleTest allows one stdout capture at a time, so select() must not be called while another
    // is open.
    testing::internal::CaptureStdout();
    auto selected = zelk::select_binaries(installed, filter, path, true);
    return {selected, lines_of(testing::internal::GetCapturedStdout())};
  }

  std::filesystem::path m_dir;
};

// The fixture tests measure against version 1.2.3 on h725; with an empty filter only files above
// that version are taken.
constexpr const char* kInstalled = "zelk_mc-1.2.3-h725|gcc|t|g|knee|0011";

TEST_F(UpdateDirectory, OtherHardwareOnly) {
  // Neither update fits: the first differs in software and platform, the second in platform alone.
  // Both are then listed without their versions, and notes.txt is ignored.
  add({"zelk_gw-2.0.0-g474.update", "zelk_mc-2.0.0-f446.update", "notes.txt"});
  const auto [selected, lines] = select(kInstalled, "", dir());
  EXPECT_TRUE(selected.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "there is no bundled update matching your hardware (zelk_mc - h725)",
                       "there are updates for:", "   zelk_gw-g474", "   zelk_mc-f446"}));
}

TEST_F(UpdateDirectory, NothingThere) {
  const auto [selected, lines] = select(kInstalled, "", dir());
  EXPECT_TRUE(selected.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"no .update file available at " + dir()});
  // A path that does not exist is looked at as a file name.
  const auto [none, missing] = select(kInstalled, "", dir() + "/missing/");
  // The path is quoted as it was given, with its trailing '/'.
  EXPECT_EQ(missing, std::vector<std::string>{"no .update file available at " + dir() +
                                              "/missing/"});
}

TEST_F(UpdateDirectory, AlreadyLatest) {
  // Files for this hardware exist, but 1.2.3 is not above 1.2.3 and 1.1.0 is older, so the message
  // differs from the one for an empty folder.
  add({"zelk_mc-1.2.3-h725.update", "zelk_mc-1.1.0-h725.update"});
  const auto [selected, lines] = select(kInstalled, "", dir());
  EXPECT_TRUE(selected.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"Software is already at the latest available version"});
}

TEST_F(UpdateDirectory, FilterWithoutMatch) {
  add({"zelk_mc-1.2.3-h725.update", "zelk_mc-1.1.0-h725.update"});
  // With a filter given, the same two files lead to another message, which names the filter and
  // lists the versions found.
  const auto [selected, lines] = select(kInstalled, ">=3", dir());
  EXPECT_TRUE(selected.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "there is no update matching the specified version (>=3)",
                       "versions found:", "   1.1.0", "   1.2.3"}));
}

TEST_F(UpdateDirectory, NewerOnlyByDefaultEveryVersionWithStar) {
  add({"zelk_mc-1.9.0-h725.update", "zelk_mc-1.10.0-h725.update", "zelk_mc-1.2.0-h725.update",
       "zelk_mc-0.9.0-h725.update", "zelk_gw-9.0.0-g474.update"});
  // 1.9.0 and 1.10.0 are above 1.2.3. As text "1.10.0" sorts before "1.9.0", so neither end of the
  // list can be taken for the newest version.
  EXPECT_EQ(zelk::select_binaries(kInstalled, "", dir(), true),
            (std::vector<std::string>{"zelk_mc-1.10.0-h725.update", "zelk_mc-1.9.0-h725.update"}));
  // Sorted by file name, not by version number.
  EXPECT_EQ(zelk::select_binaries(kInstalled, "*", dir(), true),
            (std::vector<std::string>{"zelk_mc-0.9.0-h725.update", "zelk_mc-1.10.0-h725.update",
                                      "zelk_mc-1.2.0-h725.update", "zelk_mc-1.9.0-h725.update"}));
  // A filter replaces the newer-only rule, so older versions are offered too. Two numbers are
  // compared: 0.9 and 1.2 are below 1.5, while 1.9 and 1.10 are not.
  EXPECT_EQ(zelk::select_binaries(kInstalled, "<1.5", dir(), true),
            (std::vector<std::string>{"zelk_mc-0.9.0-h725.update", "zelk_mc-1.2.0-h725.update"}));
  // The installed text may be the identity alone, and a "stm32" in front of its platform still
  // matches the h725 files.
  EXPECT_EQ(zelk::select_binaries("zelk_mc-1.2.3-stm32h725", "", dir(), false),
            (std::vector<std::string>{"zelk_mc-1.10.0-h725.update", "zelk_mc-1.9.0-h725.update"}));
}

TEST_F(UpdateDirectory, SingleFilePathAndQuietMode) {
  add({"zelk_mc-1.0.0-h725.update"});
  const auto file = dir() + "/zelk_mc-1.0.0-h725.update";
  // A path to one file gives back its bare name, without the folder.
  EXPECT_EQ(zelk::select_binaries(kInstalled, "*", file, true),
            std::vector<std::string>{"zelk_mc-1.0.0-h725.update"});
  EXPECT_EQ(zelk::select_binaries(kInstalled, "*", file + "#force", true),
            std::vector<std::string>{"zelk_mc-1.0.0-h725.update"});
  testing::internal::CaptureStdout();
  // 1.0.0 is older than the installed 1.2.3, so nothing is selected, and without the verbose flag
  // no reason is printed.
  EXPECT_TRUE(zelk::select_binaries(kInstalled, "", file, false).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The installed text must hold a full identity; otherwise the call throws and selects nothing.
  EXPECT_THAT(thrown_message([&] { zelk::select_binaries("zelk_mc", "", dir(), true); }),
              HasSubstr("bad version format: zelk_mc"));
}

}  // namespace
