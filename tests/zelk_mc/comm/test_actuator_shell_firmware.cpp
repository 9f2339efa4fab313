// The actuator's shell and packet commands on a whole simulated actuator: texts of the
// commands that read or switch the controller, its peripherals, its encoder and its links.
#include "../sim_actuator.hpp"

#include "zelk_mc/comm/can_adapter.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/hw/encoder.hpp"
#include "zelk_mc/zelkconf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

using simtest::payload_t;
using simtest::SimActuator;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// The newline belongs to the reply, since whole texts are compared.
constexpr const char* invalid = "Invalid argument(s).\n";

// The format must hold exactly one %f. If the text does not match it, -1 comes back, which fails a
// comparison with a positive reading instead of passing on an unset value.
float number_in(const std::string& text, const char* format) {
  float v = -1.0f;
  std::sscanf(text.c_str(), format, &v);
  return v;
}

// Takes ints so that a packet can be written as plain numbers; each must be within 0 to 255 to
// survive the cast.
payload_t bytes_of(std::initializer_list<int> v) {
  payload_t p;
  for (int b : v) p.push_back(static_cast<std::byte>(b));
  return p;
}

// Layout is the id, four raw bytes per float, then the acknowledge byte. with_floats(232,
// {300.0f}) is therefore 1 + 4 + 1 = 6 bytes. A negative ack leaves the last byte out.
payload_t with_floats(int id, std::initializer_list<float> values, int ack = 1) {
  payload_t p{static_cast<std::byte>(id)};
  for (float v : values) {
    std::byte b[4];
    std::memcpy(b, &v, 4);
    p.insert(p.end(), b, b + 4);
  }
  if (ack >= 0) p.push_back(static_cast<std::byte>(ack));
  return p;
}

// Builds the expected form of a text reply, for comparing whole packets where a text and an
// acknowledgement arrive together.
payload_t text_packet(const std::string& text) {
  payload_t p{std::byte{21}};
  for (char c : text) p.push_back(static_cast<std::byte>(c));
  return p;
}

// The position in members() is the number by which a configuration push names a member. An unknown
// name records a failure but the caller goes on with member 0, so look at that failure first.
std::size_t conf_member_index(std::string_view name) {
  const auto members = zelk::zelk_mc_conf_t::members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i]->name() == name) return i;
  ADD_FAILURE() << name;
  return 0;
}

}  // namespace

TEST(ActuatorShellOnFirmware, ReadingsOfTheBoardAndTheController) {
  SimActuator a;
  // The voltage readings are compared with what the simulated world supplies, not with a constant,
  // so a change of the default supply does not break the test.
  const float supply = a.sim.get_env_input().v_supply.value();

  const auto isr = a.shell("isr_profile");
  // The size is asserted before any indexing here and below: a short reply ends the test instead
  // of reading past the vector.
  ASSERT_EQ(isr.size(), 1u);
  EXPECT_THAT(isr[0], StartsWith("ADC sampling duration     : "));
  EXPECT_THAT(isr[0], HasSubstr(" us\nPWM update duration       : "));
  EXPECT_THAT(isr[0], EndsWith(" us\n"));

  const auto threads = a.shell("cpu_profile");
  // The number of threads is not fixed, so only a minimum is required: the heading, the empty
  // closing text and at least two rows between them.
  ASSERT_GE(threads.size(), 4u);
  EXPECT_EQ(threads[0], " address    stack prio refs     state               name     time");
  EXPECT_EQ(threads.back(), "");
  EXPECT_THAT(threads, Contains(HasSubstr("usb::process")));

  const auto adc = a.shell("adc");
  ASSERT_EQ(adc.size(), 3u);
  EXPECT_NEAR(number_in(adc[0], "Input voltage: %f"), supply, 0.1f);
  EXPECT_EQ(adc[1], "vrefint      : 3.3000");
  EXPECT_EQ(adc[2], "vrefext      : 3.3000\n");  // both references are the 3.3 V supply

  const auto vbus = a.shell("vbus");
  ASSERT_EQ(vbus.size(), 1u);
  EXPECT_NEAR(number_in(vbus[0], "Input voltage: %fV"), supply, 0.1f);
  EXPECT_THAT(vbus[0], EndsWith("V\n"));

  const auto temp = a.shell("temp");
  ASSERT_EQ(temp.size(), 3u);
  EXPECT_THAT(temp[0], StartsWith("MCU temperature  : "));
  EXPECT_THAT(temp[1], StartsWith("Motor temperature: "));
  EXPECT_THAT(temp[2], StartsWith("Board temperature: "));

  const auto& l = a.mc().current_limits();
  // The expected text is built from the live limits, so the test checks the wording, the rounding
  // and the order of the values while the limits themselves may change.
  char limits[256];
  std::snprintf(limits, sizeof limits,
                "motor temperature: %.2f C\nboard temperature: %.2f C\nmin/max phase current: %.2f/%.2f A\n"
                "min/max bus current: %.2f/%.2f A\n",
                static_cast<double>(a.mc().configuration.motor_temp_limit_hard.value()),
                static_cast<double>(a.mc().configuration.board_temp_limit_hard.value()),
                static_cast<double>(l.phase_min), static_cast<double>(l.phase_max),
                static_cast<double>(l.supply_min), static_cast<double>(l.supply_max));
  EXPECT_THAT(a.shell("limits"), ElementsAre(limits));

  const auto control = a.shell("control_state");
  // Twenty readings at indices 0 to 19, then a closing text that is a single blank.
  ASSERT_EQ(control.size(), 21u);
  EXPECT_THAT(control[0], StartsWith("mod d:        "));
  EXPECT_THAT(control[19], StartsWith("vq_int:       "));
  EXPECT_EQ(control[20], " ");

  const auto tim = a.shell("tim");
  ASSERT_FALSE(tim.empty());
  EXPECT_THAT(tim[0], StartsWith("Top          :  "));

  const auto comm = a.shell("comm");
  ASSERT_GE(comm.size(), 3u);
  // Counted from the end, because the number of lines ahead of it is not fixed.
  EXPECT_EQ(comm[comm.size() - 3], "CAN rx_frame_drop_count: 0");

  // An unknown word goes through the controller's printer to the same link.
  EXPECT_THAT(a.shell("STOP"), ElementsAre("STOP: invalid command.\nType help for a command list\n"));
}

