#include <app_utils/cancel.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace app_utils::cancel {

namespace {
thread_local hook_fn tl_hook = nullptr;
thread_local void* tl_context = nullptr;
thread_local std::chrono::steady_clock::time_point tl_next{};
thread_local bool tl_acts = true;
thread_local std::optional<cancelled> tl_kept;
}  // namespace

hook_scope::hook_scope(hook_fn hook, void* context, bool acts) noexcept
    : previous_hook_(tl_hook), previous_context_(tl_context), previous_next_(tl_next), previous_acts_(tl_acts),
      previous_kept_(std::exchange(tl_kept, std::nullopt)) {
  tl_hook = hook;
  tl_context = context;
  tl_next = std::chrono::steady_clock::now() + check_period;
  tl_acts = acts;
}

hook_scope::~hook_scope() {
  tl_hook = previous_hook_;
  tl_context = previous_context_;
  tl_next = previous_next_;
  tl_acts = previous_acts_;
  tl_kept = std::move(previous_kept_);
}

bool armed() noexcept { return tl_hook != nullptr; }

bool hook_acts() noexcept { return tl_acts; }

void check() {
  if (tl_hook == nullptr) return;
  // Counted from the ask: a hook that runs long (a signal handler's calls) does not make the
  // next ask due at once. Also when the ask is skipped, or a wait would spin on it.
  struct asked_t {
    ~asked_t() { tl_next = std::chrono::steady_clock::now() + check_period; }
  } asked;
  if (std::uncaught_exceptions() > 0) return;
  throw_if_kept();
  tl_hook(tl_context);
}

void keep(const cancelled& c) noexcept {
  // Only an armed thread's: without an owner nobody asked (a loop told to stop ends anyway).
  if (tl_hook != nullptr && !tl_kept) tl_kept = c;
}

void throw_if_kept() {
  if (!tl_kept || std::uncaught_exceptions() > 0) return;
  cancelled c = std::move(*tl_kept);
  tl_kept.reset();
  throw c;
}

std::optional<cancelled> take_kept() noexcept { return std::exchange(tl_kept, std::nullopt); }

std::chrono::steady_clock::time_point next_check() noexcept { return tl_next; }

}  // namespace app_utils::cancel
