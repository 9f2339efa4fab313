// The actuator client end to end: a gateway with two simulated actuators behind a mock port,
// in simulated time. One actuator spins, streams its state, takes and stores a new
// configuration across a reboot and sends samples; the other stays idle.
#include <ZelkClient.hpp>
#include <ZelkClientAsync.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/trace.hpp>
#include <mock/simulation_controller.hpp>
#include <mock_port_names.hpp>

#include "thrown_text.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

using namespace std::chrono_literals;
using zelk::FaultType;
using zelk::ZelkClient;
using zelk::zelk_mc_conf_t;

namespace {

constexpr const char* bench_spec = "p=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2";

struct run_result_t {
    std::vector<std::pair<int, std::string>> scan;
    bool heartbeat_running = false;
    bool speed_rising = false;
    bool push_accepted = false;
    bool config_survived = false;
    float pushed_speed_kp = 0.0f;
    size_t samples = 0;
    float settled_speed = 0.0f;
    bool held_within_2_percent_after_1s = false;
    size_t states_in_last_second = 0;
    bool heartbeat_fault = false;
    FaultType a1_fault = FaultType::NoFault;
    FaultType a2_fault = FaultType::NoFault;
    float a2_speed = NAN;
};

// Devices that track real time need a processor whenever real time says so. On a machine
// busier than the processors this test may use (its load average above their number), what
// they do in their own time depends on when the host's packets come: such a test is skipped.
std::string machine_too_busy() {
    double load = 0.0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (getloadavg(&load, 1) != 1 || sched_getaffinity(0, sizeof set, &set) != 0) return "";
    const int cpus = CPU_COUNT(&set);
    if (load <= cpus) return "";
    return "load average " + std::to_string(load) + " on " + std::to_string(cpus) + " processor(s)";
}

#define SKIP_WHEN_TOO_BUSY_FOR_REAL_TIME()                                                   \
    if (const auto busy = machine_too_busy(); !busy.empty())                                  \
    GTEST_SKIP() << "devices tracking real time on a busy machine: " << busy

// Sleeps on the hub's clock: simulated time once the mock port is open.
void sim_sleep(zelk::ZelkSerialHub& hub, std::chrono::microseconds d) { hub.get_time_source()->sleep_for(d); }

// Devices tracking real time may answer after the time-out when the simulation is slowed
// down (by a sanitizer, say): there the request is repeated until an answer comes. Free-running
// devices are held at the host's due times and must answer every request in time.
int repeats_on_timeout = 0;
template <class F>
auto until_answered(F&& f) {
    for (int i = 0;; ++i) {
        try {
            return f();
        } catch (const zelk::TimeoutException&) {
            if (i >= repeats_on_timeout) throw;
        }
    }
}

// Requests go through until_answered; times are the actuator's own (the feed's timestamp in
// ms since its boot), so a simulation that lags behind real time changes no figure.
run_result_t run_bench(bool tracking) {
    run_result_t r;
    repeats_on_timeout = tracking ? 30 : 0;
    zelk::register_mock_device(bench_spec, tracking, ConnectionType_wrapper_t::USB);
    {
        auto hub = std::make_shared<zelk::ZelkSerialHub>("p");
        EXPECT_TRUE(until_answered([&] { return hub->connect(); }));
        for (const auto& node : until_answered([&] { return hub->scan_zelk_can(true, false); }))
            r.scan.emplace_back(node.id, node.name);

        ZelkClient a1(hub, 2);
        EXPECT_TRUE(until_answered([&] { return a1.connect(); }));
        // Stiffer speed gains in RAM: with the model's default gains and its rotor friction the
        // speed creeps toward the target for seconds.
        const auto kd = std::get<2>(until_answered([&] { return a1.pull_speed_pid(); }));
        EXPECT_TRUE(until_answered([&] { return a1.push_speed_pid(0.1f, hertz_t(2.0f), kd); }));
        EXPECT_TRUE(until_answered([&] { return a1.command_speed(rpm_t(1000.0f), 100ms); }));
        r.heartbeat_running = hub->has_heartbeat();
        const auto mask = a1.get_state_mask();
        EXPECT_TRUE(until_answered([&] { return a1.configure_state_feed(hertz_t(50.0f), &mask); }));
        // 1.5 s of the actuator's time from its first streamed state.
        auto states = a1.collected_states();
        for (int i = 0; i < 2000; ++i) {
            states = a1.collected_states();
            if (!states.empty() && states.back().state.timestamp >= states[0].state.timestamp + 1500) break;
            sim_sleep(*hub, 10ms);
        }
        const uint32_t t0 = states.empty() ? 0 : states[0].state.timestamp;
        float previous = 0.0f;
        r.speed_rising = !states.empty();
        r.held_within_2_percent_after_1s = !states.empty();
        for (const auto& s : states) {
            const uint32_t t = s.state.timestamp - t0;
            if (t > 1500) break;
            const float speed = static_cast<float>(s.state.speed);
            if (t < 1000 && speed + 5.0f < previous) r.speed_rising = false;
            if (t >= 1000 && std::fabs(speed - 1000.0f) > 20.0f) r.held_within_2_percent_after_1s = false;
            previous = speed;
            if (t > 500) ++r.states_in_last_second;
            r.settled_speed = speed;
        }

        // New speed gains, pushed and stored, pulled back from flash after a reboot.
        auto conf = until_answered([&] { return a1.pull_configuration(false, {}); });
        conf.speed_kp = conf.speed_kp * 1.25f;
        conf.speed_ki = conf.speed_ki * 1.25f;
        r.pushed_speed_kp = conf.speed_kp;
        // Storing takes the actuator a while: a push that timed out may still have been stored.
        for (int i = 0; i < 10 && !r.push_accepted; ++i) {
            try {
                r.push_accepted = a1.push_configuration(conf, true, {});
            } catch (const zelk::TimeoutException&) {
            }
            if (r.push_accepted) break;
            sim_sleep(*hub, 500ms);
            r.push_accepted = until_answered([&] { return a1.pull_configuration(true, {}); }) == conf;
        }
        sim_sleep(*hub, 200ms);
        a1.reboot();
        // Back once it answers again: it takes requests before its start-up has ended.
        sim_sleep(*hub, 300ms);
        const auto stored = until_answered([&] { return a1.pull_configuration(true, {}); });
        r.config_survived = stored == conf;
        EXPECT_EQ(stored.differences(conf), "");

        r.samples = a1.collect_samples(100, 0).size();
        for (const auto& f : a1.get_fault_history())
            if (f.fault == FaultType::Heartbeat) r.heartbeat_fault = true;
        r.a1_fault = until_answered([&] { return a1.pull_fault_state(100ms); });

        ZelkClient a2(hub, 3);
        EXPECT_TRUE(until_answered([&] { return a2.connect(); }));
        r.a2_fault = until_answered([&] { return a2.pull_fault_state(100ms); });
        const auto a2_mask = a2.get_state_mask();
        EXPECT_TRUE(until_answered([&] { return a2.configure_state_feed(hertz_t(0.0f), &a2_mask); }));
        r.a2_speed = until_answered([&] { return static_cast<float>(a2.pull_state(nullptr).record.speed); });

        EXPECT_TRUE(until_answered([&] { return a1.stop(100ms); }));
        a1.disconnect(true);
    }
    zelk::clear_mock_devices();
    return r;
}

size_t runs() {
    const char* n = std::getenv("ZELK_CLIENT_SIM_RUNS");
    return n ? static_cast<size_t>(std::max(1, std::atoi(n))) : 1;
}

void expect_bench_ran(const run_result_t& r) {
    EXPECT_EQ(r.scan, (std::vector<std::pair<int, std::string>>{{2, "a1"}, {3, "a2"}}));
    EXPECT_TRUE(r.heartbeat_running);
    EXPECT_TRUE(r.speed_rising);
    EXPECT_TRUE(r.held_within_2_percent_after_1s);
    EXPECT_NEAR(r.settled_speed, 1000.0f, 20.0f);
    EXPECT_GE(r.states_in_last_second, 48u);
    EXPECT_LE(r.states_in_last_second, 52u);
    EXPECT_TRUE(r.push_accepted);
    EXPECT_TRUE(r.config_survived);
    // Every sample packet comes through the gateway.
    EXPECT_EQ(r.samples, 100u);
    EXPECT_FALSE(r.heartbeat_fault);
    EXPECT_EQ(r.a1_fault, FaultType::NoFault);
    EXPECT_EQ(r.a2_fault, FaultType::NoFault);
    EXPECT_NEAR(r.a2_speed, 0.0f, 1.0f);
}

void run_repeatedly(bool tracking) {
    const auto first = run_bench(tracking);
    expect_bench_ran(first);
    for (size_t i = 1; i < runs(); ++i) {
        SCOPED_TRACE(i);
        const auto again = run_bench(tracking);
        expect_bench_ran(again);
        EXPECT_EQ(again.pushed_speed_kp, first.pushed_speed_kp);
        EXPECT_NEAR(again.settled_speed, first.settled_speed, 2.0f);
    }
}

// One actuator on its own port, tracking real time: no envelope, the client's own hub,
// samples over USB.
TEST(ClientOnSimulatedBench, DirectActuatorTrackingRealTime) {
    SKIP_WHEN_TOO_BUSY_FOR_REAL_TIME();
    repeats_on_timeout = 30;
    zelk::register_mock_device("d=ZELK_A_450", true, ConnectionType_wrapper_t::USB);
    {
        ZelkClient c(ZelkClient::unassigned_id);
        c.get_zelk_hub().set_port_name("d");
        ASSERT_TRUE(until_answered([&] { return c.connect(); }));
        EXPECT_TRUE(c.has_direct_zelk_mc_connection());
        EXPECT_TRUE(c.get_connected_version().starts_with("zelk_mc"));
        EXPECT_TRUE(until_answered([&] { return c.command_speed(rpm_t(500.0f), 100ms); }));
        const auto mask = c.get_state_mask();
        EXPECT_TRUE(until_answered([&] { return c.configure_state_feed(hertz_t(50.0f), &mask); }));
        for (int i = 0; i < 2000 && c.collected_states().size() < 25; ++i) sim_sleep(c.get_zelk_hub(), 10ms);
        const auto states = c.collected_states();
        ASSERT_GE(states.size(), 25u);
        EXPECT_NEAR(states.back().state.timestamp - states[0].state.timestamp, 24 * 20, 5);
        EXPECT_GT(static_cast<float>(c.get_latest_state().speed), 50.0f);
        until_answered([&] {
            c.pull_zelk_configuration(false, {});
            return true;
        });
        EXPECT_TRUE(c.get_stale_mc_configuration_mask(false).none());
        EXPECT_EQ(c.collect_samples(100, 0).size(), 100u);
        EXPECT_EQ(until_answered([&] { return c.pull_fault_state(100ms); }), FaultType::NoFault);
        EXPECT_TRUE(until_answered([&] { return c.stop(100ms); }));
    }
    zelk::clear_mock_devices();
}

// A link lost while a sample collection waits ends the collection at once with the lost
// link, not at its guard with what happened to arrive.
TEST(ClientOnSimulatedBench, LostLinkEndsASampleCollection) {
    zelk::register_mock_device("tb=ZELK_GW:gw+ZELK_A_450:a1", false, ConnectionType_wrapper_t::USB);
    {
        auto hub = std::make_shared<zelk::ZelkSerialHub>("tb");
        ASSERT_TRUE(hub->connect());
        ZelkClient a1(hub, 2);
        ASSERT_TRUE(a1.connect());
        auto collecting = std::async(std::launch::async, [&] {
            try {
                a1.collect_samples(2000, 20);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string("no error");
        });
        // 2000 samples at every 20th control step take the device more than a second. This
        // thread connected, so it follows the bench's clock: it waits on that clock.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (a1.collected_samples().empty() && std::chrono::steady_clock::now() < deadline)
            sim_sleep(*hub, 1ms);
        ASSERT_FALSE(a1.collected_samples().empty());
        hub->disconnect(true);
        ASSERT_EQ(collecting.wait_for(5s), std::future_status::ready);
        const auto text = collecting.get();
        EXPECT_NE(text.find("connection was lost while waiting for"), std::string::npos) << text;
        EXPECT_LT(a1.collected_samples().size(), 2000u);
    }
    zelk::clear_mock_devices();
}

// The devices pace themselves on real time: every wait of the host is as long as asked. A
// request whose answer came late is repeated; on a busy machine the test is skipped.
TEST(ClientOnSimulatedBench, SpinsStreamsStoresAndSamplesTrackingRealTime) {
    SKIP_WHEN_TOO_BUSY_FOR_REAL_TIME();
    run_repeatedly(true);
}

// The devices run free, many times faster than real time; the host's threads hold their clock
// at their due times, so no reply misses its wait.
TEST(ClientOnSimulatedBench, SpinsStreamsStoresAndSamplesUntracked) { run_repeatedly(false); }

}  // namespace

// A waiter whose cancel hook is slow to come back (a script's Ctrl-C check on a busy machine)
// lets no turn of the read loop pass meanwhile: its wait ends where it ends without the hook.
TEST(ClientOnSimulatedBench, ASlowCancelHookLetsNoTurnPassAWait) {
    const auto wait_length = [](bool slow_hook) {
        zelk::register_mock_device("th=ZELK_GW:gw+ZELK_A_450:a1", false, ConnectionType_wrapper_t::USB);
        std::chrono::microseconds took{};
        {
            auto hub = std::make_shared<zelk::ZelkSerialHub>("th");
            EXPECT_TRUE(hub->connect());
            // The first look for Ctrl-C takes long enough for a free-running bench to get far
            // past the wait's end.
            struct slow_t {
                bool slept = false;
                static void hook(void* self) {
                    auto& s = *static_cast<slow_t*>(self);
                    if (!std::exchange(s.slept, true)) std::this_thread::sleep_for(1500ms);
                }
            } slow;
            std::optional<app_utils::cancel::hook_scope> armed;
            if (slow_hook) armed.emplace(&slow_t::hook, &slow);
            const std::vector<std::byte> request{std::byte{zelk::ZelkPacketID_wrapper_t::GetVersion}};
            const auto t0 = hub->time_now();
            EXPECT_THROW(hub->send_packet_wait_reply(9, request, 2000ms), zelk::TimeoutException);  // nobody on 9
            took = std::chrono::duration_cast<std::chrono::microseconds>(hub->time_now() - t0);
            EXPECT_EQ(slow.slept, slow_hook);
        }
        zelk::clear_mock_devices();
        return took;
    };
    EXPECT_EQ(wait_length(true), wait_length(false));
}

#if ZELK_DEBUG_HOOKS  // it delays a thread at a point of the run trace's hooks
// A quiet spell that a request waits out first (what a cut stream may still send) ends at the
// read loop's turn that shows it, however late the waiter looks again once woken (a busy
// machine's processor), the bench going on meanwhile: the request leaves at one time.
TEST(ClientOnSimulatedBench, AQuietSpellEndsAtOneTurnHoweverLateTheWaiterLooks) {
    const auto request_time = [](bool slow_look) {
        zelk::register_mock_device("tq=ZELK_A_450:a1", false, ConnectionType_wrapper_t::USB);
        std::chrono::microseconds at{};
        {
            auto hub = std::make_shared<zelk::ZelkSerialHub>("tq");
            EXPECT_TRUE(hub->connect());
            const std::vector<std::byte> request{std::byte{zelk::ZelkPacketID_wrapper_t::GetVersion}};
            std::span<const std::byte> head(request);
            const int id = hub->to_reply_identifier(head, false);
            hub->mark_unanswered(id, true);  // a stream was cut: it may still send
            sim_sleep(*hub, 300us);             // between two of the read loop's turns
            const auto t0 = hub->time_now();
            // Woken, the waiter looks again only once the bench has gone past the spell's end.
            static const zelk::ZelkSerialHub* s_hub = nullptr;
            static zelk::TimeSourceInterface::time_point s_end{};
            static std::thread::id s_waiter;
            s_hub = hub.get();
            s_end = t0 + zelk::AsyncPacketHandler::stream_quiet_time;
            s_waiter = std::this_thread::get_id();
            if (slow_look)
                app_utils::trace::set_hook(app_utils::trace::point::reply_woken, [](app_utils::trace::point, std::int64_t) {
                    if (std::this_thread::get_id() != s_waiter) return;
                    const auto until = std::chrono::steady_clock::now() + 3ms;
                    while (s_hub->time_now() < s_end && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                });
            hub->settle_before_request(request, id);
            app_utils::trace::set_hook(app_utils::trace::point::reply_woken, nullptr);
            at = std::chrono::duration_cast<std::chrono::microseconds>(hub->time_now() - t0);
        }
        zelk::clear_mock_devices();
        return at;
    };
    const auto at_once = request_time(false);
    EXPECT_GE(at_once, zelk::AsyncPacketHandler::stream_quiet_time);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request_time(true), at_once) << i;
}
#endif

// Asynchronous calls of a C++ program keep the turns of a bench that does not track real
// time: the work acts at the time the call was made, the caller gives its turn up while it
// takes the result and goes on where the work ended. The bench never stands at a hold nobody
// looks at (no give-up), and the same calls end at the same simulated times in every run.
TEST(ClientOnSimulatedBench, AsynchronousCallsKeepTheBenchsTurns) {
    const auto run = [] {
        std::vector<std::int64_t> times;
        zelk::register_mock_device("ta=ZELK_GW:gw+ZELK_A_450:a1", false, ConnectionType_wrapper_t::USB);
        {
            auto hub = std::make_shared<zelk::ZelkSerialHub>("ta");
            EXPECT_TRUE(hub->connect());
            auto a1 = std::make_shared<ZelkClient>(hub, 2);
            EXPECT_TRUE(a1->connect());
            const auto clock = hub->get_time_source();
            const auto* bench = dynamic_cast<const zelk::SimulationController*>(clock.get());
            EXPECT_NE(bench, nullptr);
            const auto now_us = [&] {
                return std::chrono::duration_cast<std::chrono::microseconds>(clock->time_now().time_since_epoch()).count();
            };
            const auto give_ups = bench ? bench->hold_give_up_count() : 0;
            // Taken at once: the caller's turn is the task's.
            auto state = zelk::start_pull_state(a1)->take();
            EXPECT_FALSE(state.mask.all());
            times.push_back(now_us());
            // Taken after the caller went on on the bench's clock meanwhile.
            auto samples = zelk::start_collect_samples(a1, 200, 1);
            sim_sleep(*hub, 5ms);
            times.push_back(now_us());
            EXPECT_EQ(samples->take().size(), 200u);
            times.push_back(now_us());
            // Dropped unfinished: the dropping thread waits for it in the same way.
            auto dropped = zelk::start_pull_state(a1);
            dropped.reset();
            times.push_back(now_us());
            if (bench) {
                EXPECT_EQ(bench->hold_give_up_count(), give_ups);
            }
        }
        zelk::clear_mock_devices();
        return times;
    };
    const auto first = run();
    EXPECT_EQ(run(), first);
}

// A request that waits for its answer, on a bench paused where only a host's resume moves it,
// is refused before it sends anything; a send that waits for nothing goes, as on a real link.
// After the resume the device has heard the one send alone.
TEST(ClientOnSimulatedBench, ARequestRefusedAtAPauseSendsNothing) {
    auto device = zelk::register_mock_device("tr=ZELK_A_450:a1", false, ConnectionType_wrapper_t::USB).sim_instance;
    auto* sim = dynamic_cast<zelk::SimulationController*>(device.get());
    ASSERT_NE(sim, nullptr);
    {
        auto hub = std::make_shared<zelk::ZelkSerialHub>("tr");
        ASSERT_TRUE(hub->connect());
        hub->set_auto_heartbeat(false);
        ZelkClient a1(hub, 0);
        ASSERT_TRUE(a1.connect());
        sim_sleep(*hub, 2ms);
        sim->run(std::chrono::microseconds(1300));  // left paused between two of the read loop's turns
        const auto sent = hub->sent_stats();
        const std::vector<std::byte> version{std::byte{zelk::ZelkPacketID_wrapper_t::GetVersion}};
        const int id = zelk::AsyncPacketHandler::make_reply_id(0, zelk::ZelkPacketID_wrapper_t::GetVersion);
        EXPECT_THROW(a1.command_speed(rpm_t(800.0f), 100ms), app_utils::Exception);
        EXPECT_THROW(static_cast<zelk::AsyncPacketHandler&>(*hub).send_bytes(version, &id), app_utils::Exception);
        EXPECT_THROW(a1.pull_configuration(true, {}), app_utils::Exception);
        EXPECT_FALSE(hub->has_heartbeat());
        EXPECT_EQ(hub->sent_stats(), sent);
        static_cast<zelk::AsyncPacketHandler&>(*hub).send_bytes(version);
        sim->resume(true);
        sim_sleep(*hub, 10ms);
        EXPECT_EQ(hub->received_queue_size(id), 1u);
        EXPECT_EQ(hub->sent_stats().at(id), sent.at(id) + 1);
        EXPECT_FALSE(a1.pull_version(100ms).empty());
        a1.disconnect(true);
    }
    zelk::clear_mock_devices();
}

// A mock port cleared or unregistered while a hub is connected to it: the bench goes on only
// while an owner holds it. A hub that follows the bench's clock (simulated time) is one; the
// link to a bench that tracks real time holds its device weakly, so that bench ends unless
// the program keeps its simulation, as a Python script's does, and the hub's calls then say
// so: the call that finds it gone "... serial conn not responding" (or, waiting for a reply
// as it went, "connection was lost while waiting for ..."), every later one "not connected".
// Each member of a bench is asked: a lone actuator, a gateway, an actuator behind it.
TEST(ClientOnSimulatedBench, AClearedPortKeepsItsBenchWhileAnOwnerHoldsIt) {
    struct member_t {
        const char* spec;
        int node;  // -1: the gateway itself (the hub's own request)
    };
    const member_t members[] = {{"tc=ZELK_A_450:a1", 0}, {"tc=ZELK_GW:gw+ZELK_A_450:a1", -1},
                                {"tc=ZELK_GW:gw+ZELK_A_450:a1", 2}};
    for (const bool tracking : {true, false}) {
        for (const bool unregister : {true, false}) {
            for (const bool kept : {false, true}) {
                for (const auto& m : members) {
                    SCOPED_TRACE(std::string(m.spec) + " node " + std::to_string(m.node) + (tracking ? " real time" : " simulated time") +
                                 (unregister ? " unregistered" : " cleared") + (kept ? ", simulation kept" : ""));
                    repeats_on_timeout = 30;
                    auto sim = zelk::register_mock_device(m.spec, tracking, ConnectionType_wrapper_t::USB).sim_instance;
                    if (!kept) sim.reset();
                    auto hub = std::make_shared<zelk::ZelkSerialHub>("tc");
                    // A device tracking real time on a loaded machine may miss the version
                    // request's 200 ms: the connect is tried again.
                    for (int i = 0;; ++i) {
                        try {
                            ASSERT_TRUE(hub->connect());
                            break;
                        } catch (const std::exception& e) {
                            if (i >= 30 || !std::string(e.what()).ends_with("(timed-out)")) throw;
                        }
                    }
                    std::optional<ZelkClient> client;
                    if (m.node >= 0) {
                        client.emplace(hub, m.node);
                        ASSERT_TRUE(until_answered([&] { return client->connect(); }));
                    }
                    const auto ask = [&] {
                        if (client)
                            client->pull_state(nullptr);
                        else
                            hub->pull_name();
                    };
                    if (unregister)
                        zelk::unregister_mock_device("tc");
                    else
                        zelk::clear_mock_devices();
                    if (!tracking || kept) {
                        // Long enough for a bench to end on its own thread.
                        std::this_thread::sleep_for(300ms);
                        for (int i = 0; i < 5; ++i) {
                            EXPECT_NO_THROW(until_answered([&] {
                                ask();
                                return true;
                            }));
                        }
                    } else {
                        // The errors of the calls from the first that finds the bench gone to
                        // the first that says the hub is not connected.
                        std::vector<std::string> met;
                        const auto until = std::chrono::steady_clock::now() + 20s;
                        while (std::chrono::steady_clock::now() < until) {
                            try {
                                ask();
                                ASSERT_TRUE(met.empty()) << "answered after " << met.back();
                            } catch (const zelk::TimeoutException&) {
                                // a reply late on a loaded machine: the bench still runs
                            } catch (const std::exception& e) {
                                const std::string text = e.what();
                                met.push_back(text.substr(text.find_first_not_of(' ', text.rfind('\n') + 1)));
                                if (met.back() == "Client is not connected - please connect first") break;
                            }
                        }
                        ASSERT_FALSE(met.empty());
                        EXPECT_EQ(met.back(), "Client is not connected - please connect first");
                        // Waiting as it went: the lost link. Then the device's absence, met by
                        // the writes that go before the hub has closed the link, and by the
                        // hub's reader (raised by the next call).
                        const size_t i = met[0].starts_with("connection was lost while waiting for") ? 1 : 0;
                        for (size_t j = i; j + 1 < met.size(); ++j) EXPECT_EQ(met[j], "tc serial conn not responding");
                        EXPECT_TRUE(thrown_text(ask).ends_with("Client is not connected - please connect first"));
                    }
                    client.reset();
                    hub->disconnect(true);
                    hub.reset();
                    sim.reset();
                    zelk::clear_mock_devices();
                }
            }
        }
    }
    repeats_on_timeout = 0;
}