TEST(ActuatorShellOnFirmware, PhaseCurrentOffsets) {
  SimActuator a;
  const auto before = a.shell("adc_offsets");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_THAT(before[0], StartsWith("current offsets: "));
  EXPECT_EQ(before[1], "voltage offsets: 0 0 0\n");
  // A negative count once read as 2^64 - 1 samples and held the link for ever.
  for (const char* n : {"-1", "18446744073709551616", "-5"})
    EXPECT_THAT(a.shell(std::string("adc_offsets ") + n), ElementsAre(invalid)) << n;
  // A valid count gives five texts: two ahead of the recalibration heading and two after it, the
  // last being the voltage offsets again.
  const auto again = a.shell("adc_offsets 100");
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[2], "offset recalibration (100 samples):");
  EXPECT_EQ(again[4], "voltage offsets: 0 0 0\n");
  // The motor is still driven afterwards.
  a.sim.set_dutycycle(dutycycle_t(0.1f));
  // 0.3 s of simulated time at a tenth of full duty. The bound is loose on purpose of showing
  // motion only; it does not check an exact speed.
  a.sim.run(std::chrono::microseconds(300000));
  EXPECT_GT(a.sim.get_motor_model()->get_motor_speed().value(), 100.0f);
}

TEST(ActuatorShellOnFirmware, CanNodeStaysAddressable) {
  zelk::zelk_mc_conf_t conf = simtest::a450_conf();
  // 9 is neither the 1 spoken of below nor the 5 set at the end, so any id read back shows where
  // it came from.
  conf.can_bus_id = 9;
  SimActuator a(conf);
  CANAdapter& can = a.mc().canAdapter();
  ASSERT_TRUE(can.is_configured());
  EXPECT_TRUE(a.shell("can_basic_frame").empty());
  // Read before the toggle, so the test holds whichever way the configuration starts out.
  const bool retry = can.autoretry_on_error();
  // Toggling the retransmission keeps the node's id: a node moved to id 1 would clash
  // with node 1 and be lost to whoever addressed it.
  EXPECT_THAT(a.shell("can_autoretransmission_mode"),
              ElementsAre("CAN periph initialized", std::string("autoretransmission mode is : ") + (retry ? "0" : "1")));
  EXPECT_EQ(can.get_node_id(), 9);
  EXPECT_EQ(can.autoretry_on_error(), !retry);
  for (const char* id : {"0", "300", "128", "-1", "1000"})
    EXPECT_THAT(a.shell(std::string("can_init ") + id), ElementsAre(invalid)) << id;
  // Five refused ids in a row must leave the node where it was.
  EXPECT_EQ(can.get_node_id(), 9);
  EXPECT_THAT(a.shell("can_init 5"), ElementsAre("CAN periph initialized"));
  EXPECT_EQ(can.get_node_id(), 5);
  // The fourth byte of the session reply is the node id, so the host sees the change as well as
  // the adapter.
  EXPECT_THAT(a.request(bytes_of({244})), ElementsAre(bytes_of({244, 0x33, 0x00, 5, 0})));
}

