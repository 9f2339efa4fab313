/*
 * Checks zelk::TimeSource against the real steady clock: sleeps must last at least their nominal
 * length, with or without a predicate, and even while signals keep hitting the sleeping thread.
 */
#include <zelk_comm/time_source.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WallClock, SleepsReachTheirEnd) {
    const zelk::TimeSource clock;
    struct Case {
        std::chrono::microseconds d;
        std::chrono::microseconds at_least;
    };
    for (const Case c : {Case{-5us, 0us}, Case{0us, 0us}, Case{1us, 1us}, Case{2000us, 2000us}}) {
        const auto t0 = std::chrono::steady_clock::now();
        clock.sleep_for(c.d);
        // Only a lower bound is checked, since the scheduler may wake the thread late. For -5us
        // the bound is 0us, so the call just has to return.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, c.at_least) << c.d.count();
    }
}

TEST(WallClock, PredicateSleepsRunFullLengthAndReturnWake) {
    const zelk::TimeSource clock;
    int calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(clock.sleep_for(2ms, [&] { return ++calls > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2ms);  // never shortened on the wall clock
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(clock.sleep_until(clock.time_now() - 1s, [] { return false; }));
    // An empty std::function throws when called, so the exception shows that the predicate is
    // really invoked.
    EXPECT_THROW(clock.sleep_for(1us, std::function<bool()>{}), std::bad_function_call);
    clock.notify_waiting_threads();  // nothing to wake; must be harmless
}

extern "C" void ignore_signal(int) {}

TEST(WallClock, SleepUntilSurvivesSignals) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const zelk::TimeSource clock;
    std::atomic<bool> done{false};
    const pthread_t sleeper = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto target = clock.time_now() + 20ms;
    clock.sleep_until(target);
    const auto reached = clock.time_now();
    // Stop and join the interrupter before the old handler comes back: SIGUSR1 ends the process by
    // default, so a late signal could kill the test run.
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(reached, target);
}

}  // namespace
