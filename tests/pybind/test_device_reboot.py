"""A simulated device's reboot as its host link sees it: while the firmware restarts on a fresh
thread, the link reads as plugged, the hub's read thread polls and writes its heartbeat without
an error, and a request written meanwhile reaches the new firmware, which answers it."""
import time

import pytest

import _zelk_pybind as z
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