TEST(ActuatorShellOnFirmware, VirtualMotorSwitch) {
  SimActuator a;
  // The arguments are load, inertia and supply voltage. Zero, negative and infinite inertia, a
  // load of nan and a negative supply are each refused, and none of them may leave the virtual
  // motor half connected.
  for (const char* args : {"0 0", "0 -1", "nan", "0 0.01 -5", "0 inf"})
    EXPECT_THAT(a.shell(std::string("activate_motor_model ") + args), ElementsAre(invalid)) << args;
  EXPECT_FALSE(a.mc().is_motor_model_connected());
  // The fourth argument only draws a remark. The first three are still applied and the motor is
  // connected.
  EXPECT_THAT(a.shell("activate_motor_model 0.1 0.0001 40 7"),
              ElementsAre("expects at most 3 arguments", "virtual motor connected"));
  EXPECT_TRUE(a.mc().is_motor_model_connected());
  const zelk::env_state_t& env = a.mc().motor_model().env;
  EXPECT_FLOAT_EQ(env.external_load.value(), 0.1f);
  // 0.0001 kg m^2 times 1000 g per kg times 10000 cm^2 per m^2 is 1000 g cm^2.
  EXPECT_FLOAT_EQ(env.inertia.value(), 1000.0f);  // kg m^2 to g cm^2
  EXPECT_FLOAT_EQ(env.v_supply.value(), 40.0f);
  EXPECT_THAT(a.shell("deactivate_motor_model"), ElementsAre("virtual motor disconnected\n"));
  EXPECT_FALSE(a.mc().is_motor_model_connected());
}

// The virtual motor turns by the controller's duties while the real one (the world's) stays
// unpowered: a current set-point accelerates it, a speed set-point brings it to that speed.
// Stiffer speed gains than the defaults, which take seconds against the model's friction.
TEST(ActuatorShellOnFirmware, VirtualMotorIsDrivenByTheController) {
  zelk::zelk_mc_conf_t conf = simtest::a450_conf();
  // The set-points must outlast long runs in which the test itself sends nothing, so the time-out
  // is set to zero.
  conf.heartbeat_timeout = zelk::qty::milliseconds(0.0f);
  conf.speed_kp = 0.1f;
  conf.speed_ki = zelk::qty::hertz(2.0f);
  SimActuator a(conf);
  // Both motors are held by reference, so each later read sees the state at that moment of the
  // simulation.
  const zelk::motor_model_t& world = *a.sim.get_motor_model();
  const zelk::motor_model_t& vm = a.mc().motor_model();
  EXPECT_THAT(a.shell("activate_motor_model"), ElementsAre("virtual motor connected"));

  a.sim.set_current(ampere_t(3.0f), ampere_t(0.0f));
  a.sim.run(std::chrono::milliseconds(20));
  // Copied into a plain float, because the reference moves on with the next run and the speeds
  // could not be compared.
  const float speed_20ms = vm.motor_speed.value();
  a.sim.run(std::chrono::milliseconds(30));
  EXPECT_TRUE(a.mc().is_running());
  EXPECT_EQ(a.mc().get_controller().get_control_mode(), zelk::ControlMode::Current);
  // A NaN duty stands for a phase left floating. Finite duties on the virtual motor and NaN on the
  // real one show that only the virtual motor is being driven.
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::isfinite(vm.duty[k])) << k;
    EXPECT_TRUE(std::isnan(world.duty[k])) << k;
  }
  EXPECT_NEAR(vm.i_q.value(), 3.0f, 0.3f);
  EXPECT_GT(speed_20ms, 10.0f);
  // 30 ms later the motor must be at least 10 rpm faster, so it is still accelerating under the
  // current and has not merely twitched.
  EXPECT_GT(vm.motor_speed.value(), speed_20ms + 10.0f);
  EXPECT_EQ(world.motor_speed.value(), 0.0f);

  a.sim.set_speed(rpm_t(300.0f));
  // After 1.5 s to settle, five samples 100 ms apart must each lie within 6 rpm, or 2 percent. A
  // speed that merely passes through 300 or swings around it would miss some of them.
  a.sim.run(std::chrono::milliseconds(1500));
  for (int i = 0; i < 5; ++i) {
    a.sim.run(std::chrono::milliseconds(100));
    EXPECT_NEAR(vm.motor_speed.value(), 300.0f, 6.0f) << i;
    // The controller's own reading has to agree too: its feedback must come from the virtual
    // motor, as the real one stands still.
    EXPECT_NEAR(a.mc().get_output_speed(), 300.0f, 6.0f) << i;
  }
  EXPECT_EQ(world.motor_speed.value(), 0.0f);

  // Back on the power stage: the virtual motor floats, the world's motor is driven again.
  EXPECT_THAT(a.shell("deactivate_motor_model"), ElementsAre("virtual motor disconnected\n"));
  // The reference stays usable after the switch, and one NaN phase shows that the controller no
  // longer feeds this motor.
  EXPECT_TRUE(std::isnan(vm.duty[0]));
  a.sim.set_current(ampere_t(3.0f), ampere_t(0.0f));
  a.sim.run(std::chrono::milliseconds(50));
  EXPECT_GT(world.motor_speed.value(), 10.0f);
}

