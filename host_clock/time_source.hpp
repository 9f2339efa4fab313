// host_clock/time_source.hpp
//   zelk::TimeSourceInterface  the clock every host-side wait reads and sleeps on: the wall
//                              clock by default, a simulation's clock when a simulated device
//                              does not track real time
//   zelk::TimeSource           the wall clock
//   zelk::sleep_for_rest       a sleep up to a time point, told as a length
//
// A clock whose owner moves it only as far as the host threads that follow it let it (a
// simulation) also has turns: those rules are in turn_table.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zelk {

class TurnTable;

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
    // The clock's turn rules (turn_table.hpp), null for a clock without turns (the wall clock).
    // A clock with turns returns itself: looked up on every turn of a host thread, which a
    // cast from here to the other base would pay for by walking the class tree.
    virtual const TurnTable* turn_table() const noexcept { return nullptr; }
    virtual ~TimeSourceInterface() = default;
};

// Sleeps what is left until `until` on `clock`, as a length (ended early by wake()), so that
// a clock that moves only when told still lets the sleeper go. Waits that a held simulated
// clock must end exactly at `until` sleep until that time on it instead.
bool sleep_for_rest(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                    const std::function<bool()>& wake);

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
