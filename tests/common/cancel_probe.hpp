#pragma once
// A caller that may give up, as the Python binding arms one: its hook counts how often a
// blocked wait asks, and throws app_utils::cancel::cancelled once tripped.
#include <app_utils/cancel.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

struct CancelProbe {
    std::atomic<int> asks{0};
    std::atomic<bool> tripped{false};

    static void hook(void* self) {
        auto& probe = *static_cast<CancelProbe*>(self);
        ++probe.asks;
        if (probe.tripped) throw app_utils::cancel::cancelled();
    }

    // Runs work on a thread with the hook armed; the future says whether it was cancelled.
    template <class F>
    std::future<bool> start(F work) {
        return std::async(std::launch::async, [this, work = std::move(work)]() mutable {
            app_utils::cancel::hook_scope armed(&CancelProbe::hook, this);
            try {
                work();
            } catch (const app_utils::cancel::cancelled&) {
                return true;
            }
            return false;
        });
    }

    // Waits until the blocked work has asked at least `n` times (false after 5 s), so the
    // wait is known to be asking while it blocks.
    bool wait_for_asks(int n = 2) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (asks.load() < n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// Whether the future is ready within 5 s (a hang fails the test instead of stalling it).
inline bool ends(std::future<bool>& f) {
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}
