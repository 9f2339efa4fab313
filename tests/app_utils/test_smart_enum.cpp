/*
 * Pins the names, values and order of the project's enum lists, and checks the conversions built
 * on them. Tables read through Enumatic are compared with lists written out by hand, then the
 * wrapper types are tried in both directions, from value to name and from text to value, with bad
 * input on each side. The last tests cover enums inside make_string messages and EnumBitset, whose
 * members are enum values used as bit positions. Names and numbers here are literal, so a change
 * to an enum must be repeated in this test.
 */
#include <app_utils/enum_bitset.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/smart_enum.hpp>
#include <zelk/packet_id.hpp>
#include <zelk/smart_enums.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Rows = std::vector<std::pair<std::string, int>>;

// Copies the name and value of each table row in table order. Values become int, so enums with
// different underlying types share one row type.
template <class E>
Rows rowsOf() {
  Rows rows;
  for (const auto& r : Enumatic<E>::enum_value_details) rows.emplace_back(r.name, r.value);
  return rows;
}

// Rows named in order with values counted from start.
Rows counted(std::vector<std::string> names, int start = 0) {
  Rows rows;
  // The names are the function's own copy and can be moved out. With start 0, USB, UART and CAN
  // get 0, 1 and 2.
  for (auto& n : names) rows.emplace_back(std::move(n), start++);
  return rows;
}

}  // namespace

