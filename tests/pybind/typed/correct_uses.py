"""What a bench script does with the module, written with full annotations: mypy --strict
must accept every line, and the tests run it on a simulated bench, so each use also works.

    run(port)   the bench "<port>=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", not tracking real time
"""
from __future__ import annotations

import copy
import datetime
import typing

import numpy as np
import numpy.typing as npt

import _zelk_pybind as z

ACK = 1.0  # float seconds wherever a duration is taken
T = typing.TypeVar("T")


def again(call: typing.Callable[[], T], tries: int = 3) -> T:
    """Calls again after a reply time-out: the devices run free in simulated time, and a host
    thread that a loaded machine leaves waiting misses the fixed 100 ms reply waits."""
    for _ in range(tries - 1):
        try:
            return call()
        except z.TimeoutException:
            pass
    return call()


def units() -> str:
    # The README's first lines: one class per unit; the same dimension converts.
    t: z.seconds = z.seconds(z.milliseconds(250)) + z.seconds(1.5)
    half: z.volts = z.volts(12) * 0.5
    ratio: z.scalar_t = z.seconds(6) / z.seconds(3)
    period: z.seconds = 1 / z.hertz(50)
    speed = abs(-z.revolutions_per_minute(1000.0)) * 2
    assert speed > z.revolutions_per_minute(1999) and float(ratio) == 2.0 and t.to_float() == 1.75
    return f"{t} {half:.2f} {round(period)} {z.dutycycles(0.25)}"


def records() -> None:
    conf = z.zelk_mc_conf_t()
    pairs: bytes = conf.pole_pairs  # one-byte members come out as bytes
    conf.pole_pairs = "\x07"  # and go in as one character
    conf.can_bus_id = b"\x02"
    conf.dutycycle_max = 0.95  # duty cycles take a plain float
    conf.zelk_name = z.string_to_zelk_name("spinner")
    assert z.zelk_name_to_string(conf.zelk_name) == "spinner" and len(pairs) == 1
    # Items by name or index have the member's class.
    kp: float = conf["speed_kp"]
    limit: z.amperes = conf["phase_current_max"]
    first = conf[0]  # the first member by its index
    conf["speed_kp"] = kp * 2
    values = conf.as_dict()
    assert limit == values["phase_current_max"] and first == z.zelk_mc_conf_t()[0]
    same: z.zelk_mc_conf_t = copy.deepcopy(conf)
    changed: list[str] = same.differing_members(z.zelk_mc_conf_t())
    assert same == conf and "speed_kp" in changed and conf.differences(same) == ""
    data: bytes = conf.serialize()
    assert conf.deserialize(data) == z.zelk_mc_conf_t.get_serial_size()
    icmu = conf.icmu_config
    icmu.enc_spo_base = b"\x03"
    table: list[bytes] = icmu.enc_spo_table
    icmu.enc_spo_table = ["\x01"] * len(table)
    # numpy: a structured array of records; an item is taken wherever the record is.
    items: npt.NDArray[np.void] = np.zeros(2, dtype=z.zelk_mc_conf_t.dtype)
    items[1]["speed_kp"] = 0.5
    assert "speed_kp" in conf.differences(items[1])
    state = z.initial_sim_state_t()
    hardware = np.zeros(1, dtype=z.motor_hw_params_t.dtype)
    hardware[0]["gear_ratio"] = -8.0
    state.hardware = hardware[0]
    assert state.hardware.gear_ratio == -8.0
    spec = z.mc_sample_spec_t()
    spec.mode = z.SamplingMode.Immediate
    spec.decimation = b"\x01"
    assert spec["decimation"] == b"\x01" and spec.send_mode == z.SampleSendMode.ASAP


def unconnected() -> None:
    hub = z.ZelkSerialHub()
    own = z.ZelkClientCpp(None, 7)  # no hub: the client makes its own
    by_char = z.ZelkClientCpp(hub, "\x03")
    hub.reassign_client_id(b"\x03", "\x04")
    assert own.get_zelk_hub().get_port_name() == "" and by_char.get_node_id() == b"\x04"

    def on_fault(fault: z.FaultType) -> None:
        print("fault:", fault.name)

    by_char.set_on_fault_callback(on_fault)
    by_char.set_on_fault_callback(None)
    key = z.BootKey(b"\x02")
    assert key == z.BootKey.update_app and key.value == b"\x02" and int(key) == 2
    assert z.ZelkClientCpp.default_reply_timeout == datetime.timedelta(milliseconds=100)
    stats: z.rx_tx_stats_t = hub.get_rx_tx_stats()
    assert stats.num_tx_packets == 0 and z.version_info_t("a-b-c").app_type() != ""
    clock = hub.get_time_source()
    if isinstance(clock, z.TimeSource):  # the wall clock until a simulation takes over
        clock.sleep_for(0.001)


