// mock/zelk_mc/mc_simulation.hpp
//   zelk::MCSimulation   one simulated actuator: the whole actuator firmware on its simulation
//                        thread against a motor model, with its own flash, setters that run as
//                        tasks, blocking runs, and step sampling of the model and the controller
//   ::mock::ReplySender    receives the replies the firmware addresses to no link
//
// Threads: host threads call the setters (tasks only) and the blocking operations (which
// run the simulation and return with it paused); everything that touches the firmware runs
// on the simulation thread. The sampling stores and initial_sim_state carry no lock: read
// and change them while the simulation is paused, or through run_exclusive. The environment
// input record belongs to the device, not to its motor model, so that it outlives a reset:
// the model takes what the host wrote there at its next step.
#pragma once

#include "mock/zelk/comm_sim_controller.hpp"
#include "mock/zelk_mc/flash_sim.hpp"
#include "zelk_mc/control/foc_state.hpp"
#include "zelk_mc/control/motor_model.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/sim_world.hpp"

#include <app_utils/circular_vector.hpp>
#include <units/core.hpp>
#include <zelk/initial_state.hpp>
#include <zelk/packet_id.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace mock {

class ReplySender final : public zelk::PacketSender {
 public:
  bool send_packet(const std::byte* data, std::size_t size) override;

  bool echo_text = true;
  std::vector<std::byte> last_reply;
  std::string last_text;
  std::unordered_map<zelk::ZelkPacketID, std::size_t> reply_counts;
};

}  // namespace mock

namespace zelk {

class MCSimulation : public CommSimController, public FlashSimInterface, public sim_world_t {
 public:
  struct fault_entry_t {
    second_t time;
    FaultType fault;
  };
  using sample_t = std::tuple<second_t, motor_model_state_t, foc_state_t>;

  MCSimulation(const motor_hw_params_t& hardware, const initial_state_t& physics,
               const zelk_mc_conf_t* configuration, const std::function<void()>& main,
               std::string_view name);
  explicit MCSimulation(std::string_view name);
  MCSimulation(std::string_view name, const motor_hw_params_t& hardware,
               const zelk_mc_conf_t* configuration);
  MCSimulation(std::string_view name, ZelkModel model);
  explicit MCSimulation(const std::function<void()>& main);
  MCSimulation(const zelk_mc_conf_t& configuration, const std::function<void()>& main);
  explicit MCSimulation(const motor_hw_params_t& hardware);
  MCSimulation(const zelk_mc_conf_t& configuration, const initial_state_t& physics,
               const std::function<void()>& main);
  MCSimulation(const zelk_mc_conf_t& configuration, const motor_hw_params_t& hardware,
               const std::function<void()>& main);
  MCSimulation(const zelk_mc_conf_t& configuration, const motor_hw_params_t& hardware,
               const initial_state_t& physics, const std::function<void()>& main);
  explicit MCSimulation(const initial_state_t& physics);
  ~MCSimulation() override;

  // ---- simulation hooks (simulation thread) ----
  void reset() override;
  void update_world(microseconds now, microseconds dt) override;
  void take_sample(microseconds now) override;
  std::string description() const override;
  void sim_thread_local_init_hook() override;
  void sim_thread_local_deinit_hook() override;
  void process_impl(const std::byte* payload, std::size_t size) override;
  void on_reboot_exception(const reboot_exception_t& reboot) override;

  // ---- device ----
  void run_until_init_done() override;
  const std::string& usb_vid_pid() const override;
  bool has_can() const override;
  bool has_usb() const override;
  bool has_uart() const override;
  void wait_messages_processed() override;

  // ---- setters: tasks due now, run at the next step ----
  void set_current(ampere_t current, ampere_t second);
  void set_dutycycle(dutycycle_t value);
  void set_speed(rpm_t value);
  void set_position(degree_t value);
  void release_motor();
  // Watchdog: a simulated watchdog reset; any other fault: fault_stop.
  void force_fault(FaultType fault);