TEST(SmartEnum, SystemLists) {
  struct Case {
    const char* name;
    Rows got;
    Rows want;
  };
  // Order and value are both compared, so an enumerator put in mid-list shifts the later numbers
  // and fails its row. A name such as 1M belongs to the enumerator _1M, since an identifier cannot
  // begin with a digit, and the table holds it without the underscore. The packet ids carry
  // explicit values and stay in declaration order: GatewayWrap, 34, stands between Reboot, 239,
  // and SetPosition, 240.
  const std::vector<Case> cases{
      {"FaultType", rowsOf<zelk::FaultType>(),
       counted({"NoFault", "OverVoltage", "UnderVoltage", "PowerStage", "OverCurrent",
                "BoardOverheat", "MotorOverheat", "Watchdog", "Encoder", "EEPROMStorage",
                "EEPROMRead", "EEPROMWrite", "MismatchedCurrents", "Heartbeat"})},
      {"ControlMode", rowsOf<zelk::ControlMode>(),
       counted({"None", "DutyCycle", "Speed", "Position", "Current", "Torque", "ActiveBrake",
                "LockBrake", "Openloop", "OpenloopAngle", "OpenloopDuty", "OpenloopDutyAngle",
                "TrackHFI"})},
      {"SamplingMode", rowsOf<zelk::SamplingMode>(),
       counted({"Off", "Immediate", "OnStart", "OnFault", "OnStop", "OnEvent"})},
      {"SampleSendMode", rowsOf<zelk::SampleSendMode>(), counted({"NoSend", "ASAP", "AtEnd"})},
      {"mc_hfi_style", rowsOf<zelk::mc_hfi_style>(),
       counted({"HFI_ab", "HFI_45deg", "HFI_45deg_V0V7", "HFI_dqCoupling",
                "HFI_dqCoupling_V0V7"})},
      {"dq_decoupling_mode_t", rowsOf<zelk::dq_decoupling_mode_t>(),
       counted({"DISABLED", "CROSS", "BEMF", "CROSS_BEMF"})},
      {"sensor_mode_t", rowsOf<zelk::sensor_mode_t>(),
       counted({"SENSORLESS", "ENCODER", "HFI", "HFI_START"})},
      {"sensor_port_mode (trailing comma)", rowsOf<zelk::sensor_port_mode>(),
       counted({"Sensorless", "iCMU_SPI", "AS5047P_SPI"})},
      {"MTPA_mode", rowsOf<zelk::MTPA_mode>(), counted({"OFF", "IQ_TARGET", "IQ_MEASURED"})},
      {"e_angle_observer_t", rowsOf<zelk::e_angle_observer_t>(),
       counted({"OBSERVER_LR", "OBSERVER_L"})},
      {"hfi_sample_t (leading underscores)", rowsOf<zelk::hfi_sample_t>(),
       counted({"8", "16", "32"})},
      {"DeprecatedT", rowsOf<zelk::DeprecatedT>(), counted({"Deprecated"})},
      {"CAN_Baudrate", rowsOf<CAN_Baudrate>(),
       counted({"125K", "250K", "500K", "1M", "2M", "3M", "5M", "8M"})},
      {"ZelkModel", rowsOf<zelk::ZelkModel>(),
       counted({"ZELK_A_125", "ZELK_B_125", "ZELK_B_250", "ZELK_A_450", "ZELK_GW", "PROTO_G4"})},
      {"ConnectionType", rowsOf<ConnectionType>(), counted({"USB", "UART", "CAN"})},
      {"AsyncPacketHandlerVerbosityLevel", rowsOf<zelk::AsyncPacketHandlerVerbosityLevel>(),
       counted({"BASIC", "EXTRA", "BACKGROUND_THREAD", "POLLING_THREAD"})},
      {"MotorType", rowsOf<zelk::MotorType>(), counted({"MT50", "MT60", "MT80", "MT100"})},
      {"ZelkPacketID (explicit values, declaration order)", rowsOf<zelk::ZelkPacketID>(),
       Rows{{"ScanBus", 0},           {"JumpToBootloader", 1},
            {"EraseNewApp", 2},       {"WriteNewAppData", 3},
            {"BootloaderInstall", 4}, {"SetZelkConf", 13},
            {"GetZelkConf", 14},      {"GetZelkConfDefault", 15},
            {"CollectSamples", 19},   {"FaultFeed", 20},
            {"AsciiProtocol", 21},    {"GetVersion", 230},
            {"SetDutyCycle", 231},    {"SetSpeed", 232},
            {"Release", 233},         {"SetLockBrake", 234},
            {"GetState", 235},        {"SetSpeedPID", 236},
            {"GetSpeedPID", 237},     {"HeartbeatPulse", 238},
            {"Reboot", 239},          {"GatewayWrap", 34},
            {"SetPosition", 240},     {"SetCurrent", 241},
            {"SetTorque", 242},       {"ConfigureStateUpload", 243},
            {"InitSession", 244},     {"ClearConf", 245},
            {"SetMaxCurrent", 246},   {"GetMaxCurrent", 247},
            {"IcmuRawData", 248},     {"IcmuCalibrationData", 249},
            {"SetMaxBrakeCurrent", 250}, {"SetPositionZero", 251},
            {"PullSingleParam", 252}, {"PushSingleParam", 253},
            {"PlotConfig", 75},       {"PlotData", 76},
            {"CanBaudrate", 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SmartEnum, ParsedValuesMatchTheEnumerators) {
  // Checked while compiling, so a changed value stops the build rather than failing a test run.
  static_assert(zelk::FaultType::Heartbeat == 13);
  static_assert(zelk::sensor_mode_t::HFI_START == 3);
  static_assert(CAN_Baudrate::_1M == 3);
  static_assert(zelk::ZelkPacketID::GatewayWrap == 34);
  static_assert(zelk::ZelkPacketID::CanBaudrate == 5);
  // These enums must keep to one byte; a wider underlying type would change the layout of whatever
  // stores them.
  static_assert(sizeof(zelk::ZelkPacketID) == 1 && sizeof(zelk::FaultType) == 1 &&
                sizeof(zelk::ControlMode) == 1 && sizeof(zelk::mc_hfi_style) == 1);
  // This one is four bytes and signed, which lets the ToString test hand it -1.
  static_assert(sizeof(zelk::SamplingMode) == 4 && std::is_signed_v<std::underlying_type_t<
                                                       zelk::SamplingMode>>);
  // The count of rows in the packet id list above, to be raised along with it.
  static_assert(zelk::ZelkPacketID_wrapper_t::size == 39);
  static_assert(enumatic::is_smart_enum_v<zelk::FaultType> && !enumatic::is_smart_enum_v<int>);
  // Each row's value is the enumerator's own value.
  using P = zelk::ZelkPacketID_wrapper_t;
  for (std::size_t i = 0; i < P::size; ++i) {
    // values() and names() run in parallel, so index i must mean the same enumerator in both.
    // Value and index differ: GatewayWrap has value 34 but index 21.
    EXPECT_EQ(P::to_string(P::values()[i]), P::names()[i]);
  }
}

TEST(SmartEnum, ToString) {
  using F = zelk::FaultType_wrapper_t;
  using S = zelk::SamplingMode_wrapper_t;
  using P = zelk::ZelkPacketID_wrapper_t;
  struct Case {
    std::string_view got, want;
  };
  // 13 is the last FaultType, so 14 is the first value without a name and 255 the largest its byte
  // holds. Packet id 22 lies in the gap between 21 and 34, inside the overall range yet unnamed,
  // so a check of the bounds alone would not catch it.
  const std::vector<Case> cases{
      {F::to_string(static_cast<F::EnumType>(13)), "Heartbeat"},
      {F::to_string(static_cast<F::EnumType>(14)), "<INVALID ENUM VALUE>"},
      {F::to_string(static_cast<F::EnumType>(255)), "<INVALID ENUM VALUE>"},
      {S::to_string(static_cast<S::EnumType>(-1)), "<INVALID ENUM VALUE>"},
      {P::to_string(P::GatewayWrap), "GatewayWrap"},
      {P::to_string(static_cast<P::EnumType>(22)), "<INVALID ENUM VALUE>"},
      {CAN_Baudrate_wrapper_t::to_string(CAN_Baudrate::_125K), "125K"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SmartEnum, FromString) {
  struct Case {
    // Wrapper type and text are already bound inside, which lets rows for different enums share
    // one vector.
    std::function<bool(int&)> read;
    std::string_view text;
    bool ok;
    int value;
  };
  // The wrapper argument serves only to pass its type; its value is not used.
  auto reader = [](auto wrapper, std::string_view text) {
    using W = decltype(wrapper);
    return [text](int& out) {
      // None of the enums read here has the value 77, so finding it afterwards shows that a failed
      // read left the target alone.
      typename W::EnumType e = static_cast<typename W::EnumType>(77);
      const bool ok = W::from_string(e, text);
      out = static_cast<int>(e);
      return ok;
    };
  };
  using F = zelk::FaultType_wrapper_t;
  // The enum's own name may come first with :: or a dot, even twice: FaultType::FaultType.Encoder
  // still reads as 8. A namespace, another letter case or a stray blank is refused. Whole names
  // are compared, so OBSERVER_L gives 1 and OBSERVER_LR gives 0 although one begins the other.
  const std::vector<Case> cases{
      {reader(F{}, "Encoder"), "Encoder", true, 8},
      {reader(F{}, "FaultType::Encoder"), "", true, 8},
      {reader(F{}, "FaultType.Encoder"), "", true, 8},
      {reader(F{}, "FaultType::FaultType.Encoder"), "", true, 8},
      {reader(F{}, "zelk::FaultType::Encoder"), "", false, 77},
      {reader(F{}, "encoder"), "", false, 77},
      {reader(F{}, "FaultType::"), "", false, 77},
      {reader(F{}, "FaultType."), "", false, 77},
      {reader(F{}, ""), "", false, 77},
      {reader(F{}, " Encoder"), "", false, 77},
      {reader(zelk::hfi_sample_t_wrapper_t{}, "16"), "", true, 1},
      {reader(zelk::hfi_sample_t_wrapper_t{}, "_16"), "", false, 77},
      {reader(zelk::e_angle_observer_t_wrapper_t{}, "OBSERVER_L"), "", true, 1},
      {reader(zelk::e_angle_observer_t_wrapper_t{}, "OBSERVER_LR"), "", true, 0},
      {reader(CAN_Baudrate_wrapper_t{}, "CAN_Baudrate::1M"), "", true, 3},
      {reader(CAN_Baudrate_wrapper_t{}, "CAN_Baudrate.1M"), "", true, 3},
      {reader(CAN_Baudrate_wrapper_t{}, "1M"), "", true, 3},
      {reader(zelk::ZelkModel_wrapper_t{}, "ZELK_B_250 "), "", false, 77},
      {reader(zelk::ZelkPacketID_wrapper_t{}, "ZelkPacketID::GetState"), "", true, 235},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int value = 0;
    // The read has to come first, as it fills the value checked next.
    EXPECT_EQ(cases[i].read(value), cases[i].ok) << i;
    EXPECT_EQ(value, cases[i].value) << i;
  }
}

TEST(SmartEnum, MessagesUseNames) {
  EXPECT_EQ(app_utils::make_string("Unknown motor type for", zelk::ZelkModel::ZELK_GW),
            "Unknown motor type for ZELK_GW");
  // The list of values prints as names joined by a comma and a blank, in declaration order.
  EXPECT_EQ(app_utils::make_string("unspecified zelk model - choose from:",
                                   zelk::ZelkModel_wrapper_t::values()),
            "unspecified zelk model - choose from: ZELK_A_125, ZELK_B_125, ZELK_B_250, "
            "ZELK_A_450, ZELK_GW, PROTO_G4");
  // A value without a name still gives a message, with the placeholder text in its place.
  EXPECT_EQ(app_utils::make_string(static_cast<zelk::FaultType>(200)), "<INVALID ENUM VALUE>");
  EXPECT_EQ(app_utils::make_string(std::vector<CAN_Baudrate>{CAN_Baudrate::_1M}), "1M");
}

TEST(EnumBitset, Membership) {
  using V = zelk::AsyncPacketHandlerVerbosityLevel;
  using Set = app_utils::EnumBitset<V>;
  // Eight bytes give 64 bits, one for each value from 0 to 63; larger or negative values have no
  // place.
  static_assert(sizeof(Set) == 8);
  constexpr Set all = Set::all();
  // The four levels are 0 to 3, which sets the low four bits.
  static_assert(all.bits() == 0xF);
  EXPECT_TRUE(all.test(V::POLLING_THREAD));
  const Set extra{V::EXTRA};
  EXPECT_TRUE(extra.any());
  EXPECT_FALSE(extra.test(V::BACKGROUND_THREAD));
  Set s;
  EXPECT_FALSE(s.any());
  s = extra;
  EXPECT_EQ(s, extra);
  // s starts with EXTRA, bit 1, so its bits are 2. Adding BASIC makes 3 and dropping EXTRA leaves
  // 1. The chain works on s itself, so set must return a reference and not a copy.
  s.set(V::BASIC).reset(V::EXTRA);
  EXPECT_EQ(s.bits(), 1u);
  EXPECT_EQ((s | extra).bits(), 3u);
  // 64 is the first value past the last bit. Shifting a 64-bit word by that much is undefined in
  // C++, so the range has to be checked before the shift.
  EXPECT_FALSE(s.test(static_cast<V>(64)));
  EXPECT_FALSE(s.test(static_cast<V>(-1)));
  // Adding a value out of range changes nothing. If the shift count wrapped at 64, 70 would land
  // on bit 6 and the bits would be 65.
  s.set(static_cast<V>(70));
  EXPECT_EQ(s.bits(), 1u);
  // Packet ids above 63 cannot be members, so the full set holds only the low ones.
  EXPECT_EQ(app_utils::EnumBitset<zelk::ZelkPacketID>::all().bits(),
            (1ull << 0 | 1ull << 1 | 1ull << 2 | 1ull << 3 | 1ull << 4 | 1ull << 5 | 1ull << 13 |
             1ull << 14 | 1ull << 15 | 1ull << 19 | 1ull << 20 | 1ull << 21 | 1ull << 34));
}