def simulations(port: str, gateway: z.ZelkGatewaySim) -> None:
    """The simulated devices behind a mock port, read from the host."""
    ports: list[z.PortInfo] = z.ZelkSerialHub.list_zelk_ports()
    assert port in [p.name for p in ports] and z.is_mock_port(port)
    registry: dict[str, z.MockDeviceHandle] = z.mock_device_registry()
    handle = registry[port]
    kind: z.ConnectionType = handle.connection_type
    assert handle.port_name == port and not handle.in_use and kind == z.ConnectionType.USB
    actuator: z.ZelkMCSim = gateway.mock_mc_sims[0]
    assert actuator.is_running() and actuator.name == "a1"
    now: datetime.timedelta = actuator.simulated_time()
    conf: z.zelk_mc_conf_t = actuator.get_configuration()
    state: z.feed_state_t = actuator.get_latest_state()
    control: z.ControlMode = state.control_mode
    faults: list[z.sampled_fault_entry_t] = actuator.get_sampled_faults()
    supply: z.volts = actuator.env_inputs.v_supply
    hardware: z.motor_hw_params_t = actuator.initial_sim_state.hardware
    print(now, conf.pole_pairs, control, faults, supply, hardware.pole_pairs)
    defaults = z.get_default_configuration(z.ZelkModel.ZELK_A_450, "spare")
    assert z.zelk_name_to_string(defaults.zelk_name) == "spare"
    context = z.fault_context_t()
    assert context.fault == z.FaultType.NoFault and isinstance(context.time, z.seconds)
    sample = z.mc_sample_t()
    assert isinstance(sample.phase_current_U, z.amperes) and sample.svm_sector == b"\x00"


def bench_session(port: str) -> list[float]:
    """The example's session: scan, spin up, configure, sample, stop."""
    z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", track_real_time=False)
    print(z.mock_device_state(), z.list_mock_ports())
    handle: z.MockDeviceHandle = z.get_mock_device(port)
    gateway = handle.sim_instance
    assert isinstance(gateway, z.ZelkGatewaySim) and len(gateway.mock_mc_sims) == 2
    simulations(port, gateway)
    hub = z.ZelkSerialHub(port)
    assert again(hub.connect)
    clock = hub.get_time_source()
    assert isinstance(clock, z.SimulationController)  # a mock port in simulated time
    start: datetime.timedelta = clock.simulated_time()
    nodes: list[z.bus_node_info_t] = again(lambda: hub.scan_zelk_can(with_version=True, with_name=True))
    ids = [ord(n.id) for n in nodes]
    assert ids == [2, 3] and nodes[0].version.app_type() == "zelk_mc"

    client = z.ZelkClientCpp(hub, ids[0])
    assert again(client.connect) and client.get_node_id() == b"\x02"
    assert hub.received_queue_size(z.ZelkPacketID.GetState) >= 0 and len(hub.get_node_id()) == 1
    kp, ki, kd = again(client.pull_speed_pid)
    client.push_speed_pid(kp=0.1, ki=z.hertz(2.0), kd=kd)
    again(lambda: client.configure_state_feed(z.hertz(50)))
    client.command_speed(z.revolutions_per_minute(1000.0), ACK)
    client.command_dutycycle(0.05, datetime.timedelta(seconds=1))
    client.command_speed(z.revolutions_per_minute(1000.0), 1)  # an int time-out: seconds
    clock.sleep_for(z.milliseconds(250))
    clock.sleep_for(0.25)
    latest: z.feed_state_t = client.get_latest_state()
    speeds = [float(latest.speed)]
    view = again(client.pull_state)
    speeds.append(float(view["speed"]))  # as item; the pull also attaches it as attribute
    later: z.feed_state_t_fview = again(lambda: client.pull_state_async().get())
    fault: z.FaultType = later.fault
    assert fault == z.FaultType.NoFault and len(later) == len(view)

    conf = again(client.pull_configuration)
    conf.speed_kp = 0.12
    again(lambda: client.push_configuration(conf, store_it=True))
    stored = again(lambda: client.pull_configuration(stored=True))
    assert conf.differing_members(stored) == []
    print("volatile changes left:", client.zelk_has_volatile_changes())

    samples: list[z.mc_sample_t] = again(lambda: client.collect_samples(20))
    currents = [float(s.phase_current_U) for s in samples]
    more = again(lambda: client.collect_samples_async(10, 2).get())
    assert len(currents) == 20 and len(more) == 10

    actuator = z.get_mock_actuator(f"{port}")
    assert actuator is None or isinstance(actuator, z.ZelkMCSim)
    assert client.stop(ACK)
    again(lambda: client.configure_state_feed(z.hertz(0)))
    hub.set_auto_connect(False, 1.5)
    assert hub.wait_until_connected(datetime.timedelta(milliseconds=10), 0.5)
    elapsed = clock.simulated_time() - start
    hub.disconnect(True)
    z.clear_mock_devices()
    return [elapsed.total_seconds(), *speeds]


def errors() -> list[str]:
    caught: list[str] = []
    try:
        z.ZelkSerialHub("/nonexistent/zelk_port").connect()
    except z.IOException as e:
        caught.append(str(e))
    try:
        z.ZelkClientCpp().command_current(z.amperes(float("nan")), 0.0)
    except ValueError as e:
        caught.append(str(e))
    try:
        z.ZelkClientCpp().pull_state()
    except (z.TimeoutException, RuntimeError) as e:
        caught.append(type(e).__name__)
    return caught


def run(port: str) -> None:
    print(units())
    records()
    unconnected()
    print(bench_session(port))
    print(errors())