  // ---- blocking (return with the simulation paused) ----
  void set_configuration(const zelk_mc_conf_t& configuration, bool store);
  const feed_state_t* refresh_latest_state();
  const feed_state_t* get_latest_state() const;

  // ---- accessors ----
  // Throw "zelk_mc is not set - was the simulation started?" with no firmware bound.
  zelk_mc_t* get_zelk_mc() const;
  ADCAdapter& get_adc_adapter() const;
  motor_model_t* get_motor_model() noexcept { return m_motor_model.get(); }
  // The environment input record; "motor model is not set - was the simulation started?"
  // while there is no motor model (before the first start, after a reset).
  env_state_t& get_env_input();
  const zelk_mc_conf_t* get_mc_configuration() const;
  static MCSimulation* get_tls_sim_handle();
  std::uint64_t get_motor_steps() const noexcept { return motor_steps; }
  ::mock::ReplySender& get_reply_sender() noexcept { return *m_reply_sender; }

  // ---- sampling (settings and stores: while paused) ----
  void set_sampling(int n) noexcept { samples_to_take = n; }
  // 0: unlimited; a count beyond the largest int throws "sample count too large".
  void start_sampling(std::size_t num_samples);
  void stop_sampling() noexcept { samples_to_take = 0; }
  int get_samples_to_take() const noexcept { return samples_to_take; }
  std::size_t get_sampling_capacity() const noexcept { return samples.capacity(); }
  // The buffer's storage is reserved whole (filling it allocates nothing): 1 GiB of it is as
  // much as one simulated device may set aside.
  static constexpr std::size_t max_sampling_capacity = (std::size_t{1} << 30) / sizeof(sample_t);
  // A capacity outside 1 to max_sampling_capacity: std::invalid_argument naming the bound.
  static void check_sampling_capacity(std::size_t capacity);
  // Refused (above) before anything changes: the old buffer and its samples stay.
  void reset_sampling_buffer(std::size_t capacity);
  void clear_samples();
  const std::vector<fault_entry_t>& get_sampled_faults() const noexcept { return sampled_faults; }
  // The samples, oldest first.
  const ::circular_vector_t<sample_t>& get_samples() const noexcept { return samples; }
  bool should_sample_now(std::size_t motor_step) const noexcept;

  // ---- sim_world_t: the firmware's timer mock (simulation thread) ----
  motor_model_t& motor_model() override;
  void set_sample_ready() override { sample_ready = true; }
  bool sync_sampling_with_isr_requested() const override { return true; }
  void set_sync_sampling_with_isr(bool on) override { sync_sampling_with_isr = on; }
  bool is_sync_sampling_with_isr() const noexcept { return sync_sampling_with_isr; }

  initial_sim_state_t initial_sim_state{};
  std::vector<std::array<float, 3>> sampled_currents;

 private:
  std::vector<fault_entry_t> sampled_faults;
  FaultType last_sampled_fault = FaultType::NoFault;
  ::circular_vector_t<sample_t> samples{10000};
  bool sync_sampling_with_isr = false;
  bool sample_ready = false;
  int samples_to_take = 0;

  std::uint64_t motor_steps = 0;
  std::unique_ptr<::mock::ReplySender> m_reply_sender;
  std::unique_ptr<const zelk_mc_conf_t> configuration;
  bool pending_watchdog_reset = false;
  std::unique_ptr<motor_model_t> m_motor_model;
  // What the host sets, and (simulation thread) what the model last took from it.
  env_state_t m_env_input{};
  env_state_t m_env_applied{};
  std::atomic<firmware_instance_t*> m_bound{nullptr};  // the bound firmware (zelk_mc inside)

  device_memory_t m_memory;
  std::unique_ptr<firmware_instance_t> m_instance;

  static thread_local MCSimulation* m_instance_ptr;
};

}  // namespace zelk
