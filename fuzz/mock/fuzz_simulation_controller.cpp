// Drives one SimulationController with a script of host calls read from the input: runs for
// step counts, durations and while a predicate holds (which may throw), pause, resume, stop,
// reset, init and start, injected tasks that sleep, signal, throw or bite the watchdog.
// The firmware has a sleeping, a waiting and a signalling thread.
// Invariants: nothing crashes, every call returns within a bounded wall time, and every
// error a call raises is an app_utils::Exception or the injected one.
#include "../threads_settled.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"

#include <app_utils/exception.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// The injected error: tasks and predicates throw it; the host may receive it.
struct InjectedError {};

struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool done() const { return pos >= size; }
  std::uint8_t next() { return pos < size ? data[pos++] : 0; }
};

struct FirmwareConfig {
  long sleeper_us;
  long signal_us;
  int main_iterations;  // of 1 ms each; 0: main never returns
};

thread_local thread_t* t_waiter = nullptr;  // per firmware instance (one per simulation thread)

void sleeper(void* arg) {
  const auto* cfg = static_cast<const FirmwareConfig*>(arg);
  for (;;) chThdSleepMicroseconds(cfg->sleeper_us);
}

void waiter(void*) {
  for (;;) mock::wait_event(chThdGetSelfX(), 700us);
}

void signaller(void* arg) {
  const auto* cfg = static_cast<const FirmwareConfig*>(arg);
  for (;;) {
    chThdSleepMicroseconds(cfg->signal_us);
    if (t_waiter) chEvtSignal(t_waiter, 1);
  }
}

class FuzzSim : public zelk::SimulationController {
 public:
  FuzzSim(const FirmwareConfig& cfg)
      : SimulationController([this] { firmware(); }, "fuzz", whole_later), m_cfg(cfg) {
    enlist();
  }
  ~FuzzSim() override { shutdown(); }

  bool filter_out_error(const std::exception_ptr& e) override {
    try {
      std::rethrow_exception(e);
    } catch (const zelk::reboot_exception_t&) {
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  void firmware() {
    watchdog::init();
    t_waiter = chThdCreateStatic(nullptr, 0, NORMALPRIO, waiter, nullptr);
    chThdCreateStatic(nullptr, 0, NORMALPRIO, sleeper, &m_cfg);
    chThdCreateStatic(nullptr, 0, NORMALPRIO, signaller, &m_cfg);
    for (int i = 0; m_cfg.main_iterations == 0 || i < m_cfg.main_iterations; ++i)
      chThdSleepMilliseconds(1);
    t_waiter = nullptr;
  }

  FirmwareConfig m_cfg;
};

// ---- the per-call wall-time bound ---------------------------------------------------------

constexpr auto call_bound = std::chrono::seconds(20);
std::atomic<std::int64_t> g_deadline_ns{0};
std::atomic<const char*> g_current_call{""};
std::atomic<const zelk::SimulationController*> g_sim{nullptr};

// What a hung call leaves behind, for the report.
void print_state() {
  const zelk::SimulationController* sim = g_sim.load();
  if (!sim) return;
  std::fprintf(stderr,
               "state: running %d paused %d ended %d init done %d error %d steps %llu time %lld us "
               "run steps %d end time %lld us pending tasks %zu\n",
               sim->is_running(), sim->is_paused(), sim->is_ended(), sim->is_sim_init_done(),
               sim->had_exception(), static_cast<unsigned long long>(sim->simulated_steps()),
               static_cast<long long>(sim->simulated_time().count()), sim->get_run_steps(),
               static_cast<long long>(sim->get_run_time().count()), sim->num_pending_tasks());
}

void start_monitor() {
  static const bool started = [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(100ms);
        const auto deadline = g_deadline_ns.load();
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (deadline != 0 && now > deadline) {
          std::fprintf(stderr, "call did not return within the bound: %s\n", g_current_call.load());
          print_state();
          std::this_thread::sleep_for(2s);
          print_state();  // does the simulation still move?
          std::abort();
        }
      }
    }).detach();  // runs as long as the process
    return true;
  }();
  (void)started;
}

template <class F>
void call(const char* name, F&& f) {
  g_current_call = name;
  g_deadline_ns = (std::chrono::steady_clock::now() + call_bound).time_since_epoch().count();
  try {
    f();
  } catch (const InjectedError&) {
  } catch (const app_utils::Exception&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s raised a foreign exception: %s\n", name, e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "%s raised an unknown exception\n", name);
    std::abort();
  }
  g_deadline_ns = 0;
}

