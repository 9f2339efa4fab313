// What a host thread is to the waits: a script's call, wait or step, one of our threads riding
// along, a callback, a reader, a thread parked for good (see host_wait.hpp).
#include "host_clock/internal/thread_turns.hpp"

#include <app_utils/trace.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/process_end.hpp>

#include <chrono>
#include <utility>

namespace zelk::host_wait {

bool in_call() noexcept { return tl_turns().calls > 0; }

std::atomic<int>& script_waits() noexcept {
  static std::atomic<int> waits{0};
  return waits;
}

// Per thread, where script_waits() counts for the whole process. A copy of the pointer keeps the
// counter readable after its thread has ended.
const std::shared_ptr<std::atomic<int>>& own_script_waits() {
  thread_local const auto waits = std::make_shared<std::atomic<int>>(0);
  return waits;
}

// Counts only a wait made inside a call by a thread that does not ride along; counted_ tells the
// destructor whether there is anything to undo.
script_wait::script_wait() noexcept {
  if (!in_call() || tl_turns().rides_along) return;
  try {
    // Goes first because creating the thread's counter may throw; the process-wide count is then
    // still untouched and the wait stays uncounted.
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

void ride_along() noexcept { tl_turns().rides_along = true; }
bool rides_along_now() noexcept { return tl_turns().rides_along; }
// With does_a_call set, waits_for_resume() is false although the thread rides along.
void ride_along_for_a_call() noexcept {
  tl_turns().rides_along = true;
  tl_turns().does_a_call = true;
}
bool waits_for_resume() noexcept { return tl_turns().rides_along && !tl_turns().does_a_call; }

script_step::script_step() noexcept { ++tl_turns().steps; }
script_step::~script_step() { --tl_turns().steps; }
bool in_script_step() noexcept { return tl_turns().steps > 0 && !tl_turns().rides_along; }

namespace {
app_utils::mutex& parked_mutex() {
  // Never destroyed, so a thread still running during static destruction can lock it.
  static auto* m = new app_utils::mutex(app_utils::lock_rank::leaf);
  return *m;
}
std::vector<std::thread::id>& parked_threads() ZELK_REQUIRES(parked_mutex()) {
  static auto* ids = new std::vector<std::thread::id>;
  return *ids;
}
}  // namespace

// The id is listed before the endless sleep, so parked() can report this thread to others.
void park_forever() {
  leave_parked(std::this_thread::get_id());
  // Reads nothing more: the process's end does not wait for it.
  app_utils::process_end::parks();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// An id is listed once however often it is passed; if the list cannot grow, the id stays unlisted.
void leave_parked(std::thread::id id) noexcept {
  try {
    app_utils::lock_guard lk(parked_mutex());
    auto& ids = parked_threads();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  } catch (...) {
  }
}

bool parked(std::thread::id id) noexcept {
  app_utils::lock_guard lk(parked_mutex());
  const auto& ids = parked_threads();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

namespace {
void mark_between_calls(bool between) noexcept {
  try {
    for_each_held(nullptr, [between](const TurnTable& t) { detail::turns::between_calls(t, between); });
  } catch (...) {
  }
}
}  // namespace

// Only the outermost scope changes the mark. With two nested calls the count goes 0, 1, 2, 1, 0:
// the first step clears the mark, the last sets it again, and those between touch no table.
call_scope::call_scope() noexcept {
  app_utils::trace::hook(app_utils::trace::point::call_edge, 1);
  if (tl_turns().rides_along) {
    // A call of a script's callback: the thread's waits stay ours (no script wait counted).
    if (tl_turns().callbacks > 0 && tl_turns().callback_calls++ == 0) mark_between_calls(false);
    return;
  }
  if (tl_turns().calls++ == 0) mark_between_calls(false);
}

call_scope::~call_scope() {
  // Reads rides_along afresh to pick the counter to lower, so the flag must not change while a
  // scope is open.
  if (tl_turns().rides_along) {
    if (tl_turns().callbacks > 0 && --tl_turns().callback_calls == 0) mark_between_calls(true);
    return;
  }
  if (--tl_turns().calls == 0) mark_between_calls(true);
  app_utils::trace::hook(app_utils::trace::point::call_edge, 0);
}

// Acts only on a thread that rides along. The call count restarts at 0 for this callback, so its
// first call clears the mark even when the callback runs inside another call. An outer count of 1,
// say, is set aside and put back at the end.
callback_scope::callback_scope() noexcept {
  if (!tl_turns().rides_along) return;
  marks_ = true;
  ++tl_turns().callbacks;
  outer_calls_ = std::exchange(tl_turns().callback_calls, 0);
  mark_between_calls(true);
}

callback_scope::~callback_scope() {
  if (!marks_) return;
  // Back in the code that ran the callback, the thread no longer counts as between calls.
  mark_between_calls(false);
  tl_turns().callback_calls = outer_calls_;
  --tl_turns().callbacks;
}

// Keeps the bare pointer, which reader_asked_at_pause() dereferences later: turns must outlive its
// use here or be replaced by another call, with null for none.
void reads_for(reader_key key, const reader_turns* turns) noexcept {
  tl_turns().reads_for = key;
  tl_turns().reads_turns = turns;
}

bool reader_asked_at_pause() noexcept { return tl_turns().reads_turns && tl_turns().reads_turns->asked_at_pause(); }

// The null test matters because reads_for starts out null: without it a null key would match every
// thread that reads for nothing.
bool reads_here(reader_key key) noexcept { return key != nullptr && tl_turns().reads_for == key; }

// Throws only on the thread that reads for this key, where the wait would block the very reading
// it depends on; any other thread passes.
void refuse_wait_on_reader(reader_key key) {
  if (reads_here(key))
    ZELK_THROW("cannot wait for a reply on the thread that reads the replies (fault callbacks run on it):",
               "hand the request to a thread of the script (through a queue.Queue, say) and return");
}

}  // namespace zelk::host_wait
