"""The gateway hub class without a device: construction, argument checks, copies."""
import datetime
import gc

import pytest

import _zelk_pybind as z


def test_new_hub_is_unconnected():
    hub = z.ZelkSerialHub()
    assert not hub.is_connected()
    assert hub.get_port_name() == ""
    assert hub.get_connected_version() == ""
    assert hub.num_registered_clients() == 0
    assert isinstance(hub.get_time_source(), z.TimeSource)
    assert z.ZelkSerialHub("COM_X").get_port_name() == "COM_X"
    hub.set_port_name("COM_Y")
    assert hub.get_port_name() == "COM_Y"


def test_node_id_comes_back_as_one_byte():
    node = z.ZelkSerialHub().get_node_id()
    assert type(node) is bytes and len(node) == 1


@pytest.mark.parametrize("node", [256, -1, 300, 1 << 20])
def test_push_can_id_refuses_ids_outside_a_byte(node):
    with pytest.raises(RuntimeError, match=r"node id must be in \[0, 255\]"):
        z.ZelkSerialHub().push_can_id(node)


@pytest.mark.parametrize("old, new", [("", "b"), ("ab", "b"), ("a", "\u0100"), (None, "b")])
def test_reassign_client_id_takes_one_character(old, new):
    with pytest.raises((ValueError, TypeError)):
        z.ZelkSerialHub().reassign_client_id(old, new)


def test_reassign_client_id_without_client_changes_nothing():
    hub = z.ZelkSerialHub()
    hub.reassign_client_id("a", "b")
    hub.reassign_client_id(b"\xff", "\xfe")
    assert hub.num_registered_clients() == 0


@pytest.mark.parametrize("make_port, reason", [
    (lambda tmp: str(tmp / "ttyACM0"), "No such file or directory"),
    (lambda tmp: str(tmp), "Is a directory"),
    (lambda tmp: (tmp / "plain").write_text("x") and str(tmp / "plain"), "Inappropriate ioctl for device"),
])
def test_port_that_cannot_be_opened_raises_io_exception(tmp_path, make_port, reason):
    port = make_port(tmp_path)
    for connect in (lambda: z.ZelkSerialHub(port).connect(), lambda: z.ZelkSerialHub().connect(port),
                    lambda: z.ZelkClientCpp(z.ZelkSerialHub(port)).connect()):
        with pytest.raises(z.IOException) as raised:
            connect()
        text = str(raised.value)
        assert text.startswith(port + ": IO Exception (") and reason in text, text
        assert "\n" not in text  # the port and the system's reason, no native call trace
    hub = z.ZelkSerialHub()
    with pytest.raises(z.IOException):
        hub.connect(port)
    assert not hub.is_connected() and hub.get_port_name() == port


def test_a_port_name_that_is_neither_a_tty_nor_a_mock_port_names_the_mock_ports(tmp_path):
    """A mistyped mock port name looks like a missing tty: the error names the mock ports."""
    z.clear_mock_devices()
    missing = str(tmp_path / "bnech")
    with pytest.raises(z.IOException) as alone:
        z.ZelkSerialHub(missing).connect()
    assert str(alone.value).endswith("No such file or directory " + missing), str(alone.value)
    z.register_mock_device("bench=ZELK_A_450:a", False)
    z.register_mock_device("a_bench=ZELK_A_450:b", False)
    try:
        for connect in (lambda: z.ZelkSerialHub(missing).connect(), lambda: z.ZelkSerialHub().connect(missing)):
            with pytest.raises(z.IOException) as raised:
                connect()
            text = str(raised.value)
            assert text == f"{missing}: IO Exception (2): No such file or directory {missing} " \
                           "(nor a registered mock port: a_bench, bench)", text
    finally:
        z.clear_mock_devices()


@pytest.mark.parametrize("bad", [float("inf"), float("nan"), 1e300, -1e300])
def test_durations_and_seconds_out_of_range(bad):
    hub = z.ZelkSerialHub()
    with pytest.raises(ValueError):
        hub.wait_until_connected(bad, 0.01)
    with pytest.raises(ValueError):
        hub.send_ascii_command("help", bad)


def test_wait_until_connected_on_the_wall_clock():
    hub = z.ZelkSerialHub()
    assert not hub.wait_until_connected(datetime.timedelta(milliseconds=10), 0.05)
    with pytest.raises(TypeError):
        hub.wait_until_connected(None, 0.05)


def test_statistics_are_copies():
    hub = z.ZelkSerialHub()
    stats = hub.get_rx_tx_stats()
    assert type(stats) is z.rx_tx_stats_t
    stats.num_tx_packets = 5
    assert hub.get_rx_tx_stats().num_tx_packets == 0
    hub.reset_rx_tx_stats()
    assert hub.received_stats() == {}
    assert hub.received_queues_size() == 0
    assert hub.received_queue_size(z.ZelkPacketID.GetState) == 0


def test_switches_without_a_link():
    hub = z.ZelkSerialHub()
    for flag in (False, True):
        hub.set_id_auto_mapping(flag)
        assert hub.get_id_auto_mapping() is flag
        hub.set_verbose(flag)
        assert hub.get_verbose() is flag
    assert not hub.has_heartbeat()
    assert not hub.has_state_polling()
    hub.disconnect(True)
    assert not hub.is_connected()


@pytest.mark.parametrize("period", [datetime.timedelta(0), datetime.timedelta(microseconds=999), 0.0, 0.0004,
                                    -0.05, datetime.timedelta(milliseconds=-20)])
def test_state_polling_needs_a_period(period):
    """A period under 1 ms would poll without pause: thousands of state requests a second."""
    hub = z.ZelkSerialHub()
    with pytest.raises(ValueError, match="state polling period must be at least 1 ms"):
        hub.activate_state_polling(period)
    assert not hub.has_state_polling()


def test_value_classes_have_no_constructor():
    with pytest.raises(TypeError, match="bus_node_info_t: No constructor defined!"):
        z.bus_node_info_t()


def test_list_zelk_ports_gives_port_records():
    ports = z.ZelkSerialHub.list_zelk_ports()
    assert isinstance(ports, list)
    assert all(type(p) is z.PortInfo for p in ports)


def test_dropping_hubs():
    hubs = [z.ZelkSerialHub(f"p{i}") for i in range(20)]
    del hubs
    gc.collect()
