"""The gateway hub and actuator client classes on a simulated bench: a gateway with two
actuators behind a mock port, in simulated time."""
import datetime
import gc
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _zelk_pybind as z
from sim_calls import again

PORT = "bench_hc"
SPEC = f"{PORT}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2"
NODE_ERROR = "node id must be in \\[0, 255\\]"


SOLO = "solo_hc"


def connected(obj):
    assert again(obj.connect)
    return obj


@pytest.fixture
def bench():
    z.register_mock_device(SPEC, track_real_time=False)
    yield PORT
    z.clear_mock_devices()


@pytest.fixture
def hub(bench):
    h = connected(z.ZelkSerialHub(bench))
    yield h
    h.disconnect(True)


@pytest.fixture
def client(hub):
    c = connected(z.ZelkClientCpp(hub, 2))
    yield c
    c.disconnect(True)


@pytest.fixture
def solo_port():
    """A lone actuator on its own port: no CAN bus between host and samples."""
    z.register_mock_device(f"{SOLO}=ZELK_A_450:s1", track_real_time=False)
    yield SOLO
    z.clear_mock_devices()


@pytest.fixture
def solo(solo_port):
    c = connected(z.ZelkClientCpp(connected(z.ZelkSerialHub(solo_port))))
    yield c
    c.get_zelk_hub().disconnect(True)


# ---------------------------------------------------------------- construction, no device

def test_client_without_arguments_has_its_own_hub():
    c = z.ZelkClientCpp()
    assert c.get_node_id() == b"\xff"
    assert not c.is_zelk_id_assigned()
    hub = c.get_zelk_hub()
    assert isinstance(hub, z.ZelkSerialHub) and hub.get_port_name() == ""
    assert c.get_zelk_hub() is hub


@pytest.mark.parametrize("args, node", [
    (("hub", 3), b"\x03"),
    (("hub", "\x03"), b"\x03"),
    (("hub", b"\x03"), b"\x03"),
    (("hub", "\xff"), b"\xff"),
    (("hub",), b"\xff"),
    ((None,), b"\xff"),
    ((None, 7), b"\x07"),
    ((7,), b"\x07"),
    ((0,), b"\x00"),
    ((255,), b"\xff"),
])
def test_client_construction(args, node):
    hub = z.ZelkSerialHub()
    c = z.ZelkClientCpp(*[hub if a == "hub" else a for a in args])
    assert c.get_node_id() == node
    if args[0] == "hub":
        assert c.get_zelk_hub() is hub
    else:
        assert isinstance(c.get_zelk_hub(), z.ZelkSerialHub)


@pytest.mark.parametrize("make", [
    lambda hub: z.ZelkClientCpp(300),
    lambda hub: z.ZelkClientCpp(-1),
    lambda hub: z.ZelkClientCpp(hub, 256),
    lambda hub: z.ZelkClientCpp(hub, -1),
    lambda hub: z.ZelkClientCpp(hub).set_node_id(300),
    lambda hub: z.ZelkClientCpp(hub).push_node_id(256),
    lambda hub: z.ZelkClientCpp(hub).push_node_id(-1),
    lambda hub: hub.push_can_id(256),
    lambda hub: hub.push_can_id(-1),
])
def test_node_ids_outside_a_byte_are_refused(make):
    with pytest.raises(RuntimeError, match=NODE_ERROR):
        make(z.ZelkSerialHub())


def test_node_id_characters():
    hub = z.ZelkSerialHub()
    with pytest.raises(ValueError, match="Expected a character, but multi-character string found"):
        z.ZelkClientCpp(hub, "ab")
    with pytest.raises(ValueError, match="Cannot convert empty string to a character"):
        z.ZelkClientCpp(hub, "")
    with pytest.raises(TypeError):
        z.ZelkClientCpp(hub, 3.0)


def test_static_members():
    assert z.ZelkClientCpp.default_reply_timeout == datetime.timedelta(milliseconds=100)
    assert z.ZelkClientCpp().default_reply_timeout == datetime.timedelta(milliseconds=100)
    with pytest.raises(AttributeError):
        z.ZelkClientCpp.default_reply_timeout = datetime.timedelta(0)
    with pytest.raises(AttributeError):
        z.ZelkClientCpp().default_reply_timeout = datetime.timedelta(0)
    assert z.ZelkClientCpp.get_client_version() == z.__version__


