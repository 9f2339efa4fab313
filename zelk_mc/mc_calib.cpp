#include "zelk_mc/mc_calib.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/commands.hpp"
#include "zelk_mc/control/foc.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/zelk_mc.hpp"
// Last: its namespace hides ::comm from the headers above.
#include "zelk_mc/comm/printf.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zelk::mc_calib {

namespace {

constexpr float rpm_to_rad_s = 3.14159265358979f / 30.0f;

// The input lock of a routine. It also restarts the heartbeat: the command that started
// the routine came from a live host, and a heartbeat older than the widened time-out would
// otherwise stop the motor at its first set-point.
struct routine_lock_t {
  explicit routine_lock_t(zelk_mc_t& mc) : lock(mc) { mc.heartbeat.reset(); }
  zelk_mc_t::InputLock lock;
};

float abs_output_duty(const zelk_mc_t& mc) { return std::fabs(mc.get_output_dutycycle().value()); }

// Applies a configuration the routine made; a refusal is said, naming the member and its rule.
bool apply_or_say(zelk_mc_t& mc, const zelk_mc_conf_t& c, const char* what) {
  const unsound_member_t u = mc.configuration_refusal(c);
  if (u.member) {
    const std::string_view name = u.member->name();
    zelk::comm::printf("%s refused: %.*s %s", what, static_cast<int>(name.size()), name.data(), u.rule);
    return false;
  }
  return mc.set_configuration(c);
}

}  // namespace

zelk_mc_conf_t& mcconf() { return instance().calib.mcconf; }

namespace conf_restore {

zelk_mc_conf_t& mcconf_backup() { return instance().calib.mcconf_backup; }

context_t::context_t() {
  firmware_instance_t& inst = instance();
  inst.calib.mcconf_backup = inst.mc.configuration;
  inst.calib.mcconf = inst.mc.configuration;
  inst.mc.set_configuration(inst.calib.mcconf);
}

context_t::~context_t() {
  firmware_instance_t& inst = instance();
  inst.mc.restore_configuration(inst.calib.mcconf_backup);
}

}  // namespace conf_restore

bool wait_until_no_fault(std::chrono::milliseconds limit) {
  zelk_mc_t& mc = instance().mc;
  std::chrono::milliseconds waited{0};
  while (mc.get_fault() != FaultType::NoFault && waited < limit) {
    chThdSleepMilliseconds(10);
    waited += std::chrono::milliseconds(10);
  }
  if (waited > limit) chThdSleepMilliseconds(1000);
  return mc.get_fault() == FaultType::NoFault;
}

qty::milliwebers measure_flux_linkage(qty::dutycycles duty) {
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  conf_restore::context_t restore;
  routine_lock_t lock(mc);

  const float d = duty.value();
  for (int k = 0; k < 100; ++k) {
    mc.set_dutycycle(dutycycle_t(static_cast<float>(k) * d / 100.0f));
    chThdSleepMilliseconds(10);
  }
  constexpr int samples = 1000;
  float vq = 0.0f, e_rpm = 0.0f, current = 0.0f;
  for (int k = 0; k < samples; ++k) {
    vq += inst.foc.get_vq();
    e_rpm += mc.get_e_speed().value();
    current += mc.get_tot_current_directional().value();
    chThdSleepMilliseconds(1);
  }
  vq /= samples;
  e_rpm /= samples;
  current /= samples;
  mc.release_motor();

  const float psi = (vq - mc.configuration.motor_phase_r.value() * current) / (e_rpm * rpm_to_rad_s);
  return qty::milliwebers(psi * 1000.0f);
}

