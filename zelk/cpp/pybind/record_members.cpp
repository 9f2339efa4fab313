// Per member type, the Python operations of record members: one instance for each member
// type of the bound records, found at registration by the type's identity.
#include "record_members.hpp"

#include <app_utils/reflexio_impl.hpp>

#include <cstring>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "record_guard.hpp"
#include "record_list.hpp"
#include "unit_classes.hpp"

namespace zelk::pyrec {

namespace {

using reflexio::member_kind;

// Class-typed values: a copy under move/copy, otherwise an object referring to the member,
// which keeps `parent` (the record's or view's Python object) alive when there is one.
template <class T>
py::object class_to_python(const T* p, py::return_value_policy policy, py::handle parent) {
  using rvp = py::return_value_policy;
  // The Python object owns this copy, so it needs no parent and stays valid after the source
  // memory is gone.
  if (policy == rvp::move || policy == rvp::copy) return py::cast(T(*p), rvp::move);
  // reference_internal ties the result to a parent and cannot work without one. With the plain
  // reference the caller has to keep the memory alive itself.
  const auto ref = parent ? rvp::reference_internal : rvp::reference;
  return py::reinterpret_steal<py::object>(py::detail::make_caster<T>::cast(p, ref, parent));
}

template <class T>
const T& load_class(py::detail::make_caster<T>& c, py::handle value) {
  // None is refused like any value that does not convert (pybind11 would load it as no
  // object and fail later with an empty message).
  if (value.is_none() || !c.load(value, true)) throw_cast_refused();
  // The reference may point into the object behind `value`, so callers copy from it at once and do
  // not keep it.
  return py::detail::cast_op<const T&>(c);
}

// One table of operations per member type. `kind` is fixed at compile time, so each function
// compiles just the branch that fits M, and a new kind needs a look at all four functions.
template <class M>
struct ops_impl {
  static constexpr member_kind kind = reflexio::detail::kind_of<M>();
  // A byte is of integer kind too, so the branches test for it before the general integer case; it
  // travels through byte_char instead of a Python int conversion.
  static constexpr bool is_byte = std::is_same_v<M, std::uint8_t>;

  // Floating, boolean and integer members match no branch, as they need no class of their own. A
  // nested record runs its own binder here; add_field later looks up that record's numpy type and
  // throws if it is not registered, so prepare has to come first.
  static void prepare(py::module_& m) {
    if constexpr (kind == member_kind::unit) register_unit_class_once<M>(m);
    else if constexpr (kind == member_kind::byte_angle) register_unit_class_once<degree_t>(m);
    else if constexpr (kind == member_kind::smart_enum) register_enum_class_once<M>(m);
    else if constexpr (kind == member_kind::name_text || kind == member_kind::byte_table)
      register_array_class_once<M>(m);
    else if constexpr (kind == member_kind::record) wrap_with_pybind<M>(m);
  }

  // `policy` and `parent` matter for the class-typed kinds; numbers and booleans become new Python
  // objects whatever is passed. A byte angle is shown to Python as its degree_t part.
  static py::object to_python(const void* member, py::return_value_policy policy, py::handle parent) {
    const M& v = *static_cast<const M*>(member);
    if constexpr (kind == member_kind::floating) return py::float_(static_cast<double>(v));
    else if constexpr (kind == member_kind::boolean) return py::bool_(v);
    else if constexpr (kind == member_kind::integer && is_byte)
      return py::reinterpret_steal<py::object>(
          py::detail::make_caster<byte_char>::cast(byte_char{v}, policy, parent));
    else if constexpr (kind == member_kind::integer) return py::int_(v);
    else if constexpr (kind == member_kind::byte_angle)
      return class_to_python<degree_t>(static_cast<const degree_t*>(&v), policy, parent);
    else if constexpr (kind == member_kind::name_text || kind == member_kind::byte_table)
      return py::reinterpret_steal<py::object>(py::detail::make_caster<M>::cast(v, policy, parent));
    else return class_to_python<M>(&v, policy, parent);
  }

