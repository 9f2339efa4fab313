#include "cancel_probe.hpp"
#include "loopback.hpp"
#include "thrown_text.hpp"

#include <app_utils/exception.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using loopback::bytes;
using loopback::hex;
using loopback::eventually;
using loopback::generous;

// Collects what reaches the receive callback.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<bytes> packets;
    std::atomic<bool> take{true};

    zelk::AsyncPacketHandler::receive_fn callback() {
        return [this](std::span<const std::byte> p) {
            std::lock_guard lock(mutex);
            packets.emplace_back(p.begin(), p.end());
            cv.notify_all();
            return take.load();
        };
    }
    bool wait_for(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, generous, [&] { return packets.size() >= n; });
    }
    std::vector<bytes> snapshot() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ------------------------------------------------------------------ identifiers

TEST(ReplyIds, MakeSplitAndText) {
    loopback::Host host;
    EXPECT_EQ(zelk::AsyncPacketHandler::make_reply_id(0, 235), 235);
    EXPECT_EQ(zelk::AsyncPacketHandler::make_reply_id(3, 235), 1003);
    EXPECT_EQ(host.extract_source_id(1003), 3);
    EXPECT_EQ(host.extract_packet_id(1003) & 0xFF, 235);
    struct Case {
        int id;
        const char* text;
    };
    for (const Case c : {Case{1003, "235[3]"}, Case{235, "235"}, Case{0, "0"}, Case{(238 << 16) | 1003, "238235[3]"}})
        EXPECT_EQ(host.reply_id_to_str(c.id), c.text) << c.id;

    EXPECT_EQ(host.to_reply_identifier(std::span<const std::byte>(hex({238}))), 238);
    const auto empty = thrown_text([&] { host.to_reply_identifier(std::span<const std::byte>()); });
    EXPECT_TRUE(contains(empty, "zelk_comm/zelk_comm/packet_handler_async")) << empty;
}

TEST(ReplyIds, GatewayEnvelope) {
    loopback::GatewayHost gw;
    const bytes wrapped = hex({34, 3, 235, 7, 8});
    std::span<const std::byte> received(wrapped);
    EXPECT_EQ(gw.to_reply_identifier(received, true), 1003);
    EXPECT_EQ(bytes(received.begin(), received.end()), hex({235, 7, 8}));
    std::span<const std::byte> sent(wrapped);
    EXPECT_EQ(gw.to_reply_identifier(sent, false), 1003);
    EXPECT_EQ(sent.size(), wrapped.size());
}

// ------------------------------------------------------------------ connection and threads

TEST(Connection, ConnectAndDisconnectStartAndStopThreads) {
    loopback::Host host;
    std::atomic<int> connects{0}, disconnects{0};
    host.setOnConnect([&] { ++connects; });
    host.setOnDisconnect([&] { ++disconnects; });

    host.accept_connect = false;
    EXPECT_FALSE(host.connect());
    EXPECT_EQ(connects, 0);
    EXPECT_FALSE(host.has_background_thread());

    host.accept_connect = true;
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(host.has_background_thread());
    const auto twice = thrown_text([&] { host.start_background_thread(false); });
    EXPECT_TRUE(contains(twice, "requested background thread start while it's already running")) << twice;

    host.disconnect(true);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(host.has_background_thread());
    EXPECT_FALSE(host.is_connected());

    // reconnect after a disconnect
    ASSERT_TRUE(host.connect());
    host.device.set_handler(loopback::echo_id());
    EXPECT_EQ(host.send_bytes_wait_reply(hex({230}), generous), hex({230}));
}

// A link lost in the middle of a frame leaves nothing of it for the next connection; the host
// never ticks the decoder's receive time-out, so a stale header would swallow every reply.
TEST(Connection, ReconnectStartsWithAnEmptyDecoder) {
    struct Case {
        const char* what;
        bytes stale;
    } cases[] = {
        {"short header", hex({0x02, 0x05, 0xEE})},
        {"long header", hex({0x03, 0x01, 0xF4, 0xEE, 0x01, 0x02, 0x03})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loopback::Host host;
        host.device.set_handler(loopback::echo_id(hex({7})));
        ASSERT_TRUE(host.connect());
        host.inject(c.stale);
        ASSERT_TRUE(eventually([&] { return host.get_rx_tx_stats().rx_max_write_pos >= c.stale.size(); }));
        host.disconnect();
        ASSERT_TRUE(host.connect());
        for (int i = 0; i < 4; ++i) {
            bytes reply;
            EXPECT_EQ(thrown_text([&] { reply = host.send_bytes_wait_reply(hex({230}), 1000ms); }), "") << i;
            EXPECT_EQ(reply, hex({230, 7})) << i;
        }
    }
}

// A connection whose set-up callback fails is closed again, with no thread left behind.
TEST(Connection, FailingOnConnectUndoesTheConnection) {
    for (const bool with_loop : {false, true}) {
        SCOPED_TRACE(with_loop ? "with run-in-loop" : "plain");
        loopback::Host host;
        host.device.set_handler(loopback::echo_id());
        if (with_loop) host.setRunInLoop([] {}, 1000ms);
        host.setOnConnect([] { throw std::runtime_error("version check failed"); });
        EXPECT_EQ(thrown_text([&] { host.connect(); }), "version check failed");
        EXPECT_FALSE(host.is_connected());
        EXPECT_EQ(host.has_background_thread(), with_loop);  // a loop function keeps its thread
        host.setOnConnect({});
        ASSERT_TRUE(host.connect());
        EXPECT_EQ(host.send_bytes_wait_reply(hex({230}), generous), hex({230}));
    }
}

TEST(Connection, NoReadingLinkNeedsNoThread) {
    loopback::Host host;
    host.readable = false;
    std::atomic<int> connects{0};
    host.setOnConnect([&] { ++connects; });
    const auto text = thrown_text([&] { host.connect(); });
    EXPECT_TRUE(contains(text, "background thread not started")) << text;
    EXPECT_EQ(connects, 1);
}

TEST(Connection, OnConnectMayWaitForReplies) {
    loopback::Host host;
    host.device.set_handler(loopback::echo_id(hex({1, 2})));
    bytes version;
    host.setOnConnect([&] { version = host.send_bytes_wait_reply(hex({230}), generous); });
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(version, hex({230, 1, 2}));
}

// A request made while another thread's connect has not opened the link yet waits for that
// connect and goes out on the link it opens: failing at once, a caller that retried in a loop
// never waited, and on a simulated bench held its clock while the connect needed it to move.
TEST(Connection, ARequestDuringAnotherThreadsConnectWaitsForItBeforeTheLinkOpens) {
    struct GatedHost : loopback::Host {
        std::promise<void> entered;
        std::promise<void> gate;
        std::shared_future<void> opens = gate.get_future().share();
        ~GatedHost() override { disconnect(true); }
        bool connect_impl() override {
            entered.set_value();
            opens.wait();
            return Host::connect_impl();
        }
    } host;
    host.device.set_handler(loopback::echo_id());
    auto entered = host.entered.get_future();
    auto connecting = std::async(std::launch::async, [&] { return host.connect(); });
    ASSERT_EQ(entered.wait_for(generous), std::future_status::ready);
    auto asked = std::async(std::launch::async, [&] {
        host.wait_for_open_connect();
        return host.send_bytes_wait_reply(hex({230}), generous);
    });
    // Still waiting while the connect has not opened the link (it returned at once before).
    EXPECT_EQ(asked.wait_for(100ms), std::future_status::timeout);
    host.gate.set_value();
    EXPECT_TRUE(connecting.get());
    EXPECT_EQ(asked.get(), hex({230}));
}

TEST(Connection, WaitUntilConnected) {
    loopback::Host host;
    const auto short_wait = 5ms;
    EXPECT_FALSE(host.wait_until_connected(1ms, &short_wait));
    ASSERT_TRUE(host.connect());
    EXPECT_TRUE(host.wait_until_connected(10ms, nullptr));
}

TEST(Connection, RunInLoopRunsWhileReadingAndCanBeRemoved) {
    auto clock = std::make_shared<loopback::TestClock>();
    loopback::Host host;
    host.set_time_source(clock);
    std::mutex mutex;
    std::vector<zelk::TimeSourceInterface::time_point> calls;
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return calls.size();
    };
    ASSERT_TRUE(host.connect());
    const auto installed = clock->time_now();
    host.setRunInLoop(
        [&] {
            std::lock_guard lock(mutex);
            calls.push_back(clock->time_now());
        },
        20ms);
    // Each call takes about twenty turns of the loop, each a processor hand-over: on a busy
    // machine that is slow, not wrong, so the bound only guards against a hang.
    ASSERT_TRUE(eventually([&] { return count() >= 4; }, 120s));
    host.setRunInLoop({}, 20ms);
    EXPECT_FALSE(host.has_run_in_loop_func());
    EXPECT_TRUE(host.has_background_thread());
    host.wait_background_thread(2);
    const size_t after = count();
    host.wait_background_thread(200);
    EXPECT_EQ(count(), after);
    // strictly more than a period apart on the handler's clock
    std::lock_guard lock(mutex);
    auto previous = installed;
    for (const auto t : calls) {
        EXPECT_GT(t - previous, 20ms);
        previous = t;
    }
}

TEST(AutoConnect, ReconnectsAndStopsCleanly) {
    loopback::Host host;
    host.accept_connect = false;
    host.set_auto_connect(true, 5ms);
    EXPECT_TRUE(host.has_auto_connect_thread());
    ASSERT_TRUE(eventually([&] { return host.connect_calls >= 3; }));
    EXPECT_FALSE(host.is_connected());
    host.accept_connect = true;
    ASSERT_TRUE(host.wait_until_connected(1ms, &generous));

    // a lost link is picked up again by the auto-connect thread
    const int before = host.connect_calls;
    host.open = false;
    // Until the read thread notices the loss the handler still counts as connected.
    ASSERT_TRUE(eventually([&] { return host.connect_calls > before; }));
    ASSERT_TRUE(host.wait_until_connected(1ms, &generous));

    host.disconnect(false);  // keeps auto-connect and its period
    EXPECT_TRUE(host.get_auto_connect());
    EXPECT_EQ(host.get_auto_connect_period(), 5ms);
    ASSERT_TRUE(host.wait_until_connected(1ms, &generous));
    host.disconnect(true);
    EXPECT_FALSE(host.get_auto_connect());
    EXPECT_FALSE(host.has_auto_connect_thread());
    EXPECT_EQ(host.get_auto_connect_period(), 1500ms);
}