def test_arguments_refused_before_anything_is_sent():
    c = z.ZelkClientCpp()
    with pytest.raises(TypeError):
        c.configure_state_feed()  # no default frequency
    with pytest.raises(TypeError):
        c.command_speed(1000.0, 0.1)  # a float is no speed
    for args in [(2001,), (0,), (-1,), (70000,), (10, 256), (10, -1)]:
        with pytest.raises(ValueError):
            c.collect_samples(*args)
        with pytest.raises(ValueError):
            c.collect_samples_async(*args)
    for bad in (float("inf"), float("nan"), 1e300):
        with pytest.raises(ValueError):
            c.command_dutycycle(0.1, bad)
        with pytest.raises(ValueError):
            c.send_ascii_command("x", bad)
    with pytest.raises(RuntimeError, match="ICMU encoder feature is not present in this build"):
        c.calibrate_icmu_encoder()
    # Non-finite targets: ValueError on a client that is not even connected, so nothing went out.
    for bad in (float("nan"), float("inf"), -float("inf")):
        for call in (lambda: c.command_dutycycle(bad, 0.1), lambda: c.command_dutycycle(z.dutycycles(bad), 0.1),
                     lambda: c.command_speed(z.revolutions_per_minute(bad), 0.1),
                     lambda: c.command_position(z.degrees(bad), 0.0),
                     lambda: c.set_torque(z.newton_meters(bad), 0.1),
                     lambda: c.command_current(z.amperes(bad), 0.1),
                     lambda: c.command_brake_current(z.amperes(bad), 0.1),
                     lambda: c.push_position_zero(z.degrees(bad))):
            with pytest.raises(ValueError, match="must be finite"):
                call()


def test_unconnected_hub():
    hub = z.ZelkSerialHub()
    assert not hub.is_connected()
    assert hub.get_port_name() == ""
    assert isinstance(hub.get_time_source(), z.TimeSource)
    assert hub.num_registered_clients() == 0
    c = z.ZelkClientCpp(hub, 4)
    assert hub.num_registered_clients() == 1
    del c
    gc.collect()
    assert hub.num_registered_clients() == 0
    stats = hub.get_rx_tx_stats()
    assert stats.num_tx_packets == 0 and stats.num_rx_packets == 0


# ---------------------------------------------------------------- hub on the bench

def test_scan_finds_the_two_actuators(hub):
    nodes = hub.scan_zelk_can(with_name=True)
    assert [(n.id, n.name) for n in nodes] == [(b"\x02", "a1"), (b"\x03", "a2")]
    assert [(n.id, n.name) for n in hub.get_scanned_zelk_nodes()] == [(b"\x02", "a1"), (b"\x03", "a2")]
    nodes = hub.scan_zelk_can(with_version=True)
    assert all(n.version.app_type() == "zelk_mc" for n in nodes)
    version = nodes[0].version
    del nodes
    gc.collect()
    assert version.app_type() == "zelk_mc"  # the version keeps its node alive
    assert hub.get_connected_app_info().app_type() != ""


def test_reassign_client_id_takes_characters(hub):
    c = z.ZelkClientCpp(hub, "a")
    assert c.get_node_id() == b"a" == bytes([97])
    hub.reassign_client_id("a", "b")
    assert c.get_node_id() == bytes([98])
    with pytest.raises(ValueError):
        hub.reassign_client_id("", "b")


def test_time_source_is_the_gateways_simulation(hub):
    clock = hub.get_time_source()
    assert isinstance(clock, z.ZelkGatewaySim)
    assert clock is z.get_mock_device(PORT).sim_instance
    assert hub.get_time_source() is clock


def test_port_in_use_while_the_hub_holds_it(hub):
    assert z.get_mock_device(PORT).in_use
    hub.disconnect(True)
    assert not z.get_mock_device(PORT).in_use


def test_ascii_command_time_outs(hub):
    lines = hub.send_ascii_command("help")
    assert lines and all(isinstance(x, str) for x in lines)
    # An empty command gets no answer: the default waits one second of simulated time for
    # lines and raises nothing, a positive time-out raises, zero sends without waiting.
    clock = hub.get_time_source()
    start = clock.simulated_time()
    assert hub.send_ascii_command("") == []
    assert clock.simulated_time() - start >= datetime.timedelta(seconds=1)
    with pytest.raises(z.TimeoutException):
        hub.send_ascii_command("", 0.2)
    assert hub.send_ascii_command("", 0) == []


def test_link_statistics_are_copies(hub):
    hub.reset_rx_tx_stats()
    hub.send_one_heartbeat()
    stats = hub.get_rx_tx_stats()
    sent = stats.num_tx_packets
    assert sent >= 1
    hub.send_one_heartbeat()
    assert stats.num_tx_packets == sent
    assert hub.get_rx_tx_stats().num_tx_packets > sent
    hub.reset_rx_tx_stats()
    assert hub.get_rx_tx_stats().num_tx_packets == 0
    assert isinstance(hub.received_stats(), dict)


