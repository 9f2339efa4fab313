// mock/zelk/comm_sim_controller.hpp
//   zelk::SimCANAdapter       the device's own CAN adapter (test traffic on the bus)
//   zelk::CommSimController   base of every simulated device the host talks to: a simulation
//                             with four byte connections, a shared CAN bus, link plugging
//                             kept across reboots, and records for tests
//
// Each serial link has its own input and output connection and its own output decoder: the
// USB output is decoded by this object's packet-handler base, the UART output by a second
// decoder, so each link's replies land in that link's queue and record.
//
// Threads: host threads plug, unplug, write and poll; the simulation thread runs the
// firmware and the hooks. The link slots live in the firmware instance of the simulation
// thread; this object reaches them under its slot mutex, which the thread's deinit hook takes
// before the instance goes, and stores into them atomically, so the firmware reads them
// without a lock. While a reboot restarts the firmware the saved link states stand for the
// slots: the host never sees its links unplugged by a reboot. Records (payloads, CAN packets)
// are written on the simulation thread and read by others only while the simulation is paused
// or stopped.
#pragma once

#include "mock/simulation_controller.hpp"
#include "mock/watchdog.hpp"
#include "mock/zelk/can_bus.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "mock/zelk/mock_device_interface.hpp"
#include "zelk/smart_enums.hpp"
#include "zelk_mc/comm/can_adapter.hpp"

#include <zelk_comm/packet_handler.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <app_utils/locks.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace comm {
struct links_t;
}

namespace zelk {

class SimCANAdapter final : public CANAdapter {
 public:
  using CANAdapter::CANAdapter;
  using CANAdapter::init_base;

  // Publishes on `bus`; without one prints "... CAN is not plugged" and drops the frame.
  void send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                      std::uint8_t length) override;

  std::atomic<comm::can::CANBus*> bus{nullptr};  // not owned
};