// The thread watches a connected link; a disconnect that keeps auto-connect must wake it,
// whatever the read thread (stopped by the disconnect) still does.
TEST(AutoConnect, DisconnectWakesTheThreadWatchingTheLink) {
    for (int round = 0; round < 5; ++round) {
        loopback::Host host;
        host.set_auto_connect(true, 1ms);
        ASSERT_TRUE(host.wait_until_connected(1ms, &generous));
        std::this_thread::sleep_for(20ms);  // past the period: it now watches the link
        const int before = host.connect_calls;
        host.disconnect(false);
        ASSERT_TRUE(host.wait_until_connected(1ms, &generous)) << round;
        EXPECT_GT(host.connect_calls, before);
    }
}

TEST(AutoConnect, SwitchingOffWhileWatchingNeverHangs) {
    // The thread waits on a connected link; switching off must always wake it.
    for (int round = 0; round < 20; ++round) {
        loopback::Host host;
        host.set_auto_connect(true, 1ms);
        ASSERT_TRUE(host.wait_until_connected(1ms, &generous));
        host.set_auto_connect(false);
        EXPECT_FALSE(host.has_auto_connect_thread());
        host.set_auto_connect(true, 1ms);  // and it can come back
        EXPECT_TRUE(host.has_auto_connect_thread());
    }
}

TEST(AutoConnect, ConcurrentTogglesAndDisconnects) {
    loopback::Host host;
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        for (int i = 0; i < 50; ++i) {
            host.set_auto_connect(i % 2 == 0, 1ms);
            std::this_thread::sleep_for(200us);
        }
        done = true;
    });
    while (!done) {
        host.disconnect(false);
        std::this_thread::sleep_for(100us);
    }
    toggler.join();
    host.disconnect(true);
    EXPECT_FALSE(host.has_auto_connect_thread());
    EXPECT_FALSE(host.has_background_thread());
}

TEST(Polling, StartStopResetAndAcquisitionTime) {
    loopback::Host host;
    std::atomic<int> polls{0};
    EXPECT_EQ(host.get_polling_acquisition_time(), 0us);
    host.set_polling_period(1ms);
    host.set_polling([&] { ++polls; });
    EXPECT_FALSE(host.is_polling());  // not connected yet
    ASSERT_TRUE(host.connect());      // connect starts it
    EXPECT_TRUE(host.is_polling());
    ASSERT_TRUE(eventually([&] { return polls >= 3; }));

    host.stop_polling_thread();
    EXPECT_FALSE(host.is_polling());
    EXPECT_TRUE(host.has_polling());
    const int stopped_at = polls;
    host.wait_background_thread(5);
    EXPECT_EQ(polls, stopped_at);

    host.start_polling_thread();
    ASSERT_TRUE(eventually([&] { return polls >= stopped_at + 3; }));

    host.reset_polling();
    EXPECT_FALSE(host.has_polling());
    EXPECT_FALSE(host.is_polling());
    host.start_polling_thread();  // nothing to run: the thread ends by itself
    const int reset_at = polls;
    // On a loaded machine the thread may take a while to be scheduled at all.
    ASSERT_TRUE(eventually([&] { return !host.is_polling(); }));
    EXPECT_FALSE(host.is_polling());
    EXPECT_EQ(polls, reset_at);

    // a new function while connected starts polling again
    host.set_polling([&] { ++polls; });
    EXPECT_TRUE(host.is_polling());
    ASSERT_TRUE(eventually([&] { return polls >= reset_at + 3; }));
    host.set_polling({});  // removing the function ends the loop
    ASSERT_TRUE(eventually([&] { return !host.is_polling(); }));
    host.disconnect();
}

TEST(Polling, MeanOfLastTenOnTheHandlersClock) {
    auto clock = std::make_shared<loopback::TestClock>();
    clock->frozen = true;  // only the polls move the clock
    loopback::Host host;
    host.set_time_source(clock);
    std::atomic<int> polls{0};
    // poll n takes n ms of the handler's clock
    host.set_polling([&] { clock->advance_by(std::chrono::milliseconds(++polls)); });
    host.set_polling_period(1ms);
    ASSERT_TRUE(host.connect());
    ASSERT_TRUE(eventually([&] { return polls >= 12; }));
    host.stop_polling_thread();
    const int n = polls;
    // mean of polls n-9 .. n
    EXPECT_EQ(host.get_polling_acquisition_time(), std::chrono::microseconds((n - 9 + n) * 1000 / 2));
    host.disconnect();
}

TEST(Polling, FailingPollNeitherEndsTheProcessNorPolling) {
    loopback::Host host;
    std::atomic<int> polls{0};
    host.set_polling_period(1ms);
    host.set_polling([&] {
        ++polls;
        throw std::runtime_error("device did not answer");
    });
    ASSERT_TRUE(host.connect());
    ASSERT_TRUE(eventually([&] { return polls >= 3; }));
    host.disconnect();
}

TEST(Verbosity, MainThreadAndOthers) {
    loopback::Host host;
    using L = zelk::AsyncPacketHandlerVerbosityLevel_wrapper_t;
    const auto on_other_thread = [&] { return std::async(std::launch::async, [&] { return host.get_verbose(); }).get(); };
    EXPECT_FALSE(host.get_verbose());
    host.set_verbose(true);
    EXPECT_TRUE(host.get_verbose());
    EXPECT_TRUE(on_other_thread());
    EXPECT_TRUE(host.get_verbosity_level().test(L::POLLING_THREAD));

    host.set_verbosity_level({L::BASIC});
    EXPECT_TRUE(host.get_verbose());
    EXPECT_FALSE(on_other_thread());
    host.set_verbosity_level({L::BACKGROUND_THREAD});
    EXPECT_TRUE(host.get_verbose());
    EXPECT_TRUE(on_other_thread());
}

// ------------------------------------------------------------------ requests and replies

TEST(Replies, RequestReplyAndGatewayReply) {
    loopback::Host host;
    host.device.set_handler(loopback::echo_id(hex({1, 2, 3})));
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(host.send_bytes_wait_reply(hex({235}), generous), hex({235, 1, 2, 3}));

    loopback::GatewayHost gw;
    gw.device.set_handler([](loopback::Device& d, const bytes& r) { d.send(hex({34, std::to_integer<int>(r[1]), std::to_integer<int>(r[2]), 7, 8})); });
    ASSERT_TRUE(gw.connect());
    EXPECT_EQ(gw.send_bytes_wait_reply(hex({34, 3, 235}), generous), hex({235, 7, 8}));
    EXPECT_EQ(gw.sent_stats().at(1003), 1u);
    EXPECT_EQ(gw.received_stats().at(1003), 1u);
}

TEST(Replies, CallersGetTheirOwnRepliesWhateverTheOrder) {
    loopback::Host host;
    // The device holds requests until both are in, then answers the later one first.
    std::vector<bytes> held;
    host.device.set_handler([&](loopback::Device& d, const bytes& request) {
        held.push_back(request);
        if (held.size() < 2) return;
        for (auto it = held.rbegin(); it != held.rend(); ++it) d.send(hex({std::to_integer<int>(it->front()), 0x55}));
        held.clear();
    });
    ASSERT_TRUE(host.connect());
    for (int round = 0; round < 20; ++round) {
        auto a = std::async(std::launch::async, [&] { return host.send_bytes_wait_reply(hex({235}), generous); });
        auto b = std::async(std::launch::async, [&] { return host.send_bytes_wait_reply(hex({230}), generous); });
        EXPECT_EQ(a.get(), hex({235, 0x55}));
        EXPECT_EQ(b.get(), hex({230, 0x55}));
    }
    EXPECT_EQ(host.received_queues_size(), 0u);
}

TEST(Replies, ManyCallersOnOneIdentifierEachGetOneReply) {
    Inbox inbox;
    loopback::Host host(inbox.callback());
    std::atomic<int> serial{0};
    host.device.set_handler([&](loopback::Device& d, const bytes&) { d.send(hex({235, serial++})); });
    ASSERT_TRUE(host.connect());
    std::vector<std::future<std::vector<bytes>>> callers;
    for (int t = 0; t < 4; ++t)
        callers.push_back(std::async(std::launch::async, [&] {
            std::vector<bytes> got;
            for (int i = 0; i < 25; ++i) got.push_back(host.send_bytes_wait_reply(hex({235}), generous));
            return got;
        }));
    std::vector<int> seen;
    for (auto& c : callers)
        for (const auto& reply : c.get()) seen.push_back(std::to_integer<int>(reply.at(1)));
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);  // every reply delivered exactly once
    EXPECT_EQ(host.waiting_count(235), 0);
    EXPECT_EQ(host.received_queues_size(), 0u);
    EXPECT_TRUE(inbox.snapshot().empty());
}

