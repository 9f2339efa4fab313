// Hold ranks, the paused-bench error and holds without a thread (see turn_table.hpp). The
// tables' registration with the waits of host threads is in host_wait_registry.cpp.
#include "host_clock/internal/turns.hpp"
#include "host_clock/turn_table.hpp"

#include <app_utils/exception.hpp>

namespace zelk {

namespace {
thread_local int tl_hold_rank = hold_rank::script;
}

void throw_paused(const std::string& who) {
    ZELK_THROW_AS(BenchPausedException, "the bench is paused:", who,
                  "stands still until a host resumes it (run_for_time and",
                  "run_for_steps leave it paused); resume it with wait_time()");
}

void set_thread_hold_rank(int rank) noexcept { tl_hold_rank = rank; }
int thread_hold_rank() noexcept { return tl_hold_rank; }

void ClockHold::hold(const std::shared_ptr<const TimeSourceInterface>& source, TimeSourceInterface::time_point due) {
    if (source != source_) {
        release();
        const TurnTable* table = source ? turns_of(*source) : nullptr;
        if (!table) return;
        id_ = host_wait::detail::turns::hold_clock(*table, due);
        source_ = source;
        table_ = table;
        return;
    }
    if (table_) host_wait::detail::turns::move_clock_hold(*table_, id_, due);
}

void ClockHold::release() {
    if (table_) host_wait::detail::turns::release_clock_hold(*table_, id_);
    source_.reset();
    table_ = nullptr;
    id_ = 0;
}

}  // namespace zelk
