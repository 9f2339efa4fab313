/*
 * Checks what nested blocks print to std::cout, and that the shared depth counter returns to its
 * starting value after nested scopes and after concurrent threads. The expected indents hold only
 * if that depth starts at zero.
 */
#include <app_utils/block_indent.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

using app_utils::BlockIndent;

namespace {

// Captures what std::cout receives while alive.
class CoutCapture {
 public:
  CoutCapture() : m_old(std::cout.rdbuf(m_text.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(m_old); }
  std::string text() const { return m_text.str(); }

 private:
  // Must stay declared before m_old, whose initialiser already uses this stream's buffer.
  std::ostringstream m_text;
  std::streambuf* m_old;
};

}  // namespace

TEST(BlockIndent, NestedBlocksIndentTitles) {
  CoutCapture out;
  const auto start = app_utils::AutoIndent::m_depth.load();
  {
    BlockIndent outer("outer", true);
    {
      BlockIndent inner("inner", true);
      BlockIndent plain("plain", false);
    }
    BlockIndent("", false);
    BlockIndent after("after", false);
    {
      // An empty title prints nothing yet still adds a level, so "deeper" gets four spaces;
      // "second", after the line break, gets none.
      BlockIndent silent("", true);
      BlockIndent deeper("deeper\nsecond", false);
    }
  }
  BlockIndent last("last", false);
  EXPECT_EQ(app_utils::AutoIndent::m_depth.load(), start);
  EXPECT_EQ(out.text(), "outer\n  inner\n    plain\n  after\n    deeper\nsecond\nlast\n");
}

TEST(BlockIndent, LevelIsSharedSafelyAcrossThreads) {
  const auto start = app_utils::AutoIndent::m_depth.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) BlockIndent block("", true);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(app_utils::AutoIndent::m_depth.load(), start);
}
