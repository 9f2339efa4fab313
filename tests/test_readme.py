"""README.md as a user meets it: its Python blocks run and print what their comments say, the
blocks for a real device run on a mock port, and mypy accepts the blocks and the examples."""
import builtins
import contextlib
import datetime
import gc
import importlib.util
import math
import os
import re
import select
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import _zelk_pybind as z

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()
# Blocks inside list items are indented as their item.
BLOCKS = [textwrap.dedent(b) for b in re.findall(r"^ *```python\n(.*?)^ *```", README, re.M | re.S)]
DEVICE_PORT = "/dev/ttyACM0"
MODULE_DIR = Path(z.__file__).parent


def hang_bound(seconds):
    """The bound of a child script, stretched for a slower build as the tests' own time-out is."""
    spec = importlib.util.spec_from_file_location("hang_bounds", ROOT / "tests" / "pybind" / "hang_bounds.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.hang_bound(seconds)


def run_python(code, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(MODULE_DIR), os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=hang_bound(120))


def is_device_block(block):
    return DEVICE_PORT in block or "list_zelk_ports" in block


def is_quick_start(block):
    return "register_mock_device(" in block


def test_readme_has_its_blocks():
    assert sum(is_quick_start(b) for b in BLOCKS) == 1
    assert sum("z.seconds(" in b and not is_device_block(b) for b in BLOCKS) >= 2
    assert sum(DEVICE_PORT in b for b in BLOCKS) >= 2 and any("list_zelk_ports" in b for b in BLOCKS)


# Blocks without a device: each print prints what its comment says.
@pytest.mark.parametrize("index", [i for i, b in enumerate(BLOCKS) if not is_device_block(b) and not is_quick_start(b)])
def test_block_prints_what_its_comments_say(index, tmp_path):
    block = BLOCKS[index]
    expected = [line.split("  # ", 1)[1] for line in block.splitlines() if line.strip().startswith("print(")]
    out = run_python(block, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected


def test_quick_start_spins_the_simulated_actuator(tmp_path):
    block = next(b for b in BLOCKS if is_quick_start(b))
    assert len(block.strip().splitlines()) <= 16, "a quick start stays short"
    printed = next(line for line in block.splitlines() if line.startswith("print("))
    said = re.match(r"(\d+) rpm, (\w+)", printed.split("  # ", 1)[1])
    out = run_python(block, tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    got = re.fullmatch(r"(\d+) rpm, (\w+)\n", out.stdout)
    assert said and got, out.stdout
    # Toward the 300 rpm commanded, where the comment says, without a fault.
    assert abs(int(got.group(1)) - int(said.group(1))) <= 10 and int(got.group(1)) < 300, out.stdout
    assert got.group(2) == said.group(2) == "NoFault"


def load_python_kinds():
    spec = importlib.util.spec_from_file_location("python_kinds", ROOT / "tests" / "scripts" / "python_kinds.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_fix_for_another_python_makes_the_environment_from_each_kind(tmp_path):
    """Troubleshooting's commands for a module built for another Python, one per kind of
    interpreter, run one after the other (with this Python's version for 3.12, and the set-up
    step of scripts/main.sh): each makes .venv anew from the interpreter it names, a second run
    keeps it, and no interpreter's own installation changes."""
    kinds = load_python_kinds()
    section = README.split("**A module built for another Python.**", 1)[1].split("\n## ", 1)[0]
    lines = re.findall(r"^(PYTHON=.+? scripts/main\.sh) +# (.*)$", section, re.M)
    assert [next(k for k in ("system", "pyenv", "conda", "uv") if k in said) for _, said in lines] == \
        ["system", "pyenv", "conda", "uv"], lines
    assert "rm -rf" not in section
    home = tmp_path / "home"
    made = {"system": kinds.system(), "pyenv": kinds.pyenv(home),
            "conda": kinds.conda(home, re.search(r"envs/(\w+)/", lines[2][0]).group(1)), "uv": kinds.uv(home)}
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("pip>=1\n")
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "LD_PRELOAD", "PYTHON")}
    env.update(HOME=str(home), ZELK_VENV=str(tmp_path / "venv"), ZELK_REQUIREMENTS=str(requirements),
               PATH=os.pathsep.join([str(home / ".pyenv" / "bin"), str(home / "miniconda3" / "condabin"),
                                     str(home / ".local" / "bin"), env["PATH"]]))
    before = {name: kinds.files(k.prefix) for name, k in made.items() if name != "system"}
    ran = []
    for command, said in lines + lines[-1:]:
        name = next(k for k in made if k in said)
        if name == "system" and not kinds.runs(kinds.SYSTEM_PYTHON):
            continue
        command = re.sub(r"3\.12(\.\d+)?", lambda m: kinds.FULL_VERSION if m.group(1) else kinds.VERSION, command)
        command = command.replace("scripts/main.sh", "scripts/setup.sh --python")
        out = subprocess.run(["bash", "-c", command], cwd=ROOT, env=env, capture_output=True, text=True)
        assert out.returncode == 0, command + "\n" + out.stdout + out.stderr
        again = ran and ran[-1] == name
        assert ("making the virtual environment" in out.stdout) != again, (command, out.stdout)
        base = subprocess.run([str(tmp_path / "venv" / "bin" / "python"), "-c",
                               "import os, sys; print(os.path.realpath(sys.base_prefix))"],
                              capture_output=True, text=True, env=env).stdout.strip()
        assert base == os.path.realpath(made[name].prefix), command
        ran.append(name)
    assert ran[-3:] == ["conda", "uv", "uv"]
    assert {name: kinds.files(made[name].prefix) for name in before} == before


def test_module_file_name_carries_its_python_version():
    """What README says of a module built for another Python: the interpreter looks only for
    its own suffix, so it does not find the module at all."""
    import importlib.machinery
    assert Path(z.__file__).name == "_zelk_pybind" + importlib.machinery.EXTENSION_SUFFIXES[0]


@contextlib.contextmanager
def connected_hub(spec, connection_type=z.ConnectionType.USB):
    z.register_mock_device(spec, False, connection_type)
    hub = z.ZelkSerialHub(spec.split("=")[0])
    try:
        assert hub.connect()
        yield hub
    finally:
        hub.disconnect(True)
        z.unregister_mock_device(spec)


def test_what_durations_take():
    """Durations: seconds as a float or an int, a timedelta (but a clock's sleep_for), or a time
    unit that says its unit; another unit raises TypeError with the call's signatures."""
    with connected_hub("readme_d=ZELK_A_450:a") as hub:
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        assert client.command_speed(z.revolutions_per_minute(300), 1)  # an int time-out
        clock = hub.get_time_source()
        assert client.command_speed(z.revolutions_per_minute(300), datetime.timedelta(milliseconds=200))
        for duration, seconds in [(z.milliseconds(200), 0.2), (1, 1.0), (0.2, 0.2)]:
            start = clock.simulated_time()
            clock.sleep_for(duration)
            assert (clock.simulated_time() - start).total_seconds() == pytest.approx(seconds, abs=1e-3)
        for no_seconds in (z.amperes(2), datetime.timedelta(milliseconds=200)):
            with pytest.raises(TypeError, match=r"^sleep_for\(\): incompatible function arguments\. The following "
                                                r"argument types are supported:\n"):
                clock.sleep_for(no_seconds)  # type: ignore[arg-type]


def test_units_combine_within_one_class():
    """Units: + - * / within one class (and by numbers); two classes are refused, naming both;
    a product that no class holds cannot come back to Python."""
    assert z.seconds(1) + z.seconds(2) == z.seconds(3) and z.seconds(6) / z.seconds(3) == z.scalar_t(2)
    with pytest.raises(TypeError, match=re.escape(
            "unsupported operand type(s) for +: '_zelk_pybind.seconds' and '_zelk_pybind.amperes'")):
        z.seconds(1) + z.amperes(2)
    with pytest.raises(TypeError, match="^Unable to convert function return value to a Python type!"):
        z.seconds(1) * z.seconds(1)


def test_a_fault_callback_runs_with_every_state_of_the_feed():
    with connected_hub("readme_f=ZELK_A_450:a") as hub:
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        faults: list[z.FaultType] = []
        client.set_on_fault_callback(faults.append)
        assert client.configure_state_feed(z.hertz(50))
        hub.get_time_source().sleep_for(1.0)
        assert 49 <= len(faults) <= 51 and set(faults) == {z.FaultType.NoFault}


def test_a_feed_sends_whole_milliseconds_apart():
    """1/f cut down to whole milliseconds: 600 Hz feeds at 1000 Hz, 400 Hz at 500 Hz, 300 Hz
    at about 333 Hz; the client keeps the rate asked for."""
    with connected_hub("readme_m=ZELK_A_450:a") as hub:
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        states = [0]
        client.set_on_fault_callback(lambda fault: states.__setitem__(0, states[0] + 1))
        clock = hub.get_time_source()
        for asked, fed in [(600, 1000), (400, 500), (300, 333), (250, 250)]:
            assert client.configure_state_feed(z.hertz(asked))
            clock.sleep_for(0.1)  # the new rate under way
            states[0] = 0
            clock.sleep_for(1.0)
            assert abs(states[0] - fed) <= 1, (asked, states[0])
            assert client.get_state_feed_freq() == z.hertz(asked)


@pytest.mark.parametrize("track_real_time, refusal", [
    (False, "the bench is paused: a stands still until a host resumes it"),
    (True, "readme_p has no zelk_mc|zelk_gw|zelk_gateway (timed-out)"),
])
def test_a_paused_bench_refuses_as_its_kind_does(track_real_time, refusal):
    """Paused by a run, a bench in simulated time says so at once; one that tracks real time
    answers nothing, as a real device would."""
    sim = z.register_mock_device("readme_p=ZELK_A_450:a", track_real_time).sim_instance
    try:
        sim.run_for_time(0.0137)
        hub = z.ZelkSerialHub("readme_p")
        with pytest.raises(RuntimeError) as raised:
            hub.connect()
        assert str(raised.value).splitlines()[-1].strip().startswith(refusal), str(raised.value)
        assert not hub.is_connected()
        sim.wait_time(0)
    finally:
        z.unregister_mock_device("readme_p")


def test_an_actuator_object_kept_alone_outlives_its_gateway_bench_stopped():
    """What README says of a bench's end: the object of an actuator behind a gateway keeps no
    bench; once the gateway goes, it stands stopped with the error README quotes."""
    said = re.search(r"keeps no bench:.*?a run\s+raises \"(.*?)\"", README, re.S)
    assert said, "README's line on an actuator's object kept alone"
    z.register_mock_device("readme_k=ZELK_GW:gw+ZELK_A_450:a1", track_real_time=False)
    hub = z.ZelkSerialHub("readme_k")
    assert hub.connect()
    a1 = z.get_mock_device("readme_k").sim_instance.mock_mc_sims[0]
    hub.disconnect(True)
    del hub
    z.unregister_mock_device("readme_k")
    gc.collect()
    assert not a1.is_running()
    with pytest.raises(RuntimeError) as raised:
        a1.run_for_time(0.05)
    assert str(raised.value).splitlines()[-1].strip() == " ".join(said.group(1).split())


# ---------------------------------------------------------------- what raises what

NOT_CONNECTED = "Client is not connected - please connect first"


def exception_table():
    """Exception name -> text of each row of the README's table of exceptions."""
    table = README.split("**What raises what.**", 1)[1].split("\n\n", 2)[1]
    return dict(re.findall(r"^\| `(?:z\.)?(\w+)`[^|]*\| (.*) \|$", table, re.M))


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


class PtyActuator:
    """An actuator on a pseudo-terminal: it answers the version request until it hangs up."""

    def __init__(self):
        self.controller, self.device = os.openpty()
        self.port = os.ttyname(self.device)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        received = b""
        while self.running:
            if not select.select([self.controller], [], [], 0.01)[0]:
                continue
            received += os.read(self.controller, 1024)
            received = received[received.find(2):] if 2 in received else b""
            while len(received) >= 5 and len(received) >= received[1] + 5:
                payload, received = received[2:2 + received[1]], received[received[1] + 5:]
                if payload == bytes([z.ZelkPacketID.GetVersion.value[0]]):
                    reply = payload + b"zelk_mc-1.0.0-host|gcc|Jan  1 2024:00:00:00|rev|pty"
                    crc = crc16(reply)
                    os.write(self.controller, bytes([2, len(reply)]) + reply + bytes([crc >> 8, crc & 0xFF, 3]))
                received = received[received.find(2):] if 2 in received else b""

    def hang_up(self):
        self.running = False
        self.thread.join()
        os.close(self.controller)
        os.close(self.device)


def calls_after_a_hang_up(wait_until_noticed=False):
    """The errors of four calls on a hub whose device hung up."""
    device = PtyActuator()
    hub = z.ZelkSerialHub(device.port)
    try:
        assert hub.connect()
        device.hang_up()
        given_up = time.monotonic() + 10
        while wait_until_noticed and hub.is_connected():
            assert time.monotonic() < given_up, "the hub did not notice the hang-up"
            time.sleep(0.001)
        errors = []
        for _ in range(4):
            with pytest.raises(Exception) as raised:
                hub.send_ascii_command("help", 0)
            errors.append(raised.value)
        return errors
    finally:
        hub.disconnect(True)


def a_write_to_a_device_that_hung_up():
    """A lost link raises a serial exception in the one call whose write meets the hang-up
    (the reader's own port failure is not raised), then RuntimeError; raises that
    SerialException."""
    for _ in range(50):
        errors = calls_after_a_hang_up()
        met = [e for e in errors if not str(e).endswith(NOT_CONNECTED)]
        assert len(met) <= 1 and errors[:len(met)] == met, errors
        assert all(isinstance(e, (z.SerialException, z.PortNotOpenedException)) for e in met), met
        assert all(isinstance(e, RuntimeError) for e in errors[len(met):]), errors
        if met and isinstance(met[0], z.SerialException):
            raise met[0]


def calls_after_a_lost_link():
    # Once the reader has seen the hang-up, every call says the hub is not connected: the
    # port failure the reader met is not raised.
    errors = calls_after_a_hang_up(wait_until_noticed=True)
    assert all(str(e).endswith(NOT_CONNECTED) for e in errors), errors
    raise errors[-1]


def connect_in_real_time(hub, node=None):
    """Connects the hub and a client of a device that runs in real time (a bench tracking it,
    a pseudo-terminal's): on a loaded machine it may miss a request's fixed wait, so each is
    tried again then."""
    for attempt in range(30):
        try:
            assert hub.connect()
            break
        except RuntimeError as e:
            if attempt == 29 or not str(e).endswith("(timed-out)"):
                raise
    client = z.ZelkClientCpp(hub, node) if node else z.ZelkClientCpp(hub)
    for attempt in range(30):
        try:
            assert client.connect()
            return client
        except z.TimeoutException:
            if attempt == 29:
                raise


def load_pty_actuator():
    spec = importlib.util.spec_from_file_location("pty_actuator", ROOT / "tests" / "examples" / "pty_actuator.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def a_wait_that_meets_a_hang_up():
    """A device that hangs up while a call waits for its answer: the waiting call hears that
    the link was lost, every later one that the hub is not connected; the same every time.
    Raises the lost link's error."""
    pty = load_pty_actuator()
    lost = None
    for _ in range(20):
        # It hangs up on the second speed command, without acknowledging it; the command waits
        # long enough for the device's thread to run on a loaded machine.
        with pty.PtyActuator("drop", lambda ids: ids.count(pty.SET_SPEED) >= 2, answers_last=False) as device:
            hub = z.ZelkSerialHub(device.port)
            try:
                client = connect_in_real_time(hub)
                assert client.command_speed(z.revolutions_per_minute(10), 10.0)
                with pytest.raises(RuntimeError) as raised:
                    client.command_speed(z.revolutions_per_minute(20), 10.0)
                assert str(raised.value).splitlines()[-1].strip() == "connection was lost while waiting for SetSpeed"
                lost = raised.value
                for call in (client.pull_state, lambda: client.command_speed(z.revolutions_per_minute(10), 0.1),
                             hub.pull_name):
                    with pytest.raises(RuntimeError) as raised:
                        call()
                    assert str(raised.value).endswith(NOT_CONNECTED), raised.value
                assert not hub.is_connected()
            finally:
                hub.disconnect(True)
    raise lost


def calls_after_disconnect(call):
    with connected_hub("readme_x=ZELK_GW:gw+ZELK_A_450:a") as hub:
        client = z.ZelkClientCpp(hub, 2)
        assert client.connect()
        hub.disconnect(True)
        call(hub, client)


def in_use():
    with connected_hub("readme_u=ZELK_A_450:a"):
        z.ZelkSerialHub("readme_u").connect()


def a_real_port_in_use():
    pty = load_pty_actuator()
    with pty.PtyActuator() as device:
        hub = z.ZelkSerialHub(device.port)
        assert hub.connect()
        try:
            z.ZelkSerialHub(device.port).connect()
        finally:
            hub.disconnect(True)


def a_pull_of_a_silent_node():
    with connected_hub("readme_t=ZELK_GW:gw+ZELK_A_450:a") as hub:
        z.ZelkClientCpp(hub, 5).pull_state()


def cut_collection(hub, client):
    """A collection of 2000 samples at step 10 cut short by disconnect(False) and the hub
    connected again; returns when it was asked for on the hub's clock."""
    clock = hub.get_time_source()
    asked = clock.simulated_time()
    collecting = client.collect_samples_async(2000, 10)
    clock.sleep_for(0.01)
    hub.disconnect(False)
    with pytest.raises(RuntimeError, match="connection was lost"):
        collecting.get()
    assert hub.connect()
    return asked


def a_request_while_a_cut_collection_streams():
    with connected_hub("readme_s=ZELK_GW:gw+ZELK_A_450:a") as hub:
        client = z.ZelkClientCpp(hub, 2)
        assert client.connect()
        cut_collection(hub, client)
        client.pull_state()


def a_link_the_device_does_not_have():
    z.register_mock_device("readme_c=ZELK_A_450:a", False, z.ConnectionType.CAN)
    try:
        z.ZelkSerialHub("readme_c").connect()
    finally:
        z.unregister_mock_device("readme_c")


EXCEPTION_CASES = {
    "TimeoutException": [a_pull_of_a_silent_node, a_request_while_a_cut_collection_streams],
    "IOException": [lambda: z.ZelkSerialHub("/dev/ttyACM_readme").connect(), in_use, a_real_port_in_use],
    "SerialException": [a_write_to_a_device_that_hung_up],
    "PortNotOpenedException": [a_link_the_device_does_not_have],
    "RuntimeError": [lambda: calls_after_disconnect(lambda hub, c: hub.pull_name()),
                     lambda: calls_after_disconnect(lambda hub, c: c.pull_state()),
                     calls_after_a_lost_link,
                     lambda: z.ZelkClientCpp(z.ZelkSerialHub()).push_node_id(300),
                     lambda: z.register_mock_device("a=b=c"),
                     lambda: z.unregister_mock_device("readme_nope"),
                     lambda: z.zelk_mc_conf_t().__setitem__("speed_kp", "abc"),
                     a_wait_that_meets_a_hang_up],
    "ValueError": [lambda: z.ZelkSerialHub().get_time_source().sleep_for(math.nan),
                   lambda: z.ZelkSerialHub().get_time_source().sleep_for(2148),
                   lambda: z.ZelkClientCpp().configure_state_feed(z.hertz(2000)),
                   lambda: z.ZelkClientCpp().collect_samples(0),
                   lambda: z.ZelkSerialHub().activate_state_polling(0.0),
                   lambda: z.ZelkClientCpp(z.ZelkSerialHub(), "ab"),
                   lambda: z.ZelkSerialHub("/dev/ttyACM0\0junk"),
                   lambda: z.ZelkMCSim("readme_s", z.ZelkModel.ZELK_A_450).reset_sampling_buffer(10**9)],
    "TypeError": [lambda: z.ZelkClientCpp().command_speed(1000.0, 0.1),  # type: ignore[arg-type]
                  lambda: z.ZelkSerialHub().get_time_source().sleep_for(z.amperes(2)),  # type: ignore[arg-type]
                  lambda: z.ZelkSerialHub().get_time_source().sleep_for(
                      datetime.timedelta(seconds=1)),  # type: ignore[arg-type]
                  lambda: z.ZelkSerialHub().send_ascii_command(
                      "help", datetime.timedelta(seconds=1)),  # type: ignore[arg-type]
                  lambda: z.ZelkClientCpp().stop(z.ZelkModel.ZELK_GW),  # type: ignore[arg-type]
                  lambda: z.seconds(1) + z.amperes(1),  # type: ignore[operator]
                  lambda: z.seconds(1) < z.amperes(1),  # type: ignore[operator]
                  lambda: z.seconds(1) * z.seconds(1),
                  lambda: setattr(z.zelk_mc_conf_t(), "speed_kp", "abc")],
    "KeyError": [lambda: z.zelk_mc_conf_t()["nope"]],
    "IndexError": [lambda: z.get_mock_device("readme_nope"), lambda: z.get_mock_actuator("readme_nope")],
}


def test_the_exception_table_has_a_case_per_row():
    assert list(exception_table()) == list(EXCEPTION_CASES)


@pytest.mark.parametrize("name, index", [(n, i) for n, cases in EXCEPTION_CASES.items() for i in range(len(cases))])
def test_each_row_of_the_exception_table_holds(name, index):
    cls = getattr(z, name, None) or getattr(builtins, name)
    with pytest.raises(cls) as raised:
        EXCEPTION_CASES[name][index]()
    if name == "RuntimeError" and index < 3:
        assert str(raised.value).endswith(NOT_CONNECTED)


def test_the_readers_own_error_reaches_the_next_call_once():
    """What README says of the hub's reader's own error (here a fault callback's): it
    disconnects the hub and the next call raises it, once; a call waiting meanwhile hears that
    the link was lost, and later calls that the hub is not connected."""
    with connected_hub("readme_b=ZELK_A_450:a") as hub:
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        states = [0]

        def on_fault(fault: z.FaultType) -> None:
            states[0] += 1
            if states[0] == 30:
                raise ValueError("the callback failed")

        client.set_on_fault_callback(on_fault)
        assert client.configure_state_feed(z.hertz(1000))
        errors: list[Exception] = []
        while len(errors) < 4:
            try:
                client.pull_state()
            except Exception as e:
                errors.append(e)
        if isinstance(errors[0], RuntimeError) and "connection was lost while waiting for GetState" in str(errors[0]):
            errors = errors[1:]
        assert isinstance(errors[0], ValueError) and str(errors[0]) == "the callback failed", errors
        assert all(isinstance(e, RuntimeError) and str(e).endswith(NOT_CONNECTED) for e in errors[1:]), errors


@pytest.mark.parametrize("kept", [False, True])
def test_a_hub_keeps_no_bench_that_tracks_real_time(kept):
    """What README says of a bench's end: cleared while a hub is connected, a bench that tracks
    real time ends (as in a C++ program) unless the script keeps its simulation; the calls then
    say so in the order README gives."""
    sim = z.register_mock_device("readme_rt=ZELK_A_450:a", True).sim_instance if kept else None
    if not kept:
        z.register_mock_device("readme_rt=ZELK_A_450:a", True)
    hub = z.ZelkSerialHub("readme_rt")
    try:
        client = connect_in_real_time(hub)
        z.clear_mock_devices()
        met: list[str] = []
        given_up = time.monotonic() + 20
        while time.monotonic() < given_up and not (met and met[-1] == NOT_CONNECTED):
            try:
                client.pull_state()
                assert not met, met
                if kept and time.monotonic() > given_up - 19:
                    break  # a second on, still answering
            except z.TimeoutException:
                pass  # a reply late on a loaded machine
            except (RuntimeError, z.PortNotOpenedException) as e:
                met.append(str(e).splitlines()[-1].strip())
        if kept:
            assert not met and sim is not None and sim.is_running()
        else:
            assert met and met[-1] == NOT_CONNECTED, met
            first = 1 if met[0] == "connection was lost while waiting for GetState" else 0
            assert all(m == "readme_rt serial conn not responding" for m in met[first:-1]), met
    finally:
        hub.disconnect(True)
        z.clear_mock_devices()


# Calls a row gives as its examples, on a simulation that never ran.
SIMULATION_EXAMPLES = {
    "run_for_time(-1)": lambda sim: sim.run_for_time(-1),
    "run_for_steps(2**63)": lambda sim: sim.run_for_steps(2**63),
}


@pytest.mark.parametrize("example", SIMULATION_EXAMPLES)
def test_a_call_a_row_names_raises_that_rows_exception(example):
    rows = [name for name, text in exception_table().items() if f"`{example}`" in text]
    assert len(rows) == 1, rows
    with pytest.raises(getattr(z, rows[0], None) or getattr(builtins, rows[0])):
        SIMULATION_EXAMPLES[example](z.ZelkMCSim("readme_r", z.ZelkModel.ZELK_A_450))


def test_a_record_item_of_another_type_is_refused_in_the_cast_errors_words():
    """The RuntimeError row: an item of another type raises the cast error; the same value for
    the attribute raises TypeError."""
    conf = z.zelk_mc_conf_t()
    for member, value in [("speed_kp", "abc"), ("speed_kp", None), ("phase_current_max", z.volts(1))]:
        with pytest.raises(RuntimeError, match=re.escape(
                "Unable to cast Python instance to C++ type (compile in debug mode for details)")):
            conf[member] = value
        with pytest.raises(TypeError):
            setattr(conf, member, value)
    assert conf == z.zelk_mc_conf_t()


def test_units_of_two_classes_are_unequal_not_refused():
    """The TypeError row: units of two classes refuse ordering, while == between them is False."""
    assert (z.seconds(1) == z.amperes(1)) is False and (z.seconds(1) != z.amperes(1)) is True


def test_a_cut_collection_streams_until_it_would_have_ended():
    """What README says of a collection cut short through a gateway: every request to the
    actuator times out until the collection would have ended (2000 samples at step 10: about
    1.8 s after they were asked for); then it answers again."""
    with connected_hub("readme_e=ZELK_GW:gw+ZELK_A_450:a") as hub:
        client = z.ZelkClientCpp(hub, 2)
        assert client.connect()
        clock = hub.get_time_source()
        asked = cut_collection(hub, client)
        timeouts = 0
        while True:
            try:
                client.pull_state()
                break
            except z.TimeoutException:
                timeouts += 1
                assert clock.simulated_time() - asked < datetime.timedelta(seconds=3)
        answered = (clock.simulated_time() - asked).total_seconds()
        assert timeouts >= 5 and 1.7 <= answered <= 1.9, (timeouts, answered)
        start = clock.simulated_time()
        assert len(client.collect_samples(2000, 10)) == 2000
        assert 1.7 <= (clock.simulated_time() - start).total_seconds() <= 1.9  # an uncut one as long


# The device blocks with the port replaced by a mock port: one actuator, or a gateway with
# actuators on nodes 2 and 3 where the block scans a CAN bus.
@pytest.mark.parametrize("index", [i for i, b in enumerate(BLOCKS) if is_device_block(b)])
def test_device_block_runs_on_a_mock_port(index, tmp_path):
    block = BLOCKS[index]
    spec = "readme=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2" if "scan_zelk_can" in block else "readme=ZELK_A_450:solo"
    code = ("import _zelk_pybind as z\n"
            f"z.register_mock_device({spec!r}, track_real_time=False)\n"
            + block.replace(repr(DEVICE_PORT).replace("'", '"'), '"readme"')
            + "\nz.clear_mock_devices()\n")
    out = run_python(code, tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    if "list_zelk_ports" in block:
        assert "readme | " in out.stdout and "USB VID:PID=F055:" in out.stdout, out.stdout
    if "scan_zelk_can" in block:
        assert re.search(r"^2 a1 zelk_mc-", out.stdout, re.M), out.stdout


# The README's blocks and the examples, as strictly as mypy checks.
@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""), reason="sanitized builds write no stub")
@pytest.mark.parametrize("what", ["readme", "examples"])
def test_mypy_accepts_the_blocks_and_the_examples(what, tmp_path):
    files = []
    if what == "readme":
        for i, block in enumerate(BLOCKS):
            files.append(tmp_path / f"readme_{i}.py")
            files[-1].write_text(block)
    else:
        files += sorted((ROOT / "examples").glob("*.py"))
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR), MYPY_CACHE_DIR=str(MODULE_DIR / ".mypy_cache"))
    out = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"), "--strict",
                          *map(str, files)], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


