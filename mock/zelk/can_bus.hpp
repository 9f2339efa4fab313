// mock/zelk/can_bus.hpp
//   comm::can::CANBus   the simulated CAN bus shared by the simulated devices on it
//   comm::can::CANNode  one adapter's place on the bus: its queue of delivered frames and
//                       the receive loop, a fiber of the adapter's own simulation
//
// A published frame is allocated once and shared by every receiver and the history; each
// receiver copies it into its adapter's ring on its own simulation thread, as the receive
// interrupt would. A frame takes its time on the bus (its bits at the sender's bit rate, at
// most 1 Mbit/s): a receiver in lockstep takes it exactly at the sender's time plus that,
// whatever the threads' timing, so runs repeat. Lock order: bus_mutex, then a node's
// rx_mutex. Nothing here holds a lock while calling into a firmware.
#pragma once

#include "zelk_mc/comm/can_adapter.hpp"

#include "mock/simulation_controller.hpp"

#include <app_utils/circular_vector.hpp>
#include <fibers/event.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <app_utils/locks.hpp>
#include <utility>
#include <vector>

namespace comm::can {

class CANNode final : public zelk::LockstepInbox::Input {
 public:
  CANNode(CANAdapter& adapter, std::shared_ptr<zelk::LockstepInbox> inbox,
          std::shared_ptr<std::atomic<std::uint64_t>> overruns)
      : adapter(&adapter), inbox(std::move(inbox)), overruns(std::move(overruns)) {
    s_alive.fetch_add(1);
  }
  ~CANNode() override { s_alive.fetch_sub(1); }
  CANNode(const CANNode&) = delete;
  CANNode& operator=(const CANNode&) = delete;

  std::uint8_t get_node_id() const { return adapter->get_node_id(); }
  CANAdapter* get_physical_id() const noexcept { return adapter; }

