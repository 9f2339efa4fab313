// host_clock/internal/thread_turns.hpp
//   The registry of live turn tables and what the waits of a host thread know of it, shared by
//   the wait library's files (host_wait*.cpp). Not for other code.
#pragma once

#include "host_clock/internal/turns.hpp"

#include "host_clock/host_wait.hpp"
#include "host_clock/turn_table.hpp"

#include <app_utils/fork.hpp>

#include <algorithm>
#include <new>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::host_wait {

// The live tables. A thread that ends, enters or leaves a call reaches a table it noted only
// under this lock, so the table cannot go meanwhile (it retires under it).
// Never destroyed: a clock held in another static object may retire after static destruction
// began.
inline std::vector<const TurnTable*>& live_tables_unguarded() {
  static auto* tables = new std::vector<const TurnTable*>;
  return *tables;
}
inline app_utils::mutex& tables_mutex() {
  static auto* m = [] {
    auto* mutex = new app_utils::mutex(app_utils::lock_rank::host_wait_registry);
    // A forked child reaches none of the parent's clocks: their threads and locks are the
    // parent's (app_utils/fork.hpp).
    app_utils::fork::hold_across(*mutex, app_utils::lock_rank::host_wait_registry);
    app_utils::fork::on_child([] { live_tables_unguarded().clear(); });
    return mutex;
  }();
  return *m;
}
inline std::vector<const TurnTable*>& live_tables() ZELK_REQUIRES(tables_mutex()) { return live_tables_unguarded(); }
// Wakes a retired table's end waiting for its last user (TurnTable::wait_unused).
inline std::condition_variable& tables_cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
inline bool is_live(const TurnTable* t) ZELK_REQUIRES(tables_mutex()) {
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
  bool does_a_call = false;               // riding along, it does a script's call (a task)
  int callbacks = 0;                      // nested callback scopes of a thread riding along
  int callback_calls = 0;                 // nested call scopes inside the innermost callback
  reader_key reads_for = nullptr;         // what the thread reads for
  const reader_turns* reads_turns = nullptr;  // and whose turns it takes
  bool cleans_up = false;                 // inside a cancel_cleanup: its acts take no turn
  // The thread ends: its holds end with it, whatever the thread is, and what it kept goes.
  void thread_ends() noexcept {
    if (!tables.empty()) {
      try {
        app_utils::lock_guard lk(tables_mutex());
        for (const TurnTable* t : tables)
          if (is_live(t)) detail::turns::thread_ended(*t, std::this_thread::get_id());
      } catch (...) {
        // A table's own bound ends what a lost release leaves behind.
      }
    }
    std::vector<const TurnTable*>().swap(tables);
    std::vector<off_t>().swap(off);
  }
};

// The calling thread's. Never destroyed, only emptied as the thread ends: the thread that calls
// exit() runs its thread_locals' destructors before the exit's handlers, and the process's end
// (app_utils::process_end::finish) then still waits on clocks with it, as a thread that
// follows none (what it adds then is never freed: the process ends).
struct thread_turns_storage_t {
  alignas(thread_turns_t) unsigned char bytes[sizeof(thread_turns_t)];
};
inline thread_local thread_turns_storage_t tl_turns_storage;
inline thread_local thread_turns_t* tl_turns_now = nullptr;
inline thread_turns_t& tl_turns_make() {
  struct ends_t {
    ~ends_t() { tl_turns_now->thread_ends(); }
  };
  tl_turns_now = ::new (static_cast<void*>(tl_turns_storage.bytes)) thread_turns_t;
  thread_local ends_t ends;
  return *tl_turns_now;
}
inline thread_turns_t& tl_turns() { return tl_turns_now ? *tl_turns_now : tl_turns_make(); }

inline bool covers(const TurnTable* scope, const TurnTable& t) { return scope == nullptr || t.linked_with(*scope); }

// Calls f on every live table the calling thread has held that the scope covers (every one
// for null), under the registry lock (f only takes the table's own lock and never waits).
// Once per group: the clocks of one lockstep group share their turns.
template <class F>
void for_each_held(const TurnTable* scope, F&& f) {
  if (tl_turns().tables.empty()) return;
  app_utils::lock_guard lk(tables_mutex());
  std::erase_if(tl_turns().tables, [](const TurnTable* t) ZELK_REQUIRES(tables_mutex()) { return !is_live(t); });
  std::vector<const void*> groups;
  for (const TurnTable* t : tl_turns().tables) {
    const void* g = t->group_key();
    if (std::find(groups.begin(), groups.end(), g) != groups.end() || !covers(scope, *t)) continue;
    groups.push_back(g);
    f(*t);
  }
}

// The same for f that waits: called without the registry lock. A table may retire meanwhile
// (its bench let go by another thread, such as the one that placed a hold for this thread on
// it): its end waits until f has left it, and its clock's end ends a turn wait on it at once.
template <class F>
void for_each_held_waiting(const TurnTable* scope, F&& f) {
  if (tl_turns().tables.empty()) return;
  struct in_use_t {
    std::vector<const TurnTable*> held;
    std::size_t done = 0;
    void let_go(std::size_t up_to) {
      {
        app_utils::lock_guard lk(tables_mutex());
        for (; done < up_to; ++done) --detail::turns::users(*held[done]);
      }
      tables_cv().notify_all();
    }
    ~in_use_t() {
      if (done < held.size()) let_go(held.size());
    }
  } in_use;
  {
    app_utils::lock_guard lk(tables_mutex());
    std::erase_if(tl_turns().tables, [](const TurnTable* t) ZELK_REQUIRES(tables_mutex()) { return !is_live(t); });
    std::vector<const void*> groups;
    for (const TurnTable* t : tl_turns().tables) {
      const void* g = t->group_key();
      if (std::find(groups.begin(), groups.end(), g) != groups.end() || !covers(scope, *t)) continue;
      groups.push_back(g);
      in_use.held.push_back(t);
      ++detail::turns::users(*t);
    }
  }
  for (std::size_t i = 0; i < in_use.held.size(); ++i) {
    f(*in_use.held[i]);
    in_use.let_go(i + 1);
  }
}

// Whether an open off_clock scope covers t.
inline bool off_now(const TurnTable& t) {
  return std::any_of(tl_turns().off.begin(), tl_turns().off.end(),
                     [&t](const thread_turns_t::off_t& o) { return covers(o.scope, t); });
}

inline void give_up_for(const thread_turns_t::off_t& o, const TurnTable& t) {
  if (o.tracks) detail::turns::give_turn_up_for(t, *o.scope);
  else detail::turns::give_turn_up(t);
}

// Gives up the turns every open off_clock scope covers.
inline void give_up_covered() {
  for (const auto& o : tl_turns().off) for_each_held(o.scope, [&o](const TurnTable& t) { give_up_for(o, t); });
}

}  // namespace zelk::host_wait
