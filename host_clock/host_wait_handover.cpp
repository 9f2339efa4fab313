// Work of one thread that others go on from: a thread a script thread starts, hand-overs,
// asynchronous work (see host_wait.hpp).
#include "host_clock/internal/thread_turns.hpp"

#include <app_utils/trace.hpp>

#include <utility>

namespace zelk::host_wait {

// The token is the calling thread's alone until it returns: its holds need no lock yet.
ZELK_NO_THREAD_SAFETY_ANALYSIS std::shared_ptr<thread_start> thread_start::begins() {
  if (tl_turns().rides_along || tl_turns().tables.empty()) return nullptr;
  auto start = std::make_shared<thread_start>();
  for_each_held(nullptr, [&start](const TurnTable& t) ZELK_NO_THREAD_SAFETY_ANALYSIS {
    if (const auto id = detail::turns::hold_for_new_thread(t); id != 0) start->holds_.emplace_back(&t, id);
  });
  if (start->holds_.empty()) return nullptr;
  return start;
}

template <class F>
void thread_start::settle(F&& f) noexcept {
  try {
    app_utils::lock_guard lk(tables_mutex());
    app_utils::lock_guard own(mutex_);
    for (const auto& [t, id] : holds_)
      if (is_live(t)) f(*t, id);
    holds_.clear();
  } catch (...) {
    // Adopting: the new thread then follows from its first call, as far as the clocks got.
  }
}

void thread_start::started() noexcept {
  // Refused when the calling thread follows the clock already (a start that ran the new
  // thread's code on the starting thread, as green threads do): then nobody takes it.
  settle([](const TurnTable& t, std::uint64_t id) {
    if (!detail::turns::adopt_hold(t, id)) detail::turns::release_clock_hold(t, id);
  });
}

void thread_start::drop() noexcept {
  settle([](const TurnTable& t, std::uint64_t id) { detail::turns::release_clock_hold(t, id); });
}

thread_start::~thread_start() { drop(); }

// ---- hand-overs ---------------------------------------------------------------------------------

handoff::handoff(std::shared_ptr<const TimeSourceInterface> clock) : clock_(std::move(clock)) {}

std::shared_ptr<const TimeSourceInterface> handoff::set_clock(std::shared_ptr<const TimeSourceInterface> clock) {
  app_utils::lock_guard lk(mutex_);
  if (clock) over_ = false;
  return std::exchange(clock_, std::move(clock));
}

std::shared_ptr<const TimeSourceInterface> handoff::let_clock_go() {
  app_utils::lock_guard lk(mutex_);
  if (over_ || waiters_.empty()) return std::move(clock_);
  return nullptr;
}

std::pair<bool, std::shared_ptr<const TimeSourceInterface>> handoff::look() const {
  app_utils::lock_guard lk(mutex_);
  return {over_, clock_};
}

const TimeSourceInterface* handoff::clock() const {
  app_utils::lock_guard lk(mutex_);
  return clock_.get();
}

bool handoff::enlist(std::thread::id who, int rank) {
  app_utils::lock_guard lk(mutex_);
  if (over_ || !clock_ || !turns_of(*clock_)) return false;
  waiters_.emplace_back(who, rank);
  return true;
}

void handoff::unlist(std::thread::id who) {
  app_utils::lock_guard lk(mutex_);
  std::erase_if(waiters_, [who](const auto& w) { return w.first == who; });
}

void handoff::give_up_unless_over() {
  app_utils::lock_guard lk(mutex_);
  if (over_) return;
  app_utils::trace::hook(app_utils::trace::point::handover_looked);
  after_hook();
}

void handoff::hand_over_in_turn(bool last) {
  const TimeSourceInterface* work_clock = clock();
  if (work_clock && thread_holds(*work_clock)) hand_over(last);
}

void handoff::hand_over(bool last) {
  app_utils::lock_guard lk(mutex_);
  over_ = over_ || last;
  const TurnTable* table = clock_ ? turns_of(*clock_) : nullptr;
  if (!table) return;
  // Each waiter follows from here (one that gave its turn up for this: its hold moves here).
  for (const auto& [who, rank] : waiters_) detail::turns::hold_for_thread(*table, who, rank);
}

// ---- asynchronous work --------------------------------------------------------------------------

task_turns::task_turns(std::shared_ptr<const TimeSourceInterface> clock)
    : clock_(std::move(clock)), ended_(clock_) {
  // Keeps the clock where the caller stands until the work's thread follows it.
  if (const TurnTable* table = turns_of(*clock_)) start_hold_ = detail::turns::hold_clock(*table, clock_->time_now());
}

task_turns::~task_turns() {
  try {
    app_utils::lock_guard lk(mutex_);
    if (start_hold_ != 0) detail::turns::release_clock_hold(*turns_of(*clock_), std::exchange(start_hold_, 0));
  } catch (...) {
    // The table's own bound ends a hold left behind.
  }
}

bool task_turns::begins() {
  const TurnTable& table = *turns_of(*clock_);
  // Work run deferred by a thread that follows the clock acts in that thread's turns.
  const bool own_turns = !table.thread_holds();
  if (own_turns) {
    ride_along_for_a_call();
    {
      // The thread's own hold takes the start hold's place before that one goes: a turn due
      // there after the task's (a later rank: the polling loop's) never comes first.
      app_utils::lock_guard lk(mutex_);
      if (start_hold_ != 0) {
        detail::turns::hold_thread_at(table, clock_->time_now());
        detail::turns::release_clock_hold(table, std::exchange(start_hold_, 0));
      }
    }
    detail::turns::follow(table);
  }
  app_utils::lock_guard lk(mutex_);
  if (start_hold_ != 0) detail::turns::release_clock_hold(table, std::exchange(start_hold_, 0));
  return own_turns;
}

void task_turns::ends() {
  ended_.hand_over(true);
  detail::turns::release_thread_hold(*turns_of(*clock_));
  // Waiters need the clock no more: a result the script keeps untaken keeps no bench running.
  const auto ended_clock = ended_.let_clock_go();
  const auto own_clock = std::move(clock_);
}

}  // namespace zelk::host_wait