TEST(ActuatorShellOnFirmware, EncoderReportsAndErrorPolicy) {
  SimActuator a;
  zelk::EncoderAdapter& enc = a.mc().encoder();
  const auto status = a.shell("encoder_status");
  ASSERT_EQ(status.size(), 3u);
  EXPECT_THAT(status[0], StartsWith("latest acquisition took: "));
  EXPECT_THAT(status[1], StartsWith("SPI error counter: "));
  EXPECT_THAT(status[2], StartsWith("Effective offset: "));

  const auto init = a.shell("encoder_init_status");
  ASSERT_EQ(init.size(), 10u);
  EXPECT_EQ(init[0], "IcHaus initialization status:");
  EXPECT_THAT(init[1], StartsWith("Encoder revision: ......................... "));
  EXPECT_THAT(init[9], StartsWith("Absolute interface reset: ................. "));

  EXPECT_THAT(a.shell("encoder_error_status"), ElementsAre("iC-MU status:", "No icmu error"));
  // 0x1088 has bits 3, 7 and 12 set, and the report gives one line per set bit below its heading.
  enc.icmu_error_word = 0x1088;  // set while the simulation is paused
  EXPECT_THAT(a.shell("encoder_error_status"),
              ElementsAre("iC-MU status:", "CRC_ERROR: Invalid check sum internal RAM", "NON_CTR: Period consistency error",
                          "STUP: Error occur during iC-MU start up"));
  EXPECT_THAT(a.shell("encoder_reset_errors"), ElementsAre("Encoder_errors reset"));
  // The word in the adapter is read directly, since the reply alone would not prove that it was
  // cleared.
  EXPECT_EQ(enc.icmu_error_word, 0);

  // One command with its complete reply; an empty list means that the command must stay silent.
  struct step_t {
    const char* command;
    std::vector<std::string> texts;
  };
  // The steps share one actuator and run in order, each query reading what the setters before it
  // left. The nonius and relative checks select a single policy: turning on the relative check
  // makes the nonius query fall back to its general answer. Turning off the nonius check ends
  // fault raising altogether, which ignore_enc_fault then reports. 256 is refused where a cut to a
  // byte would have made it 0.
  const std::vector<step_t> steps = {
      {"encoder_accumulated_mode", {"Accumulated mode is cleared"}},
      {"encoder_accumulated_mode 1", {}},
      {"encoder_accumulated_mode", {"Accumulated mode is set"}},
      {"encoder_accumulated_mode 256", {invalid}},
      {"encoder_accumulated_mode -1", {invalid}},
      {"ignore_enc_fault", {"ENCODER mc_fault is NOT raised upon encoder error."}},
      {"ignore_enc_fault 0", {}},
      {"ignore_enc_fault", {"ENCODER mc_fault is raised upon encoder error."}},
      {"encoder_nonius_check 1", {}},
      {"encoder_nonius_check", {"NON_CTR error only raises an mc_fault"}},
      {"encoder_relative_check", {"All iC-MU error raise an mc_fault"}},
      {"encoder_relative_check 1", {}},
      {"encoder_relative_check", {"A[N|M]_[MIN|MAX] only raises an mc_fault"}},
      {"encoder_nonius_check", {"All iC-MU error raise an mc_fault"}},
      {"encoder_nonius_check 0", {"mc_fault no longer raised upon icmu errors"}},
      {"ignore_enc_fault", {"ENCODER mc_fault is NOT raised upon encoder error."}},
      {"encoder_relative_check", {"All iC-MU error raise an mc_fault"}},
      {"encoder_reinit", {}},
  };
  for (const step_t& s : steps) EXPECT_EQ(a.shell(s.command), s.texts) << s.command;
  // encoder_reinit replies nothing, so its success is read from the adapter.
  EXPECT_TRUE(enc.is_configured());
}

