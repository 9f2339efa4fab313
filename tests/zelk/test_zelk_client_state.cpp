// The actuator client's receiving side: feed states, history, HFI points, raw encoder
// readings, samples and faults; feed configuration and the feed-off scope.
#include "../zelk_comm/loopback.hpp"
#include "client_bench.hpp"
#include "thrown_text.hpp"

#include <ZelkClientAsync.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace client_bench;
using zelk::FaultType;
using zelk::feed_state_t;
using zelk::ZelkClient;

namespace {

class State : public Bench {
protected:
    // A client on a connected direct link whose handler time stands still until advanced (no
// reply ever times out on it; the real-time guard still ends a lost wait).
    ZelkClient& timed_client() {
        start_direct();
        // Before the read thread runs: it never mixes the two clocks.
        clock->frozen = true;
        hub->set_time_source(clock);
        auto& c = client(2);
        EXPECT_TRUE(c.connect());
        return c;
    }
    bytes state_packet(const feed_state_t& s, const ZelkClient::state_mask_t& mask) {
        const feed_state_t::mask_t m(mask.to_ulong());
        bytes out(1 + feed_state_t::get_serial_size(m));
        out[0] = std::byte{235};
        reflexio::to_bytes(std::span(out).subspan(1), s, m);
        return out;
    }
    std::shared_ptr<loopback::TestClock> clock = std::make_shared<loopback::TestClock>();
};

TEST_F(State, DefaultMaskCarriesNineMembersInThirtyThreeBytes) {
    auto& c = timed_client();
    const auto mask = c.get_state_mask();
    EXPECT_EQ(mask.count(), 13u);
    EXPECT_EQ(feed_state_t::get_serial_size(feed_state_t::mask_t(mask.to_ulong())), 33u);
    feed_state_t s{};
    s.board_temp = zelk::qty::celsius(30.0f);
    s.input_current = zelk::qty::amperes(1.5f);
    s.dutycycle = zelk::qty::dutycycles(0.25f);
    s.speed = zelk::qty::rpm(1000.0f);
    s.input_voltage = zelk::qty::volts(48.0f);
    s.fault = FaultType::NoFault;
    s.position = zelk::qty::degrees(90.0f);
    s.input_power = zelk::qty::watts(72.0f);
    s.timestamp = 1234;
    s.mcu_temp = zelk::qty::celsius(40.0f);  // not in the mask: stays NaN on the host
    const auto packet = state_packet(s, mask);
    ASSERT_EQ(packet.size(), 34u);
    EXPECT_TRUE(c.packet_reception_filter(packet));
    const auto got = c.get_latest_state();
    EXPECT_EQ(static_cast<float>(got.speed), 1000.0f);
    EXPECT_EQ(static_cast<float>(got.input_power), 72.0f);
    EXPECT_EQ(got.timestamp, 1234u);
    EXPECT_TRUE(std::isnan(static_cast<float>(got.mcu_temp)));
    EXPECT_EQ(c.collected_states().size(), 1u);
}

TEST_F(State, EmptyFeedPacketIsTakenAndStoresNothing) {
    auto& c = timed_client();
    EXPECT_TRUE(c.packet_reception_filter(hex({235})));
    EXPECT_TRUE(c.collected_states().empty());
    EXPECT_TRUE(std::isnan(static_cast<float>(c.get_latest_state().speed)));
    EXPECT_FALSE(c.is_state_feed_active());
    // A member cut in the middle: taken, dropped.
    EXPECT_TRUE(c.packet_reception_filter(hex({235, 0, 0})));
    EXPECT_TRUE(c.collected_states().empty());
    // Fewer members than the mask: the others stay fresh.
    EXPECT_TRUE(c.packet_reception_filter(cat(hex({235}), make(21.0f))));
    EXPECT_EQ(static_cast<float>(c.get_latest_state().board_temp), 21.0f);
    EXPECT_TRUE(std::isnan(static_cast<float>(c.get_latest_state().speed)));
}

TEST_F(State, FaultNoticesAndTheHistory) {
    auto& c = timed_client();
    std::vector<FaultType> calls;
    c.set_on_fault_callback([&](FaultType f) { calls.push_back(f); });
    EXPECT_TRUE(c.packet_reception_filter(hex({20, 5, 0})));
    EXPECT_EQ(c.get_current_fault(), FaultType::NoFault);
    EXPECT_TRUE(c.get_fault_history().empty());
    EXPECT_TRUE(c.packet_reception_filter(hex({20, 5, 3})));
    EXPECT_TRUE(c.packet_reception_filter(hex({20, 5, 3})));
    EXPECT_EQ(calls, (std::vector<FaultType>{FaultType::NoFault, FaultType::PowerStage, FaultType::PowerStage}));
    ASSERT_EQ(c.get_fault_history().size(), 1u);
    EXPECT_EQ(c.get_latest_fault(), FaultType::PowerStage);
    EXPECT_TRUE(c.is_in_fault_state());
    // A fault query reply nobody waits for is not the client's.
    EXPECT_FALSE(c.packet_reception_filter(hex({20, 3, 1})));
    EXPECT_NE(thrown_text([&] { c.packet_reception_filter(hex({20, 5})); }).find("exceeding buffer capacity"),
              std::string::npos);
    c.reset_fault_history();
    EXPECT_TRUE(c.get_fault_history().empty());
    EXPECT_EQ(c.get_current_fault(), FaultType::PowerStage);

    // Feed states with the fault member call back on each state.
    feed_state_t s{};
    s.fault = FaultType::OverVoltage;
    calls.clear();
    c.packet_reception_filter(state_packet(s, c.get_state_mask()));
    c.packet_reception_filter(state_packet(s, c.get_state_mask()));
    EXPECT_EQ(calls, (std::vector<FaultType>{FaultType::OverVoltage, FaultType::OverVoltage}));
    c.set_on_fault_callback({});
    c.packet_reception_filter(hex({20, 5, 4}));
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(State, PulledFaultNeedsThreeBytes) {
    auto& c = timed_client();
    int calls = 0;
    c.set_on_fault_callback([&](FaultType) { ++calls; });
    actuator.fault = 7;
    EXPECT_EQ(c.pull_fault_state(100ms), FaultType::Watchdog);
    EXPECT_EQ(c.get_current_fault(), FaultType::Watchdog);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(last_request(), hex({20, 3}));
    actuator.on(20, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({20, 3})); });
    const auto text = thrown_text([&] { c.pull_fault_state(100ms); });
    EXPECT_EQ(text.substr(text.size() - 6), "2 != 3");
}