def test_heartbeat_and_polling_switches(hub):
    hub.start_heartbeat()
    assert hub.has_heartbeat()
    hub.stop_heartbeat()
    assert not hub.has_heartbeat()
    hub.activate_state_polling(datetime.timedelta(milliseconds=50))
    assert hub.has_state_polling()
    hub.deactivate_state_polling()
    assert not hub.has_state_polling()
    assert hub.wait_until_connected(datetime.timedelta(milliseconds=10), 0.5)


# ---------------------------------------------------------------- client on the bench

def test_motion_commands(client):
    assert client.is_connected()
    assert client.command_dutycycle(0.1, 1.0)
    assert client.command_dutycycle(z.dutycycles(0.05), datetime.timedelta(seconds=1))
    assert client.command_speed(z.revolutions_per_minute(500.0), 1.0)
    assert client.stop(1.0)
    assert client.release_motor(1.0)


def test_state_pulls(client):
    expected = {"board_temp", "input_current", "dutycycle", "speed", "input_voltage", "fault",
                "position", "input_power", "timestamp"}
    for view in (again(client.pull_state), again(lambda: client.pull_state_async().get())):
        assert type(view) is z.feed_state_t_fview
        assert len(view) == 9
        assert expected <= set(vars(view))
        assert view.fault == z.FaultType.NoFault
        assert not hasattr(view, "motor_temp")
    future = client.pull_state_async()
    try:
        future.get()
    except z.TimeoutException:
        pass
    with pytest.raises(RuntimeError):
        future.get()


@pytest.mark.parametrize("args, kwargs, count", [
    ((), {}, 100),
    ((10, 5), {}, 10),
    ((), {"step": 2}, 100),
    ((), {"num_samples": 2000}, 2000),
])
def test_collect_samples(client, args, kwargs, count):
    samples = again(client.collect_samples, *args, **kwargs)
    assert len(samples) == count
    assert all(type(s) is z.mc_sample_t for s in samples)
    if count <= 100:  # the asynchronous road is the same; the long collection runs once
        assert len(again(lambda: client.collect_samples_async(*args, **kwargs).get())) == count


@pytest.mark.parametrize("count, expected", [(20, 20), (0, 2000)])
def test_collect_samples_with_a_spec(client, count, expected):
    # A sample request record goes to the device as it stands: a count of 0 asks for its whole ring.
    spec = z.mc_sample_spec_t()
    spec.mode = z.SamplingMode.Immediate
    spec.num_samples = count
    spec.decimation = b"\x01"
    assert len(again(client.collect_samples, spec)) == expected


def test_a_collection_that_ends_short_raises_with_what_arrived(solo):
    """A trigger that never fires: after 10 s of the device's time the collection raises,
    however long the loaded machine needed for them, and the next one works."""
    spec = z.mc_sample_spec_t()
    spec.mode = z.SamplingMode.OnFault
    spec.num_samples = 10
    clock = solo.get_zelk_hub().get_time_source()
    start = clock.simulated_time()
    with pytest.raises(z.TimeoutException, match="only 0 of 10 samples arrived") as raised:
        solo.collect_samples(spec)
    assert raised.value.samples == []
    assert clock.simulated_time() - start >= datetime.timedelta(seconds=10)
    assert len(again(solo.collect_samples, 10)) == 10


def test_samples_of_a_lone_actuator(solo):
    assert len(again(solo.collect_samples, 300, 3)) == 300


def test_future_delivers_after_the_client_is_dropped(hub):
    c = connected(z.ZelkClientCpp(hub, 2))
    samples = c.collect_samples_async(50)
    state = c.pull_state_async()
    del c
    gc.collect()
    assert hub.num_registered_clients() == 1  # the futures hold the client
    assert len(samples.get()) == 50
    try:
        view = state.get()
        assert len(view) == 9
    except z.TimeoutException:
        pass  # the 100 ms reply wait; the task ran on the dropped client all the same
    del samples, state
    gc.collect()
    assert hub.num_registered_clients() == 0


def test_configuration_push_answers(solo):
    # No retries here: a reply that comes after its wait gave up would answer the next pull.
    conf = solo.pull_configuration()
    kp, ki, kd = solo.pull_speed_pid()
    assert (kp, float(ki), float(kd)) == pytest.approx(
        (conf.speed_kp, float(conf.speed_ki), float(conf.speed_kd)))
    assert solo.push_speed_pid(kp=kp * 2, ki=ki, kd=kd)
    assert solo.pull_speed_pid()[0] == pytest.approx(kp * 2)
    assert solo.zelk_has_volatile_changes() is True
    # The operation's answer, not None.
    assert solo.push_configuration(conf, store_it=True) is True
    assert solo.zelk_has_volatile_changes() is False


