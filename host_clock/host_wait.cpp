// The registry of turn tables and the per-thread state behind the one wait (see host_wait.hpp).
#include "host_clock/host_wait.hpp"

#include "host_clock/internal/turns.hpp"
#include "host_clock/turn_table.hpp"

#include <app_utils/exception.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zelk::host_wait {

namespace {

// The live tables. A thread that ends, enters or leaves a call reaches a table it noted only
// under this lock, so the table cannot go meanwhile (it retires under it).
// Never destroyed: a clock held in another static object may retire after static destruction
// began.
app_utils::mutex& tables_mutex() {
  static auto* m = new app_utils::mutex(app_utils::lock_rank::host_wait_registry);
  return *m;
}
std::vector<const TurnTable*>& live_tables() ZELK_REQUIRES(tables_mutex()) {
  static auto* tables = new std::vector<const TurnTable*>;
  return *tables;
}
bool is_live(const TurnTable* t) ZELK_REQUIRES(tables_mutex()) {
  const auto& live = live_tables();
  return std::find(live.begin(), live.end(), t) != live.end();
}

// What a host thread's waits know of it.
struct thread_turns_t {
  std::vector<const TurnTable*> tables;  // the tables it has held (live or not)
  // Nested off_clock scopes: the clocks each covers (null: all) and whether it follows a run.
  struct off_t {
    const TurnTable* scope;
    bool tracks;
  };
  std::vector<off_t> off;
  int calls = 0;                          // nested call scopes
  int steps = 0;                          // nested script steps
  bool rides_along = false;               // one of our own threads: never a script's
  int callbacks = 0;                      // nested callback scopes of a thread riding along
  int callback_calls = 0;                 // nested call scopes inside the innermost callback
  reader_key reads_for = nullptr;         // what the thread reads for
  ~thread_turns_t() {
    // The hold of a thread ends with it, whatever the thread is.
    if (tables.empty()) return;
    try {
      app_utils::lock_guard lk(tables_mutex());
      for (const TurnTable* t : tables)
        if (is_live(t)) detail::turns::thread_ended(*t, std::this_thread::get_id());
    } catch (...) {
      // A table's own bound ends what a lost release leaves behind.
    }
  }
};

thread_local thread_turns_t tl_turns;

bool covers(const TurnTable* scope, const TurnTable& t) { return scope == nullptr || t.linked_with(*scope); }

// Calls f on every live table the calling thread has held that the scope covers (every one
// for null), under the registry lock (f only takes the table's own lock and never waits).
// Once per group: the clocks of one lockstep group share their turns.
template <class F>
void for_each_held(const TurnTable* scope, F&& f) {
  if (tl_turns.tables.empty()) return;
  app_utils::lock_guard lk(tables_mutex());
  std::erase_if(tl_turns.tables, [](const TurnTable* t) ZELK_REQUIRES(tables_mutex()) { return !is_live(t); });
  std::vector<const void*> groups;
  for (const TurnTable* t : tl_turns.tables) {
    const void* g = t->group_key();
    if (std::find(groups.begin(), groups.end(), g) != groups.end() || !covers(scope, *t)) continue;
    groups.push_back(g);
    f(*t);
  }
}

// The same for f that waits: called without the registry lock. The tables are those of
// clocks the thread is using in the call that waits, which keeps them alive.
template <class F>
void for_each_held_waiting(const TurnTable* scope, F&& f) {
  if (tl_turns.tables.empty()) return;
  std::vector<const TurnTable*> held;
  {
    app_utils::lock_guard lk(tables_mutex());
    std::erase_if(tl_turns.tables, [](const TurnTable* t) ZELK_REQUIRES(tables_mutex()) { return !is_live(t); });
    std::vector<const void*> groups;
    for (const TurnTable* t : tl_turns.tables) {
      const void* g = t->group_key();
      if (std::find(groups.begin(), groups.end(), g) != groups.end() || !covers(scope, *t)) continue;
      groups.push_back(g);
      held.push_back(t);
    }
  }
  for (const TurnTable* t : held) f(*t);
}

// Whether an open off_clock scope covers t.
bool off_now(const TurnTable& t) {
  return std::any_of(tl_turns.off.begin(), tl_turns.off.end(),
                     [&t](const thread_turns_t::off_t& o) { return covers(o.scope, t); });
}

void give_up_for(const thread_turns_t::off_t& o, const TurnTable& t) {
  if (o.tracks) detail::turns::give_turn_up_for(t, *o.scope);
  else detail::turns::give_turn_up(t);
}

// Gives up the turns every open off_clock scope covers.
void give_up_covered() {
  for (const auto& o : tl_turns.off) for_each_held(o.scope, [&o](const TurnTable& t) { give_up_for(o, t); });
}

}  // namespace

}  // namespace zelk::host_wait