// Two callers wait for one identifier, and the device answers in the order it was asked: the
// first answer is the first caller's, also when the second looks at it first (the first one is
// in its cancel hook meanwhile; on a clock with turns, which of two waiters looks first at a
// turn is the machine's).
TEST(Replies, AnswersOfOneIdentifierGoToItsCallersInTheOrderTheyAsked) {
    loopback::Host host;
    host.device.set_handler([](loopback::Device&, const bytes&) {});  // answered below
    ASSERT_TRUE(host.connect());
    struct first_t {
        std::atomic<bool> in_hook{false};
        std::atomic<bool> go_on{false};
        static void hook(void* self) {
            auto& s = *static_cast<first_t*>(self);
            if (s.in_hook.exchange(true)) return;
            eventually([&] { return s.go_on.load(); });
        }
    } first;
    auto first_caller = std::async(std::launch::async, [&] {
        const app_utils::cancel::hook_scope armed(&first_t::hook, &first);
        return host.send_bytes_wait_reply(hex({21, 1}), generous);
    });
    ASSERT_TRUE(eventually([&] { return first.in_hook.load(); }));
    auto second_caller =
        std::async(std::launch::async, [&] { return host.send_bytes_wait_reply(hex({21, 2}), generous); });
    ASSERT_TRUE(eventually([&] { return host.waiting_count(21) == 2; }));
    host.device.send(hex({21, 1}));
    std::this_thread::sleep_for(100ms);  // the second caller looks at it meanwhile
    host.device.send(hex({21, 2}));
    std::this_thread::sleep_for(100ms);
    first.go_on = true;
    EXPECT_EQ(first_caller.get(), hex({21, 1}));
    EXPECT_EQ(second_caller.get(), hex({21, 2}));
}

TEST(Replies, UnsolicitedPacketsReachCallbackOrQueue) {
    Inbox inbox;
    loopback::Host host(inbox.callback());
    ASSERT_TRUE(host.connect());
    host.device.send(hex({20, 1}));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.snapshot()[0], hex({20, 1}));
    EXPECT_EQ(host.received_queue_size(20), 0u);

    inbox.take = false;  // declined packets are kept for a later wait
    host.device.send(hex({21, 2}));
    ASSERT_TRUE(inbox.wait_for(2));
    host.wait_background_thread(2);
    EXPECT_EQ(host.received_queue_size(21), 1u);
    EXPECT_EQ(host.received_queues_size(), 1u);
    EXPECT_EQ(host.wait_for_reply(21, generous), hex({21, 2}));
    EXPECT_EQ(host.waiting_count(21), 0);

    host.device.send(hex({21, 3}));
    host.device.send(hex({21, 4}));
    ASSERT_TRUE(eventually([&] { return host.received_queue_size(21) >= 2; }));
    bytes popped;
    EXPECT_TRUE(host.pop_received_queue(21, popped));
    EXPECT_EQ(popped, hex({21, 3}));
    host.clear_received_queue(21);
    EXPECT_FALSE(host.pop_received_queue(21, popped));
    host.device.send(hex({22}));
    ASSERT_TRUE(eventually([&] { return host.received_queues_size() >= 1; }));
    host.clear_received_queues();
    EXPECT_EQ(host.received_queues_size(), 0u);
}

TEST(Replies, SeveralRepliesToOneRequestAllReachTheCaller) {
    Inbox inbox;
    loopback::Host host(inbox.callback());
    host.device.set_handler([](loopback::Device& d, const bytes& r) {
        for (int i = 0; i < 3; ++i) d.send(hex({std::to_integer<int>(r[0]), i}));
    });
    ASSERT_TRUE(host.connect());
    const auto replies = host.send_bytes_wait_reply(hex({19}), size_t{3}, generous);
    ASSERT_EQ(replies.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i], hex({19, i}));
    EXPECT_TRUE(inbox.snapshot().empty());
    EXPECT_EQ(host.waiting_count(19), 0);

    // nothing left registered: the next one is unsolicited again
    host.device.send(hex({19, 9}));
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST(Replies, AcceptDropsRefusedRepliesAndKeepsWaiting) {
    Inbox inbox;
    loopback::Host host(inbox.callback());
    host.device.set_handler([](loopback::Device& d, const bytes& r) {
        for (int i = 0; i < 4; ++i) d.send(hex({std::to_integer<int>(r[0]), i}));
    });
    ASSERT_TRUE(host.connect());
    std::vector<bytes> seen;
    EXPECT_TRUE(host.send_bytes_wait_reply(
        hex({14}),
        [&](bytes reply) {
            seen.push_back(reply);
            return reply[1] == std::byte{2};
        },
        generous));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back(), hex({14, 2}));
    EXPECT_EQ(host.waiting_count(14), 0);
    // The fourth reply came after the accepted one: it is queued or handed to the
    // callback, depending on when it was decoded, never lost. Later ones are unsolicited.
    host.wait_background_thread(2);
    const auto early = inbox.snapshot();
    EXPECT_EQ(host.received_queue_size(14) + early.size(), 1u);
    host.device.send(hex({14, 7}));
    ASSERT_TRUE(inbox.wait_for(early.size() + 1));
    EXPECT_EQ(inbox.snapshot().back(), hex({14, 7}));
}

TEST(Replies, CountAndAcceptGiveBackRegistrationsOnTimeout) {
    auto clock = std::make_shared<loopback::TestClock>();
    Inbox inbox;
    loopback::Host host(inbox.callback());
    host.set_time_source(clock);
    host.device.set_handler([](loopback::Device& d, const bytes& r) { d.send(hex({std::to_integer<int>(r[0]), 0})); });
    ASSERT_TRUE(host.connect());
    EXPECT_THROW(host.send_bytes_wait_reply(hex({19}), size_t{3}, 50ms), zelk::TimeoutException);
    EXPECT_EQ(host.waiting_count(19), 0);
    EXPECT_FALSE(host.send_bytes_wait_reply(hex({14}), [](bytes) { return false; }, -50ms));
    EXPECT_EQ(host.waiting_count(14), 0);
    EXPECT_TRUE(inbox.snapshot().empty());
    host.device.send(hex({19, 1}));
    host.device.send(hex({14, 1}));
    ASSERT_TRUE(inbox.wait_for(2));
}

// A node answers a change of its own id from the new id when it takes it, from the one it keeps
// when it refuses: the request waits for either, and the kept id's packets meanwhile reach the
// wait, not the receive callback.
TEST(Replies, EitherOfTwoIdentifiersAnswers) {
    auto clock = std::make_shared<loopback::TestClock>();
    Inbox inbox;
    loopback::GatewayHost gw(inbox.callback());
    gw.set_time_source(clock);
    // [34, 3, 13, verdict]: 0 taken (answered from node 7), 1 refused (from node 3), 2 silent.
    gw.device.set_handler([](loopback::Device& d, const bytes& r) {
        const int verdict = std::to_integer<int>(r[3]);
        if (verdict == 0) d.send(hex({34, 7, 13, 0}));
        if (verdict == 1) d.send(hex({34, 3, 13, 1}));
    });
    ASSERT_TRUE(gw.connect());
    const int taken_id = 7 * 256 + 13;
    const int kept_id = 3 * 256 + 13;
    const auto push = [&](int verdict, bool& from_kept) {
        return gw.send_bytes_wait_either_reply(hex({34, 3, 13, verdict}), taken_id, kept_id, 100ms, from_kept);
    };
    // An earlier packet of the kept id, nobody's: no answer to the next request.
    inbox.take = false;
    gw.device.send(hex({34, 3, 13, 0}));
    ASSERT_TRUE(eventually([&] { return gw.received_queue_size(kept_id) == 1; }));
    inbox.take = true;
    const size_t offered = inbox.snapshot().size();  // that one, declined

    bool from_kept = true;
    EXPECT_EQ(push(1, from_kept), hex({13, 1}));
    EXPECT_TRUE(from_kept);
    EXPECT_EQ(gw.received_queue_size(kept_id), 0u);
    // The taken id's answer is owed to nobody: a later request of it is not held up.
    EXPECT_EQ(gw.waiting_count(taken_id), 0);
    EXPECT_FALSE(gw.is_unanswered(taken_id));

    EXPECT_EQ(push(0, from_kept), hex({13, 0}));
    EXPECT_FALSE(from_kept);

    EXPECT_TRUE(contains(thrown_text<zelk::TimeoutException>([&] { push(2, from_kept); }), "timed out waiting for"));
    EXPECT_EQ(gw.waiting_count(taken_id), 0);
    EXPECT_EQ(inbox.snapshot().size(), offered);
    // The kept id is let go with the wait: its packets reach the callback again.
    gw.device.send(hex({34, 3, 13, 5}));
    ASSERT_TRUE(inbox.wait_for(offered + 1));
    EXPECT_EQ(inbox.snapshot().back(), hex({34, 3, 13, 5}));

    // One identifier for both (a direct link): a plain request.
    gw.device.set_handler(loopback::echo_id(hex({0})));
    EXPECT_EQ(gw.send_bytes_wait_either_reply(hex({13}), 13, 13, 100ms, from_kept), hex({13, 0}));
    EXPECT_FALSE(from_kept);
}

// ------------------------------------------------------------------ turns on a clock that stands

// A clock with turns under the test's control. The read loop (the thread it is told to hold
// for with the reader's rank) takes a turn, 1 ms on, whenever no other thread holds the
// clock; the caller's thread holds it from its first follow on, lets it go while it sleeps
// or waits, and takes it again where its wait ends. Armed, a thread that lets go goes on only
// once the read loop has taken that many more turns (the worst case of a loaded machine,
// forced), or after half a second when the read loop cannot take them (it waits for that very
// thread).
class TurnClock : public zelk::TimeSourceInterface, public zelk::TurnTable {
public:
    using time_point = zelk::TimeSourceInterface::time_point;
    TurnClock() { enlist(); }
    ~TurnClock() { retire(); }
    const zelk::TurnTable* turn_table() const noexcept override { return this; }
    time_point time_now() const override {
        std::lock_guard lock(mutex);
        return now;
    }
    void sleep_for(std::chrono::microseconds) const override { let_go_for_a_turn(); }
    bool sleep_for(std::chrono::microseconds, const std::function<bool()>& wake) const override {
        let_go_for_a_turn();
        return wake && wake();
    }
    void sleep_until(time_point) const override { let_go_for_a_turn(); }
    bool sleep_until(time_point, const std::function<bool()>& wake) const override {
        let_go_for_a_turn();
        return wake && wake();
    }
    void notify_waiting_threads() const override { cv.notify_all(); }

