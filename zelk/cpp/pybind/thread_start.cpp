// Threads a script thread starts follow the benches it follows from their start (see
// host_wait::thread_start): threading's low-level start runs in the starting thread just
// before the new thread exists (it is wrapped here for that); the new thread adopts the holds
// made for it first thing, before threading.Thread.start() returns in the starting thread.
// Only threading's own start of _thread, with threading's own bootstrap, is relied on: a start
// that other code replaced before the import, one that wraps ours (a debugger) or one straight
// through _thread starts a thread that follows from its first call.
#include <pybind11/pybind11.h>

#include <host_clock/host_wait.hpp>

#include <memory>
#include <utility>

#include "module_registration.hpp"

namespace py = pybind11;

namespace zelk {

namespace {

// The first method threading.Thread's bootstrap calls in the new thread, before it tells the
// starting thread that it runs: shadowed on the instance for that one call.
constexpr const char* first_step = "_set_ident";

struct threading_parts {
  PyObject* thread_type;      // threading.Thread
  PyObject* bootstrap;        // its _bootstrap, which Thread.start() hands to the start
  PyObject* bootstrap_inner;  // its _bootstrap_inner, which calls first_step first
};
threading_parts g_threading{};

// The bootstrap of a thread whose start hands its holds over through first_step: threading's
// own, of a Thread whose class (patched since or a subclass) runs it unchanged.
bool hands_over(PyObject* function, PyObject*& self) {
  if (!PyMethod_Check(function) || PyMethod_GET_FUNCTION(function) != g_threading.bootstrap) return false;
  self = PyMethod_GET_SELF(function);
  if (self == nullptr) return false;
  const int is_thread = PyObject_IsInstance(self, g_threading.thread_type);
  if (is_thread < 0) PyErr_Clear();
  if (is_thread != 1) return false;
  const py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return py::getattr(cls, "_bootstrap_inner", py::none()).ptr() == g_threading.bootstrap_inner;
}

// The starting thread, in threading.Thread.start(): `function` is the new thread's bootstrap,
// bound to the Thread object.
std::shared_ptr<host_wait::thread_start> thread_starts(PyObject* function) {
  PyObject* self = nullptr;
  if (!hands_over(function, self)) return nullptr;
  const py::handle thread(self);
  const py::dict own = py::reinterpret_borrow<py::dict>(thread.attr("__dict__"));
  if (own.contains(first_step)) return nullptr;  // shadowed by someone else: followed from its first call
  auto start = host_wait::thread_start::begins();
  if (!start) return nullptr;
  const py::weakref weak(thread);
  // The token lives in the shadow: a Thread object collected without its bootstrap run
  // releases the holds with it.
  own[first_step] = py::cpp_function([weak, start] {
    // First, so that the holds are settled whatever the step does; refused (the start runs
    // the bootstrap on the starting thread), they are released.
    start->started();
    const py::object t = weak();
    if (t.is_none()) return;
    if (PyObject_DelAttrString(t.ptr(), first_step) != 0) PyErr_Clear();
    t.attr(first_step)();
  });
  return start;
}

// What the wrapper relies on besides the start: the steps of threading's bootstrap.
bool bootstrap_as_known(const py::module_& threading) {
  const py::object type = threading.attr("Thread");
  for (const char* step : {first_step, "_bootstrap", "_bootstrap_inner"})
    if (!py::hasattr(type, step)) return false;
  // Kept for the process's life, as the module is.
  g_threading = {type.inc_ref().ptr(), py::object(type.attr("_bootstrap")).release().ptr(),
                 py::object(type.attr("_bootstrap_inner")).release().ptr()};
  return true;
}

}  // namespace

void register_thread_start_hook(py::module_&) {
  const py::module_ threading = py::module_::import("threading");
  const py::module_ thread = py::module_::import("_thread");
  if (!bootstrap_as_known(threading)) return;
  // threading's own name for the low-level start, by interpreter version, and _thread's.
  for (const auto& [name, own_name] : {std::pair{"_start_new_thread", "start_new_thread"},
                                       std::pair{"_start_joinable_thread", "start_joinable_thread"}}) {
    if (!py::hasattr(threading, name) || !py::hasattr(thread, own_name)) continue;
    py::object low = threading.attr(name);
    // Replaced before us (a green-thread library, a debugger): left alone.
    if (!low.is(thread.attr(own_name))) continue;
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
