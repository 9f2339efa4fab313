// The methods every record class and every field-view class share. They take the object as
// a plain handle and reach the record through its record_info, so one compiled body serves
// all records; only construction and the member properties are compiled per record.
#include <app_utils/reflexio.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record_guard.hpp"
#include "record_members.hpp"

namespace zelk::pyrec {

namespace {

using rvp = py::return_value_policy;

// The record held by `obj`, or null when obj is not an object of the class (or of an
// equivalent numpy item when `convert`) or holds no record.
void* try_record(const std::type_info& type, py::handle obj, bool convert) {
  // An object made by __new__ alone holds nothing; pybind11 would allocate its value on
  // the spot, uninitialised.
  const auto* ti = py::detail::get_type_info(type);
  // The type check has to come first: the cast to pybind11's instance layout is valid only for
  // objects of this class, and `obj` may be anything, such as a numpy item.
  if (ti != nullptr && PyObject_TypeCheck(obj.ptr(), ti->type) &&
      reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder(ti).value_ptr() == nullptr)
    return nullptr;
  // With `convert`, the pointer may lead to a temporary that pybind11 keeps just for the running
  // bound call, so it must not be stored beyond that call.
  py::detail::type_caster_generic c(type);
  if (!c.load(obj, convert)) return nullptr;
  return c.value;
}

[[noreturn]] void throw_incompatible(const char* what) {
  throw py::type_error(std::string("incompatible function arguments: ") + what);
}

void* self_record(const record_info& info, py::handle self) {
  // No conversion for self: a write would land in a converted temporary and be lost.
  void* p = try_record(*info.type, self, false);
  if (p == nullptr) throw_incompatible("self is not a constructed record of this class");
  return p;
}

void* other_record(const record_info& info, py::handle other) {
  // Conversion is fine here because the other record is only read.
  void* p = try_record(*info.type, other, true);
  if (p == nullptr) throw_incompatible("the other argument is not a record of this class");
  return p;
}

void* self_view(const record_info& info, py::handle self) {
  void* p = try_record(*info.view_type, self, false);
  if (p == nullptr) throw_incompatible("self is not a constructed view of this class");
  return p;
}

// A new Python object owning `record` (allocated as the record type).
py::object own_record(const record_info& info, void* record) {
  const auto* ti = py::detail::get_type_info(*info.type, true);
  // Python takes over the allocation, so `record` must be a fresh object that nobody else deletes,
  // such as the result of info.copy. No copy or move constructor is passed because taking
  // ownership uses neither.
  py::handle h = py::detail::type_caster_generic::cast(record, rvp::take_ownership, py::handle(), ti,
                                                       nullptr, nullptr, nullptr);
  if (!h) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(h);
}

// The position in the table is also the bit number in `stale`, so table and mask must keep the
// same member order. A stale member counts as missing and raises the same key error as an unknown
// name.
const member_entry* find_by_name(const record_info& info, std::string_view key,
                                 const reflexio::details::mask_ref& stale) {
  for (std::size_t i = 0; i < info.table.size(); ++i) {
    const auto& e = info.table[i];
    if (e.name_size == key.size() && !stale(i) && std::string_view(e.name, e.name_size) == key) return &e;
  }
  throw_no_member(key);
}

const member_entry& find_by_index(const record_info& info, std::size_t index) {
  // With 5 members the last valid index is 4; index 5 throws with the key '5'.
  if (index >= info.table.size()) throw_no_member(std::to_string(index));
  return info.table[index];
}

// Bytes of a record or member, suitably aligned for any of them.
class bytes_t {
 public:
  // Rounds up to whole max_align_t units: if one is 32 bytes, 40 bytes need (40 + 31) / 32 = 2
  // units. The memory starts uninitialised, so users fill it from a record or member before
  // reading it.
  explicit bytes_t(std::size_t size)
      : m_words(new std::max_align_t[(size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]) {}
  // Const covers the holder and not its bytes: a const bytes_t still hands out writable memory,
  // which set_member and deserialize rely on.
  void* get() const { return m_words.get(); }

 private:
  std::unique_ptr<std::max_align_t[]> m_words;
};

// A record as the methods read it: one that a simulation guards is first copied where its
// owner allows it.
class readable_t {
 public:
  // An unguarded record is read in place without a copy, so get() is valid only while both the
  // record and this object live.
  readable_t(const record_info& info, const void* record) : m_record(record) {
    if (!is_guarded(record)) return;
    m_copy.emplace(info.size);
    copy_guarded(m_copy->get(), record, info.size);
    m_record = m_copy->get();
  }
  const void* get() const { return m_record; }

