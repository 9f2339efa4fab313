#include "mock/zelk/can_bus.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/simulation_controller.hpp"
#include "zelk/packet_id.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/trace.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace comm::can {

namespace {

std::string_view baudrate_name(CAN_Baudrate b) { return CAN_Baudrate_wrapper_t::to_string(b); }

}  // namespace

// ---- node -------------------------------------------------------------------------------------

void CANNode::receive_frame(std::shared_ptr<const rx_can_frame_t> frame, CAN_Baudrate baudrate,
                            std::int64_t due_us) {
  {
    app_utils::lock_guard lk(rx_mutex);
    timed_frame_t t{due_us, baudrate, std::move(frame)};
    const std::uint32_t sender = sender_of(t);
    auto q = std::find_if(rx_queues.begin(), rx_queues.end(), [&](const auto& x) { return x.sender == sender; });
    if (q == rx_queues.end()) q = rx_queues.insert(rx_queues.end(), sender_queue_t{sender, {}});
    // A frame taken at once (this node left lockstep since, or a publisher outside a
    // simulation) is on the bus after what its sender queued before it: it is due with the
    // last of them, never sooner, or the rest of a packet would overtake its first frames.
    if (t.due_us == INT64_MIN && !q->frames.empty()) t.due_us = q->frames.back().due_us;
    due_us = t.due_us;
    // Behind the frames due no later (two nodes that share an identifier share a queue).
    auto at = q->frames.end();
    while (at != q->frames.begin() && std::prev(at)->due_us > due_us) --at;
    q->frames.insert(at, std::move(t));
    ++rx_count;
  }
  if (due_us == INT64_MIN)
    frames_received.signal();
  else
    inbox->due_at(due_us);
}

CANNode::sender_queue_t* CANNode::next_queue(std::int64_t until_us) noexcept {
  sender_queue_t* best = nullptr;
  for (auto& q : rx_queues)
    if (!q.frames.empty() && q.frames.front().due_us <= until_us &&
        (!best || handed_before(q.frames.front(), best->frames.front())))
      best = &q;
  return best;
}

bool CANNode::takes(const timed_frame_t& f) const noexcept {
  return f.baudrate == adapter->get_baudrate() && adapter->accepts(*f.frame);
}

bool CANNode::take_or_drop(const timed_frame_t& f) const {
  const CAN_Baudrate own = adapter->get_baudrate();
  if (f.baudrate != own) {
    app_utils::BlockIndent(
        app_utils::make_string("CAN Bus - baudrate discrepancy: frame publish at ",
                               baudrate_name(f.baudrate), " to ", static_cast<int>(get_node_id()),
                               " working at ", baudrate_name(own)),
        false);
    return false;
  }
  return adapter->accepts(*f.frame);
}

std::int64_t CANNode::earliest_due() {
  app_utils::lock_guard lk(rx_mutex);
  std::int64_t next = INT64_MAX;
  for (const auto& q : rx_queues)
    for (const auto& f : q.frames) {
      if (f.due_us >= next) break;
      if (f.due_us > released_us && takes(f)) {
        next = f.due_us;
        break;
      }
    }
  return next;
}

std::int64_t CANNode::deliver(std::int64_t from_us, std::int64_t now_us, std::uint64_t& late) {
  std::int64_t next = INT64_MAX;
  bool any = false;
  {
    app_utils::lock_guard lk(rx_mutex);
    released_us = now_us;
    // Due by now (each queue's front), judged in hand-over order (a frame at another bit rate
    // prints a line): the controller's settings are still those it had at their due times (its
    // firmware has not run since the clock left `from_us`), so what it would not take goes.
    auto& pos = deliver_positions;
    pos.clear();
    for (auto& q : rx_queues) pos.emplace_back(&q, 0);
    for (;;) {
      std::pair<sender_queue_t*, std::size_t>* best = nullptr;
      for (auto& p : pos)
        if (p.second < p.first->frames.size() && p.first->frames[p.second].due_us <= now_us &&
            (!best || handed_before(p.first->frames[p.second], best->first->frames[best->second])))
          best = &p;
      if (!best) break;
      timed_frame_t& f = best->first->frames[best->second];
      if (f.due_us != INT64_MIN && !take_or_drop(f)) {
        f.frame.reset();  // dropped below
      } else {
        any = true;
        if (f.due_us != INT64_MIN && f.due_us < from_us) ++late;
      }
      ++best->second;
    }
    for (auto& p : pos) {
      auto& frames = p.first->frames;
      const auto due_end = frames.begin() + static_cast<std::ptrdiff_t>(p.second);
      const auto kept = std::remove_if(frames.begin(), due_end, [](const timed_frame_t& f) { return !f.frame; });
      rx_count -= static_cast<std::size_t>(due_end - kept);
      const auto left = frames.erase(kept, due_end);
      if (left != frames.end()) next = std::min(next, left->due_us);
    }
  }
  if (any) frames_received.signal();
  if (any && app_utils::trace::on()) [[unlikely]]
    if (const auto* self = zelk::SimulationController::get_tls_instance())
      app_utils::trace::record_event("can_in", self->name(), now_us, static_cast<std::int64_t>(self->simulated_steps()),
                                     from_us);
  return next;
}

