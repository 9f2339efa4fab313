// Cost of one 30 kHz PWM period of the motor model (floating bridge, steady duties, a
// full-scale duty step every period) and of the fast trigonometry and modulation the control
// step calls. A simulated actuator at 20x real time has 1.67 us per PWM period for
// controller, model and kernel together. Every case also counts heap allocations.
#include "alloc_counter.hpp"

#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/control/motor_model.hpp"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using zelk::motor_model_t;
namespace qty = zelk::qty;
using zelk::bench::allocation_count;

constexpr float period_us = 1e6f / 30000.0f;

void set_vector(motor_model_t& m, float alpha, float beta) {
  m.duty = {0.5f + 2.0f / 3.0f * alpha, 0.5f + 2.0f / 3.0f * (-0.5f * alpha + 0.8660254f * beta),
            0.5f + 2.0f / 3.0f * (-0.5f * alpha - 0.8660254f * beta)};
}

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/iter"] =
      static_cast<double>(allocation_count() - before) / static_cast<double>(state.iterations());
}

void BM_ModelFloatingBridge(benchmark::State& state) {
  motor_model_t m;
  m.set_motor_speed(qty::rpm(1000.0f));
  const auto allocs = allocation_count();
  for (auto _ : state) {
    m.run_motor_simulation(qty::microseconds(period_us));
    benchmark::DoNotOptimize(m);
  }
  count_allocations(state, allocs);
}
BENCHMARK(BM_ModelFloatingBridge);

void BM_ModelAveragedSteady(benchmark::State& state) {
  bool down = false;
  motor_model_t m;
  m.set_pwm_direction_hook([](const void* c) { return *static_cast<const bool*>(c); }, &down);
  m.set_motor_speed(qty::rpm(1000.0f));
  set_vector(m, 0.05f, 0.02f);
  const auto allocs = allocation_count();
  for (auto _ : state) {
    down = !down;
    m.run_motor_simulation(qty::microseconds(period_us));
    benchmark::DoNotOptimize(m);
  }
  count_allocations(state, allocs);
  state.counters["sub_steps"] = period_us / m.sub_step.value();
}
BENCHMARK(BM_ModelAveragedSteady);

// Duties jump between the two ends of the range every period: alpha +-1 is a change of
// 64 V in the applied voltage at 48 V, 65 sub-steps.
void BM_ModelAveragedFullScaleStep(benchmark::State& state) {
  motor_model_t m;
  m.env.stiction_torque = qty::newton_meters(1e9f);  // keep the rotor in place over millions of steps
  bool high = false;
  const auto allocs = allocation_count();
  for (auto _ : state) {
    high = !high;
    m.duty = high ? std::array<float, 3>{1.0f, 0.0f, 0.0f} : std::array<float, 3>{0.0f, 1.0f, 1.0f};
    m.run_motor_simulation(qty::microseconds(period_us));
    benchmark::DoNotOptimize(m);
  }
  count_allocations(state, allocs);
  state.counters["sub_steps"] = period_us / m.sub_step.value();
}
BENCHMARK(BM_ModelAveragedFullScaleStep);

void BM_FastSinCos(benchmark::State& state) {
  float a = -3.0f;
  for (auto _ : state) {
    float s, c;
    utils::fast_sincos(radian_t(a), s, c);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
    a += 0.001f;
    if (a > 3.0f) a = -3.0f;
  }
}
BENCHMARK(BM_FastSinCos);

void BM_FastSinCosBetter(benchmark::State& state) {
  float a = -3.0f;
  for (auto _ : state) {
    float s, c;
    utils::fast_sincos_better(radian_t(a), s, c);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
    a += 0.001f;
    if (a > 3.0f) a = -3.0f;
  }
}
BENCHMARK(BM_FastSinCosBetter);

void BM_FastAtan2(benchmark::State& state) {
  float y = -1.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(utils::fast_atan2(y, 0.3f));
    y += 0.001f;
    if (y > 1.0f) y = -1.0f;
  }
}
BENCHMARK(BM_FastAtan2);

void BM_SpaceVectorModulation(benchmark::State& state) {
  float ang = 0.0f;
  for (auto _ : state) {
    float s, c;
    utils::fast_sincos_better(radian_t(ang), s, c);
    unsigned a, b, cc, sector;
    space_vector_modulation(0.5f * c, 0.5f * s, 9166, a, b, cc, sector);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(cc);
    benchmark::DoNotOptimize(sector);
    ang += 0.01f;
    if (ang > 3.0f) ang = -3.0f;
  }
}
BENCHMARK(BM_SpaceVectorModulation);

}  // namespace
