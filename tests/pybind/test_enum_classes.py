"""Enum classes of the module: members in list order, strict comparison, byte-valued ids."""
import operator
import pickle

import pytest

import _zelk_pybind as z

PACKET_IDS = [
    ("ScanBus", 0), ("JumpToBootloader", 1), ("EraseNewApp", 2), ("WriteNewAppData", 3),
    ("BootloaderInstall", 4), ("SetZelkConf", 13), ("GetZelkConf", 14), ("GetZelkConfDefault", 15),
    ("CollectSamples", 19), ("FaultFeed", 20), ("AsciiProtocol", 21), ("GetVersion", 230),
    ("SetDutyCycle", 231), ("SetSpeed", 232), ("Release", 233), ("SetLockBrake", 234),
    ("GetState", 235), ("SetSpeedPID", 236), ("GetSpeedPID", 237), ("HeartbeatPulse", 238),
    ("Reboot", 239), ("GatewayWrap", 34), ("SetPosition", 240), ("SetCurrent", 241),
    ("SetTorque", 242), ("ConfigureStateUpload", 243), ("InitSession", 244), ("ClearConf", 245),
    ("SetMaxCurrent", 246), ("GetMaxCurrent", 247), ("IcmuRawData", 248),
    ("IcmuCalibrationData", 249), ("SetMaxBrakeCurrent", 250), ("SetPositionZero", 251),
    ("PullSingleParam", 252), ("PushSingleParam", 253), ("PlotConfig", 75), ("PlotData", 76),
    ("CanBaudrate", 5),
]

INT_ENUMS = {
    "ConnectionType": ["USB", "UART", "CAN"],
    "ZelkModel": ["ZELK_A_125", "ZELK_B_125", "ZELK_B_250", "ZELK_A_450", "ZELK_GW", "PROTO_G4"],
    "AsyncPacketHandlerVerbosityLevel": ["BASIC", "EXTRA", "BACKGROUND_THREAD", "POLLING_THREAD"],
    "FaultType": ["NoFault", "OverVoltage", "UnderVoltage", "PowerStage", "OverCurrent",
                  "BoardOverheat", "MotorOverheat", "Watchdog", "Encoder", "EEPROMStorage",
                  "EEPROMRead", "EEPROMWrite", "MismatchedCurrents", "Heartbeat"],
}


@pytest.mark.parametrize("name", INT_ENUMS)
def test_int_enums_members_in_list_order(name):
    cls = getattr(z, name)
    assert list(cls.__members__) == INT_ENUMS[name]
    for value, member in enumerate(INT_ENUMS[name]):
        m = getattr(cls, member)
        assert m.value == value and int(m) == value and cls(value) == m


def test_connection_type_surface():
    C = z.ConnectionType
    assert C.UART.value == 1 and int(C.CAN) == 2
    assert str(C.USB) == "ConnectionType.USB"
    assert repr(C.USB) == "<ConnectionType.USB: 0>"
    assert C.__doc__ == "Members:\n\n  USB\n\n  UART\n\n  CAN"
    assert C(1) == C.UART and C.UART != 1 and not (C.UART == 1)
    assert C(7).name == "???" and str(C(7)) == "ConnectionType.???"
    assert hash(C.CAN) == hash(2)
    assert pickle.loads(pickle.dumps(C.CAN)) == C.CAN
    with pytest.raises(TypeError):
        C(1.5)


def test_fault_type_is_signed():
    assert z.FaultType.Heartbeat.value == 13
    assert z.FaultType(-1).value == -1
    with pytest.raises(TypeError):
        z.FaultType(128)


def test_packet_ids_in_list_order():
    P = z.ZelkPacketID
    assert [(n, int(m)) for n, m in P.__members__.items()] == PACKET_IDS
    names = list(P.__members__)
    assert names[names.index("Reboot") + 1] == "GatewayWrap" and names[-1] == "CanBaudrate"


@pytest.mark.parametrize(
    "member, code", [(z.ZelkPacketID.GetState, 235), (z.BootKey.update_app, 2),
                     (z.BootKey.system_bootloader, 1)])
def test_byte_enums_give_bytes_as_value_and_ints_as_code(member, code):
    cls = type(member)
    assert member.value == bytes([code])
    assert int(member) == code and operator.index(member) == code
    assert hash(member) == hash(code)
    assert str(member) == f"{cls.__name__}.{member.name}"
    assert repr(member) == f"<{cls.__name__}.{member.name}: {code}>"
    assert cls(chr(code)) == member and cls(bytes([code])) == member
    assert member != code and member != bytes([code])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(member, protocol)) == member
    assert {member: 1}[cls(chr(code))] == 1


def test_boot_key():
    B = z.BootKey
    assert list(B.__members__) == ["system_bootloader", "update_app"]
    assert B("\x02") == B.update_app
    assert B.update_app.value == b"\x02"
    assert B("\xff").value == b"\xff" and B("\xff").name == "???"


@pytest.mark.parametrize(
    "arg, message",
    [("ab", "Expected a character, but multi-character string found"),
     ("", "Cannot convert empty string to a character"),
     ("\u0100", "Character code point not in range(0x100)")])
def test_byte_enums_refuse_what_is_no_character(arg, message):
    for cls in (z.BootKey, z.ZelkPacketID):
        with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
            cls(arg)