std::function<void()> task_of(std::uint8_t code) {
  switch (code % 6) {
    case 0: return [] {};
    case 1: return [] { throw InjectedError{}; };
    case 2: return [us = 10L * (code / 6)] { chThdSleepMicroseconds(us); };
    case 3: return [] {
        if (t_waiter) chEvtSignal(t_waiter, 1);
      };
    case 4: return [] { watchdog::mock::trigger_watchdog(); };
    default: return [] { ZELK_THROW("task failed"); };
  }
}

microseconds due_of(std::uint8_t code) {
  return code < 16 ? zelk::SimulationController::run_now_value : microseconds(50L * (code - 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  start_monitor();
  const fuzz::ThreadsSettled settled;
  if (size < 2) return 0;
  Script s{data, size};
  const std::uint8_t a = s.next(), b = s.next();
  const FirmwareConfig cfg{50L + 10L * (a % 96), 30L + 10L * (b % 100), (a / 96) == 0 ? 0 : 1 + b % 30};
  const bool finite = cfg.main_iterations != 0;

  // The simulation's log lines (errors, reboots) would drown the fuzzer's own output.
  std::ostringstream quiet;
  std::streambuf* const out = std::cout.rdbuf(quiet.rdbuf());
  {
    auto owned = std::make_unique<FuzzSim>(cfg);
    FuzzSim& sim = *owned;
    g_sim = owned.get();
    while (!s.done()) {
      const std::uint8_t op = s.next();
      const std::uint8_t arg = s.next();
      switch (op % 16) {
        case 0: call("run(n)", [&] { sim.run(static_cast<std::size_t>(arg % 12)); }); break;
        case 1: {
          // Durations around zero, negative ones included.
          const auto d = microseconds(static_cast<std::int8_t>(arg) * 97L);
          call("run(d)", [&] { sim.run(d); });
          break;
        }
        case 2: {
          const int go_on = arg % 16;
          const int throw_at = (arg / 16) % 8 == 0 ? 1 + (arg / 16) : -1;
          call("run_while", [&] {
            // Shared: a run ended by an error leaves its predicate installed.
            auto calls = std::make_shared<int>(0);
            sim.run_while([calls, go_on, throw_at] {
              ++*calls;
              if (*calls == throw_at) throw InjectedError{};
              return *calls <= go_on;
            });
          });
          break;
        }
        case 3: call("pause", [&] { sim.pause(); }); break;
        case 4: call("resume", [&] { sim.resume(arg % 2 == 0); }); break;
        case 5: call("stop", [&] { sim.stop(); }); break;
        case 6: call("reset", [&] { sim.reset(); }); break;
        case 7: call("init", [&] { sim.init(false); }); break;
        case 8: call("start", [&] { sim.start(); }); break;
        case 9: call("inject", [&] { sim.inject_custom_task(task_of(arg), due_of(s.next())); }); break;
        case 10: call("inject_ll", [&] { sim.inject_custom_task_ll(task_of(arg), due_of(s.next())); }); break;
        case 11:
          call("run_custom_task", [&] {
            sim.run_custom_task("task", task_of(arg), (arg & 0x40) != 0, (arg & 0x80) != 0);
          });
          break;
        case 12: call("clear_injected_tasks", [&] { sim.clear_injected_tasks(); }); break;
        case 13: call("request_early_stop", [&] { sim.request_early_stop(); }); break;
        case 14:
          // Runs without an end only against a firmware that ends by itself.
          if (finite) {
            if (arg % 2 == 0)
              call("run()", [&] { sim.run(); });
            else
              call("run(max)", [&] { sim.run(microseconds::max()); });
          }
          break;
        default:
          call("queries", [&] {
            (void)sim.had_exception();
            (void)sim.is_running();
            (void)sim.simulated_time();
            (void)sim.simulated_steps();
            (void)sim.num_thread_tasks();
          });
          break;
      }
    }
    call("stop at the end", [&] {
      if (sim.is_running()) sim.stop();
    });
    g_sim = nullptr;
    call("destruction", [&] { owned.reset(); });
  }
  std::cout.rdbuf(out);
  return 0;
}