bool measure_flux_linkage_openloop(qty::amperes current, qty::dutycycles duty, qty::rpm_per_second ramp,
                                   qty::ohms r, qty::microhenries l, qty::milliwebers& linkage,
                                   qty::milliwebers& linkage_undriven, std::uint64_t& undriven_samples) {
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  foc_controller_t& foc = inst.foc;
  zelk_mc_conf_t& work = inst.calib.mcconf;
  zelk_mc_conf_t& backup = inst.calib.mcconf_backup;

  const float i = current.value();
  const float d = duty.value();
  const float r_ohm = r.value();
  const float l_h = l.value() * 1e-6f;

  backup = mc.configuration;
  work = mc.configuration;
  work.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
  work.current_kp = qty::ohms(l_h * 1000.0f);  // a current loop bandwidth of 1000 rad/s
  work.current_ki = qty::ohms_per_second(r_ohm * 1000.0f);
  work.dq_decoupling = dq_decoupling_mode_t::DISABLED;
  if (!apply_or_say(mc, work, "measurement settings")) return false;

  if (!wait_until_no_fault(std::chrono::milliseconds(5000))) {
    mc.restore_configuration(backup);
    return false;
  }
  chThdSleepMilliseconds(1000);

  std::optional<routine_lock_t> lock;
  lock.emplace(mc);
  // Every later exit: motor released, lock released, configuration put back.
  const auto finish = [&](bool ok) {
    mc.release_motor();
    mc.wait_for_motor_release(1.0f);
    lock.reset();
    mc.restore_configuration(backup);
    return ok;
  };
  // Like every set-point, none reaches a controller that no start-up initialised.
  const auto openloop = [&](float amperes, float erpm) {
    if (mc.is_controller_ready()) foc.set_openloop(ampere_t(amperes), rpm_t(erpm));
  };
  try {
    for (int k = 0; k < 200; ++k) {
      openloop(static_cast<float>(k) * i / 200.0f, 0.0f);
      chThdSleepMilliseconds(1);
    }
    float standstill = 0.0f;
    for (int k = 0; k < 1000; ++k) {
      standstill += abs_output_duty(mc);
      chThdSleepMilliseconds(1);
    }
    standstill /= 1000.0f;

    const float sign = work.invert_direction ? -1.0f : 1.0f;
    float speed = 0.0f;  // erpm
    int steps = 0;
    float largest = 0.0f;
    const auto failed = [&](const char* why) {
      zelk::comm::printf("%s", why);
      zelk::comm::printf("failed spin-up");
      return finish(false);
    };
    while (abs_output_duty(mc) < d) {
      speed += ramp.value() / 1000.0f;
      openloop(i, sign * speed);
      chThdSleepMilliseconds(1);
      const float u = abs_output_duty(mc);
      largest = std::max(largest, u);
      if (steps == 15000) return failed("linkage measure error - timeout");
      if (steps > 4000) {
        if (u < 0.7f * largest) return failed("linkage measure error - duty not reached");
        if (d < 1.1f * standstill) return failed("linkage measure error - duty still");
      }
      if (speed > 12000.0f) break;
      ++steps;
    }
    zelk::comm::printf("duty: %.2f%%; duty_now %.2f%%; cnt %d; rpm_now: %.0f erpm", static_cast<double>(d * 100.0f),
                       static_cast<double>(mc.get_output_dutycycle().value() * 100.0f), steps,
                       static_cast<double>(speed));
    chThdSleepMilliseconds(1000);

    // One system tick apart; a sleep of one tick would be no sleep at all.
    constexpr int driven_samples = 10000;
    float vd = 0.0f, vq = 0.0f, id = 0.0f, iq = 0.0f;
    for (int k = 0; k < driven_samples; ++k) {
      vd += foc.get_vd();
      vq += foc.get_vq();
      id += foc.get_id().value();
      iq += foc.get_iq().value();
      chThdSleepMicroseconds(100);
    }
    vd /= driven_samples;
    vq /= driven_samples;
    id /= driven_samples;
    iq /= driven_samples;
    const float v_abs = std::sqrt(vd * vd + vq * vq);
    const float i_abs = std::sqrt(id * id + iq * iq);
    const float psi = (v_abs - r_ohm * i_abs) / (speed * rpm_to_rad_s) - l_h * i_abs;  // Wb
    linkage = qty::milliwebers(psi * 1000.0f);

    work.motor_phase_r = qty::ohms(r_ohm);
    work.motor_phase_l = qty::millihenries(l.value() / 1000.0f);
    work.motor_flux_linkage = qty::webers(psi);
    work.e_angle_obs_gain = qty::hertz_per_weber_square(500.0f / (psi * psi));
    // The motor runs on under what was measured; what cannot run is said and left out.
    apply_or_say(mc, work, "measured motor constants");

    chThdSleepMilliseconds(500);
    mc.release_motor();
    chThdSleepMilliseconds(5);

    undriven_samples = 0;
    float sum = 0.0f;
    for (int k = 0; k < 2000 && std::fabs(foc.get_output_dutycycle().value()) >= 0.02f; ++k) {
      sum += foc.get_vq() / (foc.get_e_speed_faster().value() * rpm_to_rad_s) * 1000.0f;
      ++undriven_samples;
      chThdSleepMicroseconds(100);
    }
    if (undriven_samples > 0) linkage_undriven = qty::milliwebers(sum / static_cast<float>(undriven_samples));
    return finish(true);
  } catch (...) {
    finish(false);
    throw;
  }
}

