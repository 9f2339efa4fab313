"""CAN node ids on a gateway bench in simulated time: a new id is judged alike whether a re-id
or a configuration push carries it, and the scan list and the client follow an id taken. Each
actuator's own speed and id are read from its simulation, not only through the clients."""
import pytest

import _zelk_pybind as z

PORT = "bench_ids"
SPEC = f"{PORT}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2"  # gateway on 1, a1 on 2, a2 on 3
SPIN = z.revolutions_per_minute(300.0)


@pytest.fixture
def hub():
    z.register_mock_device(SPEC, track_real_time=False)
    h = z.ZelkSerialHub(PORT)
    assert h.connect()
    yield h
    h.disconnect(True)
    z.clear_mock_devices()


def actuators():
    return z.get_mock_device(PORT).sim_instance.mock_mc_sims


def speeds():
    return [float(a.get_latest_state().speed) for a in actuators()]


def bus_ids():
    return [ord(a.get_configuration().can_bus_id) for a in actuators()]


def scanned(hub):
    return [ord(n.id) for n in hub.get_scanned_zelk_nodes()]


def sent(hub):
    return hub.get_rx_tx_stats().num_tx_packets


def client(hub, node):
    c = z.ZelkClientCpp(hub, node)
    assert c.connect()
    return c


def each_moves_its_own(hub, by_actuator):
    """Commands each actuator through its client, a1 forward and a2 backward: with two
    actuators on one id both would take the same command."""
    first, second = by_actuator
    assert first.command_speed(SPIN, 0.1)
    assert second.command_speed(-SPIN, 0.1)
    hub.get_time_source().sleep_for(1.0)
    a1, a2 = speeds()
    assert a1 > 50.0 and a2 < -20.0, (a1, a2)
    assert first.stop(0.1) and second.stop(0.1)


def re_id(c, node):
    return c.push_node_id(node)


def push_id(c, node):
    conf = c.pull_configuration()
    conf["can_bus_id"] = bytes([node])
    return c.push_configuration(conf, False)


ROUTES = {"push_node_id": re_id, "push_configuration": push_id}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("node, refusal", [
    (2, "id 2 is already assigned$"),  # a1's
    (1, "id 1 is already assigned to the gateway$"),
    (9, "A client already exists for node id 9$"),  # no node 9 on the bus: a client's only
    (0, "id 0 cannot be given to a node: can_bus_id must be in 1..127$"),
    (128, "id 128 cannot be given to a node: can_bus_id must be in 1..127$"),
    (255, "id 255 cannot be given to a node: can_bus_id must be in 1..127$"),
])
def test_a_new_id_is_refused_alike_by_a_re_id_and_a_configuration_push(hub, route, node, refusal):
    """A configuration push that changes can_bus_id makes nothing a re-id refuses: refused
    before anything is sent, with every actuator where it was."""
    c3 = client(hub, 3)
    holder = z.ZelkClientCpp(hub, 9)
    conf = c3.pull_configuration()
    conf["can_bus_id"] = bytes([node])
    call = {"push_node_id": lambda: c3.push_node_id(node),
            "push_configuration": lambda: c3.push_configuration(conf, False)}[route]
    before = sent(hub)
    with pytest.raises(RuntimeError, match=refusal):
        call()
    assert sent(hub) == before
    assert bus_ids() == [2, 3]
    assert scanned(hub) == [2, 3]
    assert c3.get_node_id() == b"\x03"
    del holder
    each_moves_its_own(hub, (client(hub, 2), c3))


@pytest.mark.parametrize("route", ROUTES)
def test_a_new_id_taken_moves_the_scan_entry_and_the_client(hub, route):
    c3 = client(hub, 3)
    assert ROUTES[route](c3, 7)
    assert bus_ids() == [2, 7]
    assert scanned(hub) == [2, 7]
    assert c3.get_node_id() == b"\x07"
    # The client's registration moved with it: node 3 is free for a client again, 7 is not.
    z.ZelkClientCpp(hub, 3)
    with pytest.raises(RuntimeError, match="client already registered for 7"):
        z.ZelkClientCpp(hub, 7)
    each_moves_its_own(hub, (client(hub, 2), c3))


def test_a_new_id_the_actuator_refuses_is_answered_at_once(hub):
    """An actuator that refuses a configuration changing its id answers from the id it keeps:
    the push returns False then, not a time-out after waiting on the new id."""
    c3 = client(hub, 3)
    conf = c3.pull_configuration()
    conf["can_bus_id"] = b"\x07"
    conf.gear_ratio = 0.0  # the control law cannot run with it
    clock = hub.get_time_source()
    start = clock.simulated_time()
    assert c3.push_configuration(conf, False) is False
    assert (clock.simulated_time() - start).total_seconds() < 0.05
    assert bus_ids() == [2, 3]
    assert scanned(hub) == [2, 3]
    assert c3.get_node_id() == b"\x03"
    assert c3.pop_ascii_command_replies() == [
        "invalid configuration: gear_ratio must be at least 0.001 in magnitude"]
    assert float(c3.pull_max_current()) > 0.0  # still answering on 3
    each_moves_its_own(hub, (client(hub, 2), c3))
