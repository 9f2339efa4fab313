// The state sampler: recording in the (emulated) interrupt, triggers, windows and sending.
#include "../comm/comm_doubles.hpp"
#include "../fw_device.hpp"

#include "zelk_mc/heartbeat.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/state_sampler.hpp"

#include <app_utils/reflexio.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using comm_test::bytes;
using comm_test::RecordingSender;
using fwtest::FirmwareDevice;
using zelk::SampleSendMode;
using zelk::SamplingMode;
using zelk::StateSampler;

namespace {

// Sample i carries i * 0.05 A as its motor current, so packets tell which sample they hold.
constexpr float amps_per_index = 0.05f;

// Plays the interrupt by hand. tick() feeds the firmware's sampler, "comm::trace" sends what is
// due to rec when the body sleeps, and indices() turns the packets back into the calls that
// recorded them. The sampler belongs to the device's firmware instance, so everything that reaches
// it has to run inside the device.
struct Bench {
  RecordingSender rec;
  zelk::heartbeat_t hb{std::chrono::milliseconds(500)};
  // Counts every tick, stored or not, so it is the index of an interrupt and not of a sample.
  int calls = 0;

  StateSampler& sampler() { return zelk::instance().sampler; }
  void setup() {
    sampler().set_links(nullptr, &hb);
    sampler().init();
    sampler().set_sender(&rec);
  }
  // One interrupt: status, then the sample when asked for.
  void tick(bool running = false, bool fault = false, bool input = false) {
    StateSampler& s = sampler();
    zelk::sample_inputs_t in;
    // The modulo keeps the current below 4999 x 0.05 = 249.95 A, or equal to it. One ampere is
    // about 124 codes around 32767, so the code saturates near 264 A, and larger indices could not
    // be told apart.
    in.tot_current = static_cast<float>(calls % 5000) * amps_per_index;
    in.svm_sector = static_cast<std::uint8_t>(calls % 7);
    ++calls;
    // The status comes first because it decides whether this call is stored; triggers and
    // decimation act there.
    if (s.update_sampling_status(running, fault, input)) s.store_sample(30000.0f, in);
  }
  void ticks(int n, bool running = false) {
    for (int i = 0; i < n; ++i) tick(running);
  }
  // Lets "comm::trace" run.
  static void settle() { chThdSleepMilliseconds(1); }