void CANNode::notify_disconnect() {
  disconnected.signal();
  // The loop checks the flag only when woken.
  frames_received.signal();
}

void CANNode::process_loop() {
  while (!disconnected.test()) {
    frames_received.wait();
    if (disconnected.test()) return;
    process_frames();
  }
}

void CANNode::process_frames() {
  {
    app_utils::lock_guard lk(rx_mutex);
    while (sender_queue_t* q = next_queue(released_us)) {
      in_hand.push_back(std::move(q->frames.front()));
      q->frames.pop_front();
      --rx_count;
    }
  }
  // The queue's order is the hand-over order: frames due at one time from several senders come
  // in the order of the senders' node ids, not in the order their threads published them.
  // A burst from a node that runs ahead of this one waits on the bus, a frame time at a
  // time, until the controller has room, as the sender's frames would on a real bus; a
  // controller that takes nothing for a while loses its oldest frames as before.
  constexpr long frame_time_us = 100;
  constexpr int max_waits = 100;
  std::size_t next = 0;
  int waits = 0;
  while (next < in_hand.size()) {
    // The controller's bit rate and acceptance filter: frames for other nodes never reach its
    // ring.
    if (!take_or_drop(in_hand[next])) {
      ++next;
      continue;
    }
    std::size_t room = adapter->rx_free_slots();
    if (room == 0 && waits < max_waits) {
      ++waits;
      chThdSleepMicroseconds(frame_time_us);
      if (disconnected.test()) break;
      continue;
    }
    bool overrun = false;
    if (room == 0) {
      room = in_hand.size() - next;
      overrun = true;
    }
    waits = 0;
    std::uint64_t overwritten = 0;
    {
      ::mock::InterruptContextSwitch isr;
      for (; room > 0 && next < in_hand.size(); ++next) {
        if (!takes(in_hand[next])) continue;
        if (overrun && adapter->rx_free_slots() == 0) ++overwritten;
        adapter->get_next_blank_frame() = *in_hand[next].frame;
        adapter->can_msg_signals();
        --room;
      }
    }
    if (overwritten != 0) {
      overruns->fetch_add(overwritten);
      std::cerr << app_utils::make_string("WARNING: CAN node", static_cast<int>(get_node_id()),
                                          "took no frame for", frame_time_us * max_waits,
                                          "us of simulated time:", overwritten,
                                          "unread frame(s) overwritten")
                << std::endl;
    }
  }
  in_hand.clear();
}

std::int64_t CANNode::transmit(std::int64_t now_us, std::int64_t length_us) noexcept {
  tx_done_us = std::max(tx_done_us, now_us) + length_us;
  return tx_done_us;
}

std::size_t CANNode::num_queued_frames() const {
  app_utils::lock_guard lk(rx_mutex);
  return rx_count;
}

// ---- bus --------------------------------------------------------------------------------------

CANBus::CANBus() = default;

CANBus::~CANBus() {
  for (const auto& n : nodes) {
    n->notify_disconnect();
    n->get_inbox()->remove(n.get());
  }
}

std::int64_t CANBus::frame_time_us(std::size_t length, CAN_Baudrate baudrate) noexcept {
  static constexpr std::int64_t rates[] = {125000, 250000, 500000, 1000000};
  const auto index = static_cast<std::size_t>(baudrate);
  const std::int64_t rate = index < std::size(rates) ? rates[index] : 1000000;
  const auto bits = static_cast<std::int64_t>(67 + 8 * std::min<std::size_t>(length, 8));
  return (bits * 1000000 + rate - 1) / rate;
}

void CANBus::connect_node(CANAdapter& adapter, zelk::SimulationController& simulation) {
  app_utils::lock_guard lk(bus_mutex);
  const auto it = std::find_if(nodes.begin(), nodes.end(),
                               [&](const auto& n) { return n->get_physical_id() == &adapter; });
  std::optional<app_utils::BlockIndent> line;
  if (get_verbose_level() != 0)
    line.emplace(app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__),
                                        static_cast<const void*>(&adapter),
                                        static_cast<int>(adapter.get_node_id()), "(", nodes.size(),
                                        "node(s) on bus already)"),
                 true);
  if (it != nodes.end()) ZELK_THROW("node is already connected");
  auto node = std::make_shared<CANNode>(adapter, simulation.inbox(), overruns);
  nodes.push_back(node);
  node->get_inbox()->add(node);
  // What this simulation sends is due at a partner no sooner than a frame's time later.
  if (simulation.lockstep_lookahead() < min_frame_time) simulation.set_lockstep_lookahead(min_frame_time);
  // The loop holds its node: a disconnection while it waits ends it without freeing it.
  simulation.inject_custom_task_ll([node] { node->process_loop(); },
                                   zelk::SimulationController::run_now_value);
}

