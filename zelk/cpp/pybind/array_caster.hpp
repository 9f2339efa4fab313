#pragma once
// The two fixed-size byte arrays of the records (the actuator name std::array<char, 32> and
// the encoder table std::array<uint8_t, 15>) cross to Python by value, as lists of N
// one-character items in both directions. Included by every source that converts them.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace zelk::pyarrays {

template <class A>
inline constexpr bool is_record_array_v = false;
template <std::size_t N>
inline constexpr bool is_record_array_v<std::array<char, N>> = true;
template <std::size_t N>
inline constexpr bool is_record_array_v<std::array<std::uint8_t, N>> = true;

// One element to Python: a character array gives the str of that code (Latin-1), a byte
// array a bytes object of length 1.
template <class E>
pybind11::object element_to_python(E e) {
  const auto b = static_cast<unsigned char>(e);
  PyObject* o = nullptr;
  if constexpr (std::is_same_v<E, char>) o = PyUnicode_FromOrdinal(b);
  else o = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&b), 1);
  if (o == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(o);
}

}  // namespace zelk::pyarrays

namespace pybind11::detail {

template <class E, std::size_t N>
  requires zelk::pyarrays::is_record_array_v<std::array<E, N>>
struct type_caster<std::array<E, N>> {
  using A = std::array<E, N>;
  PYBIND11_TYPE_CASTER(A, const_name("List[str[") + const_name<N>() + const_name("]]"));

  bool load(handle src, bool convert) {
    // An instance of the array's own Python class is taken as the bytes it holds; its
    // methods would need this very conversion to be read as a sequence.
    if (const auto* ti = get_type_info(typeid(A)); ti != nullptr && PyObject_TypeCheck(src.ptr(), ti->type)) {
      auto vh = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(ti);
      if (!vh || vh.value_ptr() == nullptr) return false;
      std::memcpy(value.data(), vh.value_ptr(), N);
      return true;
    }
    if (!isinstance<sequence>(src)) return false;
    const auto seq = reinterpret_borrow<sequence>(src);
    if (seq.size() != N) return false;
    A tmp{};
    for (std::size_t i = 0; i < N; ++i) {
      make_caster<char> c;
      if (!c.load(seq[i], convert)) return false;
      tmp[i] = static_cast<E>(cast_op<char>(c));  // the character rule's ValueError, at once
    }
    value = tmp;
    return true;
  }

  static handle cast(const A& a, return_value_policy, handle) {
    list l(N);
    for (std::size_t i = 0; i < N; ++i) {
      PyList_SET_ITEM(l.ptr(), static_cast<ssize_t>(i), zelk::pyarrays::element_to_python(a[i]).release().ptr());
    }
    return l.release();
  }
};

}  // namespace pybind11::detail
