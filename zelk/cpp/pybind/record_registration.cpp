// Registration steps of the record classes; unit, enum and array classes come in with the
// first member that needs them.
#include "module_registration.hpp"
#include "record_list.hpp"
#include "record_members.hpp"

namespace zelk {

void register_simulation_records(pybind11::module_& m) {
  m.attr("MemberKeyError") = pyrec::member_key_error_type();
  pyrec::wrap_with_pybind<env_state_t>(m);
  pyrec::wrap_with_pybind<motor_hw_params_t>(m);
  pyrec::wrap_with_pybind<initial_state_t>(m);
  pyrec::wrap_with_pybind<initial_sim_state_t>(m);
}

void register_device_records(pybind11::module_& m) {
  pyrec::wrap_with_pybind<zelk_mc_conf_t>(m);
  pyrec::wrap_with_pybind<feed_state_t>(m);
  pyrec::wrap_with_pybind<mc_sample_t>(m);
  pyrec::wrap_with_pybind<mc_sample_spec_t>(m);
  wrap_enum_with_pybind<FaultType_wrapper_t>(m);
  pyrec::wrap_with_pybind<fault_context_t>(m);
}

}  // namespace zelk
