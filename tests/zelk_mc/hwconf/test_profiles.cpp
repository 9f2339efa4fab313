// Per-model defaults: the motor table, the hardware of each model, the limits table, the
// controller settings derived from hardware, names, and the errors for models without a motor.
#include "zelk_mc/hwconf/motor_profiles.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/exception.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace zelk;

// Returns the message of the app_utils::Exception that f throws, with the trace cut off by
// stripTrace, or an empty string when f returns normally. The tests search the result for a
// phrase, so a call that fails to raise is caught too: find on an empty text gives npos and the
// EXPECT_NE fails. An exception of another type is not caught here and ends the test as a failure.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const app_utils::Exception& e) {
    return std::string(app_utils::stripTrace(e.what()));
  }
  return "";
}

TEST(MotorProfiles, SpecsAndUnmappedType) {
  const motor_specs_t& mt100 = get_motor_specs(MotorType::MT100);
  EXPECT_EQ(mt100.pole_pairs, 14u);
  EXPECT_EQ(mt100.peak_current.value(), 47.6f);
  EXPECT_EQ(mt100.phase_inductance.value(), 183.35f);
  EXPECT_EQ(get_motor_specs(MotorType::MT60).rotor_inertia.value(), 3.305e-6f);
  // The casts make values that have no entry in the motor table. Both directions are tried because
  // the lookup has to refuse a negative value as well as one past the end, and the message must
  // show the number signed.
  EXPECT_NE(error_of([] { get_motor_specs(static_cast<MotorType>(4)); }).find("Unmapped motorType: 4"),
            std::string::npos);
  EXPECT_NE(error_of([] { get_motor_specs(static_cast<MotorType>(-1)); }).find("Unmapped motorType: -1"),
            std::string::npos);
}

TEST(MotorProfiles, SetMotorDefaultsTouchesOnlyMotorMembers) {
  motor_hw_params_t hw;
  // Set before the call so that a set_motor_defaults that also wrote the gear ratio would be
  // noticed at the end of the test.
  hw.gear_ratio = 3.0f;
  // With 0 as the last argument ld and lq both equal the phase inductance. The models below have a
  // spread instead: 675 and 825 lie 10 % below and above 750.
  set_motor_defaults(MotorType::MT60, hw, 0.0f);
  EXPECT_EQ(hw.ld.value(), 438.75f);
  EXPECT_EQ(hw.lq.value(), 438.75f);
  EXPECT_EQ(hw.pole_pairs, 14u);
  EXPECT_EQ(hw.res.value(), 450.0f);
  EXPECT_FLOAT_EQ(hw.inertia.value(), 165.25f);  // 5 x 3.305e-6 kg m^2 in g cm^2
  EXPECT_EQ(hw.gear_ratio, 3.0f);
}

// Models that share a motor repeat its values, as ZELK_B_250 and PROTO_G4 do, and differ only in
// gear and encoder members. The encoder flip does not follow from the sign of the gear ratio: both
// -8 models are flipped, while PROTO_G4 with -9 and its encoder on the rotor is not.
TEST(ZelkProfiles, HardwareOfEachModel) {
  struct Case {
    ZelkModel model;
    float gear;
    bool on_rotor, flipped;
    float inertia, res, ld, lq, flux;
    std::uint32_t pole_pairs;
  } cases[] = {
      {ZelkModel::ZELK_A_125, 1.0f, true, false, 114.05f, 710.0f, 675.0f, 825.0f, 8.204299f, 7},
      {ZelkModel::ZELK_B_125, -8.0f, false, true, 114.05f, 710.0f, 675.0f, 825.0f, 8.204299f, 7},
      {ZelkModel::ZELK_B_250, -8.0f, false, true, 883.4f, 140.0f, 444.735f, 543.565f, 10.501503f, 7},
      {ZelkModel::ZELK_A_450, 1.0f, true, false, 1077.55f, 63.0f, 165.015f, 201.685f, 3.8990729f, 14},
      {ZelkModel::PROTO_G4, -9.0f, true, false, 883.4f, 140.0f, 444.735f, 543.565f, 10.501503f, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ZelkModel_wrapper_t::to_string(c.model));
    const motor_hw_params_t hw = get_defaults(c.model);
    EXPECT_EQ(hw.gear_ratio, c.gear);
    EXPECT_EQ(hw.encoder_on_rotor, c.on_rotor);
    EXPECT_EQ(hw.encoder_flipped, c.flipped);
    // Inertia, ld and lq are results of float arithmetic and get a tolerance, while resistance and
    // flux linkage are compared exactly.
    EXPECT_NEAR(hw.inertia.value(), c.inertia, 1e-3f);
    EXPECT_EQ(hw.res.value(), c.res);
    EXPECT_NEAR(hw.ld.value(), c.ld, 1e-3f);
    EXPECT_NEAR(hw.lq.value(), c.lq, 1e-3f);
    EXPECT_EQ(hw.flux_linkage.value(), c.flux);
    EXPECT_EQ(hw.pole_pairs, c.pole_pairs);
    // the rest keeps the record defaults
    EXPECT_EQ(hw.mag_sat_frac, 0.1f);
    EXPECT_TRUE(hw.direct_rotation);
  }
}