bool calibrate_encoder(std::uint32_t n) {
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  EncoderAdapter& enc = inst.encoder_adapter;
  zelk_mc_conf_t& work = inst.calib.mcconf;

  // The readings come from the iC-MU itself: its port stays as configured.
  if (mc.configuration.position_sensor != sensor_port_mode::iCMU_SPI || !enc.is_configured()) {
    zelk::comm::printf("no iC-MU encoder to calibrate");
    return false;
  }
  // In calibration mode the encoder gives no angle: the motor turns on the observer meanwhile.
  const sensor_mode_t angle_source = mc.configuration.e_angle_sensor_mode;
  const bool switch_angle = angle_source == sensor_mode_t::ENCODER;
  if (switch_angle) {
    work = mc.configuration;
    work.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
    mc.set_configuration(work);
  }
  std::optional<routine_lock_t> lock;
  // Every exit: the angle source back as it was, then the lock released.
  const auto finish = [&](bool ok) {
    if (switch_angle) {
      work = mc.configuration;
      work.e_angle_sensor_mode = angle_source;
      mc.restore_configuration(work);
    }
    lock.reset();
    return ok;
  };
  const auto stop_motor = [&] {
    mc.lock_override_once();
    mc.release_motor();
  };
  try {
    lock.emplace(mc);
    constexpr float target = 0.1f;
    mc.lock_override_once();
    mc.set_dutycycle(dutycycle_t(target));

    bool spinning = false;
    for (int waited = 0; waited < 10000; waited += 50) {
      if (std::fabs(mc.get_output_dutycycle().value() - target) <= 0.01f) {
        spinning = true;
        break;
      }
      chThdSleepMilliseconds(50);
    }
    if (!spinning) {
      zelk::comm::printf("failed spinning motor to %.3f duty", static_cast<double>(target));
      stop_motor();
      return finish(false);
    }
    chThdSleepMilliseconds(50);
    const std::uint8_t code = enc.switch_to_calibration_mode();
    if (code != 0) {
      zelk::comm::printf("failed switching encoder to calibration mode: %d", static_cast<int>(code));
      stop_motor();
      // A switch cut short leaves the chip half written and its reader stopped: set it up
      // again with the configured calibration.
      enc.deinit();
      enc.init(mc.configuration.position_sensor, mc.configuration.icmu_config);
      return finish(false);
    }

    // 140 readings per master period; at least one every 100 us.
    const float per_second = std::trunc(140.0f * static_cast<float>(enc.get_nb_master_period()) *
                                        mc.get_output_speed() / 60.0f);
    long step_us = 100;
    // A motor standing or turning backwards gives no usable interval: keep the 100 us.
    if (per_second > 0.0f) step_us = static_cast<long>(std::min(100.0f, 1e6f / per_second));
    // As many readings as asked for: a long run keeps its heartbeat going.
    for (std::uint32_t k = 0; k < n; ++k) {
      mc.routine_alive();
      chThdSleepMicroseconds(step_us);
      inst.commands.send_icmu_raw_data();
    }

    mc.lock_override_once();
    mc.set_brake_current(ampere_t(0.0f));
    chThdSleepMilliseconds(500);
    stop_motor();
    enc.switch_to_normal_mode();
    return finish(true);
  } catch (...) {
    finish(false);
    throw;
  }
}

}  // namespace zelk::mc_calib
