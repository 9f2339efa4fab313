"""CAN node ids on a gateway bench in simulated time: a new id is judged alike whether a re-id
or a configuration push carries it, the scan list and the client follow an id taken, and a
client without a node sends nothing. Each actuator's own speed and id are read from its
simulation, not only through the clients."""
import datetime

import pytest

import _zelk_pybind as z

PORT = "bench_ids"
SPEC = f"{PORT}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2"  # gateway on 1, a1 on 2, a2 on 3
NO_NODE = "this client has no node \\(node id 255\\)"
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


@pytest.mark.parametrize("node, refusal", [
    (0, None), (128, None), (255, None),  # the gateway refuses them: its bus would be lost
    (2, "id 2 is already assigned$"),  # a1's, refused unsent
    (-1, "node id must be in \\[0, 255\\]"), (256, "node id must be in \\[0, 255\\]"),
])
def test_the_gateways_own_id_is_one_a_node_could_hold(hub, node, refusal):
    before = sent(hub)
    if refusal is None:
        assert hub.push_can_id(node) is False
    else:
        with pytest.raises(RuntimeError, match=refusal):
            hub.push_can_id(node)
        assert sent(hub) == before
    assert hub.get_node_id() == b"\x01"
    assert hub.pull_can_id() == b"\x01"  # the gateway's own answer


# ---------------------------------------------------------------- a client without a node

def full_bus(hub):
    """Both nodes taken, and a third client left without one."""
    taken = []
    for _ in range(2):  # one client of node 255 at a time
        taken.append(z.ZelkClientCpp(hub))
        assert taken[-1].connect()
    nodeless = z.ZelkClientCpp(hub)
    with pytest.raises(RuntimeError, match="no available zelk instance"):
        nodeless.connect()
    assert nodeless.get_node_id() == b"\xff"
    return taken, nodeless


def _spec():
    spec = z.mc_sample_spec_t()
    spec.num_samples = 10
    return spec


REQUESTS = {
    "command_speed": lambda c: c.command_speed(SPIN, 0),
    "command_speed acknowledged": lambda c: c.command_speed(SPIN, 0.1),
    "command_dutycycle": lambda c: c.command_dutycycle(0.2, 0.1),
    "command_current": lambda c: c.command_current(z.amperes(2.0), 0.1),
    "set_torque": lambda c: c.set_torque(z.newton_meters(0.2), 0.1),
    "command_position": lambda c: c.command_position(z.degrees(90.0), 0.1),
    "command_brake_current": lambda c: c.command_brake_current(z.amperes(2.0), 0.1),
    "stop": lambda c: c.stop(0.1),
    "release_motor": lambda c: c.release_motor(0.1),
    "pull_state": lambda c: c.pull_state(),
    "pull_state_async": lambda c: c.pull_state_async().get(),
    "refresh_state": lambda c: c.refresh_state(),
    "configure_state_feed": lambda c: c.configure_state_feed(z.hertz(100.0)),
    "stop_state_feed": lambda c: c.stop_state_feed(),
    "collect_samples": lambda c: c.collect_samples(10),
    "collect_samples spec": lambda c: c.collect_samples(_spec()),
    "collect_samples_async": lambda c: c.collect_samples_async(10).get(),
    "pull_configuration": lambda c: c.pull_configuration(),
    "push_configuration": lambda c: c.push_configuration(z.zelk_mc_conf_t(), False),
    "push_max_current": lambda c: c.push_max_current(z.amperes(20.0)),
    "pull_max_current": lambda c: c.pull_max_current(),
    "push_speed_pid": lambda c: c.push_speed_pid(0.1, z.hertz(1.0), z.seconds(0.0)),
    "pull_speed_pid": lambda c: c.pull_speed_pid(),
    "persist_zelk_local_configuration": lambda c: c.persist_zelk_local_configuration(),
    "clear_configuration": lambda c: c.clear_configuration(),
    "zelk_has_volatile_changes": lambda c: c.zelk_has_volatile_changes(),
    "push_node_id": lambda c: c.push_node_id(9),
    "push_name": lambda c: c.push_name("x"),
    "pull_name": lambda c: c.pull_name(),
    "pull_zelk_version": lambda c: c.pull_zelk_version(),
    "send_ascii_command": lambda c: c.send_ascii_command("help", 0.1),
    "run_encoder_offset_detection": lambda c: c.run_encoder_offset_detection(),
    "push_position_zero": lambda c: c.push_position_zero(z.degrees(10.0)),
    "reset_position_zero": lambda c: c.reset_position_zero(),
    "push_multi_turn_position": lambda c: c.push_multi_turn_position(True),
    "reboot": lambda c: c.reboot(),
    "reboot_in_dfu": lambda c: c.reboot_in_dfu(),
    "update_firmware": lambda c: c.update_firmware("", True, False, False),
}


@pytest.mark.parametrize("request_name", REQUESTS)
def test_a_client_without_a_node_sends_nothing(hub, request_name):
    """Node 255 through a gateway is the CAN broadcast: every request of a client left without
    a node is refused before it sends or starts anything, and no actuator moves."""
    _, nodeless = full_bus(hub)
    before = sent(hub)
    with pytest.raises(RuntimeError, match=NO_NODE):
        REQUESTS[request_name](nodeless)
    assert sent(hub) == before
    assert not hub.has_heartbeat()
    hub.get_time_source().sleep_for(0.5)
    assert all(abs(s) < 1.0 for s in speeds()), speeds()
    assert bus_ids() == [2, 3]
    assert nodeless.get_node_id() == b"\xff"


