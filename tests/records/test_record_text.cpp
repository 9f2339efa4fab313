// YAML text of every record: golden texts of the defaults, round trips with changed
// values, NaN defaults, and the member kinds particular to these records.
#include "conf_golden.hpp"
#include "record_test_util.hpp"

#include <zelk/bench_sample.hpp>
#include <zelk/env_state.hpp>
#include <zelk/fault_context.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/gw_configuration.hpp>
#include <zelk/icmu_calib_configuration.hpp>
#include <zelk/initial_state.hpp>
#include <zelk/mc_sample.hpp>
#include <zelk/motor_hw_params.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>

using namespace rectest;

namespace {

const std::string kMotorHwYaml =
    "gear_ratio: 1\n"
    "encoder_e_offset: 0 deg\n"
    "encoder_latency: 0 us\n"
    "encoder_on_rotor: false\n"
    "encoder_flipped: false\n"
    "direct_rotation: true\n"
    "dead_time: 0 us\n"
    "freewheel_voltage: 0.88 V\n"
    "freewheel_res: 18.1 mOhm\n"
    "bulk_cap: 460 uF\n"
    "heat_transfer: 0.3 W_per_degC\n"
    "thermal_capacity: 10 J_per_degC\n"
    "inertia: 500 g_cm2\n"
    "pole_pairs: 7\n"
    "res: 200 mOhm\n"
    "ld: 700 uH\n"
    "lq: 900 uH\n"
    "flux_linkage: 200 mWb\n"
    "mag_sat_frac: 0.1\n";

const std::string kEnvYaml =
    "v_supply: 48 V\n"
    "inertia: 500 g_cm2\n"
    "external_load: 0 Nm\n"
    "brake_torque: 0 Nm\n"
    "stiction_torque: 0 Nm\n"
    "friction: 0.001 Nm_per_rpm\n"
    "ambient_temp: 25 degC\n"
    "mcu_temp: 40 degC\n";

const std::string kInitialStateYaml =
    "init_pos: 0 deg\n"
    "init_speed: 0 rpm\n"
    "init_temp: 25 degC\n";

// Builds the text of a nested record, which is its own text with two blanks before each line.
// Every line, the last included, must end in a newline, because the position moves on from the
// newline found.
std::string indented(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out += "  " + text.substr(pos, nl - pos + 1);
    pos = nl + 1;
  }
  return out;
}

// A refused text leaves the member as it was, whether or not the refusal is reported.
void set_ignoring_refusal(const reflexio::member_descriptor_t& d, void* obj, std::string_view text) {
  try {
    // Callers judge by the member afterwards. A number followed by more text may already be stored
    // when the refusal comes: "9.5" leaves pole_pairs at 9.
    d.set_value_from_string(obj, text);
  } catch (const std::exception&) {  // our own refusal, or the standard "stoi"/"stof"
  }
}

struct TextCase {
  const char* record;
  std::function<std::string()> text;
  std::string expected;
};

}  // namespace

