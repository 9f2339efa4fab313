/*
 * Switches the reader thread between looping freely while plugged and waiting for events when
 * unplugged; without a reader both calls do nothing.
 */
#include "zelk_mc/comm/byte_connection.hpp"

#include "zelk_mc/sys_lock.hpp"
#include "zelk_mc/threads.hpp"

namespace zelk::mock {

void ByteConnection::on_plug() {
  if (!m_reader) return;
  m_reader->set_period(0);
  if (thread_t* t = m_reader->get_handle()) {
    utils::sys_lock_scope_t lock;
    chEvtSignalI(t, 0);
  }
}

void ByteConnection::on_unplug() {
  if (m_reader) m_reader->set_period(HybridThread::no_period);
}

}  // namespace zelk::mock