    // No hold without a thread, no script calls, no waits for other things.
    hold_id hold_clock(time_point) const override { return 0; }
    void move_clock_hold(hold_id, time_point) const override {}
    void release_clock_hold(hold_id) const override {}
    bool give_turn_up() const override {
        if (!thread_holds()) return false;
        release_thread_hold();
        return true;
    }
    void take_turn_back() const override {}
    void stand_here() const override {}
    void between_calls(bool) const override {}
    void thread_ended(std::thread::id) const override {}
    std::string paused_by() const override { return {}; }
    void turn_given_up(time_point at) const override {
        std::lock_guard lock(mutex);
        given_up.push_back(at);
        cv.notify_all();
    }
    void hold_for_thread(std::thread::id owner, int rank) const override {
        std::lock_guard lock(mutex);
        if (rank == zelk::hold_rank::reader) reader = owner;
    }
    void follow(const std::function<bool()>& wake) const override {
        if (is_reader()) {
            reader_turn(time_now(), wake);
            return;
        }
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !reader_active; });
        held = true;
    }
    bool sleep_until_holding(time_point t, const std::function<bool()>& wake) const override {
        if (is_reader()) return reader_turn(t, wake);
        let_go_for_a_turn();
        return wake && wake();
    }
    void hold_thread_at(time_point t) const override {
        std::lock_guard lock(mutex);
        if (is_reader_locked()) return;
        held = true;
        held_at = t;
        ++holds_placed;
    }
    bool thread_holds() const override {
        std::lock_guard lock(mutex);
        return is_reader_locked() || held;
    }
    void release_thread_hold() const override {
        std::unique_lock lock(mutex);
        if (is_reader_locked()) return;
        held = false;
        cv.notify_all();
        if (armed == 0) return;
        wait_for_turns(lock, std::exchange(armed, 0), std::chrono::milliseconds(500));
    }

    // The next thread that lets go of the clock waits for `turns` more turns of the read loop.
    void arm(int turns_ahead = 1) {
        std::lock_guard lock(mutex);
        armed = turns_ahead;
    }
    int turns_taken() const {
        std::lock_guard lock(mutex);
        return turns;
    }
    // The times of the turns that went on without a waiting thread.
    std::vector<time_point> turns_given_up() const {
        std::lock_guard lock(mutex);
        return given_up;
    }
    // Where the caller's thread last held the clock after a wait, and how often it did so.
    time_point last_held_at() const {
        std::lock_guard lock(mutex);
        return held_at;
    }
    int holds_placed_count() const {
        std::lock_guard lock(mutex);
        return holds_placed;
    }

private:
    bool is_reader_locked() const { return std::this_thread::get_id() == reader; }
    bool is_reader() const {
        std::lock_guard lock(mutex);
        return is_reader_locked();
    }
    // The read loop's wait for its next turn, at `t`; true when wake() ended it.
    bool reader_turn(time_point t, const std::function<bool()>& wake) const {
        std::unique_lock lock(mutex);
        reader_active = false;
        cv.notify_all();
        for (;;) {
            if (!held && (hand_back_at < 0 || turns < hand_back_at)) break;
            lock.unlock();
            const bool woken = wake && wake();
            lock.lock();
            if (woken) return true;
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        now = std::max(now, t);
        ++turns;
        reader_active = true;
        return false;
    }
    // A sleep of the caller's thread: the read loop takes a turn meanwhile.
    void let_go_for_a_turn() const {
        std::unique_lock lock(mutex);
        held = false;
        wait_for_turns(lock, 1, generous);
        held = true;
    }
    // The read loop takes `n` turns, and then waits for the caller.
    void wait_for_turns(std::unique_lock<std::mutex>& lock, int n, std::chrono::milliseconds bound) const {
        hand_back_at = turns + n;
        cv.notify_all();
        cv.wait_for(lock, bound, [&] { return turns >= hand_back_at && !reader_active; });
        hand_back_at = -1;
        cv.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    mutable time_point now{};
    mutable std::thread::id reader;
    mutable bool held = false;           // the caller's thread holds the clock
    mutable bool reader_active = false;  // the read loop is in a turn
    mutable int armed = 0;
    mutable int turns = 0;
    mutable int hand_back_at = -1;  // the read loop waits once it has taken this many turns
    mutable std::vector<time_point> given_up;
    mutable time_point held_at{};
    mutable int holds_placed = 0;
};

std::chrono::microseconds us_between(TurnClock::time_point from, TurnClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from);
}

// Two answers come in one turn of the read loop: the caller takes the first where that turn
// ended its wait, and the second, already there, at that same time, even when the read loop
// would take its next turn the moment the caller let go of the clock.
TEST(Turns, AReplyAlreadyThereIsTakenWhereTheCallerHoldsTheClock) {
    auto clock = std::make_shared<TurnClock>();
    loopback::Host host;
    host.device.set_handler([](loopback::Device& d, const bytes&) {
        d.send(hex({21, 1}));
        d.send(hex({21, 2}));
    });
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(host.send_bytes_wait_reply(hex({21}), generous), hex({21, 1}));
    const auto at = clock->time_now();
    const int turns = clock->turns_taken();
    clock->arm();
    EXPECT_EQ(host.wait_for_reply(21, generous), hex({21, 2}));
    EXPECT_EQ(clock->time_now().time_since_epoch().count(), at.time_since_epoch().count());
    EXPECT_EQ(clock->turns_taken(), turns);
}

// A reply that comes while the caller waits ends the wait at the turn that read it, even when
// the read loop would run on by several turns the moment the caller let go of the clock: the
// caller counts itself among the waiters first, so each turn waits until it has looked.
TEST(Turns, AWaitEndsAtTheTurnThatReadItsReply) {
    auto clock = std::make_shared<TurnClock>();
    loopback::Host host;
    host.device.set_handler(loopback::echo_id(hex({7})));
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());
    const auto sent_at = clock->time_now();
    clock->arm(3);
    EXPECT_EQ(host.send_bytes_wait_reply(hex({21}), generous), hex({21, 7}));
    // The first turn after the request read the answer.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(clock->time_now() - sent_at).count(), 1000);
}

// A reply is queued, and its waiter woken, while the turn that read it is still under way (the
// loop's periodic function, the heartbeat, runs after the read): the wait ends at that turn,
// not at the one before, which would put the waiter ahead of threads due at that turn.
TEST(Turns, AWaitWokenBeforeItsTurnIsHandedOutEndsAtThatTurn) {
    auto clock = std::make_shared<TurnClock>();
    loopback::Host host;
    host.device.set_handler(loopback::echo_id(hex({7})));
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());
    // The turn that read the reply goes on only once the waiter has looked at it.
    host.setRunInLoop(
        [&] {
            if (host.received_queue_size(21) == 0) return;
            const auto bound = std::chrono::steady_clock::now() + generous;
            while (clock->holds_placed_count() == 0 && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(1ms);
        },
        0ms);
    clock->sleep_for(1ms);  // a turn that already had its look at the function before it was set
    const auto sent_at = clock->time_now();
    EXPECT_EQ(host.send_bytes_wait_reply(hex({21}), generous), hex({21, 7}));
    ASSERT_EQ(clock->holds_placed_count(), 1);
    EXPECT_EQ(us_between(sent_at, clock->last_held_at()).count(), 1000);
}

// A waiter's cancel hook (a Python signal handler) took turns of its own, and the read loop
// read the reply meanwhile: once back, the wait ends at the turn that read it before the
// thread lets the clock go again, which would let the loop run on past that turn first.
TEST(Turns, AReplyReadWhileTheWaitersCancelHookRanEndsTheWaitWhereItWasRead) {
    auto clock = std::make_shared<TurnClock>();
    loopback::Host host;
    host.device.set_handler([](loopback::Device&, const bytes&) {});  // answered by the hook
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());
    struct answer_t {
        loopback::Host& host;
        TurnClock& clock;
        TurnClock::time_point read_at{};
        bool answered = false;
        static void hook(void* self) {
            auto& s = *static_cast<answer_t*>(self);
            if (std::exchange(s.answered, true)) return;
            s.host.device.send(hex({21, 7}));
            s.clock.sleep_for(1ms);  // a turn of the read loop reads it
            s.read_at = s.clock.time_now();
            s.clock.arm(3);  // the loop would run on the moment the thread lets the clock go
        }
    } answer{host, *clock};
    {
        const app_utils::cancel::hook_scope armed(&answer_t::hook, &answer);
        EXPECT_EQ(host.send_bytes_wait_reply(hex({21}), 3600000ms), hex({21, 7}));
    }
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(us_between(answer.read_at, clock->last_held_at()).count(), 0);
    EXPECT_EQ(us_between(answer.read_at, clock->time_now()).count(), 0);
    clock->arm(0);
}

// A wait whose cancel hook runs long (a Python signal handler's own calls, which take turns
// themselves) is not waited for by the read loop meanwhile: its turns go on, none is given up,
// and the wait still ends when the hook returns.
TEST(Turns, ATurnGoesOnWhileItsWaitersCancelHookRuns) {
    auto clock = std::make_shared<TurnClock>();
    loopback::Host host;
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());
    struct stall_t {
        const TurnClock& clock;
        int until = 0;
        std::atomic<bool> entered{false};
        std::atomic<bool> over{false};
        static void hook(void* self) {
            auto& s = *static_cast<stall_t*>(self);
            if (s.entered.exchange(true)) return;
            const auto bound = std::chrono::steady_clock::now() + 2 * generous;
            while (s.clock.turns_taken() < s.until && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(1ms);
            s.over = true;
        }
    } stall{*clock, clock->turns_taken() + 5};
    {
        const app_utils::cancel::hook_scope armed(&stall_t::hook, &stall);
        EXPECT_TRUE(host.wait_for_reply([&] { return stall.over.load(); }, 3600000ms));
    }
    EXPECT_GE(clock->turns_taken(), stall.until);
    EXPECT_TRUE(clock->turns_given_up().empty());
}

