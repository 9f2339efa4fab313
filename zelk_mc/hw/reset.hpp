// zelk_mc/hw/reset.hpp
//   NVIC_SystemReset   the microcontroller's software reset
#pragma once

// Ends the firmware run with zelk::reboot_exception_t; the simulated device restarts the
// firmware on a fresh thread, keeping its flash.
[[noreturn]] void NVIC_SystemReset();