 private:
  const void* m_record;
  std::optional<bytes_t> m_copy;
};

py::object get_member(const member_entry& e, const void* record, py::handle owner) {
  const char* m = static_cast<const char*>(record) + e.offset;
  // A nested record comes back as an object of its own referring into the record (guarded as
  // the record is); a member of a guarded record as a copy, read through the guard.
  if (e.ops->nested || !is_guarded(m)) return e.ops->to_python(m, rvp::reference, owner);
  const bytes_t copy(e.ops->size);
  copy_guarded(copy.get(), m, e.ops->size);
  // The local copy ends with this function, so the copy policy makes the Python value own its
  // data, and no owner has to be kept alive.
  return e.ops->to_python(copy.get(), rvp::copy, py::handle());
}

void set_member(const member_entry& e, void* record, py::handle value) {
  char* m = static_cast<char*>(record) + e.offset;
  if (!is_guarded(m)) {
    e.ops->from_python(m, value);
    return;
  }
  // Converted with the interpreter lock held, then stored through the guard (starting from the
  // member's value: a byte angle sets only its angle).
  const bytes_t copy(e.ops->size);
  copy_guarded(copy.get(), m, e.ops->size);
  // A refused value throws here, before anything is stored, so the guarded member is not touched.
  e.ops->from_python(copy.get(), value);
  copy_guarded(m, copy.get(), e.ops->size);
}

py::list names(const std::vector<std::string_view>& v) {
  py::list l;
  // The size is passed along because a string_view need not end in a NUL.
  for (auto n : v) l.append(py::str(n.data(), n.size()));
  return l;
}

const auto no_skip = [](std::size_t) { return false; };

template <class F, class... Extra>
void def(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  // The sibling is whatever already stands under this name, so a second definition joins the first
  // as an overload instead of replacing it. __getitem__ and __setitem__ depend on this for their
  // text and index forms.
  py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls),
                      py::sibling(py::getattr(cls, name, py::none())), extra...);
  py::detail::add_class_method(cls, name, cf);
}

template <class F>
void def_static_property(py::object& cls, const char* name, F&& getter) {
  // The getter receives the class, not an object, because pybind11's static property also answers
  // when read on the class itself.
  py::cpp_function fget(std::forward<F>(getter), rvp::reference);
  py::handle prop_type(reinterpret_cast<PyObject*>(py::detail::get_internals().static_property_type));
  cls.attr(name) = prop_type(fget, py::none(), py::none(), "");
}

}  // namespace

