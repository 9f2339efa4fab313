// The wall clock, and sleeps up to a time point told as a length (see time_source.hpp).
#include "host_clock/time_source.hpp"

#include "host_clock/host_wait.hpp"

#include <app_utils/exception.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace zelk {

namespace {

void nanosleep_whole(std::chrono::microseconds d) {
    timespec request{static_cast<time_t>(d.count() / 1000000), static_cast<long>((d.count() % 1000000) * 1000)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR) return;
        request = remaining;
    }
}

void sleep_microseconds(std::chrono::microseconds d) {
    if (d < std::chrono::microseconds(1)) return;
    // A script thread sleeping inside a call waits for something (a connect of another
    // thread, say): other threads' holds between calls may be passed meanwhile.
    const host_wait::script_wait counted;
    if (!app_utils::cancel::armed()) {
        nanosleep_whole(d);
        return;
    }
    // A caller that may give up is asked between slices. The wall clock is what this thread
    // waits for: a turn it holds on a simulated clock stays held.
    const auto end = std::chrono::steady_clock::now() + d;
    host_wait::no_lock none;
    host_wait::wait(host_wait::waits_for::nothing()).until(
        none, [] { return false; },
        [](host_wait::no_lock&, std::chrono::steady_clock::time_point until) {
            const auto left = std::chrono::ceil<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
            nanosleep_whole(std::max(left, std::chrono::microseconds(1)));
        },
        end);
}

void sleep_until_wall(TimeSourceInterface::time_point t) {
    for (auto now = std::chrono::system_clock::now(); now < t; now = std::chrono::system_clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(t - now);
        sleep_microseconds(std::max(left, std::chrono::microseconds(1)));
    }
}

}  // namespace

TimeSource::time_point TimeSource::time_now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void TimeSource::sleep_for(std::chrono::microseconds d) const { sleep_microseconds(d); }

bool TimeSource::sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const {
    sleep_microseconds(d);
    return wake();
}

void TimeSource::sleep_until(time_point t) const { sleep_until_wall(t); }

bool TimeSource::sleep_until(time_point t, const std::function<bool()>& wake) const {
    sleep_until_wall(t);
    return wake();
}

bool sleep_for_rest(const TimeSourceInterface& clock, TimeSourceInterface::time_point until,
                    const std::function<bool()>& wake) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - clock.time_now());
    return clock.sleep_for(std::max(left, std::chrono::microseconds(0)), wake);
}

}  // namespace zelk
