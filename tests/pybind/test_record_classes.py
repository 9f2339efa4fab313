"""Record classes: registration, item access, text and byte forms, comparison, numpy types."""
import copy
import gc
import math

import numpy as np
import pytest

import _zelk_pybind as z
import _zelk_test_records as t

# class, members, byte form length, size in memory
RECORDS = [
    ("env_state_t", 8, 32, 32),
    ("motor_hw_params_t", 19, 67, 68),
    ("initial_state_t", 3, 12, 12),
    ("initial_sim_state_t", 4, 112, 116),
    ("zelk_mc_conf_t", 129, 484, 612),
    ("feed_state_t", 22, 82, 88),
    ("mc_sample_t", 14, 41, 56),
    ("mc_sample_spec_t", 4, 5, 12),
    ("fault_context_t", 12, 41, 44),
    ("icmu_calib_configuration", 10, 24, 24),
]
NAMES = [r[0] for r in RECORDS]


def cls_of(name):
    return getattr(z, name)


@pytest.mark.parametrize("name,n,serial,itemsize", RECORDS)
def test_sizes_and_layout(name, n, serial, itemsize):
    cls = cls_of(name)
    r = cls()
    assert len(r) == n and len(r.as_dict()) == n and len(cls.__doc__.splitlines()) == n
    assert cls.get_serial_size() == r.get_serial_size() == len(r.serialize()) == serial
    dt = cls.dtype
    assert dt is r.dtype and dt.itemsize == itemsize == t.sizeof(r)
    assert list(dt.names) == list(r.as_dict()) == list(t.member_offsets(r))
    for field, offset in t.member_offsets(r).items():
        assert dt.fields[field][1] == offset, field
    view_cls = getattr(z, name + "_fview")
    assert view_cls.__doc__ == cls.__doc__
    with pytest.raises(TypeError):
        view_cls()
    with pytest.raises(TypeError):
        hash(r)
    assert cls.__hash__ is None


def test_configuration_dtype():
    dt = z.zelk_mc_conf_t.dtype
    covered = set()
    for name in dt.names:
        sub, off = dt.fields[name][:2]
        covered.update(range(off, off + sub.itemsize))
    # storage the member table does not describe stays out of every field
    assert not covered & set(range(120, 124)) and not covered & set(range(304, 352))
    assert dt.fields["_deprecated_60"][1] == 124 and dt.fields["speed_kp"][1] == 352
    icmu, off = dt.fields["icmu_config"][:2]
    assert off == 488 and icmu == z.icmu_calib_configuration.dtype
    name_t, off = dt.fields["zelk_name"][:2]
    assert off == 513 and name_t == np.dtype("S32")
    table, off = z.icmu_calib_configuration.dtype.fields["enc_spo_table"][:2]
    assert off == 9 and table.shape == (15,) and table.base == np.uint8
    assert dt.fields["hfi_flavor"][0] == np.uint8 and dt.fields["hfi_samples"][0] == np.int32
    fs = z.feed_state_t.dtype
    assert fs.fields["fault"][0] == np.int8 and fs.fields["control_mode"][0] == np.uint8
    assert fs.fields["timestamp"][0] == np.uint32
    assert z.mc_sample_t.dtype.fields["e_angle"][0] == np.float32
    sim = z.initial_sim_state_t.dtype
    assert [sim.fields[f][1] for f in sim.names] == [0, 68, 100, 112]
    assert sim.fields["hardware"][0] == z.motor_hw_params_t.dtype


def test_numpy_item_is_taken_as_a_record():
    items = np.zeros(2, dtype=z.zelk_mc_conf_t.dtype)
    items[1]["motor_phase_l"] = 0.5
    item = items[1]
    # wherever a configuration is expected: a property's getter, a comparison, differences
    assert z.zelk_mc_conf_t.motor_phase_l.fget(item) == z.millihenries(0.5)
    conf = z.zelk_mc_conf_t()
    assert conf != item and "motor_phase_l: 0.494 mH vs 0.5 mH\n" in conf.differences(item)
    s = z.initial_sim_state_t()
    hw = np.zeros(1, dtype=z.motor_hw_params_t.dtype)
    hw[0]["gear_ratio"] = -8.0
    s.hardware = hw[0]
    assert s.hardware.gear_ratio == -8.0 and s.hardware.pole_pairs == 0
    c = z.zelk_mc_conf_t()
    icmu = np.zeros(1, dtype=z.icmu_calib_configuration.dtype)
    icmu[0]["enc_spo_base"] = 3
    c["icmu_config"] = icmu[0]
    assert c.icmu_config.enc_spo_base == b"\x03"
    other = np.zeros(1, dtype=z.env_state_t.dtype)[0]
    with pytest.raises(TypeError):
        s.hardware = other