def silent_host_stops_the_motor(client, within_s):
    """Commands 300 rpm, stops the hub's heartbeat and tells whether the motor stops with the
    fault Heartbeat within `within_s` of bench time (and not before 0.05 s)."""
    assert client.command_speed(z.revolutions_per_minute(300.0), 1.0)
    hub = client.get_zelk_hub()
    clock = hub.get_time_source()
    clock.sleep_for(1.0)
    assert float(client.pull_state().speed) > 200.0
    hub.stop_heartbeat()
    clock.sleep_for(0.05)
    assert client.get_latest_fault() == z.FaultType.NoFault
    clock.sleep_for(within_s - 0.05)
    return client.get_latest_fault() == z.FaultType.Heartbeat


# A negative time-out would make the actuator's limit endless, and one below 1 ms is truncated
# to 0, which switches the supervision off: refused whether stored or not, changing nothing,
# and the time-out in force (1000 ms) still stops a motor whose host falls silent.
@pytest.mark.parametrize("timeout_ms", [-1, -5, -1000, -60000, 0.5])
def test_a_heartbeat_time_out_that_would_switch_the_supervision_off_is_refused(solo, timeout_ms):
    in_ram, stored = solo.pull_configuration(), solo.pull_configuration(True)
    assert in_ram.heartbeat_timeout == stored.heartbeat_timeout == z.milliseconds(1000)
    conf = solo.pull_configuration()
    conf.heartbeat_timeout = z.milliseconds(timeout_ms)
    for store_it in (False, True):
        assert solo.push_configuration(conf, store_it) is False
        assert solo.pull_configuration().differing_members(in_ram) == []
        assert solo.pull_configuration(True).differing_members(stored) == []
    assert silent_host_stops_the_motor(solo, 1.2)


def test_a_silent_host_stops_the_motor_after_a_200_ms_heartbeat_time_out(solo):
    conf = solo.pull_configuration()
    conf.heartbeat_timeout = z.milliseconds(200)
    assert solo.push_configuration(conf, False) is True
    assert solo.pull_configuration().heartbeat_timeout == z.milliseconds(200)
    assert silent_host_stops_the_motor(solo, 0.3)


def test_heartbeat_loss_reaches_the_fault_callback(client):
    seen = []  # (fault given, current fault read from inside the callback)
    client.set_on_fault_callback(lambda f: seen.append((f, client.get_current_fault())))
    assert again(client.configure_state_feed, z.hertz(50.0))
    assert client.command_speed(z.revolutions_per_minute(300.0), 1.0)
    hub = client.get_zelk_hub()
    clock = hub.get_time_source()
    hub.stop_heartbeat()
    heartbeat = (z.FaultType.Heartbeat, z.FaultType.Heartbeat)
    for _ in range(100):
        if heartbeat in seen:
            break
        clock.sleep_for(0.1)
    assert heartbeat in seen
    # The actuator clears the fault after a while; the history keeps it.
    assert client.get_latest_fault() == z.FaultType.Heartbeat
    client.set_on_fault_callback(None)
    client.reset_fault_history()
    assert client.get_latest_fault() == z.FaultType.NoFault


def test_raising_callback_ends_the_connection_with_its_error(client):
    class CallbackError(Exception):
        pass

    def fail(fault):
        raise CallbackError(f"refused {fault.name}")

    client.set_on_fault_callback(fail)
    assert again(client.configure_state_feed, z.hertz(50.0))  # every state carries the fault
    hub = client.get_zelk_hub()
    clock = hub.get_time_source()
    for _ in range(100):
        if not hub.is_connected():
            break
        clock.sleep_for(0.05)
    assert not hub.is_connected()
    with pytest.raises(CallbackError, match="refused NoFault"):
        client.refresh_state()


def test_commands_on_another_thread_while_faults_arrive(client):
    """The callback needs the interpreter lock on the hub's read thread; a Python thread
    waiting for a reply must not hold it, or the reply waits until the wait times out
    (the time-outs here are long enough that nothing else makes them expire)."""
    calls = []
    client.set_on_fault_callback(lambda f: calls.append(f))
    assert again(client.configure_state_feed, z.hertz(50.0))  # every state carries the fault
    errors = []

    def commands():
        try:
            for _ in range(20):
                assert client.command_dutycycle(0.05, 2.0)
                assert client.command_speed(z.revolutions_per_minute(100.0), 2.0)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=commands) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors
    assert calls, "no state reached the callback"
    client.disconnect(True)  # joins the read thread that calls the callback
    assert not client.is_connected()


def run_script(body):
    # The time-out only catches an exit that hangs: a loaded machine may take minutes.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=600)


