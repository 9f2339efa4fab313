// zelk/smart_enums.hpp  the shared smart enums (app_utils/smart_enum.hpp), X_wrapper_t::EnumType:
//   zelk::FaultType, ControlMode (uint8_t), SamplingMode, SampleSendMode, mc_hfi_style (uint8_t),
//   dq_decoupling_mode_t, sensor_mode_t, sensor_port_mode, MTPA_mode, e_angle_observer_t,
//   hfi_sample_t, DeprecatedT, ZelkModel, AsyncPacketHandlerVerbosityLevel, MotorType;
//   global CAN_Baudrate, ConnectionType. Packet ids: zelk/packet_id.hpp.
#pragma once

#include <app_utils/smart_enum.hpp>

#include <cstdint>

namespace zelk {

ZELK_SMART_ENUM(FaultType, std::uint8_t,
                NoFault = 0, OverVoltage, UnderVoltage, PowerStage, OverCurrent, BoardOverheat,
                MotorOverheat, Watchdog, Encoder, EEPROMStorage, EEPROMRead, EEPROMWrite,
                MismatchedCurrents, Heartbeat);

ZELK_SMART_ENUM(ControlMode, std::uint8_t,
                None = 0, DutyCycle, Speed, Position, Current, Torque, ActiveBrake, LockBrake,
                Openloop, OpenloopAngle, OpenloopDuty, OpenloopDutyAngle, TrackHFI);

ZELK_SMART_ENUM(SamplingMode, std::int32_t, Off = 0, Immediate, OnStart, OnFault, OnStop, OnEvent);

ZELK_SMART_ENUM(SampleSendMode, std::int32_t, NoSend, ASAP, AtEnd);

ZELK_SMART_ENUM(mc_hfi_style, std::uint8_t,
                HFI_ab, HFI_45deg, HFI_45deg_V0V7, HFI_dqCoupling, HFI_dqCoupling_V0V7);

ZELK_SMART_ENUM(dq_decoupling_mode_t, std::int32_t, DISABLED = 0, CROSS, BEMF, CROSS_BEMF);

ZELK_SMART_ENUM(sensor_mode_t, std::int32_t, SENSORLESS = 0, ENCODER, HFI = 2, HFI_START);

ZELK_SMART_ENUM(sensor_port_mode, std::int32_t, Sensorless = 0, iCMU_SPI, AS5047P_SPI,);

ZELK_SMART_ENUM(MTPA_mode, std::int32_t, OFF, IQ_TARGET, IQ_MEASURED);

ZELK_SMART_ENUM(e_angle_observer_t, std::int32_t, OBSERVER_LR = 0, OBSERVER_L);

ZELK_SMART_ENUM(hfi_sample_t, std::int32_t, _8 = 0, _16, _32);

// The HFI setting in force, 0 to 2 (8 << setting points per electrical revolution): the
// direction table has 32 entries, so a value beyond the list (from a file or a peer) is _32.
constexpr std::int64_t hfi_setting_of(hfi_sample_t samples) noexcept {
  const auto s = static_cast<std::int64_t>(samples);
  return s < 0 || s > 2 ? 2 : s;
}

ZELK_SMART_ENUM(DeprecatedT, std::int32_t, Deprecated);

ZELK_SMART_ENUM(ZelkModel, std::int32_t,
                ZELK_A_125, ZELK_B_125, ZELK_B_250, ZELK_A_450, ZELK_GW, PROTO_G4);

ZELK_SMART_ENUM(AsyncPacketHandlerVerbosityLevel, std::int32_t,
                BASIC, EXTRA, BACKGROUND_THREAD, POLLING_THREAD);

ZELK_SMART_ENUM(MotorType, std::int32_t, MT50, MT60, MT80, MT100);

}  // namespace zelk

ZELK_SMART_ENUM(CAN_Baudrate, std::int32_t, _125K = 0, _250K, _500K, _1M, _2M, _3M, _5M, _8M);

ZELK_SMART_ENUM(ConnectionType, std::int32_t, USB, UART, CAN);
