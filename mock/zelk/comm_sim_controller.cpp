/*
 * Joins a simulated firmware to its hosts over USB, UART and CAN. Host bytes enter through
 * receive_bytes and go either straight into a link's input queue or, once the gate is on, into a
 * held list that the simulation thread empties at stamped times. Bytes from the firmware are
 * queued for the host and also decoded into recorded payloads, after which waiting hosts are
 * signalled. Plugging writes into the slots of the running firmware instance, which exist between
 * the init hook and the deinit hook; saved flags carry the plug state across a reboot. Slot state
 * is guarded by m_slot_mutex, held input by m_gate_mutex and the payload records by
 * m_records_mutex.
 */
#include "mock/zelk/comm_sim_controller.hpp"

#include "mock/sim_clock.hpp"
#include "zelk_mc/comm/links.hpp"
#include "zelk_mc/instance.hpp"

#include <app_utils/block_indent.hpp>
#include <host_clock/host_wait.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/trace.hpp>

#include <algorithm>

namespace zelk {

// ---- own CAN adapter ------------------------------------------------------------------------

void SimCANAdapter::send_one_frame(std::uint8_t target, CANPacketId kind, const std::byte* data,
                                   std::uint8_t length) {
  // Loaded once, so the null check and the publish below use the same pointer. plug_can_locked
  // sets it; while it is null, a send prints a line and returns instead of throwing.
  comm::can::CANBus* b = bus.load();
  if (!b) {
    app_utils::BlockIndent(app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__),
                                                  "CAN is not plugged"),
                           false);
    return;
  }
  const std::uint8_t own = get_node_id();
  // The same node id goes into the identifier and into the sender argument, because
  // CANBus::log_frame throws when the two disagree.
  b->publish_frame(comm::can::CANBus::make_frame(comm::can::make_can_id(target, kind, own), data, length),
                   own, this, get_baudrate());
}

// ---- the UART output ------------------------------------------------------------------------

void CommSimController::uart_output_decoder_t::process_byte(std::byte b) {
  // The raw byte is queued before it is decoded: a byte that completes a packet leads to
  // signal_output, and a host woken by that must already find the bytes in the queue.
  m_owner.uart_output.add_data(b);
  PacketHandler::process_byte(b);
}

// The whole run is queued before its first byte is decoded, so a host woken by the first packet of
// the run may already see bytes of the packets after it.
void CommSimController::uart_output_decoder_t::process_bytes(const std::byte* data, std::size_t size) {
  m_owner.uart_output.append({data, size});  // one lock for the run, not one per byte
  for (std::size_t i = 0; i < size; ++i) PacketHandler::process_byte(data[i]);
}

// The controller itself is the packet handler for the USB output, so the UART output needs this
// second decoder to keep the two parse states apart.
void CommSimController::uart_output_decoder_t::process_impl(const std::byte* payload,
                                                            std::size_t size) {
  m_owner.process_uart_impl(payload, size);
}

// ---- construction ---------------------------------------------------------------------------

// The simulation thread takes held-back host bytes through its lockstep inbox, at their time.
class CommSimController::HostInputGate final : public LockstepInbox::Input {
 public:
  explicit HostInputGate(CommSimController& owner) : m_owner(owner) {}
  // Returns the time of the next bytes still held, or INT64_MAX when none are left. The lock is
  // taken here because release_held_locked expects its caller to hold it.
  std::int64_t deliver(std::int64_t, std::int64_t now_us, std::uint64_t&) override {
    app_utils::lock_guard lk(m_owner.m_gate_mutex);
    return m_owner.release_held_locked(now_us);
  }
  // Asking has a side effect: held bytes that have no time yet get one here, so the answer stays
  // true for them afterwards.
  std::int64_t earliest_due() override {
    app_utils::lock_guard lk(m_owner.m_gate_mutex);
    return m_owner.stamp_held_locked();
  }

 private:
  // Stays valid because the controller's destructor takes the gate off the inbox before the
  // controller's members go.
  CommSimController& m_owner;
};

