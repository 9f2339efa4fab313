// mock/turn_group_warnings.cpp
//   What a give-up of the real-time bound tells (see turn_group.hpp): the warnings in the script
//   writer's words, the thread they name, the count and the verbose log line.
#include "mock/turn_group_parts.hpp"

#include "mock/simulation_controller.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/make_string.hpp>

#include <cstdio>
#include <iostream>

namespace zelk {

using namespace turn_parts;
using std::chrono::microseconds;

namespace turn_parts {

const char* const stood_still_warning =
    "WARNING: a host thread's sleep or reply wait ended early: the bench stood still for 3 s short of its "
    "time; the script goes on from there and may no longer repeat";

}  // namespace turn_parts

const TurnGroup::hold_t* TurnGroup::tells_more(const hold_t* named, const hold_t* other) {
  // Of several threads that held the clock, the warning names the one the script most likely
  // has to change: one out of the module that computes (the others may only wait for it to
  // let the interpreter go), then a script thread between calls, then the read thread in a
  // callback, then the others.
  const auto rank = [](const hold_t* h) {
    if (!h) return 4;
    if (!h->between) return 3;
    if (h->looks.blocked_cpu_ns < 0) return 0;
    return h->rank == hold_rank::reader ? 2 : 1;
  };
  return rank(other) < rank(named) ? other : named;
}

namespace {
// Where a held clock stood, as a script reads a simulation's time.
std::string at_simulated_time(std::int64_t us) {
  char text[64];
  std::snprintf(text, sizeof text, "at simulated time %.6f s, ", static_cast<double>(us) / 1e6);
  return text;
}
}  // namespace

std::string TurnGroup::held_clock_warning(const hold_t& h, std::int64_t at_us) {
  return "WARNING: " + at_simulated_time(at_us) + held_clock_text(h);
}

std::string TurnGroup::held_clock_text(const hold_t& h) {
  constexpr const char* starved = "without moving it on (no processor for it: a starved machine, a debugger stop)";
  if (h.rank == hold_rank::reader && h.between)
    return "the hub's read thread held the clock for 3 s inside a fault callback (a long computation, "
           "or a wait while no script thread waited on the bench): return from the callback at once and hand "
           "the work to a script thread (through a queue.Queue, say)";
  if (h.rank == hold_rank::reader) return std::string("the hub's read thread held the clock for 3 s ") + starved;
  if (h.rank == hold_rank::poller)
    return std::string("the hub's state polling thread held the clock for 3 s ") + starved;
  if (h.starting)
    return "a thread that a script thread started held the clock for 3 s before its first call of the "
           "module (a wait on the wall clock such as time.sleep, a debugger stop, or no processor for it: a "
           "starved machine): a new thread follows the bench from its start; sleep with "
           "hub.get_time_source().sleep_for(...)";
  if (h.between)
    return "a script thread held the clock for 3 s between two calls of the module (a wait on the wall "
           "clock such as time.sleep or input(), a debugger stop, or a long computation): while the script waits "
           "so, a bench that does not track real time stands still; sleep with "
           "hub.get_time_source().sleep_for(...)";
  if (h.scripted)
    return "a script thread held the clock for 3 s inside a call of the module without moving it on "
           "(a disconnect waiting for the hub's read thread to return from a fault callback, or no processor for "
           "it: a starved machine, a debugger stop)";
  // A C++ program's thread that followed the bench and then waits elsewhere holds it the
  // same way, and only its own code can tell: the warning names that cause too.
  return "a host thread that follows the bench (an asynchronous call's task, a C++ program's thread) held the "
         "clock for 3 s without moving it on (a C++ thread that waits outside the libraries, in std::thread::join "
         "say, without calling host_wait::let_go(clock) first; or no processor for it: a starved machine, a "
         "debugger stop)";
}

void TurnGroup::turn_given_up(const sim_t& c, std::int64_t at_us) {
  app_utils::lock_guard lk(m_mutex);
  const std::string warning =
      "WARNING: " + at_simulated_time(at_us) +
      "a thread that waits for a reply held the clock for 3 s: it did not look at what the hub's read thread had "
      "read (no processor for it: a starved machine, a debugger stop)";
  announce_give_up_locked(c, warning.c_str(), [&] {
    return app_utils::make_string('[', c.name(), ']', "    a host thread's turn at", microseconds(at_us),
                                  "went on after", sim_clock::real_time_bound,
                                  "without a thread that waits for its replies");
  });
}

void TurnGroup::announce_give_up_locked(const sim_t& c, const char* warning,
                                        const std::function<std::string()>& where) const {
  TurnMember::hold_give_ups(c).fetch_add(1);
  // Whatever the host thread does next happens at another simulated time than it would have:
  // the run may no longer repeat.
  std::cerr << app_utils::make_string('[', c.name(), ']', warning) << std::endl;
  if (c.verbosity() > 0) app_utils::BlockIndent line(where(), false);
}

}  // namespace zelk
