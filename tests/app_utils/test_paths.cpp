// Paths and port names on their way to the system: a NUL refused, whatever its place, with
// the text shown; files taken whole only when they are regular and within their bound.
#include <app_utils/paths.hpp>

#include <gtest/gtest.h>

#include "thrown_text.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using app_utils::file_access_t;
using outcome = file_access_t::outcome;

TEST(RefuseNul, NamesWhatHoldsItAndShowsEachNul) {
  using namespace std::string_literals;
  // The s suffix keeps a literal's full length. Without it the conversion to std::string would
  // stop at the first NUL, and "/dev/pts/3\0junk" would arrive as plain /dev/pts/3.
  struct Case {
    std::string text, what, error;
  } cases[] = {
      {"plain.yaml", "configuration file path", ""},
      {"", "port name", ""},
      {"/dev/pts/3\0junk"s, "port name", "port name holds a NUL character: /dev/pts/3\\0junk"},
      {"\0"s, "mock port name", "mock port name holds a NUL character: \\0"},
      {"a\0b\0"s, "update file path", "update file path holds a NUL character: a\\0b\\0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { app_utils::refuse_nul(c.text, c.what); }), c.error)
        << c.what;
}

// Gives each test a scratch directory and removes it with all its content afterwards. The process
// id and the test's name in the path keep parallel runs apart.
class RegularFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelk_paths_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path goes back to the caller.
    std::ofstream(path(name)) << text;
    return path(name);
  }
  fs::path dir_;
};

// The bound holds for the size a file states and for what a read finds past it.
TEST_F(RegularFiles, ReadsWithinTheBoundOnly) {
  // The bound is inclusive: ten bytes pass with 10 and fail with 9. That refusal rests on the
  // stated size, so size is 10 and grew stays false.
  const std::string ten = write("ten", "0123456789");
  auto r = app_utils::read_regular_file(ten, 10);
  EXPECT_EQ(r.result, outcome::done);
  EXPECT_EQ(r.bytes, "0123456789");
  r = app_utils::read_regular_file(ten, 9);
  EXPECT_EQ(r.result, outcome::too_large);
  EXPECT_EQ(r.size, 10u);
  EXPECT_FALSE(r.grew);
  EXPECT_EQ(app_utils::look_at_file(ten, 9).result, outcome::too_large);
  EXPECT_EQ(app_utils::look_at_file(ten, 10).result, outcome::done);
  // A kernel file states 0 bytes and reads on.
  r = app_utils::read_regular_file("/proc/self/status", 16);
  EXPECT_EQ(r.result, outcome::too_large);
  // With a stated size of 0 the excess shows only while reading, which is what grew tells apart
  // from a file that was too large from the start.
  EXPECT_TRUE(r.grew);
  EXPECT_GT(r.size, 16u);
  EXPECT_EQ(app_utils::read_regular_file("/proc/self/status", 1 << 20).result, outcome::done);
}

TEST_F(RegularFiles, OtherKindsAreRefusedAndMissingOnesNamed) {
  fs::create_directory(path("dir"));
  // The link's row wants the kind of its target, so links are followed.
  fs::create_symlink("/dev/null", path("null"));
  struct Case {
    std::string path;
    outcome result;
    std::string_view kind;
  } cases[] = {
      {path("dir"), outcome::not_regular, "a directory"},
      {"/dev/null", outcome::not_regular, "a character device"},
      {path("null"), outcome::not_regular, "a character device"},
      {path("absent"), outcome::missing, ""},
      {path("absent/below"), outcome::missing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Looking and reading must classify a path alike, so both results go through the same checks.
    for (const auto& r : {app_utils::look_at_file(c.path, 100), app_utils::read_regular_file(c.path, 100)}) {
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(r.kind, c.kind);
    }
    // Missing rows are left out because a write to absent would create a file there, and the
    // absent/below row would then find a file in place of a missing directory.
    if (c.result == outcome::not_regular) {
      const auto w = app_utils::write_regular_file(c.path, "x");
      EXPECT_EQ(w.result, outcome::not_regular);
      EXPECT_EQ(w.kind, c.kind);
    }
  }
  EXPECT_EQ(app_utils::kind_of(S_IFIFO), "a FIFO");
  EXPECT_EQ(app_utils::kind_of(S_IFREG), "a regular file");
}

TEST_F(RegularFiles, WriteCreatesOrTruncates) {
  const std::string p = path("out");
  EXPECT_EQ(app_utils::write_regular_file(p, "first text").result, outcome::done);
  EXPECT_EQ(app_utils::read_regular_file(p, 100).bytes, "first text");
  // The second text is shorter on purpose: without truncation the file would read "2ndst text".
  EXPECT_EQ(app_utils::write_regular_file(p, "2nd").result, outcome::done);
  EXPECT_EQ(app_utils::read_regular_file(p, 100).bytes, "2nd");
  // A missing parent directory is not created, so the open fails and its errno comes back in the
  // result.
  const auto r = app_utils::write_regular_file(path("absent/out"), "x");
  EXPECT_EQ(r.result, outcome::cannot_open);
  EXPECT_EQ(r.error, ENOENT);
}

}  // namespace