TEST_F(State, ALongGapEmptiesTheHistory) {
    auto& c = timed_client();
    feed_state_t s{};
    c.packet_reception_filter(state_packet(s, c.get_state_mask()));
    clock->advance_by(11s);
    c.packet_reception_filter(state_packet(s, c.get_state_mask()));
    const auto states = c.collected_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NEAR(static_cast<float>(states.back().time), 11.0f, 1e-3f);
    clock->advance_by(9s);
    c.packet_reception_filter(state_packet(s, c.get_state_mask()));
    EXPECT_EQ(c.collected_states().size(), 2u);
}

TEST_F(State, HfiPointsAreStoredButNotTaken) {
    auto& c = timed_client();
    c.editor_configuration().hfi_samples = zelk::hfi_sample_t::_16;
    EXPECT_FALSE(c.packet_reception_filter(cat(hex({76, 4}), make(int32_t{-77}))));
    const auto points = c.get_hfi_samples();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_NEAR(points.back().cos_angle, 0.0f, 1e-6f);
    EXPECT_NEAR(points.back().sin_angle, 1.0f, 1e-6f);
    EXPECT_EQ(points.back().value, -77);
    c.clear_hfi_samples(10);
    EXPECT_TRUE(c.get_hfi_samples().empty());
    EXPECT_EQ(c.get_hfi_samples().capacity(), 10u);
    EXPECT_THROW(c.packet_reception_filter(hex({76, 4, 0})), app_utils::Exception);
    // A setting beyond the list (from the actuator's configuration or a file) is the
    // actuator's: 32 points per revolution.
    c.editor_configuration().hfi_samples = static_cast<zelk::hfi_sample_t>(255);
    EXPECT_FALSE(c.packet_reception_filter(cat(hex({76, 4}), make(int32_t{5}))));
    ASSERT_EQ(c.get_hfi_samples().size(), 1u);
    EXPECT_NEAR(c.get_hfi_samples().back().cos_angle, std::cos(std::numbers::pi_v<float> / 4), 1e-6f);
    EXPECT_NEAR(c.get_hfi_samples().back().sin_angle, std::sin(std::numbers::pi_v<float> / 4), 1e-6f);

    EXPECT_TRUE(c.packet_reception_filter(cat(hex({248}), make(int16_t{-5}, int16_t{300}))));
    const auto [a, b] = c.get_raw_encoder_series();
    EXPECT_EQ(a, std::vector<int16_t>{-5});
    EXPECT_EQ(b, std::vector<int16_t>{300});
    EXPECT_FALSE(c.packet_reception_filter(hex({99, 1})));
}

