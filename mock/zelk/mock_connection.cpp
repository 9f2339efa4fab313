/*
 * Keeps bytes in a mutex-guarded queue and uses an event only as a hint to look again. The span
 * overload of add_data appends, then signals; a waiting reader rechecks the queue after each wake.
 */
#include "mock/zelk/mock_connection.hpp"

#include <app_utils/exception.hpp>

#include <utility>

namespace zelk::mock {

MockConnection::MockConnection(DataHandler& handler)
    : m_event(std::make_unique<fibers::Event>(fibers::Event::Mode::Auto, false)) {
  // Set in the body because an inherited member cannot appear in the initializer list.
  output = &handler;
}

MockConnection::~MockConnection() = default;

void MockConnection::add_data(std::byte b) {
  app_utils::lock_guard lk(m_mutex);
  m_queue.push_back(b);
}

void MockConnection::append(std::span<const std::byte> bytes) {
  app_utils::lock_guard lk(m_mutex);
  m_queue.insert(m_queue.end(), bytes.begin(), bytes.end());
}

void MockConnection::add_data(std::span<const std::byte> bytes) {
  append(bytes);
  // After the bytes are in: a reader that checked the queue just before still wakes.
  m_event->signal();
}

std::size_t MockConnection::available_data() const {
  app_utils::lock_guard lk(m_mutex);
  return m_queue.size();
}

bool MockConnection::is_all_data_processed() const { return available_data() == 0; }

std::byte MockConnection::pop_data() {
  app_utils::lock_guard lk(m_mutex);
  if (m_queue.empty()) ZELK_THROW("no data to pop");
  const std::byte b = m_queue.front();
  m_queue.pop_front();
  return b;
}

// The cast selects the const overload; without it this would call itself endlessly.
void MockConnection::wait_data_thread_local() { std::as_const(*this).wait_data_thread_local(); }

void MockConnection::wait_data_thread_local() const {
  for (;;) {
    {
      app_utils::lock_guard lk(m_mutex);
      if (!m_queue.empty()) return;
    }
    // Outside the lock, so writers can append meanwhile. A signal may outlast its bytes, already
    // popped, hence the loop.
    m_event->wait();
  }
}

void MockConnection::reset() { m_event->forget_waiters(); }

}  // namespace zelk::mock
