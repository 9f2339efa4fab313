/*
 * Advances a simulated permanent-magnet motor by a given time step. run_motor_simulation takes the
 * duties, picks the open, averaged or switching bridge, integrates currents, torque, position and
 * speed, then updates the temperatures and makes the state finite. The averaged path integrates
 * rotor-frame currents and derives the phase values afterwards; the switching path integrates
 * phase currents and projects them back. Both rotate frames with phase_sincos, so code that moves
 * the angle must refresh it. init has to come first, because angles and speeds are scaled by hw.
 */
#include "zelk_mc/control/motor_model.hpp"

#include "zelk_mc/control/math_utils.hpp"

#include <bit>
#include <cmath>
#include <type_traits>
#include <utility>

namespace zelk {

namespace {
using henries = units::unit<units::inductance::henries_>;
using kg_m2 = units::unit<units::mechanics::inertia_>;

constexpr float sqrt3_2 = 0.8660254f;
constexpr float inv_sqrt3 = 0.57735026f;
// A supply far beyond any real bridge would ask for millions of sub-steps per period.
constexpr int max_adaptive_sub_steps = 1024;

float seconds_of(qty::microseconds dt) noexcept { return qty::seconds(dt).value(); }
float rad_s_of(qty::rpm n) noexcept { return qty::radians_per_second(n).value(); }
float rpm_of(float rad_s) noexcept { return qty::rpm(qty::radians_per_second(rad_s)).value(); }

// e_k of one phase on the switching path; never on the averaged path the system runs.
float sine(float x) noexcept { return static_cast<float>(std::sin(static_cast<double>(x))); }
}  // namespace

void motor_model_t::init(const motor_hw_params_t& hw_params, const initial_state_t& initial,
                         const env_state_t& environment) {
  // hw goes first: the position and speed setters below use its pole pairs and encoder offset.
  hw = hw_params;
  env = environment;
  if (env.inertia < hw.inertia) env.inertia = hw.inertia;
  v_bus = env.v_supply;
  set_motor_position(initial.init_pos);
  set_motor_speed(initial.init_speed);
  motor_temp = initial.init_temp;
  secondary_temp = initial.init_temp;
}

// ---- setters and getters ----

void motor_model_t::refresh_sincos() noexcept { utils::fast_sincos_better(phase, phase_sincos); }

// Electrical angle = pole pairs x mechanical angle - encoder offset, then wrapped. With 7 pole
// pairs and an offset of 10 degrees, 20 degrees gives 140 - 10 = 130.
void motor_model_t::set_motor_position(qty::degrees p) noexcept {
  motor_pos = qty::radians(p);
  const float electrical = static_cast<float>(hw.pole_pairs) * p.value() - hw.encoder_e_offset.value();
  phase = utils::normalized_angle(qty::radians(qty::degrees(electrical)));
  refresh_sincos();
}

void motor_model_t::set_phase(qty::radians phi) noexcept {
  phase = utils::normalized_angle(phi);
  refresh_sincos();
  // Inverse of set_motor_position: (130 + 10) / 7 = 20 degrees. It uses phi before wrapping, so
  // whole electrical turns in phi carry over into the mechanical position.
  const float mech_deg =
      (qty::degrees(phi).value() + hw.encoder_e_offset.value()) / static_cast<float>(hw.pole_pairs);
  motor_pos = qty::radians(qty::degrees(mech_deg));
}

// The mechanical and the electrical speed are stored separately, so both speed setters write the
// pair; a lone write to one would leave torque and back-EMF at odds with the motion.
void motor_model_t::set_motor_speed(qty::rpm n) noexcept {
  motor_speed = n;
  e_speed = qty::radians_per_second(qty::rpm(static_cast<float>(hw.pole_pairs) * n.value()));
}

void motor_model_t::set_e_speed(qty::radians_per_second w) noexcept {
  e_speed = w;
  motor_speed = qty::rpm(qty::radians_per_second(w.value() / static_cast<float>(hw.pole_pairs)));
}

qty::rpm motor_model_t::get_e_speed() const noexcept { return qty::rpm(e_speed); }

qty::degrees motor_model_t::get_motor_pos() const noexcept { return qty::degrees(motor_pos); }

qty::degrees motor_model_t::get_output_shaft_pos() const noexcept {
  return qty::degrees(qty::degrees(motor_pos).value() / hw.gear_ratio);
}

qty::rpm motor_model_t::get_output_shaft_speed() const noexcept {
  return qty::rpm(motor_speed.value() / hw.gear_ratio);
}

qty::degrees motor_model_t::get_absolute_angle() const noexcept {
  const qty::degrees a = hw.encoder_on_rotor ? get_motor_pos() : get_output_shaft_pos();
  return hw.encoder_flipped ? -a : a;
}

// Positive i_d lowers the inductance, negative raises it, and zero counts as positive. With ld =
// 100 and mag_sat_frac = 0.1 the result is 90 or 110 microhenries. electrical_dq and mechanics
// make the same choice from precomputed values.
qty::microhenries motor_model_t::calc_effective_ld() const noexcept {
  const float ld = hw.ld.value(), sat = hw.mag_sat_frac;
  return qty::microhenries(i_d.value() >= 0.0f ? ld * (1.0f - sat) : ld * (1.0f + sat));
}

// ---- step ----

motor_model_t::si_params_t motor_model_t::si_params() const noexcept {
  si_params_t p{};
  p.r = qty::ohms(hw.res).value();
  p.ld = henries(hw.ld).value();
  p.lq = henries(hw.lq).value();
  const float ld_uh = hw.ld.value(), sat = hw.mag_sat_frac;
  p.ld_sat_pos = henries(qty::microhenries(ld_uh * (1.0f - sat))).value();
  p.ld_sat_neg = henries(qty::microhenries(ld_uh * (1.0f + sat))).value();
  p.psi = qty::webers(hw.flux_linkage).value();
  p.pole_pairs = static_cast<float>(hw.pole_pairs);
  p.gear = hw.gear_ratio;
  p.inertia = kg_m2(env.inertia).value();
  // N m per rpm into N m s per rad
  p.friction = env.friction.value() * 30.0f / utils::pi_f;
  // zero and denormal frictions count as none
  p.has_friction = env.friction != qty::newton_meters_per_rpm(0.0f);
  p.load = env.external_load.value();
  p.brake = env.brake_torque.value();
  p.stiction = env.stiction_torque.value();
  return p;
}

// Exponential behind a small direct-mapped cache: the top exp_memo_bits bits of the hashed
// argument pick the slot, and a collision simply overwrites it. Comparing bits instead of floats
// lets a NaN argument hit its own slot, and the result is the same whether it was cached or not.
float motor_model_t::friction_factor(float x) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  exp_memo_t& m = exp_memo_[(bits * 0x9E3779B1u) >> (32 - exp_memo_bits)];
  if (std::bit_cast<std::uint32_t>(m.arg) != bits) {
    m.arg = x;
    m.value = utils::portable_expf(x);
  }
  return m.value;
}

