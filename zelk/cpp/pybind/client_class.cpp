// Python class of the actuator client: connection, identity, commands, configuration,
// state, faults, samples and asynchronous calls.
//
// Like the hub's, every member that takes a native lock runs without the interpreter lock
// (the hub's read thread may hold one while it waits for the lock to call the fault
// callback). Arguments that refer to Python objects (records) are copied first, with it.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <app_utils/process_end.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/trace.hpp>
#include <version/version.hpp>
#include <zelk/cpp/src/ZelkClient.hpp>
#include <zelk/cpp/src/ZelkClientAsync.hpp>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "byte_char.hpp"
#include "client_futures.hpp"
#include "duration_arg.hpp"
#include "hub_class.hpp"
#include "module_registration.hpp"

namespace py = pybind11;

namespace zelk::pyclient {

namespace {

using client_t = ZelkClient;
using hub_ptr = std::shared_ptr<ZelkSerialHub>;
using fault_t = FaultType_wrapper_t::EnumType;
using pylock::blocking;
using namespace std::chrono_literals;

// The client's default reply time-out (the one its version pull uses).
constexpr std::chrono::milliseconds default_reply_timeout = 100ms;
// The device keeps at most this many samples per request, and the client's ring as many.
constexpr int max_samples = static_cast<int>(client_t::sample_capacity);

// A client's last owner may let it go inside a fault callback, on its hub's read thread. It
// leaves its hub there and then, so that the read and polling threads hand it nothing more
// once the script's call that let it go returns (that thread would otherwise run its callback
// again until the end below got so far); the rest of its end, which may end what the client
// owns (a hub, a bench), runs on another thread, without the interpreter's lock.
struct client_deleter {
  pylock::unlocked_deleter unlocked;  // made with the client: a forked child leaves it be
  void operator()(client_t* c) const {
    if (app_utils::fork::made_before_fork(unlocked.made_in)) return;
    if (c->get_zelk_hub().reads_on_this_thread()) {
      pylock::without_lock([c] { c->leave_hub(); });
      try {
        auto counted = app_utils::process_end::thread::start("a client's end", true);
        std::thread([c, counted = std::move(counted)]() mutable {
          counted.run([c] {
            app_utils::trace::hook(app_utils::trace::point::end_deferred);
            delete c;
          });
        }).detach();
      } catch (...) {
        // no thread to be had: the client stays, out of its hub, rather than waiting for ever
      }
      return;
    }
    unlocked(c);
  }
};

std::shared_ptr<client_t> new_client(hub_ptr hub, std::uint8_t node) {
  // A client without a hub gets one made here, so that the hub, too, goes without the lock
  // and is disconnected at exit.
  if (!hub) hub = pyhub::new_hub("");
  return pylock::without_lock(
      [&] { return std::shared_ptr<client_t>(new client_t(std::move(hub), node), client_deleter{}); });
}

// The integer arguments are cut into the request's 16 bits of count and 8 of step, and counts
// above the ring would wrap it: refused before anything is sent.
void check_sample_request(int num_samples, int step) {
  if (num_samples < 1 || num_samples > max_samples)
    throw py::value_error("num_samples must be in [1, " + std::to_string(max_samples) +
                          "], got " + std::to_string(num_samples));
  if (step < 0 || step > 255) throw py::value_error("step must be in [0, 255], got " + std::to_string(step));
}

// The actuator acknowledges a rate above its limit and ignores it: the client would then
// report a rate that is not kept. Refused before anything is sent. 0 Hz stops the feed; a
// rate that is not 0 or above (negative, NaN) sends the current one again while the feed runs.
void check_state_feed_rate(hertz_t freq) {
  const float hz = freq.value();
  if (!(hz > max_state_feed_hz)) return;
  throw py::value_error(fmt::format("state feed rate out of range: {} Hz (a rate is at most {:g} Hz; 0 Hz stops the "
                                    "feed, a negative rate sends the current one again)",
                                    hz, max_state_feed_hz));
}

pyasync::samples_t as_samples(const circular_vector_t<mc_sample_t>& ring) { return ring.as_vector(); }

const char* const pull_state_doc =
    ":return: internal state variables from the actuator like\n"
    "            temperature, current drawn, observed speed etc.";

void add_connection_members(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
  cls.def_property_readonly_static(
         "default_reply_timeout",
         [](const py::object&) { return timedelta_result<std::chrono::milliseconds>{default_reply_timeout}; })
      .def_static("get_client_version", &client_version_text, ":return: zelk client version")
      .def("get_zelk_hub", [](const client_t& c) { return c.get_serial_hub(); })
      .def("connect", [](client_t& c) { return c.connect(); }, blocking())
      .def("is_connected", [](const client_t& c) { return c.is_connected(); }, blocking())
      .def("disconnect", [](client_t& c, bool flag) { c.disconnect(flag); }, blocking())
      .def("set_verbose", [](client_t& c, bool on) { c.set_verbose(on); }, blocking())
      .def("get_verbose", [](const client_t& c) { return c.get_verbose(); }, blocking())
      .def("set_node_id", [](client_t& c, int id) {
        const std::uint8_t node = pyhub::node_id_from_int(id);
        pylock::without_lock([&] { c.set_node_id(node); });
      })
      .def("get_node_id", [](const client_t& c) { return byte_char{c.get_node_id()}; })
      .def("push_node_id", [](client_t& c, int id) {
        const std::uint8_t node = pyhub::node_id_from_int(id);
        return pylock::without_lock([&] { return c.push_node_id(node); });
      })
      .def("is_zelk_id_assigned", [](const client_t& c) { return c.is_zelk_id_assigned(); });
}

void add_identity_members(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
  cls.def(
         "send_ascii_command",
         [](client_t& c, std::string_view text, timeout_ms timeout_sec) {
           return pylock::without_lock([&] { return c.send_ascii_command(text, timeout_sec.value); });
         },
         "", py::arg("text"), py::arg("timeout_sec") = -1)
      // Text lines of the actuator that no command waited for (such as why it refused a
      // configuration).
      .def("pop_ascii_command_replies", [](client_t& c) { return c.pop_ascii_command_replies(); }, blocking())
      .def("get_connected_version", [](const client_t& c) { return c.get_connected_version(); }, blocking())
      .def("get_connected_app_info", [](const client_t& c) { return c.get_connected_app_info(); }, blocking())
      .def("push_name", [](client_t& c, std::string_view name, bool persistent) { return c.push_name(name, persistent); },
           ":param: name: new name for the actuator:param: persistent: whether the change should be persistent "
           "across a reboot",
           py::arg("name"), py::arg("persistent") = true, blocking())
      .def("pull_name", [](client_t& c, bool from_flash) { return c.pull_name(from_flash); },
           ":param: from_persistent_memory: pulls name from persistent memory (e.g. Flash as opposed to "
           "RAM):return: the pulled actuator name",
           py::arg("from_persistent_memory") = false, blocking())
      .def("get_name", [](const client_t& c) { return c.get_name(); }, blocking())
      .def("pull_zelk_version", [](client_t& c) { return c.pull_version(default_reply_timeout); },
           ":return: zelk firmware version information (i.e. what's running on the actuator)", blocking());
}

void add_configuration_members(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
  using conf_mask_t = client_t::conf_mask_t;
  cls.def("pull_configuration", [](client_t& c, bool stored) { return c.pull_configuration(stored, conf_mask_t{}); },
          "pulls configuration from board\n:param store_it: read flash-persisted configuration else, volatile RAM "
          "version",
          py::arg("stored") = false, blocking())
      // The operation's answer, not None: a refused push must not look like success.
      .def(
          "push_configuration",
          [](client_t& c, const zelk_mc_conf_t& configuration, bool store_it) {
            const zelk_mc_conf_t conf = configuration;
            return pylock::without_lock([&] { return c.push_configuration(conf, store_it, conf_mask_t{}); });
          },
          ":param configuration: configuration to push to zelk\n:param store_it: default True, make this "
          "configuration persistent across reboots (this will write on the flash)",
          py::arg("configuration"), py::arg("store_it") = true)
      .def("persist_zelk_local_configuration", [](client_t& c) { return c.persist_zelk_local_configuration(); },
           blocking())
      .def("clear_configuration", [](client_t& c) { return c.clear_configuration(); }, blocking())
      .def("zelk_has_volatile_changes", [](client_t& c) { return c.zelk_has_volatile_changes(); }, blocking())
      .def("run_encoder_offset_detection", [](client_t& c, host_ms timeout) {
        return c.run_encoder_offset_detection(timeout.value);
      }, py::arg("timeout") = host_ms{200ms}, blocking())
      .def("push_speed_pid", [](client_t& c, float kp, hertz_t ki, second_t kd) { return c.push_speed_pid(kp, ki, kd); },
           py::arg("kp"), py::arg("ki"), py::arg("kd"), blocking())
      .def("pull_speed_pid", [](client_t& c) { return c.pull_speed_pid(); }, blocking())
      .def("push_position_pid",
           [](client_t& c, float kp, hertz_t ki, second_t kd) { return c.push_position_pid(kp, ki, kd); },
           py::arg("kp"), py::arg("ki"), py::arg("kd"), blocking())
      .def("pull_position_pid", [](client_t& c) { return c.pull_position_pid(); }, blocking())
      .def("push_max_current", [](client_t& c, ampere_t current) { return c.push_max_current(current); }, blocking())
      .def("pull_max_current", [](client_t& c) { return c.pull_max_current(); }, blocking());
}

void add_motion_members(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
  cls.def("command_dutycycle", [](client_t& c, dutycycle_t d, host_ms t) { return c.command_dutycycle(d, t.value); },
          ":param dutycycle: 0.10 for 10% - a negative will reverse the rotation direction", blocking())
      .def("command_speed", [](client_t& c, rpm_t s, host_ms t) { return c.command_speed(s, t.value); },
           ":param speed_rpm: speed in rpm. A negative number will reverse the rotation direction", blocking())
      .def("command_position", [](client_t& c, degree_t p, host_ms t) { return c.command_position(p, t.value); },
           ":param position: angular position in degrees", blocking())
      .def("stop", [](client_t& c, host_ms t) { return c.stop(t.value); }, blocking())
      .def("command_current", [](client_t& c, ampere_t a, host_ms t) { return c.command_current(a, t.value); },
           "Sets a target current and switch to current control mode. Sign affects rotation direction", blocking())
      .def("command_brake_current",
           [](client_t& c, ampere_t a, host_ms t) { return c.command_brake_current(a, t.value); },
           "Sets brake current value and switch to current control mode. Sign does not matter.", blocking())
      .def("set_torque", [](client_t& c, newton_meter_t n, host_ms t) { return c.set_torque(n, t.value); },
           "Sets a target torque in newton-meter. Sign affects rotation direction.", blocking())
      .def("release_motor", [](client_t& c, host_ms t) { return c.release_motor(t.value); },
           "release motor - let the motor spin freely (no brake)", blocking())
      .def("reset_position_zero", [](client_t& c, bool store) { return c.reset_position_zero(store); },
           "resets the zero position to the current position", py::arg("store_to_flash") = false, blocking())
      .def("push_position_zero", [](client_t& c, degree_t zero, bool store) { return c.push_position_zero(zero, store); },
           "resets the zero position to the given angle", py::arg("zero_position"), py::arg("store_to_flash") = false,
           blocking())
      .def("push_multi_turn_position",
           [](client_t& c, bool multi_turn, bool store) { return c.push_multi_turn_position(multi_turn, store); },
           "use multi-turn position or limit position to [0-360[", py::arg("use_multi_turn"),
           py::arg("store_to_flash") = false, blocking())
      .def("reboot", [](client_t& c) { c.reboot(); }, "reboots the Actuator", blocking())
      .def("jump_to_bootloader", [](client_t& c, bootlink::BootKey key) { c.jump_to_bootloader(key); },
           "Make the actuator boot to bootloader in the selected mode", blocking())
      .def("reboot_in_dfu", [](client_t& c) { c.reboot_in_dfu(); }, "Reboot the actuator in DFU mode - USB must be accessible",
           blocking())
      .def("update_firmware",
           [](client_t& c, std::string_view path, bool install, bool bootloader, bool check) {
             return c.update_firmware(path, install, bootloader, check);
           },
           blocking())
      .def(
          "calibrate_icmu_encoder",
          [](client_t& c, float rotations, bool manual, bool debug) {
            c.calibrate_icmu_encoder(rotations, manual, debug);
            return false;  // not reached: this build has no ICMU encoder
          },
          "Perform icmu encoder calibration", py::arg("num_rotations") = 3, py::arg("manual") = false,
          py::arg("debug") = false, blocking());
}

void add_state_members(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
  cls.def("pull_state", [](client_t& c) {
        auto view = pylock::without_lock([&] { return c.pull_state(nullptr); });
        return pyasync::state_view_to_python(std::move(view));
      }, pull_state_doc)
      .def("pull_state_async", [](const std::shared_ptr<client_t>& c) {
        return pyasync::to_python(start_pull_state(c, &pyasync::raise_later));
      }, pull_state_doc)
      .def("refresh_state", [](client_t& c) { c.refresh_state(); }, blocking())
      .def("get_latest_state", [](const client_t& c) { return c.get_latest_state(); },
           "the most recently state fetched from the actuator (stale if state feed if off)", blocking())
      .def("is_state_feed_active", [](const client_t& c) { return c.is_state_feed_active(); }, blocking())
      .def("stop_state_feed", [](client_t& c) { return c.stop_state_feed(); }, blocking())
      .def("get_state_feed_freq", [](const client_t& c) { return c.get_state_feed_freq(); }, blocking())
      // No default: no default value would be a frequency.
      .def(
          "configure_state_feed",
          [](client_t& c, hertz_t freq) {
            check_state_feed_rate(freq);
            return c.configure_state_feed(freq, nullptr);
          },
          "configure state upload frequency", py::arg("freq"),
          blocking())
      .def("is_in_fault_state", [](const client_t& c) { return c.is_in_fault_state(); },
           "whether actuator is in a fault state", blocking())
      .def("get_latest_fault", [](const client_t& c) { return c.get_latest_fault(); }, "current fault state or NoFault",
           blocking())
      .def("get_current_fault", [](const client_t& c) { return c.get_current_fault(); },
           "most recent fault state or NoFault", blocking())
      .def("reset_fault_history", [](client_t& c) { c.reset_fault_history(); }, blocking())
      .def("set_on_fault_callback",
           [](client_t& c, std::optional<py::typing::Callable<void(fault_t)>> callback) {
             client_t::fault_callback_t fn;
             if (callback && !callback->is_none())
               fn = pylock::callable<void(fault_t)>(std::move(*callback));
             pylock::without_lock([&] { c.set_on_fault_callback(fn); });
           });
}

void add_sample_members(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
  // A spec goes to the device as it stands: its fields are wire-sized already, and a count of
  // 0 (or beyond the ring) asks for the device's whole ring.
  cls.def("collect_samples", [](client_t& c, const mc_sample_spec_t& request) {
        const mc_sample_spec_t spec = request;
        return pylock::without_lock([&] { return as_samples(c.collect_samples(spec, true)); });
      })
      .def(
          "collect_samples",
          [](client_t& c, int num_samples, int step) {
            check_sample_request(num_samples, step);
            return pylock::without_lock([&] { return as_samples(c.collect_samples(num_samples, step)); });
          },
          "collect samples", py::arg("num_samples") = 100, py::arg("step") = 1)
      .def(
          "collect_samples_async",
          [](const std::shared_ptr<client_t>& c, int num_samples, int step) {
            check_sample_request(num_samples, step);
            return pyasync::to_python(start_collect_samples(c, num_samples, step, &pyasync::raise_later));
          },
          "collect samples", py::arg("num_samples") = 100, py::arg("step") = 1);
}

}  // namespace

// A collection that ended short raises the module's TimeoutException with the samples that
// did arrive as its `samples` attribute (a list of mc_sample_t).
void register_short_collection_translator(py::module_& m) {
  static PyObject* const timeout_type = py::object(m.attr("TimeoutException")).release().ptr();
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const SampleCollectionTimeout& e) {
      py::list samples;
      for (std::size_t i = 0; i < e.samples.size(); ++i) samples.append(py::cast(e.samples[i]));
      py::object error = py::reinterpret_borrow<py::object>(timeout_type)(e.what());
      error.attr("samples") = std::move(samples);
      PyErr_SetObject(timeout_type, error.ptr());
    }
  });
}

void register_client_class(py::module_& m) {
  register_short_collection_translator(m);
  py::class_<client_t, std::shared_ptr<client_t>> cls(m, "ZelkClientCpp");
  cls.def(py::init([] { return new_client(nullptr, client_t::unassigned_id); }))
      .def(py::init([](hub_ptr hub) { return new_client(std::move(hub), client_t::unassigned_id); }))
      .def(py::init([](hub_ptr hub, byte_char node) { return new_client(std::move(hub), node.value); }))
      .def(py::init([](int node) { return new_client(nullptr, pyhub::node_id_from_int(node)); }))
      .def(py::init([](hub_ptr hub, int node) { return new_client(std::move(hub), pyhub::node_id_from_int(node)); }));
  add_connection_members(cls);
  add_identity_members(cls);
  add_configuration_members(cls);
  add_motion_members(cls);
  add_state_members(cls);
  add_sample_members(cls);
}

}  // namespace zelk::pyclient

namespace zelk {
void register_client_class(pybind11::module_& m) { pyclient::register_client_class(m); }
}  // namespace zelk