def test_exit_with_a_connected_hub_and_a_callback():
    out = run_script(f"""
        import _zelk_pybind as z
        z.register_mock_device({SPEC!r}, track_real_time=False)
        def connected(obj):
            for attempt in range(3):
                try:
                    assert obj.connect()
                    return obj
                except z.TimeoutException:
                    if attempt == 2:
                        raise
        hub = connected(z.ZelkSerialHub({PORT!r}))
        c = connected(z.ZelkClientCpp(hub, 2))
        calls = []
        c.set_on_fault_callback(lambda f: calls.append(f))
        assert c.configure_state_feed(z.hertz(50.0))
        while not calls:
            hub.get_time_source().sleep_for(0.02)
        print("leaving")
        """)
    assert out.returncode == 0, out.stderr
    assert "leaving" in out.stdout.splitlines()


# ---------------------------------------------------------------- identity and settings

def test_gateway_identity(hub):
    assert not hub.has_direct_zelk_mc_connection()
    assert hub.get_node_id() == b"\x01"
    assert again(hub.pull_can_id) == b"\x01"
    assert again(hub.pull_name) == "gw"
    assert again(hub.push_name, "gw2")
    assert again(hub.pull_name) == "gw2"
    assert hub.get_connected_app_info().app_type() == "zelk_gateway"
    assert PORT in [p.name for p in z.ZelkSerialHub.list_zelk_ports()]
    assert hub.get_port_name() == PORT


def test_client_identity_and_settings(client):
    assert client.get_node_id() == b"\x02" and client.is_zelk_id_assigned()
    assert client.get_connected_app_info().app_type() == "zelk_mc"
    assert again(client.pull_zelk_version).startswith("zelk_mc-")
    assert client.get_name() == ""
    assert again(client.pull_name) == "a1"
    assert client.get_name() == "a1"
    assert client.get_zelk_hub().num_registered_clients() == 1
    assert client.get_state_feed_freq() == z.hertz(50.0)


# A device's text is decoded as UTF-8: bytes that are no UTF-8 (a name pushed as bytes, a
# command the shell echoes) raise UnicodeDecodeError wherever they come back.
@pytest.mark.parametrize("read", [
    lambda hub, client: again(client.pull_name),
    lambda hub, client: (client.pull_name(), client.get_name())[1],
    lambda hub, client: again(hub.pull_name),
    lambda hub, client: [n.name for n in again(hub.scan_zelk_can, with_name=True)],
    lambda hub, client: client.send_ascii_command(b"\xff\xfe", 0.2),
    lambda hub, client: hub.send_ascii_command(b"\xff\xfe", 0.2),
], ids=["client pull_name", "client get_name", "hub pull_name", "scanned names", "client shell", "hub shell"])
def test_device_texts_that_are_no_utf8_raise_unicode_decode_error(hub, client, read):
    assert again(client.push_name, b"a1\xff\xfe")  # stored: a scan reads the stored name
    assert again(hub.push_name, b"gw\xc3")
    with pytest.raises(UnicodeDecodeError):
        read(hub, client)


def test_device_texts_in_utf8_and_errors_that_quote_other_bytes(hub, client):
    assert again(client.push_name, "ä1")  # UTF-8 as it stands
    assert again(client.pull_name) == "ä1"
    # An error that quotes bytes that are no UTF-8 keeps its type and its other text.
    with pytest.raises(RuntimeError, match="name cannot exceed 32 characters") as refused:
        hub.push_name(b"\xff" * 40)
    assert "\ufffd" * 40 in str(refused.value)


def test_state_feed_and_latest_state(client):
    import math
    assert math.isnan(float(client.get_latest_state().speed))
    assert client.get_latest_state().fault == z.FaultType.NoFault
    assert not client.is_state_feed_active()
    assert again(client.configure_state_feed, z.hertz(25.0))
    clock = client.get_zelk_hub().get_time_source()
    clock.sleep_for(0.3)
    assert client.is_state_feed_active()
    assert client.get_state_feed_freq() == z.hertz(25.0)
    assert not math.isnan(float(client.get_latest_state().input_voltage))
    assert again(client.stop_state_feed)
    clock.sleep_for(0.3)
    assert not client.is_state_feed_active()
    assert client.get_state_feed_freq() == z.hertz(25.0)  # stopping keeps the frequency