TEST_F(State, FeedIsActiveOnlyAfterAFeedStateWithinOnePeriod) {
    auto& c = timed_client();
    // Nothing arrived yet: no feed, even at the handler's start.
    EXPECT_FALSE(c.is_state_feed_active());
    feed_state_t s{};
    c.packet_reception_filter(state_packet(s, c.get_state_mask()));
    EXPECT_TRUE(c.is_state_feed_active());
    clock->advance_by(100ms);
    EXPECT_TRUE(c.is_state_feed_active());
    clock->advance_by(1ms);
    EXPECT_FALSE(c.is_state_feed_active());

    ASSERT_TRUE(c.configure_state_feed(hertz_t(5.0f), nullptr));
    EXPECT_EQ(static_cast<float>(c.get_state_feed_freq()), 5.0f);
    c.packet_reception_filter(state_packet(s, c.get_state_mask()));
    clock->advance_by(200ms);
    EXPECT_TRUE(c.is_state_feed_active());
    clock->advance_by(1ms);
    EXPECT_FALSE(c.is_state_feed_active());
}

TEST_F(State, MaskConfigurationSendsTheFrequencyInForce) {
    auto& c = timed_client();
    const auto mask = c.get_state_mask();
    bytes mask_bytes(3);
    app_utils::serial::to_bytes(mask_bytes.data(), mask);
    auto at = mark();
    ASSERT_TRUE(c.configure_state_feed(mask));
    EXPECT_EQ(requests(at), (std::vector<bytes>{cat(make(uint8_t{243}, 0.0f), mask_bytes), make(uint8_t{243}, -1.0f)}));

    c.packet_reception_filter(state_packet(feed_state_t{}, mask));
    at = mark();
    ASSERT_TRUE(c.configure_state_feed(mask));
    EXPECT_EQ(requests(at), (std::vector<bytes>{cat(make(uint8_t{243}, 0.0f), mask_bytes), make(uint8_t{243}, 50.0f)}));

    // A stop keeps the frequency and mask for the restart.
    ASSERT_TRUE(c.configure_state_feed(hertz_t(20.0f), nullptr));
    ASSERT_TRUE(c.stop_state_feed());
    at = mark();
    ASSERT_TRUE(c.configure_state_feed());
    EXPECT_EQ(requests(at), (std::vector<bytes>{cat(make(uint8_t{243}, 0.0f), mask_bytes), make(uint8_t{243}, 20.0f)}));

    // A refused mask is not kept.
    actuator.on(243, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({243, 1})); });
    ZelkClient::state_mask_t other;
    other.set();
    EXPECT_FALSE(c.configure_state_feed(other));
    EXPECT_EQ(c.get_state_mask(), mask);
}

TEST_F(State, HistoryLengthFollowsTheFrequency) {
    auto& c = timed_client();
    c.set_feed_state_history(second_t(2.0f));
    EXPECT_EQ(c.collected_states().capacity(), 100u);
    EXPECT_NEAR(static_cast<float>(c.feed_state_history()), 2.0f, 1e-6f);
    ASSERT_TRUE(c.configure_state_feed(hertz_t(5.0f), nullptr));
    c.packet_reception_filter(state_packet(feed_state_t{}, c.get_state_mask()));
    c.set_feed_state_history(second_t(0.1f));
    EXPECT_TRUE(c.collected_states().empty());
    EXPECT_EQ(c.collected_states().capacity(), 100u);
}

TEST_F(State, PushRightAfterConnectingRestoresNoFeed) {
    auto& c = timed_client();
    const auto at = mark();
    EXPECT_TRUE(c.push_max_current(ampere_t(3.0f)));
    const auto sent = requests(at);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::to_integer<int>(sent[0][0]), 13);
}

TEST_F(State, TransfersPauseARunningFeedAndRestoreIt) {
    auto& c = timed_client();
    c.packet_reception_filter(state_packet(feed_state_t{}, c.get_state_mask()));
    const auto at = mark();
    c.pull_max_current();
    bytes mask_bytes(3);
    app_utils::serial::to_bytes(mask_bytes.data(), c.get_state_mask());
    const auto sent = requests(at);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], make(uint8_t{243}, 0.0f));
    EXPECT_EQ(std::to_integer<int>(sent[1][0]), 14);
    EXPECT_EQ(sent[2], cat(make(uint8_t{243}, 0.0f), mask_bytes));
    EXPECT_EQ(sent[3], make(uint8_t{243}, 50.0f));
}