void CANBus::disconnect_node(CANAdapter& adapter) {
  std::optional<app_utils::BlockIndent> line;
  if (get_verbose_level() != 0)
    line.emplace(app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__),
                                        static_cast<const void*>(&adapter),
                                        static_cast<int>(adapter.get_node_id())),
                 true);
  std::shared_ptr<CANNode> gone;
  {
    app_utils::lock_guard lk(bus_mutex);
    const auto it = std::find_if(nodes.begin(), nodes.end(),
                                 [&](const auto& n) { return n->get_physical_id() == &adapter; });
    if (it == nodes.end()) ZELK_THROW("node is not connected");
    gone = std::move(*it);
    nodes.erase(it);
    gone->notify_disconnect();
  }
  gone->get_inbox()->remove(gone.get());
}

bool CANBus::is_connected(const CANAdapter& adapter) const {
  app_utils::lock_guard lk(bus_mutex);
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const auto& n) { return n->get_physical_id() == &adapter; });
}

std::size_t CANBus::num_connected_nodes() const {
  app_utils::lock_guard lk(bus_mutex);
  return nodes.size();
}

std::size_t CANBus::num_queued_frames(const CANAdapter& adapter) const {
  app_utils::lock_guard lk(bus_mutex);
  for (const auto& n : nodes)
    if (n->get_physical_id() == &adapter) return n->num_queued_frames();
  return 0;
}

void CANBus::publish_frame(std::shared_ptr<const rx_can_frame_t> frame, std::uint8_t sender_id,
                           void* sender_adapter, CAN_Baudrate baudrate) {
  if (get_verbose_level() > 1) log_frame(*frame, sender_id);
  // Sent at the sender's simulated time; a publisher outside a simulation delivers at once.
  const auto* sender = zelk::SimulationController::get_tls_instance();
  std::int64_t due = INT64_MIN;
  bool prompt = false;  // a receiver takes the frame at once, not at a simulated time
  {
    app_utils::lock_guard lk(bus_mutex);
    if (sender) {
      // A controller sends its frames one after the other.
      due = sender->simulated_time().count();
      const auto own = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) {
        return n->get_physical_id() == sender_adapter;
      });
      if (own != nodes.end()) due = (*own)->transmit(due, frame_time_us(frame->length, baudrate));
      else due += frame_time_us(frame->length, baudrate);
    }
    for (const auto& n : nodes) {
      if (n->get_physical_id() == sender_adapter) continue;
      // Whether a controller in lockstep takes the frame (bit rate, acceptance filter) is
      // decided on the receiver's thread at the frame's due time: what a publisher could read
      // of another simulation's controller depends on how far that thread happens to be. A
      // receiver that takes frames at once is not woken for frames its filter drops (every
      // reply on a busy bus would wake every node).
      const bool timed = n->get_inbox()->timed();
      // A receiver in lockstep that is not the sender's partner keeps no time with it either:
      // neither is handed what its filter drops at its own bit rate (else its neighbours'
      // traffic would hold it to their pace; frames at another bit rate still reach it, for
      // its discrepancy line).
      if ((!timed || (sender && !sender->partners_with(*n->get_inbox()) &&
                      n->get_physical_id()->baudrate_from_bus() == baudrate)) &&
          !n->get_physical_id()->accepts_from_bus(*frame))
        continue;
      n->receive_frame(frame, baudrate, timed ? due : INT64_MIN);
      if (sender) ZELK_TRACE("can_out", sender->name(), due, static_cast<std::int64_t>(sender->simulated_steps()),
                             frame->id & 0x1FFFFFFF);
      prompt = prompt || !timed;
    }
    if (!sender) ++untimed_published;
    unsettled.push_back(history_entry_t{can_bus_frame_t{sender_id, std::move(frame), sender ? due : INT64_MIN},
                                        untimed_published});
    if (unsettled.size() >= history_capacity) settle_history();
  }
  // Receivers that track real time on other threads get the frame promptly. Receivers in
  // lockstep take it at its due time whatever the threads do: a yield would only hand the
  // processor to whatever else runs on it, for a whole time slice on a busy machine.
  if (prompt) sched_yield();
}

