"""Durations from Python: every call that takes one takes seconds as a number (float, int,
numpy number, Fraction, Decimal, bool), a datetime.timedelta (but a clock's sleep_for and a
timeout_sec) or a time unit object (converted by its unit), each counting in its own unit; an
enum member is refused with a TypeError naming it, anything else, any other unit
object included, with pybind11's TypeError listing the call's signatures."""
import datetime
import decimal
import enum
import fractions
import math
import re

import numpy
import pytest

import _zelk_pybind as z
import _zelk_test_module as t

MS = datetime.timedelta(milliseconds=1)
NO_DURATIONS = [z.amperes(2), z.hertz(3), z.scalar_t(1), z.degrees(1), z.revolutions_per_minute(5)]


@pytest.fixture
def bench():
    """A gateway and an actuator in simulated time, a hub and a client on node 2."""
    z.register_mock_device("durations=ZELK_GW:gw+ZELK_A_450:a1", track_real_time=False)
    hub = z.ZelkSerialHub("durations")
    assert hub.connect()
    client = z.ZelkClientCpp(hub, 2)
    assert client.connect()
    yield hub, client
    hub.disconnect(True)
    z.unregister_mock_device("durations")


def clocks(bench):
    """The clock calls: the hub's clock (the gateway's simulation) and the actuator's."""
    hub, _ = bench
    gw = hub.get_time_source()
    a1 = z.get_mock_device("durations").sim_instance.mock_mc_sims[0]
    return {"hub clock sleep_for": (gw, gw.sleep_for), "sim_sleep_for": (gw, gw.sim_sleep_for),
            "actuator sleep_for": (a1, a1.sleep_for)}


def advance(clock, call, duration):
    start = clock.simulated_time()
    call(duration)
    return clock.simulated_time() - start


SECONDS = [
    (z.milliseconds(50), 50 * MS),
    (z.microseconds(300), datetime.timedelta(microseconds=300)),
    (z.seconds(0.25), 250 * MS),
    (1, datetime.timedelta(seconds=1)),
    (0.125, 125 * MS),
]


@pytest.mark.parametrize("which, duration, expected", [
    *((which, d, e) for which in ["hub clock sleep_for", "sim_sleep_for", "actuator sleep_for"] for d, e in SECONDS),
    ("sim_sleep_for", datetime.timedelta(milliseconds=70), 70 * MS),  # a clock's sleep_for takes none
])
def test_a_clock_sleeps_what_the_duration_says(bench, which, duration, expected):
    clock, call = clocks(bench)[which]
    took = advance(clock, call, duration)
    # An actuator's sleep starts where its thread stands on the linked clocks.
    assert abs(took - expected) < MS, (which, duration, took)


@pytest.mark.parametrize("bad", NO_DURATIONS, ids=lambda u: type(u).__name__)
def test_other_units_are_refused_with_the_signatures(bench, bad):
    hub, client = bench
    gw, _ = clocks(bench)["hub clock sleep_for"]
    calls = [*(call for _, call in clocks(bench).values()),
             lambda d: t.make_time_source().sleep_for(d),
             gw.run_for_time, gw.wait_time,
             lambda d: client.stop(d), lambda d: client.command_speed(z.revolutions_per_minute(0), d),
             lambda d: client.send_ascii_command("help", d), lambda d: hub.send_ascii_command("help", d),
             lambda d: hub.wait_until_connected(d, 0.1), lambda d: hub.activate_state_polling(d)]
    start = gw.simulated_time()
    for call in calls:
        with pytest.raises(TypeError, match=r"^\w+\(\): incompatible function arguments\. The following argument "
                                            r"types are supported:\n    1\. \(self: _zelk_pybind\.\w+, "):
            call(bad)
    assert gw.simulated_time() - start < MS, "nothing ran"


# The calls that take plain seconds (or a time unit) and no timedelta: the name and the
# signature that pybind11's refusal lists.
SLEEP = ("sleep_for", r"\(self: _zelk_pybind\.\w+, arg0: float\) -> None")
ASCII = ("send_ascii_command", r"\(self: _zelk_pybind\.\w+, text: str, timeout_sec: float = -1\) -> list\[str\]")
SECONDS_ONLY = {"hub clock sleep_for": SLEEP, "actuator sleep_for": SLEEP, "wall clock sleep_for": SLEEP,
                "hub send_ascii_command": ASCII, "client send_ascii_command": ASCII}