  // Each branch loads the value into a caster first and writes the member last, so a refusal
  // throws while the member still has its old value.
  static void from_python(void* member, py::handle value) {
    M& dst = *static_cast<M*>(member);
    if constexpr (kind == member_kind::integer && is_byte) {
      py::detail::make_caster<byte_char> c;
      if (!c.load(value, true)) throw_cast_refused();
      dst = py::detail::cast_op<byte_char>(c).value;
    } else if constexpr (kind == member_kind::floating || kind == member_kind::boolean ||
                         kind == member_kind::integer) {
      py::detail::make_caster<M> c;
      if (!c.load(value, true)) throw_cast_refused();
      dst = py::detail::cast_op<M>(c);
    } else if constexpr (kind == member_kind::name_text || kind == member_kind::byte_table) {
      py::detail::make_caster<M> c;
      if (!c.load(value, true)) throw_cast_refused();
      dst = py::detail::cast_op<const M&>(c);
    } else if constexpr (kind == member_kind::byte_angle) {
      py::detail::make_caster<degree_t> c;
      const degree_t& v = load_class<degree_t>(c, value);
      // Assigning through degree_t replaces that part alone and leaves whatever else M stores as
      // it was.
      static_cast<degree_t&>(dst) = v;
    } else {
      py::detail::make_caster<M> c;
      const M& v = load_class<M>(c, value);
      // The value may be this very member (a nested record assigned to itself), or a record a
      // simulation guards.
      if (&v != &dst) copy_guarded(&dst, &v, sizeof(M));
    }
  }

  // Describes the member to numpy and the buffer protocol: name, offset in the record, size in
  // bytes, format string and dtype. Format and dtype must agree in each branch, since they
  // describe the same bytes.
  static void add_field(fields_t& fields, const char* name, std::size_t offset) {
    const auto off = static_cast<py::ssize_t>(offset);
    if constexpr (kind == member_kind::floating || kind == member_kind::unit ||
                  kind == member_kind::byte_angle) {
      // Units and angles appear as bare 32-bit floats over the first four bytes of the member, so
      // numpy sees the number without its Python class.
      fields.push_back({name, off, 4, "f", py::dtype::of<float>()});
    } else if constexpr (kind == member_kind::boolean || kind == member_kind::integer) {
      fields.push_back({name, off, sizeof(M), py::format_descriptor<M>::format(), py::dtype::of<M>()});
    } else if constexpr (kind == member_kind::smart_enum) {
      using P = enum_py_scalar_t<M>;
      // The field reads the enum's bytes in place as P, so a P of another size would cover the
      // wrong bytes. A FaultType byte of 0xff, for example, reads as -1 through int8_t.
      static_assert(sizeof(P) == sizeof(M));
      fields.push_back({name, off, sizeof(M), py::format_descriptor<P>::format(), py::dtype::of<P>()});
    } else if constexpr (kind == member_kind::name_text) {
      constexpr std::size_t n = std::tuple_size_v<M>;
      // A text of 16 characters gives the format "16s" and the dtype "S16".
      fields.push_back({name, off, n, std::to_string(n) + "s", py::dtype("S" + std::to_string(n))});
    } else if constexpr (kind == member_kind::byte_table) {
      constexpr std::size_t n = std::tuple_size_v<M>;
      py::list shape;
      shape.append(n);
      // A table of 8 bytes gives the format "(8)B" and a sub-array dtype of shape [8], so numpy
      // shows eight numbers and not a string.
      fields.push_back({name, off, n, "(" + std::to_string(n) + ")B",
                        py::dtype::from_args(py::make_tuple(py::dtype::of<std::uint8_t>(), shape))});
    } else {
      // A nested record: its own registered type and buffer format, looked up once.
      static const auto* info = py::detail::get_numpy_internals().get_type_info(typeid(M), true);
      // Borrowing takes a reference of its own; stealing would use up the one that numpy's type
      // registry holds.
      fields.push_back({name, off, sizeof(M), info->format_str,
                        py::reinterpret_borrow<py::dtype>(info->dtype_ptr)});
    }
  }