// Two callers wait for one identifier and both answers come in one turn: the second caller
// takes its own at that turn, also while the first, which has taken its answer, has yet to
// return (its thread waits for the processor). Waiting for the first to return, it would end
// at whatever turn the read loop had got to by then.
TEST(Turns, AWaitBehindOneThatHasItsAnswerTakesItsOwnAtTheSameTurn) {
    // The thread that asked stall_this_thread() stops at its next turn (the one it takes back
    // after its wait) until go_on(); waiting() tells once it waits. Its turn goes with the next
    // caller's, so that the read loop reads both answers in one turn.
    class StallingClock : public TurnClock {
    public:
        void stall_this_thread() {
            std::lock_guard lock(mutex);
            stalled = std::this_thread::get_id();
        }
        bool waiting() const {
            std::lock_guard lock(mutex);
            return stalled_waits;
        }
        void go_on() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            cv.notify_all();
        }

    private:
        bool give_turn_up() const override {
            {
                std::lock_guard lock(mutex);
                if (std::this_thread::get_id() == stalled) {
                    stalled_waits = true;
                    return true;
                }
            }
            return TurnClock::give_turn_up();
        }
        void follow(const std::function<bool()>& wake) const override {
            {
                std::unique_lock lock(mutex);
                if (std::this_thread::get_id() == stalled && stalled_waits) {
                    stalled = {};
                    cv.wait(lock, [&] { return released; });
                }
            }
            TurnClock::follow(wake);
        }
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        mutable std::thread::id stalled{};
        mutable bool stalled_waits = false;
        bool released = false;
    };
    // Which of the two looks first at that turn is the machine's: the fault needs the first
    // to, so the case runs a few times.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto clock = std::make_shared<StallingClock>();
        loopback::Host host;
        host.device.set_handler([&](loopback::Device& d, const bytes& request) {
            if (request == hex({21, 1})) {
                clock->stall_this_thread();  // the first caller, sending
                return;
            }
            d.send(hex({21, 1}));
            d.send(hex({21, 2}));
        });
        host.set_time_source(clock);
        ASSERT_TRUE(host.connect());
        auto first = std::async(std::launch::async, [&] { return host.send_bytes_wait_reply(hex({21, 1}), 60000ms); });
        // In line before the second asks.
        ASSERT_TRUE(eventually([&] { return clock->waiting(); }));
        auto second =
            std::async(std::launch::async, [&] { return host.send_bytes_wait_reply(hex({21, 2}), 60000ms); });
        const bool second_ended = second.wait_for(generous) == std::future_status::ready;
        clock->go_on();
        ASSERT_TRUE(second_ended);
        EXPECT_EQ(second.get(), hex({21, 2}));
        EXPECT_EQ(first.get(), hex({21, 1}));
    }
}

// ------------------------------------------------------------------ time-outs on the handler's clock

TEST(Timeouts, PositiveThrowsNegativeReturnsEmpty) {
    auto clock = std::make_shared<loopback::TestClock>();
    Inbox inbox;
    loopback::Host host(inbox.callback());
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());

    const auto t0 = clock->time_now();
    std::string text;
    try {
        host.send_bytes_wait_reply(hex({235}), 100ms);
        ADD_FAILURE() << "no time-out";
    } catch (const zelk::TimeoutException& e) {
        text = e.what();
    }
    EXPECT_TRUE(contains(text, "timed out waiting for 235 after 100ms")) << text;
    EXPECT_GE(clock->time_now() - t0, 100ms);
    EXPECT_EQ(host.waiting_count(235), 0);

    EXPECT_TRUE(host.send_bytes_wait_reply(hex({235}), -100ms).empty());
    EXPECT_EQ(host.waiting_count(235), 0);
    EXPECT_TRUE(host.send_bytes_wait_reply(hex({235}), 0ms).empty());

    // no registration left behind: a late answer goes to the callback
    host.device.send(hex({235, 1}));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.snapshot()[0], hex({235, 1}));
}

TEST(Timeouts, ALateReplyDoesNotAnswerTheNextRequest) {
    auto clock = std::make_shared<loopback::TestClock>();
    Inbox inbox;
    inbox.take = false;  // nobody takes unasked packets: they stay queued
    loopback::Host host(inbox.callback());
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());
    EXPECT_THROW(host.send_bytes_wait_reply(hex({235}), 100ms), zelk::TimeoutException);

    host.device.send(hex({235, 1}));  // the answer to the request that timed out
    ASSERT_TRUE(eventually([&] { return host.received_queue_size(235) == 1; }));
    host.device.set_handler(loopback::echo_id(hex({2})));
    EXPECT_EQ(host.send_bytes_wait_reply(hex({235}), generous), hex({235, 2}));
    EXPECT_EQ(host.received_queue_size(235), 0u);

    // a packet queued for a plain wait is still there for it
    host.device.set_handler(nullptr);
    host.device.send(hex({235, 3}));
    ASSERT_TRUE(eventually([&] { return host.received_queue_size(235) == 1; }));
    EXPECT_EQ(host.wait_for_reply(235, generous), hex({235, 3}));
}

// A device answers in order. One that stood while a request timed out answers it when it
// goes on, and that late answer may come after the next request of its identifier has left.
// A link that can ask the device for something answered at once tells them apart: once the
// device answers anything of the identifier, the last packet of it before the answer to that
// exchange is the request's, and the ones before are dropped unread.
namespace {
class SettlingHost : public loopback::Host {
public:
    using Host::Host;
    ~SettlingHost() override { disconnect(true); }
    std::atomic<int> settles{0};

protected:
    void settle_unanswered(std::span<const std::byte>, int, std::chrono::milliseconds timeout) override {
        ++settles;
        send_bytes_wait_reply(hex({1}), timeout);
    }
};

// Answers [id, first body byte] in order; while standing it keeps what comes for later.
struct StandingDevice {
    std::mutex mutex;
    bool standing = false;
    std::vector<bytes> backlog;
    loopback::Device::handler_fn handler() {
        return [this](loopback::Device& d, const bytes& r) {
            std::lock_guard lock(mutex);
            backlog.push_back(r);
            if (standing) return;
            for (const bytes& b : backlog) d.send(bytes{b[0], b.size() > 1 ? b[1] : std::byte{0}});
            backlog.clear();
        };
    }
    void stand(bool on) {
        std::lock_guard lock(mutex);
        standing = on;
    }
};
}  // namespace

TEST(Timeouts, ALateReplyArrivingAfterTheNextRequestAnswersNobody) {
    auto clock = std::make_shared<loopback::TestClock>();
    Inbox inbox;
    inbox.take = false;
    SettlingHost host(inbox.callback());
    host.set_time_source(clock);
    StandingDevice device;
    host.device.set_handler(device.handler());
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(host.send_bytes_wait_reply(hex({252, 0}), generous), hex({252, 0}));
    EXPECT_EQ(host.settles, 0);

    device.stand(true);
    EXPECT_THROW(host.send_bytes_wait_reply(hex({252, 1}), 100ms), zelk::TimeoutException);
    EXPECT_TRUE(host.send_bytes_wait_reply(hex({244, 1}), -100ms).empty());  // a stopped wait as well
    // The reader moves this clock at every idle look: for the answered waits it stands, or a
    // slow machine would let them run out of the test's time before the answer comes.
    clock->frozen = true;
    device.stand(false);
    EXPECT_EQ(host.send_bytes_wait_reply(hex({252, 0}), generous), hex({252, 0}));
    EXPECT_EQ(host.send_bytes_wait_reply(hex({244, 0}), generous), hex({244, 0}));
    EXPECT_EQ(host.settles, 2);  // once per identifier
    EXPECT_EQ(host.send_bytes_wait_reply(hex({252, 0}), generous), hex({252, 0}));
    EXPECT_EQ(host.dropped_stats(), (std::unordered_map<int, size_t>{{252, 1}, {244, 1}}));
    EXPECT_EQ(host.received_queues_size(), 0u);

    // Every form of request; the count and accept forms as well.
    clock->frozen = false;
    device.stand(true);
    EXPECT_THROW(host.send_bytes_wait_reply(hex({19, 1}), 100ms), zelk::TimeoutException);
    clock->frozen = true;
    device.stand(false);
    const auto two = host.send_bytes_wait_reply(hex({19, 0}), size_t{1}, generous);
    EXPECT_EQ(two, std::vector<bytes>{hex({19, 0})});
    clock->frozen = false;
    device.stand(true);
    EXPECT_THROW(host.send_bytes_wait_reply(hex({14, 1}), 100ms), zelk::TimeoutException);
    device.stand(false);
    std::vector<bytes> accepted;
    EXPECT_FALSE(host.send_bytes_wait_reply(hex({14, 0}), [&](bytes r) {
        accepted.push_back(r);
        return false;
    }, -100ms));
    EXPECT_EQ(accepted, std::vector<bytes>{hex({14, 0})});

    // A request the device never got costs the next one nothing.
    host.device.set_handler(nullptr);
    EXPECT_THROW(host.send_bytes_wait_reply(hex({237}), 100ms), zelk::TimeoutException);
    host.device.set_handler(device.handler());
    clock->frozen = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.send_bytes_wait_reply(hex({237, 3}), generous), hex({237, 3}));
    // The late answers that came before the next request went where unasked packets go:
    // offered to the callback, then dropped. The one that came while it waited was its to drop.
    EXPECT_EQ(inbox.snapshot(), (std::vector<bytes>{hex({244, 1}), hex({19, 1}), hex({14, 1})}));
}