void add_record_methods(py::handle cls_handle, const record_info& info) {
  auto cls = py::reinterpret_borrow<py::object>(cls_handle);
  // The lambdas below capture only this pointer, so `info` must stay at its address for as long as
  // the class exists.
  const record_info* ri = &info;

  def_static_property(cls, "__doc__", [ri](const py::object&) { return ri->doc; });
  // copy.deepcopy passes its memo dictionary, which is accepted and not used.
  def(cls, "__deepcopy__", [ri](py::handle self, const py::dict&) {
    return own_record(*ri, ri->copy(self_record(*ri, self)));
  });
  def(cls, "__eq__", [ri](py::handle self, py::handle other) -> py::object {
    void* b = try_record(*ri->type, other, true);
    // NotImplemented lets Python try the other operand and then fall back to identity, so
    // comparing a record with an unrelated object gives False instead of an error.
    if (b == nullptr) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const readable_t x(*ri, self_record(*ri, self)), y(*ri, b);
    return py::bool_(!reflexio::details::differs(x.get(), y.get(), ri->members));
  }, py::is_operator());
  def(cls, "__ne__", [ri](py::handle self, py::handle other) -> py::object {
    void* b = try_record(*ri->type, other, true);
    if (b == nullptr) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const readable_t x(*ri, self_record(*ri, self)), y(*ri, b);
    return py::bool_(reflexio::details::differs(x.get(), y.get(), ri->members));
  }, py::is_operator());
  def(cls, "__str__", [ri](py::handle self) {
    const readable_t r(*ri, self_record(*ri, self));
    return py::str(reflexio::details::to_yaml_string(r.get(), ri->members, {}));
  });
  def(cls, "as_dict", [ri](py::handle self) {
    const void* r = self_record(*ri, self);
    py::dict d;
    // Nested records in the dict refer into this record and keep it alive, so a change made
    // through them shows up here; numbers and booleans are independent values.
    for (const auto& e : ri->table) d[py::str(e.name, e.name_size)] = get_member(e, r, self);
    return d;
  });
  def(cls, "__len__", [ri](py::handle) { return ri->table.size(); });
  // An int does not convert to a string_view, so pybind11 moves on to the index overload below.
  def(cls, "__getitem__", [ri](py::handle self, std::string_view key) {
    const void* r = self_record(*ri, self);
    return get_member(*find_by_name(*ri, key, {}), r, self);
  });
  def(cls, "__setitem__", [ri](py::handle self, std::string_view key, const py::object& value) {
    void* r = self_record(*ri, self);
    set_member(*find_by_name(*ri, key, {}), r, value);
  });
  def(cls, "__getitem__", [ri](py::handle self, std::size_t index) {
    const void* r = self_record(*ri, self);
    return get_member(find_by_index(*ri, index), r, self);
  });
  def(cls, "__setitem__", [ri](py::handle self, std::size_t index, const py::object& value) {
    void* r = self_record(*ri, self);
    set_member(find_by_index(*ri, index), r, value);
  });
  // The size follows from the member list alone, so no object is needed. It is wrapped by hand
  // because def would make it a method that expects self.
  cls.attr("get_serial_size") = py::staticmethod(py::cpp_function(
      [ri]() { return reflexio::details::serial_size(ri->members, {}); }, py::name("get_serial_size"),
      py::scope(cls)));
  def(cls, "deserialize", [ri](py::handle self, const py::bytes& data) {
    void* r = self_record(*ri, self);
    const std::string copy(data);
    const auto* p = reinterpret_cast<const std::byte*>(copy.data());
    if (!is_guarded(r)) return reflexio::details::from_bytes({p, copy.size()}, r, ri->members, {}, ri->type_name);
    // A guarded record takes the whole result through its guard, or nothing when it fails.
    const bytes_t record(ri->size);
    // The buffer has to hold the present content first, since the whole record is written back and
    // any member that from_bytes leaves alone must keep its value.
    copy_guarded(record.get(), r, ri->size);
    auto read = reflexio::details::from_bytes({p, copy.size()}, record.get(), ri->members, {}, ri->type_name);
    copy_guarded(r, record.get(), ri->size);
    return read;
  });
  def(cls, "serialize", [ri](py::handle self) {
    // One readable_t covers the whole call, so a guarded record is copied once and all members are
    // written from that same copy.
    const readable_t readable(*ri, self_record(*ri, self));
    const void* r = readable.get();
    // The size is computed from the same member list and empty mask as the write below; the two
    // calls must stay in step or the write would not fit the string.
    std::string out(reflexio::details::serial_size(ri->members, {}), '\0');
    reflexio::details::write_members(reinterpret_cast<std::byte*>(out.data()), r, ri->members, {});
    return py::bytes(out);
  });
  def(cls, "non_default_values", [ri](py::handle self, const py::int_& mask) {
    // The mask is checked before the record is read. A mask of 5, binary 101, leaves out members 0
    // and 2.
    const auto bits = mask_from_python(mask, ri->table.size());
    const readable_t r(*ri, self_record(*ri, self));
    return names(reflexio::details::non_default_values(r.get(), ri->members, bits));
  }, py::arg("mask") = py::int_(0));
  def(cls, "has_all_default_values", [ri](py::handle self, const py::int_& mask) {
    const auto bits = mask_from_python(mask, ri->table.size());
    const readable_t r(*ri, self_record(*ri, self));
    return reflexio::details::has_all_default_values(r.get(), ri->members, bits);
  }, py::arg("mask") = py::int_(0));
  def(cls, "differing_members", [ri](py::handle self, py::handle other) {
    // Unlike ==, this raises a type error when the other argument is not a record of the class.
    const readable_t a(*ri, self_record(*ri, self)), b(*ri, other_record(*ri, other));
    py::list l;
    for (const auto* d : ri->members)
      if (d->differs(a.get(), b.get())) l.append(py::str(d->name().data(), d->name().size()));
    return l;
  });
  def(cls, "differences", [ri](py::handle self, py::handle other) {
    const readable_t a(*ri, self_record(*ri, self)), b(*ri, other_record(*ri, other));
    return py::str(reflexio::details::differences(a.get(), b.get(), ri->members, no_skip));
  });
}