CommSimController::CommSimController(std::function<void()> main, std::string_view name)
    : SimulationController(std::move(main), name, whole_later), m_gate(std::make_shared<HostInputGate>(*this)) {
  // Done in the body, when the members that the gate reaches through its reference have been
  // constructed.
  inbox()->add(m_gate);
}

// The simulation is shut down while this object is still whole, since its hooks and the queues
// they use belong to this class. The gate leaves the inbox after that, still ahead of the members
// it refers to.
CommSimController::~CommSimController() {
  shutdown();
  inbox()->remove(m_gate.get());
}

// Needs m_gate_mutex. INT64_MIN marks an entry without a time. With entries at 100, 100, unset,
// unset and a promise of 250, the last two become 250 and the result is 100, the front's time. An
// empty list gives INT64_MAX.
std::int64_t CommSimController::stamp_held_locked() {
  if (m_held.empty()) return INT64_MAX;
  // Stamped in order, with a time that only grows: the queue stays sorted.
  if (m_held.back().at_us == INT64_MIN) {
    // Nothing is taken before what this simulation promised its partners.
    const std::int64_t at = promise_us();
    // New entries are appended and a pass stamps all the unset ones, so these form one block at
    // the back and the walk can stop at the first stamped entry.
    for (auto it = m_held.rbegin(); it != m_held.rend() && it->at_us == INT64_MIN; ++it) it->at_us = at;
  }
  return m_held.front().at_us;
}

// Needs m_gate_mutex. With entries stamped 100, 250 and 250 and now_us at 200, the first goes to
// its link's queue and 250 is returned as the next time to look.
std::int64_t CommSimController::release_held_locked(std::int64_t now_us) {
  // Has to come before the loop: an unset time is INT64_MIN, which would compare as due at any
  // now_us and let the bytes through ahead of the promise.
  stamp_held_locked();
  while (!m_held.empty() && m_held.front().at_us <= now_us) {
    held_input_t& h = m_held.front();
    (h.type == ConnectionType::USB ? usb_input : uart_input).add_data(h.bytes);
    m_held.pop_front();
  }
  return m_held.empty() ? INT64_MAX : m_held.front().at_us;
}

// INT64_MIN claims no quiet time. The first call that could claim some only turns the gate on;
// from then on receive_bytes holds its bytes back, and later calls can answer with the earliest
// held time, or INT64_MAX when nothing is held.
std::int64_t CommSimController::quiet_until_us(std::int64_t) {
  if (!quiet_until_host_input()) return INT64_MIN;
  app_utils::lock_guard lk(m_gate_mutex);
  if (!m_gate_on) {
    // Bytes sent before are on their link: the next look sees them there.
    m_gate_on = true;
    return INT64_MIN;
  }
  return stamp_held_locked();
}

// The held list is checked before the queues because bytes move from the first to the second under
// the gate lock. Bytes released between the two checks are then found in their queue; in the
// opposite order they could be missed in both places.
bool CommSimController::host_input_pending() const {
  {
    app_utils::lock_guard lk(m_gate_mutex);
    if (!m_held.empty()) return true;
  }
  return !usb_input.is_all_data_processed() || !uart_input.is_all_data_processed();
}

void CommSimController::log_link_op(const char* function) const {
  if (verbosity() == 0) return;
  app_utils::BlockIndent(
      app_utils::make_string('[', name(), ']', app_utils::parsePrettyFunction(function)), false);
}

// ---- hooks ----------------------------------------------------------------------------------

