"""Enum and array classes of record members, and the actuator name functions."""
import pytest

import _zelk_pybind as z

ENUMS = {
    "hfi_sample_t": ["8", "16", "32"],
    "CAN_Baudrate": ["125K", "250K", "500K", "1M", "2M", "3M", "5M", "8M"],
    "e_angle_observer_t": ["OBSERVER_LR", "OBSERVER_L"],
    "MTPA_mode": ["OFF", "IQ_TARGET", "IQ_MEASURED"],
    "mc_hfi_style": ["HFI_ab", "HFI_45deg", "HFI_45deg_V0V7", "HFI_dqCoupling", "HFI_dqCoupling_V0V7"],
    "sensor_port_mode": ["Sensorless", "iCMU_SPI", "AS5047P_SPI"],
    "dq_decoupling_mode_t": ["DISABLED", "CROSS", "BEMF", "CROSS_BEMF"],
    "sensor_mode_t": ["SENSORLESS", "ENCODER", "HFI", "HFI_START"],
    "DeprecatedT": ["Deprecated"],
    "SampleSendMode": ["NoSend", "ASAP", "AtEnd"],
    "SamplingMode": ["Off", "Immediate", "OnStart", "OnFault", "OnStop", "OnEvent"],
    "ControlMode": ["None", "DutyCycle", "Speed", "Position", "Current", "Torque", "ActiveBrake",
                    "LockBrake", "Openloop", "OpenloopAngle", "OpenloopDuty", "OpenloopDutyAngle",
                    "TrackHFI"],
    "FaultType": ["NoFault", "OverVoltage", "UnderVoltage", "PowerStage", "OverCurrent",
                  "BoardOverheat", "MotorOverheat", "Watchdog", "Encoder", "EEPROMStorage",
                  "EEPROMRead", "EEPROMWrite", "MismatchedCurrents", "Heartbeat"],
}


@pytest.mark.parametrize("name,values", sorted(ENUMS.items()))
def test_enum_classes(name, values):
    cls = getattr(z, name)
    assert list(cls.__members__) == values
    assert [m.value for m in cls.__members__.values()] == list(range(len(values)))
    assert cls.__doc__ == "Members:" + "".join("\n\n  " + v for v in values)
    last = getattr(cls, values[-1])
    assert cls(len(values) - 1) == last and int(last) == len(values) - 1
    assert str(last) == f"{name}.{values[-1]}" and repr(last) == f"<{name}.{values[-1]}: {len(values) - 1}>"
    assert (last == len(values) - 1) is False and (last != len(values) - 1) is True
    assert values[-1] not in vars(z)  # values are not exported into the module


def test_enum_values_and_ranges():
    h16 = getattr(z.hfi_sample_t, "16")
    assert h16.value == 1 and str(h16) == "hfi_sample_t.16" and repr(h16) == "<hfi_sample_t.16: 1>"
    assert repr(z.hfi_sample_t(7)) == "<hfi_sample_t.???: 7>"
    assert getattr(z.ControlMode, "None").value == 0 and hash(z.ControlMode.Speed) == 2
    assert z.FaultType(13).name == "Heartbeat" and z.FaultType(-1).name == "???"
    for bad in [128, -129, 1.0]:
        with pytest.raises(TypeError):
            z.FaultType(bad)
    with pytest.raises(TypeError):
        z.ControlMode(256)
    assert (z.FaultType.NoFault == 0) is False and (z.FaultType.NoFault != 0) is True
    assert z.FaultType.NoFault != z.ControlMode(0)
    with pytest.raises(TypeError):
        z.FaultType.NoFault < z.FaultType.Heartbeat


def test_enum_members():
    c = z.zelk_mc_conf_t()
    got = c.hfi_samples
    c.hfi_samples = getattr(z.hfi_sample_t, "16")
    assert got.value == 1 and c.hfi_samples is got
    c.hfi_samples = getattr(z.hfi_sample_t, "8")
    assert "hfi_samples: 8\n" in str(c)
    with pytest.raises(TypeError):
        c.hfi_samples = z.CAN_Baudrate(0)
    with pytest.raises(RuntimeError):
        c["can_baudrate"] = z.hfi_sample_t(0)
    spec = z.mc_sample_spec_t()
    spec.send_mode = z.SampleSendMode(5)
    assert "send_mode: <INVALID ENUM VALUE>" in str(spec)
    f = z.fault_context_t()
    f.fault = z.FaultType(-1)
    assert f.fault.value == -1 and f.serialize()[0] == 255 and "fault: <INVALID ENUM VALUE>" in str(f)
    f.deserialize(bytes([200]) + f.serialize()[1:])
    assert f.fault.value == -56


