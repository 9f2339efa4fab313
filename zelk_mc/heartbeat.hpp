// zelk_mc/heartbeat.hpp
//   zelk::heartbeat_t            time since the host's last sign of life against a time-out
//   zelk::heartbeat_widening_t   holds the time-out widened to one minute for its lifetime
#pragma once

#include "mock/ChibiOS/ch_time.hpp"

#include <chrono>
#include <cstdint>

namespace zelk {

class heartbeat_t {
 public:
  static constexpr std::chrono::milliseconds widened_timeout{60000};

  explicit heartbeat_t(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) noexcept
      : m_configured(timeout) {}

  // The configured time-out (0 switches the supervision off); the last heartbeat stays.
  void configure(std::chrono::milliseconds timeout) noexcept { m_configured = timeout; }
  void reset() noexcept { m_last = chVTGetSystemTime(); }
  // One minute while any widening is held, else the configured time-out. Widenings are
  // counted, so overlapping holders (an input lock, the sample sender) never leave the
  // widened value behind, and a configure under a widening applies once the last one ends.
  std::chrono::milliseconds get_timeout() const noexcept {
    return m_widenings > 0 ? widened_timeout : m_configured;
  }
  std::chrono::milliseconds get_configured_timeout() const noexcept { return m_configured; }
  int widenings() const noexcept { return m_widenings; }
  void widen() noexcept { ++m_widenings; }
  void narrow() noexcept {
    if (m_widenings > 0) --m_widenings;
  }
  // Elapsed ticks up to the time-out in ticks are still valid; a zero time-out always is.
  bool is_valid() const noexcept;

 private:
  std::chrono::milliseconds m_configured;
  systime_t m_last = 0;
  int m_widenings = 0;
};

class heartbeat_widening_t {
 public:
  explicit heartbeat_widening_t(heartbeat_t& hb) noexcept : m_hb(&hb) { hb.widen(); }
  // Resets the heartbeat, so the host gets a full time-out after the long operation.
  ~heartbeat_widening_t() { release(); }
  heartbeat_widening_t(const heartbeat_widening_t&) = delete;
  heartbeat_widening_t& operator=(const heartbeat_widening_t&) = delete;
  void release() noexcept {
    if (!m_hb) return;
    m_hb->reset();
    m_hb->narrow();
    m_hb = nullptr;
  }

 private:
  heartbeat_t* m_hb;
};

}  // namespace zelk
