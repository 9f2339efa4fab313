#pragma once
// Definition of the record-class binder; included only by record_classes_*.cpp, which
// instantiate it once per record.
#include <app_utils/exception.hpp>
#include <app_utils/reflexio_impl.hpp>
#include <app_utils/reflexio_view.hpp>
#include <app_utils/type_name.hpp>

#include <array>
#include <cstring>
#include <string>

#include "record_guard.hpp"
#include "record_members.hpp"
#include "unit_classes.hpp"

namespace zelk::pyrec {

template <class M, class S>
M& member_at(S& s, std::size_t offset) {
  return *reinterpret_cast<M*>(reinterpret_cast<char*>(&s) + offset);
}
template <class M, class S>
const M& member_at(const S& s, std::size_t offset) {
  return *reinterpret_cast<const M*>(reinterpret_cast<const char*>(&s) + offset);
}

// The property of one member: getter and setter specialised for (S, M), each holding the
// member's offset, so an access is one conversion and one copy (through the record's guard
// when a simulation guards it). Unit values and byte angles read as new copies; nested
// records and enums as objects referring into the record that keep it alive.
template <class S, class M>
void define_property(py::class_<S>& cls, const char* name, std::size_t off) {
  using reflexio::member_kind;
  constexpr member_kind kind = reflexio::detail::kind_of<M>();
  using rvp = py::return_value_policy;
  const auto get = [off](const S& s) -> M { return read_guarded(member_at<M>(s, off)); };
  const auto set = [off](S& s, const M& v) { write_guarded(member_at<M>(s, off), v); };
  if constexpr (kind == member_kind::unit) {
    cls.def_property(name, get, set, rvp::copy);
  } else if constexpr (kind == member_kind::byte_angle) {
    cls.def_property(
        name, [off](const S& s) -> degree_t { return read_guarded(member_at<M>(s, off)); },
        [off](S& s, const degree_t& v) {
          M m = read_guarded(member_at<M>(s, off));
          static_cast<degree_t&>(m) = v;
          write_guarded(member_at<M>(s, off), m);
        },
        rvp::copy);
  } else if constexpr (kind == member_kind::record) {
    cls.def_property(
        name, [off](S& s) -> M& { return member_at<M>(s, off); }, set, rvp::reference_internal);
  } else if constexpr (kind == member_kind::smart_enum) {
    cls.def_property(
        name, [off](S& s) -> M& { return member_at<M>(s, off); }, set, rvp::reference_internal);
  } else if constexpr (std::is_same_v<M, std::uint8_t>) {
    cls.def_property(
        name, [off](const S& s) { return byte_char{read_guarded(member_at<M>(s, off))}; },
        [off](S& s, byte_char v) { write_guarded(member_at<M>(s, off), v.value); }, rvp::reference_internal);
  } else if constexpr (kind == member_kind::name_text || kind == member_kind::byte_table) {
    cls.def_property(name, get, set, rvp::reference_internal);
  } else {
    cls.def_property(
        name, get, [off](S& s, M v) { write_guarded(member_at<M>(s, off), v); }, rvp::reference_internal);
  }
}

// A numpy item whose type numpy finds equivalent to S's registered type is taken in place.
template <class S>
bool direct_converter(PyObject* obj, void*& value) {
  auto& api = py::detail::npy_api::get();
  if (!PyObject_TypeCheck(obj, api.PyVoidArrType_Type_)) return false;
  static PyObject* const dtype = py::detail::get_numpy_internals().get_type_info(typeid(S), true)->dtype_ptr;
  if (auto descr = py::reinterpret_steal<py::object>(api.PyArray_DescrFromScalar_(obj))) {
    if (api.PyArray_EquivTypes_(dtype, descr.ptr())) {
      value = reinterpret_cast<py::detail::PyVoidScalarObject_Proxy*>(obj)->obval;
      return true;
    }
  }
  return false;
}

template <class S>
record_info& record_info_of() {
  static record_info info;
  return info;
}

template <class S>
void wrap_with_pybind(py::module_& m) {
  static bool registered = false;
  if (registered) return;
  registered = true;  // before anything else: a failed registration is not retried

  static_assert(std::is_trivially_copyable_v<S>, "records cross as bytes (copies, guarded views)");
  using view_t = reflexio::reflexio_fat_view<S>;
  constexpr std::size_t n = S::member_count;
  static std::array<member_entry, n> table{};
  static const std::string class_name(app_utils::typeName<S>(true));
  static const std::string view_class_name = class_name + "_fview";

  record_info& info = record_info_of<S>();
  info.type = &typeid(S);
  info.view_type = &typeid(view_t);
  info.members = S::members();
  info.table = table;
  info.type_name = app_utils::typeName<S>();
  info.doc = reflexio::details::get_docstring(S::members());
  info.copy = [](const void* r) -> void* {
    auto* s = new S();
    copy_guarded(s, r, sizeof(S));
    return s;
  };
  info.size = sizeof(S);
  info.view_record = [](const void* v) -> const void* { return static_cast<const view_t*>(v)->object; };
  info.view_mask = [](const void* v) { return reflexio::details::mask_ref(static_cast<const view_t*>(v)->mask); };

  py::class_<S> cls(m, class_name.c_str());
  cls.def(py::init<>());
  // What pybind11 allocates for an object made without __init__ is a default record, not
  // uninitialised memory (a view's record pointer would point anywhere).
  py::detail::get_type_info(typeid(S))->operator_new = [](std::size_t) -> void* { return new S(); };
  add_record_methods(cls, info);

  // Each member's type class first (its signature names it), then the property.
  std::size_t i = 0;
  S::for_each_descriptor([&](const auto& d) {
    using M = typename std::decay_t<decltype(d)>::member_type;
    const member_ops& ops = member_ops_for(typeid(M));
    table[i++] = {d.name().data(), d.name().size(), d.offset(), &ops};
    ops.prepare(m);
    define_property<S, M>(cls, d.name().data(), d.offset());
  });

  fields_t fields;
  for (const auto& e : table) e.ops->add_field(fields, e.name, e.offset);
  if (fields.size() != n) ZELK_THROW("should never hit that line unless all member variables can be registered");
  py::detail::register_structured_dtype(std::move(fields), typeid(S), sizeof(S), &direct_converter<S>);
  info.dtype = py::detail::get_numpy_internals().get_type_info(typeid(S), true)->dtype_ptr;
  add_dtype_property(cls, info);

  py::class_<view_t> view_cls(m, view_class_name.c_str(), py::dynamic_attr());
  py::detail::get_type_info(typeid(view_t))->operator_new = [](std::size_t) -> void* { return new view_t(); };
  add_view_methods(view_cls, info);
}

}  // namespace zelk::pyrec

#define ZELK_INSTANTIATE_RECORD_BINDER(S) template void zelk::pyrec::wrap_with_pybind<S>(pybind11::module_&);