NAME = "actuator-Ä-" + "x" * 19  # 32 bytes in UTF-8


def test_name_member():
    c = z.zelk_mc_conf_t()
    assert c.zelk_name == ["\0"] * 32 and c.zelk_name is not c.zelk_name
    c.zelk_name = "abcdefghijklmnopqrstuvwxyz012345"
    assert z.zelk_name_to_string(c.zelk_name) == "abcdefghijklmnopqrstuvwxyz012345"
    before = c.zelk_name
    for bad in ["a" * 31, "a" * 33, b"a" * 32, [7] * 32, {}, 5]:
        with pytest.raises(TypeError):
            c.zelk_name = bad
        with pytest.raises(RuntimeError):
            c["zelk_name"] = bad
    fifth_bad = list("ABCD") + ["xy"] + ["\0"] * 27
    with pytest.raises(ValueError, match="Expected a character, but multi-character string found"):
        c.zelk_name = fifth_bad
    assert c.zelk_name == before
    c.zelk_name = ["\xe9"] + ["\0"] * 31
    assert c.zelk_name[0] == "\xe9" and c["zelk_name"][0] == "\xe9"
    for item, message in [("\u0100", "Character code point not in range(0x100)"),
                          (None, "Cannot convert None to a character"),
                          ("", "Cannot convert empty string to a character")]:
        with pytest.raises(ValueError) as err:
            c.zelk_name = [item] * 32
        assert str(err.value) == message
    assert z.zelk_mc_conf_t.dtype.fields["zelk_name"][1] == 513


def test_name_functions():
    for text in ["", "a", NAME, "x" * 32]:
        lst = z.string_to_zelk_name(text)
        assert len(lst) == 32 and all(len(ch) == 1 for ch in lst)
        c = z.zelk_mc_conf_t()
        c.zelk_name = lst
        assert z.zelk_name_to_string(c.zelk_name) == text
    assert z.string_to_zelk_name(b"ab")[:3] == ["a", "b", "\0"]
    assert z.string_to_zelk_name(bytearray(b"ab"))[:2] == ["a", "b"]
    with pytest.raises(RuntimeError) as err:
        z.string_to_zelk_name("x" * 33)
    assert str(err.value).endswith("string size must be smaller than 32")
    with pytest.raises(TypeError):
        z.string_to_zelk_name(5)
    with pytest.raises(TypeError):
        z.zelk_name_to_string(["a"] * 31)
    with pytest.raises(UnicodeDecodeError):
        z.zelk_name_to_string(["\xff"] + ["\0"] * 31)


def test_array_classes():
    name_cls = getattr(z, "std::array<char, 32ul>")
    table_cls = getattr(z, "std::array<unsigned char, 15ul>")
    n = name_cls()
    # an instance is taken as the bytes it holds, without going through its own methods
    assert len(n) == 32 and str(n) == "" and n == ["\0"] * 32 and n[-1] == "\0"
    tb = table_cls()
    assert str(tb) == "[" + ", ".join(["0"] * 15) + "]" and tb[0] == b"\0"
    c = z.zelk_mc_conf_t()
    c.zelk_name = n
    c.icmu_config.enc_spo_table = tb
    assert c.icmu_config.enc_spo_table == [b"\0"] * 15
    lst = list("abc") + ["\0"] * 29
    assert name_cls.__str__(lst) == "abc" and name_cls.__getitem__(lst, -32) == "a"
    assert name_cls.__setitem__(lst, 0, "z") is None and lst[0] == "a"
    for i in [32, -33]:
        with pytest.raises(IndexError):
            name_cls.__getitem__(lst, i)
    with pytest.raises(ValueError):
        name_cls.__setitem__(lst, 99, "zz")
    after_nul = list("abc") + ["\0", "x"] + ["\0"] * 27
    assert name_cls.__eq__(lst, after_nul) is False and name_cls.__ne__(lst, after_nul) is True
    assert name_cls.__eq__(lst, 5) is NotImplemented
    with pytest.raises(TypeError):
        name_cls.__len__(lst[:31])
    with pytest.raises(TypeError):
        c.icmu_config.enc_spo_table = [1] * 15
    table = c.icmu_config.enc_spo_table
    c.icmu_config.enc_spo_table = table
    assert c.icmu_config == z.icmu_calib_configuration()


def test_enum_made_without_init_reads_zero():
    o = z.FaultType.__new__(z.FaultType)
    assert int(o) == 0 and o.name == "NoFault"