TEST_F(State, PolledAndPulledStates) {
    auto& c = timed_client();
    actuator.state.speed = zelk::qty::rpm(500.0f);
    actuator.state_mask = c.get_state_mask();
    c.refresh_state();
    EXPECT_EQ(static_cast<float>(c.get_latest_state().speed), 500.0f);
    EXPECT_FALSE(c.is_state_feed_active());
    const auto view = c.pull_state(nullptr);
    EXPECT_EQ(static_cast<float>(view.record.speed), 500.0f);
    EXPECT_EQ(c.collected_states().size(), 1u);

    hertz_t f;
    ZelkClient::state_mask_t m;
    testing::internal::CaptureStdout();
    c.pull_feed_state_conf(f, m);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(static_cast<float>(f), 50.0f);
    EXPECT_EQ(m, c.get_state_mask());
    EXPECT_NE(out.find(m.to_string()), std::string::npos);
    EXPECT_EQ(m.to_string().size(), 22u);

    // While the hub polls, feed states stay with the handler.
    hub->activate_state_polling();
    EXPECT_FALSE(c.packet_reception_filter(state_packet(feed_state_t{}, c.get_state_mask())));
    hub->deactivate_state_polling();
}

class Samples : public Bench {
protected:
    // The actuator answers a collection request with `count` samples (the device's cap
    // applied) whose phase U current is `marker`.
    void answer_samples(float marker) {
        actuator.on(19, [marker](uint8_t, const bytes& p, const reply_fn& r) {
            zelk::mc_sample_spec_t spec{};
            reflexio::from_bytes(std::span(p).subspan(1), spec);
            const size_t n = ZelkClient::expected_sample_count(spec.num_samples);
            zelk::mc_sample_t s{};
            s.phase_current_U = zelk::qty::amperes(marker);
            for (size_t i = 0; i < n; ++i) {
                s.phase_current_V = zelk::qty::amperes(float(i));
                r(cat(hex({19}), make(s)));
            }
        });
    }
};

TEST_F(Samples, EachCollectionWaitsForItsOwnSamples) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    answer_samples(1.0f);
    auto at = mark();
    auto got = c.collect_samples(100, 0);
    EXPECT_EQ(requests(at), std::vector<bytes>{hex({19, 1, 100, 0, 0, 1})});
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(static_cast<float>(got.back().phase_current_U), 1.0f);
    EXPECT_EQ(static_cast<float>(got.back().phase_current_V), 99.0f);

    answer_samples(2.0f);
    got = c.collect_samples(100, 0);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(static_cast<float>(got[0].phase_current_U), 2.0f);
    EXPECT_EQ(static_cast<float>(got.back().phase_current_U), 2.0f);

    // 0 asks for the device's whole ring.
    answer_samples(3.0f);
    got = c.collect_samples(0, 0);
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_EQ(static_cast<float>(got[0].phase_current_U), 3.0f);

    EXPECT_THROW(c.collect_samples(2001, 0), app_utils::Exception);
    EXPECT_THROW(c.collect_samples(10, 256), app_utils::Exception);
    EXPECT_THROW(c.collect_samples(-1, 0), app_utils::Exception);
}

TEST_F(Samples, AShortSampleStaysAsFarAsItCame) {
    start_direct();
    auto& c = client(2);
    EXPECT_THROW(c.packet_reception_filter(cat(hex({19}), make(5.0f, 6.0f))), reflexio::PartialDeserializationException);
    EXPECT_THROW(c.packet_reception_filter(cat(hex({19}), make(5.0f, int16_t{0}))),
                 reflexio::CorruptedDeserializationException);
    const auto got = c.collected_samples();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(static_cast<float>(got[0].phase_current_V), 6.0f);
    c.clear_collected_samples();
    EXPECT_TRUE(c.collected_samples().empty());
}

// Fewer samples than asked for is no success: the collection says how many of how many
// arrived, carries them, and tells the device to stop. Its guard runs on the handler's
// clock (here one that runs as fast as the read loop).
TEST_F(Samples, ACollectionThatEndsShortSaysSoAndCarriesWhatArrived) {
    start_direct();
    hub->set_time_source(std::make_shared<loopback::TestClock>());
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    actuator.on(19, [](uint8_t, const bytes& p, const reply_fn& r) {
        if (p[1] == std::byte{0}) return;  // the stop
        zelk::mc_sample_t s{};
        for (int i = 0; i < 66; ++i) {
            s.phase_current_V = zelk::qty::amperes(float(i));
            r(cat(hex({19}), make(s)));
        }
    });
    const auto at = mark();
    try {
        c.collect_samples(100, 0);
        ADD_FAILURE() << "a short collection passed for a whole one";
    } catch (const zelk::SampleCollectionTimeout& e) {
        EXPECT_TRUE(std::string(e.what()).find("only 66 of 100 samples arrived") != std::string::npos) << e.what();
        EXPECT_EQ(e.arrived, 66u);
        EXPECT_EQ(e.requested, 100u);
        ASSERT_EQ(e.samples.size(), 66u);
        EXPECT_EQ(static_cast<float>(e.samples[65].phase_current_V), 65.0f);
    }
    EXPECT_EQ(c.collected_samples().size(), 66u);
    // The request, then sampling off and nothing to send.
    EXPECT_EQ(requests(at), (std::vector<bytes>{hex({19, 1, 100, 0, 0, 1}), hex({19, 0, 0, 0, 0, 0})}));
    answer_samples(2.0f);
    EXPECT_EQ(c.collect_samples(10, 0).size(), 10u);
}

