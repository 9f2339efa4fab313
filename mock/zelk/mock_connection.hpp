// mock/zelk/mock_connection.hpp
//   zelk::mock::MockConnection   one-way in-memory byte stream between the host and one serial
//                                link (USB or UART) of a simulated device
//
// A device owns four: an input per link (host to device), drained by the firmware through
// the ByteConnection operations, and an output per link (device to host), filled byte by
// byte from the device's data handler and polled by the host. The host never blocks on a
// connection; a firmware reader fiber waits on its event in simulated time.
#pragma once

#include "zelk_mc/comm/byte_connection.hpp"

#include <fibers/event.hpp>
#include <zelk_comm/packet_handler.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <app_utils/locks.hpp>
#include <span>

namespace zelk::mock {

class MockConnection final : public ByteConnection {
 public:
  // `handler` receives every byte the firmware writes through this connection; not owned.
  explicit MockConnection(DataHandler& handler);
  ~MockConnection();
  MockConnection(MockConnection&&) = delete;

  DataHandler& handler() const noexcept { return *output; }

  // Append without waking anyone: output queues are polled.
  void add_data(std::byte b);
  void append(std::span<const std::byte> bytes);
  // Appends the bytes, then signals the event once (also for an empty span).
  void add_data(std::span<const std::byte> bytes);
  std::size_t available_data() const;

  // ---- the single consumer ----
  bool is_all_data_processed() const override;
  // Throws app_utils::Exception "no data to pop" on an empty queue.
  std::byte pop_data() override;
  // Returns once a byte waits; a firmware fiber is suspended meanwhile.
  void wait_data_thread_local() override;
  void wait_data_thread_local() const;

  // At the start of every simulation thread: no fiber of an earlier thread stays registered
  // on the event and no signal is pending; queued bytes stay.
  void reset();

  // For tests: fibers waiting for data, and whether a wake-up is pending.
  int num_waiting_readers() const { return m_event->num_waiting_fibers(); }
  bool has_pending_signal() const { return m_event->test(); }

 private:
  std::unique_ptr<fibers::Event> m_event;
  mutable app_utils::mutex m_mutex{app_utils::lock_rank::leaf};
  std::deque<std::byte> m_queue ZELK_GUARDED_BY(m_mutex);
};

}  // namespace zelk::mock