def test_a_client_without_a_node_is_not_polled(hub, capfd):
    """State polling passes a client without a node by: no state request to every node, no
    error line, and the clients with a node get their states each round."""
    taken, nodeless = full_bus(hub)
    clock = hub.get_time_source()
    hub.activate_state_polling(datetime.timedelta(milliseconds=20))
    clock.sleep_for(0.2)
    states = 2 * 256 + 235
    before = hub.received_stats().get(states, 0)
    clock.sleep_for(1.0)
    hub.deactivate_state_polling()
    # A round waits for each reply; a request to node 255 is answered under no node and
    # would cost each round its 100 ms.
    assert hub.received_stats()[states] - before >= 40
    assert "error on polling thread" not in "".join(capfd.readouterr())
    del taken, nodeless


def test_a_client_that_gets_a_node_sends_again(hub):
    """The refusal is the client's state, not a lasting one: given a node, it commands it."""
    (first, second), nodeless = full_bus(hub)
    with pytest.raises(RuntimeError, match=NO_NODE):
        nodeless.command_speed(SPIN, 0.1)
    del second
    assert nodeless.connect()
    assert nodeless.get_node_id() == b"\x03"
    each_moves_its_own(hub, (first, nodeless))


def test_a_client_without_a_node_on_its_actuators_own_link_commands_it():
    """On a link to one actuator no node is addressed: the client of node 255 is its client."""
    z.register_mock_device("solo_ids=ZELK_A_450:s1", track_real_time=False)
    try:
        hub = z.ZelkSerialHub("solo_ids")
        c = z.ZelkClientCpp(hub)
        assert c.connect()
        assert c.get_node_id() == b"\xff"
        assert c.command_speed(SPIN, 0.1)
        hub.get_time_source().sleep_for(1.0)
        assert float(z.get_mock_device("solo_ids").sim_instance.get_latest_state().speed) > 50.0
        assert c.stop(0.1)
        hub.disconnect(True)
    finally:
        z.clear_mock_devices()


# ---------------------------------------------------------------- an actuator on its own link

SOLO = "solo_own"


@pytest.fixture
def solo():
    """A hub that held a gateway (it keeps the gateway's id, 1) and then connects to a lone
    actuator, itself on 1; its client (node 255) and the actuator's simulation."""
    z.register_mock_device(SPEC, track_real_time=False)
    z.register_mock_device(f"{SOLO}=ZELK_A_450:s1", track_real_time=False)
    h = z.ZelkSerialHub(PORT)
    assert h.connect()
    h.disconnect(True)
    z.unregister_mock_device(PORT)
    h.set_port_name(SOLO)
    assert h.connect()
    assert h.has_direct_zelk_mc_connection() and h.get_node_id() == b"\x01"
    c = z.ZelkClientCpp(h)
    assert c.connect()
    yield h, c, z.get_mock_device(SOLO).sim_instance
    del c
    h.disconnect(True)
    z.clear_mock_devices()


def give_id(actuator, node):
    """The actuator's own id, set on its side and stored."""
    conf = actuator.get_configuration()
    conf["can_bus_id"] = bytes([node])
    actuator.set_configuration(conf, True)


def own_id(actuator):
    return ord(actuator.get_configuration().can_bus_id)


@pytest.mark.parametrize("held", [1, 0, 200])
def test_a_lone_actuator_takes_its_own_configuration_back(solo, held):
    """On its own link no bus is in the way: the gateway the hub once held is not on it, and an
    id the actuator keeps is no change, even one no node could be given on a bus. Only the push
    goes out when the id is one a node may hold; for another the actuator is asked its id first."""
    hub, c, actuator = solo
    give_id(actuator, held)
    conf = c.pull_configuration()
    assert ord(conf.can_bus_id) == held
    conf.speed_kp = conf.speed_kp * 1.25
    before = sent(hub)
    assert c.push_configuration(conf, False) is True
    assert sent(hub) == before + (1 if 1 <= held <= 127 else 2)
    assert own_id(actuator) == held
    assert actuator.get_configuration().speed_kp == pytest.approx(conf.speed_kp)
    assert c.get_node_id() == bytes([held])  # the client names the actuator by the id it took
    assert c.push_configuration(conf, True) is True  # and again, stored
    assert c.command_speed(SPIN, 0.1)
    hub.get_time_source().sleep_for(1.0)
    assert float(actuator.get_latest_state().speed) > 50.0
    assert c.stop(0.1)


def test_a_lone_actuator_takes_the_id_of_a_gateway_the_hub_once_held(solo):
    hub, c, actuator = solo
    give_id(actuator, 2)
    conf = c.pull_configuration()
    conf["can_bus_id"] = b"\x01"
    assert c.push_configuration(conf, False) is True
    assert own_id(actuator) == 1
    assert c.get_node_id() == b"\x01"


@pytest.mark.parametrize("node", [0, 128, 255])
def test_a_lone_actuator_is_given_no_id_a_node_cannot_hold(solo, node):
    """A change to an id outside 1..127 is refused before the push goes out (the actuator's own
    id is read first), and the actuator keeps its id."""
    hub, c, actuator = solo
    conf = c.pull_configuration()
    conf["can_bus_id"] = bytes([node])
    before = sent(hub)
    with pytest.raises(RuntimeError, match=f"id {node} cannot be given to a node: can_bus_id must be in 1..127$"):
        c.push_configuration(conf, False)
    assert sent(hub) == before + 1  # the question, no push
    assert own_id(actuator) == 1
    assert c.get_node_id() == b"\xff"
    assert c.pull_configuration().can_bus_id == b"\x01"
