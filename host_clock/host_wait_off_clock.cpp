// Giving a thread's turns up for a wait and taking them back after: off_clock, waiting_on,
// standing where the clocks are after an error (see host_wait.hpp).
#include "host_clock/internal/thread_turns.hpp"

#include <app_utils/trace.hpp>

#include <exception>

namespace zelk::host_wait {

off_clock::off_clock() : exceptions_(std::uncaught_exceptions()) {
  tl_turns().off.push_back({nullptr, false});
  for_each_held(nullptr, [](const TurnTable& t) { detail::turns::give_turn_up(t); });
}

off_clock::off_clock(const TurnTable& group, group_only) : exceptions_(std::uncaught_exceptions()), mover_(&group) {
  tl_turns().off.push_back({mover_, false});
  for_each_held(mover_, [](const TurnTable& t) { detail::turns::give_turn_up(t); });
  elsewhere_.emplace(group);
}

off_clock::off_clock(const TurnTable& mover)
    : exceptions_(std::uncaught_exceptions()), mover_(&mover), tracks_(true) {
  tl_turns().off.push_back({mover_, true});
  bool held = false;
  for_each_held(mover_, [this, &held](const TurnTable& t) {
    held = true;
    detail::turns::give_turn_up_for(t, *mover_);
  });
  // A script's run as its first act on the group: it follows from where the run ends.
  if (!held && in_script_step()) detail::turns::give_turn_up_for(mover, mover);
  elsewhere_.emplace(mover);
}

void off_clock::close() {
  ended_ = true;
  tl_turns().off.pop_back();
  // Turns an outer wait for something else still covers stay given up.
  try {
    if (!tl_turns().off.empty()) give_up_covered();
  } catch (...) {
  }
}

void off_clock::take_back() {
  app_utils::trace::hook(app_utils::trace::point::turns_back);
  if (tracks_)
    for_each_held(mover_, [this](const TurnTable& t) {
      if (!off_now(t)) detail::turns::mover_stopped(t, *mover_);
    });
  for_each_held_waiting(mover_, [](const TurnTable& t) {
    if (!off_now(t)) detail::turns::take_turn_back(t);
  });
}

void off_clock::end() {
  if (ended_) return;
  close();
  take_back();
}

off_clock::~off_clock() {
  if (ended_) return;
  close();
  if (errored_ || std::uncaught_exceptions() > exceptions_) {
    // Not where the wait would have ended, but the clock stands while the error is handled;
    // the thread's next call takes its turn there.
    stand_where_clocks_are(mover_);
    return;
  }
  try {
    take_back();
  } catch (const app_utils::cancel::cancelled& c) {
    // A caller giving up while it waits for its turn: its handler ran, so its next wait or act
    // raises it; it follows at its next call.
    app_utils::cancel::keep(c);
  } catch (...) {
  }
}

waiting_on::waiting_on(const TurnTable& table) {
  if (tl_turns().tables.size() < 2) return;  // most threads follow one clock
  try {
    for_each_held(nullptr, [&](const TurnTable& t) {
      if (covers(&table, t)) return;
      marked_.push_back(&t);
      detail::turns::waits_elsewhere(t, true);
    });
  } catch (...) {
  }
}

waiting_on::~waiting_on() {
  if (marked_.empty()) return;
  try {
    app_utils::lock_guard lk(tables_mutex());
    for (const TurnTable* t : marked_)
      if (is_live(t)) detail::turns::waits_elsewhere(*t, false);
  } catch (...) {
  }
}

void stand_where_clocks_are(const TurnTable* group) noexcept {
  try {
    for_each_held(group, [](const TurnTable& t) {
      if (!off_now(t)) detail::turns::stand_here(t);
    });
    // A step already under way may still pass the hold: the thread waits (to the end, briefly)
    // until the clock stands, not for its turn there.
    const app_utils::cancel::shield to_the_end;
    for_each_held_waiting(group, [](const TurnTable& t) {
      if (!off_now(t)) detail::turns::settle_here(t);
    });
  } catch (...) {
  }
}

void after_hook() noexcept {
  if (tl_turns().off.empty()) return;
  try {
    give_up_covered();
  } catch (...) {
  }
}

}  // namespace zelk::host_wait
