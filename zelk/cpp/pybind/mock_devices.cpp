// Mock devices from Python (registration, lookups, handles) and the module functions on
// configurations, update files and versions.
//
// Handles given to Python are copies of registry entries, made under the registry lock
// without the interpreter lock; Python objects are built after the registry lock is gone.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <MockSerialPort.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/paths.hpp>
#include <common/version_utils.hpp>
#include <mock/zelk_gateway/gw_simulation.hpp>
#include <mock/zelk_mc/mc_simulation.hpp>
#include <mock_port_names.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk/zelk_mc_conf.hpp>
#include <zelk_mc/configuration_utils.hpp>
#include <zelk_mc/hwconf/zelk_profiles.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python_lock.hpp"
#include "simulation_classes.hpp"

namespace py = pybind11;

namespace zelk {

namespace {

using handle_ptr = std::shared_ptr<MockDeviceHandle>;
using handle_class = py::class_<MockDeviceHandle, handle_ptr>;

// A handle owned by Python: its last owner may stop a simulation, without the lock.
handle_ptr python_handle(const MockDeviceHandle& entry) {
  return pylock::make_shared_unlocked<MockDeviceHandle>(entry);
}

// A copy of the entry of `port`; IndexError (what a failed map lookup has always raised here)
// naming the registered ports when there is none.
handle_ptr copy_of_entry(const std::string& port) {
  app_utils::refuse_nul(port, "mock port name");
  std::vector<std::string> names;
  handle_ptr found = pylock::without_lock([&]() -> handle_ptr {
    auto lock = make_mock_registry_lock();
    const auto& registry = get_mock_device_registry();
    if (const auto it = registry.find(port); it != registry.end()) return python_handle(it->second);
    for (const auto& entry : registry) names.push_back(entry.first);
    return nullptr;
  });
  if (found) return found;
  std::sort(names.begin(), names.end());
  std::string registered;
  for (const auto& name : names) registered += (registered.empty() ? "'" : ", '") + name + "'";
  throw py::index_error("no mock port '" + port + "' is registered (registered: " +
                      (registered.empty() ? std::string("none") : registered) + ")");
}

template <class L>
L string_list(const std::vector<std::string>& texts) {
  L list;
  for (const auto& t : texts) list.append(py::str(t));
  return list;
}

}  // namespace

void register_configuration_functions(py::module_& m) {
  // Defined once ZelkModel and zelk_mc_conf_t exist (complete_simulation_bindings).
  m.attr("get_default_configuration") = py::none();
  m.attr("update_configuration") = py::none();
}

void register_mock_device_functions(py::module_& m) {
  const pylock::blocking unlocked;
  m.attr("register_mock_device") = py::none();  // returns MockDeviceHandle: defined later
  m.attr("mock_group_syntax") = std::string(mock_port_syntax);
  m.attr("mock_group_example") = std::string(mock_port_example);
  m.def("unregister_mock_device", [](const std::string& port) { unregister_mock_device(port); }, unlocked);
  m.def("is_mock_port", &is_mock_port, unlocked);
  m.def("clear_mock_devices", &clear_mock_devices, "unregister all mock devices", unlocked);
  m.def("mock_device_state", &mock_device_state, "mock device state description", unlocked);
  m.def(
      "list_mock_ports",
      [] {
        const auto names = pylock::without_lock([] { return list_mock_ports(); });
        return string_list<py::typing::List<py::str>>(names);
      },
      "a list of active mock port names");
}

void register_mock_device_handle_class(py::module_& m) {
  handle_class(m, "MockDeviceHandle")
      .def_property_readonly("port_name", [](const MockDeviceHandle& h) { return h.port_name; })
      .def_property_readonly("sim_instance",
                             [](const MockDeviceHandle& h) {
                               return py::reinterpret_steal<py::typing::Union<MCSimulation, ZelkGatewaySim>>(
                                   simulation_to_python(h.sim_instance).release());
                             })
      .def_property_readonly("connection_type",
                             [](MockDeviceHandle& h) -> ConnectionType& { return h.connection_type; })
      .def_property_readonly("in_use", [](const MockDeviceHandle& h) { return h.in_use; });
}

void register_mock_device_lookups(py::module_& m) {
  m.def("mock_device_registry", [] {
    auto copy = pylock::without_lock([] {
      auto lock = make_mock_registry_lock();
      return get_mock_device_registry();
    });
    py::typing::Dict<py::str, MockDeviceHandle> devices;
    for (const auto& [port, entry] : copy) devices[py::str(port)] = python_handle(entry);
    // The copy goes without the lock: a handle that ends up last may stop its simulation.
    pylock::without_lock([&] { copy.clear(); });
    return devices;
  });
  m.def("get_mock_device", [](const std::string& port) { return copy_of_entry(port); });
  m.def("get_mock_actuator", [](const std::string& port) {
    handle_ptr entry = copy_of_entry(port);
    py::object sim = py::none();
    if (auto mc = std::dynamic_pointer_cast<MCSimulation>(entry->sim_instance))
      sim = simulation_to_python(std::shared_ptr<SimulationController>(std::move(mc)));
    return py::reinterpret_steal<py::typing::Optional<MCSimulation>>(sim.release());
  });
}

void register_version_and_file_functions(py::module_& m) {
  m.def("select_binaries", [](std::string_view installed, std::string filter, std::string_view path, bool verbose) {
    const auto files = pylock::without_lock([&] { return select_binaries(installed, std::move(filter), path, verbose); });
    return string_list<py::typing::List<py::str>>(files);
  });
  m.def("print_zelk_version", &print_zelk_version);
  m.def("version_matches_filter", &version_matches_filter);
  // Defined once zelk_mc_conf_t exists (complete_simulation_bindings).
  m.attr("load_configuration_from_file") = py::none();
  m.attr("save_configuration_to_file") = py::none();
}

void complete_simulation_bindings(py::module_& m) {
  const pylock::blocking unlocked;
  complete_simulation_classes(m);
  m.def(
      "get_default_configuration",
      [](ZelkModel model, std::string_view name) { return get_default_configuration(model, name); },
      py::arg("zelk_model"), py::arg("name") = "");
  m.def(
      "update_configuration",
      [](zelk_mc_conf_t& config, ZelkModel model, std::string_view name) {
        set_defaults(config, model, name);
        return zelk_mc_conf_t(config);
      },
      py::arg("config"), py::arg("zelk_model"), py::arg("name") = "");
  m.def(
      "register_mock_device",
      [](std::string_view spec, bool track_real_time, ConnectionType type) {
        return pylock::without_lock([&] {
          register_mock_device(spec, track_real_time, type);
          // The registry's reference is good only under its lock: hand out a copy.
          const std::string port = mock_port_name(spec.empty() ? mock_port_example : spec);
          auto lock = make_mock_registry_lock();
          auto& registry = get_mock_device_registry();
          auto it = registry.find(port);
          if (it == registry.end()) ZELK_THROW(port, "not registered");
          return python_handle(it->second);
        });
      },
      "creates a mock zelk instance", py::arg("port_spec"), py::arg("track_real_time") = true,
      py::arg_v("connection_type", ConnectionType::USB, "ConnectionType.USB"));
  m.def("load_configuration_from_file", &load_configuration_from_file, unlocked);
  m.def("save_configuration_to_file", &save_configuration_to_file, unlocked);
}

void stop_mock_devices_at_exit() {
  // Every device stops, also one that another owner still holds (a daemon thread's call parked
  // with its handle): its threads must not outlive the process's static objects. Nothing may
  // escape into the interpreter's shutdown.
  pylock::without_lock([] {
    const app_utils::cancel::shield whole;  // an end half done would leave threads running
    mock_device_registry_t removed;
    try {
      auto lock = make_mock_registry_lock();
      removed.swap(get_mock_device_registry());
    } catch (...) {
      return;
    }
    for (auto& [port, handle] : removed) {
      try {
        if (handle.sim_instance) stop_device_at_exit(*handle.sim_instance);
      } catch (...) {
      }
    }
    removed.clear();
  });
}

}  // namespace zelk
