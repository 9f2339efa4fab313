/*
 * Runs one actuator's firmware on a simulation thread against a motor model, and lets host threads
 * steer and observe it. At each start the init hook builds a fresh firmware instance, wires it to
 * flash, motor model and reply sender, and publishes it in `m_bound`; the deinit hook withdraws
 * and destroys it. Setters queue tasks that look the firmware up through that pointer, while
 * `update_world` advances the model and `take_sample` records model and controller together.
 * Flash, device memory and motor model belong to the simulation, so they carry over from one
 * firmware instance to the next until `reset` empties the flash and drops the model.
 */
#include "mock/zelk_mc/mc_simulation.hpp"

#include "mock/lane_carrier.hpp"
#include "mock/watchdog.hpp"
#include "zelk_mc/configuration_utils.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"
#include "zelk_mc/storage/eeprom.hpp"
#include "zelk_mc/zelk_mc.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <zelk_comm/buffer.hpp>

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>

namespace mock {

// An empty packet still replaces `last_reply`, but returns before `data[0]` is read, so it is
// neither counted nor echoed. The first byte serves as the packet id in the counts.
bool ReplySender::send_packet(const std::byte* data, std::size_t size) {
  last_reply.assign(data, data + size);
  if (size == 0) return true;
  ++reply_counts[static_cast<zelk::ZelkPacketID>(data[0])];
  // Text follows the id byte without a terminator, so its length comes from the packet: 6 bytes
  // give 5 characters. `last_text` changes only while `echo_text` is on.
  if (echo_text && static_cast<std::uint8_t>(data[0]) == 21) {
    last_text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::cout << "[zelk sends:] " << last_text << std::endl;
  }
  return true;
}

}  // namespace mock

