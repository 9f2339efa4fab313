// mock/ChibiOS/ch.hpp: the whole operating-system interface of the firmware.
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"