  static constexpr member_ops ops{&prepare, &to_python, &from_python, &add_field, sizeof(M),
                                  kind == member_kind::record};
};

using ops_map = std::unordered_map<std::type_index, const member_ops*>;

template <class S>
void collect(ops_map& map) {
  S::for_each_descriptor([&](const auto& d) {
    using M = typename std::decay_t<decltype(d)>::member_type;
    // emplace keeps an entry that is already there, so a type used by many members or records is
    // entered once.
    map.emplace(typeid(M), &ops_impl<M>::ops);
  });
}

}  // namespace

// The map is built on the first call from all bound records and not changed afterwards, so later
// lookups need no lock. A record missing from ZELK_PY_RECORDS contributes no types, and a member
// type found only there ends in the throw below.
const member_ops& member_ops_for(const std::type_info& t) {
  static const ops_map map = [] {
    ops_map m;
#define ZELK_COLLECT(S) collect<S>(m);
    ZELK_PY_RECORDS(ZELK_COLLECT)
#undef ZELK_COLLECT
    return m;
  }();
  const auto it = map.find(t);
  if (it == map.end()) ZELK_THROW("no Python conversion for member type", app_utils::parseTypeName(t.name(), false));
  return *it->second;
}

[[noreturn]] void throw_cast_refused() {
  throw py::cast_error("Unable to cast Python instance to C++ type (compile in debug mode for details)");
}

py::object member_key_error_type() {
  // Created once and kept for the life of the process.
  static PyObject* type = [] {
    // The tuple takes its own references to both base classes, and the new exception type takes
    // one to the tuple, which is why `bases` is released right after the type is made, before the
    // failure check.
    PyObject* bases = PyTuple_Pack(2, PyExc_KeyError, PyExc_IndexError);
    if (bases == nullptr) throw py::error_already_set();
    PyObject* t = PyErr_NewException("_zelk_pybind.MemberKeyError", bases, nullptr);
    Py_DECREF(bases);
    if (t == nullptr) throw py::error_already_set();
    return t;
  }();
  return py::reinterpret_borrow<py::object>(type);
}

[[noreturn]] void throw_no_member(std::string_view key) {
  const std::string text = "key '" + std::string(key) + "' does not exist";
  // error_already_set picks up the pending Python error when it is constructed, so the error has
  // to be set before the throw.
  PyErr_SetString(member_key_error_type().ptr(), text.c_str());
  throw py::error_already_set();
}

std::bitset<256> mask_from_python(const py::int_& mask, std::size_t member_count) {
  // Bits at and above member_count name no member: refused, as is a negative mask.
  const int negative = PyObject_RichCompareBool(mask.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  const auto bit_length = PyLong_AsSsize_t(mask.attr("bit_length")().ptr());
  if (bit_length < 0 && PyErr_Occurred()) throw py::error_already_set();
  // With 5 members, 31 has 5 bits and passes, while 32 has 6 bits and is refused.
  if (negative != 0 || static_cast<std::size_t>(bit_length) > member_count)
    throw py::value_error("mask must be an int from 0 to 2**" + std::to_string(member_count) + " - 1");
  std::bitset<256> bits;
  py::object rest = mask;
  const py::int_ low(0xffffffffu);
  const py::int_ shift(32);
  // A mask may be wider than any C++ integer, so it is taken 32 bits at a time. With 40 members
  // and the mask 2**33, word 0 yields 0 and word 1 yields 2, whose bit 1 sets bit 1 * 32 + 1 = 33.
  for (std::size_t word = 0; word * 32 < member_count; ++word) {
    const auto v = (rest & low).cast<std::uint32_t>();
    for (std::size_t b = 0; b < 32; ++b)
      if ((v >> b) & 1u) bits.set(word * 32 + b);
    rest = rest >> shift;
  }
  return bits;
}

}  // namespace zelk::pyrec
