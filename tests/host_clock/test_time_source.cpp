/*
 * Checks sleeping on the wall clock in real time, and the holds that `ClockHold` places on a clock
 * with turns. The sleep tests compare against `steady_clock` and set lower bounds only, so a slow
 * machine does not fail them. The hold test uses a clock that writes each hold, move and release
 * to a log, which turns the behaviour into a list of strings in call order. The signal test
 * changes the handling of SIGUSR1 for the whole process and has to put it back.
 */
#include <host_clock/time_source.hpp>
#include <host_clock/turn_table.hpp>

#include "cancel_probe.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WallClock, SleepsReachTheirEnd) {
    const zelk::TimeSource clock;
    struct Case {
        std::chrono::microseconds d;
        std::chrono::microseconds at_least;
    };
    // For -5us and 0us the bound is zero, so those rows only ask that the call returns.
    for (const Case c : {Case{-5us, 0us}, Case{0us, 0us}, Case{1us, 1us}, Case{2000us, 2000us}}) {
        const auto t0 = std::chrono::steady_clock::now();
        clock.sleep_for(c.d);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, c.at_least) << c.d.count();
    }
}

TEST(WallClock, PredicateSleepsRunFullLengthAndReturnWake) {
    const zelk::TimeSource clock;
    int calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The predicate would be true at once, yet the full 2 ms pass, it is asked a single time, and
    // its answer is the result.
    EXPECT_TRUE(clock.sleep_for(2ms, [&] { return ++calls > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2ms);  // never shortened on the wall clock
    EXPECT_EQ(calls, 1);
    // A target in the past still asks the predicate and hands back its false.
    EXPECT_FALSE(clock.sleep_until(clock.time_now() - 1s, [] { return false; }));
    // An empty `std::function` throws when called, which shows that the clock does call it.
    EXPECT_THROW(clock.sleep_for(1us, std::function<bool()>{}), std::bad_function_call);
    clock.notify_waiting_threads();  // nothing to wake; must be harmless
}

// A real handler is needed: by default SIGUSR1 ends the process, and an ignored signal would not
// interrupt the sleep.
extern "C" void ignore_signal(int) {}

TEST(WallClock, SleepUntilSurvivesSignals) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const zelk::TimeSource clock;
    std::atomic<bool> done{false};
    // Taken here because inside the lambda `pthread_self()` would name the interrupter instead.
    const pthread_t sleeper = pthread_self();
    std::thread interrupter([&] {
        // With a signal about every millisecond, the 20 ms sleep is interrupted many times; a
        // sleep that gave up at the first one would end early.
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto target = clock.time_now() + 20ms;
    clock.sleep_until(target);
    // Read before the join, whose own waiting could otherwise hide an early return.
    const auto reached = clock.time_now();
    done = true;
    // Joined before the old handler comes back, so no late signal meets the default action.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(reached, target);
}

// A clock with turns that records what its holders do.
class RecordingClock : public zelk::TimeSource, public zelk::TurnTable {
public:
    using time_point = zelk::TimeSource::time_point;
    explicit RecordingClock(std::vector<std::string>& log) : log_(log) { enlist(); }
    ~RecordingClock() { retire(); }
    const zelk::TurnTable* turn_table() const noexcept override { return this; }
    // Logs the due time as a plain count, so `tp(5ns)` gives "hold 5".
    hold_id hold_clock(time_point due) const override {
        log_.push_back("hold " + std::to_string(due.time_since_epoch().count()));
        return ++last_;
    }
    void move_clock_hold(hold_id id, time_point due) const override {
        log_.push_back("move " + std::to_string(id) + " " + std::to_string(due.time_since_epoch().count()));
    }
    void release_clock_hold(hold_id id) const override { log_.push_back("release " + std::to_string(id)); }
    // No thread follows it.
    void follow(const std::function<bool()>&) const override {}
    bool sleep_until_holding(time_point t, const std::function<bool()>& wake) const override {
        return sleep_until(t, wake);
    }
    void hold_thread_at(time_point) const override {}
    void hold_for_thread(std::thread::id, int) const override {}
    bool thread_holds() const override { return false; }
    void release_thread_hold() const override {}
    bool give_turn_up() const override { return false; }
    void take_turn_back() const override {}
    void stand_here() const override {}
    void between_calls(bool) const override {}
    void thread_ended(std::thread::id) const override {}
    void turn_given_up(time_point) const override {}
    std::string paused_by() const override { return {}; }

private:
    std::vector<std::string>& log_;
    // Ids start at 1 and are counted per clock; mutable because holds are taken through const
    // clocks.
    mutable hold_id last_ = 0;
};

TEST(ClockHold, HoldsMovesAndReleasesOnTheClockItFollows) {
    using tp = zelk::TimeSourceInterface::time_point;
    std::vector<std::string> log;
    // Both clocks write to one log, so the order between them shows as well.
    auto a = std::make_shared<const RecordingClock>(log);
    auto b = std::make_shared<const RecordingClock>(log);
    {
        // `a` gives id 1 for 5 and the same clock again only moves it to 7. Going to `b` first
        // releases id 1 on `a`, then takes id 1 on `b`. The second `release` logs nothing, and the
        // last hold on `a` gets id 2, which the destructor releases.
        zelk::ClockHold hold;
        hold.hold(a, tp(5ns));
        hold.hold(a, tp(7ns));
        hold.hold(b, tp(9ns));  // another clock: the first is let go
        hold.release();
        hold.release();  // nothing held any more
        hold.hold(a, tp(11ns));
    }  // released when it goes
    EXPECT_EQ(log, (std::vector<std::string>{"hold 5", "move 1 7", "release 1", "hold 9", "release 1", "hold 11",
                                             "release 2"}));
    // The wall clock has no turns: a hold on it holds nothing.
    const auto wall = std::make_shared<const zelk::TimeSource>();
    EXPECT_EQ(zelk::turns_of(*wall), nullptr);
    EXPECT_NE(zelk::turns_of(*a), nullptr);
    zelk::ClockHold on_wall;
    on_wall.hold(wall, wall->time_now());
    // `a` has given out ids 1 and 2 above, so this hold is number 3.
    on_wall.hold(a, tp(13ns));  // from the wall clock to one with turns
    on_wall.release();
    EXPECT_EQ(log.back(), "release 3");
}

}  // namespace

namespace {

// A caller that may give up is asked while it sleeps, and its giving up ends the sleep.
TEST(WallClock, LongSleepOfACancellableCallerEndsWhenItGivesUp) {
    const zelk::TimeSource clock;
    CancelProbe probe;
    auto sleeping = probe.start([&] { clock.sleep_for(std::chrono::seconds(30)); });
    // Makes sure the sleeper is already being asked before the probe trips, so it is the running
    // sleep that gets cut short.
    ASSERT_TRUE(probe.wait_for_asks());
    probe.tripped = true;
    // Asserted before `get()`, so a sleep that did not end fails here.
    ASSERT_TRUE(ends(sleeping));
    EXPECT_TRUE(sleeping.get());
}

}  // namespace
