// Module entry of _zelk_pybind: interpreter check, then the registration steps in order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include <app_utils/exception.hpp>
#include <app_utils/trace.hpp>
#include <serial/serial.hpp>
#include <zelk/packet_id.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk_mc/storage/bootlink_format.hpp>

#include "module_registration.hpp"
#include "python_exit.hpp"
#include "python_lock.hpp"
#include "python_version_check.hpp"
#include "simulation_classes.hpp"
#include "version/version.hpp"
#include "zelk/cpp/src/ZelkClient.hpp"

namespace py = pybind11;

#define ZELK_STR2(x) #x
#define ZELK_STR(x) ZELK_STR2(x)

namespace zelk {

namespace {
// The Python type of an error that the module raises, for the message translator below; null
// for those whose translators raise more than a message (their texts are the module's own).
struct module_errors_t {
  PyObject* timeout_type;
  PyObject* serial_type;
  PyObject* io_type;
  PyObject* not_open_type;
};

PyObject* python_type_of(const std::exception_ptr& p, const module_errors_t& t) {
  try {
    std::rethrow_exception(p);
  } catch (const app_utils::cancel::cancelled&) {
    return nullptr;
  } catch (const py::builtin_exception&) {
    return nullptr;
  } catch (const py::error_already_set&) {
    return nullptr;
  } catch (const SampleCollectionTimeout&) {
    return nullptr;
  } catch (const TimeoutException&) {
    return t.timeout_type;
  } catch (const serial::PortNotOpenedException&) {
    return t.not_open_type;
  } catch (const serial::IOException&) {
    return t.io_type;
  } catch (const serial::SerialException&) {
    return t.serial_type;
  } catch (const std::bad_alloc&) {
    return PyExc_MemoryError;
  } catch (const std::out_of_range&) {
    return PyExc_IndexError;
  } catch (const std::overflow_error&) {
    return PyExc_OverflowError;
  } catch (const std::domain_error&) {
    return PyExc_ValueError;
  } catch (const std::invalid_argument&) {
    return PyExc_ValueError;
  } catch (const std::length_error&) {
    return PyExc_ValueError;
  } catch (const std::range_error&) {
    return PyExc_ValueError;
  } catch (...) {
    return PyExc_RuntimeError;
  }
}

// An error whose message is no UTF-8 (a device's text in it) would reach Python as a
// UnicodeDecodeError: it is raised as its own type, the bad bytes replaced (U+FFFD). Tried
// before the other translators; every other error passes on to them.
void register_message_translator(py::module_& m) {
  static const module_errors_t errors{py::object(m.attr("TimeoutException")).release().ptr(),
                                      py::object(m.attr("SerialException")).release().ptr(),
                                      py::object(m.attr("IOException")).release().ptr(),
                                      py::object(m.attr("PortNotOpenedException")).release().ptr()};
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    const char* what = nullptr;
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      what = e.what();  // lives as long as p
    } catch (...) {
    }
    if (what == nullptr) std::rethrow_exception(p);
    const auto size = static_cast<Py_ssize_t>(std::strlen(what));
    if (PyObject* strict = PyUnicode_DecodeUTF8(what, size, nullptr)) {
      Py_DECREF(strict);
      std::rethrow_exception(p);
    }
    PyErr_Clear();
    PyObject* type = python_type_of(p, errors);
    if (type == nullptr) std::rethrow_exception(p);
    const py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(what, size, "replace"));
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type, text.ptr());
  });
}

// Pickle protocols 0 and 1 rebuild an object through its first built-in base, which for every
// pybind11 class is pybind11's own base type: constructing that one throws through the
// interpreter and aborts the process. Those protocols get protocol 2's reduction instead
// (a class's own __reduce__, else its state, else TypeError "cannot pickle"). Installed on
// this module's classes only: the base type is shared with every other pybind11 extension of
// the process, whose pickling is theirs to decide.
void reduce_old_pickle_protocols_as_protocol_2(py::module_& m) {
  py::object object_reduce_ex = py::module_::import("builtins").attr("object").attr("__reduce_ex__");
  const py::object module_name = m.attr("__name__");
  for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    py::handle cls = item.second;
    if (!PyType_Check(cls.ptr()) || !module_name.equal(cls.attr("__module__"))) continue;
    if (py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())) == nullptr) continue;
    cls.attr("__reduce_ex__") = py::cpp_function(
        [object_reduce_ex](py::handle self, int protocol) { return object_reduce_ex(self, std::max(protocol, 2)); },
        py::is_method(cls), py::name("__reduce_ex__"), py::arg("protocol"));
  }
}
}  // namespace

