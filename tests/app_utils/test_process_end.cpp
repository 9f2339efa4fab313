// Once the process ends, no thread of ours starts; those started are counted until their body
// is done or they park for good. Each test runs in a process of its own (the end is for good).
#include <app_utils/process_end.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace pe = app_utils::process_end;

TEST(ProcessEnd, ThreadsAreCountedFromTheirStartUntilTheirBodyIsDone) {
  const int before = pe::live_threads();
  auto counted = pe::thread::start("a test thread");
  EXPECT_EQ(pe::live_threads(), before + 1);  // before the thread exists: the end waits for it
  int ran = 0;
  std::thread([&ran, counted = std::move(counted)]() mutable { counted.run([&] { ++ran; }); }).join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pe::live_threads(), before);
  {
    auto never_made = pe::thread::start("a test thread");  // its thread could not be made
    EXPECT_EQ(pe::live_threads(), before + 1);
  }
  EXPECT_EQ(pe::live_threads(), before);
}

TEST(ProcessEnd, AThreadThatParksIsCountedNoMoreAndOnlyOnce) {
  const int before = pe::live_threads();
  auto counted = pe::thread::start("a test thread");
  std::thread([counted = std::move(counted)]() mutable {
    counted.run([] {
      pe::parks();
      pe::parks();  // a second park, then the body's end: nothing more
    });
  }).join();
  EXPECT_EQ(pe::live_threads(), before);
  pe::parks();  // a thread that is not ours
  EXPECT_EQ(pe::live_threads(), before);
}

TEST(ProcessEnd, OnceBegunStartsAreRefusedSayingWhatAndEndsStillCounted) {
  EXPECT_FALSE(pe::begun());
  EXPECT_NO_THROW(pe::refuse_start("a bench"));
  pe::begin();
  EXPECT_TRUE(pe::begun());
  const int before = pe::live_threads();
  try {
    (void)pe::thread::start("a hub's thread");
    FAIL() << "started after the end began";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the interpreter is exiting: a hub's thread does not start any more (the process ends)");
  }
  EXPECT_THROW(pe::refuse_start("a simulation"), std::runtime_error);
  EXPECT_EQ(pe::live_threads(), before);  // a refused start leaves no count behind
  auto end = pe::thread::start("a device's end", true);
  EXPECT_EQ(pe::live_threads(), before + 1);
  end.done();
  EXPECT_EQ(pe::live_threads(), before);
}