void CommSimController::sim_thread_local_init_hook() {
  comm::links_t& links = comm::links();  // "instance ptr not initialized" without a firmware instance
  // Fibers of an earlier simulation thread are gone; so is any wake-up meant for them. Host
  // bytes queued meanwhile stay: the firmware's reader looks at the queue before it waits.
  usb_input.reset();
  uart_input.reset();
  can_adapter.init_base(1, true);
  bool usb = false, uart = false, can = false;
  {
    app_utils::lock_guard lk(m_slot_mutex);
    // The saved links go into the new slots in one step: through a reboot the host sees them
    // plugged all along (is_restarting), never an unplugged moment in between.
    m_links = &links;
    // The flags are copied under the lock, so the log lines below name the links plugged here even
    // if another thread changes one meanwhile. m_links is set first because the plug functions
    // write through it.
    usb = usb_was_plugged;
    uart = uart_was_plugged;
    can = can_was_plugged;
    if (usb) plug_usb_locked();
    if (uart) plug_uart_locked();
    if (can) plug_can_locked();
  }
  // The public plug function did not run, so its name is spelled out for the log. The lines are
  // printed after the slot lock is released.
  if (usb) log_link_op("zelk::CommSimController::plug_usb");
  if (uart) log_link_op("zelk::CommSimController::plug_uart");
  if (can) log_link_op("zelk::CommSimController::plug_can");
}

void CommSimController::sim_thread_local_deinit_hook() {
  app_utils::lock_guard lk(m_slot_mutex);
  // Without slots there is nothing to save, and going on would lose the flags saved by an earlier
  // pass.
  if (!m_links) return;
  // Read before the slots are cleared below. Until the next init hook these flags answer the
  // plugged queries of a restarting device, and that hook plugs the links again from them.
  usb_was_plugged = m_links->usb.connection.load() != nullptr;
  uart_was_plugged = m_links->uart.connection.load() != nullptr;
  can_was_plugged = m_links->can.plugged_bus.load() != nullptr;
  m_links->usb.connection = nullptr;
  m_links->uart.connection = nullptr;
  // The reader thread belongs to the instance that ends here.
  usb_input.set_reader_thread(nullptr);
  uart_input.set_reader_thread(nullptr);
  // Must run before plugged_bus and m_links are cleared, since it finds the bus and the adapter
  // through them.
  remove_from_can_bus_locked();
  m_links->can.plugged_bus = nullptr;
  m_links = nullptr;
}

// The error is rethrown to learn its type. True means it was a reboot and has been dealt with; no
// error, or any other exception, gives false. The count rises before the firmware is up again,
// which is why wait_num_reboots also runs until init is done.
bool CommSimController::filter_out_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const reboot_exception_t& reboot) {
    app_utils::BlockIndent(app_utils::make_string("-------", name(), "is rebooting -------"), false);
    reboot_count.fetch_add(1);
    on_reboot_exception(reboot);
    return true;
  } catch (...) {
    return false;
  }
}

// Only the node leaves the bus. plugged_bus stays set, so the deinit hook still saves CAN as
// plugged and the next start connects it again.
void CommSimController::on_reboot_exception(const reboot_exception_t&) { remove_from_can_bus(); }

// ---- link state -----------------------------------------------------------------------------

// Between a reboot's two hooks the slots are gone and the saved states stand for them.
bool CommSimController::restarting_locked() const { return !m_links && is_restarting(); }

// Needs m_slot_mutex. While slots exist, they alone decide. Without them the saved flag counts
// only during a restart, so a device that has stopped for good reports unplugged even if the flag
// is still true.
bool CommSimController::usb_plugged_locked() const {
  if (m_links) return m_links->usb.connection.load() != nullptr;
  return restarting_locked() && usb_was_plugged;
}
bool CommSimController::uart_plugged_locked() const {
  if (m_links) return m_links->uart.connection.load() != nullptr;
  return restarting_locked() && uart_was_plugged;
}
bool CommSimController::can_plugged_locked() const {
  if (m_links) return m_links->can.plugged_bus.load() != nullptr;
  return restarting_locked() && can_was_plugged;
}

bool CommSimController::is_usb_plugged() const {
  app_utils::lock_guard lk(m_slot_mutex);
  return usb_plugged_locked();
}
bool CommSimController::is_uart_plugged() const {
  app_utils::lock_guard lk(m_slot_mutex);
  return uart_plugged_locked();
}
bool CommSimController::is_can_plugged() const {
  app_utils::lock_guard lk(m_slot_mutex);
  return can_plugged_locked();
}