// The limits belong to the model, not to its motor: ZELK_A_125 and ZELK_B_125 have the same motor
// values but 150 and 125 as power limit. In each row the phase maximum is 85 % of the fault level,
// for example 13.6 of 16, so regulation stays below the fault threshold.
TEST(ZelkProfiles, LimitsTable) {
  struct Case {
    ZelkModel model;
    float fault, phase_max, supply_max, power;
  } cases[] = {
      {ZelkModel::ZELK_A_125, 8.0f, 6.8f, 5.0f, 150.0f},  {ZelkModel::ZELK_B_125, 8.0f, 6.8f, 5.0f, 125.0f},
      {ZelkModel::ZELK_B_250, 8.0f, 6.8f, 8.0f, 250.0f},  {ZelkModel::ZELK_A_450, 16.0f, 13.6f, 16.0f, 450.0f},
      {ZelkModel::PROTO_G4, 8.0f, 6.8f, 8.0f, 150.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ZelkModel_wrapper_t::to_string(c.model));
    const zelk_mc_conf_t conf = get_default_configuration(c.model, "");
    EXPECT_FLOAT_EQ(conf.phase_current_fault.value(), c.fault);
    EXPECT_FLOAT_EQ(conf.phase_current_max.value(), c.phase_max);
    // The table has no column for the minimums, because each one is the negated maximum.
    EXPECT_FLOAT_EQ(conf.phase_current_min.value(), -c.phase_max);
    EXPECT_FLOAT_EQ(conf.supply_current_max.value(), c.supply_max);
    EXPECT_FLOAT_EQ(conf.supply_current_min.value(), -c.supply_max);
    EXPECT_EQ(conf.max_motor_power.value(), c.power);
    EXPECT_EQ(conf.max_regen_power.value(), c.power);
  }
}

// Follows one model through the unit changes between the hardware record and the configuration.
// Resistance goes from 63 to 0.063 and flux linkage from 3.8990729 to 0.0038990729, both divided
// by 1000. Inductance is the mean of ld and lq, (165.015 + 201.685) / 2 = 183.35 uH, stored as
// 0.18335 mH, and the difference 36.67 uH becomes 0.03667 mH.
TEST(ZelkProfiles, DefaultConfigurationOfA450) {
  const zelk_mc_conf_t conf = get_default_configuration(ZelkModel::ZELK_A_450, "");
  EXPECT_FLOAT_EQ(conf.motor_phase_r.value(), 0.063f);
  EXPECT_EQ(conf.pole_pairs, 14);
  EXPECT_EQ(conf.gear_ratio, 1.0f);
  EXPECT_EQ(conf.zelk_name, zelk_mc_conf_t{}.zelk_name);  // empty name: untouched
  // The configuration keeps this flag as a float, 1 or 0, although the hardware record has a bool.
  EXPECT_EQ(conf.encoder_on_rotor, 1.0f);
  EXPECT_FALSE(conf.encoder_flipped);
  EXPECT_FALSE(conf.swap_motor_phases);
  EXPECT_EQ(conf.pwm_deadtime.value(), 0.0f);
  EXPECT_FLOAT_EQ(conf.motor_phase_l.value(), 0.18335f);
  EXPECT_FLOAT_EQ(conf.motor_phase_lq_ld_diff.value(), 0.03667f);  // 20 % of L
  EXPECT_FLOAT_EQ(conf.motor_flux_linkage.value(), 0.0038990729f);
  // current loop at 1000 rad/s: kp = 1000 L, ki = 1000 R
  EXPECT_FLOAT_EQ(conf.current_kp.value(), 1000.0f * 0.18335e-3f);
  // The gain uses the resistance in ohms, so the expected value is 63.
  EXPECT_FLOAT_EQ(conf.current_ki.value(), 1000.0f * 0.063f);
}

// The flags are the opposite of those of ZELK_A_450 above, so together the two tests show both
// results of each mapping. Motor members are left alone, so the expected values from the pole
// pairs on come from the record's own defaults: kp = 1000 x 0.8e-3 = 0.8 and ki = 1000 x 0.2 =
// 200.
TEST(ZelkProfiles, SettingsFromHardware) {
  motor_hw_params_t hw;
  hw.direct_rotation = false;
  hw.encoder_on_rotor = false;
  hw.encoder_flipped = true;
  hw.gear_ratio = -8.0f;
  hw.encoder_e_offset = qty::degrees(12.5f);
  hw.dead_time = qty::microseconds(0.3f);
  zelk_mc_conf_t conf;
  set_defaults_from_hw(conf, hw);
  // The sense is inverted here: the phases are swapped when direct_rotation is false.
  EXPECT_TRUE(conf.swap_motor_phases);
  EXPECT_EQ(conf.encoder_on_rotor, 0.0f);
  EXPECT_TRUE(conf.encoder_flipped);
  EXPECT_EQ(conf.gear_ratio, -8.0f);
  EXPECT_EQ(conf.encoder_e_offset.value(), 12.5f);
  EXPECT_EQ(conf.pwm_deadtime.value(), 0.3f);
  EXPECT_EQ(conf.pole_pairs, 7);
  EXPECT_FLOAT_EQ(conf.motor_phase_r.value(), 0.2f);
  EXPECT_FLOAT_EQ(conf.motor_phase_l.value(), 0.8f);
  EXPECT_FLOAT_EQ(conf.motor_phase_lq_ld_diff.value(), 0.2f);
  EXPECT_FLOAT_EQ(conf.motor_flux_linkage.value(), 0.2f);
  EXPECT_FLOAT_EQ(conf.current_kp.value(), 0.8f);
  EXPECT_FLOAT_EQ(conf.current_ki.value(), 200.0f);
}

