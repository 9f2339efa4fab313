#include "mock/zelk_gateway/gw_simulation.hpp"

#include "zelk_mc/storage/eeprom.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/trace.hpp>
#include <zelk_comm/buffer.hpp>

#include <algorithm>
#include <chrono>

namespace zelk {

ZelkGatewaySim::ZelkGatewaySim(const gw_configuration* configuration,
                               const std::function<void()>& main, std::string_view name)
    : CommSimController(main ? main : std::function<void()>(&zelk_gateway_main), name),
      gw_conf(configuration ? std::make_unique<const gw_configuration>(*configuration) : nullptr) {
  m_may_go_quiet = true;
  // The process's end stops it as its own end does, actuators first.
  end_runner().set_stop(+[](void* self, bool) { static_cast<ZelkGatewaySim*>(static_cast<SimulationController*>(self))->stop_with_actuators(); });
  enlist();  // whole: host threads reach its turn table from here on
}

ZelkGatewaySim::ZelkGatewaySim(std::string_view name, std::size_t count,
                               const gw_configuration* configuration)
    : ZelkGatewaySim(configuration, &zelk_gateway_main, name) {
  for (std::size_t i = 1; i <= count; ++i) {
    // Appended piece by piece: GCC 12 misreads "literal" + temporary as overlapping copies.
    std::string actuator_name(1, '[');
    actuator_name.append(name).append("]zelk_mc_").append(std::to_string(i));
    add_zelk_mc_sim(std::make_shared<MCSimulation>(actuator_name), true);
  }
}

ZelkGatewaySim::~ZelkGatewaySim() {
  app_utils::lock_order::ends_outside_locks("a simulation ends");
  end_runner().retire();  // a stop of the process's end under way on another thread ends first
  stop_with_actuators();
}

void ZelkGatewaySim::stop_with_actuators() noexcept {
  // Each actuator stops before anything is unplugged: a firmware still running on an
  // unplugged link would warn about every frame it can no longer send. Its thread's end
  // takes it off the bus; an ended simulation has no link plugged. The gateway pauses
  // first, so that it never takes in the half of a packet an actuator stopped sending.
  try {
    pause();
  } catch (...) {
  }
  // The process's end runs this on a thread of its own while the owner may still add
  // actuators (a registration under way): the stop holds those it ends, so that the list may
  // grow and none of them goes meanwhile. One added after this look starts after the end
  // began, which refuses its start.
  std::vector<std::shared_ptr<MCSimulation>> actuators;
  try {
    actuators = get_mc_sims();
  } catch (...) {
    // No memory for the copy: each actuator then stops with its own end.
  }
  for (const auto& sim : actuators) {
    app_utils::trace::hook(app_utils::trace::point::member_ends);
    sim->shutdown();
  }
  shutdown();
  // `actuators` goes here, outside every lock: it may hold the last owner of one.
}

std::vector<std::shared_ptr<MCSimulation>> ZelkGatewaySim::get_mc_sims() const {
  app_utils::lock_guard lk(m_sims_mutex);
  return mock_mc_sims;
}

// ---- hooks ----------------------------------------------------------------------------------

void ZelkGatewaySim::sim_thread_local_init_hook() {
  m_instance = std::make_unique<firmware_instance_t>(&m_memory);
  bind_instance(m_instance.get());
  FlashSimInterface::sim_thread_local_init_hook();
  CommSimController::sim_thread_local_init_hook();
  app_gateway = &gateway::appGateway();
  if (gw_conf) {
    // Written at every start: the gateway starts from the configuration it was built with.
    using emulator = eeprom::EEPromFlashEmulator<gw_configuration>;
    if (eeprom::Init(emulator::VirtAddVarTab) != eeprom::RetCode::success)
      ZELK_THROW("error while initializing eeprom emulator");
    eeprom::write_bytes(std::as_bytes(std::span(gw_conf.get(), 1)), emulator::base_key,
                        emulator::VirtAddVarTab, std::chrono::milliseconds(0));
  }
}

void ZelkGatewaySim::sim_thread_local_deinit_hook() {
  app_gateway = nullptr;
  CommSimController::sim_thread_local_deinit_hook();
  bind_instance(nullptr);
  m_instance.reset();
}

void ZelkGatewaySim::reset() {
  SimulationController::reset();
  clear_flash();
}

std::string ZelkGatewaySim::description() const {
  std::string d = "zelk_gw: " + name();
  // Under the list's lock, owning none: a listing of mock ports asks under the registry's lock,
  // where no last owner may go. An actuator's description takes no lock.
  app_utils::lock_guard lk(m_sims_mutex);
  for (const auto& sim : mock_mc_sims) d += " + " + sim->description();
  return d;
}

void ZelkGatewaySim::set_verbose(int level) {
  SimulationController::set_verbose(level);
  for (const auto& sim : get_mc_sims()) sim->set_verbose(level);
}

// ---- device ---------------------------------------------------------------------------------

void ZelkGatewaySim::run_until_init_done() {
  run_while([this] {
    gateway::AppGateway* app = app_gateway.load();
    return !(app && app->init_sequence_done());
  });
}

const std::string& ZelkGatewaySim::usb_vid_pid() const {
  // Never destroyed: made after the process's end was registered, it would go before that end
  // stops the threads that read it (app_utils/process_end.hpp).
  static const auto* const id = new std::string(make_serial_id(0xF055, 0xF044, 0x200));
  return *id;
}

bool ZelkGatewaySim::has_can() const {
  gateway::AppGateway* app = app_gateway.load();
  return app && app->can().is_configured();
}

bool ZelkGatewaySim::has_usb() const {
  gateway::AppGateway* app = app_gateway.load();
  return app && app->usb().is_active();
}

bool ZelkGatewaySim::has_uart() const {
  gateway::AppGateway* app = app_gateway.load();
  return app && app->uart().is_active();
}

void ZelkGatewaySim::wait_messages_processed() {
  if (!((is_usb_plugged() && has_usb()) || (is_uart_plugged() && has_uart())))
    ZELK_THROW("no serial connection found");
  run_while([this] {
    gateway::AppGateway* app = app_gateway.load();
    if (!app) return false;
    return host_input_pending() || !(app->usb().process_done() && app->uart().process_done());
  });
}

bool ZelkGatewaySim::quiet_until_host_input() const {
  // The gateway sends on the bus only for host packets; what nodes send goes to the host.
  gateway::AppGateway* app = app_gateway.load(std::memory_order_relaxed);
  if (!app || !app->init_sequence_done() || app->handles_host_packet()) return false;
  return app->usb().process_done() && app->uart().process_done() && usb_input.is_all_data_processed() &&
         uart_input.is_all_data_processed();
}

// ---- actuators ------------------------------------------------------------------------------

std::shared_ptr<MCSimulation> ZelkGatewaySim::add_zelk_mc_sim(std::shared_ptr<MCSimulation> sim,
                                                              bool plug) {
  if (!get_can_bus()) set_can_bus(nullptr);
  if (plug && !is_can_plugged()) {
    // Links are plugged on a simulation thread: bring it up (paused) when there is none yet.
    if (!is_sim_init_done()) init(false);
    plug_can();
  }
  {
    app_utils::lock_guard lk(m_sims_mutex);
    mock_mc_sims.push_back(sim);
  }
  sim->set_can_bus_from(*this);
  const bool tracking = is_tracking_real_time();
  sim->set_track_real_time(tracking);
  const ConnectionType can = ConnectionType::CAN;
  if (tracking) {
    sim->init_mock_sim(tracking, plug ? &can : nullptr);
    app_utils::trace::hook(app_utils::trace::point::member_added);
    return sim;
  }
  // Lockstep from the end of the actuator's start-up: started in lockstep, it would wait for
  // a gateway that is paused or not started yet. Its start-up alone is as deterministic, and
  // the lockstep aligns both clocks to the later one.
  // Its thread goes with the gateway's group already.
  struct placed_t {
    MCSimulation& sim;
    ~placed_t() { sim.place_with(nullptr); }
  } placed{*sim};
  sim->place_with(this);
  sim->run_until_init_done();
  if (plug) sim->plug_can();
  sync_with_sim(*sim);
  sim->resume(true);
  app_utils::trace::hook(app_utils::trace::point::member_added);
  return sim;
}

void ZelkGatewaySim::remove_zelk_mc(std::string_view name) {
  // Held here from the look to the erase: it stops and, when this was its last owner, ends
  // outside the list's lock.
  std::shared_ptr<MCSimulation> removed;
  {
    app_utils::lock_guard lk(m_sims_mutex);
    const auto it = std::find_if(mock_mc_sims.begin(), mock_mc_sims.end(),
                                 [&](const auto& sim) { return sim->name() == name; });
    if (it != mock_mc_sims.end()) removed = *it;
  }
  if (!removed) ZELK_THROW("no zelk_mc with name", name);
  removed->stop();
  app_utils::lock_guard lk(m_sims_mutex);
  if (const auto it = std::find(mock_mc_sims.begin(), mock_mc_sims.end(), removed); it != mock_mc_sims.end())
    mock_mc_sims.erase(it);
}

gateway::AppGateway* ZelkGatewaySim::get_app_gateway() const {
  gateway::AppGateway* app = app_gateway.load();
  if (!app) ZELK_THROW("init is not done");
  return app;
}

std::size_t ZelkGatewaySim::rx_multi_frame_drop_count() const {
  return get_app_gateway()->can().get_rx_multi_frame_drop_count();
}

}  // namespace zelk
