"""A simulated device's reboot as its host link sees it: while the firmware restarts on a fresh
thread, the link reads as plugged, the hub's read thread polls and writes its heartbeat without
an error, and a request written meanwhile reaches the new firmware, which answers it; a feed
asked for as the restarted device answers again comes."""
import time

import pytest

import _zelk_pybind as z
from hang_bounds import hang_bound
from sim_calls import again

PORT = "reboot_gap"
GAP_US = 150_000  # how long the restart is held: the read thread polls about every millisecond


def wait_for_reboot(name, bound_s=10.0):
    """Returns once the run trace shows `name`'s reboot (its firmware's thread has ended)."""
    until = time.monotonic() + bound_s
    while time.monotonic() < until:
        if any(line.split()[1:3] == ["reboot", name] for line in z._debug_trace_lines()):
            return
        time.sleep(0.001)
    raise AssertionError(f"{name} did not reboot")


# (bench, the rebooting device): a lone actuator on its own link, a gateway, an actuator behind
# a gateway (its link is the CAN bus).
CASES = [("ZELK_A_450:a1", "a1"), ("ZELK_GW:gw+ZELK_A_450:a1", "gw"), ("ZELK_GW:gw+ZELK_A_450:a1", "a1")]


@pytest.mark.parametrize("spec, name", CASES, ids=["actuator", "gateway", "behind"])
def test_a_request_made_while_a_device_restarts_is_answered_by_its_new_firmware(spec, name):
    on_gateway = spec.startswith("ZELK_GW")
    behind = on_gateway and name == "a1"
    z.register_mock_device(f"{PORT}={spec}", track_real_time=True)
    hub = z.ZelkSerialHub(PORT)
    try:
        assert again(hub.connect)
        client = z.ZelkClientCpp(hub, 2) if on_gateway else z.ZelkClientCpp(hub)
        assert again(client.connect)
        z._debug_trace(True)
        z._debug_delay("reboot_gap", GAP_US)
        try:
            (hub if name == "gw" else client).reboot()
            wait_for_reboot(name)
            if behind:
                # The gateway's link goes on through its actuator's restart. (A frame to the
                # actuator meanwhile is lost on the bus, as to a real node held in reset.)
                assert hub.pull_name() == "gw"
            else:
                # Written while the device restarts: queued for the new firmware.
                assert (hub.pull_name() if name == "gw" else client.pull_name()) == name
        finally:
            z._debug_delay("reboot_gap", 0)
            z._debug_trace(False)
        assert hub.is_connected()
        if behind:
            assert again(client.pull_name) == "a1"  # once it is back on the bus
        else:
            assert client.pull_name() == "a1"
    finally:
        hub.disconnect(True)
        z.clear_mock_devices()


def answered(call, bound_s=30.0):
    """Calls until the call gets its reply (each try waits its reply time-out on the bench's
    clock); a bound that only catches a device that never answers again."""
    until = time.monotonic() + hang_bound(bound_s)
    while True:
        try:
            return call()
        except z.TimeoutException:
            if time.monotonic() > until:
                raise


def waited_for(condition, clock, real_time, bound_s=10.0):
    """Whether `condition` came to hold: polled every 10 ms of the bench's clock, for at most
    `bound_s` of it (and, tracking real time, of the wall clock, stretched for slow builds)."""
    steps = int(bound_s / 0.01)
    until = time.monotonic() + hang_bound(bound_s)
    for _ in range(steps):
        if condition():
            return True
        if real_time:
            if time.monotonic() > until:
                break
            time.sleep(0.01)
        else:
            clock.sleep_for(0.01)
    return condition()


def reboot(hub, client):
    client.reboot()


def install(hub, client):
    """An installation: the actuator's boot loader starts the firmware anew."""
    client.update_firmware("", True, False, False)


def reboot_both(hub, client):
    """The gateway and the actuator behind it restart together, as at a power cycle."""
    client.reboot()
    hub.reboot()


# (bench, who restarts, how): a lone actuator, an actuator behind a gateway, both of them.
# The actuator's start-up reads its links while it still calibrates its ADC offsets, and the
# first pull after a restart is answered there (through a gateway that is back first): the
# feed is asked for before the start-up ends.
FEED_CASES = {
    "actuator reboot": ("ZELK_A_450:a1", ["a1"], reboot),
    "actuator install": ("ZELK_A_450:a1", ["a1"], install),
    "behind reboot": ("ZELK_GW:gw+ZELK_A_450:a1", ["a1"], reboot),
    "behind install": ("ZELK_GW:gw+ZELK_A_450:a1", ["a1"], install),
    "gateway and behind reboot": ("ZELK_GW:gw+ZELK_A_450:a1", ["a1", "gw"], reboot_both),
}


@pytest.mark.parametrize("real_time", [False, True], ids=["simulated", "real time"])
@pytest.mark.parametrize("case", list(FEED_CASES))
def test_a_state_feed_asked_for_as_a_restarted_device_answers_again_comes(case, real_time, capfd):
    bench, names, restart = FEED_CASES[case]
    z.register_mock_device(f"feed_restart={bench}", track_real_time=real_time)
    hub = z.ZelkSerialHub("feed_restart")
    try:
        assert again(hub.connect)
        client = z.ZelkClientCpp(hub, 2) if bench.startswith("ZELK_GW") else z.ZelkClientCpp(hub)
        assert again(client.connect)
        clock = hub.get_time_source()
        restart(hub, client)
        answered(client.pull_state)
        out = capfd.readouterr().out
        for name in names:
            assert f"------- {name} is rebooting -------" in out
        assert again(client.configure_state_feed, z.hertz(1000))
        assert waited_for(client.is_state_feed_active, clock, real_time), "no state came"
    finally:
        hub.disconnect(True)
        z.clear_mock_devices()