bool CommSimController::is_plugged(ConnectionType type) const {
  switch (type) {
    case ConnectionType::USB: return is_usb_plugged();
    case ConnectionType::UART: return is_uart_plugged();
    case ConnectionType::CAN: return is_can_plugged();
  }
  return false;
}

bool CommSimController::has_serial(ConnectionType type) const {
  switch (type) {
    case ConnectionType::USB: return has_usb();
    case ConnectionType::UART: return has_uart();
    default: return false;
  }
}

void CommSimController::plug(ConnectionType type) {
  switch (type) {
    case ConnectionType::USB: return plug_usb();
    case ConnectionType::UART: return plug_uart();
    case ConnectionType::CAN: return plug_can();
  }
  ZELK_THROW("unsupported");
}

void CommSimController::unplug(ConnectionType type) {
  switch (type) {
    case ConnectionType::USB: return unplug_usb();
    case ConnectionType::UART: return unplug_uart();
    case ConnectionType::CAN: return unplug_can();
  }
  ZELK_THROW("unsupported");
}

void CommSimController::plug_usb() {
  log_link_op(__PRETTY_FUNCTION__);
  app_utils::lock_guard lk(m_slot_mutex);
  if (restarting_locked()) {
    usb_was_plugged = true;  // the next firmware thread's start plugs it
    return;
  }
  if (!m_links) ZELK_THROW("sim init not done");
  plug_usb_locked();
}

void CommSimController::plug_usb_locked() {
  m_links->usb.connection = &usb_input;
  // The firmware's reader thread changes only on the simulation thread, under its system
  // lock: the wake-up runs there, as a task due at once.
  inject_custom_task_ll(
      [this] {
        // The task runs later than the plug that queued it. By then the instance may have ended or
        // the link may be unplugged again, and with no reader registered there is nobody to wake.
        if (!instance_ptr()) return;
        comm::usb::usb_link_t& usb = comm::links().usb;
        if (!usb.reader || usb.connection.load() != &usb_input) return;
        usb_input.set_reader_thread(usb.reader);
        usb_input.on_plug();
      },
      run_now_value);
}

void CommSimController::unplug_usb() {
  log_link_op(__PRETTY_FUNCTION__);
  app_utils::lock_guard lk(m_slot_mutex);
  if (restarting_locked()) {
    usb_was_plugged = false;
    return;
  }
  if (!m_links) ZELK_THROW("sim init not done");
  m_links->usb.connection = nullptr;
  inject_custom_task_ll(
      [this] {
        // If the link was plugged again before this task ran, the slot points at usb_input once
        // more and on_unplug would disturb the new connection.
        if (!instance_ptr() || comm::links().usb.connection.load() == &usb_input) return;
        usb_input.on_unplug();
      },
      run_now_value);
}

void CommSimController::plug_uart() {
  log_link_op(__PRETTY_FUNCTION__);
  app_utils::lock_guard lk(m_slot_mutex);
  if (restarting_locked()) {
    uart_was_plugged = true;
    return;
  }
  if (!m_links) ZELK_THROW("sim init not done");
  plug_uart_locked();
}

void CommSimController::plug_uart_locked() {
  m_links->uart.connection = &uart_input;
  // A UART that started unplugged has no pump left: a new one starts on the simulation thread.
  inject_custom_task_ll(
      [this] {
        if (!instance_ptr() || comm::links().uart.connection.load() != &uart_input) return;
        comm::uart::link_plugged();
      },
      run_now_value);
}

void CommSimController::unplug_uart() {
  log_link_op(__PRETTY_FUNCTION__);
  app_utils::lock_guard lk(m_slot_mutex);
  if (restarting_locked()) {
    uart_was_plugged = false;
    return;
  }
  if (!m_links) ZELK_THROW("sim init not done");
  m_links->uart.connection = nullptr;
}