namespace zelk {

// A table is live from its construction until its retirement.
TurnTable::TurnTable() {
  app_utils::lock_guard lk(host_wait::tables_mutex());
  host_wait::live_tables().push_back(this);
}

void TurnTable::retire() const noexcept {
  try {
    app_utils::lock_guard lk(host_wait::tables_mutex());
    std::erase(host_wait::live_tables(), this);
  } catch (...) {
  }
}

TurnTable::~TurnTable() { retire(); }

}  // namespace zelk

namespace zelk::host_wait {


void note_hold(const TurnTable& table) noexcept {
  auto& tables = tl_turns.tables;
  if (std::find(tables.begin(), tables.end(), &table) != tables.end()) return;
  try {
    tables.push_back(&table);
  } catch (...) {
    // Without the note the hold still ends by its table's real-time bound.
  }
}

bool in_call() noexcept { return tl_turns.calls > 0; }

std::atomic<int>& script_waits() noexcept {
  static std::atomic<int> waits{0};
  return waits;
}

const std::shared_ptr<std::atomic<int>>& own_script_waits() {
  thread_local const auto waits = std::make_shared<std::atomic<int>>(0);
  return waits;
}

script_wait::script_wait() noexcept {
  if (!in_call() || tl_turns.rides_along) return;
  try {
    own_script_waits()->fetch_add(1);
  } catch (...) {
    return;
  }
  script_waits().fetch_add(1);
  counted_ = true;
}

script_wait::~script_wait() {
  if (!counted_) return;
  script_waits().fetch_sub(1);
  own_script_waits()->fetch_sub(1);
}

void ride_along() noexcept { tl_turns.rides_along = true; }
bool rides_along_now() noexcept { return tl_turns.rides_along; }

script_step::script_step() noexcept { ++tl_turns.steps; }
script_step::~script_step() { --tl_turns.steps; }
bool in_script_step() noexcept { return tl_turns.steps > 0 && !tl_turns.rides_along; }

off_clock::off_clock() : exceptions_(std::uncaught_exceptions()) {
  tl_turns.off.push_back({nullptr, false});
  for_each_held(nullptr, [](const TurnTable& t) { detail::turns::give_turn_up(t); });
}

off_clock::off_clock(const TurnTable& group, group_only) : exceptions_(std::uncaught_exceptions()), mover_(&group) {
  tl_turns.off.push_back({mover_, false});
  for_each_held(mover_, [](const TurnTable& t) { detail::turns::give_turn_up(t); });
  elsewhere_.emplace(group);
}

off_clock::off_clock(const TurnTable& mover)
    : exceptions_(std::uncaught_exceptions()), mover_(&mover), tracks_(true) {
  tl_turns.off.push_back({mover_, true});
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
  tl_turns.off.pop_back();
  // Turns an outer wait for something else still covers stay given up.
  try {
    if (!tl_turns.off.empty()) give_up_covered();
  } catch (...) {
  }
}

void off_clock::take_back() {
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
  } catch (...) {
    // A caller giving up while it waits for its turn: it follows at its next call.
  }
}