def test_defaults():
    c = z.zelk_mc_conf_t()
    assert c.foc_loop_freq == z.hertz(30000) and str(c.foc_loop_freq) == "30000 Hz"
    assert c.heartbeat_timeout == z.milliseconds(1000) and c.uart_baudrate == 115200
    assert c.can_baudrate == getattr(z.CAN_Baudrate, "1M") and c.can_baudrate.value == 3
    assert c.motor_flux_linkage == z.webers(0.1) and c.pole_pairs == b"\x07"
    assert c.zelk_name == ["\x00"] * 32 and c.icmu_config == z.icmu_calib_configuration()
    assert z.mc_sample_spec_t().send_mode == z.SampleSendMode.ASAP
    assert z.initial_sim_state_t().hardware == z.motor_hw_params_t()
    f = z.feed_state_t()
    assert math.isnan(float(f.speed)) and f != z.feed_state_t() and f != f
    assert len(f.differing_members(f)) == 19 and len(f.non_default_values()) == 19
    assert len(z.fault_context_t().non_default_values()) == 7


@pytest.mark.parametrize("name", NAMES)
def test_item_access_matches_properties(name):
    r = cls_of(name)()
    d = r.as_dict()
    for i, (key, value) in enumerate(d.items()):
        by_index, by_name = r[i], r[key]
        if isinstance(value, float) and math.isnan(value):
            continue
        assert by_index == by_name == getattr(r, key) or (
            hasattr(by_name, "__float__") and math.isnan(float(by_name)))
    assert r[key.encode()] is not None
    # iteration asks for 0, 1, ... and stops at the KeyError that is also an IndexError
    assert len(list(r)) == len(r)


def test_lookup_errors():
    e = z.env_state_t()
    for key in ["", "V_supply", "3", 8]:
        with pytest.raises(KeyError) as err:
            e[key]
        assert err.value.args[0] == f"key '{key}' does not exist"
        assert isinstance(err.value, IndexError)
    with pytest.raises(KeyError, match="129"):
        z.zelk_mc_conf_t()[129] = "anything"
    with pytest.raises(KeyError):
        e["nope"] = object()
    assert e[True] == e["inertia"]
    for bad in [-1, 1.0, None, slice(1)]:
        with pytest.raises(TypeError):
            e[bad]
    with pytest.raises(AttributeError):
        e.not_a_member = 1
    with pytest.raises(TypeError):
        z.feed_state_t(1)


CAST = "Unable to cast Python instance to C++ type (compile in debug mode for details)"

# member of zelk_mc_conf_t, value, expected stored value (or an exception class and text)
CONVERSIONS = [
    ("speed_kp", 0.1, 0.10000000149011612),
    ("speed_kp", 3, 3.0),
    ("speed_kp", "x", TypeError),
    ("hfi_start_samples", 65535, 65535),
    ("hfi_start_samples", True, 1),
    ("hfi_start_samples", 65536, TypeError),
    ("hfi_start_samples", -1, TypeError),
    ("hfi_start_samples", 3.0, TypeError),
    ("filter_max_current", None, False),
    ("filter_max_current", 2, True),
    ("filter_max_current", "yes", TypeError),
    ("pole_pairs", "\xe9", b"\xe9"),
    ("pole_pairs", b"\x08", b"\x08"),
    ("pole_pairs", bytearray(b"\x00"), b"\x00"),
    ("pole_pairs", "\u20ac", (ValueError, "Character code point not in range(0x100)")),
    ("pole_pairs", "", (ValueError, "Cannot convert empty string to a character")),
    ("pole_pairs", None, (ValueError, "Cannot convert None to a character")),
    ("pole_pairs", "ab", (ValueError, "Expected a character, but multi-character string found")),
    ("pole_pairs", 7, TypeError),
    ("dutycycle_max", 0.5, z.dutycycles(0.5)),
    ("dutycycle_max", 1, TypeError),
    ("phase_current_max", 5.0, TypeError),
    ("phase_current_max", z.volts(1), TypeError),
    ("phase_current_max", z.amperes(2.5), z.amperes(2.5)),
    ("hfi_samples", 2, TypeError),
    ("hfi_samples", getattr(z.hfi_sample_t, "8"), getattr(z.hfi_sample_t, "8")),
]