# ---------------------------------------------------------------- updating and rebooting

def update_file(path, platform, size):
    """A sound update of `size` bytes in all for a device whose platform holds `platform`."""
    import struct
    import zlib
    code = next(c for c, names in {0x483: ("h725", "h723"), 0x469: ("g474",)}.items()
                if any(n in platform for n in names))
    payload = bytes((i * 11 + 3) % 256 for i in range(size - 40))
    path.write_bytes(struct.pack("<10I", 0, 40, 0, len(payload), 0, zlib.crc32(payload), 0, code, 0, 0x200) + payload)
    return str(path)


def test_update_file_names_take_the_platform_the_device_reports(tmp_path, capfd):
    """What README says of update file names: after "stm32" a platform may be cut short, any
    other is given whole (the gateway's g474-USBCANGW)."""
    with connected_hub("readme_n=ZELK_GW:gw+ZELK_A_450:a1") as hub:
        client = z.ZelkClientCpp(hub, 2)
        assert client.connect()
        assert hub.get_connected_app_info().app_full() == "zelk_gateway-2023.3.0-g474-USBCANGW"
        assert client.get_connected_version().startswith("zelk_mc-2023.3.0-stm32h723xx-ZMC_R02|")
        for device, name, accepted in [(client, "zelk_mc-1.3.0-h723xx-ZMC_R02.update", True),
                                       (client, "zelk_mc-1.3.0-h723.update", True),
                                       (hub, "zelk_gateway-1.3.0-g474-USBCANGW.update", True),
                                       (hub, "zelk_gateway-1.3.0-g474.update", False)]:
            path = update_file(tmp_path / name, name, 300)
            assert device.update_firmware(path, False, False, False) is accepted, name
            last = capfd.readouterr().out.splitlines()[-1]
            assert last == ("  ...successfully sent 300 bytes" if accepted else
                            "error: the board hardware does not match: g474 (new) vs g474-USBCANGW (current)"), last