// Two collections on one client at once: the second waits its turn, so each gets exactly the
// samples of its own request.
TEST_F(Samples, ConcurrentCollectionsTakeTurns) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    std::atomic<int> request{0};
    actuator.on(19, [&request](uint8_t, const bytes& p, const reply_fn& r) {
        zelk::mc_sample_spec_t spec{};
        reflexio::from_bytes(std::span(p).subspan(1), spec);
        zelk::mc_sample_t s{};
        s.phase_current_U = zelk::qty::amperes(float(++request));
        for (int i = 0; i < spec.num_samples; ++i) r(cat(hex({19}), make(s)));
    });
    const auto collect = [&c](int n) {
        std::vector<std::string> faults;
        for (int round = 0; round < 30; ++round) {
            const auto got = c.collect_samples(n, 0);
            if (got.size() != size_t(n)) faults.push_back("size " + std::to_string(got.size()));
            for (size_t i = 1; i < got.size(); ++i)
                if (static_cast<float>(got[i].phase_current_U) != static_cast<float>(got[0].phase_current_U)) {
                    faults.push_back("mixed");
                    break;
                }
        }
        return faults;
    };
    auto other = std::async(std::launch::async, collect, 20);
    EXPECT_EQ(collect(30), std::vector<std::string>{});
    EXPECT_EQ(other.get(), std::vector<std::string>{});
}

// Readers take copies while the read thread stores: nothing torn, nothing raced.
TEST_F(Samples, CopiesAreTakenUnderTheLock) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    std::atomic<int> faults{0};
    c.set_on_fault_callback([&](FaultType) {
        ++faults;
        (void)c.get_current_fault();
    });
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)c.collected_samples();
            (void)c.collected_states();
            (void)c.get_latest_state();
            (void)c.get_fault_history();
            (void)c.is_state_feed_active();
        }
    });
    zelk::mc_sample_t s{};
    feed_state_t st{};
    for (int i = 0; i < 200; ++i) {
        device->push(cat(hex({19}), make(s)));
        bytes state(1 + feed_state_t::get_serial_size(feed_state_t::mask_t(c.get_state_mask().to_ulong())));
        state[0] = std::byte{235};
        reflexio::to_bytes(std::span(state).subspan(1), st, feed_state_t::mask_t(c.get_state_mask().to_ulong()));
        device->push(state);
        device->push(hex({20, 5, i % 2 ? 3 : 0}));
    }
    EXPECT_TRUE(eventually([&] { return faults.load() >= 400; }));
    done = true;
    reader.join();
    EXPECT_EQ(c.collected_samples().size(), 200u);
}

// A fault callback runs on the read thread, which holds the registry while a client reads its
// packet: making or renumbering a client of the hub there would wait for that very thread. Both
// are refused at once; the link stays and the registry is as it was.
TEST_F(Samples, AFaultCallbackThatMakesOrRenumbersAClientIsRefused) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    std::mutex m;
    std::vector<std::string> refusals;
    c.set_on_fault_callback([&](FaultType) {
        const auto refused = [&](const auto& change) {
            try {
                change();
            } catch (const std::exception& e) {
                std::lock_guard lock(m);
                refusals.push_back(e.what());
            }
        };
        refused([&] { ZelkClient other(c.get_serial_hub(), 7); });
        refused([&] { c.get_zelk_hub().reassign_client_id(2, 8); });
    });
    device->push(hex({20, 5, 3}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return refusals.size() == 2;
    }));
    c.set_on_fault_callback({});
    for (const auto& text : refusals)
        EXPECT_NE(text.find("thread that reads the hub's replies"), std::string::npos) << text;
    EXPECT_TRUE(c.get_zelk_hub().is_connected());
    EXPECT_EQ(c.get_node_id(), 2);
    EXPECT_EQ(c.get_zelk_hub().num_registered_clients(), 1u);
}

