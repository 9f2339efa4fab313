/*
 * Checks how exception texts are built, located, shortened and combined. A text consists of frame
 * lines, an empty line, a "thrown from" line with file, line and function, and then the message.
 * Most tests strip everything before the message, since frames vary between builds, and a helper
 * takes the position line apart where the throw site matters. The frame filter gets hand-written
 * raw frames for the same reason. Uncaught exceptions are handled in death tests, because the
 * handler ends the process.
 */
#include <app_utils/exception.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using app_utils::Exception;

namespace {

// Returns a copy, so the text outlives the temporary exceptions that the tables below build it
// from.
std::string textOf(const std::exception& e) { return e.what(); }

// The text after the frame lines: "\nthrown from <file>:<line> <function>():\n<message>".
struct Located {
  std::string file;
  std::string function;
  std::string message;  // what follows the "thrown from" line
};

// Works on the last "thrown from" line, so with nested texts the innermost position counts. A line
// end must follow it, otherwise the final substr throws std::out_of_range.
Located locate(const std::string& text) {
  Located out;
  const auto pos = text.rfind("\nthrown from ");
  EXPECT_NE(pos, std::string::npos) << text;
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // the empty result is returned by hand.
  if (pos == std::string::npos) return out;
  const auto line_end = text.find('\n', pos + 1);
  // 13 is the length of the searched text, its leading newline included.
  const std::string line = text.substr(pos + 13, line_end - pos - 13);
  // The search runs backwards from the first blank, because the function part has colons too, at
  // its end and in any qualified name. For "a.cpp:1 f():" it finds the colon before the 1.
  const auto colon = line.rfind(':', line.find(' '));
  out.file = line.substr(0, colon);
  const auto blank = line.find(' ');
  out.function = line.substr(blank + 1);
  out.message = text.substr(line_end);
  return out;
}

// A named function, so that the expected function text is known. The pieces are joined with single
// blanks.
[[noreturn]] void throwPlain() { ZELK_THROW("value", 3, "is out of range"); }

}  // namespace

TEST(Exception, ThrowSiteReportsItsOwnFileAndFunction) {
  try {
    throwPlain();
    FAIL();
  } catch (const Exception& e) {
    const auto where = locate(e.what());
    // The path is compared literally, so moving or renaming this file means changing the text
    // here.
    EXPECT_EQ(where.file, "tests/app_utils/test_exception.cpp");
    EXPECT_EQ(where.function, "throwPlain():");
    EXPECT_EQ(where.message, "\n value 3 is out of range");
    EXPECT_EQ(app_utils::stripTrace(e.what()), "\n value 3 is out of range");
  }
  try {
    // Inside a lambda the reported function is its call operator, not the enclosing test.
    [] { ZELK_THROW_AS(zelk::TimeoutException, "no reply after", std::string("5ms")); }();
    FAIL();
  } catch (const zelk::TimeoutException& e) {
    EXPECT_EQ(locate(e.what()).function, "operator()():");
    EXPECT_EQ(app_utils::stripTrace(e.what()), "\n no reply after 5ms");
  }
}

TEST(Exception, FirstPieceDecidesTheBlank) {
  const std::string loc = "\nthrown from f.cpp:1 f():\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // A blank goes before the first piece unless it opens with punctuation or a tab. The type
  // matters as well: ": colon" as a literal gets no blank, while ": owned" as a std::string does.
  // Without pieces only the newline that ends the location remains.
  const std::vector<Case> cases{
      {textOf(Exception(loc, "letter")), "\n letter"},
      {textOf(Exception(loc, ": colon")), "\n: colon"},
      {textOf(Exception(loc, ", comma")), "\n, comma"},
      {textOf(Exception(loc, "\ttab")), "\n\ttab"},
      {textOf(Exception(loc, ')')), "\n)"},
      {textOf(Exception(loc, std::string_view("\"q\""))), "\n\"q\""},
      {textOf(Exception(loc, std::string(": owned"))), "\n : owned"},
      {textOf(Exception(loc, 42)), "\n 42"},
      {textOf(Exception(loc)), "\n"},
  };
  for (const auto& c : cases) {
    // The last newline of the location is left out here because stripTrace returns it as the start
    // of the message.
    EXPECT_EQ(c.text.substr(0, loc.size() - 1), loc.substr(0, loc.size() - 1));
    EXPECT_EQ(app_utils::stripTrace(c.text), c.message) << c.text;
  }
}

