// The controller's state as text lines to the host (shell "control_state").
#include "zelk_mc/control/foc.hpp"
// Last: it declares zelk::comm, which would hide ::comm from the headers above.
#include "zelk_mc/comm/printf.hpp"

namespace zelk {

void foc_controller_t::print_state() const {
  const auto line = [](const char* format, float v) { comm::printf(format, static_cast<double>(v)); };
  line("mod d:        %.2f", mod_d);
  line("mod q:        %.2f", mod_q);
  line("duty:         %.2f", output_dutycycle);
  line("vd:           %.2f", vd);
  line("vq:           %.2f", vq);
  line("e-angle:      %.2f", phase);
  line("v_alpha:      %.2f", v_alpha);
  line("v_beta:       %.2f", v_beta);
  line("id:           %.2f", id);
  line("iq:           %.2f", iq);
  line("id_filter:    %.2f", id_filtered);
  line("iq_filter:    %.2f", iq_filtered);
  line("id_target:    %.2f", id_target);
  line("iq_target:    %.2f", iq_target);
  line("i_abs:        %.2f", abs_motor_current);
  line("i_abs_filter: %.2f", abs_motor_current_filtered);
  line("obs_x1:       %.2f", observer_x1);
  line("obs_x2:       %.2f", observer_x2);
  line("vd_int:       %.2f", vd_integral);
  line("vq_int:       %.2f\n", vq_integral);
}

}  // namespace zelk
