// The simulation classes: a simulation driven from Python, the simulated gateway and the
// simulated actuator with its environment, set-points, configuration and sampling.
//
// Every call that runs, waits for or stops a simulation releases the interpreter lock. What
// the simulation thread writes (latest state, configuration, sampling stores) is copied on
// that thread or while it waits at a pause (run_exclusive), never while it runs.
#include "simulation_classes.hpp"

#include <pybind11/typing.h>

#include <app_utils/exception.hpp>
#include <host_clock/host_wait.hpp>
#include <mock/simulation_controller.hpp>
#include <mock/zelk_gateway/gw_simulation.hpp>
#include <mock/zelk_mc/mc_simulation.hpp>
#include <zelk_mc/zelk_mc.hpp>
#include <zelk/env_state.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/initial_state.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "python_lock.hpp"
#include "record_guard.hpp"
#include "duration_arg.hpp"
#include "unit_classes.hpp"

namespace py = pybind11;

namespace zelk {

namespace {

using microseconds = std::chrono::microseconds;
using fault_entry_t = MCSimulation::fault_entry_t;
using controller_class = py::class_<SimulationController, std::shared_ptr<SimulationController>>;
using gateway_class = py::class_<ZelkGatewaySim, std::shared_ptr<ZelkGatewaySim>, SimulationController>;
using actuator_class = py::class_<MCSimulation, std::shared_ptr<MCSimulation>, SimulationController>;
using fault_entry_class = py::class_<fault_entry_t>;

template <class C>
C class_in(py::module_& m, const char* name) {
  return py::reinterpret_borrow<C>(m.attr(name));
}

}  // namespace

void stop_device_at_exit(MockDeviceInterface& device) {
  // A gateway takes the actuators on its bus with it (they run in lockstep with it).
  if (auto* gw = dynamic_cast<ZelkGatewaySim*>(&device)) gw->stop_with_actuators();
  else if (auto* sim = dynamic_cast<SimulationController*>(&device)) sim->shutdown();
  else device.stop_device();
}

namespace {

template <class T>
py::object owned_object(std::shared_ptr<T> sim) {
  if (!sim) return py::none();
  if (py::handle existing = py::detail::get_object_handle(sim.get(), py::detail::get_type_info(typeid(T))))
    return py::reinterpret_borrow<py::object>(existing);
  // The owner Python holds: the last one to go may stop and join the simulation.
  T* raw = sim.get();
  std::shared_ptr<T> holder(raw, [keep = std::move(sim)](T*) mutable {
    pylock::without_lock([&] { keep.reset(); });
  });
  return py::cast(holder);
}

// Copies and changes of what the simulation thread uses, without the interpreter lock.
template <class F>
void exclusive(SimulationController& sim, F&& f) {
  pylock::without_lock([&] { sim.run_exclusive(f); });
}

// The actuator's records that Python reaches as views (its environment inputs, its initial
// state): the simulation thread uses them too, and a read or write of one acts where the
// calling script stands, as every copy of what that thread uses (exclusive): at the step where
// the actuator rests behind the script's turn, never where the machine had got it.
void actuator_record_access(void* owner, const std::function<void()>& act) {
  exclusive(*static_cast<MCSimulation*>(owner), act);
}

template <class R>
R& guarded(const std::shared_ptr<MCSimulation>& sim, R& record) {
  pyrec::guard_record(&record, sizeof(R), std::static_pointer_cast<void>(sim), &actuator_record_access);
  return record;
}

// A script's sleep on the bench. Where it ends is read with the interpreter lock held: the
// thread stands where the clock stands now, and no other script thread can start a sleep that
// moves the clock before it has read it. That read is already the script's call: as its first
// act on a bench it reads the clock where the bench rests, not where the machine got it.
void sleep_on_bench(const SimulationController& sim, microseconds d) {
  // A thread whose hold awaits its turn (one just started) takes it first, without the lock: it
  // may come after another script thread's turn, which needs the lock to end.
  pylock::without_lock([&] { sim.thread_time_now(); });
  const auto end = [&] {
    const host_wait::call_scope call;
    return sim.sim_sleep_end(d);
  }();
  if (end) pylock::without_lock([&] { sim.sim_sleep_until(*end); });
}

// The firmware refreshes its state record only for the state feed: refresh it on the
// simulation thread first. A running simulation does so at its next step; a paused one is
// stepped until it has, and stays paused. The task is not recorded: a restart does not
// replay it, and polling a paused simulation leaves nothing behind.
feed_state_t latest_state(MCSimulation& sim) {
  feed_state_t copy;
  bool refreshed = false;
  exclusive(sim, [&] {
    if (sim.on_sim_thread()) {
      sim.get_zelk_mc()->refresh_mc_state();
      refreshed = true;
    }
    copy = *sim.get_latest_state();
  });
  if (refreshed || !sim.is_running()) return copy;
  struct refresh_t {
    std::atomic<bool> done{false};
  };
  // Done however the task ends, also when the simulation stops before it ran (a reboot hands
  // it to the next firmware instance).
  struct done_when_gone {
    explicit done_when_gone(std::shared_ptr<refresh_t> refresh) : r(std::move(refresh)) {}
    ~done_when_gone() { r->done = true; }
    done_when_gone(const done_when_gone&) = delete;
    done_when_gone& operator=(const done_when_gone&) = delete;
    std::shared_ptr<refresh_t> r;
  };
  auto r = std::make_shared<refresh_t>();
  pylock::without_lock([&] {
    MCSimulation* target = &sim;
    sim.inject_custom_task_ll(
        [target, guard = std::make_shared<done_when_gone>(r)] {
          target->get_zelk_mc()->refresh_mc_state();
          guard->r->done = true;
        },
        SimulationController::run_now_value, true);
    sim.run_while([r] { return !r->done.load(); });
  });
  exclusive(sim, [&] { copy = *sim.get_latest_state(); });
  return copy;
}

void define_controller_members(controller_class cls) {
  using sim_t = SimulationController;
  const pylock::blocking unlocked;
  cls.def_property_readonly("name", [](const sim_t& s) { return s.name(); })
      .def("description", &sim_t::description)
      .def("set_track_real_time", &sim_t::set_track_real_time)
      .def("is_tracking_real_time", &sim_t::is_tracking_real_time)
      .def("init", &sim_t::init, unlocked)
      // A device's reset drops what its simulation thread uses (motor model, flash): a live
      // run ends first, or its next step would use them.
      .def(
          "reset",
          [](sim_t& s) {
            if (s.is_running()) s.shutdown();
            s.reset();
          },
          unlocked)
      .def("is_running", &sim_t::is_running)
      .def("is_paused", &sim_t::is_paused)
      .def("set_verbose", &sim_t::set_verbose)
      .def("get_verbose", &sim_t::verbosity)
      // Where the calling thread stands on it (a clock of its bench that it did not keep back is
      // read once it rests behind the ones it did).
      .def("simulated_time",
           [](const sim_t& s) {
             SimulationController::time_point at;
             pylock::without_lock([&] { at = s.thread_time_now(); });
             return timedelta_result<microseconds>{s.get_clock().time_since_start(at)};
           })
      .def("real_time", [](const sim_t& s) { return timedelta_result<microseconds>{s.real_time()}; })
      // A run with none of these repeats exactly (lag warnings: a device tracking real time).
      .def_property_readonly("lag_warning_count", &sim_t::lag_warning_count)
      .def_property_readonly("lockstep_give_up_count", &sim_t::lockstep_give_up_count)
      .def_property_readonly("hold_give_up_count", &sim_t::hold_give_up_count)
      .def_property_readonly("late_input_count", &sim_t::late_input_count)
      // Interruptible: the clock's sleep asks for signals while the lock is dropped.
      .def("sim_sleep_for", [](const sim_t& s, sim_us d) { sleep_on_bench(s, d.value); })
      .def("sleep_for", [](const sim_t& s, sleep_us seconds) { sleep_on_bench(s, seconds.value); })
      // The script's own runs: its thread follows the bench from where each ends.
      .def("run_for_time", [](sim_t& s, sim_us d) {
        const host_wait::script_step step;
        s.run(d.value);
      }, unlocked)
      .def("run_for_steps", [](sim_t& s, std::size_t steps) {
        const host_wait::script_step step;
        s.run(steps);
      }, unlocked)
      .def("wait_time", [](sim_t& s, sim_us d) {
        const host_wait::script_step step;
        s.run_and_resume(d.value);
      }, unlocked);
}

void define_gateway_members(gateway_class cls) {
  cls.def_property_readonly("mock_mc_sims", [](const ZelkGatewaySim& gw) {
    py::typing::List<MCSimulation> sims;
    for (const auto& mc : gw.get_mc_sims()) sims.append(owned_object(mc));
    return sims;
  });
}

void define_fault_entry_members(fault_entry_class cls) {
  cls.def_property_readonly("time", [](fault_entry_t& e) -> second_t& { return e.time; })
      .def_property_readonly("fault", [](fault_entry_t& e) -> FaultType& { return e.fault; });
}

void define_actuator_members(actuator_class cls) {
  using mc_t = MCSimulation;
  const pylock::blocking unlocked;
  cls.def(py::init([](std::string_view name, ZelkModel model) {
       return pylock::make_shared_unlocked<MCSimulation>(name, model);
     }))
      .def("run_until_init_done", &mc_t::run_until_init_done, unlocked)
      // A view of the device's environment record, which lives as long as the device. The
      // motor model is made by a start, under the control lock.
      .def_property_readonly("env_inputs",
                             [](const std::shared_ptr<mc_t>& s) -> env_state_t& {
                               env_state_t* env = nullptr;
                               pylock::without_lock([&] {
                                 const auto lock = s->acquire_control_lock();
                                 env = &s->get_env_input();
                               });
                               return guarded(s, *env);
                             })
      .def_property(
          "initial_sim_state",
          [](const std::shared_ptr<mc_t>& s) -> initial_sim_state_t& { return guarded(s, s->initial_sim_state); },
          [](mc_t& s, const initial_sim_state_t& value) {
            const auto copy = pyrec::read_guarded(value);
            exclusive(s, [&] { s.initial_sim_state = copy; });
          })
      .def("get_configuration",
           [](mc_t& s) {
             zelk_mc_conf_t copy;
             exclusive(s, [&] {
               const zelk_mc_conf_t* conf = s.get_mc_configuration();
               if (conf == nullptr) ZELK_THROW("zelk_mc has no configuration yet");
               copy = *conf;
             });
             return copy;
           })
      // The firmware takes it in a blocking task, which leaves the simulation paused: one
      // that ran on its own runs on afterwards.
      .def(
          "set_configuration",
          [](mc_t& s, const zelk_mc_conf_t& conf, bool store) {
            const bool ran_free = s.is_running() && !s.is_paused() && !s.has_pause_condition();
            s.set_configuration(conf, store);
            if (ran_free) s.resume(false);
          },
          unlocked)
      .def("set_sampling", [](mc_t& s, int value) { exclusive(s, [&] { s.set_sampling(value); }); })
      .def(
          "start_sampling", [](mc_t& s, std::size_t n) { exclusive(s, [&] { s.start_sampling(n); }); },
          py::arg("num_samples") = 0,
          "start simulation state sampling - optionally specify a number of samples. If left at its "
          "default of zero, sample indefinitely")
      .def("stop_sampling", [](mc_t& s) { exclusive(s, [&] { s.stop_sampling(); }); })
      .def(
          "reset_sampling_buffer",
          [](mc_t& s, std::size_t capacity) {
            mc_t::check_sampling_capacity(capacity);  // before the bench is waited for
            exclusive(s, [&] { s.reset_sampling_buffer(capacity); });
          },
          py::arg("circular buffer capacity"))
      .def("get_sampled_faults",
           [](mc_t& s) {
             std::vector<fault_entry_t> copy;
             exclusive(s, [&] { copy = s.get_sampled_faults(); });
             py::typing::List<fault_entry_t> faults;
             for (const auto& e : copy) faults.append(py::cast(e));
             return faults;
           })
      .def_property_readonly("sampled_currents",
                             [](mc_t& s) {
                               std::vector<std::array<float, 3>> copy;
                               exclusive(s, [&] { copy = s.sampled_currents; });
                               py::typing::List<py::typing::List<float>> currents;
                               for (const auto& c : copy) {
                                 py::typing::List<float> three;
                                 for (float v : c) three.append(v);
                                 currents.append(std::move(three));
                               }
                               return currents;
                             })
      .def("set_dutycycle", &mc_t::set_dutycycle, unlocked)
      .def("set_speed", &mc_t::set_speed, unlocked)
      .def("set_position", &mc_t::set_position, unlocked)
      .def("set_current", &mc_t::set_current, unlocked)
      .def("release_motor", &mc_t::release_motor, unlocked)
      .def("get_latest_state", &latest_state);
}

}  // namespace

py::object simulation_to_python(const std::shared_ptr<SimulationController>& sim) {
  if (auto mc = std::dynamic_pointer_cast<MCSimulation>(sim)) return owned_object(std::move(mc));
  if (auto gw = std::dynamic_pointer_cast<ZelkGatewaySim>(sim)) return owned_object(std::move(gw));
  return owned_object(sim);
}

py::object simulation_to_python(const std::shared_ptr<MockDeviceInterface>& device) {
  return simulation_to_python(std::dynamic_pointer_cast<SimulationController>(device));
}

void register_simulation_controller_class(py::module_& m) { controller_class(m, "SimulationController"); }
void register_gateway_sim_class(py::module_& m) { gateway_class(m, "ZelkGatewaySim"); }
void register_sampled_fault_entry_class(py::module_& m) { fault_entry_class(m, "sampled_fault_entry_t"); }
void register_mc_sim_class(py::module_& m) { actuator_class(m, "ZelkMCSim"); }

void complete_simulation_classes(py::module_& m) {
  // The unit classes of the set-points and the fault time, whether or not a record has them.
  register_unit_class_once<second_t>(m);
  register_unit_class_once<dutycycle_t>(m);
  register_unit_class_once<rpm_t>(m);
  register_unit_class_once<degree_t>(m);
  register_unit_class_once<ampere_t>(m);
  define_controller_members(class_in<controller_class>(m, "SimulationController"));
  define_gateway_members(class_in<gateway_class>(m, "ZelkGatewaySim"));
  define_fault_entry_members(class_in<fault_entry_class>(m, "sampled_fault_entry_t"));
  define_actuator_members(class_in<actuator_class>(m, "ZelkMCSim"));
}

}  // namespace zelk
