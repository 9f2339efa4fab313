#pragma once
// host_clock/time_source.hpp
// The clock every host-side packet handler waits on: the wall clock by default,
// a simulation's clock when a simulated device does not track real time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zelk {

class TimeSourceInterface {
public:
    using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    virtual time_point time_now() const = 0;
    virtual void sleep_for(std::chrono::microseconds d) const = 0;
    // Returns once d has passed, or earlier when notified and wake() is true; returns wake() last evaluated.
    virtual bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const = 0;
    virtual void sleep_until(time_point t) const = 0;
    virtual bool sleep_until(time_point t, const std::function<bool()>& wake) const = 0;
    virtual void notify_waiting_threads() const = 0;
    virtual ~TimeSourceInterface() = default;

    // Holds: a host thread that follows a clock it does not drive keeps the clock's owner from
    // moving it past the thread's next due time before the thread has run. A hold is moved
    // before every wait of its thread and released when the thread stops following the
    // clock. The wall clock has nothing to hold back; its holds are 0 and do nothing.
    using hold_id = std::uint64_t;
    virtual hold_id hold_clock(time_point due) const {
        (void)due;
        return 0;
    }
    virtual void move_clock_hold(hold_id id, time_point due) const {
        (void)id;
        (void)due;
    }
    virtual void release_clock_hold(hold_id id) const { (void)id; }

    // Turns: host threads that follow a clock they do not drive act one at a time while it
    // stands, each at exact times of it. A following thread holds the clock at its next due
    // time; it resumes once the clock's owner has done everything due by then and no other
    // follower runs there (at equal times by rank, then by the age of the hold), and its hold
    // then keeps the clock where it is until the thread waits again. The wall clock has no
    // turns: there these do nothing or sleep as usual.
    virtual bool holds() const { return false; }
    // The calling thread follows this clock from now on: unless it holds it already, it holds
    // it where it stands (earlier than a hold it left ahead); then it waits for its turn (or
    // until wake() holds).
    virtual void follow(const std::function<bool()>& wake = nullptr) const { (void)wake; }
    // Holds the clock at `t` for the calling thread and sleeps until the thread's turn there
    // (or wake() holds); returns wake() last evaluated.
    virtual bool sleep_until_holding(time_point t, const std::function<bool()>& wake) const {
        return sleep_until(t, wake);
    }
    // Moves the calling thread's hold to `t` without waiting: a wait of it that ended at `t`
    // (follow() then waits for the turn).
    virtual void hold_thread_at(time_point t) const { (void)t; }
    // A thread that this thread starts follows from where the clock stands now.
    virtual void hold_for_thread(std::thread::id owner, int rank) const {
        (void)owner;
        (void)rank;
    }
    // Whether the calling thread holds this clock.
    virtual bool thread_holds() const { return false; }
    // Gives up the calling thread's hold, before the thread waits for something the clock's
    // owner has to produce or for another thread.
    virtual void release_thread_hold() const {}
    // The calling thread waits for something other than this clock's move: its hold stops
    // counting until the thread follows again (follow, hold_thread_at, sleep_until_holding).
    // False when it holds none.
    virtual bool give_turn_up() const {
        if (!thread_holds()) return false;
        release_thread_hold();
        return true;
    }
    // A turn at `at` went on without a following thread that did not look at it for the
    // real-time bound: what that thread does next may come later than in another run. A clock
    // with turns counts and logs it with its other give-ups.
    virtual void turn_given_up(time_point at) const { (void)at; }
    // What stops this clock while it stands at a pause that only a host's resume ends (empty
    // while it is not paused so): a wait for what the clock has to bring ends at once, telling so.
    virtual std::string paused_by() const { return {}; }
};

// The error of a wait on a clock that stands at a pause (see paused_by).
[[noreturn]] void throw_paused(const std::string& who);

// Ranks of following threads due at the same time: the read loop first (it hands out what
// arrived by then), then script threads, then the polling loop.
namespace hold_rank {
inline constexpr int reader = 0;
inline constexpr int script = 1;
inline constexpr int poller = 2;
}  // namespace hold_rank
// The rank the calling thread's own holds take (script by default).
void set_thread_hold_rank(int rank) noexcept;
int thread_hold_rank() noexcept;

// Sleeps what is left until `until` on `clock`, as a length (ended early by wake()), so that
// a clock that moves only when told still lets the sleeper go. Waits that a held simulated
// clock must end exactly at `until` sleep until that time on it instead.
bool sleep_for_rest(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                    const std::function<bool()>& wake);

// One thread's hold on the clock it follows: moved to each next due time, released when
// it goes or when the thread moves to another clock.
class ClockHold {
public:
    ClockHold() = default;
    ~ClockHold() { release(); }
    ClockHold(const ClockHold&) = delete;
    ClockHold& operator=(const ClockHold&) = delete;

    void hold(const std::shared_ptr<const TimeSourceInterface>& source, TimeSourceInterface::time_point due);
    void release();

private:
    std::shared_ptr<const TimeSourceInterface> source_;
    TimeSourceInterface::hold_id id_ = 0;
};

// Wall clock; sleeps are never shortened.
class TimeSource : public TimeSourceInterface {
public:
    time_point time_now() const override;
    void sleep_for(std::chrono::microseconds d) const override;
    bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const override;
    void sleep_until(time_point t) const override;
    bool sleep_until(time_point t, const std::function<bool()>& wake) const override;
    void notify_waiting_threads() const override {}
};

}  // namespace zelk
