// Future classes of the client's asynchronous calls, the conversion of state views and the
// Python class of the sample ring.
#include "client_futures.hpp"

#include <pybind11/stl.h>

#include <app_utils/circular_vector.hpp>
#include <app_utils/reflexio_impl.hpp>
#include <app_utils/type_name.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "module_registration.hpp"
#include "record_members.hpp"

namespace zelk::pyasync {

namespace {

// Name, offset and Python conversion of each feed_state_t member, in member order.
struct state_member {
  const char* name;
  std::size_t offset;
  const pyrec::member_ops* ops;
};

// The table is built on the first call and kept for the life of the process. Entry i belongs to
// the i-th descriptor, and state_view_to_python uses the same i as the bit number in a view's
// mask, so the order must stay that of for_each_descriptor.
const std::array<state_member, feed_state_t::member_count>& state_members() {
  static const auto table = [] {
    std::array<state_member, feed_state_t::member_count> t{};
    std::size_t i = 0;
    feed_state_t::for_each_descriptor([&](const auto& d) {
      using M = typename std::decay_t<decltype(d)>::member_type;
      t[i++] = {d.name().data(), d.offset(), &pyrec::member_ops_for(typeid(M))};
    });
    return t;
  }();
  return table;
}

// The holder is a shared_ptr because to_python hands futures over with an unlocked_deleter; when
// Python drops the last reference, that deleter ends the task.
template <class T>
void register_future_class(py::module_& m) {
  static const std::string name(app_utils::typeName<std::future<T>>());
  py::class_<task_future<T>, std::shared_ptr<task_future<T>>> cls(m, name.c_str());
  if constexpr (std::is_same_v<T, state_view_t>) {
    cls.def("get", [](task_future<T>& f) {
      // Only the wait runs without the interpreter lock. The view is turned into Python objects
      // after the lambda has returned, when the lock is held again.
      T view = pylock::without_lock([&] { return f.take(); });
      return state_view_to_python(std::move(view));
    });
  } else {
    // A list of new mc_sample_t objects.
    cls.def("get", [](task_future<T>& f) { return pylock::without_lock([&] { return f.take(); }); });
  }
}

using ring_t = circular_vector_t<mc_sample_t>;

// Logical position of a Python index; IndexError (empty text) outside the ring.
std::size_t ring_position(const ring_t& ring, std::int64_t i) {
  const auto n = static_cast<std::int64_t>(ring.size());
  // Negative indices count from the end: with 5 samples, -2 becomes 3, while -6 becomes -1 and is
  // refused below. The class defines no __iter__, so a Python for loop over the ring also relies
  // on the IndexError at i == n to stop.
  if (i < 0) i += n;
  if (n == 0 || i < 0 || i >= n) throw py::index_error();
  return static_cast<std::size_t>(i);
}

void register_sample_ring(py::module_& m) {
  static bool registered = false;
  if (registered) return;
  registered = true;  // before anything else: a failed registration is not retried
  static const std::string name(app_utils::typeName<ring_t>());
  py::class_<ring_t>(m, name.c_str())
      .def(py::init<>())
      .def("__eq__", [](const ring_t& a, const ring_t& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const ring_t& a, const ring_t& b) { return !(a == b); }, py::is_operator())
      .def("__str__", [](const ring_t& ring) {
        std::string text = "[";
        for (std::size_t i = 0; i < ring.size(); ++i) {
          if (i > 0) text += ", ";
          text += reflexio::to_yaml_string(ring[i]);
        }
        return text + "]";
      })
      .def("__len__", [](const ring_t& ring) { return ring.size(); })
      .def("__getitem__", [](const ring_t& ring, std::int64_t i) { return ring[ring_position(ring, i)]; })
      .def("__setitem__", [](ring_t& ring, std::int64_t i, const mc_sample_t& value) {
        // A bad index throws before anything is written; a good one overwrites a sample in place,
        // so the length stays the same.
        ring[ring_position(ring, i)] = value;
      });
}

}  // namespace

py::object state_view_to_python(state_view_t&& view) {
  py::object obj = py::cast(std::move(view), py::return_value_policy::move);
  // Read from the view now held by the Python object, since the parameter has been moved from.
  const auto& v = obj.cast<const state_view_t&>();
  const auto* record = reinterpret_cast<const char*>(v.object);
  const auto& members = state_members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A set bit marks a member that is absent from the view; it gets no attribute here.
    if (v.mask.test(i)) continue;
    const state_member& s = members[i];
    py::object value = s.ops->to_python(record + s.offset, py::return_value_policy::copy, py::handle());
    // The call takes its own reference to the value and leaves a Python error set on failure,
    // which the exception carries on.
    if (PyObject_SetAttrString(obj.ptr(), s.name, value.ptr()) != 0) throw py::error_already_set();
  }
  return obj;
}

void register_classes(py::module_& m) {
  register_future_class<state_view_t>(m);
  register_future_class<samples_t>(m);
  register_sample_ring(m);
}

}  // namespace zelk::pyasync

namespace zelk {
void register_client_futures(pybind11::module_& m) { pyasync::register_classes(m); }
}  // namespace zelk