namespace zelk {

// Set by the init hook and cleared by the deinit hook on the simulation thread; the constructor
// registers the swap that exchanges it with a lane's slot.
thread_local MCSimulation* MCSimulation::m_instance_ptr = nullptr;

namespace {

// The search is bounded by the array, so a name that fills it without a terminating zero is taken
// whole instead of being read past its end.
std::string name_of(const zelk_mc_conf_t& c) {
  const auto& n = c.zelk_name;
  const auto end = std::find(n.begin(), n.end(), '\0');
  return std::string(n.begin(), end);
}

// An empty function selects the real firmware main; the constructors that pass `{}` rely on this.
std::function<void()> main_or_default(const std::function<void()>& main) {
  return main ? main : std::function<void()>(&zelk_mc_main);
}

// `set_defaults` fills objects in place, while a delegating constructor needs an expression; this
// wrapper turns the one into the other.
struct model_defaults_t {
  motor_hw_params_t hardware{};
  zelk_mc_conf_t configuration{};
  explicit model_defaults_t(ZelkModel model) {
    set_defaults(hardware, model);
    set_defaults(configuration, model, "");
  }
};

}  // namespace

// ---- construction ---------------------------------------------------------------------------

MCSimulation::MCSimulation(const motor_hw_params_t& hardware, const initial_state_t& physics,
                           const zelk_mc_conf_t* conf, const std::function<void()>& main,
                           std::string_view name)
    : CommSimController(main_or_default(main), name),
      m_reply_sender(std::make_unique< ::mock::ReplySender>()),
      configuration(conf ? std::make_unique<const zelk_mc_conf_t>(*conf) : nullptr) {
  // These values are only recorded here. The motor model is built from them in the init hook, so
  // changes made before the first start, or between a reset and the next start, still count.
  initial_sim_state.hardware = hardware;
  initial_sim_state.physics = physics;
  initial_sim_state.environment = env_state_t{};
  initial_sim_state.had_watchdog_reset = false;
  static std::once_flag once;
  // Once per process is enough: the swap works on the static thread-local pointer and captures no
  // particular simulation.
  std::call_once(once, [] {
    ::mock::threads::register_lane_local(
        [](std::uintptr_t& slot) { ::mock::threads::swap_lane_bits(m_instance_ptr, slot); });
  });
  enlist();  // whole: host threads reach its turn table from here on
}

MCSimulation::MCSimulation(std::string_view name)
    : MCSimulation(motor_hw_params_t{}, initial_state_t{}, nullptr, {}, name) {}
MCSimulation::MCSimulation(std::string_view name, const motor_hw_params_t& hardware,
                           const zelk_mc_conf_t* conf)
    : MCSimulation(hardware, initial_state_t{}, conf, {}, name) {}
// The temporary holding the hardware lives until the delegated constructor returns, which has
// copied it by then. That constructor gets no configuration, so the body supplies it.
MCSimulation::MCSimulation(std::string_view name, ZelkModel model)
    : MCSimulation(name, model_defaults_t(model).hardware, nullptr) {
  // model_defaults_t is built twice: cheap, and keeps the delegation a single call
  configuration = std::make_unique<const zelk_mc_conf_t>(model_defaults_t(model).configuration);
}
MCSimulation::MCSimulation(const std::function<void()>& main)
    : MCSimulation(motor_hw_params_t{}, initial_state_t{}, nullptr, main, "") {}
MCSimulation::MCSimulation(const zelk_mc_conf_t& conf, const std::function<void()>& main)
    : MCSimulation(motor_hw_params_t{}, initial_state_t{}, &conf, main, name_of(conf)) {}
MCSimulation::MCSimulation(const motor_hw_params_t& hardware)
    : MCSimulation(hardware, initial_state_t{}, nullptr, {}, "zelk_mc") {}
MCSimulation::MCSimulation(const zelk_mc_conf_t& conf, const initial_state_t& physics,
                           const std::function<void()>& main)
    : MCSimulation(motor_hw_params_t{}, physics, &conf, main, name_of(conf)) {}
MCSimulation::MCSimulation(const zelk_mc_conf_t& conf, const motor_hw_params_t& hardware,
                           const std::function<void()>& main)
    : MCSimulation(hardware, initial_state_t{}, &conf, main, name_of(conf)) {}
MCSimulation::MCSimulation(const zelk_mc_conf_t& conf, const motor_hw_params_t& hardware,
                           const initial_state_t& physics, const std::function<void()>& main)
    : MCSimulation(hardware, physics, &conf, main, name_of(conf)) {}
MCSimulation::MCSimulation(const initial_state_t& physics)
    : MCSimulation(motor_hw_params_t{}, physics, nullptr, {}, "zelk_mc") {}

// Called here, while this class's members and overrides still exist; once a base destructor runs,
// virtual calls no longer reach the hooks defined in this class.
MCSimulation::~MCSimulation() { shutdown(); }

// ---- hooks ----------------------------------------------------------------------------------

void MCSimulation::sim_thread_local_init_hook() {
  // Both flags belong to one firmware run: a new instance has to ask for synchronised sampling
  // again.
  sync_sampling_with_isr = false;
  sample_ready = false;
  m_instance_ptr = this;
  // Built at the first start and at the first one after a reset. On any other restart the model is
  // kept, so the motor carries on from the state it was in.
  if (!m_motor_model) {
    m_motor_model = std::make_unique<motor_model_t>();
    m_env_input = initial_sim_state.environment;
    m_env_applied = m_env_input;
    m_motor_model->init(initial_sim_state.hardware, initial_sim_state.physics, m_env_applied);
    pending_watchdog_reset = initial_sim_state.had_watchdog_reset;
  }
  // Must come before the flash, watchdog and eeprom steps below: the flash sectors, for one, are
  // attached to the instance bound to this thread.
  m_instance = std::make_unique<firmware_instance_t>(&m_memory);
  bind_instance(m_instance.get());
  FlashSimInterface::sim_thread_local_init_hook();
  // Hands a watchdog reset over to the new instance, then forgets it, so that the following
  // restart does not report it again.
  if (pending_watchdog_reset) {
    watchdog::mock::set_was_triggered();
    pending_watchdog_reset = false;
  }
  // Writes the configuration only into flash whose sectors are all empty, as on a first start or
  // after `reset`. On a plain restart the sectors hold data, and what the firmware stored there is
  // kept.
  if (in_uninitialized_flash_state() && configuration) {
    using emulator = eeprom::EEPromFlashEmulator<zelk_mc_conf_t>;
    if (eeprom::Init(emulator::VirtAddVarTab) != eeprom::RetCode::success)
      ZELK_THROW("error while initializing eeprom emulator");
    // The image goes to flash byte for byte: give its padding a fixed value (zero), so that
    // equal configurations leave equal flash images.
    alignas(zelk_mc_conf_t) std::array<std::byte, sizeof(zelk_mc_conf_t)> image{};
    new (image.data()) zelk_mc_conf_t(*configuration);
    eeprom::write_bytes(image, emulator::base_key, emulator::VirtAddVarTab,
                        std::chrono::milliseconds(0));
    // The object was placed in a byte array, which knows nothing of it, so its destructor is
    // called by hand once the bytes are written.
    std::launder(reinterpret_cast<zelk_mc_conf_t*>(image.data()))->~zelk_mc_conf_t();
  }
  CommSimController::sim_thread_local_init_hook();
  m_instance->sim.world = this;
  m_instance->sim.external_environment = &m_motor_model->env;
  m_instance->mc.set_reply_sender(*m_reply_sender);
  // Published last: a host thread that reads a non-null pointer here finds the instance already
  // wired to its world, environment and reply sender.
  m_bound = m_instance.get();
}

void MCSimulation::sim_thread_local_deinit_hook() {
  // Withdrawn first, so that lookups from here on find no firmware while the rest is taken down.
  m_bound = nullptr;
  CommSimController::sim_thread_local_deinit_hook();
  if (m_motor_model) {
    // The model outlives the firmware, so the last commanded duty cycles are replaced by NaN
    // instead of being left standing.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    m_motor_model->duty = {nan, nan, nan};
  }
  // The thread's binding goes before the instance it points to, so it never refers to a destroyed
  // one.
  bind_instance(nullptr);
  m_instance.reset();
  m_instance_ptr = nullptr;
}

void MCSimulation::on_reboot_exception(const reboot_exception_t& reboot) {
  // Noted on the simulation, since the firmware instance does not survive the reboot; the next
  // init hook passes it on.
  if (watchdog::had_reset()) pending_watchdog_reset = true;
  CommSimController::on_reboot_exception(reboot);
}

// Sets up a fresh start: with no model the next init hook rebuilds it from `initial_sim_state`,
// and with empty flash it writes the configuration again.
void MCSimulation::reset() {
  SimulationController::reset();
  clear_flash();
  clear_samples();
  m_motor_model.reset();
  motor_steps = 0;
}

void MCSimulation::update_world(microseconds, microseconds dt) {
  if (std::memcmp(&m_env_input, &m_env_applied, sizeof(env_state_t)) != 0) {
    // Remembers the host's input as written, before the inertia is raised in the model's copy.
    // With input inertia 0 and rotor inertia 2 the model gets 2 and this record keeps 0, so the
    // next step sees no change and does not apply it again.
    m_env_applied = m_env_input;
    motor_model_t& model = *m_motor_model;
    model.env = m_env_applied;
    // As at the model's start: it turns with at least the rotor's own inertia.
    if (model.env.inertia < model.hw.inertia) model.env.inertia = model.hw.inertia;
  }
  m_motor_model->run_motor_simulation(qty::microseconds(static_cast<float>(dt.count())));
  ++motor_steps;
}

std::string MCSimulation::description() const { return "zelk_mc: " + name(); }

void MCSimulation::process_impl(const std::byte* payload, std::size_t size) {
  // The base class handles each payload first; text packets are then also shown in the host's log.
  CommSimController::process_impl(payload, size);
  if (size == 0 || static_cast<std::uint8_t>(payload[0]) != 21) return;
  const std::string text(reinterpret_cast<const char*>(payload) + 1, size - 1);
  app_utils::BlockIndent(app_utils::make_string("onboard log>>", text), false);
}

// ---- device ---------------------------------------------------------------------------------

void MCSimulation::run_until_init_done() {
  run_while([] { return !init_sequence_done(); });
}

const std::string& MCSimulation::usb_vid_pid() const {
  // Never destroyed: made after the process's end was registered, it would go before that end
  // stops the threads that read it (app_utils/process_end.hpp).
  static const auto* const id = new std::string(make_serial_id(0xF055, 0xF033, 0x200));
  return *id;
}

bool MCSimulation::has_can() const {
  // Loaded once into a local, so the null check and the use concern the same pointer even if the
  // deinit hook clears `m_bound` in between. With no firmware bound the answer is false.
  firmware_instance_t* i = m_bound.load();
  return i && i->can_adapter.is_configured();
}
bool MCSimulation::has_usb() const {
  firmware_instance_t* i = m_bound.load();
  return i && i->usb_adapter.is_active();
}
bool MCSimulation::has_uart() const {
  firmware_instance_t* i = m_bound.load();
  return i && i->uart_adapter.is_active();
}

void MCSimulation::wait_messages_processed() {
  // A link counts only if it is plugged on the host side and active in the firmware; with neither
  // USB nor UART like that, there is nothing to wait for.
  if (!((is_usb_plugged() && has_usb()) || (is_uart_plugged() && has_uart())))
    ZELK_THROW("no serial connection found");
  run_while([this] {
    firmware_instance_t* i = m_bound.load();
    // With no firmware bound, as during a reboot, the run goes on, so the wait spans the restart.
    // It ends when no host input is pending and both serial adapters are done.
    if (!i) return true;
    return host_input_pending() || !(i->usb_adapter.process_done() && i->uart_adapter.process_done());
  });
}

// ---- setters --------------------------------------------------------------------------------

namespace {
// The firmware refuses such a set-point; the host call says so instead of doing nothing.
void check_finite(float v, const char* what) {
  if (!std::isfinite(v)) ZELK_THROW(what, "must be a finite number, not", v);
}
}  // namespace

// The setters check their values on the calling thread, so a bad one throws there, then queue a
// task and return without waiting for it. The firmware is looked up inside the task, which
// therefore acts on the instance bound when it runs, not when it was queued.
void MCSimulation::set_current(ampere_t current, ampere_t second) {
  check_finite(current.value(), "current");
  check_finite(second.value(), "second current");
  inject_custom_task([this, current, second] { get_zelk_mc()->set_current(current, second); },
                     run_now_value);
}
void MCSimulation::set_dutycycle(dutycycle_t value) {
  check_finite(value.value(), "duty cycle");
  inject_custom_task([this, value] { get_zelk_mc()->set_dutycycle(value); }, run_now_value);
}
void MCSimulation::set_speed(rpm_t value) {
  check_finite(value.value(), "speed");
  inject_custom_task([this, value] { get_zelk_mc()->set_speed_target(value); }, run_now_value);
}
void MCSimulation::set_position(degree_t value) {
  check_finite(value.value(), "position");
  inject_custom_task([this, value] { get_zelk_mc()->set_position_target(value); }, run_now_value);
}
void MCSimulation::release_motor() {
  inject_custom_task([this] { get_zelk_mc()->release_motor(); }, run_now_value);
}
void MCSimulation::force_fault(FaultType fault) {
  inject_custom_task(
      [this, fault] {
        if (fault == FaultType::Watchdog) watchdog::mock::trigger_watchdog();
        get_zelk_mc()->fault_stop(fault);
      },
      run_now_value);
}

// ---- blocking -------------------------------------------------------------------------------

void MCSimulation::set_configuration(const zelk_mc_conf_t& conf, bool store) {
  // The firmware refuses it whole, as it judges a change (by the members it alters); nothing
  // is applied or stored. Before the start it becomes what the firmware boots with: judged whole.
  const auto refuse = [](const unsound_member_t& u) {
    ZELK_THROW("configuration member", u.member->name(), u.non_finite ? "is not a finite number" : u.rule);
  };
  // A running firmware judges the change itself, on the simulation thread. `refused` is captured
  // by reference, which is sound because this call blocks until the task has run; the refusal is
  // then thrown to the caller.
  if (m_bound.load()) {
    unsound_member_t refused;
    run_custom_task(
        "Set Conf",
        [this, copy = conf, store, &refused] {
          zelk_mc_t* mc = get_zelk_mc();
          refused = mc->configuration_refusal(copy);
          // Leaves before anything is applied, so a refused configuration changes nothing.
          if (refused.member) return;
          mc->set_configuration(reflexio::reflexio_view<const zelk_mc_conf_t>(copy));
          if (store && !mc->store_configuration(nullptr)) ZELK_THROW("failed storing conf");
        },
        true, true);
    if (refused.member) refuse(refused);
  } else if (const unsound_member_t u = first_unsound_member(conf); u.member) {
    refuse(u);
  }
  // Reached only if nothing was refused. This is the copy the init hook writes when it finds the
  // flash empty, so a stored configuration also survives `reset`.
  if (store) configuration = std::make_unique<const zelk_mc_conf_t>(conf);
}

const feed_state_t* MCSimulation::refresh_latest_state() {
  run_custom_task("", [this] { get_zelk_mc()->refresh_mc_state(); }, true, true);
  return get_latest_state();
}

// Points into the live firmware, not to a copy: the values change as the simulation steps, and the
// pointer is void once that instance is destroyed by a restart.
const feed_state_t* MCSimulation::get_latest_state() const { return &get_zelk_mc()->state; }

// ---- accessors ------------------------------------------------------------------------------

zelk_mc_t* MCSimulation::get_zelk_mc() const {
  firmware_instance_t* i = m_bound.load();
  if (!i) ZELK_THROW("zelk_mc is not set - was the simulation started?");
  return &i->mc;
}

ADCAdapter& MCSimulation::get_adc_adapter() const { return get_zelk_mc()->adcAdapter(); }

env_state_t& MCSimulation::get_env_input() {
  // Without this check an early write would be lost: building the model overwrites the input with
  // the initial environment. Later writes are picked up by `update_world` at its next step.
  if (!m_motor_model) ZELK_THROW("motor model is not set - was the simulation started?");
  return m_env_input;
}

motor_model_t& MCSimulation::motor_model() {
  if (!m_motor_model) ZELK_THROW("motor model is not set - was the simulation started?");
  return *m_motor_model;
}

const zelk_mc_conf_t* MCSimulation::get_mc_configuration() const {
  // The live configuration while a firmware is bound, else the one meant for an empty flash, which
  // may be null.
  if (firmware_instance_t* i = m_bound.load()) return &i->mc.get_configuration();
  return configuration.get();
}

MCSimulation* MCSimulation::get_tls_sim_handle() {
  // Valid only on a thread between its init and deinit hooks.
  if (!m_instance_ptr) ZELK_THROW("instance ptr not initialized");
  return m_instance_ptr;
}

// ---- sampling -------------------------------------------------------------------------------

void MCSimulation::start_sampling(std::size_t num_samples) {
  // A count the int setting cannot hold would wrap into "off" or "unlimited".
  if (num_samples > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    ZELK_THROW("sample count too large:", num_samples, "- at most",
               std::numeric_limits<int>::max());
  // Zero becomes -1, which `take_sample` never counts down, so sampling goes on until stopped. A
  // count of 3 runs 3, 2, 1, 0, and 0 means off.
  samples_to_take = num_samples == 0 ? -1 : static_cast<int>(num_samples);
}

void MCSimulation::check_sampling_capacity(std::size_t capacity) {
  // The upper bound is 1 GiB divided by the sample size, rounded down: at 1000 bytes a sample it
  // would be 1073741.
  if (capacity >= 1 && capacity <= max_sampling_capacity) return;
  throw std::invalid_argument(app_utils::make_string(
      "sampling buffer capacity out of range:", capacity, "- a sampling buffer holds 1 to", max_sampling_capacity,
      "samples (1 GiB of storage at", sizeof(sample_t), "bytes a sample)"));
}

void MCSimulation::reset_sampling_buffer(std::size_t capacity) {
  check_sampling_capacity(capacity);
  samples.reset(capacity);
}

void MCSimulation::clear_samples() {
  sampled_faults.clear();
  samples.clear();
}

bool MCSimulation::should_sample_now(std::size_t) const noexcept {
  if (samples_to_take == 0) return false;
  // In synchronised mode a step is sampled only after the firmware's timer mock has signalled;
  // `take_sample` clears the signal, so several signals between two samples give one sample.
  if (sync_sampling_with_isr && !sample_ready) return false;
  return true;
}

void MCSimulation::take_sample(microseconds now) {
  if (!should_sample_now(motor_steps)) return;
  zelk_mc_t* mc = get_zelk_mc();
  sample_ready = false;
  if (samples_to_take > 0) --samples_to_take;
  // Microseconds to seconds: a `now` of 1500000 becomes 1.5.
  const second_t t(static_cast<float>(now.count()) * 1e-6f);
  const foc_state_t& foc = mc->foc_instance();
  // The cast copies only the state part of the motor model, which is what a sample holds.
  samples.emplace_back(t, static_cast<const motor_model_state_t&>(*m_motor_model), foc);
  const FaultType fault = mc->get_fault();
  // Records the onset of a fault, not each sample showing it: the sampled sequence none, A, A, B,
  // none, A gives the entries A, B, A. A fault that comes and goes between two samples is not
  // seen.
  if (fault != FaultType::NoFault && fault != last_sampled_fault) sampled_faults.push_back({t, fault});
  last_sampled_fault = fault;
  sampled_currents.push_back({foc.phase_currents[0], foc.phase_currents[1], foc.phase_currents[2]});
}

}  // namespace zelk