// A nested member is a line with its name, a colon and a blank, followed by its indented members.
// A NaN keeps its unit, as "nan deg", and stands alone for the unitless efficiency.
TEST(RecordText, DefaultsMatchGoldenTexts) {
  const TextCase cases[] = {
      {"gw_configuration", [] { return yaml_of(gw_configuration{}); },
       "name: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
       "can_bus_id: 1\n"
       "can_baudrate: 1M\n"},
      {"zelk_mc_conf_t", [] { return yaml_of(zelk::zelk_mc_conf_t{}); }, kConfDefaultYaml},
      {"motor_hw_params_t", [] { return yaml_of(zelk::motor_hw_params_t{}); }, kMotorHwYaml},
      {"env_state_t", [] { return yaml_of(zelk::env_state_t{}); }, kEnvYaml},
      {"initial_sim_state_t", [] { return yaml_of(zelk::initial_sim_state_t{}); },
       "hardware: \n" + indented(kMotorHwYaml) + "environment: \n" + indented(kEnvYaml) + "physics: \n" +
           indented(kInitialStateYaml) + "had_watchdog_reset: false\n"},
      {"bench_sample_t", [] { return yaml_of(bench_sample_t{}); },
       "encoder_pos_out: nan deg\nencoder_pos_in: nan deg\ntorque: nan Nm\nthermistance_1: nan degC\n"
       "thermistance_2: nan degC\nthermistance_3: nan degC\noutput_power: nan W\nefficiency: nan\n"},
      {"mc_sample_spec_t", [] { return yaml_of(zelk::mc_sample_spec_t{}); },
       "mode: Off\nnum_samples: 0\ndecimation: 0\nsend_mode: ASAP\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.text(), c.expected);
  }
}

namespace {

// Writes the record, reads the text into a default record, and checks that nothing
// differs except the members listed (those holding NaN on both sides).
template <typename T>
void expect_round_trip(const T& changed, std::vector<std::string_view> nan_members = {}) {
  const std::string text = yaml_of(changed);
  T back;
  read_yaml(back, text);
  EXPECT_EQ(yaml_of(back), text);
  // Catches what equal texts could hide, such as digits lost in printing; NaN members pass here
  // because bytes are compared.
  EXPECT_EQ(to_hex(bytes_of(back)), to_hex(bytes_of(changed)));
  // differences compares values, so a NaN on both sides is reported. The expected lines are built
  // in the order of nan_members, which therefore has to follow the order of the members; a name
  // that matches no member adds no line.
  std::string expected_diff;
  for (auto name : nan_members) {
    for (const auto* d : T::s_member_var_register)
      if (d->name() == name) expected_diff += std::string(name) + ": " + d->value_as_string(&changed) +
                                            " vs " + d->value_as_string(&back) + "\n";
  }
  EXPECT_EQ(changed.differences(back, {}), expected_diff);
}

}  // namespace

TEST(RecordText, RoundTripsDefaultsAndChangedValues) {
  {
    SCOPED_TRACE("gw_configuration");
    gw_configuration g;
    expect_round_trip(g);
    const char name[] = "gateway at the end of the bench!";  // 32 characters, no terminator
    std::copy(name, name + 32, g.name.begin());
    g.can_bus_id = 200;
    g.can_baudrate = CAN_Baudrate_wrapper_t::EnumType::_5M;
    expect_round_trip(g);
    // With no zero byte in it the name is shown at its full 32 characters, whereas the default
    // name, all zeros, is written as a list of numbers.
    EXPECT_EQ(gw_configuration::__name_descr.value_as_string(&g), std::string(name, 32));
  }
  {
    SCOPED_TRACE("zelk_mc_conf_t");
    zelk::zelk_mc_conf_t c;
    expect_round_trip(c);
    c.phase_current_max = units::unit<units::current::amperes_, float, units::linear_scale>(12.5f);
    // The text must carry enough digits to rebuild the same float, since the bytes are compared as
    // well.
    c.speed_limit_start = 0.123456f;
    c.filter_max_current = false;
    c.pole_pairs = 21;
    c.hfi_start_samples = 40000;
    c.uart_baudrate = 2000000;
    c.hfi_flavor = zelk::mc_hfi_style_wrapper_t::EnumType::HFI_dqCoupling_V0V7;
    c.hfi_samples = zelk::hfi_sample_t_wrapper_t::EnumType::_16;
    c.can_baudrate = CAN_Baudrate_wrapper_t::EnumType::_125K;
    c.icmu_config.enc_nonius_phase = 17;
    c.icmu_config.enc_spo_table[14] = 255;
    c.zelk_name = {'l', 'e', 'f', 't', ' ', 'k', 'n', 'e', (char)0xe9};
    c.motor_phase_l = units::unit<units::inductance::millihenries_, float, units::linear_scale>(0.033f);
    expect_round_trip(c);
  }
  {
    SCOPED_TRACE("feed_state_t");
    zelk::feed_state_t s;
    // 19 of the 22 members start as NaN; fault, control_mode and timestamp do not and are
    // therefore absent from the list.
    expect_round_trip(s, {"board_temp", "mcu_temp", "input_current", "dutycycle", "speed", "input_voltage",
                          "position", "encoder_speed", "pid_p_term", "pid_i_term", "pid_d_term",
                          "motor_current", "input_power", "energy_drawn", "energy_regened", "charge_drawn",
                          "charge_regened", "motor_temp", "uptime"});
    for (const auto* d : zelk::feed_state_t::s_member_var_register) {
      const std::string shown = d->value_as_string(&s);  // "nan" or "nan <unit>"
      // Replaces "nan" and keeps what follows it, so "nan rpm" becomes "1.5 rpm" and each of these
      // members gets text in its own unit.
      if (shown.starts_with("nan")) d->set_value_from_string(&s, "1.5" + shown.substr(3));
    }
    s.fault = zelk::FaultType_wrapper_t::EnumType::Heartbeat;
    s.control_mode = zelk::ControlMode_wrapper_t::EnumType::TrackHFI;
    s.timestamp = 4294967295u;
    expect_round_trip(s);
    EXPECT_TRUE(s.non_default_values({}).size() == 22u);
  }
  {
    SCOPED_TRACE("fault_context_t");
    zelk::fault_context_t f;
    expect_round_trip(f, {"current", "current_filtered", "bus_voltage", "dutycycle", "e_speed", "board_temp",
                          "motor_temp"});
  }
  {
    SCOPED_TRACE("mc_sample_spec_t");
    zelk::mc_sample_spec_t spec;
    spec.mode = zelk::SamplingMode_wrapper_t::EnumType::OnEvent;
    spec.num_samples = -2000;
    spec.decimation = 3;
    spec.send_mode = zelk::SampleSendMode_wrapper_t::EnumType::AtEnd;
    expect_round_trip(spec);
  }
  {
    SCOPED_TRACE("mc_sample_t");
    zelk::mc_sample_t s;
    expect_round_trip(s);
    s.phase_current_U = units::unit<units::current::amperes_, float, units::linear_scale>(-3.25f);
    s.svm_sector = 7;
    // angles that survive their one-byte code exactly
    s.e_angle = byte_degree_t(degree_t(89.28f));
    s.e_angle_encoder = byte_degree_t(degree_t(358.56f));
    s.e_angle_observer = byte_degree_t(degree_t(180.f));
    s.e_angle_hfi = byte_degree_t(degree_t(1.44f));
    expect_round_trip(s);
  }
  {
    SCOPED_TRACE("icmu_calib_configuration");
    zelk::icmu_calib_configuration c;
    c.enc_master_cosine_gain = 255;
    // Distinct entries up to 16 * 14 + 1 = 225 fit a byte and would show a change of order.
    for (int i = 0; i < 15; ++i) c.enc_spo_table[i] = uint8_t(16 * i + 1);
    expect_round_trip(c);
  }
  {
    SCOPED_TRACE("initial_sim_state_t");
    zelk::initial_sim_state_t s;
    expect_round_trip(s);
    s.hardware.pole_pairs = 8;
    s.environment.v_supply = units::unit<units::voltage::volts_, float, units::linear_scale>(24.f);
    s.physics.init_temp = units::unit<units::temperature::celsius_, float, units::linear_scale>(-10.5f);
    s.had_watchdog_reset = true;
    expect_round_trip(s);
    // One field changed in each of the three nested records and the flag of the outer one give
    // four names.
    EXPECT_EQ(s.non_default_values({}).size(), 4u);
  }
  {
    SCOPED_TRACE("bench_sample_t");
    bench_sample_t b;
    expect_round_trip(b, {"encoder_pos_out", "encoder_pos_in", "torque", "thermistance_1", "thermistance_2",
                          "thermistance_3", "output_power", "efficiency"});
  }
}

TEST(RecordText, NaNDefaultsNeverCountAsDefault) {
  // Each count is the number of NaN members: a NaN equals nothing, not even the default it came
  // from.
  EXPECT_EQ(zelk::feed_state_t{}.non_default_values({}).size(), 19u);
  EXPECT_EQ(zelk::fault_context_t{}.non_default_values({}).size(), 7u);
  EXPECT_EQ(bench_sample_t{}.non_default_values({}).size(), 8u);
  for (const auto& names : {zelk::zelk_mc_conf_t{}.non_default_values({}), zelk::motor_hw_params_t{}.non_default_values({}),
                            zelk::initial_sim_state_t{}.non_default_values({}), zelk::mc_sample_t{}.non_default_values({})})
    EXPECT_TRUE(names.empty());
  // a measured value differs from the NaN default, a NaN differs from itself
  zelk::feed_state_t a, b;
  a.timestamp = 5;
  EXPECT_NE(a.differences(b, {}).find("timestamp: 5 vs 0\n"), std::string::npos);
  EXPECT_NE(a.differences(b, {}).find("speed: nan rpm vs nan rpm\n"), std::string::npos);
}

TEST(RecordText, ByteAnglesReadWhatTheWriterWrites) {
  zelk::mc_sample_t s;
  s.e_angle = byte_degree_t(degree_t(90.f));
  const std::string text = yaml_of(s);
  // The text carries the angle itself and not the one-byte code, so 90 stays 90 where the byte
  // form would return 89.28.
  EXPECT_NE(text.find("e_angle: 90 deg\n"), std::string::npos);
  zelk::mc_sample_t back;
  read_yaml(back, text);
  EXPECT_FLOAT_EQ(back.e_angle.template to<float>(), 90.f);

  struct Case {
    const char* line;
    float expected;  // NAN: the reader must refuse the line
  };
  // A line without a value, or with a comment alone, leaves the member at 33; a value needs its
  // unit, and one in rad is refused rather than converted.
  const Case cases[] = {
      {"e_angle: 12.5 deg\n", 12.5f},  {"e_angle:\n", 33.f},      {"e_angle:   # comment\n", 33.f},
      {"e_angle: 12.5\n", NAN},         {"e_angle: 12.5 rad\n", NAN}, {"e_angle: north\n", NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    zelk::mc_sample_t m;
    m.e_angle = byte_degree_t(degree_t(33.f));
    if (std::isnan(c.expected)) {
      EXPECT_THROW(read_yaml(m, c.line), app_utils::Exception);
      EXPECT_FLOAT_EQ(m.e_angle.template to<float>(), 33.f);
    } else {
      read_yaml(m, c.line);
      EXPECT_FLOAT_EQ(m.e_angle.template to<float>(), c.expected);
    }
  }
}

TEST(RecordText, ConfigurationMemberKinds) {
  using conf = zelk::zelk_mc_conf_t;
  conf c;
  // enum names with and without their type prefix; unknown names change nothing
  struct EnumCase {
    const char* text;
    int expected;
  };
  for (const auto& e : {EnumCase{"16", 1}, EnumCase{"hfi_sample_t::16", 1}, EnumCase{"hfi_sample_t.8", 0},
                        EnumCase{"64", 0}, EnumCase{"_32", 0}}) {
    SCOPED_TRACE(e.text);
    // Set before each text so that no case inherits the result of the one before; a refused "64"
    // or "_32" then shows as 0, the code of _8.
    c.hfi_samples = zelk::hfi_sample_t_wrapper_t::EnumType::_8;
    set_ignoring_refusal(conf::__hfi_samples_descr, &c, e.text);
    EXPECT_EQ(static_cast<int>(c.hfi_samples), e.expected);
  }
  EXPECT_EQ(conf::__hfi_samples_descr.default_as_string(), "32");
  EXPECT_EQ(conf::__can_baudrate_descr.default_as_string(), "1M");

  // the name member
  c.zelk_name = {'a', 'b', 'c'};
  EXPECT_EQ(conf::__zelk_name_descr.value_as_string(&c), "abc");
  // Setting the name through its descriptor is refused even for the text it shows itself, and the
  // stored name stays. The YAML reader does accept a name, as the round trips show.
  EXPECT_ANY_THROW(conf::__zelk_name_descr.set_value_from_string(&c, "abc"));
  EXPECT_EQ(conf::__zelk_name_descr.value_as_string(&c), "abc");

  // a nested member differs when only its last nested member differs
  conf d;
  d.icmu_config.enc_spo_table[14] = 1;
  EXPECT_TRUE(conf::__icmu_config_descr.differs(&c, &d));
  // The difference is listed under the outer member's name; 13 is the length of "icmu_config: ".
  EXPECT_EQ(conf{}.differences(d, {}).substr(0, 13), "icmu_config: ");

  // limits: 15 members declare one, of their own type
  size_t with_limits = 0;
  // A member counts once whether it has a minimum, a maximum or both.
  for (const auto* m : conf::s_member_var_register)
    with_limits += (m->get_min_value_void_ptr() || m->get_max_value_void_ptr()) ? 1 : 0;
  EXPECT_EQ(with_limits, 15u);
  // The limit comes as an untyped pointer, so the cast must name the member's exact type.
  EXPECT_EQ(*static_cast<const uint8_t*>(conf::__pole_pairs_descr.get_min_value_void_ptr()), 1);
  using volts = units::unit<units::voltage::volts_, float, units::linear_scale>;
  EXPECT_FLOAT_EQ(static_cast<const volts*>(conf::__supply_voltage_max_descr.get_max_value_void_ptr())->to<float>(),
                  52.f);

  // retired members keep their places
  size_t deprecated = 0;
  // Masks count members by index and the byte form by running offset. Dropping a retired member
  // would shift the bits and bytes of the members after it, and data written before would be
  // misread.
  for (const auto* m : conf::s_member_var_register) deprecated += m->name().starts_with("_deprecated") ? 1 : 0;
  EXPECT_EQ(deprecated, 22u);
}

TEST(RecordText, GatewayMembersFoundByOffset) {
  // can_bus_id takes one byte at 32 and the four-byte enum is aligned to 36; in the byte form the
  // same enum is one byte at 33.
  const size_t offsets[] = {0, 32, 36};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(gw_configuration::s_member_var_register[i]->offset(), offsets[i]);
  gw_configuration g;
  // The prefix is CAN_Baudrate, without the wrapper suffix of the C++ type; 2M has code 4, and the
  // unknown 9M leaves it.
  gw_configuration::__can_baudrate_descr.set_value_from_string(&g, "CAN_Baudrate::2M");
  EXPECT_EQ(static_cast<int>(g.can_baudrate), 4);
  set_ignoring_refusal(gw_configuration::__can_baudrate_descr, &g, "9M");
  EXPECT_EQ(static_cast<int>(g.can_baudrate), 4);
}

TEST(RecordText, ConfigurationFileText) {
  using conf = zelk::zelk_mc_conf_t;
  conf saved;
  saved.can_bus_id = 42;
  saved.heartbeat_timeout = units::unit<units::time::milliseconds_, float, units::linear_scale>(250.f);
  saved.icmu_config.enc_spo_base = 7;
  // the host writes a time stamp and a version as comments before the members
  const std::string file = "# saved 2026-12-12 19:30:00\n# firmware 2023.3.0\n" + yaml_of(saved);
  conf loaded;
  loaded.zelk_name = {'x'};
  read_yaml(loaded, file);
  // Empty means that all members agree, zelk_name included, although the target started with 'x'
  // there.
  EXPECT_EQ(loaded.differences(saved, {}), "");

  // members absent from the text keep their values; masked members are not read
  conf partial;
  partial.uart_baudrate = 9600;
  partial.pole_pairs = 3;
  std::istringstream in("---\ncan_bus_id: 5\nicmu_config:\n  enc_spo_base: 9\npole_pairs: 11\n...\nignored: 1\n");
  // Just the two named members are read. pole_pairs is in the text as 11 but masked, so it stays
  // 3; uart_baudrate is not in the text at all. "---" and "..." are the YAML marks for the start
  // and end of a document, and the line after the end mark belongs to no member.
  reflexio::from_yaml(partial, in, conf::make_vars_mask(&conf::can_bus_id, &conf::icmu_config), 0);
  EXPECT_EQ(partial.can_bus_id, 5);
  EXPECT_EQ(partial.icmu_config.enc_spo_base, 9);
  EXPECT_EQ(partial.pole_pairs, 3);
  EXPECT_EQ(partial.uart_baudrate, 9600u);

  // one line per member in the docstring, in member order
  const std::string doc = reflexio::get_docstring<conf>();
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 129);
  // The first member has no description, so its line ends after the colon and blank; the thirtieth
  // character is the start of the next name.
  EXPECT_EQ(doc.substr(0, 30), "_deprecated_place_holder_1: \n_");
  EXPECT_NE(doc.find("\nhfi_samples: Samples per e-revolution for HFI\n"), std::string::npos);
}

TEST(RecordText, MeasuredRecordsCompareByValue) {
  bench_sample_t b;
  float v = 1.f;
  for (const auto* d : bench_sample_t::s_member_var_register) {
    const std::string shown = d->value_as_string(&b);  // "nan" or "nan <unit>"
    // The members get 1 to 8 in order, each with its own unit; torque is third, hence the 3 Nm
    // below. efficiency has no unit, so nothing follows its number.
    d->set_value_from_string(&b, std::to_string(v++) + shown.substr(3));
  }
  EXPECT_EQ(b.non_default_values({}).size(), 8u);  // a NaN default is never met
  bench_sample_t copy = b;
  EXPECT_EQ(b.differences(copy, {}), "");
  expect_round_trip(b);
  bench_sample_t::__torque_descr.set_to_default(&copy);
  EXPECT_EQ(b.differences(copy, {}), "torque: 3 Nm vs nan Nm\n");
  // the maximum is reported, not applied
  bench_sample_t::__encoder_pos_out_descr.set_value_from_string(&b, "400 deg");
  EXPECT_EQ(b.encoder_pos_out.to<float>(), 400.f);

  zelk::fault_context_t f;
  f.fault = zelk::FaultType_wrapper_t::EnumType::PowerStage;
  f.time = units::unit<units::time::seconds_, float, units::linear_scale>(12.75f);
  f.current = units::unit<units::current::amperes_, float, units::linear_scale>(-3.f);
  // A float would round this to 123456792, so the text has to be read as an integer.
  f.cycles_running = 123456789;
  f.drv8353_fault1 = 0x400;
  // current now holds a number, which leaves six of the seven NaN members.
  expect_round_trip(f, {"current_filtered", "bus_voltage", "dutycycle", "e_speed", "board_temp", "motor_temp"});

  zelk::env_state_t e;
  // Writing the default's own value is not a change: the record is judged by what it holds, not by
  // what was assigned.
  e.friction = units::unit<units::torque::newton_meters_per_rpm_, float, units::linear_scale>(0.001f);
  EXPECT_TRUE(e.has_all_default_values());
  e.brake_torque = units::unit<units::torque::newton_meters_, float, units::linear_scale>(-0.5f);
  expect_round_trip(e);
  EXPECT_EQ(e.non_default_values({}), std::vector<std::string_view>{"brake_torque"});
}

TEST(RecordText, MotorParameterTextAndDefaults) {
  using hw = zelk::motor_hw_params_t;
  struct Case {
    const reflexio::member_descriptor_t& member;
    const char* text;
    const char* shown;  // value text afterwards
  };
  // A unit is required; a scaled unit of the same kind is converted, 0.7 mH giving 700 uH, while
  // rad for a deg member is refused. Text after the unit is refused with the member unchanged,
  // text after a plain number once that number is stored.
  const Case cases[] = {
      {hw::__encoder_e_offset_descr, "400 deg", "400 deg"},  // bounds are reported, not applied
      {hw::__encoder_e_offset_descr, "400", "0 deg"},
      {hw::__encoder_e_offset_descr, "400 rad", "0 deg"},
      {hw::__encoder_e_offset_descr, "400 deg extra", "0 deg"},
      {hw::__pole_pairs_descr, "x7", "7"},
      {hw::__pole_pairs_descr, "9.5", "9"},  // the number read stays, the rest is refused
      {hw::__gear_ratio_descr, "-2.5", "-2.5"},
      {hw::__ld_descr, "0.7 mH", "700 uH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member.name()) + " <- " + c.text);
    // A new record for each case, so a refused text shows the default: 0 deg or 7.
    hw h;
    set_ignoring_refusal(c.member, &h, c.text);
    EXPECT_EQ(c.member.value_as_string(&h), c.shown);
  }

  struct DefaultCase {
    std::function<void(hw&)> change;
    bool still_default;
  };
  using g_cm2 = units::unit<units::mechanics::grams_cm2_, float, units::linear_scale>;
  // Floats near 500 are about 0.00003 apart, so 500.0001f is three steps away and still counts as
  // equal, while 500.001f is about 33 steps away and does not. 1.0000001f is the very next float
  // after 1 and already counts as a change of gear_ratio.
  const DefaultCase defaults[] = {
      {[](hw& h) { h.inertia = g_cm2(500.0001f); }, true},  // units compare approximately
      {[](hw& h) { h.inertia = g_cm2(500.001f); }, false},
      {[](hw& h) { h.gear_ratio = 1.0000001f; }, false},  // plain floats compare exactly
      {[](hw& h) { h.direct_rotation = false; }, false},
  };
  for (const auto& d : defaults) {
    hw h;
    d.change(h);
    EXPECT_EQ(h.has_all_default_values(), d.still_default);
  }
}
