// Python classes of the two record array types, and the name functions that convert
// between text and the list form of the actuator name.
#include <app_utils/fixed_size_string.hpp>
#include <app_utils/type_name.hpp>
#include <app_utils/yaml_utils.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "module_registration.hpp"
#include "record_members.hpp"

namespace zelk::pyrec {

namespace {

// The text before the first NUL (all bytes when there is none), decoded as UTF-8.
py::str name_text(const std::array<char, 32>& a) {
  std::size_t n = 0;
  while (n < a.size() && a[n] != '\0') ++n;
  PyObject* s = PyUnicode_DecodeUTF8(a.data(), static_cast<Py_ssize_t>(n), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

template <class A>
void register_array_class_once(py::module_& m) {
  static bool registered = false;
  if (registered) return;
  registered = true;  // before anything else: a failed registration is not retried

  using E = typename A::value_type;
  constexpr auto n = static_cast<std::int64_t>(std::tuple_size_v<A>);
  // The element as a method argument: a character, by the same rule as in the array.
  using element_in = std::conditional_t<std::is_same_v<E, char>, char, byte_char>;
  static const std::string name(app_utils::typeName<A>());

  py::class_<A> cls(m, name.c_str());
  cls.def(py::init<>())
      .def("__eq__", [](const A& a, const A& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const A& a, const A& b) { return a != b; }, py::is_operator())
      .def("__str__", [](const A& a) -> py::str {
        if constexpr (std::is_same_v<E, char>) return name_text(a);
        else return py::str(yaml_utils::array_to_string(a));
      })
      .def("__len__", [](const A&) { return n; })
      // Changes only the copy converted for the call, as every array argument is one.
      .def("__setitem__", [](A a, std::int64_t i, element_in v) {
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw py::index_error();
        if constexpr (std::is_same_v<E, char>) a[static_cast<std::size_t>(i)] = v;
        else a[static_cast<std::size_t>(i)] = v.value;
      })
      .def("__getitem__", [](const A& a, std::int64_t i) {
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw py::index_error();
        return pyarrays::element_to_python(a[static_cast<std::size_t>(i)]);
      });
}

template void register_array_class_once<std::array<char, 32>>(py::module_&);
template void register_array_class_once<std::array<std::uint8_t, 15>>(py::module_&);

}  // namespace zelk::pyrec

namespace zelk {

void register_name_functions(pybind11::module_& m) {
  namespace py = pybind11;
  m.def("string_to_zelk_name", [](std::string_view text) {
    std::array<char, 32> name{};
    fixed_size_string::assign(name, text);
    return name;
  });
  m.def("zelk_name_to_string", [](const std::array<char, 32>& name) { return pyrec::name_text(name); });
}

}  // namespace zelk
