#pragma once
// The Python side of record members, kept out of the records layer: per member type one
// table of operations (to and from Python, numpy field, registration of the class the type
// needs), and per record a table of its members built by walking S::for_each_descriptor.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <app_utils/reflexio.hpp>

#include <array>
#include <bitset>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "array_caster.hpp"
#include "byte_char.hpp"
#include "unit_classes.hpp"

namespace zelk::pyrec {

namespace py = pybind11;
using fields_t = std::vector<py::detail::field_descriptor>;

// Python operations of one member type, shared by every record that has such a member.
struct member_ops {
  // Makes sure the Python class the type needs exists (unit, enum, array or record class).
  void (*prepare)(py::module_& m);
  // The member's value; class-typed members under `reference` refer into the record and,
  // when `parent` is given, keep it alive. Plain values are always new objects.
  py::object (*to_python)(const void* member, py::return_value_policy policy, py::handle parent);
  // Converts with conversions allowed and stores; a refused value changes nothing.
  void (*from_python)(void* member, py::handle value);
  void (*add_field)(fields_t& fields, const char* name, std::size_t offset);
  std::size_t size;  // of the member
  bool nested;       // a record of its own: its Python object refers into the member
};

// The operations of member type `t`; every member type of the bound records has them.
const member_ops& member_ops_for(const std::type_info& t);

struct member_entry {
  const char* name;  // NUL-terminated literal of the descriptor
  std::size_t name_size;
  std::size_t offset;
  const member_ops* ops;
};

// What the record methods need of one record type S; built once by the binder of S.
struct record_info {
  const std::type_info* type = nullptr;
  const std::type_info* view_type = nullptr;
  reflexio::members_t members;
  std::span<const member_entry> table;
  std::string_view type_name;  // with namespaces, for the byte form's errors
  std::string doc;
  void* (*copy)(const void* record) = nullptr;  // new S, a copy
  std::size_t size = 0;                          // sizeof(S)
  const void* (*view_record)(const void* view) = nullptr;
  reflexio::details::mask_ref (*view_mask)(const void* view) = nullptr;
  PyObject* dtype = nullptr;  // the registered structured type, once registered
};

// Generic methods of a record class and of its field-view class (one compiled body for
// every record; the record is reached through `info`).
void add_record_methods(py::handle cls, const record_info& info);
void add_view_methods(py::handle view_cls, const record_info& info);
void add_dtype_property(py::handle cls, const record_info& info);

// Mask from a Python int: bit i excludes member i; 0 includes every member.
std::bitset<256> mask_from_python(const py::int_& mask, std::size_t member_count);

// KeyError "key '<key>' does not exist", also an IndexError so that a for loop over a
// record ends after its last member.
[[noreturn]] void throw_no_member(std::string_view key);
py::object member_key_error_type();

// pybind11's refusal of a value that does not convert.
[[noreturn]] void throw_cast_refused();

// Record-class binder: registers the class of S and its field-view class in m, once per
// process; later calls return at once. Instantiated in record_classes_*.cpp.
template <class S>
void wrap_with_pybind(py::module_& m);

// Python class of a smart enum (enum_classes.cpp) and of an array type (array_classes.cpp),
// registered once per process.
template <class E>
void register_enum_class_once(py::module_& m);
template <class A>
void register_array_class_once(py::module_& m);

}  // namespace zelk::pyrec
