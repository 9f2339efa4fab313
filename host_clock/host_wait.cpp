// The one wait of a host thread, and a read loop's turns that a reply wait follows (see
// host_wait.hpp).
#include "host_clock/internal/thread_turns.hpp"

#include <app_utils/trace.hpp>

#include <exception>
#include <optional>

namespace zelk::host_wait {

waits_for waits_for::another_thread(handoff* ended_at) {
  const TimeSourceInterface* bench = ended_at ? ended_at->clock() : nullptr;
  return bench && thread_holds(*bench) ? handover(*ended_at) : another_thread();
}

// ---- a paused bench -----------------------------------------------------------------------------

void meets_pause(const std::string& who, bool ours) {
  if (!ours) throw_paused(who);
}

bool meets_pause(const TimeSourceInterface& clock, bool ours) {
  const TurnTable* turns = turns_of(clock);
  if (!turns) return false;
  const auto who = turns->paused_by();
  if (who.empty()) return false;
  meets_pause(who, ours);
  return true;
}

void refuse_request_at_pause(const TimeSourceInterface& clock) {
  const TurnTable* turns = turns_of(clock);
  if (!turns) return;
  if (const auto who = turns->group_paused_by(); !who.empty()) throw_paused(who);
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
  const bool asks;  // its wait ends at a pause once the loop has read up to it
  std::uint64_t seen;
  bool released = false;  // the thread gave its turn up for the wait
  bool held = false;      // and holds the clock again since its cancel hook ran
  bool ended = false;
  bool counted = false;  // among the followers the read loop's turns wait for
  reply_follower(reader_turns& reader, const TimeSourceInterface& source, bool following, bool asking)
      : r(reader), clock(source), turns(turns_of(source)), follows(following && turns), asks(asking && turns),
        seen(reader.turn_) {
    if (follows) ++r.waiting_;
    counted = follows;
    if (asks) r.asking_.fetch_add(1);
  }
  ~reply_follower() {
    if (asks) r.asking_.fetch_sub(1);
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
  // A loop's wait (told when to stop) waits for the resume at a pause; any other learns of it
  // at the loop's turn there.
  turns_->follower = std::make_unique<reply_follower>(*what_.reader_turns_, *what_.clock_, turns_->follows,
                                                      what_.stop_ == nullptr);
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
      // Kept by the wait, never let go here: the look runs under the caller's lock.
      auto [over, looked] = h.look();
      looked_clock_ = std::move(looked);
      const TimeSourceInterface* clock = looked_clock_.get();
      // Work that ended for good already has its result on the way (its clock may be gone).
      if (over) return;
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
      app_utils::trace::hook(app_utils::trace::point::clock_looked);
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
  if (turns_->listed) turns_->listed->give_up_unless_over();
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
  } catch (const app_utils::cancel::cancelled& c) {
    // A caller giving up while it waits for its turn: its handler ran, so its next wait or act
    // raises it; it follows at its next call.
    app_utils::cancel::keep(c);
  } catch (...) {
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
  looked_clock_.reset();  // without the wait's lock, as the whole end
}

void wait::take_back() {
  // A reply wait that ended takes its turn at the time of the loop's turn that ended it.
  if (!turns_->follows || !ended_ || what_.kind_ != waits_for::kind::replies) return;
  turns_->follows = false;
  const std::function<bool()> none;
  detail::turns::follow(*turns_of(*what_.clock_), what_.stop_ ? *what_.stop_ : none);
}

}  // namespace zelk::host_wait
