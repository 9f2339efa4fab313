// zelk_mc/hw/reset.hpp
//   NVIC_SystemReset      the microcontroller's software reset
//   Reset_Handler         the reset vector's entry
//   recovery_rst_handler  the entry the boot loader's recovery path jumps to
#pragma once

// Ends the firmware run with zelk::reboot_exception_t; the simulated device restarts the
// firmware on a fresh thread, keeping its flash.
[[noreturn]] void NVIC_SystemReset();

// Both restart the firmware as NVIC_SystemReset does; neither returns.
[[noreturn]] void Reset_Handler();
[[noreturn]] void recovery_rst_handler();