  // Called by the publisher with bus_mutex held: queues the frame. `due_us` is the
  // receiver's simulated time at which it takes the frame; INT64_MIN: at once. Whether its
  // controller takes it (bit rates match, the acceptance filter lets it in; else the
  // discrepancy line is printed) is decided on the receiver's thread when it is due.
  void receive_frame(std::shared_ptr<const rx_can_frame_t> frame, CAN_Baudrate baudrate,
                     std::int64_t due_us = INT64_MIN);
  // Simulation thread of the receiver: lets the loop take the frames due by `now_us`.
  std::int64_t deliver(std::int64_t from_us, std::int64_t now_us, std::uint64_t& late) override;
  // Simulation thread of the receiver: the earliest due time of a frame still to come that
  // its controller, as it is set now, takes.
  std::int64_t earliest_due() override;
  const std::shared_ptr<zelk::LockstepInbox>& get_inbox() const noexcept { return inbox; }
  // Publisher, bus_mutex held: a frame this node's controller starts sending at `now_us`
  // and that lasts `length_us` is on the bus once the frames before it are; returns its end.
  std::int64_t transmit(std::int64_t now_us, std::int64_t length_us) noexcept;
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
  struct timed_frame_t {
    std::int64_t due_us;
    CAN_Baudrate baudrate;  // the sender's
    std::shared_ptr<const rx_can_frame_t> frame;
  };
  // Receiver's thread: whether the controller takes the frame; the second form prints the
  // discrepancy line for a frame at another bit rate.
  bool takes(const timed_frame_t& f) const noexcept;
  bool take_or_drop(const timed_frame_t& f) const;
  static std::uint32_t sender_of(const timed_frame_t& f) noexcept { return (f.frame->id >> 16) & 0xFF; }
  // The hand-over order: due time, then sender (then arrival, within a sender's queue).
  static bool handed_before(const timed_frame_t& a, const timed_frame_t& b) noexcept {
    return a.due_us < b.due_us || (a.due_us == b.due_us && sender_of(a) < sender_of(b));
  }
  // The frames of one sender, by due time, then arrival: what a sender publishes comes in
  // that order already, however far ahead of the receiver it runs.
  struct sender_queue_t {
    std::uint32_t sender;
    std::deque<timed_frame_t> frames;
  };
  // rx_mutex: the queue whose first frame is handed over next (due time, then sender), among
  // those with a frame due by `until_us`; null when there is none.
  sender_queue_t* next_queue(std::int64_t until_us) noexcept ZELK_REQUIRES(rx_mutex);
  std::vector<sender_queue_t> rx_queues ZELK_GUARDED_BY(rx_mutex);  // a sender's queue stays once made
  std::size_t rx_count ZELK_GUARDED_BY(rx_mutex) = 0;
  // deliver(): how far into each queue it got (kept for its storage).
  std::vector<std::pair<sender_queue_t*, std::size_t>> deliver_positions;
  // The frames being handed over, outside the lock; neither vector gives its storage back.
  std::vector<timed_frame_t> in_hand;
  std::int64_t released_us ZELK_GUARDED_BY(rx_mutex) = INT64_MIN;  // frames due by then go to the loop
  std::int64_t tx_done_us = INT64_MIN;  // bus_mutex: end of this controller's last frame
  mutable app_utils::mutex rx_mutex{app_utils::lock_rank::leaf};
  fibers::Event disconnected{fibers::Event::Mode::Manual};
  fibers::Event frames_received;
  CANAdapter* adapter;
  std::shared_ptr<zelk::LockstepInbox> inbox;
  std::shared_ptr<std::atomic<std::uint64_t>> overruns;
  static inline std::atomic<int> s_alive{0};
};

class CANBus final : public CANBusInterface {
 public:
  struct can_bus_frame_t {
    std::uint8_t sender_id = 0;
    std::shared_ptr<const rx_can_frame_t> frame;
    // The sender's simulated time (us) at which the frame is complete on the bus; INT64_MIN
    // for a publisher outside a simulation.
    std::int64_t time_us = INT64_MIN;
  };
  using history_t = circular_vector_t<can_bus_frame_t>;
  static constexpr std::size_t default_history_capacity = 1000;
  // A frame's time on the bus: its bits (an extended frame with `length` data bytes, stuff
  // bits aside, and the gap after it) at the bit rate, at most 1 Mbit/s; rounded up.
  static std::int64_t frame_time_us(std::size_t length, CAN_Baudrate baudrate) noexcept;
  // The shortest of them: nothing a node sends is due sooner at another.
  static constexpr std::chrono::microseconds min_frame_time{67};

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
  // Frames queued for the node and not yet handed to its controller; 0 when not connected.
  std::size_t num_queued_frames(const CANAdapter& adapter) const;

  // To every other node in connection order, whatever the frame's target; then into the
  // history, which lists timed frames in the order they are on the bus (by time, then
  // sender), not in the order their threads published them. Ends with an operating-system
  // yield.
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
  // Frames that overwrote unread ones in a receiving controller that took nothing for
  // 10 ms of its simulated time (each such burst is logged).
  std::uint64_t overrun_frame_count() const noexcept { return overruns->load(); }

 private:
  int verbose_level = 0;  // read and written through atomic_ref: any thread may change it
  mutable app_utils::mutex bus_mutex{app_utils::lock_rank::bus};
  std::vector<std::shared_ptr<CANNode>> nodes ZELK_GUARDED_BY(bus_mutex);
  // The history is put in bus order only when it is read, or when as many frames as it holds
  // came since: a frame published late (its sender ran behind the others) would otherwise move
  // back past every frame published meanwhile, with the bus locked.
  struct history_entry_t {
    can_bus_frame_t e;
    // Frames published outside a simulation are on the bus where they are published: a frame
    // never moves back past one. Such a frame starts a new span.
    std::uint64_t span;
  };
  static bool bus_order(const history_entry_t& a, const history_entry_t& b) noexcept;
  void settle_history() const ZELK_REQUIRES(bus_mutex);
  std::size_t history_capacity ZELK_GUARDED_BY(bus_mutex) = default_history_capacity;
  std::uint64_t untimed_published ZELK_GUARDED_BY(bus_mutex) = 0;
  mutable std::vector<history_entry_t> settled ZELK_GUARDED_BY(bus_mutex);    // in bus order, the newest at most
  mutable std::vector<history_entry_t> unsettled ZELK_GUARDED_BY(bus_mutex);  // in publication order
  std::shared_ptr<std::atomic<std::uint64_t>> overruns =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace comm::can
