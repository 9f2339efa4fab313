// Python classes of the smart enums that record members use: pybind11 enums without
// arithmetic, compared strictly (an enum value never equals a plain int), value names taken
// unchanged from the enum's list ("8", "1M" and "None" are reached through getattr).
#include <app_utils/smart_enum.hpp>

#include <cstring>
#include <string>

#include <zelk/packet_id.hpp>
#include <zelk_mc/storage/bootlink_format.hpp>

#include "byte_char.hpp"
#include "module_registration.hpp"
#include "record_list.hpp"
#include "record_members.hpp"

// Enum classes of the module that no record member uses.
#define ZELK_PY_MODULE_ENUMS(X)                                                        \
  X(ConnectionType) X(zelk::ZelkModel) X(zelk::ZelkPacketID) X(zelk::AsyncPacketHandlerVerbosityLevel) \
  X(bootlink::BootKey)

namespace zelk::pyrec {

namespace {
void* zeroed_value(std::size_t size) {
  void* p = ::operator new(size);
  std::memset(p, 0, size);
  return p;
}
// Packet ids and boot keys are bytes: one character in, a one-byte bytes object out as
// `value`. Their __int__ and __index__ still give the integer code, which pybind11's
// comparison, hashing, naming and pickling rely on.
template <class E>
struct enum_arg {
  using type = enum_py_scalar_t<E>;
  static E to_enum(type v) { return static_cast<E>(v); }
  static type from_enum(E v) { return static_cast<type>(v); }
};
template <class E>
  requires(std::is_same_v<E, zelk::ZelkPacketID> || std::is_same_v<E, bootlink::BootKey>)
struct enum_arg<E> {
  using type = byte_char;
  static E to_enum(byte_char v) { return static_cast<E>(v.value); }
  static byte_char from_enum(E v) { return byte_char{static_cast<std::uint8_t>(v)}; }
};

}  // namespace

template <class E>
void register_enum_class_once(py::module_& m) {
  static bool registered = false;
  if (registered) return;
  registered = true;  // before anything else: a failed registration is not retried

  using W = enumatic::wrapper_t<E>;
  using P = typename enum_arg<E>::type;
  using I = enum_py_scalar_t<E>;
  static const std::string name(W::short_name);
  py::class_<E> cls(m, name.c_str());
  // An object made without __init__ reads as value 0, not as whatever memory held.
  py::detail::get_type_info(typeid(E))->operator_new = &zeroed_value;
  py::detail::enum_base base(cls, m);
  base.init(/*is_arithmetic=*/false, /*is_convertible=*/false);
  cls.def(py::init([](P v) { return enum_arg<E>::to_enum(v); }), py::arg("value"));
  cls.def_property_readonly("value", [](E v) { return enum_arg<E>::from_enum(v); });
  cls.def("__int__", [](E v) { return static_cast<I>(v); });
  cls.def("__index__", [](E v) { return static_cast<I>(v); });
  cls.attr("__setstate__") = py::cpp_function(
      [](py::detail::value_and_holder& v_h, P state) { v_h.value_ptr() = new E(enum_arg<E>::to_enum(state)); },
      py::detail::is_new_style_constructor(), py::name("__setstate__"), py::is_method(cls), py::arg("state"));
  // Pickled as a call of the class with the value, for every protocol: the default
  // reduction of protocols 0 and 1 would construct a bare pybind11 object and abort.
  cls.def("__reduce__", [](py::handle self) {
    return py::make_tuple(py::type::handle_of(self), py::make_tuple(self.attr("value")));
  });
  for (const auto& row : W::details) {
    const std::string value_name(row.name);
    base.value(value_name.c_str(), py::cast(static_cast<E>(row.value), py::return_value_policy::copy), nullptr);
  }
}

#define ZELK_INSTANTIATE_ENUM_CLASS(E) template void register_enum_class_once<E>(py::module_&);
ZELK_PY_RECORD_ENUMS(ZELK_INSTANTIATE_ENUM_CLASS)
ZELK_PY_MODULE_ENUMS(ZELK_INSTANTIATE_ENUM_CLASS)
#undef ZELK_INSTANTIATE_ENUM_CLASS

}  // namespace zelk::pyrec

namespace zelk {

template <class W>
void wrap_enum_with_pybind(pybind11::module_& m) {
  pyrec::register_enum_class_once<typename W::EnumType>(m);
}

#define ZELK_INSTANTIATE_WRAP(E) template void wrap_enum_with_pybind<enumatic::wrapper_t<E>>(pybind11::module_&);
ZELK_PY_RECORD_ENUMS(ZELK_INSTANTIATE_WRAP)
ZELK_PY_MODULE_ENUMS(ZELK_INSTANTIATE_WRAP)
#undef ZELK_INSTANTIATE_WRAP

}  // namespace zelk