// One Euler step of the rotor-frame currents. The applied stator voltage is rotated by the present
// angle first, so phase_sincos must be current. A zero dt_s leaves finite currents as they are but
// still updates v_d and v_q.
void motor_model_t::electrical_dq(const si_params_t& p, float dt_s) noexcept {
  const float c = phase_sincos.real(), s = phase_sincos.imag();
  const float va = v_alpha_applied.value(), vb = v_beta_applied.value();
  const float vd = c * va + s * vb;
  const float vq = c * vb - s * va;
  v_d = qty::volts(vd);
  v_q = qty::volts(vq);
  const float id = i_d.value(), iq = i_q.value(), we = e_speed.value();
  const float ld_eff = id >= 0.0f ? p.ld_sat_pos : p.ld_sat_neg;
  // explicit Euler: both increments from the currents before the step
  const float did = (vd - p.r * id + we * p.lq * iq) * dt_s / ld_eff;
  // Uses the old id, not id + did; storing i_d before this line would change the integration
  // scheme.
  const float diq = (vq - we * p.psi - we * ld_eff * id - p.r * iq) * dt_s / p.lq;
  i_d = qty::amperes(id + did);
  i_q = qty::amperes(iq + diq);
}

// Moves the rotor by one step, using the currents electrical_dq has just stored. The inductance is
// chosen again because i_d may have changed sign in between.
void motor_model_t::mechanics(const si_params_t& p, float dt_s) noexcept {
  const float id = i_d.value(), iq = i_q.value();
  const float ld_eff = id >= 0.0f ? p.ld_sat_pos : p.ld_sat_neg;
  // Magnet torque plus the reluctance part from the difference between the two inductances. With
  // i_d = 0, 7 pole pairs, psi = 0.005 and i_q = 10 this is 1.5 x 7 x 0.005 x 10 = 0.525 N m.
  const float te = 1.5f * p.pole_pairs * (p.psi + (ld_eff - p.lq) * id) * iq;
  motor_torque = qty::newton_meters(te);

  // output torque; the brake only ever takes it towards zero
  float t = p.gear * te + p.load;
  // With a brake of 0.5, a torque of 2 leaves 1.5, while 0.3 is held completely and becomes 0
  // instead of changing sign.
  if (t > 0.0f && t > p.brake) t -= p.brake;
  else if (t < 0.0f && -t > p.brake) t += p.brake;
  else t = 0.0f;

  // position with the speed of the previous step, compensated sum over long runs
  const float y = rad_s_of(motor_speed) * dt_s - pos_compensation.value();
  const float sum = motor_pos.value() + y;
  // The rounding error of the addition, taken before motor_pos is overwritten and subtracted from
  // the next increment. Small steps would otherwise be lost once motor_pos has grown large.
  pos_compensation = qty::radians((sum - motor_pos.value()) - y);
  motor_pos = qty::radians(sum);
  // Not wrapped here; in an averaged step calc_phase_values_from_dq wraps it after the last
  // sub-step.
  phase = qty::radians(phase.value() + e_speed.value() * dt_s);
  refresh_sincos();

  // Sticking needs both a torque within the stiction limit and a speed of at most 0.01 rpm. A
  // faster rotor is not caught, and a larger torque breaks it loose.
  if (std::fabs(t) <= p.stiction && std::fabs(motor_speed.value()) <= 0.01f) {
    motor_speed = qty::rpm(0.0f);
    e_speed = qty::radians_per_second(0.0f);
  } else {
    float n = motor_speed.value();
    // Friction decays the speed by exp(-friction x dt / inertia) instead of a linear subtraction,
    // so a long step cannot turn the speed round. An exponent of -0.01 keeps about 99 percent.
    if (p.has_friction) n *= friction_factor(-p.friction * dt_s / p.inertia);
    // t is torque at the output shaft: one division by the gear brings it to the rotor, the other
    // by the inertia gives the acceleration.
    n += rpm_of(t * dt_s / (p.gear * p.inertia));
    motor_speed = qty::rpm(n);
    e_speed = qty::radians_per_second(p.pole_pairs * rad_s_of(motor_speed));
  }

  // Must stay ahead of the next line, as it wants the previous p_mech. p_elec is also the earlier
  // one, since calc_phase_values_from_dq runs after the mechanics.
  efficiency = p_mech.value() / p_elec.value();
  p_mech = qty::watts(te * rad_s_of(motor_speed));
}