def test_an_upload_too_large_or_cut_says_so(tmp_path, capfd):
    """The attempts-failed line's last number is the size divided by 128, rounded down; a link
    lost during the upload raises the lost link with the chunk's packet."""
    with connected_hub("readme_u=ZELK_GW:gw+ZELK_A_450:a1") as hub:
        client = z.ZelkClientCpp(hub, 2)
        assert client.connect()
        for size in (300 * 1024, 300 * 1024 + 1):
            path = update_file(tmp_path / "zelk_mc-1.3.0-h723.update", "h723", size)
            assert client.update_firmware(path, False, False, False) is False
            assert capfd.readouterr().out.splitlines()[-1] == \
                "error: 6 attempts failed when transmitting binary update chunk # 2048 / 2400", size

        def cut():
            while hub.get_rx_tx_stats().num_tx_packets < 100:
                hub.get_time_source().sleep_for(0.001)
            hub.disconnect(False)

        hub.reset_rx_tx_stats()
        cutter = threading.Thread(target=cut)
        cutter.start()
        with pytest.raises(RuntimeError) as raised:
            client.update_firmware(path, False, False, False)
        cutter.join()
        assert str(raised.value).splitlines()[-1].strip() == "connection was lost while waiting for WriteNewAppData[2]"


def test_install_lines_and_a_silent_device(capfd):
    """The lines of an installation with its check; a boot loader install alone on a device
    that never answers raises a time-out after 5 s; a device that stays silent after jumping to
    its boot loader gets the no-response line."""
    with connected_hub("readme_i=ZELK_A_450:a1") as hub:
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        capfd.readouterr()
        assert client.update_firmware("", True, False, True) is False  # the same version again
        assert capfd.readouterr().out.splitlines() == [
            "requesting install...", "------- a1 is rebooting -------", "  app version is now 2023.3.0",
            "  ...install failed"]
        assert client.update_firmware("", False, True, False) is False  # nothing uploaded to install
        assert capfd.readouterr().out.splitlines() == ["bootloader install...", "  ...install failed"]
        assert client.update_firmware("", True, True, False) is False
        assert capfd.readouterr().out.splitlines()[0] == "combined bootloader + app install..."
    pty = load_pty_actuator()
    with pty.PtyActuator("silent", lambda ids: 1 in ids) as device:  # it answers no boot command
        hub = z.ZelkSerialHub(device.port)
        try:
            client = connect_in_real_time(hub)
            capfd.readouterr()
            start = time.monotonic()
            with pytest.raises(z.TimeoutException) as raised:
                client.update_firmware("", False, True, False)
            assert time.monotonic() - start >= 5
            assert "timed out waiting for BootloaderInstall after 5s" in str(raised.value)
            for attempt in range(30):  # its version asked first, in 200 ms of a loaded machine
                try:
                    assert client.update_firmware("", True, False, True) is False
                    break
                except z.TimeoutException:
                    if attempt == 29:
                        raise
            assert capfd.readouterr().out.splitlines()[-3:] == [
                "requesting install...", "  no response when checking app version", "  ...install failed"]
        finally:
            hub.disconnect(True)


