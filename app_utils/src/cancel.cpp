#include <app_utils/cancel.hpp>

#include <exception>

namespace app_utils::cancel {

namespace {
thread_local hook_fn tl_hook = nullptr;
thread_local void* tl_context = nullptr;
}  // namespace

hook_scope::hook_scope(hook_fn hook, void* context) noexcept
    : previous_hook_(tl_hook), previous_context_(tl_context) {
  tl_hook = hook;
  tl_context = context;
}

hook_scope::~hook_scope() {
  tl_hook = previous_hook_;
  tl_context = previous_context_;
}

bool armed() noexcept { return tl_hook != nullptr; }

void check() {
  if (tl_hook == nullptr || std::uncaught_exceptions() > 0) return;
  tl_hook(tl_context);
}

}  // namespace app_utils::cancel