// A fault callback runs on the read thread: a connect or disconnect there would stop that very
// thread. Each is refused before it changes anything: the read loop, auto-connect, polling and
// the heartbeat go on, the link stays, and the next fault notice calls the callback again.
TEST_F(Samples, AFaultCallbackThatWouldStopTheReadThreadIsRefusedAndChangesNothing) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    auto& h = c.get_zelk_hub();
    h.set_auto_connect(true, 50ms);
    h.activate_state_polling(nullptr);
    h.start_heartbeat();
    const std::vector<std::function<void()>> stops{
        [&] { h.disconnect(true); },          [&] { h.disconnect(false); }, [&] { (void)h.connect(); },
        [&] { (void)h.connect("elsewhere"); }, [&] { c.disconnect(true); },  [&] { c.disconnect(false); }};
    const auto port = h.get_port_name();
    std::mutex m;
    std::vector<std::string> refusals;
    std::atomic<size_t> calls{0};
    c.set_on_fault_callback([&](FaultType) {
        const size_t n = calls++;
        if (n >= stops.size()) return;
        try {
            stops[n]();
        } catch (const std::exception& e) {
            std::lock_guard lock(m);
            refusals.push_back(e.what());
        }
    });
    for (size_t i = 0; i <= stops.size(); ++i) {
        device->push(hex({20, 5, 3}));
        ASSERT_TRUE(eventually([&] { return calls.load() > i; })) << "callback " << i << " never came";
    }
    c.set_on_fault_callback({});
    {
        std::lock_guard lock(m);
        ASSERT_EQ(refusals.size(), stops.size());
        for (const auto& text : refusals)
            EXPECT_NE(text.find("this should not be called from the thread it's trying to stop"), std::string::npos)
                << text;
    }
    EXPECT_TRUE(h.is_connected());
    EXPECT_TRUE(c.is_connected());
    EXPECT_EQ(h.get_port_name(), port);
    EXPECT_TRUE(h.get_auto_connect());
    EXPECT_TRUE(h.has_auto_connect_thread());
    EXPECT_TRUE(h.is_polling());
    EXPECT_TRUE(h.has_heartbeat());
    EXPECT_EQ(c.pull_fault_state(500ms), FaultType::NoFault);
}

// An asynchronous call's work needs the read thread, which runs the fault callbacks: a take
// of its result there is refused as a request is (the task and its result stay for a take
// elsewhere), and a drop of it unfinished leaves the task to end on its own.
TEST_F(Samples, AFaultCallbackThatTakesAFuturesResultIsRefused) {
    start_direct();
    auto c = std::make_shared<ZelkClient>(hub, 2);
    ASSERT_TRUE(c->connect());
    std::mutex m;
    std::vector<std::string> refusals;
    std::unique_ptr<zelk::AsyncTask<zelk::state_view_t>> kept;
    std::atomic<int> calls{0};
    c->set_on_fault_callback([&](FaultType) {
        if (calls++ > 0) return;
        auto task = zelk::start_pull_state(c);
        std::string text;
        try {
            (void)task->take();
        } catch (const std::exception& e) {
            text = e.what();
        }
        (void)zelk::start_pull_state(c);  // dropped unfinished
        std::lock_guard lock(m);
        refusals.push_back(text);
        kept = std::move(task);
    });
    device->push(hex({20, 5, 3}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return !refusals.empty();
    }));
    c->set_on_fault_callback({});
    std::lock_guard lock(m);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("thread that reads the replies"), std::string::npos) << refusals[0];
    ASSERT_TRUE(kept);
    EXPECT_NO_THROW((void)kept->take());
    kept.reset();
    // The dropped task let the client go once it ended.
    EXPECT_TRUE(eventually([&] { return c.use_count() == 1; }));
}

// A client let go inside a fault callback, its own or another client's: the callback runs on
// the read thread, so the client's going may wait for nothing that thread would finish (the
// registry it reads, a poll waiting for its reply, the link it reads). In a child process, as
// a regression waits for ever: the child ends with a message instead.
struct DropCase {
    const char* name;
    bool own;        // the client whose callback runs goes, else another client of the hub
    bool polling;    // state polling runs, its requests unanswered: a poll is waiting on the client
    bool last_hub;   // the client holds the last owner of the hub
    bool scanning;   // a bus scan on another thread holds the connect lock, waiting for replies
};

void PrintTo(const DropCase& k, std::ostream* os) { *os << k.name; }

class DropInCallbackDeathTest : public Bench, public ::testing::WithParamInterface<DropCase> {
protected:
    [[noreturn]] static void fail(const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::_Exit(1);
    }

