// Module entry of _zelk_pybind: interpreter check, then the registration steps in order.
#include <pybind11/pybind11.h>

#include "module_registration.hpp"
#include "python_version_check.hpp"
#include "version/version.hpp"

namespace py = pybind11;

#define ZELK_STR2(x) #x
#define ZELK_STR(x) ZELK_STR2(x)

namespace zelk {

void pybind11_init__zelk_pybind(py::module_& m) {
  m.doc() = "Zelk actuator configuration and control";
  m.attr("__version__") = client_version_text();
  m.def("get_version", &client_version_text);
  register_name_functions(m);
  register_simulation_records(m);
  register_device_records(m);
  register_scalar_class(m);
  add_dutycycle_float_conversion(m);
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