// A device that stopped answering: each later request waits its own time-out and asks it
// nothing more. Once it answers again, one exchange tells its answer from a late one; a
// device that answers but never the exchange gives the newest answer within the time-out.
TEST(Timeouts, ASilentDeviceIsAskedNothingMoreUntilItAnswers) {
    auto clock = std::make_shared<loopback::TestClock>();
    Inbox inbox;
    SettlingHost host(inbox.callback());
    host.set_time_source(clock);
    ASSERT_TRUE(host.connect());
    for (int i = 0; i < 3; ++i) {
        const auto t0 = clock->time_now();
        EXPECT_THROW(host.send_bytes_wait_reply(hex({235}), 100ms), zelk::TimeoutException);
        EXPECT_GE(clock->time_now() - t0, 100ms);
        EXPECT_TRUE(host.send_bytes_wait_reply(hex({235}), -100ms).empty());
    }
    EXPECT_EQ(host.settles, 0);
    EXPECT_EQ(host.device.requests().size(), 6u);

    // It answers what it is asked now (the rest was lost): one exchange, then none.
    host.device.set_handler(loopback::echo_id(hex({7})));
    EXPECT_EQ(host.send_bytes_wait_reply(hex({235}), generous), hex({235, 7}));
    EXPECT_EQ(host.settles, 1);
    EXPECT_EQ(host.send_bytes_wait_reply(hex({235}), generous), hex({235, 7}));
    EXPECT_EQ(host.settles, 1);

    // One that never answers the exchange.
    host.device.set_handler(nullptr);
    EXPECT_THROW(host.send_bytes_wait_reply(hex({235}), 100ms), zelk::TimeoutException);
    host.device.set_handler([](loopback::Device& d, const bytes& r) {
        if (r[0] != std::byte{1}) d.send(hex({235, 8}));
    });
    EXPECT_EQ(host.send_bytes_wait_reply(hex({235}), generous), hex({235, 8}));
    EXPECT_EQ(host.settles, 2);
    EXPECT_EQ(host.send_bytes_wait_reply(hex({235}), generous), hex({235, 8}));
    EXPECT_EQ(host.settles, 2);
    EXPECT_TRUE(host.dropped_stats().empty());
}

// A stream cut short (a sample collection) reaches its reader through the callback and may go
// on after the cut, even across a reconnect. Its next request settles first; what comes of
// the stream meanwhile is the old one's: dropped and counted, never offered to the callback.
TEST(Timeouts, AStreamCutShortSettlesBeforeItsNextRequestAcrossAReconnect) {
    auto clock = std::make_shared<loopback::TestClock>();
    Inbox inbox;
    SettlingHost host(inbox.callback());
    host.set_time_source(clock);
    // The stream had these ready; they go out before the answer to what settles.
    host.device.set_handler([](loopback::Device& d, const bytes& request) {
        if (request.front() != std::byte{1}) return;
        for (int i = 0; i < 5; ++i) d.send(hex({19, i}));
        d.send(hex({1}));
    });
    ASSERT_TRUE(host.connect());
    host.mark_unanswered(19, true);
    host.mark_unanswered(235);
    host.disconnect(true);
    ASSERT_TRUE(host.connect());
    EXPECT_TRUE(host.is_unanswered(19));
    EXPECT_FALSE(host.is_unanswered(235));  // a reply's answer went with the old link

    host.settle_before_request(hex({19, 9}), 19);
    EXPECT_EQ(host.settles, 1);
    EXPECT_FALSE(host.is_unanswered(19));
    EXPECT_EQ(host.dropped_stats(), (std::unordered_map<int, size_t>{{19, 5}}));
    host.settle_before_request(hex({19, 9}), 19);  // settled: nothing more to do
    EXPECT_EQ(host.settles, 1);
    host.device.send(hex({19, 7}));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.snapshot(), std::vector<bytes>{hex({19, 7})});

    // A settle cut by a lost link leaves the mark for the next request.
    host.mark_unanswered(19, true);
    host.device.set_handler([&host](loopback::Device&, const bytes&) { host.open = false; });
    const auto text = thrown_text([&] { host.settle_before_request(hex({19, 9}), 19); });
    EXPECT_TRUE(contains(text, "connection was lost while waiting for 1")) << text;
    EXPECT_TRUE(host.is_unanswered(19));
}

// A client dropped while its device streams: what nobody takes is kept for a later wait or
// pop up to a bound per identifier, the newest, and the rest counted as dropped.
TEST(Replies, UnclaimedPacketsAreBoundedPerIdentifierNewestKept) {
    Inbox inbox;
    inbox.take = false;
    loopback::Host host(inbox.callback());
    ASSERT_TRUE(host.connect());
    const size_t limit = host.get_unclaimed_limit();
    ASSERT_EQ(limit, zelk::AsyncPacketHandler::default_unclaimed_limit);
    const size_t sent = 5 * limit + 7;
    for (size_t i = 0; i < sent; ++i) host.device.send(hex({235, int(i >> 8), int(i & 0xFF)}));
    for (int i = 0; i < 3; ++i) host.device.send(hex({21, 'a' + i}));
    ASSERT_TRUE(eventually([&] { return host.received_stats()[21] == 3; }));
    EXPECT_EQ(host.received_stats()[235], sent);
    EXPECT_EQ(host.received_queue_size(235), limit);
    EXPECT_EQ(host.received_queue_size(21), 3u);
    EXPECT_EQ(host.dropped_stats(), (std::unordered_map<int, size_t>{{235, sent - limit}}));
    const size_t first_kept = sent - limit;
    EXPECT_EQ(host.wait_for_reply(235, generous), hex({235, int(first_kept >> 8), int(first_kept & 0xFF)}));

    // A smaller bound applies at once; replies owed to waiters are never counted against it.
    host.set_unclaimed_limit(2);
    EXPECT_EQ(host.received_queue_size(235), 2u);
    EXPECT_EQ(host.dropped_stats()[235], sent - 3);  // one of the newest went to the wait
    host.device.set_handler([](loopback::Device& d, const bytes& r) {
        for (int i = 0; i < 4; ++i) d.send(hex({std::to_integer<int>(r[0]), i}));
    });
    const auto replies = host.send_bytes_wait_reply(hex({19}), size_t{4}, generous);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3], hex({19, 3}));
    EXPECT_EQ(host.dropped_stats().count(19), 0u);
    host.clear_received_stats();
    EXPECT_TRUE(host.dropped_stats().empty());
}

// Noise that frames well under many identifiers would fill one queue each: of all
// identifiers, what nobody took of the last unclaimed packets to come is kept, older ones are
// dropped whatever their identifier, and counted.
TEST(Replies, UnclaimedPacketsAreBoundedOverAllIdentifiersOldestFirst) {
    Inbox inbox;
    inbox.take = false;
    loopback::GatewayHost host(inbox.callback());
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(host.get_unclaimed_total_limit(), zelk::AsyncPacketHandler::default_unclaimed_total_limit);
    host.set_unclaimed_total_limit(10);
    // Packet i comes from node 1 + i % 15.
    const auto id_of = [](int i) { return zelk::AsyncPacketHandler::make_reply_id(uint8_t(1 + i % 15), 100); };
    const auto received = [&] {
        size_t n = 0;
        for (const auto& [id, count] : host.received_stats()) n += count;
        return n;
    };
    const auto send = [&](int from, int to) {
        for (int i = from; i < to; ++i) host.device.send(hex({34, 1 + i % 15, 100, i}));
        return eventually([&] { return received() == size_t(to); });
    };
    ASSERT_TRUE(send(0, 30));
    EXPECT_EQ(host.received_queues_size(), 10u);  // packets 20 to 29
    std::unordered_map<int, size_t> dropped;
    for (int i = 0; i < 20; ++i) ++dropped[id_of(i)];
    EXPECT_EQ(host.dropped_stats(), dropped);
    EXPECT_EQ(host.received_queue_size(id_of(5)), 1u);
    EXPECT_EQ(host.wait_for_reply(id_of(5), generous), hex({100, 20}));

    // A packet taken still counts among the last to come; the next ones push the oldest out.
    EXPECT_EQ(host.wait_for_reply(id_of(25), generous), hex({100, 25}));
    ASSERT_TRUE(send(30, 32));
    ++dropped[id_of(21)];
    EXPECT_EQ(host.received_queues_size(), 9u);  // 22 to 31 but 25
    EXPECT_EQ(host.dropped_stats(), dropped);

    // A replied request is no unclaimed packet.
    host.device.set_handler([](loopback::Device& d, const bytes&) { d.send(hex({34, 7, 101, 1})); });
    EXPECT_EQ(host.send_bytes_wait_reply(hex({34, 7, 101}), generous), hex({101, 1}));
    EXPECT_EQ(host.dropped_stats(), dropped);

    // A smaller bound applies at once; the bound per identifier still holds.
    host.set_unclaimed_total_limit(3);
    for (const int i : {22, 23, 24, 26, 27, 28}) ++dropped[id_of(i)];
    EXPECT_EQ(host.received_queues_size(), 3u);  // 29 to 31
    EXPECT_EQ(host.dropped_stats(), dropped);
    host.set_unclaimed_total_limit(100);
    host.set_unclaimed_limit(2);
    const int nine = zelk::AsyncPacketHandler::make_reply_id(9, 102);
    for (int i = 0; i < 5; ++i) host.device.send(hex({34, 9, 102, i}));
    ASSERT_TRUE(eventually([&] { return host.received_stats()[nine] == 5; }));
    dropped[nine] = 3;
    EXPECT_EQ(host.received_queues_size(), 5u);
    EXPECT_EQ(host.dropped_stats(), dropped);
    EXPECT_EQ(host.wait_for_reply(nine, generous), hex({102, 3}));
}

TEST(Timeouts, TrafficForOthersDoesNotDelayATimeout) {
    loopback::Host host([](std::span<const std::byte>) { return true; });
    host.set_realtime_guard(60000ms);
    ASSERT_TRUE(host.connect());
    // every read brings a packet for someone else
    loopback::Device encoder;
    encoder.send(hex({21, 0}));
    encoder.take_output(host.flood_frame);
    host.flood = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(host.send_bytes_wait_reply(hex({235}), 20ms), zelk::TimeoutException);
    // ended by its own time-out, long before the real-time guard would have ended it
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    host.flood = false;
}