void motor_model_t::run_electrical_dq(qty::microseconds dt) noexcept { electrical_dq(si_params(), seconds_of(dt)); }

void motor_model_t::run_mechanics(qty::microseconds dt) noexcept { mechanics(si_params(), seconds_of(dt)); }

void motor_model_t::calc_phase_values_from_dq() noexcept {
  phase = utils::normalized_angle(phase);  // the same angle: phase_sincos stays
  const float c = phase_sincos.real(), s = phase_sincos.imag();
  const float id = i_d.value(), iq = i_q.value(), vd = v_d.value(), vq = v_q.value();
  const float ia = c * id - s * iq, ib = s * id + c * iq;
  const float va = c * vd - s * vq, vb = s * vd + c * vq;
  i_alpha = qty::amperes(ia);
  i_beta = qty::amperes(ib);
  v_alpha = qty::volts(va);
  v_beta = qty::volts(vb);
  // A changed supply enters here, so an averaged step still computes its bridge voltage from the
  // earlier v_bus.
  v_bus = env.v_supply;
  i_phase = {qty::amperes(ia), qty::amperes(-0.5f * ia + sqrt3_2 * ib), qty::amperes(-0.5f * ia - sqrt3_2 * ib)};
  v_phase = {qty::volts(va), qty::volts(-0.5f * va + sqrt3_2 * vb), qty::volts(-0.5f * va - sqrt3_2 * vb)};
  i_bus = qty::amperes(i_phase[0].value() * duty[0] + i_phase[1].value() * duty[1] + i_phase[2].value() * duty[2]);
  v_common = qty::volts((v_phase[0].value() + v_phase[1].value() + v_phase[2].value()) / 3.0f);
  p_elec = qty::watts(v_bus.value() * i_bus.value());
}

