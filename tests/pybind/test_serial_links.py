"""One scripted bench session from Python, the same over a mock port's UART link as over its
USB link: a lone simulated actuator, and a gateway with one actuator behind it."""
import pytest

import _zelk_pybind as z
from sim_calls import again


@pytest.fixture(autouse=True)
def empty_registry():
    z.clear_mock_devices()
    yield
    z.clear_mock_devices()


def state_feed_count(hub):
    """State feed packets the hub received so far, from any node."""
    return sum(n for reply_id, n in hub.received_stats().items() if reply_id & 0xFF == 235)


@pytest.mark.parametrize("link", [z.ConnectionType.USB, z.ConnectionType.UART], ids=["USB", "UART"])
@pytest.mark.parametrize("spec, node", [("ZELK_A_450:a", None), ("ZELK_GW:gw+ZELK_A_450:a", 2)],
                         ids=["actuator", "gateway"])
def test_scripted_session(link, spec, node):
    port = "link_port"
    handle = z.register_mock_device(f"{port}={spec}", False, link)
    assert handle.connection_type == link
    hub = z.ZelkSerialHub(port)
    assert again(hub.connect), "the port answers from the device's first start"
    try:
        assert hub.has_direct_zelk_mc_connection() == (node is None)
        client = z.ZelkClientCpp(hub) if node is None else z.ZelkClientCpp(hub, node)
        assert again(client.connect)
        assert again(client.pull_zelk_version).startswith("zelk_mc-")
        assert again(client.command_speed, z.revolutions_per_minute(300.0), 1.0), "acknowledged"
        assert again(client.release_motor, 1.0)

        assert again(client.configure_state_feed, z.hertz(50.0))
        clock = hub.get_time_source()
        clock.sleep_for(0.2)
        before = state_feed_count(hub)
        clock.sleep_for(1.0)
        assert 49 <= state_feed_count(hub) - before <= 51
        assert client.is_state_feed_active()
        assert again(client.stop_state_feed)
    finally:
        hub.disconnect(True)
