#pragma once
// The clock every host-side packet handler waits on: the wall clock by default,
// a simulation's clock when a simulated device does not track real time.
#include <chrono>
#include <functional>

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