TEST(Timeouts, RealTimeGuardEndsAWaitOnAStoppedClock) {
    auto clock = std::make_shared<loopback::TestClock>();
    loopback::Host host;
    host.set_time_source(clock);
    host.set_realtime_guard(50ms);
    ASSERT_TRUE(host.connect());
    clock->frozen = true;
    std::string text;
    try {
        host.send_bytes_wait_reply(hex({235}), 10ms);
    } catch (const zelk::TimeoutException&) {
        ADD_FAILURE() << "the handler's clock did not move";
    } catch (const app_utils::Exception& e) {
        text = e.what();
    }
    EXPECT_TRUE(contains(text, "failed real-time timeout waiting for 235")) << text;
    EXPECT_EQ(host.waiting_count(235), 0);
    clock->frozen = false;
}

TEST(Timeouts, LostLinkEndsTheWait) {
    loopback::Host host;
    ASSERT_TRUE(host.connect());
    auto waiter = std::async(std::launch::async, [&] { return thrown_text([&] { host.send_bytes_wait_reply(hex({235}), generous); }); });
    ASSERT_TRUE(eventually([&] { return host.waiting_count(235) != 0; }));
    host.open = false;
    const auto text = waiter.get();
    EXPECT_TRUE(contains(text, "connection was lost while waiting for 235")) << text;
    EXPECT_EQ(host.waiting_count(235), 0);
}

// disconnect() while another thread waits: the waiter ends at once, well within its time-out.
TEST(Timeouts, DisconnectEndsAWaitAtOnce) {
    loopback::Host host;
    ASSERT_TRUE(host.connect());
    const auto t0 = std::chrono::steady_clock::now();
    auto waiter = std::async(std::launch::async, [&] {
        return thrown_text([&] { host.send_bytes_wait_reply(hex({235}), 4000ms); });
    });
    ASSERT_TRUE(eventually([&] { return host.waiting_count(235) != 0; }));
    host.disconnect();
    const auto text = waiter.get();
    EXPECT_TRUE(contains(text, "connection was lost while waiting for 235")) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);
    EXPECT_EQ(host.waiting_count(235), 0);
}

// The link goes and another opens (auto-connect's) before a waiter looks again (its thread
// waits for a processor, or runs its cancel hook): the answer it waits for went with the old
// link, and it ends with the lost link as one that looked in between, not with a time-out
// judged against the loop's stamps of whatever clock the handler had meanwhile.
TEST(Timeouts, AWaitWhoseLinkIsReplacedBeforeItLooksAgainEndsWithTheLostLink) {
    loopback::Host host;
    host.device.set_handler([](loopback::Device&, const bytes&) {});  // never answers
    ASSERT_TRUE(host.connect());
    struct aside_t {
        std::atomic<bool> in_hook{false};
        std::atomic<bool> go_on{false};
        static void hook(void* self) {
            auto& s = *static_cast<aside_t*>(self);
            if (s.in_hook.exchange(true)) return;
            eventually([&] { return s.go_on.load(); });
        }
    } aside;
    auto waiter = std::async(std::launch::async, [&] {
        const app_utils::cancel::hook_scope armed(&aside_t::hook, &aside);
        return thrown_text([&] { host.send_bytes_wait_reply(hex({235}), 2000ms); });
    });
    ASSERT_TRUE(eventually([&] { return aside.in_hook.load(); }));
    host.disconnect(false);
    ASSERT_TRUE(host.connect());
    aside.go_on = true;
    ASSERT_EQ(waiter.wait_for(1000ms), std::future_status::ready);
    const auto text = waiter.get();
    EXPECT_TRUE(contains(text, "connection was lost while waiting for 235")) << text;
    EXPECT_EQ(host.waiting_count(235), 0);
}

// Every wait ends at once when the link goes, with the lost-link error, however long its
// time-out: reply waits and the predicate wait of a sample collection alike.
TEST(Timeouts, LostLinkEndsEveryKindOfWait) {
    struct Case {
        const char* name;
        std::function<void(loopback::Host&)> wait;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"reply", [](loopback::Host& h) { h.send_bytes_wait_reply(hex({235}), 3600000ms); },
         "connection was lost while waiting for 235"},
        {"predicate", [](loopback::Host& h) { h.wait_for_reply([] { return false; }, 3600000ms); },
         "connection was lost while waiting for packets"},
    };
    for (const auto& c : cases) {
        for (const bool by_disconnect : {true, false}) {
            loopback::Host host;
            ASSERT_TRUE(host.connect());
            std::atomic<bool> waiting{false};
            auto waiter = std::async(std::launch::async, [&] {
                waiting = true;
                return thrown_text([&] { c.wait(host); });
            });
            ASSERT_TRUE(eventually([&] { return waiting.load(); }));
            std::this_thread::sleep_for(20ms);  // inside its wait
            if (by_disconnect)
                host.disconnect(true);
            else
                host.open = false;  // the read thread finds the link gone
            ASSERT_EQ(waiter.wait_for(generous), std::future_status::ready) << c.name;
            const auto text = waiter.get();
            EXPECT_TRUE(contains(text, c.text)) << c.name << " " << by_disconnect << ": " << text;
            EXPECT_EQ(host.waiting_count(235), 0);
        }
    }
}

// ------------------------------------------------------------------ cancellation

// A caller that gives up (Ctrl-C in Python) ends its wait within the ask period, whatever the
// time-out, gives back what it registered, and leaves the handler as usable as before.
TEST(Cancel, GivingUpEndsEveryWaitAndLeavesTheHandlerUsable) {
    struct Case {
        const char* name;
        bool connected;
        std::function<void(loopback::Host&)> wait;
    };
    const auto huge = std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 2);
    const std::vector<Case> cases = {
        {"reply", true, [huge](loopback::Host& h) { h.send_bytes_wait_reply(hex({235}), huge); }},
        {"count", true, [](loopback::Host& h) { h.send_bytes_wait_reply(hex({235}), size_t{3}, 3600000ms); }},
        {"accept", true, [](loopback::Host& h) { h.send_bytes_wait_reply(hex({235}), [](bytes) { return true; }, 3600000ms); }},
        {"predicate", true, [](loopback::Host& h) { h.wait_for_reply([] { return false; }, 3600000ms); }},
        {"connected", false, [](loopback::Host& h) {
             const auto forever = 3600000ms;
             h.wait_until_connected(10ms, &forever);
         }},
    };
    for (const auto& c : cases) {
        Inbox inbox;
        loopback::Host host(inbox.callback());
        if (c.connected) {
            ASSERT_TRUE(host.connect());
        }
        CancelProbe probe;
        auto waiting = probe.start([&] { c.wait(host); });
        ASSERT_TRUE(probe.wait_for_asks()) << c.name;
        probe.tripped = true;
        ASSERT_TRUE(ends(waiting)) << c.name;
        EXPECT_TRUE(waiting.get()) << c.name;
        EXPECT_EQ(host.waiting_count(235), 0) << c.name;
        // A late answer to the abandoned request is nobody's: it reaches the callback.
        if (c.connected) {
            host.device.send(hex({235, 9}));
            ASSERT_TRUE(inbox.wait_for(1)) << c.name;
        } else {
            ASSERT_TRUE(host.connect());
        }
        host.device.set_handler(loopback::echo_id(hex({1})));
        EXPECT_EQ(host.send_bytes_wait_reply(hex({235}), generous), hex({235, 1})) << c.name;
    }
}

// A join of a loop that takes long to end (its receive callback runs on) is a wait like any
// other: a caller that gives up leaves it, and the loop is joined before a new one starts.
TEST(Cancel, GivingUpOnAJoinLeavesTheLoopToBeJoinedBeforeTheNextOne) {
    std::mutex mutex;
    std::condition_variable cv;
    bool in_callback = false;
    bool release = false;
    loopback::Host host([&](std::span<const std::byte>) {
        std::unique_lock lock(mutex);
        in_callback = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return true;
    });
    ASSERT_TRUE(host.connect());
    host.device.send(hex({77}));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, generous, [&] { return in_callback; }));
    }
    CancelProbe probe;
    auto stopping = probe.start([&] { host.disconnect(true); });
    ASSERT_TRUE(probe.wait_for_asks()) << "the join does not ask";
    probe.tripped = true;
    ASSERT_TRUE(ends(stopping));
    EXPECT_TRUE(stopping.get());
    EXPECT_FALSE(host.has_background_thread());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // The next connect starts its read loop once the one left behind has ended.
    ASSERT_TRUE(host.connect());
    host.device.set_handler(loopback::echo_id(hex({5})));
    EXPECT_EQ(host.send_bytes_wait_reply(hex({230}), generous), hex({230, 5}));
}

// ------------------------------------------------------------------ sending

// A payload no frame can hold is refused at the call, before anything is registered, counted
// or sent, with a message that names its size.
TEST(Sending, PayloadsNoFrameHoldsAreRefusedAtTheCall) {
    loopback::Host host;
    host.device.set_handler(loopback::echo_id());
    ASSERT_TRUE(host.connect());
    const int id = 230;
    for (const size_t size : {size_t{0}, size_t{65536}, size_t{100000}}) {
        SCOPED_TRACE(size);
        const bytes payload(size, std::byte{230});
        const std::string expected = "cannot send a payload of " + std::to_string(size) + " bytes";
        const std::function<void()> calls[] = {
            [&] { host.send_bytes(payload); },
            [&] { host.send_bytes(payload, &id); },
            [&] { host.send_bytes_wait_reply(payload, 300ms); },
            [&] { host.send_bytes_wait_reply(payload, size_t{2}, 300ms); },
            [&] { host.send_bytes_wait_reply(payload, [](bytes) { return true; }, 300ms); },
        };
        for (const auto& call : calls) {
            const auto text = thrown_text<app_utils::Exception>(call);
            EXPECT_TRUE(contains(text, expected)) << text;
        }
    }
    EXPECT_TRUE(host.sent_stats().empty());
    EXPECT_EQ(host.get_rx_tx_stats().num_tx_packets, 0u);
    EXPECT_EQ(host.waiting_count(230), 0);
    EXPECT_EQ(host.send_bytes_wait_reply(hex({230}), generous), hex({230}));
}