@pytest.mark.parametrize("member,value,expected", CONVERSIONS)
@pytest.mark.parametrize("way", ["property", "item"])
def test_member_conversions(member, value, expected, way):
    c = z.zelk_mc_conf_t()
    before = getattr(c, member)

    def store():
        if way == "property":
            setattr(c, member, value)
        else:
            c[member] = value

    if expected is TypeError:
        # a refused value: the property's overload error, item access's cast error
        with pytest.raises(TypeError if way == "property" else RuntimeError) as err:
            store()
        if way == "item":
            assert str(err.value) == CAST
        assert getattr(c, member) == before
    elif isinstance(expected, tuple):
        with pytest.raises(expected[0]) as err:
            store()
        assert str(err.value) == expected[1]
        assert getattr(c, member) == before
    else:
        store()
        got = getattr(c, member)
        assert got == expected and type(got) is type(expected)
        assert c[member] == expected


def test_none_for_class_members_is_the_cast_error():
    c = z.zelk_mc_conf_t()
    for member in ["phase_current_max", "icmu_config", "hfi_samples"]:
        with pytest.raises(RuntimeError) as err:
            c[member] = None
        assert str(err.value) == CAST
        with pytest.raises(TypeError):
            setattr(c, member, None)
    assert c.phase_current_max == z.amperes(5)


def test_one_byte_members_read_as_one_byte():
    spec = z.mc_sample_spec_t()
    assert spec.decimation == spec["decimation"] == spec.as_dict()["decimation"] == b"\x00"
    spec.decimation = "\xff"
    assert spec["decimation"] == b"\xff" and spec.serialize()[3] == 255


def test_unit_property_is_a_copy_item_access_a_reference():
    c = z.zelk_mc_conf_t()
    ref = c["phase_current_max"]
    prop = c.phase_current_max
    assert prop is not ref and prop is not c.phase_current_max
    prop += z.amperes(1)
    assert c.phase_current_max == z.amperes(5)
    c.phase_current_max += z.amperes(1)
    assert ref == z.amperes(6) and c["phase_current_max"] is ref
    ref += z.amperes(1)
    assert c.phase_current_max == z.amperes(7)
    d = c.as_dict()
    c.speed_kp = 2.0
    c.phase_current_min = z.amperes(-1)
    assert d["speed_kp"] == pytest.approx(0.05) and d["phase_current_min"] == z.amperes(-1)


def test_byte_angles_are_degrees():
    s = z.mc_sample_t()
    s.e_angle = z.degrees(90)
    assert s.e_angle == z.degrees(90) and type(s.e_angle) is z.degrees
    ref = s["e_angle_hfi"]
    s.e_angle_hfi = z.degrees(45)
    assert ref == z.degrees(45) and s.as_dict()["e_angle"] == z.degrees(90)
    s["e_angle_observer"] = z.degrees(10)
    assert s.e_angle_observer == z.degrees(10)
    with pytest.raises(TypeError):
        s.e_angle = 90.0
    with pytest.raises(RuntimeError):
        s["e_angle"] = 90.0
    item = np.zeros(1, dtype=z.mc_sample_t.dtype)[0]
    item["e_angle"] = 180.0
    assert s.differences(item).startswith("e_angle: 90 deg vs 180 deg")


def test_nested_records():
    s = z.initial_sim_state_t()
    hw = s.hardware
    assert s.hardware is hw
    hw.gear_ratio = -8.0
    assert s.hardware.gear_ratio == -8.0 and s["hardware"] is hw
    s["hardware"]["gear_ratio"] = 3
    assert hw.gear_ratio == 3.0
    assert s.differing_members(z.initial_sim_state_t()) == ["hardware"]
    m = z.motor_hw_params_t()
    s.hardware = m
    m.gear_ratio = 5.0
    assert s.hardware.gear_ratio == 1.0
    s.hardware = s.hardware
    assert s.hardware == z.motor_hw_params_t()
    c = z.zelk_mc_conf_t()
    c["icmu_config"]["enc_spo_base"] = "\x05"
    assert c.icmu_config.enc_spo_base == b"\x05"