TEST(ActuatorShellOnFirmware, SessionFlagsAndDiagnosticLines) {
  SimActuator a;
  EXPECT_TRUE(a.request(bytes_of({247})).empty());  // only in the tarvik mode
  // The flags are set from a task run inside the simulation, and must be in place before the two
  // requests that depend on them.
  a.sim.run_custom_task("flags", [] {
    zelkconf::in_gateway_mode() = true;
    zelkconf::tarvik_mode() = true;
  }, true, true);
  const std::uint8_t node = a.mc().configuration.can_bus_id;
  // With the flags set the third byte is 0x10; a plain session, as in CanNodeStaysAddressable,
  // answers 0x00 there.
  EXPECT_THAT(a.request(bytes_of({244})), ElementsAre(bytes_of({244, 0x33, 0x10, node, 0})));
  // The id and four zero bytes as room for a float, which the copy below overwrites. The reply
  // carries no acknowledge byte.
  payload_t max{std::byte{247}, {}, {}, {}, {}};
  const float amperes = a.mc().configuration.phase_current_max.value();
  std::memcpy(max.data() + 1, &amperes, 4);
  EXPECT_THAT(a.request(bytes_of({247})), ElementsAre(max));

  // The verbosity must go up before the request that is to be logged. It goes back to 0 once the
  // output is captured, which keeps later traffic quiet.
  a.sim.set_verbose(2);
  testing::internal::CaptureStdout();
  a.request(bytes_of({244}));
  const std::string out = testing::internal::GetCapturedStdout();
  a.sim.set_verbose(0);
  // The sizes match the packets: a single id byte in, and the five bytes compared above out. The
  // match stops at the @ because what follows is not fixed.
  EXPECT_THAT(out, HasSubstr("[MC]receives InitSession 1 B @"));
  EXPECT_THAT(out, HasSubstr("[MC]sending InitSession 5 B @"));
}

TEST(ActuatorShellOnFirmware, RoutineArgumentsAreCheckedBeforeAnythingMoves) {
  SimActuator a;
  const std::string one = "This command requires one argument.\n";
  const std::string two = "This command requires two arguments.\n";
  const std::string bad_current = "Invalid current argument\n";
  struct case_t {
    const char* command;
    std::vector<std::string> texts;
  };
  // A negative count once read as 2^64 - 1 and held the link's thread for ever.
  const std::vector<case_t> cases = {
      {"measure_res", {one}},          {"measure_res 0", {bad_current}},    {"measure_res 1000", {bad_current}},
      {"measure_res nan", {bad_current}},  {"measure_res 1 -1", {invalid}},     {"measure_ind", {one}},
      {"measure_ind 0.9", {invalid}},  {"measure_ind 0", {invalid}},        {"measure_ind 0.1 -1", {invalid}},
      {"track_hfi -1", {invalid}},     {"track_hfi 1 9999999999", {invalid}}, {"encoder_detect", {one}},
      {"encoder_detect 0", {invalid}}, {"encoder_detect 1000", {invalid}},  {"encoder_detect 1 -1 -1", {invalid}},
      {"encoder_detect 1 400 -3", {invalid}}, {"encoder_detect_set", {one}}, {"encoder_detect_set 1", {}},
      {"encoder_detect_whatever 1 5 5", {}}, {"rotor_lock_openloop 1 2", {two}},
      {"rotor_lock_openloop 1 2 3 4", {two}}, {"rotor_lock_openloop 1 nan 0", {invalid}},
  };
  // A wrong argument count names the count needed, measure_res has its own text for a bad current,
  // and other bad values get the general one. Two detection commands in the table answer nothing
  // at all, so the checks after the loop matter for them: no row may leave a control mode or a
  // running motor behind.
  for (const case_t& c : cases) EXPECT_EQ(a.shell(c.command), c.texts) << c.command;
  EXPECT_EQ(a.mc().get_controller().get_control_mode(), zelk::ControlMode::None);
  EXPECT_FALSE(a.mc().is_running());

  zelk::zelk_mc_conf_t no_encoder = simtest::a450_conf();
  no_encoder.position_sensor = zelk::sensor_port_mode::Sensorless;
  SimActuator b(no_encoder);
  EXPECT_THAT(b.shell("encoder_detect_set 1"), ElementsAre("Encoder not enabled.\n"));
  // The missing encoder is reported first and the argument check still runs, so both texts arrive.
  EXPECT_THAT(b.shell("encoder_detect_set"), ElementsAre("Encoder not enabled.\n", one));
}

