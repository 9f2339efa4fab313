// mock/zelk_gateway/gw_simulation.hpp
//   zelk::ZelkGatewaySim   a simulated USB-to-CAN gateway: the gateway firmware on its own
//                          simulation thread and the simulated actuators behind it on one
//                          shared CAN bus; untracked, every actuator runs in lockstep with it
//
// Threads: the owner's host thread adds and removes actuators and holds the configuration;
// the process's end stops the gateway on a thread of its own, while the owner may still be
// adding actuators (a registration under way): the actuator list has its lock, and who stops
// or walks the actuators takes them from it as owners (`get_mc_sims`), so that none ends
// under it. The bound application pointer is written by the simulation thread's hooks and read
// atomically.
#pragma once

#include "gateway/app_gateway.hpp"
#include "mock/zelk/comm_sim_controller.hpp"
#include "mock/zelk_mc/flash_sim.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"
#include "zelk_mc/instance.hpp"

#include <zelk/gw_configuration.hpp>

#include <app_utils/locks.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

class ZelkGatewaySim : public CommSimController, public FlashSimInterface {
 public:
  ZelkGatewaySim(const gw_configuration* configuration, const std::function<void()>& main,
                 std::string_view name);
  // Main zelk_gateway_main and `count` actuators named "[name]zelk_mc_1", "[name]zelk_mc_2"...,
  // each added with its CAN link plugged.
  ZelkGatewaySim(std::string_view name, std::size_t count, const gw_configuration* configuration);
  ~ZelkGatewaySim() override;
  // Ends the gateway with the actuators on its bus (its destructor's end, and the process's).
  void stop_with_actuators() noexcept;

  // ---- simulation hooks (simulation thread) ----
  void reset() override;
  std::string description() const override;
  void set_verbose(int level) override;
  void sim_thread_local_init_hook() override;
  void sim_thread_local_deinit_hook() override;

  // ---- device ----
  void run_until_init_done() override;
  const std::string& usb_vid_pid() const override;
  bool has_can() const override;
  bool has_usb() const override;
  bool has_uart() const override;
  void wait_messages_processed() override;

  // ---- actuators (owner's thread) ----
  std::shared_ptr<MCSimulation> add_zelk_mc_sim(std::shared_ptr<MCSimulation> simulation,
                                                bool plug_can);
  // Stops and removes the first actuator of that name; "no zelk_mc with name <name>" else.
  void remove_zelk_mc(std::string_view name);
  // The actuators now, as owners: let them go outside every lock (one may be the last owner).
  std::vector<std::shared_ptr<MCSimulation>> get_mc_sims() const;

  // "init is not done" while no gateway application is bound.
  gateway::AppGateway* get_app_gateway() const;
  std::size_t rx_multi_frame_drop_count() const;

 protected:
  bool quiet_until_host_input() const override;

 private:
  // Copied out under it (a copy, never a walk with a call under the lock, but for `description`,
  // whose calls take no lock); an actuator's owner is never let go under it.
  mutable app_utils::mutex m_sims_mutex{app_utils::lock_rank::leaf};
  std::vector<std::shared_ptr<MCSimulation>> mock_mc_sims ZELK_GUARDED_BY(m_sims_mutex);
  std::unique_ptr<const gw_configuration> gw_conf;
  std::atomic<gateway::AppGateway*> app_gateway{nullptr};

  device_memory_t m_memory;
  std::unique_ptr<firmware_instance_t> m_instance;
};

}  // namespace zelk