@pytest.mark.parametrize("link", ["solo", "client"])
def test_state_feed_rate_the_actuator_would_not_keep_is_refused(link, request):
    """The actuator acknowledges a rate above 1000 Hz and ignores it: it may not be reported as
    set. Nothing is sent."""
    import math
    c = request.getfixturevalue(link)
    assert again(c.configure_state_feed, z.hertz(1000.0))
    assert again(c.configure_state_feed, z.hertz(20.0))
    hub = c.get_zelk_hub()
    sent = hub.get_rx_tx_stats().num_tx_packets
    for hz in [2000.0, 1000.1, 5000.0, 1e6, math.inf]:
        with pytest.raises(ValueError, match=r"state feed rate out of range: .* at most 1000 Hz"):
            c.configure_state_feed(z.hertz(hz))
        assert c.get_state_feed_freq() == z.hertz(20.0), hz
    assert hub.get_rx_tx_stats().num_tx_packets == sent
    hub.get_time_source().sleep_for(0.3)
    assert c.is_state_feed_active()
    assert again(c.configure_state_feed, z.hertz(0.0))  # 0 stops the feed and keeps the rate
    assert c.get_state_feed_freq() == z.hertz(20.0)


@pytest.mark.parametrize("link", ["solo", "client"])
def test_a_negative_feed_rate_sends_the_current_one_again(link, request):
    """While the feed runs, a negative rate (or NaN, no rate of 0 or above either) keeps it at
    the rate it has; while it does not, nothing starts. (The fault callback runs with every
    state of the feed: it counts them.)"""
    import math
    c = request.getfixturevalue(link)
    clock = c.get_zelk_hub().get_time_source()
    states = []
    c.set_on_fault_callback(states.append)
    assert again(c.configure_state_feed, z.hertz(20.0))
    clock.sleep_for(0.3)
    for hz in (-1.0, -5.0, -math.inf, math.nan):
        assert again(c.configure_state_feed, z.hertz(hz))
        assert c.get_state_feed_freq() == z.hertz(20.0)
        states.clear()
        clock.sleep_for(1.0)
        assert 19 <= len(states) <= 21, (hz, len(states))
    for hz in (-1.0, math.nan):
        assert again(c.stop_state_feed)
        clock.sleep_for(0.3)
        assert again(c.configure_state_feed, z.hertz(hz))
        states.clear()
        clock.sleep_for(0.5)
        assert states == [] and not c.is_state_feed_active(), hz
        assert c.get_state_feed_freq() == z.hertz(20.0)
    c.set_on_fault_callback(None)


def test_single_member_pushes(solo):
    assert solo.push_max_current(z.amperes(10.0))
    assert float(solo.pull_max_current()) == pytest.approx(10.0)
    assert solo.push_position_zero(z.degrees(30.0))
    assert solo.reset_position_zero(store_to_flash=False)
    assert solo.push_multi_turn_position(True)
    assert solo.push_multi_turn_position(use_multi_turn=False, store_to_flash=False)


def test_dropping_a_hub_and_client_while_the_callback_runs(bench):
    hub = connected(z.ZelkSerialHub(bench))
    c = connected(z.ZelkClientCpp(hub, 2))
    calls = []
    c.set_on_fault_callback(lambda f: (calls.append(f), time.sleep(0.001)))
    assert again(c.configure_state_feed, z.hertz(50.0))
    clock = hub.get_time_source()
    while len(calls) < 5:
        clock.sleep_for(0.02)
    del c, hub, clock  # the last owners: the read thread is joined without the lock
    gc.collect()
    n = len(calls)
    time.sleep(0.05)
    assert len(calls) == n, "the callback ran after its client went"


def give_ups(port):
    gw = z.get_mock_device(port).sim_instance
    return sum(s.lockstep_give_up_count + s.hold_give_up_count for s in [gw, *gw.mock_mc_sims])


def test_a_short_collection_raises_with_its_own_samples_only(client, capfd):
    """The samples of the collection before stay in the client until a new one arrives; the
    exception of a collection that got none holds none of them."""
    assert len(again(client.collect_samples, 10)) == 10
    spec = z.mc_sample_spec_t()
    spec.mode = z.SamplingMode.OnFault  # never fires here
    spec.num_samples = 5
    with pytest.raises(z.TimeoutException, match="only 0 of 5 samples arrived") as raised:
        client.collect_samples(spec)
    assert raised.value.samples == []
    assert len(again(client.collect_samples, 7)) == 7
    assert give_ups(PORT) == 0
    assert "WARNING" not in "".join(capfd.readouterr())


def test_a_collection_after_one_cut_by_a_disconnect_holds_what_it_asked_for(hub, capfd):
    """Samples of the cut collection may still be on their way when the next one is asked
    for: it never returns more than it asked for. (A stray sample showed in about one round
    in ten.)"""
    c = connected(z.ZelkClientCpp(hub, 2))
    sizes = []
    for _ in range(40):
        running = c.collect_samples_async(2000)
        hub.get_time_source().sleep_for(0.001)
        hub.disconnect(True)
        with pytest.raises(RuntimeError, match="connection was lost"):
            running.get()
        assert hub.connect()
        sizes.append(len(c.collect_samples(100)))
    assert sizes == [100] * 40
    assert give_ups(PORT) == 0
    assert "WARNING" not in "".join(capfd.readouterr())