waiting_on::waiting_on(const TurnTable& table) {
  if (tl_turns.tables.size() < 2) return;  // most threads follow one clock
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

namespace {
app_utils::mutex& parked_mutex() {
  static auto* m = new app_utils::mutex(app_utils::lock_rank::leaf);
  return *m;
}
std::vector<std::thread::id>& parked_threads() ZELK_REQUIRES(parked_mutex()) {
  static auto* ids = new std::vector<std::thread::id>;
  return *ids;
}
}  // namespace

void park_forever() {
  try {
    app_utils::lock_guard lk(parked_mutex());
    parked_threads().push_back(std::this_thread::get_id());
  } catch (...) {
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool parked(std::thread::id id) noexcept {
  app_utils::lock_guard lk(parked_mutex());
  const auto& ids = parked_threads();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void after_hook() noexcept {
  if (tl_turns.off.empty()) return;
  try {
    give_up_covered();
  } catch (...) {
  }
}

namespace {
void mark_between_calls(bool between) noexcept {
  try {
    for_each_held(nullptr, [between](const TurnTable& t) { detail::turns::between_calls(t, between); });
  } catch (...) {
  }
}
}  // namespace

call_scope::call_scope() noexcept {
  if (tl_turns.rides_along) {
    // A call of a script's callback: the thread's waits stay ours (no script wait counted).
    if (tl_turns.callbacks > 0 && tl_turns.callback_calls++ == 0) mark_between_calls(false);
    return;
  }
  if (tl_turns.calls++ == 0) mark_between_calls(false);
}

call_scope::~call_scope() {
  if (tl_turns.rides_along) {
    if (tl_turns.callbacks > 0 && --tl_turns.callback_calls == 0) mark_between_calls(true);
    return;
  }
  if (--tl_turns.calls == 0) mark_between_calls(true);
}

callback_scope::callback_scope() noexcept {
  if (!tl_turns.rides_along) return;
  marks_ = true;
  ++tl_turns.callbacks;
  outer_calls_ = std::exchange(tl_turns.callback_calls, 0);
  mark_between_calls(true);
}

callback_scope::~callback_scope() {
  if (!marks_) return;
  mark_between_calls(false);
  tl_turns.callback_calls = outer_calls_;
  --tl_turns.callbacks;
}

// The token is the calling thread's alone until it returns: its holds need no lock yet.
ZELK_NO_THREAD_SAFETY_ANALYSIS std::shared_ptr<thread_start> thread_start::begins() {
  if (tl_turns.rides_along || tl_turns.tables.empty()) return nullptr;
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

void reads_for(reader_key key) noexcept { tl_turns.reads_for = key; }

bool reads_here(reader_key key) noexcept { return key != nullptr && tl_turns.reads_for == key; }

void refuse_wait_on_reader(reader_key key) {
  if (reads_here(key))
    ZELK_THROW("cannot wait for a reply on the thread that reads the replies (fault callbacks run on it):",
               "hand the request to a thread of the script (through a queue.Queue, say) and return");
}

}  // namespace zelk::host_wait

namespace zelk::host_wait {

// ---- hand-overs ---------------------------------------------------------------------------------

handoff::handoff(std::shared_ptr<const TimeSourceInterface> clock) : clock_(std::move(clock)) {}

void handoff::set_clock(std::shared_ptr<const TimeSourceInterface> clock) {
  app_utils::lock_guard lk(mutex_);
  clock_ = std::move(clock);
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

bool handoff::over() const {
  app_utils::lock_guard lk(mutex_);
  return over_;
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
    ride_along();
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
}

// ---- a read loop's turns ----------------------------------------------------------------------

void reader_turns::hand_out(app_utils::unique_lock<app_utils::mutex>& lock, time_point at, const TimeSourceInterface& clock,
                            const std::function<bool()>& stop) {
  under_way_.reset();
  last_ = at;
  ++turn_;
  pending_ = waiting_;
  if (pending_ <= 0) return;  // most turns: nobody waits
  // Followers whose wait this turn ends hold the clock here before the loop moves on.
  const auto give_up = steady::now() + std::chrono::seconds(3);
  while (pending_ > 0 && !stop()) {
    if (cv_.wait_until(lock.native(), give_up) == std::cv_status::timeout) {
      if (pending_ > 0)
        if (const TurnTable* turns = turns_of(clock)) detail::turns::turn_given_up(*turns, at);
      break;
    }
  }
}

// A thread that follows a clock with turns gives its turn up while it waits for a reply; the
// read loop's turn that ends the wait (a reply, a time-out, a lost link) gives it back at that
// turn's time. It counts itself among the waiting followers before it lets the clock go, so
// that no turn of the read loop passes before it has looked at it. Used under the owner's lock.
struct reply_follower final : aside_t {
  reader_turns& r;
  const TimeSourceInterface& clock;  // the one the wait follows
  const TurnTable* const turns;  // the clock's, when the thread follows it
  const bool follows;
  std::uint64_t seen;
  bool released = false;  // the thread gave its turn up for the wait
  bool held = false;      // and holds the clock again since its cancel hook ran
  bool ended = false;
  bool counted = false;  // among the followers the read loop's turns wait for
  reply_follower(reader_turns& reader, const TimeSourceInterface& source, bool following)
      : r(reader), clock(source), turns(turns_of(source)), follows(following && turns), seen(reader.turn_) {
    if (follows) ++r.waiting_;
    counted = follows;
  }
  reply_follower(const reply_follower&) = delete;
  reply_follower& operator=(const reply_follower&) = delete;
  // Lets the clock go on while the thread waits.
  void release() {
    if (!follows || (released && !held)) return;
    detail::turns::give_turn_up(*turns);
    released = true;
    held = false;
  }
  // Has looked at the loop's latest turn.
  void looked() {
    if (!counted || seen == r.turn_) return;
    seen = r.turn_;
    if (--r.pending_ <= 0) r.cv_.notify_all();
  }
  // While the thread's cancel hook runs (a signal handler, whose own calls take turns and
  // wait here too), the read loop's turns do not wait for this wait; the thread holds the
  // clock at the turn it has just judged instead, so that no turn that would end its wait
  // passes meanwhile (on a busy machine the hook may take a while to get the processor).
  void leave() override {
    if (!counted) return;
    looked();
    --r.waiting_;
    counted = false;
    if (released && !ended) {
      detail::turns::hold_thread_at(*turns, at_most_now(r.last_));
      held = true;
    }
  }
  // It gives the turn up again (the handler's calls may have taken it meanwhile) only once it
  // has looked at what the loop read meanwhile (release()): given up first, the clock could
  // pass the turn that ended the wait before the wait ends there.
  void come_back() override {
    if (!follows || counted || ended) return;
    ++r.waiting_;
    counted = true;
    seen = r.turn_;
  }
  // The wait ends at the turn that ended it: one still reading, whose replies are queued
  // before it is handed out, or the latest; a wait that never let the clock go ends where the
  // thread holds it.
  void end() {
    if (released && !ended) detail::turns::hold_thread_at(*turns, at_most_now(r.under_way_.value_or(r.last_)));
    ended = true;
    looked();
  }
  // Never past where the clock stands: a turn whose error closed the link swapped the loop's
  // clock (for the wall clock, whose times are no times of this one) before it was handed out;
  // the loop holds this clock at that turn until the wait has looked at it.
  TimeSourceInterface::time_point at_most_now(TimeSourceInterface::time_point t) const {
    return std::min(t, clock.time_now());
  }
  // The wait's call ends (lock held).
  void leaves() {
    if (!counted) return;
    looked();
    --r.waiting_;
    counted = false;
  }
};

// ---- the wait -------------------------------------------------------------------------------

wait::turns_t::turns_t() = default;
wait::turns_t::~turns_t() = default;

wait::wait(waits_for what) : what_(what), exceptions_(std::uncaught_exceptions()) {
  // Work that needs the calling thread's own reads would never be done.
  if (what_.kind_ == waits_for::kind::handover || what_.kind_ == waits_for::kind::replies)
    refuse_wait_on_reader(what_.reader_);
  // A run's end is where the thread goes on, however soon the wait sees it: its turns follow
  // the run from its start.
  if (what_.kind_ == waits_for::kind::run) blocks();
}

void wait::blocks_once() {
  if (turns_ && what_.kind_ != waits_for::kind::replies) looked();
  else blocks();
}

void wait::begins() {
  if (what_.kind_ != waits_for::kind::replies) return;
  if (!turns_) {
    turns_.emplace();
    const TurnTable* turns = turns_of(*what_.clock_);
    turns_->follows = turns && turns->thread_holds();
    // Its turns on other benches keep them where the thread stands meanwhile, unless another
    // script thread waits there.
    if (turns_->follows) turns_->elsewhere.emplace(*turns);
  }
  turns_->follower = std::make_unique<reply_follower>(*what_.reader_turns_, *what_.clock_, turns_->follows);
}

void wait::finished() {
  ended_ = true;
  if (turns_ && turns_->follower) turns_->follower->end();
}

void wait::leaves() {
  if (turns_ && turns_->follower) {
    turns_->follower->leaves();
    turns_->follower.reset();
  }
}

aside_t* wait::aside() noexcept {
  if (what_.kind_ == waits_for::kind::handover) return &handover_aside_;
  return turns_ && turns_->follower ? turns_->follower.get() : nullptr;
}

void wait::blocks() {
  switch (what_.kind_) {
    case waits_for::kind::nothing:
      return;
    case waits_for::kind::another_thread:
      turns_.emplace();
      turns_->off.emplace();
      return;
    case waits_for::kind::run:
      if (turns_) return;
      turns_.emplace();
      turns_->off.emplace(*what_.sim_);
      return;
    case waits_for::kind::replies:
      // What was there already is judged at the thread's own time, before the clock goes on.
      if (turns_->follower) {
        turns_->follower->release();
        turns_->follower->looked();
      }
      // A thread that holds another clock (this one was swapped since it followed it, or it
      // drives a second bench) lets that one go too while it waits.
      if (!turns_->follows && !turns_->off) turns_->off.emplace();
      return;
    case waits_for::kind::handover: {
      turns_.emplace();
      handoff& h = *what_.handoff_;
      const TimeSourceInterface* clock = h.clock();
      const TurnTable* table = clock ? turns_of(*clock) : nullptr;
      if (!table) {
        // Work on no clock with turns (a request made while the hub's link was closed) may
        // still need a clock the thread holds (the connect it waits for does): every turn goes.
        turns_->off.emplace();
        return;
      }
      // A thread that follows the clock (or a script's, which follows it from here) goes on where
      // the work ended; work that ended for good already has its result on the way.
      if (!(in_call() || table->thread_holds())) return;
      if (!h.enlist(std::this_thread::get_id(), thread_hold_rank())) return;
      turns_->listed = &h;
      note_hold(*table);
      turns_->off.emplace(*table, off_clock::group_only{});
      return;
    }
  }
}

void wait::looked() {
  if (!turns_) return;
  if (turns_->follower) {
    turns_->follower->release();
    turns_->follower->looked();
  }
  // A hand-over that came for another waiter placed this one's hold too: while the wait goes
  // on, it waits without it again. Not once the work ended for good: this wait ends too, where
  // the hand-over put it.
  if (turns_->listed && !turns_->listed->over()) after_hook();
}

wait::~wait() {
  if (!turns_) return;
  try {
    if (errored_ || std::uncaught_exceptions() > exceptions_) {
      // Left by an error (Ctrl-C) after it let the clock go: the thread holds the clock where
      // it stands while the script handles it (a reply wait that ended otherwise holds it
      // already).
      if (turns_->off) turns_->off->left_by_error();
      if (turns_->follows) detail::turns::stand_here(*turns_of(*what_.clock_));
    } else {
      take_back();
    }
  } catch (...) {
    // A caller giving up while it waits for its turn: it follows at its next call.
  }
  try {
    if (turns_->listed) turns_->listed->unlist(std::this_thread::get_id());
  } catch (...) {
  }
  // Takes the turns back where the hand-over, the run or the clocks left them (or, left by an
  // error, stands where the clocks are).
  turns_.reset();
}

void wait::end() {
  if (!turns_) return;
  take_back();
  if (turns_->listed) turns_->listed->unlist(std::this_thread::get_id());
  turns_->listed = nullptr;
  if (turns_->off) turns_->off->end();
  turns_.reset();
}

void wait::take_back() {
  // A reply wait that ended takes its turn at the time of the loop's turn that ended it.
  if (!turns_->follows || !ended_ || what_.kind_ != waits_for::kind::replies) return;
  turns_->follows = false;
  const std::function<bool()> none;
  detail::turns::follow(*turns_of(*what_.clock_), what_.stop_ ? *what_.stop_ : none);
}

}  // namespace zelk::host_wait

namespace zelk::host_wait {

void act_in_turn(const TimeSourceInterface& clock, const std::function<bool()>* wake) {
  if (const TurnTable* table = turns_of(clock)) detail::turns::follow(*table, wake ? *wake : std::function<bool()>());
}

bool sleep_in_turn(const TimeSourceInterface& clock, TimeSourceInterface::time_point at,
                   const std::function<bool()>* wake) {
  if (const TurnTable* table = turns_of(clock))
    return detail::turns::sleep_until_holding(*table, at, wake ? *wake : std::function<bool()>());
  return clock.sleep_until(at, wake ? *wake : std::function<bool()>());
}

void follows_from_here(const TimeSourceInterface& clock, std::thread::id thread, int rank) {
  if (const TurnTable* table = turns_of(clock)) detail::turns::hold_for_thread(*table, thread, rank);
}

void let_go_for(const TimeSourceInterface& clock, std::thread::id thread) {
  if (const TurnTable* table = turns_of(clock)) detail::turns::thread_ended(*table, thread);
}

void thread_ends() noexcept {
  try {
    const auto me = std::this_thread::get_id();
    app_utils::lock_guard lk(tables_mutex());
    std::vector<const void*> groups;
    for (const TurnTable* t : live_tables()) {
      const void* g = t->group_key();
      if (std::find(groups.begin(), groups.end(), g) != groups.end()) continue;
      groups.push_back(g);
      detail::turns::thread_ended(*t, me);
    }
  } catch (...) {
    // A table's own bound ends what a lost release leaves behind.
  }
}

void let_go(const TimeSourceInterface& clock) {
  if (const TurnTable* table = turns_of(clock)) detail::turns::release_thread_hold(*table);
}

}  // namespace zelk::host_wait
