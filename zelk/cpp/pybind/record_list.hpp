#pragma once
// The records that have Python classes, in three groups whose binders compile in parallel
// (record_classes_1..3.cpp), and the smart enums their members use.
#include <zelk/env_state.hpp>
#include <zelk/fault_context.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/icmu_calib_configuration.hpp>
#include <zelk/initial_state.hpp>
#include <zelk/mc_sample.hpp>
#include <zelk/motor_hw_params.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk/zelk_mc_conf.hpp>

#define ZELK_PY_RECORDS_1(X) X(zelk::zelk_mc_conf_t) X(zelk::icmu_calib_configuration)
#define ZELK_PY_RECORDS_2(X) \
  X(zelk::feed_state_t) X(zelk::mc_sample_t) X(zelk::mc_sample_spec_t) X(zelk::fault_context_t)
#define ZELK_PY_RECORDS_3(X) \
  X(zelk::env_state_t) X(zelk::motor_hw_params_t) X(zelk::initial_state_t) X(zelk::initial_sim_state_t)
#define ZELK_PY_RECORDS(X) ZELK_PY_RECORDS_1(X) ZELK_PY_RECORDS_2(X) ZELK_PY_RECORDS_3(X)

#define ZELK_PY_RECORD_ENUMS(X)                                                                  \
  X(zelk::DeprecatedT) X(zelk::sensor_mode_t) X(zelk::dq_decoupling_mode_t) X(zelk::sensor_port_mode) \
  X(zelk::mc_hfi_style) X(zelk::MTPA_mode) X(zelk::e_angle_observer_t) X(CAN_Baudrate)          \
  X(zelk::hfi_sample_t) X(zelk::FaultType) X(zelk::ControlMode) X(zelk::SamplingMode)          \
  X(zelk::SampleSendMode)

namespace zelk::pyrec {

// Python integer of an enum's values. Fault codes are signed bytes on the Python side
// (-128..127, numpy int8), whatever their storage.
template <class E>
struct enum_py_scalar {
  using type = std::underlying_type_t<E>;
};
template <>
struct enum_py_scalar<zelk::FaultType> {
  using type = std::int8_t;
};
template <class E>
using enum_py_scalar_t = typename enum_py_scalar<E>::type;

}  // namespace zelk::pyrec
