#include <zelk/icmu_calib_configuration.hpp>

#include <app_utils/reflexio_impl.hpp>

#include <cstddef>

// the member tables name their types relative to namespace zelk
using namespace zelk;

REFLEXIO_DEFINE(zelk::icmu_calib_configuration, ICMU_CALIB_CONFIGURATION_MEMBERS)

// Object layout: the firmware stores these images and numpy reads them in place.
static_assert(offsetof(zelk::icmu_calib_configuration, enc_master_cosine_gain) == 0);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_master_sine_offset) == 1);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_master_cosine_offset) == 2);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_master_phase) == 3);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_nonius_cosine_gain) == 4);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_nonius_sine_offset) == 5);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_nonius_cosine_offset) == 6);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_nonius_phase) == 7);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_spo_base) == 8);
static_assert(offsetof(zelk::icmu_calib_configuration, enc_spo_table) == 9);