  // The call index each packet was recorded at.
  std::vector<int> indices() const {
    std::vector<int> out;
    for (const bytes& p : rec.packets) {
      zelk::mc_sample_t s;
      reflexio::from_bytes(std::span<const std::byte>(p.data() + 1, p.size() - 1), s);
      out.push_back(static_cast<int>(std::lround(s.motor_current.value() / amps_per_index)));
    }
    return out;
  }
};

// The Bench is created before the device and so outlives it; the firmware holds pointers to its
// recorder and heartbeat.
void run(const std::function<void(Bench&)>& body) {
  Bench b;
  FirmwareDevice dev([&] {
    b.setup();
    body(b);
  });
  dev.run_to_end();
}

std::vector<int> range(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

}  // namespace

TEST(StateSamplerCodec, CurrentAndAngleCodes) {
  // Codes fall as the current rises, from 32767 at 0 A. At 1 A this gives 32767 - 4095 / 33 x 1 =
  // 32642.9, rounded to 32643. Currents beyond the range saturate at 0 or 65535 instead of
  // wrapping.
  EXPECT_EQ(zelk::sampler_codec::encode_current(1.0f), 32643);
  EXPECT_NEAR(zelk::sampler_codec::decode_current(32643), 0.9993f, 1e-4f);
  EXPECT_EQ(zelk::sampler_codec::encode_current(0.0f), 32767);
  EXPECT_EQ(zelk::sampler_codec::encode_current(-1000.0f), 65535);
  EXPECT_EQ(zelk::sampler_codec::encode_current(1000.0f), 0);
  EXPECT_EQ(units::byte_degree_t::degree_to_byte(degree_t(-90.0f)), 187);
}

// A phase reading's code is the current code of its amperes, -(raw - offset) x 3.3 / 4095 /
// 0.1, for every 12-bit reading around offsets of every kind, and beyond the 12 bits too.
TEST(StateSamplerCodec, PhaseReadingCodeIsTheCodeOfItsAmperes) {
  // The offsets include both ends of the 12-bit and 16-bit ranges, where an integer shortcut would
  // be the first to wrap or round differently.
  for (std::uint16_t offset : {0, 1, 2047, 2048, 2049, 4094, 4095, 30000, 65535}) {
    for (int raw = 0; raw <= 4200; ++raw) {
      const auto r = static_cast<std::uint16_t>(raw);
      const float amps = -(static_cast<float>(r) - static_cast<float>(offset)) * 3.3f / 4095.0f / 0.1f;
      ASSERT_EQ(zelk::sampler_codec::encode_phase_reading(r, offset), zelk::sampler_codec::encode_current(amps))
          << raw << " around " << offset;
    }
    ASSERT_EQ(zelk::sampler_codec::encode_phase_reading(65535, offset),
              zelk::sampler_codec::encode_current(-(65535.0f - static_cast<float>(offset)) * 3.3f / 4095.0f / 0.1f));
  }
}

TEST(StateSampler, ImmediateAtEndSendsTheWindowThenStops) {
  run([](Bench& b) {
    b.ticks(30);  // an earlier, unrelated run left samples in the ring
    // The last argument makes a triggered mode wait for its next trigger; an Immediate run ends
    // after one window all the same.
    b.sampler().start_sampling(SamplingMode::Immediate, 100, 1, SampleSendMode::AtEnd, true);
    b.ticks(99);
    EXPECT_TRUE(b.sampler().is_sampling_active());
    b.tick();
    EXPECT_FALSE(b.sampler().is_sampling_active());
    // Calls after the window has ended must add nothing to it.
    b.ticks(20);
    Bench::settle();
    ASSERT_EQ(b.rec.packets.size(), 100u);
    for (const bytes& p : b.rec.packets) {
      ASSERT_EQ(p.size(), 42u);
      EXPECT_EQ(p[0], std::byte{19});
    }
    // The window starts where the writer stood at the start, not at a stale read index.
    EXPECT_EQ(b.indices(), range(30, 100));
    EXPECT_EQ(b.hb.widenings(), 0);
  });
}

TEST(StateSampler, CountsZeroAndBeyondTheRingRecordTwoThousand) {
  // The ring holds 2000 samples; a count of 0 asks for all of it and 5000 is cut to it.
  for (int count : {0, 5000}) {
    run([count](Bench& b) {
      b.sampler().start_sampling(SamplingMode::Immediate, count, 1, SampleSendMode::NoSend, false);
      b.ticks(1999);
      EXPECT_TRUE(b.sampler().is_sampling_active()) << count;
      b.tick();
      EXPECT_FALSE(b.sampler().is_sampling_active()) << count;
      EXPECT_EQ(b.sampler().stored_count, 2000u);
    });
  }
}

TEST(StateSampler, OnFaultWithPreTriggerSendsTwoThousandAroundTheFaultThenWaitsAgain) {
  run([](Bench& b) {
    // A negative count asks for samples from before the trigger: 300 before the fault and 1700
    // from the fault on, 2000 in all.
    b.sampler().start_sampling(SamplingMode::OnFault, -300, 1, SampleSendMode::AtEnd, true);
    b.ticks(2500);  // the ring wraps while waiting
    const int fault_at = b.calls;
    b.tick(false, true);
    // With the fault's own tick this makes 1699 of the 1700 samples, so nothing may be sent yet.
    b.ticks(1698);
    Bench::settle();
    EXPECT_TRUE(b.rec.packets.empty());
    b.tick();
    Bench::settle();
    ASSERT_EQ(b.rec.packets.size(), 2000u);
    EXPECT_EQ(b.indices(), range(fault_at - 300, 2000));
    EXPECT_EQ(b.sampler().mode, SamplingMode::OnFault);
    EXPECT_EQ(b.sampler().remaining, -1);
    // The next fault gives the next window.
    b.ticks(400);
    const int second = b.calls;
    b.tick(false, true);
    b.ticks(1699);
    Bench::settle();
    ASSERT_EQ(b.rec.packets.size(), 4000u);
    // Only the first index is compared: the second window runs past call 4999, where the encoded
    // index starts again at 0.
    EXPECT_EQ(b.indices()[2000], second - 300);
  });
}

TEST(StateSampler, OnStartTriggersOnTheEdgeOnly) {
  run([](Bench& b) {
    b.sampler().start_sampling(SamplingMode::OnStart, 10, 1, SampleSendMode::NoSend, true);
    int triggers = 0;
    // Compares the trigger state before and after a tick, so a window that stays triggered counts
    // once.
    auto step = [&](bool running) {
      const bool before = b.sampler().sampling_triggered();
      b.tick(running);
      if (!before && b.sampler().sampling_triggered()) ++triggers;
    };
    for (int i = 0; i < 5; ++i) step(false);
    EXPECT_EQ(triggers, 0);
    for (int i = 0; i < 50; ++i) step(true);  // one window of 10, then still running
    EXPECT_EQ(triggers, 1);
    // The motor has to be seen stopped before a new start counts as an edge.
    for (int i = 0; i < 3; ++i) step(false);
    for (int i = 0; i < 3; ++i) step(true);
    EXPECT_EQ(triggers, 2);
  });
}

TEST(StateSampler, OffSendsAtMostWhatTheRingHolds) {
  struct Case {
    int stored;
    int count;
    std::size_t expected;
    int first;
  };
  // Off sends what is already recorded. With 150 stored, 20 gives the newest, 130 to 149, -20
  // gives the oldest, 0 to 19, and 0 gives all. After 2500 calls the ring has lost the first 500,
  // so the oldest left is 500.
  for (const Case& c : {Case{150, 0, 150, 0}, Case{150, 5000, 150, 0}, Case{150, 20, 20, 130},
                        Case{150, -20, 20, 0}, Case{0, 10, 0, 0}, Case{2500, 5000, 2000, 500},
                        Case{2500, -5000, 2000, 500}, Case{2500, 0, 2000, 500}}) {
    run([c](Bench& b) {
      // The count of -1 sets no end, so even the 2500 ticks are all recorded and overwrite the
      // oldest samples.
      b.sampler().start_sampling(SamplingMode::Immediate, -1, 1, SampleSendMode::NoSend, false);
      b.ticks(c.stored);
      b.sampler().start_sampling(SamplingMode::Off, c.count, 0, SampleSendMode::ASAP, false);
      Bench::settle();
      ASSERT_EQ(b.rec.packets.size(), c.expected) << c.stored << " " << c.count;
      if (c.expected) {
        EXPECT_EQ(b.indices(), range(c.first, static_cast<int>(c.expected)));
      }
    });
  }
}

TEST(StateSampler, DecimationStoresEveryFourthCall) {
  run([](Bench& b) {
    // Ten samples at every fourth call take 40 ticks; the first call is stored, so the last stored
    // is call 36.
    b.sampler().start_sampling(SamplingMode::Immediate, 10, 4, SampleSendMode::AtEnd, false);
    b.ticks(40);
    EXPECT_FALSE(b.sampler().is_sampling_active());
    Bench::settle();
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(i * 4);
    EXPECT_EQ(b.indices(), expected);
  });
}

TEST(StateSampler, RepeatingAsapRunLeavesItsSendLoopAndGivesTheHeartbeatBack) {
  run([](Bench& b) {
    b.sampler().start_sampling(SamplingMode::OnFault, 50, 1, SampleSendMode::ASAP, true);
    b.ticks(10);
    b.tick(false, true);
    // The fault came at call 10, so the window is calls 10 to 59. The remaining ticks only refill
    // the ring for the next fault and must not be sent.
    for (int i = 0; i < 200; ++i) {
      b.tick();
      chThdSleepMicroseconds(33);  // the interrupt period: the sender streams meanwhile
    }
    Bench::settle();
    EXPECT_EQ(b.rec.packets.size(), 50u);
    // The sampler is armed again, but waiting for a trigger must not hold the widened time-out.
    EXPECT_EQ(b.hb.widenings(), 0);
    EXPECT_EQ(b.hb.get_timeout(), std::chrono::milliseconds(500));
    EXPECT_EQ(b.indices(), range(10, 50));
    EXPECT_TRUE(b.sampler().is_sampling_active());
  });
}

TEST(StateSampler, WithoutSenderIndicesAdvanceAsIfSent) {
  run([](Bench& b) {
    b.sampler().set_sender(nullptr);
    b.sampler().start_sampling(SamplingMode::Immediate, 20, 1, SampleSendMode::AtEnd, false);
    b.ticks(20);
    Bench::settle();
    // Without a sender the samples are still consumed and counted, so the send state does not get
    // stuck at 20 pending.
    EXPECT_EQ(b.sampler().read_index, 20u);
    EXPECT_EQ(b.sampler().to_send, 0);
    EXPECT_EQ(b.sampler().packets_sent(), 20u);
  });
}