void motor_model_t::run_thermal(qty::microseconds dt) noexcept {
  const float r = qty::ohms(hw.res).value();
  float loss = 0.0f;
  for (int k = 0; k < 3; ++k) loss += i_phase[k].value() * i_phase[k].value() * duty[k];
  loss = r * loss;
  if (std::isnan(loss)) loss = 0.0f;  // floating bridge
  p_loss = qty::watts(loss);
  const float rise = motor_temp.value() - env.ambient_temp.value();
  // Heat in minus heat passed to the surroundings, over the capacity. It settles where both are
  // equal: 10 W at 0.5 W per degree ends 20 degrees above ambient.
  const float delta = (loss - hw.heat_transfer.value() * rise) * seconds_of(dt) / hw.thermal_capacity.value();
  motor_temp = qty::celsius(motor_temp.value() + delta);
  secondary_temp = qty::celsius(secondary_temp.value() + 0.9f * delta);
}

// Integrates one interval with constant switch levels. a is the phase that stands alone, b and c
// the pair that shares a level; all three must be different for each phase to be updated once.
void motor_model_t::run_3_phase_sequence(qty::microseconds dt, SwitchSequence seq, std::uint64_t a,
                                         std::uint64_t b, std::uint64_t c) noexcept {
  // Written as a negation so that NaN is refused too. Empty intervals, which equal duties produce,
  // end here, before the division by dt_s below.
  if (!(dt.value() > 0.0f) || a > 2 || b > 2 || c > 2) return;
  const float v = v_bus.value();
  float term[3] = {0.0f, 0.0f, 0.0f};  // levels of a, b, c
  float drive_a = 0.0f, drive_bc = 0.0f;
  switch (seq) {
    case SwitchSequence::AllLow:
      break;
    case SwitchSequence::AHigh:
      term[0] = v;
      // The drive is opposite to the terminal level because a duty is the low share of the period.
      // A phase with a large duty stays low longer and so collects the positive drive. At 24 V the
      // lone phase gets 16 V and the pair 8 V each, with opposite sign, so the three sum to zero.
      drive_a = -2.0f * v / 3.0f;
      drive_bc = v / 3.0f;
      break;
    case SwitchSequence::BCHigh:
      term[1] = term[2] = v;
      drive_a = 2.0f * v / 3.0f;
      drive_bc = -v / 3.0f;
      break;
    case SwitchSequence::AllHigh:
      term[0] = term[1] = term[2] = v;
      break;
  }
  const std::uint64_t idx[3] = {a, b, c};
  const float drive[3] = {drive_a, drive_bc, drive_bc};
  const si_params_t p = si_params();
  const float dt_s = seconds_of(dt);
  // The phase equations use one mean inductance; only the torque in mechanics sees the difference
  // between the axes.
  const float l = (p.ld + p.lq) / 2.0f;
  for (int j = 0; j < 3; ++j) {
    const auto k = idx[j];
    v_terminal[k] = qty::volts(term[j]);
    const float e = -back_emf.value() * sine(phase.value() - static_cast<float>(k) * (utils::two_pi_f / 3.0f));
    const float i = i_phase[k].value();
    const float di = (drive[j] - p.r * i - e) * dt_s / l;
    v_phase[k] = qty::volts(p.r * i + l * di / dt_s + e);
    i_phase[k] = qty::amperes(i + di);
  }
  const float cs = phase_sincos.real(), sn = phase_sincos.imag();
  const float iu = i_phase[0].value(), iv = i_phase[1].value(), iw = i_phase[2].value();
  // Reverses the split made in calc_phase_values_from_dq and drops any common part: 10, -5, -5
  // gives (20 + 5 + 5) / 3 = 10 and 0.
  const float ia = (2.0f * iu - iv - iw) / 3.0f, ib = (iv - iw) * inv_sqrt3;
  i_alpha = qty::amperes(ia);
  i_beta = qty::amperes(ib);
  i_d = qty::amperes(cs * ia + sn * ib);
  i_q = qty::amperes(cs * ib - sn * ia);
  const float vu = v_phase[0].value(), vv = v_phase[1].value(), vw = v_phase[2].value();
  const float va = (2.0f * vu - vv - vw) / 3.0f, vb = (vv - vw) * inv_sqrt3;
  v_alpha = qty::volts(va);
  v_beta = qty::volts(vb);
  v_d = qty::volts(cs * va + sn * vb);
  v_q = qty::volts(cs * vb - sn * va);
  // Last, because it needs the new i_d and i_q, and because it turns phase_sincos, which the
  // projections above still need at the old angle.
  mechanics(p, dt_s);
}

