// _zelk_test_module: what the tests of the module definition need and no public call gives
// yet: the system's exceptions thrown on demand, value objects made natively, and a native
// thread that calls Python, stopped at exit like a hub's threads; a simulation stopped on demand.
#include <pybind11/pybind11.h>

#include <app_utils/circular_vector.hpp>
#include <app_utils/exception.hpp>
#include <mock/simulation_controller.hpp>
#include <serial/list_ports.hpp>
#include <serial/serial.hpp>
#include <zelk_comm/packet_handler.hpp>
#include <host_clock/time_source.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <app_utils/reflexio_impl.hpp>

#include "client_futures.hpp"
#include <app_utils/process_end.hpp>
#include "python_lock.hpp"

namespace py = pybind11;
using namespace zelk;

namespace {

[[noreturn]] void raise_error(const std::string& kind, const std::string& text) {
  if (kind == "timeout") ZELK_THROW_AS(TimeoutException, text);
  if (kind == "app") ZELK_THROW(text);
  if (kind == "serial") throw serial::SerialException(text);
  if (kind == "io") throw serial::IOException(text);
  if (kind == "not_open") throw serial::PortNotOpenedException(text);
  if (kind == "out_of_range") throw std::out_of_range(text);
  if (kind == "invalid_argument") throw std::invalid_argument(text);
  throw std::logic_error("unknown kind " + kind);
}

// Calls its callback with a rising count every millisecond on its own thread.
class ticker {
 public:
  // As a simulation, the interpreter's exit hook stops it with the benches; as a link (to a real
  // device) the end stops it once the interpreter has finalised.
  ticker(pylock::callable<void(int)> cb, std::string stop_marker, bool as_simulation)
      : cb_(std::move(cb)), stop_marker_(std::move(stop_marker)),
        runner_(this, as_simulation ? &stop_as_simulation : &stop_as_link) {
    thread_ = std::thread([this] { run(); });
    runner_.enlist();
  }
  ~ticker() {
    runner_.retire();
    stop();
  }
  // Joins the thread; then, when a marker path was given, writes the time into that file (a
  // stop at exit leaves no other trace).
  void stop() {
    stop_ = true;
    if (!thread_.joinable()) return;
    thread_.join();
    if (!stop_marker_.empty())
      std::ofstream(stop_marker_) << std::chrono::steady_clock::now().time_since_epoch().count() << "\n";
  }
  int ticks() const { return ticks_; }

 private:
  void run() {
    while (!stop_) {
      try {
        cb_(ticks_++);
      } catch (const py::error_already_set&) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static void stop_as_simulation(void* self, bool) { static_cast<ticker*>(self)->stop(); }
  static void stop_as_link(void* self, bool whole) {
    if (whole) static_cast<ticker*>(self)->stop();
  }
  pylock::callable<void(int)> cb_;
  std::string stop_marker_;
  app_utils::process_end::runner runner_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ticks_{0};
  std::thread thread_;
};

// Stands for the client an asynchronous task uses: counts how many are alive.
struct task_owner {
  static inline std::atomic<int> alive{0};
  task_owner() { ++alive; }
  ~task_owner() { --alive; }
};

// A feed state view with the client's default populated members.
pyasync::state_view_t default_state_view(float speed) {
  pyasync::state_view_t view;
  view.mask.set();
  for (const char* name : {"board_temp", "input_current", "dutycycle", "speed", "input_voltage", "fault",
                           "position", "input_power", "timestamp"}) {
    std::size_t i = 0;
    feed_state_t::for_each_descriptor([&](const auto& d) {
      if (d.name() == name) view.mask.reset(i);
      ++i;
    });
  }
  view.record.speed = rpm_t(speed);
  view.record.timestamp = 1234;
  return view;
}

// A task that sleeps, checks that its owner still lives and delivers (or throws `error`).
template <class T>
std::shared_ptr<pyasync::task_future<T>> start_task(double seconds, std::string error, T value) {
  auto owner = std::make_shared<task_owner>();
  return pyasync::start<T>(owner, [o = owner.get(), seconds, error, value] {
    (void)o;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (task_owner::alive.load() <= 0) throw std::logic_error("owner gone under the task");
    if (!error.empty()) ZELK_THROW(error);
    return value;
  });
}

}  // namespace

PYBIND11_MODULE(_zelk_test_module, m) {
  py::module_::import("_zelk_pybind");
  // This module carries a copy of the libraries of its own: its runners (the tickers) end in the
  // two stages _zelk_pybind's end has, the benches at its exit hook, the rest once the
  // interpreter has finalised.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    pylock::without_lock([] {
      app_utils::process_end::begin(app_utils::process_end::stage::benches_ended);
      app_utils::process_end::stop_runners(false);
    });
  }));
  Py_AtExit(&app_utils::process_end::finish);
  m.def("raise_error", &raise_error);
  m.def("make_stats", [] {
    PacketHandler::rx_tx_stats_t s;
    s.rx_max_write_pos = 1, s.num_resets_on_timeout = 2, s.num_out_of_space = 3;
    s.num_tx_packets = 4, s.num_rx_packets = 5, s.invalid_count = 6;
    return s;
  });
  m.def("make_port_info", [](std::string port, std::string description, std::string hwid) {
    return std::make_shared<serial::PortInfo>(serial::PortInfo{port, description, hwid});
  });
  m.def("make_time_source", [] { return std::make_shared<TimeSource>(); });
  // Scripts see a simulation stop only when its firmware fails or its last owner goes.
  m.def("stop_simulation", [](SimulationController& sim) { sim.stop(); }, pylock::blocking());
  m.def("state_future", [](double seconds, std::string error, float speed) {
    return start_task(seconds, std::move(error), default_state_view(speed));
  }, py::arg("seconds"), py::arg("error") = "", py::arg("speed") = 0.0f);
  m.def("samples_future", [](double seconds, std::string error, int n) {
    std::vector<mc_sample_t> samples(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) samples[static_cast<std::size_t>(i)].phase_current_U = ampere_t(float(i));
    return start_task(seconds, std::move(error), std::move(samples));
  }, py::arg("seconds"), py::arg("error") = "", py::arg("n") = 3);
  m.def("task_owners_alive", [] { return task_owner::alive.load(); });
  m.def("sample_ring", [](std::size_t capacity, int n) {
    circular_vector_t<mc_sample_t> ring(capacity);
    for (int i = 0; i < n; ++i) ring.emplace_back().phase_current_U = ampere_t(float(i));
    return ring;
  });
  py::class_<ticker, std::shared_ptr<ticker>>(m, "Ticker")
      .def(py::init([](py::object cb, std::string stop_marker, bool as_simulation) {
        return pylock::make_shared_unlocked<ticker>(pylock::callable<void(int)>(std::move(cb)),
                                                    std::move(stop_marker), as_simulation);
      }), py::arg("callback"), py::arg("stop_marker") = "",
           py::arg("as_simulation") = false)
      .def("stop", &ticker::stop, pylock::blocking())
      .def_property_readonly("ticks", &ticker::ticks);
}
