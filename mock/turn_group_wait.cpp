// mock/turn_group_wait.cpp
//   The turn wait of a host thread (see turn_group.hpp), with its real-time bound and what a pause
//   does to it; following a clock, coming to rest behind the turn, a sleep holding the group,
//   taking a turn back and settling after an error.
#include "mock/turn_group_parts.hpp"

#include "mock/simulation_controller.hpp"

#include <app_utils/cancel.hpp>
#include <app_utils/make_string.hpp>

#include <algorithm>
#include <optional>

namespace zelk {

using namespace turn_parts;
using std::chrono::microseconds;

struct TurnGroup::waiting_t {
  TurnGroup& self;
  app_utils::unique_lock<app_utils::mutex>& lk;
  std::thread::id me;
  waiting_t(TurnGroup& s, app_utils::unique_lock<app_utils::mutex>& l, std::thread::id m) ZELK_REQUIRES(s.m_mutex)
      : self(s), lk(l), me(m) {
    mark(true);
  }
  // Counted as a thread that waits on the clock while it does (holds of script threads between
  // calls are passed meanwhile).
  void mark(bool on) ZELK_REQUIRES(self.m_mutex) {
    if (hold_t* h = self.own_hold_locked(me); h && h->turn_wait != on) {
      h->turn_wait = on;
      h->scripted = host_wait::in_call();
      self.update_earliest_locked();
    }
  }
  // A caller that gives up holds where the clocks stand, not at the time it was waiting for.
  // Takes lk back where the wait let it go: outside the lock analysis.
  ~waiting_t() ZELK_NO_THREAD_SAFETY_ANALYSIS {
    if (!lk.owns_lock()) lk.lock();
    mark(false);
    if (std::uncaught_exceptions() == 0) return;
    if (hold_t* h = self.own_hold_locked(me)) {
      h->due_us = std::min(h->due_us, self.least_time_locked(*h));
      self.update_earliest_locked();
    }
  }
  waiting_t(const waiting_t&) = delete;
  waiting_t& operator=(const waiting_t&) = delete;
};

bool TurnGroup::wait_turn(const std::function<bool()>* wake) {
  app_utils::trace::hook(app_utils::trace::point::turn_wait);
  const auto me = std::this_thread::get_id();
  app_utils::unique_lock<app_utils::mutex> lk(m_mutex);
  if (const hold_t* h = own_hold_locked(me))
    for (const sim_t* c : h->caps) host_wait::note_hold(*c);
  // Its holds on other benches keep them where the thread stands, unless another script
  // thread waits there meanwhile.
  std::optional<host_wait::waiting_on> here;
  if (!m_members.empty()) {
    // Read under the lock: a simulation that ends meanwhile regroups the members.
    const auto* first = m_members.front();
    lk.unlock();
    here.emplace(*first);
    lk.lock();
  }
  // Its end takes the registry of turn tables, which comes before this group's lock: the lock
  // goes first, however the wait ends.
  struct unlock_first_t {
    app_utils::unique_lock<app_utils::mutex>& lk;
    ~unlock_first_t() {
      if (lk.owns_lock()) lk.unlock();
    }
  } unlock_first{lk};
  auto give_up = steady::now() + sim_clock::real_time_bound;
  std::int64_t clock_seen = -1;
  waiting_t waiting{*this, lk, me};
  if (app_utils::trace::on()) [[unlikely]]
    if (const hold_t* h = own_hold_locked(me); h && !h->caps.empty())
      app_utils::trace::record_event("wait_turn", h->caps.front()->name(), h->due_us, h->rank);
  bool result = true;
  // Run with lk held; lets it go around a wake predicate: outside the lock analysis.
  const auto done = [&]() ZELK_NO_THREAD_SAFETY_ANALYSIS -> bool {
    hold_t* h = own_hold_locked(me);
    if (!h) return true;
    // A signal handler's calls may have given its turn up meanwhile: it waits holding again.
    if (h->off) {
      h->off = false;
      update_earliest_locked();
    }
    if (!h->turn_wait) waiting.mark(true);
    if (has_turn_locked(*h)) {
      h->stale = false;
      h->active = true;
      update_earliest_locked();
      if (!h->caps.empty())
        ZELK_TRACE("turn", h->caps.front()->name(), h->due_us, h->caps.front()->simulated_time().count(),
                   static_cast<std::int64_t>(h->caps.front()->simulated_steps()));
      return true;
    }
    if (wake && *wake) {
      // Read without the lock: a predicate may take the caller's locks.
      lk.unlock();
      const bool woken = (*wake)();
      lk.lock();
      if (woken) {
        // Ended before its time: the thread holds where the clocks stand, not where it was
        // going (a time it never reached).
        if (hold_t* o = own_hold_locked(me)) {
          o->due_us = std::min(o->due_us, least_time_locked(*o));
          update_earliest_locked();
        }
        result = false;
        return true;
      }
      h = own_hold_locked(me);
      if (!h) return true;
      if (has_turn_locked(*h)) return false;  // looked at again at once
    }
    const auto now = steady::now();
    // Kept back only by threads that wait on another bench (one of ours behind a lone script
    // thread's long wait there): those holds are never given up, as at the step, and the
    // bound counts afresh once their waits end.
    if (kept_by_waits_elsewhere_locked(*h)) {
      give_up = now + sim_clock::real_time_bound;
      return false;
    }
    // A group whose clocks all ended gives no turn, wherever they stand: a thread that followed
    // a bench let go meanwhile would wait behind holds that stay there for ever (a script
    // thread's, inside the very call that ends the bench).
    if (all_ended_locked()) return true;
    const std::int64_t least = least_time_locked(*h);
    const bool short_of_turn = least < h->due_us;
    if (short_of_turn) {
      app_utils::trace::hook(app_utils::trace::point::turn_short, h->due_us);
      // Clocks that step no more (ended, their thread gone) end the wait: the turn never comes.
      if (stopped_locked(*h)) return true;
      if (paused_locked()) {
        // A pause no host runs it out of stops the group short of the turn: a clock behind it
        // waits for partners the pause holds back, or stands at the pause itself (between two
        // of the thread's due times: the read loop's turns come every millisecond, a pause
        // anywhere). A thread of a script learns so at once. The read loop takes one turn
        // where the clocks stand once a reply wait asks for it (it reads what arrived by then,
        // and the wait learns that the bench is paused), then waits for the resume, without a
        // bound; so do our other loops, without that turn (a poll there would come before or
        // after the script, told of the pause, holds the clock again, as the machine has it).
        // Unasked, a turn there would come or not as the machine let the loop look while the
        // script stood aside for a moment (a refused sleep, the resume being armed), and its
        // turns after the resume would keep that time. A C++ program's thread outside a call
        // waits at its own clock's pause for the host that resumes it.
        const bool ours = host_wait::rides_along_now();
        const bool reads = ours && h->rank == hold_rank::reader;
        const bool cut_short = rests_locked() && cut_short_locked(*h, reads || host_wait::in_call());
        if (cut_short) host_wait::meets_pause(paused_name_locked(), host_wait::waits_for_resume());
        // Threads whose clocks stand short of their own turns wait for the resume too: only
        // those that act where the clocks stand come first.
        const auto acts_first = [&](const hold_t& o) ZELK_REQUIRES(m_mutex) {
          return in_way_locked(o, *h, now) && (o.active || least_time_locked(o) >= turn_due_locked(o, now));
        };
        if (reads && least != h->stood_paused_us && cut_short && host_wait::reader_asked_at_pause() &&
            std::none_of(m_holds.begin(), m_holds.end(), acts_first)) {
          h->stood_paused_us = least;
          h->due_us = least;
          h->stale = false;
          h->active = true;
          update_earliest_locked();
          return true;
        }
        give_up = now + sim_clock::real_time_bound;
        return false;
      }
    }
    if (now < give_up) return false;
    if (short_of_turn) {
      // Clocks that move, however slowly (a starved machine), are waited for: ending the sleep
      // early would let the caller act before its time.
      if (least != clock_seen) {
        clock_seen = least;
        give_up = now + sim_clock::real_time_bound;
        return false;
      }
      // Clocks that stood still for the whole bound short of the turn: the wait ends there,
      // told and counted (what the thread does next comes earlier than its time).
      if (!h->caps.empty())
        announce_give_up_locked(*h->caps.front(), stood_still_warning, [&] {
          return app_utils::make_string('[', h->caps.front()->name(), ']', "    a host thread's turn at",
                                        microseconds(h->due_us), "- the clocks stood at", microseconds(least),
                                        "for", sim_clock::real_time_bound);
        });
      return true;
    }
    // Whoever is in the way made no progress for the whole bound: go on without it.
    const hold_t* held = nullptr;
    for (auto& o : m_holds)
      if (in_way_locked(o, *h, now)) held = tells_more(held, &o);
    const std::string warning =
        held_clock_warning(held ? *held : hold_t{}, held ? turn_due_locked(*held, now) : h->due_us);
    for (auto& o : m_holds)
      if (&o != h && o.owner != std::thread::id{} && counts_locked(o) && o.due_us <= h->due_us) o.stale = true;
    if (!h->caps.empty())
      announce_give_up_locked(*h->caps.front(), warning.c_str(), [&] {
        return app_utils::make_string('[', h->caps.front()->name(), ']', "    a host thread waited",
                                      sim_clock::real_time_bound, "for its turn at", microseconds(h->due_us),
                                      "- taking it");
      });
    // Taken now, also beside a thread whose turn is still under way at a later time: waiting
    // on would only give up again, once per look.
    ++m_passes;
    h->stale = false;
    h->active = true;
    update_earliest_locked();
    return true;
  };
  host_wait::wait_until(lk, done, [this](app_utils::unique_lock<app_utils::mutex>& l, steady::time_point until) ZELK_REQUIRES(m_mutex) {
    look_again_locked();
    ++m_turn_waiters;
    // In slices: a clock that goes past a late hold notifies nobody.
    m_turn_cv.wait_until(l.native(), std::min(until, steady::now() + std::chrono::milliseconds(1)));
    --m_turn_waiters;
  });
  return result;
}

void TurnGroup::follow(const sim_t& c, const std::function<bool()>* wake) {
  const auto me = std::this_thread::get_id();
  bool under_way = false;
  {
    app_utils::lock_guard lk(m_mutex);
    hold_t* h = own_hold_locked(me);
    if (h && h->active && !h->off) {
      if (h->keeps(&c)) return;
      under_way = true;
    } else {
      const std::int64_t now = c.simulated_time().count();
      // A thread that acts before its due time (a sleep cut short) holds where it acts.
      if (!h || h->stale || h->off || h->due_us > now) {
        std::int64_t at = now;
        if (h && !h->stale && !h->off) at = std::min(h->due_us, now);
        if (h) at = std::min(at, least_time_locked(*h));
        place_hold_locked(c, me, at, h ? h->rank : thread_hold_rank());
      } else if (!h->keeps(&c)) {
        h->caps.push_back(&c);
        host_wait::note_hold(c);
        update_earliest_locked();
      }
    }
  }
  if (under_way) bring_along(c);
  else {
    wait_turn(wake);
    app_utils::trace::hook(app_utils::trace::point::turn_taken);
  }
}

void TurnGroup::bring_along(const sim_t& c) {
  // From where it rests behind the clocks the turn keeps back: up to the turn's time, or
  // standing where it is when it ran ahead of it (as far as they let it).
  rest();
  const auto me = std::this_thread::get_id();
  app_utils::unique_lock<app_utils::mutex> lk(m_mutex);
  hold_t* h = own_hold_locked(me);
  if (!h || h->keeps(&c)) return;
  h->caps.push_back(&c);
  host_wait::note_hold(c);
  update_earliest_locked();
  const std::int64_t due = h->due_us;
  const auto stands = [&]() ZELK_REQUIRES(m_mutex) {
    const std::int64_t now = c.simulated_time().count();
    return (now >= due && (TurnMember::standing_us(c).load() == now || c.is_paused() || c.is_ended() ||
                           !TurnMember::thread_alive(c).load())) ||
           own_hold_locked(me) == nullptr;
  };
  // Bounded as a turn is: a clock that cannot get there (stopped) is not waited for.
  host_wait::wait_until(
      lk, stands,
      [this](app_utils::unique_lock<app_utils::mutex>& l, steady::time_point until) ZELK_REQUIRES(m_mutex) {
        ++m_turn_waiters;
        m_turn_cv.wait_until(l.native(), std::min(until, steady::now() + std::chrono::milliseconds(1)));
        --m_turn_waiters;
      },
      steady::now() + sim_clock::real_time_bound);
}

void TurnGroup::take_awaited_turn() {
  // Our own loops and tasks take their turns in their sleeps and sends.
  if (host_wait::rides_along_now()) return;
  {
    app_utils::lock_guard lk(m_mutex);
    const hold_t* h = own_hold_locked(std::this_thread::get_id());
    if (!h || h->active || h->off || h->tracks || h->stale || h->paced) return;
  }
  wait_turn(nullptr);
}

void TurnGroup::rest() {
  take_awaited_turn();
  // A script's call as its first act on a bench that waits for its host comes to rest too:
  // behind the start hold an actuator may run ahead of its gateway by its look-ahead, as far as
  // the machine got it by then.
  if (!thread_turn_active() && !(waits_for_host() && host_wait::in_call())) return;
  std::vector<const sim_t*> members;
  {
    app_utils::lock_guard lk(m_mutex);
    members.assign(m_members.begin(), m_members.end());
  }
  // Every clock of the group stands (at a hold, a pause, its end) or waits for partners that
  // let it go no further, twice in a row without a step or a promise between: nothing moves
  // any more until the turn does.
  std::vector<std::uint64_t> seen, now;
  const auto rests = [&] {
    now.clear();
    for (const sim_t* m : members) {
      if (!TurnMember::at_rest(*m)) {
        seen.clear();
        return false;
      }
      now.push_back(m->simulated_steps());
      now.push_back(static_cast<std::uint64_t>(m->promise_us()));
    }
    const bool still = now == seen;
    seen.swap(now);
    return still;
  };
  host_wait::no_lock none;
  host_wait::wait_until(
      none, rests,
      [](host_wait::no_lock&, steady::time_point until) {
        std::this_thread::sleep_for(std::min<steady::duration>(until - steady::now(), std::chrono::microseconds(100)));
      },
      // Well within the bound of the clocks that stand for the thread meanwhile.
      steady::now() + sim_clock::real_time_bound / 3);
}

void TurnGroup::turns_due_before_run(const sim_t& run) {
  const auto me = std::this_thread::get_id();
  app_utils::unique_lock<app_utils::mutex> lk(m_mutex);
  // A turn of ours at or before the thread's, under way or free to be taken now (its clocks
  // have come there, nobody comes before it). One kept back by another thread, or by clocks
  // short of it, is no turn the run could have met at its start.
  const auto due_first = [&]() ZELK_REQUIRES(m_mutex) {
    const hold_t* h = own_hold_locked(me);
    if (!h || h->tracks != &run) return false;
    const auto wall = steady::now();
    return std::any_of(m_holds.begin(), m_holds.end(), [&](const hold_t& o) ZELK_REQUIRES(m_mutex) {
      if (&o == h || !o.rides || o.tracks || o.off || o.paced || !counts_locked(o) ||
          turn_due_locked(o, wall) > h->due_us)
        return false;
      if (o.active) return true;
      return least_time_locked(o) >= o.due_us &&
             std::none_of(m_holds.begin(), m_holds.end(), [&](const hold_t& x) ZELK_REQUIRES(m_mutex) { return in_way_locked(x, o, wall); });
    });
  };
  host_wait::wait_until(
      lk, [&]() ZELK_REQUIRES(m_mutex) { return !due_first(); },
      [this](app_utils::unique_lock<app_utils::mutex>& l, steady::time_point until) ZELK_REQUIRES(m_mutex) {
        ++m_turn_waiters;
        m_turn_cv.wait_until(l.native(), std::min(until, steady::now() + std::chrono::milliseconds(1)));
        --m_turn_waiters;
      },
      // As rest(): well within the bound of the clocks that stand for the thread meanwhile.
      steady::now() + sim_clock::real_time_bound / 3);
}

bool TurnGroup::sleep_until_holding(const sim_t& c, std::int64_t t_us, const std::function<bool()>* wake) {
  {
    app_utils::lock_guard lk(m_mutex);
    const auto me = std::this_thread::get_id();
    const hold_t* h = own_hold_locked(me);
    // Not before the time it has reached already: at most where the clocks stand (a hold left
    // ahead by a sleep that ended early, a cancelled one, is no time the thread reached).
    const std::int64_t reached =
        h && !h->stale && !h->off ? std::min(h->due_us, std::min(least_time_locked(*h), c.simulated_time().count()))
                                  : INT64_MIN;
    place_hold_locked(c, me, std::max(t_us, reached), h ? h->rank : thread_hold_rank());
  }
  bool turned = false;
  try {
    turned = wait_turn(wake);
  } catch (const app_utils::cancel::cancelled&) {
    // Cut short by its caller: the thread stands where the clocks are once a step under way
    // has ended, so that its next sleep runs from a time the clocks keep.
    const app_utils::cancel::shield to_the_end;
    settle_here();
    throw;
  }
  if (!turned) return true;
  app_utils::trace::hook(app_utils::trace::point::turn_taken, t_us);
  return wake && *wake ? (*wake)() : false;
}

std::int64_t TurnGroup::thread_time(const sim_t& c) {
  // A clock its turn does not keep back is read where it rests behind the ones it does; so is
  // any clock of a bench that waits for its host, at a script's first act (rest() tells).
  take_awaited_turn();
  if (thread_turn_active() ? !thread_turn_active_on(c) : waits_for_host()) rest();
  return c.simulated_time().count();
}

void TurnGroup::take_turn_back(const sim_t& c) {
  bool after_run = false;
  {
    app_utils::lock_guard lk(m_mutex);
    hold_t* h = own_hold_locked(std::this_thread::get_id());
    if (!h) return;
    if (h->after_run) {
      h->after_run = false;
      after_run = !h->off;
    }
  }
  // Where the run it waited for ended: the clocks come there (they went no further meanwhile).
  if (after_run) wait_turn(nullptr);
  else follow(c, nullptr);
}

void TurnGroup::settle_here() {
  const auto me = std::this_thread::get_id();
  const auto settled = [&] {
    app_utils::lock_guard lk(m_mutex);
    hold_t* h = own_hold_locked(me);
    if (!h || h->active || h->caps.empty()) return true;
    const std::int64_t now = least_time_locked(*h);
    // Not ahead of where the clocks stand (a sleep cut short), as follow() holds.
    if (h->stale || h->off || h->due_us > now) h = &place_hold_locked(*h->caps.front(), me, now, h->rank);
    bool all = true;
    for (const sim_t* c : h->caps) {
      const std::int64_t at = c->simulated_time().count();
      if (at > h->due_us) continue;  // the step passed the hold: it stands where it ended
      all = all && (TurnMember::standing_us(*c).load() == at || c->is_paused() || c->is_ended() ||
                    !TurnMember::thread_alive(*c).load());
    }
    if (least_time_locked(*h) > h->due_us) {
      h->due_us = least_time_locked(*h);
      update_earliest_locked();
      return true;
    }
    return all;
  };
  host_wait::no_lock none;
  host_wait::wait_until(
      none, settled,
      [](host_wait::no_lock&, steady::time_point until) {
        std::this_thread::sleep_for(
            std::min<steady::duration>(until - steady::now(), std::chrono::microseconds(100)));
      },
      steady::now() + sim_clock::real_time_bound);
}

}  // namespace zelk