TEST(Exception, LocationTextLayout) {
  const std::string text = Exception::formatStackInfo("dir/file.hpp", 208, "from_string");
  const std::string tail = "\nthrown from dir/file.hpp:208 from_string():\n";
  // Must stop the test: with a shorter text the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Every line before the empty line is a frame line of two blanks and a name.
  const std::string frames = text.substr(0, text.size() - tail.size());
  std::size_t start = 0;
  while (start < frames.size()) {
    const auto nl = frames.find('\n', start);
    // Must stop the test too: npos + 1 is 0, so the loop would start over from the beginning
    // without end.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(frames.substr(start, 2), "  ");
    EXPECT_EQ(frames.find("formatStackInfo", start), std::string::npos);
    start = nl + 1;
  }
  // An exception built from a location alone keeps that text unchanged.
  const Exception message_less(text);
  EXPECT_EQ(std::string(message_less.what()), text);
}

TEST(Exception, DerivedTypesKeepTheirBase) {
  try {
    ZELK_THROW_AS(reflexio::PartialDeserializationException, "no data left");
  } catch (const reflexio::DeserializationException& e) {
    EXPECT_EQ(app_utils::stripTrace(e.what()), "\n no data left");
  }
  // The macros also accept no message at all. Expecting a base type passes for derived ones, so
  // these two lines pin the chain up to std::runtime_error.
  EXPECT_THROW(ZELK_THROW_AS(reflexio::CorruptedDeserializationException), app_utils::Exception);
  EXPECT_THROW(ZELK_THROW(), std::runtime_error);
}