def test_lifetime_of_objects_referring_into_a_record():
    c = z.zelk_mc_conf_t()
    nested, unit, enum = c.icmu_config, c["phase_current_max"], c["hfi_samples"]
    from_dict = c.as_dict()["motor_phase_l"]
    sim = z.initial_sim_state_t()
    item_nested = sim["physics"]
    del c, sim
    gc.collect()
    # each keeps its record alive: reading and writing here touches live memory
    nested.enc_master_phase = "\x01"
    assert nested.enc_master_phase == b"\x01" and unit == z.amperes(5)
    assert enum.value == 2 and from_dict == z.millihenries(0.494)
    unit += z.amperes(1)
    item_nested.init_temp = z.celsius(30)
    assert item_nested.init_temp == z.celsius(30)
    v = t.make_view(z.feed_state_t(), 0)
    speed = v["speed"]
    del v
    gc.collect()
    assert math.isnan(float(speed))


def test_text_and_byte_forms():
    assert str(z.env_state_t()).splitlines()[0] == "v_supply: 48 V" and str(z.env_state_t()).endswith("\n")
    text = str(z.initial_sim_state_t())
    lines = text.splitlines()
    assert lines[0] == "hardware: " and lines[1] == "  gear_ratio: 1"
    assert "environment: " in lines and "  v_supply: 48 V" in lines and lines[-1] == "had_watchdog_reset: false"
    a = z.feed_state_t()
    a.speed = z.revolutions_per_minute(12)
    a.input_current = z.amperes(2)
    data = a.serialize()
    b = z.feed_state_t()
    assert b.deserialize(data + b"extra") == 82 and str(b) == str(a)
    b = z.feed_state_t()
    b.board_temp = z.celsius(1)
    with pytest.raises(RuntimeError) as err:
        b.deserialize(data[:8])
    assert str(err.value).endswith("input_current: no data left for deserialization of zelk::feed_state_t")
    assert math.isnan(float(b.board_temp)) and math.isnan(float(b.input_current))
    b = z.feed_state_t()
    with pytest.raises(RuntimeError, match="speed: no data left for deserialization of zelk::feed_state_t"):
        b.deserialize(data[:16])
    assert b.input_current == z.amperes(2) and math.isnan(float(b.speed))
    with pytest.raises(RuntimeError) as err:
        z.feed_state_t().deserialize(data[:6])
    assert str(err.value).endswith(
        "mcu_temp: not enough data for deserialization of zelk::feed_state_t required 8 bytes, found 6")
    with pytest.raises(RuntimeError, match="board_temp: no data left"):
        z.feed_state_t().deserialize(b"")
    for bad in [bytearray(data), data.decode("latin-1")]:
        with pytest.raises(TypeError):
            z.feed_state_t().deserialize(bad)
    icmu = z.icmu_calib_configuration()
    assert icmu.deserialize(bytes(range(1, 25))) == 24 and icmu.serialize() == bytes(range(1, 25))
    assert str(icmu).splitlines()[-1] == "enc_spo_table: [" + ", ".join(map(str, range(10, 25))) + "]"


def test_comparisons_and_differences():
    a, b = z.motor_hw_params_t(), z.motor_hw_params_t()
    assert a == b and not a != b and a.differences(b) == "" and a.differing_members(b) == []
    b.gear_ratio = 1.0000001
    assert a != b and a.differing_members(b) == ["gear_ratio"]
    e1, e2 = z.env_state_t(), z.env_state_t()
    e2.v_supply = z.volts(48.000001)
    assert e1 == e2  # unit members compare within single-precision epsilon
    for v1, v2, unit_equal, float_equal in [
        (0.0, 1e-39, True, False),
        (math.inf, math.inf, False, True),
        (0.0, -0.0, True, True),
    ]:
        e1.v_supply, e2.v_supply = z.volts(v1), z.volts(v2)
        assert (e1 == e2) is unit_equal
        a.gear_ratio, b.gear_ratio = v1, v2
        assert (a == b) is float_equal
    e1, e2 = z.env_state_t(), z.env_state_t()
    e2.v_supply = z.volts(24)
    assert e1.differing_members(e2) == ["v_supply"]
    assert e1.differences(e2) == "v_supply: 48 V vs 24 V\n"
    assert (e1 == 5) is False and (e1 != None) is True  # noqa: E711
    with pytest.raises(TypeError):
        e1.differences(None)
    with pytest.raises(TypeError):
        e1.differing_members(z.feed_state_t())


