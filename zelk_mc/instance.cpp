#include "zelk_mc/instance.hpp"

#include "mock/lane_carrier.hpp"

#include <app_utils/exception.hpp>

namespace zelk {

namespace detail {
constinit thread_local firmware_instance_t* tls_instance = nullptr;

void throw_no_instance() { ZELK_THROW("instance ptr not initialized"); }
}  // namespace detail

using detail::tls_instance;

firmware_instance_t::firmware_instance_t(device_memory_t* device)
    : m_own_device(device ? nullptr : std::make_unique<device_memory_t>()),
      m_device(device ? device : m_own_device.get()) {}

firmware_instance_t::~firmware_instance_t() = default;

namespace {
// The instance goes with its simulation thread when a carrier runs another one: registered
// once, before the first binding on any thread.
void register_instance_local() noexcept {
  static const bool registered = [] {
    ::mock::threads::register_lane_local(
        [](std::uintptr_t& slot) { ::mock::threads::swap_lane_bits(tls_instance, slot); });
    return true;
  }();
  (void)registered;
}
}  // namespace

void bind_instance(firmware_instance_t* inst) noexcept {
  register_instance_local();
  tls_instance = inst;
}

instance_binder_t::instance_binder_t(firmware_instance_t& inst) noexcept
    : m_previous(tls_instance) {
  register_instance_local();
  tls_instance = &inst;
}

instance_binder_t::~instance_binder_t() { tls_instance = m_previous; }

}  // namespace zelk

namespace zelk {

sim_world_t& world() {
  sim_world_t* w = instance().sim.world;
  if (!w) ZELK_THROW("instance ptr not initialized");
  return *w;
}

}  // namespace zelk

namespace zelkconf {

bool& in_gateway_mode() { return zelk::instance().zelkconf.in_gateway_mode; }
bool& tarvik_mode() { return zelk::instance().zelkconf.tarvik_mode; }

}  // namespace zelkconf
