// zelk_mc/mc_calib.hpp
//   zelk::mc_calib   the shell's motor measurements on the whole controller: flux linkage at a
//                    duty cycle, flux linkage from an open-loop spin-up, raw iC-MU readings
//                    for the encoder calibration
//   zelk::mc_calib::conf_restore::context_t   puts the configuration back on every exit
// Each routine runs on the calling firmware thread (it sleeps: never from an interrupt), holds
// the controller's input lock while it drives the motor, and leaves the motor released and
// the configuration as it found it. Results and errors go to the host as text.
#pragma once

#include <zelk/record_types.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <chrono>
#include <cstdint>

namespace zelk::mc_calib {

// The working and the saved configuration of the routines; one pair per firmware instance.
struct state_t {
  zelk_mc_conf_t mcconf{};
  zelk_mc_conf_t mcconf_backup{};
};

// The calling instance's working copy.
zelk_mc_conf_t& mcconf();

namespace conf_restore {

// The configuration as it was when the running routine started.
zelk_mc_conf_t& mcconf_backup();

// Entry copies the live configuration into the backup and the working copy and applies the
// working copy; exit (also through an exception) applies the backup.
class context_t {
 public:
  context_t();
  ~context_t();
  context_t(const context_t&) = delete;
  context_t& operator=(const context_t&) = delete;
};

}  // namespace conf_restore

// While a fault is present and less than `limit` has been counted, sleeps 10 ms; once the
// count has gone beyond `limit` sleeps another second. True when no fault is present then.
bool wait_until_no_fault(std::chrono::milliseconds limit);

// Ramps the duty up to `duty` over one second, then averages one second of the q voltage,
// the electrical speed and the current: (Vq - R I) / w. Not finite at standstill.
qty::milliwebers measure_flux_linkage(qty::dutycycles duty);

// Spins the motor in open loop with `current`, accelerating at `ramp` (electrical), until
// the output duty reaches `duty` or the speed passes 12000 erpm, and measures there; then
// measures again while the released motor coasts. False on any failure; the configuration
// is the same after the call. `linkage_undriven` is written only when coasting samples
// were taken.
bool measure_flux_linkage_openloop(qty::amperes current, qty::dutycycles duty, qty::rpm_per_second ramp,
                                   qty::ohms r, qty::microhenries l, qty::milliwebers& linkage,
                                   qty::milliwebers& linkage_undriven, std::uint64_t& undriven_samples);

// Spins the motor at duty 0.1 on the observer and sends `n` raw iC-MU readings to the host;
// the angle source is switched back afterwards, on failure too. False without an iC-MU, or
// when the motor does not spin up or the chip does not enter its calibration mode.
bool calibrate_encoder(std::uint32_t n);

}  // namespace zelk::mc_calib