TEST(ActuatorShellOnFirmware, ResistanceAndInductanceOfTheMotor) {
  SimActuator a;
  // The parameters of the simulated motor are the truth that both measurements are held to.
  const zelk::motor_hw_params_t& motor = a.sim.get_motor_model()->hw;
  const auto res = a.shell("measure_res 2");
  ASSERT_FALSE(res.empty());
  EXPECT_THAT(res.back(), StartsWith("Measured R: "));
  // No count was given, so 2000 samples is the command's default.
  EXPECT_THAT(res.back(), EndsWith(" Ohm (I=2.000 A, 2000 samples)\n"));
  const float r = number_in(res.back(), "Measured R: %f");
  // The model keeps milliohms and the text gives ohms, hence the division by 1000. The tolerance
  // is 5 percent of the true value.
  EXPECT_NEAR(r, motor.res.value() / 1000.0f, 0.05f * motor.res.value() / 1000.0f);

  const auto ind = a.shell("measure_ind 0.1");
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_THAT(ind[0], StartsWith("Inductance: "));
  const float l = number_in(ind[0], "Inductance: %f");
  // The command prints one figure, which is compared with the mean of the d and q inductances, to
  // within 10 percent.
  const float l_motor = (motor.ld.value() + motor.lq.value()) / 2.0f;
  EXPECT_NEAR(l, l_motor, 0.1f * l_motor);
  EXPECT_FALSE(a.mc().is_running());
}

TEST(ActuatorShellOnFirmware, EncoderRatioReport) {
  SimActuator a;
  const auto texts = a.shell("encoder_detect_ratio 5");
  ASSERT_GE(texts.size(), 4u);
  // Progress texts may come first, so only the last four are taken as the report. The size check
  // above keeps end() - 4 valid.
  const std::vector<std::string> report(texts.end() - 4, texts.end());
  // The encoder sits on the rotor of a 14 pole pair motor; no offset was measured.
  EXPECT_THAT(report, ElementsAre("Ratio     : 14.00", "Offset    : nan", "Offset rev: nan", "Offset mid: nan\n"));
  EXPECT_FALSE(a.mc().is_running());
}

// The input lock widens the heartbeat to a minute; a detection outlasting it on a working
// motor must not stop itself. Fourteen pole pairs: after the ratio, 42 steps of 120 degrees
// each way, each 400 ms of turning and 400 ms of settling. Then one step each way with a
// single settling wait longer than the minute.
TEST(ActuatorShellOnFirmware, EncoderDetectionLongerThanAMinuteKeepsItsHeartbeat) {
  for (const char* command : {"encoder_detect 5", "encoder_detect_offset 5 61000 1"}) {
    SCOPED_TRACE(command);
    SimActuator a;
    const auto start = a.now();
    const auto texts = a.shell(command);
    // The full detection takes at least 42 steps x 2 directions x 0.8 s = 67.2 s, and the other
    // command waits 61 s in a single settle. Both really do outlast the minute, without which the
    // heartbeat checks would show nothing.
    EXPECT_GT(a.now() - start, std::chrono::seconds(60));
    EXPECT_THAT(texts, Contains(StartsWith("Offset detected: ")));
    // The history is checked as well as the present fault, because a fault raised and cleared on
    // the way would show only there.
    EXPECT_EQ(a.mc().get_fault_history_count(), 0u);
    EXPECT_EQ(a.mc().get_fault(), zelk::FaultType::NoFault);
    EXPECT_FALSE(a.mc().is_running());
    EXPECT_FALSE(a.mc().is_input_locked());
    // Afterwards the host's own time-out holds again.
    EXPECT_EQ(a.mc().heartbeat.get_timeout(), a.mc().heartbeat.get_configured_timeout());
    // Only the full detection measures the ratio; the offset command gets none to compare.
    if (std::string_view(command) == "encoder_detect 5") {
      ASSERT_GE(texts.size(), 4u);
      EXPECT_EQ(texts[texts.size() - 4], "Ratio     : 14.00");
    }
  }
}

