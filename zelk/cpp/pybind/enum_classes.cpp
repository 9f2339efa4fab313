// Python classes of the smart enums that record members use: pybind11 enums without
// arithmetic, compared strictly (an enum value never equals a plain int), value names taken
// unchanged from the enum's list ("8", "1M" and "None" are reached through getattr).
#include <app_utils/smart_enum.hpp>

#include <cstring>
#include <string>

#include "module_registration.hpp"
#include "record_list.hpp"
#include "record_members.hpp"

namespace zelk::pyrec {

namespace {
void* zeroed_value(std::size_t size) {
  void* p = ::operator new(size);
  std::memset(p, 0, size);
  return p;
}
}  // namespace

template <class E>
void register_enum_class_once(py::module_& m) {
  static bool registered = false;
  if (registered) return;
  registered = true;  // before anything else: a failed registration is not retried

  using W = enumatic::wrapper_t<E>;
  using P = enum_py_scalar_t<E>;
  static const std::string name(W::short_name);
  py::class_<E> cls(m, name.c_str());
  // An object made without __init__ reads as value 0, not as whatever memory held.
  py::detail::get_type_info(typeid(E))->operator_new = &zeroed_value;
  py::detail::enum_base base(cls, m);
  base.init(/*is_arithmetic=*/false, /*is_convertible=*/false);
  cls.def(py::init([](P v) { return static_cast<E>(v); }), py::arg("value"));
  cls.def_property_readonly("value", [](E v) { return static_cast<P>(v); });
  cls.def("__int__", [](E v) { return static_cast<P>(v); });
  cls.def("__index__", [](E v) { return static_cast<P>(v); });
  cls.attr("__setstate__") = py::cpp_function(
      [](py::detail::value_and_holder& v_h, P state) { v_h.value_ptr() = new E(static_cast<E>(state)); },
      py::detail::is_new_style_constructor(), py::name("__setstate__"), py::is_method(cls), py::arg("state"));
  for (const auto& row : W::details) {
    const std::string value_name(row.name);
    base.value(value_name.c_str(), py::cast(static_cast<E>(row.value), py::return_value_policy::copy), nullptr);
  }
}

#define ZELK_INSTANTIATE_ENUM_CLASS(E) template void register_enum_class_once<E>(py::module_&);
ZELK_PY_RECORD_ENUMS(ZELK_INSTANTIATE_ENUM_CLASS)
#undef ZELK_INSTANTIATE_ENUM_CLASS

}  // namespace zelk::pyrec

namespace zelk {

void wrap_enum_with_pybind(pybind11::module_& m) { pyrec::register_enum_class_once<FaultType>(m); }

}  // namespace zelk
