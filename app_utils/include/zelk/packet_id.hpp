// zelk/packet_id.hpp
//   zelk::ZelkPacketID_wrapper_t::EnumType (alias zelk::ZelkPacketID): packet identifiers,
//   one byte on the wire; a smart enum (app_utils/smart_enum.hpp).
#pragma once

#include <app_utils/smart_enum.hpp>

#include <cstdint>

namespace zelk {

ZELK_SMART_ENUM(ZelkPacketID, std::uint8_t,
                ScanBus = 0, JumpToBootloader = 1, EraseNewApp = 2, WriteNewAppData = 3,
                BootloaderInstall = 4, SetZelkConf = 13, GetZelkConf = 14,
                GetZelkConfDefault = 15, CollectSamples = 19, FaultFeed = 20, AsciiProtocol = 21,
                GetVersion = 230, SetDutyCycle = 231, SetSpeed = 232, Release = 233,
                SetLockBrake = 234, GetState = 235, SetSpeedPID = 236, GetSpeedPID = 237,
                HeartbeatPulse = 238, Reboot = 239, GatewayWrap = 34, SetPosition = 240,
                SetCurrent = 241, SetTorque = 242, ConfigureStateUpload = 243, InitSession = 244,
                ClearConf = 245, SetMaxCurrent = 246, GetMaxCurrent = 247, IcmuRawData = 248,
                IcmuCalibrationData = 249, SetMaxBrakeCurrent = 250, SetPositionZero = 251,
                PullSingleParam = 252, PushSingleParam = 253, PlotConfig = 75, PlotData = 76,
                CanBaudrate = 5);

// ConfigureStateUpload: the fastest state feed an actuator keeps. It acknowledges a faster
// rate but ignores it.
inline constexpr float max_state_feed_hz = 1000.0f;

}  // namespace zelk