TEST(ActuatorShellOnFirmware, RotorLockAndInjectionTracking) {
  SimActuator a;
  const zelk::foc_controller_t& foc = a.mc().get_controller();
  EXPECT_TRUE(a.shell("rotor_lock_openloop 2 450 0").empty());
  EXPECT_EQ(foc.get_control_mode(), zelk::ControlMode::OpenloopAngle);
  EXPECT_NEAR(foc.openloop_angle, 1.5707964f, 1e-5f);  // 450 degrees is a quarter turn
  EXPECT_FLOAT_EQ(foc.id_command, 2.0f);
  // The current is held to the configured maximum.
  EXPECT_TRUE(a.shell("rotor_lock_openloop 1000 0 0").empty());
  // 1000 A is limited here and the command goes through, whereas measure_res refuses the same
  // figure.
  EXPECT_FLOAT_EQ(foc.id_command, a.mc().configuration.phase_current_max.value());
  // Without this the rotor lock would still be active when the tracking test begins.
  a.shell("stop");

  // Without a count the command switches tracking on; while it tracks, the command does nothing.
  EXPECT_TRUE(a.shell("track_hfi").empty());
  EXPECT_EQ(foc.get_control_mode(), zelk::ControlMode::TrackHFI);
  EXPECT_TRUE(a.shell("track_hfi").empty());
  // The second command must not act as a toggle and switch tracking off; only stop ends it.
  EXPECT_EQ(foc.get_control_mode(), zelk::ControlMode::TrackHFI);
  a.shell("stop");
  EXPECT_EQ(foc.get_control_mode(), zelk::ControlMode::None);
}

