// zelk_mc/comm/links.hpp
//   comm::links_t   the link state of one firmware instance: the serial handler registry,
//                   the simulated USB, UART and CAN drivers and the links' threads
//   comm::links(), comm::registered_handlers(), zelk::mock::usb_connection(), usb_reader(),
//   zelk::mock::uart_connection(), zelk::mock::plugged_can_bus(),
//   zelk::mock::initialized_can_adapter()   the calling thread's instance's slots
// A simulated device binds its byte connections and its CAN bus through these slots.
#pragma once

#include "zelk_mc/threads.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class UARTAdapter;
class USBAdapter;
class CANAdapter;

namespace zelk {
class PacketHandler;
namespace mock {
class ByteConnection;
}
}  // namespace zelk

namespace comm::can {
class CANBusInterface;
}

namespace comm::uart {

class packet_process_thread_t final : public EventDrivenThread {
 public:
  packet_process_thread_t() noexcept : EventDrivenThread("uart::process") {}
  void run_inside_loop() override;
  UARTAdapter* adapter = nullptr;
};

// One started UART pump: its stop signal and the wake-up it waits on while the ring is full.
struct pump_t;

// On the simulation thread when the device plugs the UART link: a started UART whose pump
// has ended (it ends when there is no link) gets a new one.
void link_plugged();

struct uart_link_t {
  // Set by the device from a host thread while the firmware reads it: an atomic slot.
  std::atomic<zelk::mock::ByteConnection*> connection{nullptr};
  UARTAdapter* adapter = nullptr;
  std::shared_ptr<pump_t> pump;
  packet_process_thread_t process_thread;
};

}  // namespace comm::uart

namespace comm::usb {

class serial_process_thread_t final : public EventDrivenThread {
 public:
  serial_process_thread_t() noexcept : EventDrivenThread("usb::process") {}
  void run_inside_loop() override;
  USBAdapter* adapter = nullptr;
};

class serial_read_thread_t final : public HybridThread {
 public:
  serial_read_thread_t() noexcept : HybridThread("usb::read", no_period) {}
  void run_inside_loop() override;
  USBAdapter* adapter = nullptr;
  // Set while the reader waits for the process thread to make room in the ring.
  bool waiting_for_room = false;
};

struct usb_link_t {
  std::atomic<zelk::mock::ByteConnection*> connection{nullptr};
  HybridThread* reader = nullptr;
  serial_process_thread_t process_thread;
  serial_read_thread_t read_thread;
};

}  // namespace comm::usb

namespace comm::can {

class cancom_process_thread_t final : public EventDrivenThread {
 public:
  cancom_process_thread_t() noexcept : EventDrivenThread("can::process") {}
  void run_inside_loop() override;
};

struct can_link_t {
  CANAdapter* instance = nullptr;
  // Plugged from a host thread, read by the firmware (and the adapter by the device).
  std::atomic<CANBusInterface*> plugged_bus{nullptr};
  std::atomic<CANAdapter*> initialized_adapter{nullptr};
  float can_throughput = 1000000.0f;  // bits per second
  // Transmit window: its start in simulated microseconds (0: no window yet) and the bytes
  // counted in it.
  std::int64_t tx_bytes_counter_start_us = 0;
  int tx_bytes_counter = 0;
  cancom_process_thread_t process_thread;
};

}  // namespace comm::can

namespace comm {

struct links_t {
  // USB adapter first, UART adapter second; null when not registered.
  std::array<zelk::PacketHandler*, 2> registered_handlers{};
  uart::uart_link_t uart;
  usb::usb_link_t usb;
  can::can_link_t can;
};

links_t& links();
std::array<zelk::PacketHandler*, 2>& registered_handlers();

}  // namespace comm

namespace zelk::mock {

std::atomic<ByteConnection*>& usb_connection();
// The USB reader registered by comm::usb::serial::init (null after stop): a device that
// plugs its USB link later gives it to the connection before on_plug().
HybridThread* usb_reader();
std::atomic<ByteConnection*>& uart_connection();
std::atomic<comm::can::CANBusInterface*>& plugged_can_bus();
std::atomic<CANAdapter*>& initialized_can_adapter();

}  // namespace zelk::mock