// Cuts the period at the sorted duties. Duties 0.2, 0.5, 0.7 over 100 microseconds, counting up,
// give 20 all low, 30 with U high, 20 with U and V high, 30 all high. Counting down runs the same
// pieces backwards, so the levels match where the directions meet.
void motor_model_t::run_3_phase_pwm_cycle(qty::microseconds dt, bool counting_down, float d_U, float d_V,
                                          float d_W) noexcept {
  struct event_t {
    float duty;
    std::uint64_t phase;
  };
  event_t ev[3] = {{d_U, 0}, {d_V, 1}, {d_W, 2}};
  // stable: equal duties keep the order U, V, W
  if (ev[1].duty < ev[0].duty) std::swap(ev[0], ev[1]);
  if (ev[2].duty < ev[1].duty) {
    std::swap(ev[1], ev[2]);
    if (ev[1].duty < ev[0].duty) std::swap(ev[0], ev[1]);
  }
  const float period = dt.value();
  const float t0 = ev[0].duty * period, t1 = ev[1].duty * period, t2 = ev[2].duty * period;
  const auto s0 = ev[0].phase, s1 = ev[1].phase, s2 = ev[2].phase;
  using S = SwitchSequence;
  if (!counting_down) {
    run_3_phase_sequence(qty::microseconds(t0), S::AllLow, s0, s1, s2);
    run_3_phase_sequence(qty::microseconds(t1 - t0), S::AHigh, s0, s1, s2);
    run_3_phase_sequence(qty::microseconds(t2 - t1), S::BCHigh, s2, s1, s0);
    run_3_phase_sequence(qty::microseconds(period - t2), S::AllHigh, s0, s1, s2);
  } else {
    run_3_phase_sequence(qty::microseconds(period - t2), S::AllHigh, s0, s1, s2);
    run_3_phase_sequence(qty::microseconds(t2 - t1), S::BCHigh, s2, s1, s0);
    run_3_phase_sequence(qty::microseconds(t1 - t0), S::AHigh, s0, s1, s2);
    run_3_phase_sequence(qty::microseconds(t0), S::AllLow, s0, s1, s2);
  }
}

namespace {
// NaN (floating) stays; anything else within what a bridge can do.
float bridge_duty(float d) noexcept {
  if (d < 0.0f) return 0.0f;
  if (d > 1.0f) return 1.0f;
  return d;
}

bool finite(float x) noexcept { return std::isfinite(x); }
}  // namespace

// Replaces non-finite values, then rebuilds the derived ones. A finite state passes through
// unchanged, bit for bit.
bool motor_model_t::restore_finite_state() noexcept {
  bool changed = false;
  const auto rest = [&changed](auto& q, float value) {
    if (finite(q.value())) return;
    q = std::remove_reference_t<decltype(q)>(value);
    changed = true;
  };
  const bool moving = finite(i_d.value()) && finite(i_q.value()) && finite(e_speed.value()) &&
                      finite(motor_speed.value());
  if (!moving) {
    // Currents and speed belong together: none of them is trusted once one is lost.
    i_d = qty::amperes(0.0f);
    i_q = qty::amperes(0.0f);
    e_speed = qty::radians_per_second(0.0f);
    motor_speed = qty::rpm(0.0f);
    changed = true;
  }
  rest(phase, 0.0f);
  rest(motor_pos, 0.0f);
  rest(pos_compensation, 0.0f);
  rest(v_alpha_applied, 0.0f);
  rest(v_beta_applied, 0.0f);
  // The fallback must be finite itself, or the temperatures would stay lost.
  const float ambient = finite(env.ambient_temp.value()) ? env.ambient_temp.value() : 25.0f;
  rest(motor_temp, ambient);
  rest(secondary_temp, ambient);
  if (changed) {
    i_phase = {};
    motor_torque = qty::newton_meters(0.0f);
    back_emf = qty::volts(e_speed.value() * qty::webers(hw.flux_linkage).value());
    // The angle may just have been reset, so its sine and cosine are renewed before the voltages
    // are rotated with them.
    refresh_sincos();
    const float c = phase_sincos.real(), s = phase_sincos.imag();
    const float va = v_alpha_applied.value(), vb = v_beta_applied.value();
    v_d = qty::volts(c * va + s * vb);
    v_q = qty::volts(c * vb - s * va);
    calc_phase_values_from_dq();
  }
  return changed;
}

