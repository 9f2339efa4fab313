// Small value classes that the hub and the client hand back: owned by their Python object
// (PortInfo and TimeSource share theirs with the native side), no constructor from Python
// except for version_info_t.
#include <pybind11/pybind11.h>

#include <common/version_utils.hpp>
#include <serial/list_ports.hpp>
#include <zelk_comm/packet_handler.hpp>
#include <host_clock/time_source.hpp>

#include <memory>
#include <string>

#include "module_registration.hpp"
#include "python_lock.hpp"
#include "duration_arg.hpp"

namespace py = pybind11;

namespace zelk {

void register_port_info(py::module_& m) {
  using serial::PortInfo;
  py::class_<PortInfo, std::shared_ptr<PortInfo>>(m, "PortInfo")
      .def_property_readonly("name", [](const PortInfo& p) { return p.port; })
      .def_property_readonly("description", [](const PortInfo& p) { return p.description; })
      .def_property_readonly("hardware_id", [](const PortInfo& p) { return p.hardware_id; });
}

void register_version_info(py::module_& m) {
  py::class_<version_info_t>(m, "version_info_t")
      .def(py::init<std::string>())
      .def("app_full", [](const version_info_t& v) { return v.app_full; })
      .def("app_type", [](const version_info_t& v) { return v.app_type; })
      .def("app_version", [](const version_info_t& v) { return v.app_version; })
      .def("app_arch", [](const version_info_t& v) { return v.app_arch; })
      .def("compiler", [](const version_info_t& v) { return v.compiler; })
      .def("compile_timestamp", [](const version_info_t& v) { return v.compile_timestamp; })
      .def("git_info", [](const version_info_t& v) { return v.git_info; })
      .def("name", [](const version_info_t& v) { return v.name; });
}

void register_rx_tx_stats(py::module_& m) {
  using stats = PacketHandler::rx_tx_stats_t;
  py::class_<stats>(m, "rx_tx_stats_t")
      .def_readwrite("rx_max_write_pos", &stats::rx_max_write_pos)
      // The name with the colon is the one scripts have long used (getattr only).
      .def_readwrite("num_resets_on_timeout:", &stats::num_resets_on_timeout)
      .def_readwrite("num_resets_on_timeout", &stats::num_resets_on_timeout)
      .def_readwrite("num_out_of_space", &stats::num_out_of_space)
      .def_readwrite("num_tx_packets", &stats::num_tx_packets)
      .def_readwrite("num_rx_packets", &stats::num_rx_packets)
      .def_readwrite("invalid_count", &stats::invalid_count);
}

void register_time_source(py::module_& m) {
  py::class_<TimeSource, std::shared_ptr<TimeSource>>(m, "TimeSource")
      .def("sleep_for", [](const TimeSource& clock, sleep_us seconds) {
        pylock::without_lock([&] { clock.sleep_for(seconds.value); });
      });
}

}  // namespace zelk