    void run(const DropCase& k) {
        start_gateway({2, 3});
        std::weak_ptr<zelk::ZelkSerialHub> hub_seen = hub;
        auto a = std::make_shared<ZelkClient>(hub, 2);
        auto b = k.last_hub ? nullptr : std::make_shared<ZelkClient>(hub, 3);
        if (!a->connect() || (b && !b->connect())) fail("no link");
        if (k.last_hub) hub.reset();
        // Polls are never answered: each waits 100 ms for its reply.
        std::array<std::atomic<int>, 4> polls{};
        if (k.polling) {
            actuator.on(235, [&](uint8_t node, const bytes&, const reply_fn&) { ++polls.at(node); });
            const auto period = 10ms;
            a->get_zelk_hub().activate_state_polling(&period);
        }
        std::future<void> scan;
        if (k.scanning) {
            auto& h = a->get_zelk_hub();
            scan = std::async(std::launch::async, [&h] { h.scan_zelk_can(false, false); });
            std::this_thread::sleep_for(100ms);  // it listens 500 ms for late answers
        }
        std::atomic<int> calls{0};
        std::atomic<bool> dropped{false};
        // The callback owns its victim's last owner and lets it go on the read thread.
        auto& victim = k.own ? a : b;
        a->set_on_fault_callback([&](FaultType) {
            ++calls;
            if (dropped) return;
            victim.reset();
            dropped = true;
        });
        if (k.polling) {
            // The fault comes while a poll of node 2 waits for its reply.
            const int seen = polls[2];
            if (!eventually([&] { return polls[2] > seen; })) fail("no poll");
        }
        push_from(2, hex({20, 5, 3}));
        if (!eventually([&] { return dropped.load(); })) fail("letting a client go in a fault callback hung");
        if (scan.valid()) {
            if (scan.wait_for(20s) != std::future_status::ready) fail("the scan hung");
            try {
                scan.get();
            } catch (const std::exception& e) {
                fail(std::string("the scan failed: ") + e.what());
            }
        }
        if (k.last_hub) {
            if (!eventually([&] { return hub_seen.expired(); })) fail("the hub stayed after its last owner went");
            std::_Exit(0);
        }
        auto& stays = k.own ? b : a;
        if (k.polling) {
            // The reply the poll of node 2 waits for comes, maybe after its client went; then the
            // polls go on with the client that stays.
            push_from(2, hex({235}));
            const int seen = polls[k.own ? 3 : 2];
            if (!eventually([&] { return polls[k.own ? 3 : 2] > seen; })) fail("polling stopped");
        }
        if (stays->get_zelk_hub().num_registered_clients() != 1) fail("the client stayed registered");
        if (!stays->get_zelk_hub().is_connected()) fail("the link was lost");
        // The one that stays still gets its packets, and the one that went gets none.
        push_from(2, hex({20, 5, 4}));
        push_from(3, hex({20, 5, 4}));
        if (!eventually([&] { return stays->get_current_fault() == FaultType::OverCurrent; }))
            fail("the client that stays gets no packets");
        // The fault is stored before its callback runs: the second call may still be on its way.
        if (!k.own && (!eventually([&] { return calls >= 2; }) || calls != 2))
            fail("the callback ran " + std::to_string(calls.load()) + " times, not twice");
        stays.reset();
        hub->disconnect(true);
        std::_Exit(0);
    }
};