// A set-point or gain that is not a finite number is refused like any bad argument: nothing
// applied, a text, and [id, 1] when acknowledged. Once it broke the actuator for good (NaN
// duties, a motor model holding NaN across reboots). After each refusal the actuator still
// stops and spins on command.
TEST(ActuatorCommandsOnFirmware, NonFiniteSetPointsAreRefusedAndTheMotorStillObeys) {
  zelk::zelk_mc_conf_t conf = simtest::a450_conf();
  conf.heartbeat_timeout = zelk::qty::milliseconds(0.0f);
  SimActuator a(conf);
  const zelk::motor_model_t& world = *a.sim.get_motor_model();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The name is the one the refusal text starts with, and floats is how many values the packet
  // carries.
  struct case_t {
    int id;
    const char* name;
    int floats;
  } cases[] = {{231, "SetDutyCycle", 1}, {232, "SetSpeed", 1},      {234, "SetLockBrake", 1},
               {240, "SetPosition", 1},  {241, "SetCurrent", 1},    {242, "SetTorque", 1},
               {250, "SetMaxBrakeCurrent", 1}, {236, "SetSpeedPID", 3}, {246, "SetMaxCurrent", 1}};
  // The motor is put in speed mode first, so that the first refusal already meets a running motor
  // whose mode it could disturb.
  ASSERT_EQ(a.request(with_floats(232, {300.0f})), std::vector<payload_t>{bytes_of({232, 0})});
  for (const case_t& c : cases) {
    // Three non-finite values for each of nine commands, plus 3e38 for SetTorque alone, make 28
    // rounds.
    for (float bad : {nan, inf, -inf, 3e38f}) {
      // 3e38 is finite, but the current it asks for as a torque is not.
      if (std::isfinite(bad) && c.id != 242) continue;
      SCOPED_TRACE(::testing::Message() << c.name << " " << bad);
      // The bad value goes last and the others are an ordinary 0.5. For SetSpeedPID this means two
      // good gains ahead of a bad one, which must not be applied on their own.
      std::vector<float> args(static_cast<std::size_t>(c.floats), 0.5f);
      args.back() = bad;
      payload_t p{static_cast<std::byte>(c.id)};
      for (float v : args) {
        std::byte b[4];
        std::memcpy(b, &v, 4);
        p.insert(p.end(), b, b + 4);
      }
      // The trailing 1 asks for an acknowledgement, so a refusal sends two packets: the text, then
      // the id with status 1. An accepted command sends status 0.
      p.push_back(std::byte{1});
      const auto sent = a.request(p);
      EXPECT_EQ(sent, (std::vector<payload_t>{text_packet(std::string(c.name) + " refused: not a finite number"),
                                              bytes_of({c.id, 1})}));
      // The mode is still the one from the last accepted SetSpeed, either before the loop or at
      // the end of the previous round.
      EXPECT_EQ(a.mc().get_controller().get_control_mode(), zelk::ControlMode::Speed);
      a.sim.run(std::chrono::milliseconds(2));
      // Only infinity is ruled out, as NaN is the ordinary duty of a floating phase.
      for (int k = 0; k < 3; ++k) EXPECT_FALSE(std::isinf(world.duty[k])) << k;
      // It stops on command ...
      ASSERT_EQ(a.request(with_floats(241, {0.0f})), std::vector<payload_t>{bytes_of({241, 0})});
      a.sim.run(std::chrono::milliseconds(5));
      EXPECT_FALSE(a.mc().is_running());
      // ... and spins on command.
      const float pos = world.get_motor_pos().value();
      // Besides proving that the motor obeys, this restores the speed mode which the next round
      // expects to find.
      ASSERT_EQ(a.request(with_floats(232, {300.0f})), std::vector<payload_t>{bytes_of({232, 0})});
      a.sim.run(std::chrono::milliseconds(200));
      EXPECT_EQ(a.mc().get_fault(), zelk::FaultType::NoFault);
      // 300 rpm for 200 ms would be one full turn; the bound asks for much less and so leaves time
      // to speed up.
      EXPECT_GT(world.get_motor_pos().value() - pos, 30.0f);
      // A NaN that had entered the motor model would stay in its current, even with the controller
      // in order again.
      EXPECT_TRUE(std::isfinite(world.i_q.value()));
    }
  }
  // Nothing of the refused gains and limits was applied.
  EXPECT_EQ(a.mc().configuration.speed_kp, conf.speed_kp);
  EXPECT_EQ(a.mc().configuration.phase_current_max, conf.phase_current_max);

  // A configuration push with a non-finite member: refused whole, nothing applied or stored.
  const auto live = a.conf_bytes();
  for (float bad : {nan, inf}) {
    // The member's index goes ahead of the four bytes of its value. It is cast because bytes_of
    // takes ints.
    payload_t push = bytes_of({253, 1, static_cast<int>(conf_member_index("motor_phase_r"))});
    std::byte b[4];
    std::memcpy(b, &bad, 4);
    push.insert(push.end(), b, b + 4);
    EXPECT_EQ(a.request(push), (std::vector<payload_t>{text_packet("invalid configuration: motor_phase_r is not finite"),
                                                       bytes_of({253, 1})}));
    // The whole record is compared, so a change to any other member would show as well.
    EXPECT_EQ(a.conf_bytes(), live);
  }
  // The whole record as the host reads it, one member spoilt.
  auto read = a.request(bytes_of({14}));
  ASSERT_EQ(read.size(), 1u);
  payload_t whole = bytes_of({13, 0, 0});
  // The first byte of the reply is skipped, so that the record alone follows the new three-byte
  // header.
  whole.insert(whole.end(), read[0].begin() + 1, read[0].end());
  // Accepting the unchanged record shows that the framing is right, so the refusal further down
  // can only be due to the spoilt member.
  EXPECT_EQ(a.request(whole), std::vector<payload_t>{bytes_of({13, 0})});  // as read: fine
  zelk::zelk_mc_conf_t spoilt = a.mc().configuration;
  // Spoilt in a copy: the live configuration must stay as it is for the final comparison.
  spoilt.current_kp = zelk::qty::ohms(nan);
  // 1024 bytes is working room. to_bytes returns the size it wrote, and the resize trims the
  // buffer to that before it is sent.
  std::vector<std::byte> spoilt_bytes(1024);
  spoilt_bytes.resize(reflexio::to_bytes(std::span<std::byte>(spoilt_bytes), spoilt));
  whole = bytes_of({13, 0, 0});
  whole.insert(whole.end(), spoilt_bytes.begin(), spoilt_bytes.end());
  EXPECT_EQ(a.request(whole), (std::vector<payload_t>{text_packet("invalid configuration: current_kp is not finite"),
                                                      bytes_of({13, 1})}));
  // Still equal to the first snapshot: the accepted push carried the same values, and the refused
  // one left no trace.
  EXPECT_EQ(a.conf_bytes(), live);
  // A zero position that is not a number keeps the one there is.
  const float zero = a.mc().configuration.position_zero.value();
  // The id, one more byte, then the position as four raw bytes.
  payload_t zero_request{std::byte{251}, std::byte{0}};
  std::byte zb[4];
  std::memcpy(zb, &nan, 4);
  zero_request.insert(zero_request.end(), zb, zb + 4);
  const auto zero_reply = a.request(zero_request);
  ASSERT_EQ(zero_reply.size(), 1u);
  // Status 1 marks the refusal; the rest of the reply is not compared.
  EXPECT_EQ(zero_reply[0].at(1), std::byte{1});
  EXPECT_EQ(a.mc().configuration.position_zero.value(), zero);
}