void CommSimController::plug_can() {
  log_link_op(__PRETTY_FUNCTION__);
  app_utils::lock_guard lk(m_slot_mutex);
  if (restarting_locked()) {
    can_was_plugged = true;
    return;
  }
  if (!m_links) ZELK_THROW("sim init not done");
  plug_can_locked();
}

// Needs m_slot_mutex and existing slots. The first plug creates a bus of its own when none was
// given, so a shared bus has to be set before that; afterwards set_can_bus throws.
void CommSimController::plug_can_locked() {
  if (!can_bus) {
    can_bus = std::make_shared<comm::can::CANBus>();
    if (verbosity() != 0) can_bus->set_verbose_level(verbosity());
  }
  m_links->can.plugged_bus = can_bus.get();
  can_adapter.bus = can_bus.get();
  // An adapter that is not initialized yet is not connected here. The check for an existing
  // connection is needed because connect_node throws for a node already on the bus.
  if (CANAdapter* a = m_links->can.initialized_adapter.load())
    if (!can_bus->is_connected(*a)) can_bus->connect_node(*a, *this);
}

void CommSimController::unplug_can() {
  log_link_op(__PRETTY_FUNCTION__);
  app_utils::lock_guard lk(m_slot_mutex);
  if (restarting_locked()) {
    can_was_plugged = false;  // its adapter left the bus at the reboot
    return;
  }
  if (!m_links) ZELK_THROW("sim init not done");
  // Comes first because it looks up the bus through plugged_bus, which the next line clears.
  remove_from_can_bus_locked();
  m_links->can.plugged_bus = nullptr;
}

void CommSimController::remove_from_can_bus() {
  app_utils::lock_guard lk(m_slot_mutex);
  remove_from_can_bus_locked();
}

void CommSimController::remove_from_can_bus_locked() {
  if (!m_links) return;
  CANAdapter* a = m_links->can.initialized_adapter.load();
  comm::can::CANBusInterface* bus = m_links->can.plugged_bus.load();
  // Both on_reboot_exception and the deinit hook can come here for the same run. The check turns
  // the second call into a no-op, where disconnect_node would throw.
  if (a && bus && bus->is_connected(*a)) bus->disconnect_node(*a);
}

// Works once per controller. A null argument gives it a new bus of its own.
void CommSimController::set_can_bus(std::shared_ptr<comm::can::CANBus> bus) {
  app_utils::lock_guard lk(m_slot_mutex);
  if (can_bus) ZELK_THROW("can bus already set");
  can_bus = bus ? std::move(bus) : std::make_shared<comm::can::CANBus>();
  if (verbosity() != 0) can_bus->set_verbose_level(verbosity());
}

void CommSimController::set_can_bus_from(const CommSimController& other) {
  std::shared_ptr<comm::can::CANBus> bus;
  {
    // The other controller's lock is released before set_can_bus takes this one's. Two controllers
    // taking a bus from each other therefore cannot deadlock, and passing the controller itself
    // ends in "can bus already set" instead of locking twice.
    app_utils::lock_guard lk(other.m_slot_mutex);
    bus = other.can_bus;
  }
  if (!bus) ZELK_THROW("can bus not set on", other.name());
  set_can_bus(std::move(bus));
}

void CommSimController::init_mock_sim(bool track_real_time, const ConnectionType* type, bool waits_for_host) {
  // Has to come before plug, which throws "sim init not done" while there are no slots.
  run_until_init_done();
  if (type) plug(*type);
  set_track_real_time(track_real_time);
  if (waits_for_host) resume_for_host();
  else resume(true);
}

// ---- bytes ----------------------------------------------------------------------------------

