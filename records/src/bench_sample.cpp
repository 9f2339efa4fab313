#include <zelk/bench_sample.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

REFLEXIO_DEFINE(bench_sample_t, BENCH_SAMPLE_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(bench_sample_t, encoder_pos_out) == 0);
static_assert(offsetof(bench_sample_t, encoder_pos_in) == 4);
static_assert(offsetof(bench_sample_t, torque) == 8);
static_assert(offsetof(bench_sample_t, thermistance_1) == 12);
static_assert(offsetof(bench_sample_t, thermistance_2) == 16);
static_assert(offsetof(bench_sample_t, thermistance_3) == 20);
static_assert(offsetof(bench_sample_t, output_power) == 24);
static_assert(offsetof(bench_sample_t, efficiency) == 28);