def test_auto_connect_with_a_zero_period_does_not_spin(hub, capfd):
    hub.set_auto_connect(True, 0.0)
    try:
        start = time.process_time()
        time.sleep(1.0)
        assert time.process_time() - start < 0.3  # one core spinning: about 1 s
    finally:
        hub.set_auto_connect(False, 1.5)
    assert hub.is_connected()
    assert give_ups(PORT) == 0
    assert "WARNING" not in "".join(capfd.readouterr())
# ---------------------------------------------------------------- late answers, unclaimed packets

def simulated_ms(clock, call):
    """The simulated milliseconds a call takes; a reply time-out ends it too."""
    start = clock.simulated_time()
    try:
        call()
    except z.TimeoutException:
        pass
    return (clock.simulated_time() - start) / datetime.timedelta(milliseconds=1)


def test_a_silent_node_costs_each_pull_its_own_time_out(hub):
    """After a pull of a node that does not answer has timed out, each later one still costs
    its 100 ms, and nothing is sent to the node to settle what it never said."""
    clock = hub.get_time_source()
    silent = z.ZelkClientCpp(hub, 9)  # no node 9 on the bus
    sent = hub.get_rx_tx_stats().num_tx_packets
    costs = [simulated_ms(clock, silent.pull_state) for _ in range(4)]
    assert all(100 <= ms <= 110 for ms in costs), costs
    assert hub.get_rx_tx_stats().num_tx_packets - sent == 4  # the pulls alone


def test_state_polling_beside_a_silent_node(hub):
    """Polling waits for a silent node's 100 ms per round, no longer: the node that answers
    gets a state each round."""
    clock = hub.get_time_source()
    silent = z.ZelkClientCpp(hub, 9)
    three = connected(z.ZelkClientCpp(hub, 3))
    hub.activate_state_polling(datetime.timedelta(milliseconds=20))
    clock.sleep_for(0.5)
    states = 3 * 256 + 235
    before = hub.received_stats()[states]
    clock.sleep_for(3.0)
    hub.deactivate_state_polling()
    assert hub.received_stats()[states] - before >= 25  # a round is 100 ms and a few
    del silent, three


@pytest.mark.parametrize("connects", ["connect", "auto-connect"])
def test_a_bus_whose_ids_are_not_unique_keeps_the_link_and_both_nodes(connects):
    # An actuator given another's CAN id: the connect's scan refuses the bus, and the link stays
    # open with both nodes listed, so that their ids can be remapped over it.
    z.register_mock_device("dup_hc=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", track_real_time=False)
    try:
        hub = connected(z.ZelkSerialHub("dup_hc"))
        # The host gives no node an id another holds: the second actuator gets the first one's
        # on its own side, as one configured on another bench would come.
        second = z.get_mock_device("dup_hc").sim_instance.mock_mc_sims[1]
        conf = second.get_configuration()
        conf["can_bus_id"] = b"\x02"
        second.set_configuration(conf, True)
        del second
        hub.reboot()
        hub.get_time_source().sleep_for(0.5)
        hub.disconnect(True)
        if connects == "connect":
            with pytest.raises(RuntimeError, match="CAN IDs are not unique"):
                hub.connect()
        else:
            hub.set_auto_connect(True, 0.05)
            assert hub.wait_until_connected(0.01, 5.0)
        assert hub.is_connected()
        assert [ord(n.id) for n in hub.get_scanned_zelk_nodes()] == [2, 2]
        assert hub.pull_can_id() == b"\x01"
        hub.disconnect(True)
    finally:
        z.clear_mock_devices()


def test_scans_of_an_empty_bus_each_listen_their_500_ms():
    z.register_mock_device("empty_hc=ZELK_GW:gw+", track_real_time=False)
    try:
        hub = connected(z.ZelkSerialHub("empty_hc"))  # its connect scans once
        clock = hub.get_time_source()
        costs = [simulated_ms(clock, hub.scan_zelk_can) for _ in range(3)]
        assert all(500 <= ms <= 510 for ms in costs), costs
        assert hub.get_scanned_zelk_nodes() == []
        hub.disconnect(True)
    finally:
        z.clear_mock_devices()


def busy_node(client, clock):
    """Starts a collection that keeps the node's link busy for about 0.8 s: what else the
    node answers meanwhile comes after its samples, late by simulated time on any machine."""
    collecting = client.collect_samples_async(900)
    clock.sleep_for(0.05)
    return collecting


