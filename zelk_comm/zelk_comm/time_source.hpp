#pragma once
// The clock every host-side packet handler waits on: the wall clock by default,
// a simulation's clock when a simulated device does not track real time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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
    // Gives up the hold a holding sleep of the calling thread left on this clock, before the
    // thread waits for something the clock's owner has to produce.
    virtual void release_thread_hold() const {}
};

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