@pytest.mark.parametrize("spec, node", [("readme_r=ZELK_A_450:a1", None), ("readme_r=ZELK_GW:gw+ZELK_A_450:a1", 2)])
def test_a_rebooted_device_answers_again_soon(spec, node):
    """A request right at a reboot times out; one 10 ms later is answered; a rebooted gateway's
    scan is empty until its actuators are back, about 1 s after."""
    with connected_hub(spec) as hub:
        client = z.ZelkClientCpp(hub, node) if node else z.ZelkClientCpp(hub)
        assert client.connect()
        clock = hub.get_time_source()
        client.reboot()
        with pytest.raises(z.TimeoutException):
            client.pull_state()
        client.reboot()
        clock.sleep_for(0.01)
        client.pull_state()
        if node:
            hub.reboot()
            start = clock.simulated_time()
            assert hub.scan_zelk_can() == []
            clock.sleep_for((start + datetime.timedelta(seconds=1.1) - clock.simulated_time()).total_seconds())
            assert [ord(n.id) for n in hub.scan_zelk_can()] == [2]


# ---------------------------------------------------------------- configuration files

def test_configuration_files_read_as_readme_says(tmp_path):
    """Blank lines refused with their line number (at the end too), a name named twice keeps
    its last value, a value keeps its unit, and a member left out takes the record's default:
    an empty file pushed to a ZELK_A_450 changes 17 members, its current limits among them."""
    with connected_hub("readme_cf=ZELK_A_450:a1") as hub:
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        model = client.pull_configuration()
        saved = tmp_path / "a1.yaml"
        z.save_configuration_to_file(model, str(saved))
        lines = saved.read_text().splitlines()
        assert len(lines) == 139 and z.load_configuration_from_file(str(saved)) == model
        cases = [
            ("\n".join(lines[:3] + [""] + lines[3:]) + "\n", "unexpected empty line found at line 4"),
            ("\n".join(lines) + "\n\n", "unexpected empty line found at line 140"),
            ("nope: 1\n", "unrecognized member name nope at line 1: nope: 1"),
            ("phase_current_max: 12\n", "failed converting to yaml:  12"),
            ("phase_current_max: 12000 mA\n", "failed converting to yaml:  12000 mA"),
        ]
        for text, error in cases:
            (tmp_path / "x.yaml").write_text(text)
            with pytest.raises(RuntimeError) as raised:
                z.load_configuration_from_file(str(tmp_path / "x.yaml"))
            assert str(raised.value).splitlines()[-1].strip() == error
        (tmp_path / "x.yaml").write_text("# a comment\nspeed_kp: 0.1\nphase_current_max: 12 A\nspeed_kp: 0.3\n")
        read = z.load_configuration_from_file(str(tmp_path / "x.yaml"))
        assert read.speed_kp == pytest.approx(0.3) and float(read.phase_current_max) == 12.0
        (tmp_path / "x.yaml").write_text("")
        empty = z.load_configuration_from_file(str(tmp_path / "x.yaml"))
        assert empty == z.zelk_mc_conf_t()
        differ = empty.differing_members(model)
        assert len(differ) == 17 and {"phase_current_max", "phase_current_min", "supply_current_max",
                                      "supply_current_min", "phase_current_fault"} <= set(differ), differ
        assert client.push_configuration(empty, False)
        assert sorted(client.pull_configuration().differing_members(model)) == sorted(differ)


