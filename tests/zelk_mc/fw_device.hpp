// A simulated device double for firmware tests: each start (and each reboot) of its
// simulation thread binds a fresh firmware instance, which its deinit hook frees.
#pragma once

#include "error_text.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"
#include "mock/watchdog.hpp"
#include "thrown_text.hpp"
#include "zelk_mc/instance.hpp"

#include <app_utils/exception.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fwtest {

class FirmwareDevice : public zelk::SimulationController {
 public:
  explicit FirmwareDevice(std::function<void()> main, std::string_view name = "fw")
      : zelk::SimulationController(std::move(main), name, whole_later) {
    enlist();
  }
  ~FirmwareDevice() override { shutdown(); }

  void sim_thread_local_init_hook() override {
    m_instance = std::make_unique<zelk::firmware_instance_t>(&m_memory);
    zelk::bind_instance(m_instance.get());
    bind_world(*m_instance);
    ++instances_made;
  }
  void sim_thread_local_deinit_hook() override {
    zelk::bind_instance(nullptr);
    m_instance.reset();
  }
  bool filter_out_error(const std::exception_ptr& error) override {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const zelk::reboot_exception_t&) {
      ++reboots;
      return true;
    } catch (...) {
      return false;
    }
  }

  // Runs the firmware until its main returns; rethrows a firmware error.
  void run_to_end() {
    run();
    if (!is_ended()) ADD_FAILURE() << "simulation paused before its main returned";
  }

  int instances_made = 0;
  int reboots = 0;

 protected:
  virtual void bind_world(zelk::firmware_instance_t&) {}

 private:
  zelk::device_memory_t m_memory;
  std::unique_ptr<zelk::firmware_instance_t> m_instance;
};

inline std::chrono::microseconds sim_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

using ::error_text;

using ::thrown_text;

}  // namespace fwtest