TEST_P(DropInCallbackDeathTest, TheClientGoesWithoutWaitingForTheReader) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DropInCallbackDeathTest,
                         ::testing::Values(DropCase{"Own", true, false, false, false},
                                           DropCase{"Another", false, false, false, false},
                                           DropCase{"OwnWhilePolling", true, true, false, false},
                                           DropCase{"AnotherWhilePolling", false, true, false, false},
                                           DropCase{"OwnWhileAScanHoldsTheConnectLock", true, false, false, true},
                                           DropCase{"OwnHoldingTheLastHubOwner", true, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that leaves its hub inside a fault callback, its own or another client's, its end
// held back meanwhile (as the Python binding hands that end to another thread): from there on
// the hub's threads hand it nothing, neither a fault notice, a feed state, a sample nor a
// state poll; what comes from its node waits unclaimed, and the client that stays goes on.
struct LeaveCase {
    const char* name;
    bool gateway;  // else a direct link, the one client on it
    bool own;      // the client whose callback runs leaves, else the other one
};

void PrintTo(const LeaveCase& k, std::ostream* os) { *os << k.name; }

class LeaveInCallback : public Bench, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveInCallback, TheHubHandsTheClientNothingMore) {
    const auto& k = GetParam();
    if (k.gateway) start_gateway({2, 3});
    else start_direct();
    std::array<std::atomic<int>, 4> polls{};
    actuator.on(235, [&](uint8_t node, const bytes&, const reply_fn& reply) {
        ++polls.at(node);
        reply(hex({235}));
    });
    std::shared_ptr<ZelkClient> a = std::make_shared<ZelkClient>(hub, 2);
    std::shared_ptr<ZelkClient> b = k.gateway ? std::make_shared<ZelkClient>(hub, 3) : nullptr;
    ASSERT_TRUE(a->connect());
    if (b) {
        ASSERT_TRUE(b->connect());
    }
    const uint8_t leaves = k.own ? 2 : 3;
    const uint8_t stays = k.own ? 3 : 2;
    std::array<std::atomic<int>, 4> calls{};
    std::shared_ptr<ZelkClient> left;  // the end held back
    std::atomic<bool> gone{false};
    a->set_on_fault_callback([&](FaultType) {
        ++calls[2];
        if (gone) return;
        auto& victim = k.own ? a : b;
        victim->leave_hub();
        left = std::move(victim);
        gone = true;
    });
    if (b) b->set_on_fault_callback([&](FaultType) { ++calls[3]; });
    push_from(2, hex({20, 5, 3}));
    ASSERT_TRUE(eventually([&] { return gone.load(); }));
    const int calls_left = calls[leaves];
    const auto fault_left = left->get_current_fault();
    EXPECT_EQ(hub->num_registered_clients(), k.gateway ? 1u : 0u);

    // A fault notice, a feed state and a sample from its node.
    const auto source = k.gateway ? leaves : uint8_t{0};
    const feed_state_t::mask_t mask(left->get_state_mask().to_ulong());
    bytes state(1 + feed_state_t::get_serial_size(mask));
    state[0] = std::byte{235};
    reflexio::to_bytes(std::span(state).subspan(1), feed_state_t{}, mask);
    push_from(leaves, hex({20, 5, 4}));
    push_from(leaves, state);
    push_from(leaves, cat(hex({19}), make(zelk::mc_sample_t{})));
    const int samples_id = zelk::AsyncPacketHandler::make_reply_id(source, 19);
    ASSERT_TRUE(eventually([&] { return hub->received_queue_size(samples_id) == 1; }));
    for (const int id : {20, 235})
        EXPECT_EQ(hub->received_queue_size(zelk::AsyncPacketHandler::make_reply_id(source, uint8_t(id))), 1u) << id;
    EXPECT_EQ(calls[leaves], calls_left);
    EXPECT_EQ(left->get_current_fault(), fault_left);
    EXPECT_TRUE(left->collected_samples().empty());
    EXPECT_TRUE(left->collected_states().empty());

    // State polls: the client that stays is polled, the one that left never.
    const auto period = 10ms;
    hub->activate_state_polling(&period);
    if (k.gateway) {
        const int seen = polls[stays];
        EXPECT_TRUE(eventually([&] { return polls[stays] >= seen + 3; }));
    } else {
        std::this_thread::sleep_for(100ms);
    }
    hub->deactivate_state_polling();
    EXPECT_EQ(polls[k.gateway ? leaves : 0], 0);
    if (k.gateway) {
        // The one that stays still gets its packets.
        auto& stay = k.own ? b : a;
        push_from(stays, hex({20, 5, 4}));
        EXPECT_TRUE(eventually([&] { return stay->get_current_fault() == FaultType::OverCurrent; }));
        EXPECT_TRUE(eventually([&] { return calls[stays] >= 1 + (k.own ? 0 : 1); }));
    }
    EXPECT_EQ(calls[leaves], calls_left);
    left.reset();  // the end, on another thread than the callback's
    EXPECT_EQ(hub->num_registered_clients(), k.gateway ? 1u : 0u);
    EXPECT_TRUE(hub->is_connected());
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaveInCallback,
                         ::testing::Values(LeaveCase{"Direct", false, true}, LeaveCase{"GatewayOwn", true, true},
                                           LeaveCase{"GatewayAnother", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault callback is the script's own code: its error is no bad packet to drop. It ends
// the link, and the next caller gets that very error.
TEST_F(Samples, ACallbackErrorEndsTheLinkAndReachesTheNextCaller) {
    struct callback_failed : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    c.set_on_fault_callback([](FaultType f) {
        if (f == FaultType::PowerStage) throw callback_failed("refused");
    });
    device->push(hex({20, 5, 0}));
    device->push(hex({20, 5, 3}));
    EXPECT_TRUE(eventually([&] { return !c.get_zelk_hub().is_connected(); }));
    EXPECT_EQ(c.get_zelk_hub().get_dropped_packet_count(), 0u);
    EXPECT_THROW(c.refresh_state(), callback_failed);
}

}  // namespace