# ---------------------------------------------------------------- text commands

@pytest.mark.parametrize("spec, node", [("readme_sh=ZELK_A_450:a1", None), ("readme_sh=ZELK_GW:gw+ZELK_A_450:a1", 2)])
def test_a_measurement_keeps_the_actuator_busy(spec, node):
    """What README says of a shell measurement: seconds of the bench's clock during which
    requests time out, and the lines it prints later are the replies of the next text
    commands, whose own answers come after its last line."""
    with connected_hub(spec) as hub:
        client = z.ZelkClientCpp(hub, node) if node else z.ZelkClientCpp(hub)
        assert client.connect()
        clock = hub.get_time_source()
        start = clock.simulated_time()
        assert client.send_ascii_command("measure_res_ind")
        with pytest.raises(z.TimeoutException):
            client.pull_state()
        meanwhile = client.send_ascii_command("fault")
        assert meanwhile and "NoFault\n" not in meanwhile, meanwhile
        lines: list[str] = []
        while "NoFault\n" not in lines:
            clock.sleep_for(1.0)
            lines += client.pop_ascii_command_replies()
            assert clock.simulated_time() - start < datetime.timedelta(seconds=300), lines[-3:]
        last = next(i for i, line in enumerate(lines) if line.startswith("Inductance: "))
        assert last < lines.index("NoFault\n")
        assert datetime.timedelta(seconds=5) < clock.simulated_time() - start
        client.pull_state()
        assert client.send_ascii_command("fault") == ["NoFault\n"]


@pytest.mark.parametrize("spec, node, echoed", [("readme_o=ZELK_A_450:a1", None, True),
                                                ("readme_o=ZELK_GW:gw+ZELK_A_450:a1", 2, False),
                                                ("readme_o=ZELK_GW:gw+ZELK_A_450:a1", -1, False)])
def test_what_a_bench_echoes_of_its_text(spec, node, echoed, capfd):
    """README's "onboard log>>" lines: a lone actuator's text on its own link only."""
    with connected_hub(spec) as hub:
        if node == -1:
            assert hub.send_ascii_command("echo hello") == ["hello"]
        else:
            client = z.ZelkClientCpp(hub, node) if node else z.ZelkClientCpp(hub)
            assert client.connect()
            capfd.readouterr()
            assert client.send_ascii_command("fault") == ["NoFault\n"]
        assert ("onboard log>> " in capfd.readouterr().out) is echoed