// ------------------------------------------------------------------ errors

TEST(Errors, ReadErrorReachesTheNextSenderOnce) {
    loopback::Host host;
    host.setRunInLoop([] {}, 1000ms);  // keeps the loop alive through the error
    ASSERT_TRUE(host.connect());
    host.fail_next_read = true;
    ASSERT_TRUE(eventually([&] { return !host.is_connected(); }));  // the error closed the link
    EXPECT_TRUE(host.has_background_thread());
    const auto first = thrown_text([&] { host.send_bytes(hex({238})); });
    EXPECT_EQ(first, "read failed");
    EXPECT_EQ(thrown_text([&] { host.send_bytes(hex({238})); }), "");
}

// A link whose close after a read error takes a while, and whose waiters look meanwhile: the
// moment a waiter may happen to look between the error and the close.
class SlowToClose : public loopback::Host {
public:
    using Host::Host;
    ~SlowToClose() override { disconnect(true); }
    std::atomic<bool> slow{false};

protected:
    void disconnect_impl() override {
        if (slow.exchange(false)) {
            for (int i = 0; i < 5; ++i) {
                {
                    std::lock_guard lock(rx_queue_mutex);
                    rx_queue_cv.notify_all();
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        Host::disconnect_impl();
    }
};

// A read error while a caller waits for a reply: the waiter hears that the link was lost,
// whenever it looks, and the reader's own error goes to the next sender, once.
TEST(Errors, ReadErrorDuringAWaitGoesToTheNextSenderOnce) {
    for (const bool slow_close : {false, true}) {
        for (const bool loop_fn : {false, true}) {
            SlowToClose host;
            host.device.set_handler([](loopback::Device&, const bytes&) {});  // never answers
            if (loop_fn) host.setRunInLoop([] {}, 1000ms);
            ASSERT_TRUE(host.connect());
            host.slow = slow_close;
            auto waiter = std::async(std::launch::async, [&] {
                return thrown_text([&] { host.send_bytes_wait_reply(hex({235}), generous); });
            });
            ASSERT_TRUE(eventually([&] { return host.waiting_count(235) != 0; }));
            host.fail_next_read = true;
            const auto waited = waiter.get();
            EXPECT_TRUE(contains(waited, "connection was lost while waiting for 235"))
                << waited << " slow close " << slow_close << " loop " << loop_fn;
            EXPECT_EQ(thrown_text([&] { host.send_bytes(hex({238})); }), "read failed")
                << "slow close " << slow_close << " loop " << loop_fn;
            EXPECT_EQ(thrown_text([&] { host.send_bytes(hex({238})); }), "");
        }
    }
}

TEST(Errors, ReadErrorWithoutLoopFunctionEndsTheThread) {
    loopback::Host host;
    ASSERT_TRUE(host.connect());
    host.set_auto_connect(false);
    host.fail_next_read = true;
    ASSERT_TRUE(eventually([&] { return !host.is_connected(); }));
    EXPECT_EQ(thrown_text([&] { host.send_bytes(hex({238})); }), "read failed");
    EXPECT_FALSE(host.get_auto_connect());
    // a new connect replaces the ended thread
    ASSERT_TRUE(host.connect());
    host.device.set_handler(loopback::echo_id());
    EXPECT_EQ(host.send_bytes_wait_reply(hex({230}), generous), hex({230}));
}

TEST(Errors, FailedPacketIsNotHandedOutAgainAfterReconnect) {
    std::atomic<bool> thrown{false};
    Inbox inbox;
    auto record = inbox.callback();
    loopback::Host host([&](std::span<const std::byte> p) {
        if (!thrown.exchange(true)) throw std::runtime_error("callback failed");
        return record(p);
    });
    ASSERT_TRUE(host.connect());
    host.device.send(hex({20, 1}));
    ASSERT_TRUE(eventually([&] { return !host.is_connected(); }));
    EXPECT_EQ(thrown_text([&] { host.send_bytes(hex({238})); }), "callback failed");
    ASSERT_TRUE(host.connect());
    host.device.send(hex({21, 2}));
    ASSERT_TRUE(inbox.wait_for(1));
    host.wait_background_thread(2);
    EXPECT_EQ(inbox.snapshot(), std::vector<bytes>{hex({21, 2})});
}

TEST(Errors, SendErrorUndoesRegistrationOnEveryThread) {
    Inbox inbox;
    loopback::Host host(inbox.callback());
    ASSERT_TRUE(host.connect());
    host.fail_sends = true;

    // another thread: the error is reported there too
    const auto other = std::async(std::launch::async, [&] {
                           return thrown_text([&] { host.send_bytes_wait_reply(hex({235}), generous); });
                       }).get();
    EXPECT_EQ(other, "write failed");
    EXPECT_EQ(host.waiting_count(235), 0);

    // the main thread
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(thrown_text([&] { host.send_bytes_wait_reply(hex({235}), generous); }), "write failed");
    EXPECT_EQ(host.waiting_count(235), 0);
    EXPECT_FALSE(host.is_connected());  // the broken link was closed

    host.fail_sends = false;
    ASSERT_TRUE(host.connect());
    host.device.send(hex({235, 5}));
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST(Errors, SendFromTheLoopReportsToItsCaller) {
    loopback::Host host;
    std::promise<std::string> seen;
    std::atomic<bool> once{false};
    host.fail_sends = true;
    ASSERT_TRUE(host.connect());
    host.setRunInLoop(
        [&] {
            if (once.exchange(true)) return;
            seen.set_value(thrown_text([&] { host.send_bytes(hex({238})); }));
        },
        0ms);
    EXPECT_EQ(seen.get_future().get(), "write failed");
    host.setRunInLoop({}, 0ms);
}

// ------------------------------------------------------------------ statistics

TEST(Stats, CopiesUnderTrafficAndRates) {
    auto clock = std::make_shared<loopback::TestClock>();
    loopback::Host host([](std::span<const std::byte>) { return true; });
    host.set_time_source(clock);
    host.device.set_handler(loopback::echo_id(hex({0, 0, 0, 0})));
    ASSERT_TRUE(host.connect());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)host.sent_stats();
            (void)host.received_stats();
            host.clear_received_stats();
        }
    });
    for (int i = 0; i < 200; ++i) host.send_bytes_wait_reply(hex({230}), generous);
    done = true;
    reader.join();
    EXPECT_EQ(host.sent_stats().at(230), 200u);
    host.clear_sent_stats();
    EXPECT_TRUE(host.sent_stats().empty());

    // 500 bytes in 1000 ms of the handler's clock
    clock->frozen = true;
    host.receive_rate_read_reset(235);
    bytes hundred(100, std::byte{1});
    hundred[0] = std::byte{235};
    for (int i = 0; i < 5; ++i) host.device.send(hundred);
    ASSERT_TRUE(eventually([&] { return host.received_stats()[235] >= 5; }));
    clock->advance_by(1000ms);
    EXPECT_FLOAT_EQ(host.receive_rate_read_reset(235), 500.0f);
    EXPECT_FLOAT_EQ(host.receive_rate_read_reset(235), 0.0f);  // same instant: no rate yet
    clock->frozen = false;
    host.set_verbose(true);
    host.print_comm_stats();
    host.print_received_stats();
    host.print_sent_stats();
    host.set_verbose(false);
}

// The link counters are written by the read thread and by senders; readers get a copy taken
// under their lock (ThreadSanitizer checks this).
TEST(Stats, LinkCountersAreCopiedUnderTheirLock) {
    loopback::Host host([](std::span<const std::byte>) { return true; });
    host.device.set_handler(loopback::echo_id(hex({0, 0})));
    ASSERT_TRUE(host.connect());
    std::atomic<bool> done{false};
    std::atomic<bool> went_back{false};
    std::thread reader([&] {
        size_t last_rx = 0, last_tx = 0;
        while (!done) {
            const zelk::PacketHandler::rx_tx_stats_t s = host.get_rx_tx_stats();
            if (s.num_rx_packets < last_rx || s.num_tx_packets < last_tx) went_back = true;
            last_rx = s.num_rx_packets;
            last_tx = s.num_tx_packets;
        }
    });
    for (int i = 0; i < 200; ++i) host.send_bytes_wait_reply(hex({230}), generous);
    done = true;
    reader.join();
    EXPECT_FALSE(went_back);
    // The read thread counts a frame once it has handed it out: the last reply's waiter may
    // look before that count.
    ASSERT_TRUE(eventually([&] { return host.get_rx_tx_stats().num_rx_packets >= 200u; }));
    const auto s = host.get_rx_tx_stats();
    EXPECT_EQ(s.num_tx_packets, 200u);
    EXPECT_EQ(s.num_rx_packets, 200u);
    EXPECT_EQ(s.invalid_count, 0u);
    host.reset_rx_tx_stats();
    EXPECT_EQ(host.get_rx_tx_stats().num_tx_packets, 0u);
    EXPECT_EQ(host.get_rx_tx_stats().rx_max_write_pos, 0u);
}

TEST(Stats, VerboseRunPrintsWithoutHarm) {
    loopback::Host host;
    host.set_verbose(true);
    host.device.set_handler(loopback::echo_id(hex({9})));
    ASSERT_TRUE(host.connect());
    EXPECT_EQ(host.send_bytes_wait_reply(hex({236, 1}), generous), hex({236, 9}));
    EXPECT_TRUE(host.send_bytes_wait_reply(hex({99}), generous).size() == 2);
    host.device.send(hex({20}));
    host.wait_background_thread(3);
    host.disconnect();
}

}  // namespace