void add_dtype_property(py::handle cls_handle, const record_info& info) {
  auto cls = py::reinterpret_borrow<py::object>(cls_handle);
  const record_info* ri = &info;
  def_static_property(cls, "dtype", [ri](const py::object&) {
    // The pointer is read at each access and not when the property is added, so the dtype may be
    // registered later, but before anyone reads the property.
    return py::reinterpret_borrow<py::dtype>(ri->dtype);
  });
}

void add_view_methods(py::handle cls_handle, const record_info& info) {
  auto cls = py::reinterpret_borrow<py::object>(cls_handle);
  const record_info* ri = &info;

  def_static_property(cls, "__doc__", [ri](const py::object&) { return ri->doc; });
  def(cls, "__str__", [ri](py::handle self) {
    const void* v = self_view(*ri, self);
    return py::str(reflexio::details::to_yaml_string(ri->view_record(v), ri->members, ri->view_mask(v)));
  });
  def(cls, "object", [ri](py::handle self) {
    // The mask plays no part here: the new record is a copy of the whole one, stale members
    // included, and is independent of the view.
    return own_record(*ri, ri->copy(ri->view_record(self_view(*ri, self))));
  });
  def(cls, "__len__", [ri](py::handle self) {
    const void* v = self_view(*ri, self);
    const auto stale = ri->view_mask(v);
    std::size_t n = 0;
    // With 10 members of which 3 are stale, the length is 7.
    for (std::size_t i = 0; i < ri->table.size(); ++i) n += stale(i) ? 0 : 1;
    return n;
  }, "return the number of populated (non-stale) fields");
  // Values that refer into the view's record keep the view alive.
  def(cls, "__getitem__", [ri](py::handle self, std::string_view key) {
    const void* v = self_view(*ri, self);
    // The owner passed on is the view, not the record, so a nested value keeps the view alive and
    // through it the memory it refers to.
    return get_member(*find_by_name(*ri, key, ri->view_mask(v)), ri->view_record(v), self);
  });
  def(cls, "__setitem__", [ri](py::handle self, std::string_view key, const py::object& value) {
    const void* v = self_view(*ri, self);
    // view_record returns a const pointer because the reading methods share it; the write goes to
    // the viewed record itself, not to a copy. The name lookup runs with the view's mask, so a
    // stale member cannot be set.
    set_member(*find_by_name(*ri, key, ri->view_mask(v)), const_cast<void*>(ri->view_record(v)), value);
  });
}

}  // namespace zelk::pyrec
