"""Durations from Python: every call that takes one takes seconds as a float or an int, a
datetime.timedelta (but a clock's sleep_for and a timeout_sec) or a time unit object
(converted by its unit), each counting in its own unit; anything else, any other unit object
included, is refused with pybind11's TypeError listing the call's signatures."""
import datetime
import math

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
