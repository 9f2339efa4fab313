/*
 * Defines per-thread logging state that sim_thread_run fills in.
 */
#include "mock/log.hpp"

namespace mock::log {

// While null, enabled() returns false.
constinit thread_local int* verbosity_level_ptr = nullptr;
thread_local std::string sim_context_name;
constinit thread_local const zelk::sim_clock* sim_clock = nullptr;

}  // namespace mock::log
