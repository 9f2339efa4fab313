// The turns of asynchronous tasks on a clock with turns (see async_task.hpp).
#include "host_clock/async_task.hpp"

namespace zelk::async_task_detail {

void abandon_t::check(void* context) {
  if (static_cast<abandon_t*>(context)->abandoned.load()) throw app_utils::cancel::cancelled();
}

}  // namespace zelk::async_task_detail
