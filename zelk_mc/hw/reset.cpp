/*
 * Turns each reset entry into a thrown zelk::reboot_exception_t that unwinds the firmware.
 */
#include "zelk_mc/hw/reset.hpp"

#include "mock/watchdog.hpp"

void NVIC_SystemReset() { throw zelk::reboot_exception_t(); }

void Reset_Handler() { NVIC_SystemReset(); }

void recovery_rst_handler() { NVIC_SystemReset(); }