class CommSimController : public SimulationController,
                          public BufferedPacketHandler<512>,
                          public PacketProcessor,
                          public MockDeviceInterface {
 public:
  using payload_t = std::vector<std::byte>;

  // Abstract: the concrete device enlists its turn table at the end of its own constructor
  // (SimulationController::whole_later).
  CommSimController(std::function<void()> main, std::string_view name);
  // Derived devices stop their simulation first: the hooks must not run without them.
  ~CommSimController() override;

  // ---- simulation hooks (simulation thread) ----
  void sim_thread_local_init_hook() override;
  void sim_thread_local_deinit_hook() override;
  bool filter_out_error(const std::exception_ptr& error) override;

  // ---- what the derived device says ----
  virtual void run_until_init_done() {}
  virtual const std::string& usb_vid_pid() const = 0;
  virtual bool has_can() const { return false; }
  virtual bool has_usb() const { return false; }
  virtual bool has_uart() const { return false; }
  virtual void wait_messages_processed() = 0;

  // ---- what the host's mock port uses (any thread) ----
  bool device_tracks_real_time() const override { return is_tracking_real_time(); }
  const TimeSourceInterface& device_clock() const override { return *this; }
  std::string device_name() const override { return description(); }
  std::string device_hardware_id() const override { return usb_vid_pid(); }
  void stop_device() override { stop(); }

  // ---- links (any thread) ----
  bool has_serial(ConnectionType type) const override;
  bool is_plugged(ConnectionType type) const override;
  // Throw "unsupported" for a value outside USB, UART, CAN.
  void plug(ConnectionType type) override;
  void unplug(ConnectionType type) override;
  bool is_usb_plugged() const;
  bool is_uart_plugged() const;
  bool is_can_plugged() const;
  // Each throws "sim init not done" before the simulation thread has started or after it ended.
  void plug_usb();
  void unplug_usb();
  void plug_uart();
  void unplug_uart();
  void plug_can();
  void unplug_can();

  // ---- bytes between host and device ----
  bool receive_bytes(ConnectionType type, std::span<const std::byte> bytes) override;
  bool available_bytes(ConnectionType type, std::size_t& count) const override;
  bool pop_bytes(ConnectionType type, std::span<std::byte>& bytes) override;
  // Ended early by a packet the firmware completes on that link.
  void wait_output(ConnectionType type, const TimeSourceInterface& clock,
                   TimeSourceInterface::time_point until, const std::function<bool()>& stop) override;
  // USB when plugged, else UART; "board not plugged-in" when neither is.
  bool receive_bytes_serial(std::span<const std::byte> bytes);

  // ---- CAN bus ----
  void set_can_bus(std::shared_ptr<comm::can::CANBus> bus);
  void set_can_bus_from(const CommSimController& other);
  const std::shared_ptr<comm::can::CANBus>& get_can_bus() const { return can_bus; }
  void remove_from_can_bus();
  SimCANAdapter& get_can_adapter() noexcept { return can_adapter; }

  // Run until the firmware has finished initialising, plug `type` (null: nothing), set the
  // pacing and resume, as a host's bench when `waits_for_host` (see resume_for_host).
  void init_mock_sim(bool track_real_time, const ConnectionType* type, bool waits_for_host = false);

  // ---- device-side packet handler: the USB output ----
  void process_byte(std::byte b) override;
  void process_bytes(const std::byte* data, std::size_t size) override;
  void process_impl(const std::byte* payload, std::size_t size) override;
  void send_impl(const std::byte* data, std::size_t size) override;
  // Packets that the own CAN adapter completed.
  void process_packet(std::span<const std::byte> packet, PacketSender* sender) override;
  // Each packet the firmware sends on its UART link, once decoded.
  virtual void process_uart_impl(const std::byte* payload, std::size_t size);
  virtual void on_reboot_exception(const reboot_exception_t& reboot);

  // ---- test support ----
  // Each record keeps the newest packets only: a bench streaming for hours must not grow
  // without end.
  static constexpr std::size_t max_recorded_payloads = 10000;
  void send_to_zelk_USB(std::span<const std::byte> payload, bool wait);
  void send_to_zelk_UART(std::span<const std::byte> payload, bool wait);
  // The records fill on the simulation's threads while a test reads them: each access locks.
  std::size_t num_sent_usb_payloads() const { return locked_size(sent_usb_payloads); }
  std::size_t num_sent_uart_payloads() const { return locked_size(sent_uart_payloads); }
  std::size_t num_received_usb_payloads() const { return locked_size(received_usb_payloads); }
  std::size_t num_received_uart_payloads() const { return locked_size(received_uart_payloads); }
  // Each throws an exception without text when the record is empty.
  payload_t pop_sent_usb_payloads();
  payload_t pop_sent_uart_payloads();
  payload_t pop_received_usb_payloads();
  payload_t pop_received_uart_payloads();
  void clear_sent_usb_payloads();
  void clear_received_usb_payloads();
  std::vector<payload_t> received_can_packets() const;
  // Hands every frame of the bus history to the own adapter and empties the history.
  void process_can();
  std::size_t num_reboots() const { return static_cast<std::size_t>(reboot_count.load()); }
  void wait_num_reboots(std::size_t n);
  void print_comm_status() const;
  // Throws at the first unclean counter: "resets_on_timeout", "num_out_of_space",
  // "invalid_count" (of either serial decoder), then "<n> CAN dropped frames".
  void validate_comm_stats() const;
  const rx_tx_stats_t& uart_rx_tx_stats() const { return uart_decoder.get_rx_tx_stats(); }
  // Host bytes the firmware has not read yet: queued on a link or held back (see below).
  bool host_input_pending() const;

 protected:
  // The UART link's device-to-host side: its queue, its decoder, its record.
  class uart_output_decoder_t final : public BufferedPacketHandler<512> {
   public:
    explicit uart_output_decoder_t(CommSimController& owner) : m_owner(owner) {}
    void process_byte(std::byte b) override;
    void process_bytes(const std::byte* data, std::size_t size) override;
    void process_impl(const std::byte* payload, std::size_t size) override;

   private:
    CommSimController& m_owner;
  };

  std::array<comm::can::rx_can_frame_t, 512> can_rx_frames{};
  std::array<comm::can::multi_frame_rx_buffer_t, 16> can_multi_frame_buffers{};
  std::atomic<std::uint64_t> reboot_count{0};
  uart_output_decoder_t uart_decoder{*this};
  mock::MockConnection usb_input{*this};
  mock::MockConnection uart_input{uart_decoder};
  mock::MockConnection usb_output{*this};
  mock::MockConnection uart_output{uart_decoder};
  // Saved by the deinit hook, put back by the init hook; between a reboot's two hooks they are
  // the links as the host sees them (and plug or unplug them).
  bool usb_was_plugged ZELK_GUARDED_BY(m_slot_mutex) = false;
  bool uart_was_plugged ZELK_GUARDED_BY(m_slot_mutex) = false;
  bool can_was_plugged ZELK_GUARDED_BY(m_slot_mutex) = false;
  std::size_t locked_size(const std::deque<payload_t>& record) const;
  void record(std::deque<payload_t>& to, std::span<const std::byte> payload);
  payload_t pop_front(std::deque<payload_t>& record);

  // Guards the four records below and the CAN packets received.
  mutable app_utils::mutex m_records_mutex{app_utils::lock_rank::leaf};
  std::deque<payload_t> sent_usb_payloads ZELK_GUARDED_BY(m_records_mutex);
  std::deque<payload_t> sent_uart_payloads ZELK_GUARDED_BY(m_records_mutex);
  std::deque<payload_t> received_usb_payloads ZELK_GUARDED_BY(m_records_mutex);
  std::deque<payload_t> received_uart_payloads ZELK_GUARDED_BY(m_records_mutex);
  SimCANAdapter can_adapter{static_cast<PacketProcessor&>(*this), can_rx_frames,
                            can_multi_frame_buffers};
  std::shared_ptr<comm::can::CANBus> can_bus;

  // Simulation thread: true while nothing the firmware does sends on the bus unless host input
  // arrives (every host byte read and handled, no packet in hand). A device that answers it
  // sets `m_may_go_quiet`: in a free run in lockstep it then promises its partners to send
  // nothing for a while, and host bytes that arrive meanwhile are held back and reach the
  // firmware at the time it had promised.
  virtual bool quiet_until_host_input() const { return false; }
  std::int64_t quiet_until_us(std::int64_t now_us) override;

 private:
  // Host bytes held back for the time stamped on them (INT64_MIN: not stamped yet; the
  // simulation thread stamps them with the earliest time it may take them).
  struct held_input_t {
    ConnectionType type;
    payload_t bytes;
    std::int64_t at_us = INT64_MIN;
  };
  class HostInputGate;
  friend class HostInputGate;
  // Both with the gate lock: stamps what is not stamped yet and returns the earliest stamp
  // (INT64_MAX: nothing held); hands the firmware what is due by `now_us`.
  std::int64_t stamp_held_locked() ZELK_REQUIRES(m_gate_mutex);
  std::int64_t release_held_locked(std::int64_t now_us) ZELK_REQUIRES(m_gate_mutex);
  // After the slot lock, before a connection's. Once on (the first time the device is quiet in
  // lockstep), host bytes go through the gate, in order.
  mutable app_utils::mutex m_gate_mutex ZELK_ACQUIRED_AFTER(m_slot_mutex){app_utils::lock_rank::gate};
  bool m_gate_on ZELK_GUARDED_BY(m_gate_mutex) = false;
  std::deque<held_input_t> m_held ZELK_GUARDED_BY(m_gate_mutex);
  std::shared_ptr<LockstepInbox::Input> m_gate;

  void log_link_op(const char* function) const;
  bool restarting_locked() const ZELK_REQUIRES(m_slot_mutex);
  // The links as the host sees them: the firmware's slots, or through a reboot the saved states.
  bool usb_plugged_locked() const ZELK_REQUIRES(m_slot_mutex);
  bool uart_plugged_locked() const ZELK_REQUIRES(m_slot_mutex);
  bool can_plugged_locked() const ZELK_REQUIRES(m_slot_mutex);
  void remove_from_can_bus_locked() ZELK_REQUIRES(m_slot_mutex);
  // Into the firmware's slots (known).
  void plug_usb_locked() ZELK_REQUIRES(m_slot_mutex);
  void plug_uart_locked() ZELK_REQUIRES(m_slot_mutex);
  void plug_can_locked() ZELK_REQUIRES(m_slot_mutex);
  mock::MockConnection* output_of(ConnectionType type);

  // The link state of the simulation thread's firmware instance; null before the thread
  // started and after it ended. Guarded by m_slot_mutex (also can_bus's first assignment).
  // Host threads waiting for output in real time; simulated-time waiters sleep on the clock.
  void signal_output();
  app_utils::mutex m_output_mutex{app_utils::lock_rank::device_output};
  std::condition_variable m_output_cv;
  std::atomic<int> m_output_waiters{0};

  mutable app_utils::mutex m_slot_mutex{app_utils::lock_rank::slot};
  comm::links_t* m_links ZELK_GUARDED_BY(m_slot_mutex) = nullptr;
  std::vector<payload_t> m_received_can_packets;
};

}  // namespace zelk