bool CommSimController::receive_bytes(ConnectionType type, std::span<const std::byte> bytes) {
  app_utils::trace::hook(app_utils::trace::point::host_bytes);
  // Held until the bytes are handed over, so the link cannot be unplugged between the check and
  // the queueing. An unplugged link gives false and the bytes are dropped; a plugged CAN link
  // throws, as it takes frames and not bytes.
  app_utils::lock_guard lk(m_slot_mutex);
  // Its size, and whether the device stood at a host's hold when they came (1).
  ZELK_TRACE("host_in", name(), simulated_time().count(), static_cast<std::int64_t>(simulated_steps()),
             static_cast<std::int64_t>(bytes.size()) * 10 + (stands_for_host() ? 1 : 0));
  const auto take = [&](mock::MockConnection& link) {
    {
      // quiet_until_us turns the gate on under this same lock. Bytes are therefore either on the
      // link before that, where its next look finds them, or in the held list; none fall between.
      app_utils::lock_guard gate(m_gate_mutex);
      if (!m_gate_on) {
        link.add_data(bytes);
        return true;
      }
      // The entry goes in without a time; stamp_held_locked gives it one when the simulation next
      // looks.
      m_held.push_back({type, payload_t(bytes.begin(), bytes.end())});
    }
    // Its stamp is no earlier than the promise read here: a waiting step looks at it.
    inbox()->due_at(promise_us());
    input_arrived();
    return true;
  };
  switch (type) {
    case ConnectionType::USB:
      if (!usb_plugged_locked()) return false;
      return take(usb_input);
    case ConnectionType::UART:
      if (!uart_plugged_locked()) return false;
      return take(uart_input);
    case ConnectionType::CAN:
      if (!can_plugged_locked()) return false;
      break;
    default:
      return false;
  }
  ZELK_THROW("wrong connection type:", type);
}

mock::MockConnection* CommSimController::output_of(ConnectionType type) {
  return type == ConnectionType::USB ? &usb_output : &uart_output;
}

bool CommSimController::available_bytes(ConnectionType type, std::size_t& count) const {
  if (!is_plugged(type)) return false;
  count = const_cast<CommSimController*>(this)->output_of(type)->available_data();
  return true;
}

// False means unplugged and leaves the span alone. Otherwise the span shrinks to what was read:
// with room for 8 and 3 bytes waiting, 3 are popped and the span becomes 3 long. An empty queue
// gives an empty span and still true.
bool CommSimController::pop_bytes(ConnectionType type, std::span<std::byte>& bytes) {
  if (!is_plugged(type)) return false;
  mock::MockConnection& out = *output_of(type);
  // The host is the output's only consumer: what it counted stays until it pops it.
  const std::size_t n = std::min(out.available_data(), bytes.size());
  for (std::size_t i = 0; i < n; ++i) bytes[i] = out.pop_data();
  bytes = bytes.first(n);
  return true;
}

void CommSimController::wait_output(ConnectionType type, const TimeSourceInterface& clock,
                                    TimeSourceInterface::time_point until,
                                    const std::function<bool()>& stop) {
  // The wait ends when output is there, when stop() says so or when the time is reached. The
  // caller is not told which, so it has to look at the queue itself.
  mock::MockConnection* out = output_of(type);
  // Runs under the clock's lock in simulated time: only the queue's own lock is taken here.
  const std::function<bool()> ready = [&] { return stop() || out->available_data() != 0; };
  if (&clock == static_cast<const TimeSourceInterface*>(this)) {
    // To the time itself: the reader holds this clock there.
    sleep_until(until, ready);
    return;
  }
  // Another clock (the wall clock): the bound is real time. The reader follows no clock here.
  const auto bound = until - clock.time_now();
  // The remaining time on the other clock is spent as real time: with `until` at 5 ms and that
  // clock at 3 ms, the wait lasts at most 2 ms. A time already reached returns without calling
  // stop().
  if (bound <= std::chrono::nanoseconds(0)) return;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
  app_utils::unique_lock lk(m_output_mutex);
  // Raised before `ready` is first evaluated. A signal_output that still reads zero queued its
  // bytes earlier, so that first check finds them and no wake-up is lost.
  m_output_waiters.fetch_add(1, std::memory_order_seq_cst);
  // Lowers the count on every way out, also when the caller's stop() throws.
  struct left_t {
    std::atomic<int>& waiters;
    ~left_t() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
  } left{m_output_waiters};
  // The device's own output: its step brings it.
  host_wait::wait(host_wait::waits_for::nothing()).on(lk, m_output_cv, ready, end);
}