def test_a_late_answer_does_not_answer_the_next_pull(hub):
    """The node answers a read of its flash name after its samples, while the read of its
    RAM name that followed the time-out waits: that read gets its own answer."""
    clock = hub.get_time_source()
    c = connected(z.ZelkClientCpp(hub, 2))
    assert c.push_name("ram", persistent=False)
    names = 2 * 256 + 252
    for n in range(1, 4):
        collecting = busy_node(c, clock)
        with pytest.raises(z.TimeoutException):
            c.pull_name(from_persistent_memory=True)
        start = clock.simulated_time()
        assert c.pull_name() == "ram"
        # Its answer came behind the late one, after the samples.
        took_ms = (clock.simulated_time() - start) / datetime.timedelta(milliseconds=1)
        assert 200 < took_ms < 500
        assert len(collecting.get()) == 900
        assert c.pull_name(from_persistent_memory=True) == "a1"
        assert hub.dropped_stats()[names] == n


TRACKED = "tracked_hc"


@pytest.fixture
def tracked_hub():
    """A gateway bench that tracks real time: a script can stand its gateway for a while."""
    handle = z.register_mock_device(f"{TRACKED}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2")
    h = connected(z.ZelkSerialHub(TRACKED))
    yield h, handle.sim_instance
    h.disconnect(True)
    z.clear_mock_devices()


def test_a_late_scan_does_not_answer_the_next_scan(tracked_hub):
    # The scan listens 500 ms of real time after the last answer on this bench. A machine too
    # loaded to keep the bench at the pace of real time can hold a node's answer back longer
    # (as a stalled host would on a real bus): that scan misses the node, and its late answer
    # comes in a later scan. No scan may count a late answer: each hears a node once at most,
    # and the next complete one hears both.
    hub, gw = tracked_hub
    nodes = [b"\x02", b"\x03"]

    def scan():
        found = [n.id for n in hub.scan_zelk_can()]
        assert found in ([], nodes[:1], nodes[1:], nodes)
        return found

    for _ in range(2):
        gw.run_for_time(0.001)
        scan()  # nothing from the standing gateway (on a loaded machine: what it owed before)
        gw.wait_time(0.001)
        for _ in range(5):
            if scan() == nodes:
                break
        else:
            pytest.fail("no scan heard both nodes")


def test_packets_of_a_dropped_client_are_bounded_and_counted(hub):
    c = connected(z.ZelkClientCpp(hub, 2))
    assert c.configure_state_feed(z.hertz(500))
    del c
    gc.collect()
    feed = 2 * 256 + 235  # the state packets of node 2
    clock = hub.get_time_source()
    clock.sleep_for(20.0)  # 10,000 state packets that nobody takes
    queued = hub.received_queues_size()
    assert hub.received_stats()[feed] >= 9000
    assert queued <= 256 + 10
    dropped = hub.dropped_stats()[feed]
    clock.sleep_for(20.0)
    assert hub.received_queues_size() <= queued + 10
    assert hub.dropped_stats()[feed] >= dropped + 9000
    assert hub.received_queue_size(z.ZelkPacketID.GetState) == 0  # other sources untouched


def test_a_configuration_that_divides_by_zero_is_refused_by_name(solo):
    good = solo.pull_configuration()
    bad = solo.pull_configuration()
    bad.gear_ratio = 0.0
    solo.pop_ascii_command_replies()
    assert solo.push_configuration(bad, store_it=False) is False
    assert any(line.startswith("invalid configuration: gear_ratio") for line in solo.pop_ascii_command_replies())
    assert solo.pull_configuration().gear_ratio == good.gear_ratio
    assert solo.push_configuration(good, store_it=False) is True
    ack = datetime.timedelta(milliseconds=200)
    assert solo.command_speed(z.revolutions_per_minute(300), ack)
    clock = solo.get_zelk_hub().get_time_source()
    clock.sleep_for(1.5)
    speed = float(again(solo.pull_state).speed)
    assert 200 < speed < 400
    assert solo.stop(ack)


def test_threads_collecting_at_once_each_get_what_they_asked_for(hub, capfd):
    """Two threads per actuator, each collecting again and again: every collection returns
    what it asked for (no "101 of 100"), and the collections waiting for their turn do not
    stall the bench."""
    clients = [connected(z.ZelkClientCpp(hub, node)) for node in (2, 3)]
    wrong, failures = [], []

    def collect(c, n):
        try:
            for _ in range(5):
                got = len(c.collect_samples(n))
                if got != n:
                    wrong.append(f"{got} of {n}")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=collect, args=(c, n)) for c in clients for n in (50, 100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and wrong == []
    assert give_ups(PORT) == 0
    assert "WARNING" not in "".join(capfd.readouterr())
