"""Small value classes: version texts, port records, link counters, the wall clock."""
import math
import time

import pytest

import _zelk_pybind as z
import _zelk_test_module as t

PARTS = ["app_full", "compiler", "compile_timestamp", "git_info", "name"]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("zelk_mc-1.4.2-stm32g4|gcc 12|Nov 17 2023:07:02:07|abc123 main v1|Zelk#1|UID42",
         ["zelk_mc-1.4.2-stm32g4", "gcc 12", "Nov 17 2023:07:02:07", "abc123 main v1", "Zelk#1",
          "zelk_mc", "1.4.2", "stm32g4"]),
        # The last field goes: it is a device's unique id.
        ("zelkpy-2023.3.0-linux|Nov 17 2023:07:02:07|rev br ",
         ["zelkpy-2023.3.0-linux", "Nov 17 2023:07:02:07", "", "", "", "zelkpy", "2023.3.0",
          "linux"]),
        ("gateway-2.0-x86-64", ["gateway-2.0-x86-64", "", "", "", "", "gateway", "2.0", "x86-64"]),
    ],
)
def test_version_info_parts(text, expected):
    v = z.version_info_t(text)
    got = [getattr(v, part)() for part in PARTS + ["app_type", "app_version", "app_arch"]]
    assert got == expected


@pytest.mark.parametrize("text", ["", "zelk-1.2", "a|b-c-d"])
def test_version_info_refuses_bad_identity(text):
    with pytest.raises(RuntimeError, match="bad version format:"):
        z.version_info_t(text)


def test_version_info_argument_type():
    with pytest.raises(TypeError):
        z.version_info_t(5)


@pytest.mark.parametrize("name", ["PortInfo", "rx_tx_stats_t", "TimeSource"])
def test_no_constructor(name):
    with pytest.raises(TypeError, match=f"^_zelk_pybind.{name}: No constructor defined!$"):
        getattr(z, name)()


def test_port_info():
    p = t.make_port_info("/dev/ttyACM0", "Zelk gateway", "USB VID:PID=0483:5740 SNR=1")
    assert type(p) is z.PortInfo
    assert (p.name, p.description, p.hardware_id) == (
        "/dev/ttyACM0", "Zelk gateway", "USB VID:PID=0483:5740 SNR=1")
    with pytest.raises(AttributeError):
        p.name = "x"


def test_rx_tx_stats():
    s = t.make_stats()
    assert type(s) is z.rx_tx_stats_t
    assert (s.rx_max_write_pos, getattr(s, "num_resets_on_timeout:"), s.num_out_of_space,
            s.num_tx_packets, s.num_rx_packets, s.invalid_count) == (1, 2, 3, 4, 5, 6)
    assert s.num_resets_on_timeout == 2
    setattr(s, "num_resets_on_timeout:", 2**64 - 1)
    assert s.num_resets_on_timeout == 2**64 - 1
    for bad in (-1, 2**64, 1.5):
        with pytest.raises(TypeError):
            s.invalid_count = bad
    assert s.invalid_count == 6


def test_time_source_sleeps():
    clock = t.make_time_source()
    assert type(clock) is z.TimeSource
    clock.sleep_for(0.0000004)  # zero microseconds: returns at once
    start = time.monotonic()
    clock.sleep_for(1.5)
    assert time.monotonic() - start >= 1.5


@pytest.mark.parametrize("seconds", [1e10, 2147.49, -2147.49, math.inf, -math.inf, math.nan, 1e300])
def test_time_source_refuses_seconds_beyond_32_bit_microseconds(seconds):
    clock = t.make_time_source()
    start = time.monotonic()
    with pytest.raises(ValueError, match="seconds out of range"):
        clock.sleep_for(seconds)
    assert time.monotonic() - start < 60


@pytest.mark.parametrize("call, seconds, text", [
    (lambda s: t.make_time_source().sleep_for(s), 3000.0,
     "seconds out of range: 3000 (this call takes at most 2147 s, a 32-bit count of microseconds"),
    (lambda s: z.ZelkMCSim("r", z.ZelkModel.ZELK_A_450).sleep_for(s), -3000.0,
     "seconds out of range: -3000 (this call takes at most 2147 s, a 32-bit count of microseconds"),
    (lambda s: z.ZelkSerialHub().send_ascii_command("x", s), 3000000.0,
     "seconds out of range: 3000000 (this call takes at most 2147483 s, a 32-bit count of milliseconds"),
])
def test_seconds_beyond_a_call_name_its_range(call, seconds, text):
    """The refusal says how long the call can wait, so that a script splits a longer wait."""
    with pytest.raises(ValueError) as e:
        call(seconds)
    assert str(e.value).startswith(text), str(e.value)


def test_time_source_argument_type():
    with pytest.raises(TypeError):
        t.make_time_source().sleep_for("1")
