// mock/zelk/can_bus.hpp
//   comm::can::CANBus   the simulated CAN bus shared by the simulated devices on it
//   comm::can::CANNode  one adapter's place on the bus: its queue of delivered frames and
//                       the receive loop, a fiber of the adapter's own simulation
//
// A published frame is allocated once and shared by every receiver and the history; each
// receiver copies it into its adapter's ring on its own simulation thread, as the receive
// interrupt would. Lock order: bus_mutex, then a node's rx_mutex. Nothing here holds a lock
// while calling into a firmware.
#pragma once

#include "zelk_mc/comm/can_adapter.hpp"

#include <app_utils/circular_vector.hpp>
#include <fibers/event.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk {
class SimulationController;
}

namespace comm::can {

class CANNode {
 public:
  explicit CANNode(CANAdapter& adapter) : adapter(&adapter) { s_alive.fetch_add(1); }
  ~CANNode() { s_alive.fetch_sub(1); }
  CANNode(const CANNode&) = delete;
  CANNode& operator=(const CANNode&) = delete;

  std::uint8_t get_node_id() const { return adapter->get_node_id(); }
  CANAdapter* get_physical_id() const noexcept { return adapter; }

  // Called by the publisher with bus_mutex held: queues the frame when the bit rates match,
  // else prints the discrepancy line.
  void receive_frame(std::shared_ptr<const rx_can_frame_t> frame, CAN_Baudrate baudrate);
  // Marks the node gone and wakes its loop, which then returns.
  void notify_disconnect();
  bool is_disconnected() const { return disconnected.test(); }
  // The receive loop: waits for deliveries and hands them to the adapter until disconnected.
  void process_loop();
  // Hands the queued frames to the adapter in arrival order, in interrupt context.
  void process_frames();
  std::size_t num_queued_frames() const;
  // Nodes not yet destroyed in this process (on a bus or held by a loop still running).
  static int num_alive() noexcept { return s_alive.load(); }

 private:
  std::vector<std::shared_ptr<const rx_can_frame_t>> rx_frames;
  // The frames being handed over, outside the lock; swapped with rx_frames so that
  // neither vector gives its storage back.
  std::vector<std::shared_ptr<const rx_can_frame_t>> in_hand;
  mutable std::mutex rx_mutex;
  fibers::Event disconnected{fibers::Event::Mode::Manual};
  fibers::Event frames_received;
  CANAdapter* adapter;
  static inline std::atomic<int> s_alive{0};
};

class CANBus final : public CANBusInterface {
 public:
  struct can_bus_frame_t {
    std::uint8_t sender_id = 0;
    std::shared_ptr<const rx_can_frame_t> frame;
  };
  using history_t = circular_vector_t<can_bus_frame_t>;
  static constexpr std::size_t default_history_capacity = 1000;

  CANBus();
  // Wakes the receive loops of the nodes still on it, so that they end.
  ~CANBus();
  CANBus(const CANBus&) = delete;
  CANBus& operator=(const CANBus&) = delete;

  // Throws "node is already connected". The receive loop starts as a task of `simulation`.
  void connect_node(CANAdapter& adapter, zelk::SimulationController& simulation) override;
  // Throws "node is not connected". The node lives on until its loop has returned.
  void disconnect_node(CANAdapter& adapter) override;
  bool is_connected(const CANAdapter& adapter) const override;
  std::size_t num_connected_nodes() const;

  // To every other node in connection order, whatever the frame's target; then into the
  // history. Ends with an operating-system yield.
  void publish_frame(std::shared_ptr<const rx_can_frame_t> frame, std::uint8_t sender_id,
                     void* sender_adapter, CAN_Baudrate baudrate) override;

  // Prints one frame by the verbosity table; throws "inconsistent sender_id:" when the
  // identifier names another sender.
  void log_frame(const rx_can_frame_t& frame, std::uint8_t sender_id) const;
  void print_history() const;
  // Empties the history; a non-zero capacity becomes its new capacity.
  void clear_history(std::size_t capacity);
  // A copy taken under the lock: publishers on other threads never change it under a reader.
  history_t get_bus_history() const;
  // The history's entries, oldest first, and an empty history, in one step.
  std::vector<can_bus_frame_t> take_history();

  void set_verbose_level(int level) noexcept;
  int get_verbose_level() const noexcept;

 private:
  int verbose_level = 0;  // read and written through atomic_ref: any thread may change it
  mutable std::mutex bus_mutex;
  std::vector<std::shared_ptr<CANNode>> nodes;
  history_t bus_history;
};

}  // namespace comm::can