TEST(Exception, ListFramesRules) {
  struct Case {
    const char* name;
    std::vector<std::string> raw;  // innermost first
    std::vector<std::string> want;  // outermost first
  };
  // The first raw entry is the capturing function and is dropped whatever it says, which is why
  // most rows start with a filler. In the others the symbol is what stands between the parenthesis
  // and the plus sign. In the Python row the order is turned round first, so the outermost
  // interpreter frame leaves the note and the two further in leave nothing, even with zelk::bar()
  // between them.
  const std::vector<Case> cases{
      {"capture frame never listed", {"m(_ZN4zelk3fooEv+0x1) [0x1]"}, {}},
      {"demangled, outermost first",
       {"capture", "lib.so(_ZN4zelk3fooEv+0x1) [0x1]", "lib.so(_ZN4zelk3barEv+0x2) [0x2]"},
       {"zelk::bar()", "zelk::foo()"}},
      {"no parentheses passes unchanged", {"capture", "[0x1234]"}, {"[0x1234]"}},
      {"empty symbol dropped", {"capture", "./test(+0x1234) [0x1]"}, {}},
      {"plus before paren passes unchanged", {"capture", "a+b(c) [0x1]"}, {"a+b(c) [0x1]"}},
      {"undemangleable symbol kept", {"capture", "lib(not_mangled+0x1) [0x1]"}, {"not_mangled"}},
      {"main and main-like dropped",
       {"capture", "t(main+0x1) [0x1]", "t(_Z9main_loopv+0x1) [0x1]",
        "libc.so(__libc_start_main+0x1) [0x1]"},
       {}},
      {"test framework dropped", {"capture", "t(_ZN7testing4Test3RunEv+0x1) [0x1]"}, {}},
      {"python frames noted once",
       {"capture", "lib(_ZN4zelk3fooEv+0x1) [0x1]", "python3.11(_PyEval+0x1) [0x1]",
        "lib(_ZN4zelk3barEv+0x1) [0x1]", "/usr/bin/python3.11(x+0x1) [0x1]", "python(y+0x1)"},
       {"[skipping python stack]", "zelk::bar()", "zelk::foo()"}},
      {"interpreter library symbols dropped",
       {"capture", "libpython3.11.so(_PyObject_Call+0x1) [0x1]", "l(PyEval_Eval+0x2) [0x2]"},
       {}},
      {"allocators and std:: removed",
       {"capture",
        "l(_ZN4zelk1fERKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS6_EE+"
        "0x1) [0x1]"},
       {"zelk::f(vector<__cxx11::basic_string<char, char_traits<char> > > const&)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_utils::detail::listFrames(c.raw), c.want) << c.name;
  }
}

TEST(Exception, BackTraceSizes) {
  // The requested size counts the capturing frame, which is never listed, so 1 gives an empty list
  // just as 0 does.
  EXPECT_TRUE(app_utils::getBackTrace(0).empty());
  EXPECT_TRUE(app_utils::getBackTrace(1).empty());
  // Only an upper bound can be checked, since the filter may drop more of the real frames.
  EXPECT_LE(app_utils::getBackTrace(3).size(), 2u);
}

TEST(Exception, StripTrace) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Text without a position comes back whole. With two positions the last one decides, so the
  // outer message is lost and only " inner" is left after its newline.
  const std::vector<Case> cases{
      {"short text", "short text"},
      {"a longer text without any position", "a longer text without any position"},
      {"  f\n\nthrown from a.cpp:1 f():\n msg", "\n msg"},
      {"\nthrown from a.cpp:1 f():\n outer \nthrown from b.cpp:2 g():\n inner", "\n inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_utils::stripTrace(c.text), c.want) << c.text;
}

TEST(Exception, CombineTraces) {
  struct Case {
    std::string outer, root, want;
  };
  // The beginning that both texts share is left out of the root part. It is compared by character,
  // not by line: in the second row the shared part is "  a", the newline and two blanks, so the
  // root continues with "c" and without its indent.
  const std::vector<Case> cases{
      {"same", "same", "same\n  Root cause:\n"},
      {"  a\n  b\nouter", "  a\n  c\nroot", "  a\n  b\nouter\n  Root cause:\nc\nroot"},
      {"", "root", "\n  Root cause:\nroot"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_utils::combineTraces(c.outer, c.root), c.want);
}

TEST(Exception, ParsePrettyFunction) {
  struct Case {
    std::string pretty, want;
  };
  // The name runs from the last blank before the parameter list to its opening parenthesis. The
  // second row needs this: both its return type and its parameters contain blanks, so neither the
  // first nor the last blank of the whole text would do. Text without a parameter list stays as it
  // is.
  const std::vector<Case> cases{
      {"void zelk::ZelkClient::jump_to_bootloader(bootlink::BootKey)",
       "zelk::ZelkClient::jump_to_bootloader"},
      {"std::vector<std::basic_string<char> > zelk::ZelkSerialHub::send_ascii_command("
       "std::string_view, zelk::AsyncPacketHandler::milliseconds, int)",
       "zelk::ZelkSerialHub::send_ascii_command"},
      {"void zelk::StateSampler::start_sampling(zelk::SamplingMode, int, size_t, "
       "zelk::SampleSendMode, bool)",
       "zelk::StateSampler::start_sampling"},
      {"", ""},
      {"zelk::a::b", "zelk::a::b"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_utils::parsePrettyFunction(c.pretty), c.want);
}

TEST(ExceptionDeathTest, HandleUncaughtException) {
  // The handler reports the exception being handled at that moment, so it has to be called inside
  // the catch block. The pattern has to span several lines, as the location stands between the
  // heading and the message.
  EXPECT_EXIT(
      {
        try {
          ZELK_THROW("fatal");
        } catch (...) {
          app_utils::handleUncaughtException();
        }
      },
      testing::ExitedWithCode(1), "Uncaught exception:\n(.|\n)*fatal");
  EXPECT_EXIT(
      {
        try {
          // An int is no std::exception and has no text to print, so the handler can only say that
          // the exception is unknown.
          throw 5;
        } catch (...) {
          app_utils::handleUncaughtException();
        }
      },
      testing::ExitedWithCode(1), "Terminated due to unknown exception");
  // Outside a catch block there is no current exception, which gives a third message but the same
  // exit code.
  EXPECT_EXIT(app_utils::handleUncaughtException(), testing::ExitedWithCode(1),
              "Terminated due to unknown reason");
}

// Texts whose last "thrown from" words have no line end after them are no exception texts:
// stripTrace fails with the standard out-of-range error (a caller that quotes outside text,
// a port name, finds its own throw line instead). Up to 12 characters it returns any text whole.
TEST(StripTrace, FailsWhereTheLastThrownFromHasNoLineEnd) {
  EXPECT_EQ(app_utils::stripTrace("frame\n\nthrown from a.cpp:1 f():\nthe message"), "\nthe message");
  // Exactly 12 characters, the longest text that is returned unexamined. The same words with a
  // blank after them make 13 and fail below.
  EXPECT_EQ(app_utils::stripTrace("\nthrown from"), "\nthrown from");
  EXPECT_EQ(app_utils::stripTrace("short"), "short");
  // The last row has a complete position earlier on, but there is no falling back to it: the last
  // "thrown from" alone decides.
  const std::vector<std::string> failing = {
      "port p \nthrown from x",
      "\nthrown from ",
      "\nthrown from a.cpp:1 f():\n name p \nthrown from x",
  };
  for (const auto& text : failing) EXPECT_THROW(app_utils::stripTrace(text), std::out_of_range) << text;
}
