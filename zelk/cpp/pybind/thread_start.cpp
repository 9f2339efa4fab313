// Threads a script thread starts follow the benches it follows from their start (see
// host_wait::thread_start): threading's low-level start runs in the starting thread just
// before the new thread exists (it is wrapped here for that); the new thread adopts the holds
// made for it first thing, before threading.Thread.start() returns in the starting thread.
#include <pybind11/pybind11.h>

#include <host_clock/host_wait.hpp>

#include <memory>

#include "module_registration.hpp"

namespace py = pybind11;

namespace zelk {

namespace {

// The first method threading.Thread's bootstrap calls in the new thread, before it tells the
// starting thread that it runs: shadowed on the instance for that one call.
constexpr const char* first_step = "_set_ident";

PyObject* g_thread_type = nullptr;  // threading.Thread

// The starting thread, in threading.Thread.start(): `function` is the new thread's bootstrap,
// bound to the Thread object.
std::shared_ptr<host_wait::thread_start> thread_starts(PyObject* function) {
  if (!PyMethod_Check(function)) return nullptr;
  PyObject* self = PyMethod_GET_SELF(function);
  if (self == nullptr || PyObject_IsInstance(self, g_thread_type) != 1) return nullptr;
  const py::handle thread(self);
  const py::dict own = py::reinterpret_borrow<py::dict>(thread.attr("__dict__"));
  if (own.contains(first_step)) return nullptr;  // shadowed by someone else: followed from its first call
  auto start = host_wait::thread_start::begins();
  if (!start) return nullptr;
  const py::weakref weak(thread);
  own[first_step] = py::cpp_function([weak, start] {
    const py::object t = weak();
    if (t.is_none()) return;
    if (PyObject_DelAttrString(t.ptr(), first_step) != 0) PyErr_Clear();
    t.attr(first_step)();
    start->started();
  });
  return start;
}

}  // namespace

void register_thread_start_hook(py::module_&) {
  const py::module_ threading = py::module_::import("threading");
  g_thread_type = py::object(threading.attr("Thread")).release().ptr();
  // threading's own name for the low-level start, by interpreter version.
  for (const char* name : {"_start_new_thread", "_start_joinable_thread"}) {
    if (!py::hasattr(threading, name)) continue;
    py::object low = threading.attr(name);
    threading.attr(name) = py::cpp_function([low](py::args args, py::kwargs kwargs) {
      std::shared_ptr<host_wait::thread_start> start;
      if (!args.empty()) {
        try {
          start = thread_starts(args[0].ptr());
        } catch (py::error_already_set&) {
        } catch (...) {
        }
        // Never stops the start: the thread then follows from its first call, as far as the
        // clocks got.
      }
      try {
        return low(*args, **kwargs);
      } catch (...) {
        if (start) start->drop();  // no thread to come (no resources for one)
        throw;
      }
    });
  }
}

}  // namespace zelk
