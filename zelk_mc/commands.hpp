// zelk_mc/commands.hpp
//   zelk::CommandsHandler   the actuator's packet commands and shell (zelk_mc/comm/actuator_commands)
//   zelk::mc_port_t         the controller object as the handler reaches it
#pragma once

#include "zelk_mc/comm/actuator_commands.hpp"
#include "zelk_mc/mc_port.hpp"
