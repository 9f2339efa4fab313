#pragma once
// The simulation classes (SimulationController, ZelkGatewaySim, sampled_fault_entry_t,
// ZelkMCSim), the mock device functions and MockDeviceHandle, and the module functions on
// configurations and versions.
//
// Classes are created at their registration step; their members and the functions whose
// signatures name classes registered later (ZelkModel, zelk_mc_conf_t, FaultType...) are
// defined by complete_simulation_bindings, once those exist.
#include <pybind11/pybind11.h>

#include <memory>

namespace zelk {

class SimulationController;
class MockDeviceInterface;

// The Python object of a simulation, as its most derived class (ZelkMCSim, ZelkGatewaySim,
// else SimulationController); the existing object when there is one, None for null. A new
// object shares ownership, releases it without the interpreter lock and is stopped by the
// exit hook if still alive then. Needs the lock.
pybind11::object simulation_to_python(const std::shared_ptr<SimulationController>& sim);
pybind11::object simulation_to_python(const std::shared_ptr<MockDeviceInterface>& device);

// Registration steps, in their order.
void register_simulation_controller_class(pybind11::module_& m);  // SimulationController
void register_gateway_sim_class(pybind11::module_& m);            // ZelkGatewaySim
void register_sampled_fault_entry_class(pybind11::module_& m);    // sampled_fault_entry_t
void register_mc_sim_class(pybind11::module_& m);                 // ZelkMCSim
// get_default_configuration, update_configuration.
void register_configuration_functions(pybind11::module_& m);
// register_mock_device, mock_group_syntax, mock_group_example, unregister_mock_device,
// is_mock_port, clear_mock_devices, mock_device_state, list_mock_ports.
void register_mock_device_functions(pybind11::module_& m);
void register_mock_device_handle_class(pybind11::module_& m);  // MockDeviceHandle
// mock_device_registry, get_mock_device, get_mock_actuator.
void register_mock_device_lookups(pybind11::module_& m);
// select_binaries, print_zelk_version, version_matches_filter,
// load_configuration_from_file, save_configuration_to_file.
void register_version_and_file_functions(pybind11::module_& m);
// The members and functions above that wait for later classes; after the record classes.
void complete_simulation_bindings(pybind11::module_& m);
void complete_simulation_classes(pybind11::module_& m);  // its part for the classes

// The exit hook's part: stops every mock device, whoever else holds it (drops the lock for it).
void stop_mock_devices_at_exit();
// Stops a device at exit as the exit stops a simulation object (a gateway with its actuators).
void stop_device_at_exit(MockDeviceInterface& device);

}  // namespace zelk
