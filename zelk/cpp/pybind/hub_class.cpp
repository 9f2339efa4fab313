// Python class of the gateway hub, and the bus node record it returns.
//
// Every member that takes a native lock runs without the interpreter lock: the hub's read
// thread may hold such a lock while it waits for the interpreter lock to call a fault
// callback, so holding the interpreter lock while waiting for it would deadlock.
#include "hub_class.hpp"

#include <pybind11/stl.h>

#include <app_utils/exception.hpp>
#include <mock/simulation_controller.hpp>
#include <serial/list_ports.hpp>
#include <zelk/cpp/src/ZelkSerialHub.hpp>
#include <host_clock/time_source.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "byte_char.hpp"
#include "duration_arg.hpp"
#include "module_registration.hpp"
#include "python_lock.hpp"
#include "simulation_classes.hpp"

namespace py = pybind11;

namespace zelk::pyhub {

// Both Python constructors end here; the no-argument one passes an empty port name. The returned
// shared pointer carries the lock-free destruction with it, so a hub made with a plain make_shared
// would lose that and could hang when Python drops its last reference.
std::shared_ptr<ZelkSerialHub> new_hub(const std::string& port_name) {
  return pylock::make_shared_unlocked<ZelkSerialHub>(port_name);
}

// Takes a plain int so that an out-of-range number still has its full value when it is checked; a
// std::uint8_t parameter could not show the mistake.
std::uint8_t node_id_from_int(int id) {
  // Both ends are tested before the cast: without this, 256 would become node 0 and -1 would
  // become node 255.
  if (id < 0 || id > 255) ZELK_THROW("node id must be in [0, 255]");
  return static_cast<std::uint8_t>(id);
}

namespace {

using hub_t = ZelkSerialHub;
using node_t = ZelkSerialHub::bus_node_info_t;
using pylock::blocking;

// The handler's clock as the most derived Python class of the object: the wall clock or the
// simulation of a mock device that does not track real time.
py::object time_source_to_python(std::shared_ptr<const TimeSourceInterface> clock) {
  // The const has to go first, because dynamic_pointer_cast cannot remove it and both casts below
  // aim at non-const types. Ownership moves along, so the Python object shares the clock with its
  // other owners.
  auto source = std::const_pointer_cast<TimeSourceInterface>(std::move(clock));
  // A null clock becomes None here; further down both casts would yield null and it would end in
  // the exception instead.
  if (!source) return py::none();
  // A failed dynamic cast gives a null pointer, so a clock of another type falls through to the
  // next test.
  if (auto wall = std::dynamic_pointer_cast<TimeSource>(source)) return py::cast(wall);
  if (auto sim = std::dynamic_pointer_cast<SimulationController>(source)) return simulation_to_python(sim);
  // Reached by a non-null clock that is neither a TimeSource nor a SimulationController. A new
  // clock type needs its own branch above.
  ZELK_THROW("the hub's clock has no Python class");
}

// The timeout arrives as seconds and is already whole milliseconds here: 0.25 becomes 250, and the
// default of -1 becomes -1000, which is passed on as it is. A timedelta is declined by this
// argument type.
std::vector<std::string> ascii_command(hub_t& hub, std::string_view text, timeout_ms timeout_sec) {
  // The interpreter lock is dropped for the send alone, which is why the binding below has no
  // blocking() guard. The reply lines come back as C++ strings and turn into Python objects once
  // the lock is held again.
  return pylock::without_lock([&] { return hub.send_ascii_command(text, timeout_sec.value, -1); });
}

const char* const start_heartbeat_doc =
    "        Starts a regular stream of keep-alive messages\n"
    "        as a safety measure: the actuator stops unless it receives\n"
    "        those messages at regular intervals";
const char* const stop_heartbeat_doc =
    "        stops stream of keep-alive messages.\n"
    "        This will cause the actuator to stop after a short while.";

}  // namespace

// The id crosses as a single byte character and the name as a copy. The version getter instead
// returns a reference into the record, and reference_internal keeps the record alive while Python
// holds it, so changing a field of node.version changes the node itself.
void register_bus_node_info(py::module_& m) {
  py::class_<node_t>(m, "bus_node_info_t")
      .def_property(
          "id", [](const node_t& n) { return byte_char{n.id}; }, [](node_t& n, byte_char id) { n.id = id.value; })
      .def_property(
          "name", [](const node_t& n) { return n.name; }, [](node_t& n, std::string name) { n.name = std::move(name); })
      .def_property(
          "version", [](node_t& n) -> version_info_t& { return n.version; },
          [](node_t& n, const version_info_t& v) { n.version = v; }, py::return_value_policy::reference_internal);
}

// Members that do nothing but native work carry blocking(). Those that also build Python objects
// or check arguments under the interpreter lock call without_lock around the native part instead.
// A new member that can wait on a hub lock needs one of the two.
void register_hub_class(py::module_& m) {
  // The holder must be a shared_ptr to match what new_hub returns; it also preserves the deleter
  // that pointer carries.
  py::class_<hub_t, std::shared_ptr<hub_t>> cls(m, "ZelkSerialHub");
  cls.def(py::init([] { return new_hub(""); }))
      .def(py::init([](const std::string& port) { return new_hub(port); }))
      .def_static("list_zelk_ports", [] {
        // The port search runs without the interpreter lock and yields plain C++ data, so no
        // Python object is touched during it.
        auto ports = pylock::without_lock([] { return hub_t::list_zelk_ports(); });
        std::vector<std::shared_ptr<serial::PortInfo>> out;
        out.reserve(ports.size());
        // The loop takes a non-const reference so that the fields can be moved out; ports is a
        // local that is not read again. The three values are passed by position, so their order
        // matters.
        for (auto& p : ports)
          out.push_back(std::make_shared<serial::PortInfo>(
              serial::PortInfo{std::move(p.port), std::move(p.description), std::move(p.hardware_id)}));
        return out;
      })
      .def(
          "connect",
          [](hub_t& hub, std::string_view port_name) {
            // An empty name selects the hub's own no-argument connect, so connect() and
            // connect("") do the same from Python.
            return port_name.empty() ? hub.connect() : hub.connect(port_name);
          },
          "", py::arg("port_name") = "", blocking())
      .def("get_time_source", [](const hub_t& hub) {
        // Just the getter runs without the interpreter lock. The conversion around it creates
        // Python objects and needs the lock back, so a blocking() guard over the whole member
        // would be wrong.
        return time_source_to_python(pylock::without_lock([&] { return hub.get_time_source(); }));
      })
      .def("disconnect", [](hub_t& hub, bool flag) { hub.disconnect(flag); }, blocking())
      .def("is_connected", [](const hub_t& hub) { return hub.is_connected(); }, blocking())
      .def("get_connected_version", [](const hub_t& hub) { return hub.get_connected_version(); }, blocking())
      .def("set_auto_connect", [](hub_t& hub, bool on, host_ms period) { hub.set_auto_connect(on, period.value); },
           blocking())
      .def("wait_until_connected",
           [](const hub_t& hub, host_ms period, host_ms timeout) {
             // The timeout goes by address, and that address is good only until this call returns.
             // Python has to give both durations, so the pointer passed here is not null.
             return hub.wait_until_connected(period.value, &timeout.value);
           },
           blocking())
      .def("set_port_name", [](hub_t& hub, std::string name) { hub.set_port_name(std::move(name)); }, blocking())
      .def("get_port_name", [](const hub_t& hub) { return hub.get_port_name(); }, blocking())
      .def("set_verbose", [](hub_t& hub, bool on) { hub.set_verbose(on); }, blocking())
      .def("get_verbose", [](const hub_t& hub) { return hub.get_verbose(); }, blocking())
      // CAN bus and nodes
      .def("reassign_client_id", [](hub_t& hub, byte_char from, byte_char to) {
        // The ids come in as byte characters and already fit 8 bits, so the range check of
        // push_can_id is not needed here.
        hub.reassign_client_id(from.value, to.value);
      }, blocking())
      .def(
          "scan_zelk_can",
          [](hub_t& hub, bool with_version, bool with_name) {
            // Copied under the node-id lock: another thread's push or re-id moves entries.
            (void)hub.scan_zelk_can(/*with_name=*/with_name, /*with_version=*/with_version);
            // The copy is a separate call after the scan, so it may already include a change
            // another thread made in between.
            return hub.copy_scanned_zelk_nodes();
          },
          "", py::arg("with_version") = false, py::arg("with_name") = false, blocking())
      .def("get_scanned_zelk_nodes", [](const hub_t& hub) { return hub.copy_scanned_zelk_nodes(); }, blocking())
      .def("set_id_auto_mapping", [](hub_t& hub, bool on) { hub.set_id_auto_mapping(on); }, blocking())
      .def("get_id_auto_mapping", [](const hub_t& hub) { return hub.get_id_auto_mapping(); }, blocking())
      .def("get_node_id", [](const hub_t& hub) { return byte_char{hub.get_node_id()}; }, blocking())
      .def("pull_can_id", [](hub_t& hub) { return byte_char{hub.pull_can_id()}; }, blocking())
      .def("push_can_id", [](hub_t& hub, int id) {
        // Checked while the interpreter lock is still held and before anything is sent: an id of
        // 300 raises and leaves the gateway untouched.
        const std::uint8_t node = node_id_from_int(id);
        return pylock::without_lock([&] { return hub.push_can_id(node); });
      })
      .def("num_registered_clients", [](const hub_t& hub) { return hub.num_registered_clients(); }, blocking())
      .def("has_direct_zelk_mc_connection", [](const hub_t& hub) { return hub.has_direct_zelk_mc_connection(); },
           blocking())
      // Gateway identity, maintenance and commands
      .def("pull_name", [](hub_t& hub) { return hub.pull_name(); }, blocking())
      .def("push_name", [](hub_t& hub, std::string_view name) { return hub.push_name(name); }, blocking())
      .def("get_connected_app_info", [](const hub_t& hub) { return hub.get_connected_app_info(); }, blocking())
      .def("reboot", [](hub_t& hub) { hub.reboot(); }, "reboots the gateway", blocking())
      .def("jump_to_bootloader", [](hub_t& hub, bootlink::BootKey key) { hub.jump_to_bootloader(key); },
           "Make the gateway boot to bootloader in the selected mode", blocking())
      .def("update_firmware",
           [](hub_t& hub, std::string_view path, bool install, bool bootloader, bool check) {
             // The three flags are all bool and go by position, so a swapped pair would still
             // compile.
             return hub.update_firmware(path, install, bootloader, check);
           },
           blocking())
      .def("send_ascii_command", &ascii_command, "", py::arg("text"), py::arg("timeout_sec") = -1)
      // Link statistics and receive queues (copies and resets taken whole under the
      // handler's statistics lock)
      .def("get_rx_tx_stats", [](const hub_t& hub) { return hub.get_rx_tx_stats(); }, blocking())
      .def("reset_rx_tx_stats", [](hub_t& hub) { hub.reset_rx_tx_stats(); }, blocking())
      .def("received_stats", [](const hub_t& hub) { return hub.received_stats(); }, blocking())
      .def("clear_received_stats", [](hub_t& hub) { hub.clear_received_stats(); }, blocking())
      // Packets dropped unread per reply identifier: unclaimed ones beyond the bound kept for a
      // later wait or pop, and late answers to requests that timed out.
      .def("dropped_stats", [](const hub_t& hub) { return hub.dropped_stats(); }, blocking())
      .def("received_queue_size",
           [](const hub_t& hub, ZelkPacketID_wrapper_t::EnumType id) { return hub.received_queue_size(id); },
           blocking())
      .def("clear_received_queue", [](hub_t& hub, int reply_id) { hub.clear_received_queue(reply_id); }, blocking())
      .def("received_queues_size", [](const hub_t& hub) { return hub.received_queues_size(); }, blocking())
      .def("clear_received_queues", [](hub_t& hub) { hub.clear_received_queues(); }, blocking())
      // State polling and heartbeat
      .def("has_state_polling", [](const hub_t& hub) { return hub.has_state_polling(); }, blocking())
      .def("activate_state_polling",
           [](hub_t& hub, host_ms period) {
             // A period of 0 would poll every client without pause and flood the link.
             if (period.value.count() <= 0)
               throw py::value_error("state polling period must be at least 1 ms, got " +
                                     std::to_string(period.value.count()) + " ms");
             // The count is at least 1 here. The check works on the truncated value, so 0.0005 s,
             // which becomes 0 ms, is refused as well. The pointer refers to this call's argument
             // and ends with it.
             hub.activate_state_polling(&period.value);
           },
           "turns on automatic state refresh", blocking())
      .def("deactivate_state_polling", [](hub_t& hub) { hub.deactivate_state_polling(); },
           "turns off automatic state refresh", blocking())
      .def("set_auto_heartbeat", [](hub_t& hub, bool on) { hub.set_auto_heartbeat(on); }, blocking())
      .def("send_one_heartbeat", [](hub_t& hub) { hub.send_one_heartbeat(); }, blocking())
      .def("start_heartbeat", [](hub_t& hub) { hub.start_heartbeat(); }, start_heartbeat_doc, blocking())
      .def("stop_heartbeat", [](hub_t& hub) { hub.stop_heartbeat(); }, stop_heartbeat_doc, blocking())
      .def("has_heartbeat", [](const hub_t& hub) { return hub.has_heartbeat(); }, blocking());
}

}  // namespace zelk::pyhub

namespace zelk {
// The pyhub qualifier is essential: an unqualified call would find this same function and recurse
// without end. Call it once, as pybind11 refuses to register a C++ type a second time.
void register_bus_node_info(pybind11::module_& m) { pyhub::register_bus_node_info(m); }
void register_hub_class(pybind11::module_& m) { pyhub::register_hub_class(m); }
}  // namespace zelk