def test_default_queries_take_an_optional_mask():
    e = z.env_state_t()
    assert e.non_default_values() == [] and e.has_all_default_values()
    e.friction = z.newton_meters_per_rpm(1)
    e.mcu_temp = z.celsius(1)
    assert e.non_default_values() == ["friction", "mcu_temp"] and not e.has_all_default_values()
    assert e.non_default_values(1 << 5) == ["mcu_temp"]
    assert e.has_all_default_values(mask=(1 << 5) | (1 << 7))
    assert e.non_default_values((1 << 8) - 1) == [] and e.has_all_default_values((1 << 8) - 1)
    f = z.feed_state_t()
    assert f.non_default_values((1 << 22) - 1) == [] and not f.has_all_default_values()
    for bad in [-1, 1 << 8]:
        with pytest.raises(ValueError):
            e.non_default_values(bad)
    with pytest.raises(TypeError):
        e.has_all_default_values([])
    c = z.zelk_mc_conf_t()
    c.swap_motor_phases = True
    assert c.non_default_values() == ["swap_motor_phases"] and c.has_all_default_values(1 << 128)


def test_deepcopy_and_docs():
    c = z.zelk_mc_conf_t()
    c.icmu_config.enc_spo_base = "\x02"
    d = copy.deepcopy(c)
    assert d == c and d is not c and d.serialize() == c.serialize()
    d.icmu_config.enc_spo_base = "\x03"
    assert c.icmu_config.enc_spo_base == b"\x02"
    memo = {}
    assert c.__deepcopy__(memo) is not c.__deepcopy__(memo) and memo == {}
    for bad in [None, []]:
        with pytest.raises(TypeError):
            c.__deepcopy__(bad)

    class Sub(z.env_state_t):
        pass

    assert type(copy.deepcopy(Sub())) is z.env_state_t
    assert z.env_state_t.__doc__.splitlines()[0] == "v_supply: supply voltage"
    assert z.initial_sim_state_t.__doc__ == "hardware: \nenvironment: \nphysics: \nhad_watchdog_reset: \n"
    assert z.feed_state_t().__doc__ == z.feed_state_t.__doc__
    assert z.env_state_t.v_supply.__doc__ == ""


def test_field_views():
    f = z.feed_state_t()
    f.speed = z.revolutions_per_minute(100)
    stale = (1 << 0) | (1 << 6)  # board_temp, fault
    v = t.make_view(f, stale)
    assert type(v) is z.feed_state_t_fview and len(v) == 20
    assert "board_temp" not in str(v) and str(v).splitlines()[0].startswith("mcu_temp:")
    for key in ["board_temp", "fault", "Speed", ""]:
        with pytest.raises(KeyError, match=f"key '{key}' does not exist"):
            v[key]
        with pytest.raises(KeyError):
            v[key] = 1.0
    speed = v["speed"]
    v["speed"] = z.revolutions_per_minute(5)
    assert speed == z.revolutions_per_minute(5) and v[b"speed"] == speed
    obj = v.object()
    assert type(obj) is z.feed_state_t and obj.speed == z.revolutions_per_minute(5)
    assert obj is not v.object()
    obj.speed = z.revolutions_per_minute(7)
    assert v["speed"] == z.revolutions_per_minute(5)
    with pytest.raises(RuntimeError):
        v["speed"] = 3.0
    v.extra = 1
    assert v.extra == 1
    full = t.make_view(z.zelk_mc_conf_t(), 0)
    assert len(full) == 129 and str(full) == str(full.object())
    empty = t.make_view(z.icmu_calib_configuration(), (1 << 10) - 1)
    assert len(empty) == 0 and str(empty) == "" and empty.object() == z.icmu_calib_configuration()
    with pytest.raises(KeyError):
        empty["enc_spo_base"]
    assert "return the number of populated (non-stale) fields" in z.feed_state_t_fview.__len__.__doc__


@pytest.mark.parametrize("cls", [z.env_state_t, z.zelk_mc_conf_t, z.feed_state_t_fview,
                                 z.icmu_calib_configuration_fview])
def test_objects_made_without_init(cls):
    o = cls.__new__(cls)
    calls = [str, lambda o: o[0], lambda o: o["speed"], copy.deepcopy, lambda o: o.as_dict(),
             lambda o: o.object(), lambda o: o.serialize(), lambda o: o.differences(o)]
    for call in calls:
        with pytest.raises((TypeError, AttributeError)):
            call(o)
    if not cls.__name__.endswith("_fview"):
        # pybind11 gives the typed property paths a value of its own: a default record
        assert o.get_serial_size() == cls.get_serial_size()
        first = next(iter(cls.dtype.names))
        assert getattr(o, first) == getattr(cls(), first)
