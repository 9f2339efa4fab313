#pragma once
#include <pybind11/pybind11.h>

// Registration steps of the module definition, one function per area of the binding.
namespace zelk {
// string_to_zelk_name, zelk_name_to_string.
void register_name_functions(pybind11::module_& m);
// env_state_t, motor_hw_params_t, initial_state_t, initial_sim_state_t.
void register_simulation_records(pybind11::module_& m);
// zelk_mc_conf_t (and icmu_calib_configuration), feed_state_t, mc_sample_t,
// mc_sample_spec_t, FaultType, fault_context_t.
void register_device_records(pybind11::module_& m);
// The enum class of smart enum W (its X_wrapper_t), once per process.
template <class W>
void wrap_enum_with_pybind(pybind11::module_& m);
// scalar_t with its conversions from float and int, unless already registered.
void register_scalar_class(pybind11::module_& m);
// Python float -> dutycycles; the class comes in with the first duty-cycle member.
void add_dutycycle_float_conversion(pybind11::module_& m);
// Small value classes: PortInfo, version_info_t, rx_tx_stats_t, TimeSource.
void register_port_info(pybind11::module_& m);
void register_version_info(pybind11::module_& m);
void register_rx_tx_stats(pybind11::module_& m);
void register_time_source(pybind11::module_& m);
// The future classes of the client's asynchronous calls and the sample ring class.
void register_client_futures(pybind11::module_& m);
// bus_node_info_t; the gateway hub ZelkSerialHub; the actuator client ZelkClientCpp.
void register_bus_node_info(pybind11::module_& m);
void register_hub_class(pybind11::module_& m);
void register_client_class(pybind11::module_& m);
// Threads a script thread starts follow the benches it follows from their start.
void register_thread_start_hook(pybind11::module_& m);
}  // namespace zelk
