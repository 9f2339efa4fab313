#include <app_utils/cancel.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using app_utils::cancel::cancelled;
using app_utils::cancel::hook_scope;

int calls = 0;
void counting_hook(void*) { ++calls; }
void throwing_hook(void*) { throw cancelled(); }

// Asks in its destructor, as a wait inside a destructor would.
struct AsksOnDestruction {
    ~AsksOnDestruction() { app_utils::cancel::check(); }
};

TEST(Cancel, HookIsPerThreadScopedAndNested) {
    calls = 0;
    EXPECT_FALSE(app_utils::cancel::armed());
    app_utils::cancel::check();  // nothing armed: nothing happens
    {
        hook_scope outer(&counting_hook, nullptr);
        EXPECT_TRUE(app_utils::cancel::armed());
        app_utils::cancel::check();
        EXPECT_EQ(calls, 1);
        std::thread([] { EXPECT_FALSE(app_utils::cancel::armed()); }).join();
        {
            hook_scope inner(&throwing_hook, nullptr);
            EXPECT_THROW(app_utils::cancel::check(), cancelled);
        }
        app_utils::cancel::check();  // the outer hook is back
        EXPECT_EQ(calls, 2);
    }
    EXPECT_FALSE(app_utils::cancel::armed());
}

TEST(Cancel, NeverThrowsWhileTheThreadUnwinds) {
    hook_scope armed(&throwing_hook, nullptr);
    // A second exception out of a destructor would end the process.
    EXPECT_THROW(
        {
            AsksOnDestruction asks;
            throw std::runtime_error("first");
        },
        std::runtime_error);
}

// Waits ask on the thread's schedule, not each its own: a loop of short waits asks as often
// as one long wait. An ask pushes the next one a period on, also an ask skipped while the
// thread unwinds (a wait in a destructor would spin on it otherwise).
TEST(Cancel, AsksFallDueOnTheThreadsOwnSchedule) {
    using clock = std::chrono::steady_clock;
    const auto before = clock::now();
    hook_scope armed(&counting_hook, nullptr);
    const auto first = app_utils::cancel::next_check();
    EXPECT_GE(first, before + app_utils::cancel::check_period);
    EXPECT_LE(first, clock::now() + app_utils::cancel::check_period);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    app_utils::cancel::check();
    EXPECT_GT(app_utils::cancel::next_check(), first);
    const auto second = app_utils::cancel::next_check();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    try {
        struct AsksWhileUnwinding {
            ~AsksWhileUnwinding() { app_utils::cancel::check(); }
        } asks;
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_GT(app_utils::cancel::next_check(), second);
}

TEST(Cancel, AShieldDisarmsTheHookForItsScope) {
    hook_scope armed(&throwing_hook, nullptr);
    {
        const app_utils::cancel::shield to_the_end;
        EXPECT_FALSE(app_utils::cancel::armed());
        EXPECT_NO_THROW(app_utils::cancel::check());
    }
    EXPECT_TRUE(app_utils::cancel::armed());
    EXPECT_THROW(app_utils::cancel::check(), cancelled);
}

// A cancellation caught where it cannot pass (a wait's end in a destructor) came from a hook
// that acted (a signal handler ran): the next ask raises it without asking again, once; it
// belongs to the hook's scope (a shield's waits do not see it, an inner scope neither, the
// owner takes what is left), and a thread with no hook keeps nothing.
TEST(Cancel, AKeptCancellationIsRaisedOnceByTheNextAskOfItsScope) {
    calls = 0;
    const auto reason = std::make_shared<int>(3);
    app_utils::cancel::keep(cancelled(reason));  // no hook: nobody asked
    EXPECT_FALSE(app_utils::cancel::take_kept());
    {
        hook_scope armed(&counting_hook, nullptr);
        app_utils::cancel::keep(cancelled(reason));
        app_utils::cancel::keep(cancelled());  // the first one stays
        {
            const app_utils::cancel::shield to_the_end;
            EXPECT_NO_THROW(app_utils::cancel::throw_if_kept());
            hook_scope inner(&counting_hook, nullptr);
            EXPECT_NO_THROW(app_utils::cancel::check());
            EXPECT_EQ(calls, 1);
        }
        EXPECT_THROW(
            {
                AsksOnDestruction asks;
                throw std::runtime_error("unwinding");
            },
            std::runtime_error);
        try {
            app_utils::cancel::check();
            FAIL() << "the kept cancellation was not raised";
        } catch (const cancelled& c) {
            EXPECT_EQ(c.reason(), reason);
        }
        EXPECT_EQ(calls, 1);  // raised without asking the hook
        EXPECT_NO_THROW(app_utils::cancel::throw_if_kept());
        app_utils::cancel::keep(cancelled(reason));
        EXPECT_EQ(app_utils::cancel::take_kept()->reason(), reason);
        EXPECT_NO_THROW(app_utils::cancel::check());
        EXPECT_EQ(calls, 2);
    }
}

TEST(Cancel, IsNoStandardExceptionAndCarriesItsReason) {
    auto reason = std::make_shared<int>(7);
    try {
        try {
            throw cancelled(reason);
        } catch (const std::exception&) {
            FAIL() << "taken for an ordinary failure";
        }
    } catch (const cancelled& c) {
        EXPECT_EQ(*static_cast<int*>(c.reason().get()), 7);
    }
}

}  // namespace