@pytest.mark.parametrize("bad", [datetime.timedelta(milliseconds=5), datetime.timedelta(0),
                                 datetime.timedelta(days=25), "1", None])
@pytest.mark.parametrize("which", SECONDS_ONLY)
def test_a_clock_sleep_and_a_timeout_sec_take_seconds_or_a_time_unit_only(bench, which, bad):
    hub, client = bench
    calls = {name: call for name, (_, call) in clocks(bench).items()}
    calls["wall clock sleep_for"] = t.make_time_source().sleep_for
    calls["hub send_ascii_command"] = lambda d: hub.send_ascii_command("help", d)
    calls["client send_ascii_command"] = lambda d: client.send_ascii_command("help", d)
    gw, _ = clocks(bench)["hub clock sleep_for"]
    start = gw.simulated_time()
    name, signature = SECONDS_ONLY[which]
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments\. The following argument "
                                        rf"types are supported:\n    1\. {signature}\n"):
        calls[which](bad)
    assert gw.simulated_time() - start < MS, "nothing ran"


class Colour(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 2


class Flags(enum.IntFlag):
    A = 1


class Half(float, enum.Enum):
    HALF = 0.5


# Ints (or floats) to Python, never seconds: a fault type or a model where a time-out goes.
NO_DURATION_VALUES = [z.FaultType.Heartbeat, z.ZelkModel.ZELK_GW, z.ConnectionType.CAN, getattr(z.CAN_Baudrate, "1M"),
                      Level.HIGH, Flags.A, Half.HALF, Colour.RED]


def every_duration_call(bench):
    """Each call that takes a duration, with the duration as its one free argument."""
    hub, client = bench
    gw = hub.get_time_source()
    a1 = z.get_mock_device("durations").sim_instance.mock_mc_sims[0]
    return {
        "hub clock sleep_for": gw.sleep_for,
        "actuator sleep_for": a1.sleep_for,
        "wall clock sleep_for": t.make_time_source().sleep_for,
        "sim_sleep_for": gw.sim_sleep_for,
        "run_for_time": gw.run_for_time,
        "wait_time": gw.wait_time,
        "client stop": client.stop,
        "client command_speed": lambda d: client.command_speed(z.revolutions_per_minute(300), d),
        "client set_torque": lambda d: client.set_torque(z.newton_meters(0.1), d),
        "client release_motor": client.release_motor,
        "client run_encoder_offset_detection": lambda d: client.run_encoder_offset_detection(timeout=d),
        "client send_ascii_command": lambda d: client.send_ascii_command("stop", d),
        "hub send_ascii_command": lambda d: hub.send_ascii_command("stop", d),
        "hub activate_state_polling": hub.activate_state_polling,
        "hub set_auto_connect": lambda d: hub.set_auto_connect(True, d),
        "hub wait_until_connected period": lambda d: hub.wait_until_connected(d, 0.1),
        "hub wait_until_connected timeout": lambda d: hub.wait_until_connected(0.01, d),
    }


@pytest.mark.parametrize("bad", NO_DURATION_VALUES, ids=repr)
def test_an_enum_member_is_no_duration_and_nothing_is_done(bench, bad):
    hub, _ = bench
    gw = hub.get_time_source()
    start, sent, paused = gw.simulated_time(), hub.get_rx_tx_stats().num_tx_packets, gw.is_paused()
    for name, call in every_duration_call(bench).items():
        with pytest.raises(TypeError) as raised:
            call(bad)
        assert re.fullmatch(rf"a duration is a number of seconds(, a datetime\.timedelta)? or a time unit object, "
                            rf"not an enum member: {re.escape(repr(bad))}", str(raised.value)), (name, str(raised.value))
    assert gw.simulated_time() == start, "nothing ran"
    assert hub.get_rx_tx_stats().num_tx_packets == sent, "nothing was sent"
    assert not hub.has_state_polling()
    assert gw.is_paused() == paused


# Seconds in every form a number comes in (0.125 s is exact in single precision too), and the
# other two forms; the clocks' sleep_for and a timeout_sec take no timedelta.
EIGHTH = datetime.timedelta(milliseconds=125)
SECOND = datetime.timedelta(seconds=1)
EVERY_FORM = [(0.125, EIGHTH), (numpy.float32(0.125), EIGHTH), (numpy.float64(0.125), EIGHTH),
              (numpy.float16(0.125), EIGHTH), (fractions.Fraction(1, 8), EIGHTH), (decimal.Decimal("0.125"), EIGHTH),
              (1, SECOND), (numpy.int64(1), SECOND), (numpy.uint8(1), SECOND), (True, SECOND),
              (datetime.timedelta(milliseconds=125), EIGHTH), (z.milliseconds(125), EIGHTH)]


@pytest.mark.parametrize("duration, expected", EVERY_FORM, ids=[repr(d) for d, _ in EVERY_FORM])
def test_every_number_is_seconds_and_every_call_takes_it(bench, duration, expected):
    hub, client = bench
    calls = every_duration_call(bench)
    gw, a1 = hub.get_time_source(), z.get_mock_device("durations").sim_instance.mock_mc_sims[0]
    seconds_only = not isinstance(duration, datetime.timedelta)
    clocks = [("hub clock sleep_for", gw), ("actuator sleep_for", a1)] if seconds_only else []
    for name, clock in [*clocks, ("sim_sleep_for", gw), ("run_for_time", gw)]:
        took = advance(clock, calls[name], duration)
        assert expected <= took < expected + MS, (name, took)
    calls["wait_time"](duration)  # the bench paused by run_for_time runs on
    assert not gw.is_paused()
    assert client.stop(duration)
    assert client.command_speed(z.revolutions_per_minute(0), duration)
    assert client.release_motor(duration)
    hub.set_auto_connect(False, duration)
    assert hub.wait_until_connected(duration, duration)
    hub.activate_state_polling(duration)
    assert hub.has_state_polling()
    hub.deactivate_state_polling()
    if seconds_only:
        assert isinstance(hub.send_ascii_command("stop", duration), list)
        assert isinstance(client.send_ascii_command("stop", duration), list)


def test_an_int_is_seconds_wherever_a_float_is(bench):
    hub, client = bench
    assert client.command_speed(z.revolutions_per_minute(300), 1)
    assert client.stop(1)
    assert client.send_ascii_command("help", 1)
    assert hub.send_ascii_command("help", 0) == []
    assert hub.wait_until_connected(0, 1)
    hub.activate_state_polling(1)
    hub.deactivate_state_polling()
    hub.set_auto_connect(False, 2)


def test_a_simulation_runs_for_what_the_duration_says():
    sim = z.ZelkMCSim("d", z.ZelkModel.ZELK_A_450)
    sim.set_track_real_time(False)
    sim.run_until_init_done()
    for duration, expected in [(z.milliseconds(20), 20 * MS), (1, datetime.timedelta(seconds=1)),
                               (datetime.timedelta(milliseconds=3), 3 * MS)]:
        took = advance(sim, sim.run_for_time, duration)
        assert expected <= took < expected + MS, (duration, took)
    sim.wait_time(z.microseconds(100))
    assert not sim.is_paused()


def test_the_wall_clock_takes_seconds_and_time_units():
    clock = t.make_time_source()
    for d in (0, 0.0, z.milliseconds(0.0004), z.microseconds(0.4)):
        clock.sleep_for(d)


def timeout_sec(d):
    return z.ZelkSerialHub().send_ascii_command("help", d)


@pytest.mark.parametrize("call, bad, text", [
    (None, math.nan, "seconds out of range: nan"),
    (None, 2148, "seconds out of range: 2148 (this call takes at most 2147 s"),
    (None, 2**70, "seconds out of range: inf (this call takes at most 2147 s"),
    (None, z.seconds(2148), "duration out of range: 2148 s (this call takes at most 2147 s"),
    (timeout_sec, 25 * 86400, "seconds out of range: 2160000 (this call takes at most 2147483 s"),
])
def test_a_32_bit_count_names_its_range_whatever_the_form(call, bad, text):
    with pytest.raises(ValueError) as e:
        (call or t.make_time_source().sleep_for)(bad)
    assert str(e.value).startswith(text), str(e.value)


@pytest.mark.parametrize("bad", [math.inf, 2**70, z.seconds(math.inf), z.milliseconds(-1e30)])
def test_a_64_bit_count_refuses_what_does_not_fit(bad):
    with pytest.raises(ValueError, match="duration out of range"):
        z.ZelkSerialHub().wait_until_connected(bad, 0.01)
    with pytest.raises(ValueError, match="duration out of range"):
        z.ZelkMCSim("d", z.ZelkModel.ZELK_A_450).run_for_time(bad)
    with pytest.raises(ValueError, match="duration out of range"):
        z.ZelkMCSim("d", z.ZelkModel.ZELK_A_450).run_for_time(datetime.timedelta.max)  # 2^63 us and more
