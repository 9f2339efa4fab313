/*
 * Walks the kernel's thread registry and sends one text line per thread, with the clock read once
 * so that all shares have the same base.
 */
#include "zelk_mc/comm/thread_table.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/comm/commands_handler.hpp"

#include <array>
#include <cstdint>

namespace commands {

void print_thread_table(CommandsHandler& out) {
  // Indexed by t->state, so the order must follow the kernel's state numbers.
  static constexpr std::array<const char*, 12> states{"WTSTART", "READY",   "SLEEPING", "SUSPENDED",
                                                      "WTEXIT",  "WTQUEUE", "WTOREVT",  "WTANDEVT",
                                                      "SNDMSGQ", "SNDMSG",  "WTMSG",    "FINAL"};
  out.printf(" address    stack prio refs     state               name     time");
  out.printf("-----------------------------------------------------------------");
  const systime_t now = chVTGetSystemTimeX();
  // The walk holds a reference on the current thread until chRegNextThread releases it, hence refs
  // - 1 below.
  for (thread_t* t = chRegFirstThread(); t; t = chRegNextThread(t)) {
    const char* state = t->state < states.size() ? states[t->state] : "?";
    // A time of 250 at tick 1000 gives 25.0; tick 0 gives 0.0.
    const double share = now ? t->time * 100.0 / now : 0.0;
    out.printf("%8x %8x %4u %4u %9s %18s %8lu (%.1f %%)",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(t)),
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(t->wabase)),
               static_cast<unsigned>(t->prio), static_cast<unsigned>(t->refs - 1), state,
               t->name ? t->name : "", static_cast<unsigned long>(t->time), share);
  }
  out.print("");
}

}  // namespace commands
