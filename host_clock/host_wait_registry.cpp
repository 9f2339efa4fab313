// The registry of turn tables, and the tables a thread notes when it places its own hold (see
// host_wait.hpp).
#include "host_clock/internal/thread_turns.hpp"

#include <app_utils/locks.hpp>

namespace zelk {

// A table is live from the end of its construction until its retirement.
void TurnTable::enlist() const {
  app_utils::lock_guard lk(host_wait::tables_mutex());
  auto& live = host_wait::live_tables();
  if (!retired_ && std::find(live.begin(), live.end(), this) == live.end()) live.push_back(this);
}

void TurnTable::retire() const noexcept {
  try {
    app_utils::lock_guard lk(host_wait::tables_mutex());
    retired_ = true;
    std::erase(host_wait::live_tables(), this);
  } catch (...) {
  }
}

void TurnTable::wait_unused() const noexcept {
  try {
    app_utils::unique_lock lk(host_wait::tables_mutex());
    host_wait::tables_cv().wait(lk.native(), [this]() ZELK_REQUIRES(host_wait::tables_mutex()) { return users_ == 0; });
  } catch (...) {
  }
}

TurnTable::~TurnTable() {
  retire();
  wait_unused();
}

}  // namespace zelk

namespace zelk::host_wait {

void note_hold(const TurnTable& table) noexcept {
  auto& tables = tl_turns().tables;
  if (std::find(tables.begin(), tables.end(), &table) != tables.end()) return;
  try {
    tables.push_back(&table);
  } catch (...) {
    // Without the note the hold still ends by its table's real-time bound.
  }
}

}  // namespace zelk::host_wait