void CommSimController::signal_output() {
  // The clock's sleepers (hosts in simulated time) and real-time waiters both re-check.
  notify_waiting_threads();
  // A waiter holds the mutex from its check until it sleeps. Taking and releasing the mutex once
  // means the waiter is either asleep, and gets the notify, or has yet to check, and sees the
  // bytes. With no waiters the mutex is not touched.
  if (m_output_waiters.load(std::memory_order_seq_cst) > 0) {
    { app_utils::lock_guard lk(m_output_mutex); }
    m_output_cv.notify_all();
  }
}

// With both links plugged the bytes go to USB; UART is used only while USB is unplugged.
bool CommSimController::receive_bytes_serial(std::span<const std::byte> bytes) {
  if (is_usb_plugged()) return receive_bytes(ConnectionType::USB, bytes);
  if (is_uart_plugged()) return receive_bytes(ConnectionType::UART, bytes);
  ZELK_THROW("board not plugged-in");
}

// ---- device-side packet handler ----------------------------------------------------------------

void CommSimController::record(std::deque<payload_t>& to, std::span<const std::byte> payload) {
  app_utils::lock_guard lock(m_records_mutex);
  // At the cap the oldest payload makes room, so a long run keeps the newest ones and the record's
  // size stops growing there.
  if (to.size() >= max_recorded_payloads) to.pop_front();
  to.emplace_back(payload.begin(), payload.end());
}

// The USB counterpart of uart_output_decoder_t, with the same order: queued first, then decoded.
void CommSimController::process_byte(std::byte b) {
  usb_output.add_data(b);
  PacketHandler::process_byte(b);
}

void CommSimController::process_bytes(const std::byte* data, std::size_t size) {
  usb_output.append({data, size});  // one lock for the run, not one per byte
  for (std::size_t i = 0; i < size; ++i) PacketHandler::process_byte(data[i]);
}

// The traced number is the first two payload bytes, high byte first: 1 and 2 give 258. A payload
// shorter than two bytes is traced as 0.
void CommSimController::process_impl(const std::byte* payload, std::size_t size) {
  ZELK_TRACE("dev_out", name(), simulated_time().count(), static_cast<std::int64_t>(simulated_steps()),
             size > 1 ? std::to_integer<int>(payload[0]) * 256 + std::to_integer<int>(payload[1]) : 0);
  // Recorded before the signal, so a host that wakes up finds the payload already there.
  record(sent_usb_payloads, {payload, size});
  signal_output();
}

void CommSimController::process_uart_impl(const std::byte* payload, std::size_t size) {
  record(sent_uart_payloads, {payload, size});
  signal_output();
}

// The handler's sending side points at the device: a packet sent through this controller arrives
// as host bytes on the serial link that is plugged.
void CommSimController::send_impl(const std::byte* data, std::size_t size) {
  receive_bytes_serial({data, size});
}

void CommSimController::process_packet(std::span<const std::byte> packet, PacketSender*) {
  // Shares the lock of the other records, but there is no cap here: packets are kept without
  // dropping older ones.
  app_utils::lock_guard lock(m_records_mutex);
  m_received_can_packets.emplace_back(packet.begin(), packet.end());
}

// ---- test support ---------------------------------------------------------------------------

void CommSimController::send_to_zelk_USB(std::span<const std::byte> payload, bool wait) {
  // Recorded before sending, so the entry exists by the time the firmware can react to the packet.
  record(received_usb_payloads, payload);
  send_packet(payload.data(), payload.size());
  if (wait) wait_messages_processed();
}

void CommSimController::send_to_zelk_UART(std::span<const std::byte> payload, bool wait) {
  record(received_uart_payloads, payload);
  send_packet(payload.data(), payload.size());
  if (wait) wait_messages_processed();
}

CommSimController::payload_t CommSimController::pop_front(std::deque<payload_t>& record) {
  app_utils::lock_guard lock(m_records_mutex);
  // An empty record throws at once instead of waiting for a payload, so the caller has to make
  // sure one has arrived.
  if (record.empty()) ZELK_THROW();
  payload_t p = std::move(record.front());
  record.pop_front();
  return p;
}