void motor_model_t::run_motor_simulation(qty::microseconds dt) noexcept {
  if (!(dt.value() >= 0.0f) || !finite(dt.value())) dt = qty::microseconds(0.0f);
  // Clamps the stored duty itself, so the observable state and the bus current use the limited
  // values.
  for (float& d : duty) d = bridge_duty(d);
  const si_params_t p = si_params();
  back_emf = qty::volts(e_speed.value() * p.psi);

  float d_u = duty[0], d_v = duty[1], d_w = duty[2];
  // reversed wiring: the model's phase V is driven by the firmware's W duty and vice versa
  if (!hw.direct_rotation) std::swap(d_v, d_w);

  // One floating phase is enough to treat the whole bridge as open.
  if (std::isnan(d_u) || std::isnan(d_v) || std::isnan(d_w)) {
    // open bridge: no current flows, the terminals show the back-EMF
    v_alpha_applied = qty::volts(0.0f);
    v_beta_applied = qty::volts(0.0f);
    electrical_dq(p, 0.0f);
    sub_step = dt;
    i_phase = {};
    i_d = qty::amperes(0.0f);
    i_q = qty::amperes(0.0f);
    v_d = qty::volts(0.0f);
    v_q = back_emf;
    // With both currents already zero there is no motor torque: load, brake and friction alone
    // move the rotor.
    mechanics(p, seconds_of(dt));
    calc_phase_values_from_dq();
    v_terminal = v_phase;
  } else if (averaged_pwm) {
    unsigned sector = 0;
    float alpha = 0.0f, beta = 0.0f;
    space_vector_demodulation(d_u, d_v, d_w, sector, alpha, beta);
    svm_alpha = alpha;
    svm_beta = beta;
    const float prev_a = v_alpha_applied.value(), prev_b = v_beta_applied.value();
    const float v = v_bus.value();
    v_alpha_applied = qty::volts(alpha / 1.5f * v);
    v_beta_applied = qty::volts(beta / 1.5f * v);

    int n = 1;
    if (sub_steps > 0) {
      n = sub_steps;
    } else {
      // one more sub-step per whole volt of change, so a duty jump stays stable
      const float change = std::fmax(std::fabs(v_alpha_applied.value() - prev_a),
                                     std::fabs(v_beta_applied.value() - prev_b));
      // Tested before the cast, as converting a float too large for the integer type is undefined.
      // A NaN change fails both tests and leaves one sub-step.
      if (change >= static_cast<float>(max_adaptive_sub_steps)) {
        n = max_adaptive_sub_steps;
      } else if (change >= 1.0f) {
        const long long whole = static_cast<long long>(change);
        // With sub_steps = 0 a change of 5.7 V gives 5 x 1 + 1 = 6 sub-steps. A negative setting
        // refines further: -1 gives 5 x 2 + 1 = 11.
        const long long want = whole * (1LL - static_cast<long long>(sub_steps)) + 1;
        n = want > max_adaptive_sub_steps ? max_adaptive_sub_steps : static_cast<int>(want);
      }
    }
    sub_step = qty::microseconds(dt.value() / static_cast<float>(n));
    const float sub_s = seconds_of(sub_step);
    for (int i = 0; i < n; ++i) {
      electrical_dq(p, sub_s);
      mechanics(p, sub_s);
    }
    calc_phase_values_from_dq();
    // Shows the level the period ends on, as in run_3_phase_pwm_cycle: all low after counting
    // down, all high after counting up.
    const qty::volts level = pwm_direction() ? qty::volts(0.0f) : v_bus;
    v_terminal = {level, level, level};
  } else {
    run_3_phase_pwm_cycle(dt, pwm_direction(), d_u, d_v, d_w);
  }

  run_thermal(dt);

  if (!hw.direct_rotation) {
    std::swap(i_phase[1], i_phase[2]);
    std::swap(v_phase[1], v_phase[2]);
  }
  restore_finite_state();
}

}  // namespace zelk