void pybind11_init__zelk_pybind(py::module_& m) {
  m.doc() = "Zelk actuator configuration and control";
  m.attr("__version__") = client_version_text();
  m.def("get_version", &client_version_text);
  py::register_exception<TimeoutException>(m, "TimeoutException", PyExc_TimeoutError);
  py::register_exception<serial::SerialException>(m, "SerialException", PyExc_Exception);
  py::register_exception<serial::IOException>(m, "IOException", PyExc_Exception);
  py::register_exception<serial::PortNotOpenedException>(m, "PortNotOpenedException", PyExc_Exception);
  pylock::register_cancel_translator();
  register_name_functions(m);
  register_simulation_controller_class(m);
  register_gateway_sim_class(m);
  register_simulation_records(m);
  register_sampled_fault_entry_class(m);
  register_mc_sim_class(m);
  register_port_info(m);
  register_configuration_functions(m);
  wrap_enum_with_pybind<ConnectionType_wrapper_t>(m);
  register_mock_device_functions(m);
  register_mock_device_handle_class(m);
  register_mock_device_lookups(m);
  // The benches (simulations, mock devices and the links to them) stop before the interpreter
  // finalises; the links to real devices serve the script's exit code and finalisers, and end
  // once it has finalised (see python_exit.hpp).
  py::module_::import("atexit").attr("register")(py::cpp_function([] { pyexit::end_benches(&stop_mock_devices_at_exit); }));
  Py_AtExit(&pyexit::finish_after_finalising);
  register_version_info(m);
  register_version_and_file_functions(m);
  wrap_enum_with_pybind<ZelkModel_wrapper_t>(m);
  wrap_enum_with_pybind<ZelkPacketID_wrapper_t>(m);
  wrap_enum_with_pybind<AsyncPacketHandlerVerbosityLevel_wrapper_t>(m);
  register_device_records(m);
  complete_simulation_bindings(m);
  register_scalar_class(m);
  register_client_futures(m);
  register_rx_tx_stats(m);
  wrap_enum_with_pybind<bootlink::BootKey_wrapper_t>(m);
  register_bus_node_info(m);
  register_time_source(m);
  register_hub_class(m);
  register_client_class(m);
  add_dutycycle_float_conversion(m);
  reduce_old_pickle_protocols_as_protocol_2(m);
  register_message_translator(m);
  register_thread_start_hook(m);
#if ZELK_DEBUG_HOOKS
  // A debugging aid of the test builds (docs/architecture.md, What repeats): off unless a run
  // turns it on. The module pip builds has none of it.
  m.def(
      "_debug_trace",
      [](bool on) {
        app_utils::trace::name_thread("main");
        app_utils::trace::start(on);
      },
      py::arg("on"), "Starts (emptied) or stops the run trace of the calling process.");
  m.def(
      "_debug_jitter", [](int permille, int max_us, std::uint64_t seed) { app_utils::trace::jitter(permille, max_us, seed); },
      py::arg("permille"), py::arg("max_us"), py::arg("seed") = 1,
      "Delays threads at random at the points tests may delay them (0: none).");
  m.def(
      "_debug_delay",
      [](std::string_view point, int us) {
        const auto p = app_utils::trace::point_named(point);
        if (p == app_utils::trace::point::count) throw py::value_error("no such point: " + std::string(point));
        app_utils::trace::delay(p, us);
      },
      py::arg("point"), py::arg("microseconds"),
      "Delays every thread that passes the named point by this much real time (0: none).");
  m.def(
      "_debug_trace_lines",
      [] { return app_utils::trace::take(); },
      "Takes the run trace's lines so far.");
#endif
}

}  // namespace zelk

static PyModuleDef zelk_module_def;

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zelk_pybind() {
  static constexpr const char* compiled_for = ZELK_STR(PY_MAJOR_VERSION) "." ZELK_STR(PY_MINOR_VERSION);
  if (auto mismatch = zelk::python_version_mismatch(compiled_for, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  pybind11::detail::get_internals();
  auto m = py::module_::create_extension_module("_zelk_pybind", nullptr, &zelk_module_def);
  try {
    zelk::pybind11_init__zelk_pybind(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