std::size_t CommSimController::locked_size(const std::deque<payload_t>& record) const {
  app_utils::lock_guard lock(m_records_mutex);
  return record.size();
}

void CommSimController::clear_sent_usb_payloads() {
  app_utils::lock_guard lock(m_records_mutex);
  sent_usb_payloads.clear();
}

void CommSimController::clear_received_usb_payloads() {
  app_utils::lock_guard lock(m_records_mutex);
  received_usb_payloads.clear();
}

std::vector<CommSimController::payload_t> CommSimController::received_can_packets() const {
  // The lock covers the copy being returned, so the caller can walk through it while more packets
  // are added.
  app_utils::lock_guard lock(m_records_mutex);
  return m_received_can_packets;
}

CommSimController::payload_t CommSimController::pop_sent_usb_payloads() { return pop_front(sent_usb_payloads); }
CommSimController::payload_t CommSimController::pop_sent_uart_payloads() { return pop_front(sent_uart_payloads); }
CommSimController::payload_t CommSimController::pop_received_usb_payloads() {
  return pop_front(received_usb_payloads);
}
CommSimController::payload_t CommSimController::pop_received_uart_payloads() {
  return pop_front(received_uart_payloads);
}

void CommSimController::process_can() {
  comm::can::CANBus* bus = nullptr;
  {
    app_utils::lock_guard lk(m_slot_mutex);
    if (!can_plugged_locked()) return;
    // The pointer is used after the lock is released. That works because the code here sets
    // can_bus once and does not replace it.
    bus = can_bus.get();
  }
  // One step under the bus lock: a frame published meanwhile is either handed over or stays.
  for (const auto& e : bus->take_history()) can_adapter.process_frame(*e.frame);
}

// n is compared with the running total, not with the reboots from now on: after two reboots, 3
// waits for one more, while 2 waits for none and only makes sure that init is done.
void CommSimController::wait_num_reboots(std::size_t n) {
  run_while([this, n] { return reboot_count.load() < n; });
  run_until_init_done();
}

// These are the figures of the controller's own handler, which decodes the USB output; the UART
// decoder's are not included.
void CommSimController::print_comm_status() const {
  const rx_tx_stats_t& s = get_rx_tx_stats();
  const auto line = [](const char* label, std::size_t v) {
    app_utils::BlockIndent(app_utils::make_string(label, v), false);
  };
  line("# rx packets        :", s.num_rx_packets);
  line("# tx packets        :", s.num_tx_packets);
  line("# resets on timeout :", s.num_resets_on_timeout);
  line("# invalid count     :", s.invalid_count);
  line("# out of space      :", s.num_out_of_space);
  line("rx max write pos    :", s.rx_max_write_pos);
}

// Throws at the first counter that is not zero. The serial counters tell what the two decoders met
// in the device's output. The CAN drop count is checked last, and only while slots exist and the
// firmware has initialized its adapter.
void CommSimController::validate_comm_stats() const {
  const rx_tx_stats_t& usb = get_rx_tx_stats();
  const rx_tx_stats_t& uart = uart_decoder.get_rx_tx_stats();
  if (usb.num_resets_on_timeout != 0 || uart.num_resets_on_timeout != 0) ZELK_THROW("resets_on_timeout");
  if (usb.num_out_of_space != 0 || uart.num_out_of_space != 0) ZELK_THROW("num_out_of_space");
  if (usb.invalid_count != 0 || uart.invalid_count != 0) ZELK_THROW("invalid_count");
  app_utils::lock_guard lk(m_slot_mutex);
  if (!m_links) return;
  if (const CANAdapter* a = m_links->can.initialized_adapter.load())
    if (const std::size_t dropped = a->get_rx_frame_drop_count(); dropped != 0)
      ZELK_THROW(dropped, "CAN dropped frames");
}

}  // namespace zelk