TEST(ZelkProfiles, Names) {
  const std::string name32(32, 'n');
  const zelk_mc_conf_t conf = get_default_configuration(ZelkModel::ZELK_B_250, name32);
  // A name of 32 characters is accepted and fills all the bytes compared, so it is read with an
  // explicit length instead of relying on a terminating zero. The short name below can be read as
  // a C string.
  EXPECT_EQ(std::string(conf.zelk_name.data(), 32), name32);
  zelk_mc_conf_t kept = get_default_configuration(ZelkModel::ZELK_A_125, "short");
  EXPECT_EQ(std::string(kept.zelk_name.data()), "short");
  const zelk_mc_conf_t before = kept;
  // Asks for another model than the record holds; with the same model, limits or motor values
  // applied before the name check would go unseen.
  EXPECT_NE(error_of([&] { set_defaults(kept, ZelkModel::ZELK_A_450, std::string(33, 'n')); })
                .find("string size must be smaller than 32"),
            std::string::npos);
  EXPECT_EQ(kept, before);  // nothing of the new model was applied either
}

// Covers both set_defaults overloads, set_peak_limits and get_default_configuration. The records
// start out filled for a model with a motor, so a partial write before the exception would show in
// the comparison.
TEST(ZelkProfiles, ModelsWithoutMotorRaiseAndChangeNothing) {
  zelk_mc_conf_t conf = get_default_configuration(ZelkModel::ZELK_A_125, "x");
  const zelk_mc_conf_t conf_before = conf;
  EXPECT_NE(error_of([&] { set_defaults(conf, ZelkModel::ZELK_GW, "y"); }).find("Unknown motor type for ZELK_GW"),
            std::string::npos);
  EXPECT_EQ(conf, conf_before);
  motor_hw_params_t hw = get_defaults(ZelkModel::ZELK_B_125);
  const motor_hw_params_t hw_before = hw;
  EXPECT_NE(error_of([&] { set_defaults(hw, ZelkModel::ZELK_GW); }).find("Unknown motor type for ZELK_GW"),
            std::string::npos);
  EXPECT_EQ(hw, hw_before);
  // The value 9 is a cast number, so only the fixed part of the message is searched for.
  EXPECT_NE(error_of([&] { set_peak_limits(conf, static_cast<ZelkModel>(9)); }).find("Unknown motor type for"),
            std::string::npos);
  EXPECT_EQ(conf, conf_before);
  EXPECT_NE(error_of([] { get_default_configuration(ZelkModel::ZELK_GW); }).find("ZELK_GW"), std::string::npos);
}

// Here all five limits are plus or minus 29.3, with the fault level equal to the maximum, unlike
// the 8 / 6.8 / 8 that the limits table gives the same model.
TEST(ZelkProfiles, PeakLimits) {
  zelk_mc_conf_t conf;
  set_peak_limits(conf, ZelkModel::ZELK_B_250);
  EXPECT_EQ(conf.phase_current_fault.value(), 29.3f);
  EXPECT_EQ(conf.phase_current_max.value(), 29.3f);
  EXPECT_EQ(conf.phase_current_min.value(), -29.3f);
  EXPECT_EQ(conf.supply_current_max.value(), 29.3f);
  EXPECT_EQ(conf.supply_current_min.value(), -29.3f);
}

TEST(ZelkProfiles, TimeCharacteristicsOfEveryModelWithAMotor) {
  std::ostringstream captured;
  // Sends std::cout into the string stream. The old buffer has to be put back before captured is
  // destroyed, or std::cout would keep a dangling pointer.
  auto* old = std::cout.rdbuf(captured.rdbuf());
  print_time_characteristics();
  std::cout.rdbuf(old);
  const std::string text = captured.str();
  // The 750 uH printed is the mean of this model's ld and lq, 675 and 825.
  EXPECT_NE(text.find("ZELK_A_125 (MT50):\n  motor L: 750 uH\n    motor phase time-constant (L/R): "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Dead time: (STDrive-enforced) 566.30"), std::string::npos) << text;
  EXPECT_NE(text.find("PROTO_G4 (MT80):"), std::string::npos) << text;  // the gateway is skipped
  EXPECT_EQ(text.find("ZELK_GW"), std::string::npos) << text;
}

}  // namespace
