/*
 * Expands the member tables of two separate records, the sampling request and one sample, and pins
 * their field offsets at compile time. Each record has its own run of offsets starting at 0, so a
 * change in one leaves the checks of the other untouched.
 */
#include <zelk/mc_sample.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

// the member tables name their types relative to namespace zelk
using namespace zelk;

REFLEXIO_DEFINE(zelk::mc_sample_spec_t, MC_SAMPLE_SPEC_MEMBERS)
REFLEXIO_DEFINE(zelk::mc_sample_t, MC_SAMPLE_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(zelk::mc_sample_spec_t, mode) == 0);
// Offsets 4, 6 and 8 leave two bytes each for num_samples and decimation; widening either one
// breaks the check that follows it.
static_assert(offsetof(zelk::mc_sample_spec_t, num_samples) == 4);
static_assert(offsetof(zelk::mc_sample_spec_t, decimation) == 6);
static_assert(offsetof(zelk::mc_sample_spec_t, send_mode) == 8);
// The offsets start again at 0 here because a second type begins.
static_assert(offsetof(zelk::mc_sample_t, phase_current_U) == 0);
static_assert(offsetof(zelk::mc_sample_t, phase_current_V) == 4);
static_assert(offsetof(zelk::mc_sample_t, phase_current_W) == 8);
static_assert(offsetof(zelk::mc_sample_t, phase_voltage_U) == 12);
static_assert(offsetof(zelk::mc_sample_t, phase_voltage_V) == 16);
static_assert(offsetof(zelk::mc_sample_t, phase_voltage_W) == 20);
static_assert(offsetof(zelk::mc_sample_t, virtual_ground) == 24);
static_assert(offsetof(zelk::mc_sample_t, motor_current) == 28);
static_assert(offsetof(zelk::mc_sample_t, motor_control_freq) == 32);
static_assert(offsetof(zelk::mc_sample_t, svm_sector) == 36);
static_assert(offsetof(zelk::mc_sample_t, e_angle) == 40);
static_assert(offsetof(zelk::mc_sample_t, e_angle_encoder) == 44);
static_assert(offsetof(zelk::mc_sample_t, e_angle_observer) == 48);
static_assert(offsetof(zelk::mc_sample_t, e_angle_hfi) == 52);