void CANBus::log_frame(const rx_can_frame_t& frame, std::uint8_t sender_id) const {
  const std::uint32_t id = frame.id & 0x1FFFFFFF;
  const int target = static_cast<int>(id & 0xFF);
  const auto kind_value = static_cast<std::uint8_t>((id >> 8) & 0xFF);
  const auto kind = static_cast<CANPacketId>(kind_value);
  const int frame_sender = static_cast<int>((id >> 16) & 0xFF);
  const auto d = [&](int i) { return std::to_integer<int>(frame.data[static_cast<std::size_t>(i)]); };
  if (frame_sender != sender_id)
    ZELK_THROW("inconsistent sender_id:", frame_sender, "vs", static_cast<int>(sender_id));
  const int v = get_verbose_level();
  // Heartbeat and state polling fill the log at the lower levels.
  const auto periodic = [](int p) { return p == 238 || p == 235; };

  bool print = false;
  std::string extra;
  int packet = -1;
  switch (kind) {
    case CANPacketId::MULTI_FRAME:
      print = v >= 6;
      break;
    case CANPacketId::MULTI_FRAME_PACKET:
      if (d(0) != 0) {
        print = v >= 6;
        extra = std::to_string(d(0));
      } else {
        packet = d(1);
        print = v >= 4 || !periodic(packet);
      }
      break;
    case CANPacketId::SINGLE_FRAME:
      packet = d(0);
      print = v >= 4 || !periodic(packet);
      break;
    case CANPacketId::SINGLE_FRAME_PACKET:
      packet = d(2);
      print = v >= 4 || !periodic(packet);
      break;
    case CANPacketId::MULTI_FRAME_END:
      packet = d(1);
      print = v >= 4 || !periodic(packet);
      extra = std::to_string((d(2) << 8) | d(3)) + "B ";
      break;
    case CANPacketId::MULTI_FRAME_PACKET_END:
      packet = d(1);
      print = v >= 4 || (v == 3 && !periodic(packet));
      extra = std::to_string((d(2) << 8) | d(3)) + "B ";
      break;
    default:  // MULTI_FRAME_XL, MULTI_FRAME_PACKET_XL, and kinds without a name
      print = true;
      break;
  }
  if (!print) return;
  if (packet >= 0)
    extra += zelk::ZelkPacketID_wrapper_t::to_string(static_cast<zelk::ZelkPacketID>(packet));
  std::string line = app_utils::make_string("CAN frame", static_cast<int>(sender_id), "->", target,
                                            CANPacketId_wrapper_t::to_string(kind));
  if (!extra.empty()) line = app_utils::make_string(line, extra);
  app_utils::BlockIndent(line, false);
}

void CANBus::print_history() const {
  const history_t copy = get_bus_history();
  for (const auto& e : copy) log_frame(*e.frame, e.sender_id);
}

bool CANBus::bus_order(const history_entry_t& a, const history_entry_t& b) noexcept {
  // Simulations in lockstep publish a little out of their simulated order: by time on the bus,
  // then sender, within a span.
  if (a.span != b.span) return a.span < b.span;
  if (a.e.time_us != b.e.time_us) return a.e.time_us < b.e.time_us;
  return a.e.sender_id < b.e.sender_id;
}

void CANBus::settle_history() const {
  if (unsettled.empty()) return;
  std::stable_sort(unsettled.begin(), unsettled.end(), bus_order);
  const auto middle = static_cast<std::ptrdiff_t>(settled.size());
  settled.insert(settled.end(), std::make_move_iterator(unsettled.begin()),
                 std::make_move_iterator(unsettled.end()));
  unsettled.clear();
  std::inplace_merge(settled.begin(), settled.begin() + middle, settled.end(), bus_order);
  if (settled.size() > history_capacity)
    settled.erase(settled.begin(), settled.end() - static_cast<std::ptrdiff_t>(history_capacity));
}

void CANBus::clear_history(std::size_t capacity) {
  app_utils::lock_guard lk(bus_mutex);
  if (capacity != 0) history_capacity = capacity;
  settled.clear();
  unsettled.clear();
  settled.shrink_to_fit();
  unsettled.shrink_to_fit();
}

CANBus::history_t CANBus::get_bus_history() const {
  app_utils::lock_guard lk(bus_mutex);
  settle_history();
  history_t out(history_capacity);
  for (const auto& h : settled) out.push_back(h.e);
  return out;
}

std::vector<CANBus::can_bus_frame_t> CANBus::take_history() {
  std::vector<can_bus_frame_t> out;
  app_utils::lock_guard lk(bus_mutex);
  settle_history();
  out.reserve(settled.size());
  for (auto& h : settled) out.push_back(std::move(h.e));
  settled.clear();
  return out;
}

void CANBus::set_verbose_level(int level) noexcept {
  std::atomic_ref<int>(verbose_level).store(level, std::memory_order_relaxed);
}

int CANBus::get_verbose_level() const noexcept {
  return std::atomic_ref<int>(const_cast<int&>(verbose_level)).load(std::memory_order_relaxed);
}

}  // namespace comm::can
