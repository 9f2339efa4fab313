// zelk_mc/comm/byte_connection.hpp
//   zelk::mock::ByteConnection   one byte link of a simulated device as the firmware sees it
// The simulated device's connection (its MockConnection) implements it; the serial drivers
// below the UART and USB adapters only use these operations.
#pragma once

#include <cstddef>

class HybridThread;

namespace zelk {
class DataHandler;
}

namespace zelk::mock {

class ByteConnection {
 public:
  ByteConnection() = default;
  ByteConnection(const ByteConnection&) = delete;
  ByteConnection& operator=(const ByteConnection&) = delete;

  // Receives every byte the firmware sends; null drops them.
  DataHandler* output = nullptr;

  // True when no byte from the host waits.
  virtual bool is_all_data_processed() const = 0;
  // Removes and returns the oldest waiting byte; only called when one waits.
  virtual std::byte pop_data() = 0;
  // Blocks the calling firmware fiber (in simulated time) until a byte waits.
  virtual void wait_data_thread_local() = 0;

  // The firmware's reader thread, woken when the link is plugged.
  void set_reader_thread(HybridThread* reader) noexcept { m_reader = reader; }
  HybridThread* reader_thread() const noexcept { return m_reader; }
  // Plugging lets the reader loop without waiting (it blocks in the read); unplugging makes
  // it wait for events again.
  void on_plug();
  void on_unplug();

 protected:
  ~ByteConnection() = default;

 private:
  HybridThread* m_reader = nullptr;
};

}  // namespace zelk::mock
