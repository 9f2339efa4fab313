// zelk_mc/zelkconf.hpp
//   zelkconf::in_gateway_mode, zelkconf::tarvik_mode   mode flags of the actuator firmware
// Per firmware instance, false at start; no operation of this firmware sets them. The
// session reply carries the gateway flag, and the maximum current is answered only in the
// tarvik mode.
#pragma once

namespace zelkconf {

struct flags_t {
  bool in_gateway_mode = false;
  bool tarvik_mode = false;
};

// The calling instance's flags.
bool& in_gateway_mode();
bool& tarvik_mode();

}  // namespace zelkconf
