"""Mock devices from Python (registration, handles, lookups, exit) and the module functions
on configurations and versions."""
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import _zelk_pybind as z
from file_kinds import memory_bound, open_watch, unblocked

A450 = z.ZelkModel.ZELK_A_450


@pytest.fixture(autouse=True)
def empty_registry():
    z.clear_mock_devices()
    yield
    z.clear_mock_devices()


def test_module_attributes():
    assert z.mock_group_syntax == "port_name[=[model[:name]][+[model[:name]]]*]"
    assert z.mock_group_example == "COM_MOCK=ZELK_GW:gateway_1+ZELK_A_450:actuator_1+ZELK_B_250:actuator_2"
    assert z.register_mock_device.__doc__.splitlines()[-1] == "creates a mock zelk instance"


def test_port_name_alone_registers_a_gateway_with_one_actuator():
    handle = z.register_mock_device("solo")
    assert handle.port_name == "solo" and handle.in_use is False
    assert handle.connection_type == z.ConnectionType.USB
    gw = handle.sim_instance
    assert isinstance(gw, z.ZelkGatewaySim) and len(gw.mock_mc_sims) == 1
    assert gw.is_running() and not gw.is_paused(), "registered devices run"
    assert z.get_mock_actuator("solo") is None
    assert z.is_mock_port("solo") and not z.is_mock_port("other")


def test_one_description_gives_an_actuator():
    handle = z.register_mock_device("p1=ZELK_A_450:a", False, z.ConnectionType.UART)
    sim = handle.sim_instance
    assert isinstance(sim, z.ZelkMCSim) and sim.description() == "zelk_mc: a"
    assert handle.connection_type == z.ConnectionType.UART
    assert not sim.is_tracking_real_time()
    assert z.get_mock_actuator("p1") is sim, "one Python object per simulation"
    assert z.get_mock_device("p1").sim_instance is sim


def test_gateway_with_two_actuators_keeps_its_objects():
    handle = z.register_mock_device("p=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2")
    gw = handle.sim_instance
    sims = gw.mock_mc_sims
    assert [type(s) for s in sims] == [z.ZelkMCSim, z.ZelkMCSim]
    assert [s.name for s in sims] == ["a1", "a2"]
    again = gw.mock_mc_sims
    assert again is not sims and all(a is b for a, b in zip(again, sims))
    assert z.mock_device_state() == "p = zelk_gw: gw + zelk_mc: a1 + zelk_mc: a2\n"


@pytest.mark.parametrize("spec, text", [
    ("a=b=c", "Invalid mock port specification: a=b=c\nExpects " + z.mock_group_syntax
     + "\nExample " + z.mock_group_example),
    ("p=ZELK_GW:gw+ZELK_A_450:a:b", "Invalid model:name specification: ZELK_A_450:a:b"),
    ("p=ZELK_GW:gw+NOPE:a", "unknown zelk model: NOPE - choose from:"),
    ("p=:a", "unspecified zelk model - choose from:"),
    ("q=ZELK_GW:gw", "ZELK_GW is the gateway's model and a single device is an actuator"),
    ("p]", 'Wrong: Inbalanced brackets in string "p]". Found closing bracket] without any matching opening bracket.'),
    ("p=gw+ZELK_A_450:a(", 'Wrong: Imbalanced brackets in string "p=gw+ZELK_A_450:a(".'),
    # A name holding an exception text's own words is quoted whole all the same.
    ("p]\nthrown from x", 'Wrong: Inbalanced brackets in string "p]\nthrown from x". Found closing bracket]'),
    ("p=gw" + "+" * 127 + "ZELK_A_450:a", "entry 127 would be CAN node 128 - the nodes are 1 to 127"),
])
def test_bad_specifications(spec, text):
    with pytest.raises(RuntimeError) as e:
        z.register_mock_device(spec)
    # One message: the port name as given, the form it should have, and what is wrong with it.
    assert text in str(e.value)
    assert (f"Invalid mock port specification: {spec}\nExpects {z.mock_group_syntax}\n"
            f"Example {z.mock_group_example}\nWrong: ") in str(e.value)
    assert z.mock_device_registry() == {}


@pytest.mark.parametrize("spec, gateway, actuators", [
    ("g1=gw:g1+ZELK_A_450:a", "g1", ["a"]),
    ("g2=ZELK_A_450+ZELK_B_250:b", "ZELK_A_450", ["b"]),
    ("g3=ZELK_B_250:g+ZELK_A_450:a1+ZELK_A_450:a2", "g", ["a1", "a2"]),
])
def test_the_first_entry_of_a_list_is_the_gateway_whatever_its_model(spec, gateway, actuators):
    gw = z.register_mock_device(spec, False).sim_instance
    assert isinstance(gw, z.ZelkGatewaySim) and gw.name == gateway
    assert [a.name for a in gw.mock_mc_sims] == actuators


def test_the_last_node_id_is_127():
    gw = z.register_mock_device("p=gw" + "+" * 126 + "ZELK_A_450:a", False).sim_instance
    assert [a.name for a in gw.mock_mc_sims] == ["a"]
    hub = z.ZelkSerialHub("p")
    assert hub.connect()
    assert [(ord(n.id), n.name) for n in hub.scan_zelk_can(with_name=True)] == [(127, "a")]
    hub.disconnect(True)


def test_lookup_in_an_empty_registry_says_so():
    # IndexError, as a failed lookup of the registry has always raised.
    with pytest.raises(IndexError, match=r"no mock port 'p' is registered \(registered: none\)"):
        z.get_mock_device("p")


def test_lookups_registry_and_unregistration():
    z.register_mock_device("p1=ZELK_A_450:a")
    z.register_mock_device("p2=ZELK_B_250:b")
    registry = z.mock_device_registry()
    assert sorted(registry) == ["p1", "p2"] and sorted(z.list_mock_ports()) == ["p1", "p2"]
    assert all(isinstance(h, z.MockDeviceHandle) for h in registry.values())
    lines = sorted(z.mock_device_state().splitlines())
    assert lines == ["p1 = zelk_mc: a", "p2 = zelk_mc: b"]
    for lookup in (z.get_mock_device, z.get_mock_actuator):
        with pytest.raises(IndexError, match=r"no mock port 'nope' is registered \(registered: 'p1', 'p2'\)"):
            lookup("nope")
    with pytest.raises(RuntimeError, match="nope not registered"):
        z.unregister_mock_device("nope")

    kept = z.get_mock_actuator("p1")
    z.unregister_mock_device("p1")
    assert z.list_mock_ports() == ["p2"]
    assert kept.is_running(), "another owner keeps the simulation running"
    # A handle is a copy: the registry's later changes do not reach it.
    handle = registry["p2"]
    z.clear_mock_devices()
    assert z.mock_device_registry() == {} and z.list_mock_ports() == [] and z.mock_device_state() == ""
    assert handle.port_name == "p2" and handle.sim_instance.is_running()


def test_replacing_a_port_keeps_the_old_simulation_for_its_holders():
    old = z.register_mock_device("p=ZELK_A_450:a").sim_instance
    new = z.register_mock_device("p=ZELK_B_250:b").sim_instance
    assert old is not new and new.name == "b" and old.is_running()


@pytest.mark.parametrize("run_hooks", [False, True])
def test_exit_stops_what_scripts_leave_running(tmp_path, run_hooks):
    script = textwrap.dedent("""
        import _zelk_pybind as z
        z.register_mock_device("p=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", False)
        z.register_mock_device("q")
        kept = z.get_mock_actuator("p") or z.get_mock_device("p").sim_instance.mock_mc_sims[0]
        own = z.ZelkMCSim("own", z.ZelkModel.ZELK_A_450)
        own.set_track_real_time(False)
        own.run_until_init_done()
        own.wait_time(0.001)
        print("left running")
        if {run_hooks}:
            import atexit
            atexit._run_exitfuncs()
            print(z.mock_device_registry(), kept.is_running(), own.is_running())
    """)
    script = script.replace("{run_hooks}", str(run_hooks))
    # The time-out only catches an exit that hangs: a loaded machine may take minutes.
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=600, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "left running" in out.stdout
    if run_hooks:
        assert out.stdout.splitlines()[-1] == "{} False False"


def test_default_configuration():
    conf = z.get_default_configuration(A450, "x")
    assert isinstance(conf, z.zelk_mc_conf_t)
    assert z.zelk_name_to_string(conf.zelk_name) == "x"
    assert z.zelk_name_to_string(z.get_default_configuration(zelk_model=A450).zelk_name) == ""
    with pytest.raises(RuntimeError, match="Unknown motor type for ZELK_GW"):
        z.get_default_configuration(z.ZelkModel.ZELK_GW)


def test_update_configuration_changes_its_argument_and_returns_a_copy():
    conf = z.zelk_mc_conf_t()
    result = z.update_configuration(conf, A450, "upd")
    assert z.zelk_name_to_string(conf.zelk_name) == "upd"
    assert result == conf and result is not conf
    assert conf == z.get_default_configuration(A450, "upd")
    result.zelk_name = z.string_to_zelk_name("other")
    assert z.zelk_name_to_string(conf.zelk_name) == "upd"


def test_configuration_file_round_trip(tmp_path):
    conf = z.get_default_configuration(A450, "saved")
    path = str(tmp_path / "conf.yaml")
    z.save_configuration_to_file(conf, path)
    loaded = z.load_configuration_from_file(path)
    assert loaded.differing_members(conf) == [] and loaded == conf
    with pytest.raises(RuntimeError):
        z.load_configuration_from_file(str(tmp_path / "missing.yaml"))


NOT_REGULAR = "not a regular file"
BOUND = 64 << 20


def _fifo(tmp):
    os.mkfifo(tmp / "fifo.yaml")
    return tmp / "fifo.yaml"


def _link_to_fifo(tmp):
    (tmp / "to_fifo.yaml").symlink_to(_fifo(tmp))
    return tmp / "to_fifo.yaml"


def _link_to_zero(tmp):
    (tmp / "to_zero.yaml").symlink_to("/dev/zero")
    return tmp / "to_zero.yaml"


def _directory(tmp):
    (tmp / "dir.yaml").mkdir()
    return tmp / "dir.yaml"


def _past_the_bound(tmp):
    with open(tmp / "big.yaml", "wb") as f:
        f.truncate(BOUND + 1)  # sparse: costs nothing
    return tmp / "big.yaml"


# (what, makes the path under the test's folder, the load's error after the path, the save's;
# None: the save works)
FILE_KINDS = [
    ("FIFO", _fifo, f": is a FIFO, {NOT_REGULAR}", f": is a FIFO, {NOT_REGULAR}"),
    ("link to a FIFO", _link_to_fifo, f": is a FIFO, {NOT_REGULAR}", f": is a FIFO, {NOT_REGULAR}"),
    ("/dev/zero", lambda tmp: "/dev/zero", f": is a character device, {NOT_REGULAR}",
     f": is a character device, {NOT_REGULAR}"),
    ("link to /dev/zero", _link_to_zero, f": is a character device, {NOT_REGULAR}",
     f": is a character device, {NOT_REGULAR}"),
    ("directory", _directory, f": is a directory, {NOT_REGULAR}", f": is a directory, {NOT_REGULAR}"),
    ("past the bound", _past_the_bound, f": larger than the {BOUND} bytes a configuration file may hold", None),
]


@pytest.mark.parametrize("what, make, load_error, save_error", FILE_KINDS, ids=[c[0] for c in FILE_KINDS])
def test_configuration_files_are_regular_files_only(tmp_path, what, make, load_error, save_error):
    """A load or a save never blocks on a FIFO, never reads a device or a file past its bound:
    each is refused at once, naming the path, before anything is opened. Each call runs under
    a hang guard that lets a blocked one go; the FIFO's opens are watched."""
    path = str(make(tmp_path))
    conf = z.get_default_configuration(A450, "kinds")
    fifo = tmp_path / "fifo.yaml"
    if not fifo.exists():
        os.mkfifo(fifo)

    def last_line(error):
        return str(error).splitlines()[-1].strip()

    with open_watch(fifo) as opened, memory_bound():
        in_time, raised = unblocked(lambda: z.load_configuration_from_file(path), fifo)
        assert in_time, "the load blocked"
        assert isinstance(raised, RuntimeError) and last_line(raised) == f"cannot read {path}{load_error}", raised
        in_time, raised = unblocked(lambda: z.save_configuration_to_file(conf, path), fifo)
        assert in_time, "the save blocked"
        if save_error is None:
            assert raised is None and z.load_configuration_from_file(path) == conf
        else:
            assert isinstance(raised, RuntimeError) and last_line(raised) == f"cannot write {path}{save_error}", raised
        assert not opened(), "the FIFO was opened"
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_a_configuration_file_may_begin_with_a_byte_order_mark(tmp_path):
    """Editors write one; it is no text of the file, and lines count from the file's first."""
    conf = z.get_default_configuration(A450, "marked")
    path = tmp_path / "conf.yaml"
    z.save_configuration_to_file(conf, str(path))
    path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())
    assert z.load_configuration_from_file(str(path)) == conf
    path.write_text("\ufeffspeed_kp: 0.5\nnope: 1\n", encoding="utf-8")
    with pytest.raises(RuntimeError) as raised:
        z.load_configuration_from_file(str(path))
    assert str(raised.value).splitlines()[-1].strip() == "unrecognized member name nope at line 2: nope: 1"


NUL_PORT = "nul_port"


def _pty_name():
    master, slave = os.openpty()
    name = os.ttyname(slave)
    os.close(slave)
    return master, name


# (what, call with a name holding a NUL, the error): every path and port name the module takes.
NUL_CASES = [
    ("save_configuration_to_file", lambda tmp, pty: z.save_configuration_to_file(
        z.zelk_mc_conf_t(), f"{tmp}/x.yaml\0.txt"), "configuration file path holds a NUL character: {tmp}/x.yaml\\0.txt"),
    ("load_configuration_from_file", lambda tmp, pty: z.load_configuration_from_file(f"{tmp}/plain.yaml\0x"),
     "configuration file path holds a NUL character: {tmp}/plain.yaml\\0x"),
    ("ZelkSerialHub(tty)", lambda tmp, pty: z.ZelkSerialHub(f"{pty}\0junk").connect(),
     "port name holds a NUL character: {pty}\\0junk"),
    ("ZelkSerialHub(mock port)", lambda tmp, pty: z.ZelkSerialHub(f"{NUL_PORT}\0junk").connect(),
     f"port name holds a NUL character: {NUL_PORT}\\0junk"),
    ("connect(tty)", lambda tmp, pty: z.ZelkSerialHub().connect(f"{pty}\0junk"),
     "port name holds a NUL character: {pty}\\0junk"),
    ("connect(mock port)", lambda tmp, pty: z.ZelkSerialHub().connect(f"{NUL_PORT}\0junk"),
     f"port name holds a NUL character: {NUL_PORT}\\0junk"),
    ("set_port_name", lambda tmp, pty: z.ZelkSerialHub().set_port_name(f"{NUL_PORT}\0junk"),
     f"port name holds a NUL character: {NUL_PORT}\\0junk"),
    ("register_mock_device", lambda tmp, pty: z.register_mock_device(f"{NUL_PORT}\0b=ZELK_A_450:b", False),
     f"mock port specification holds a NUL character: {NUL_PORT}\\0b=ZELK_A_450:b"),
    ("unregister_mock_device", lambda tmp, pty: z.unregister_mock_device(f"{NUL_PORT}\0b"),
     f"mock port name holds a NUL character: {NUL_PORT}\\0b"),
    ("is_mock_port", lambda tmp, pty: z.is_mock_port(f"{NUL_PORT}\0b"),
     f"mock port name holds a NUL character: {NUL_PORT}\\0b"),
    ("get_mock_device", lambda tmp, pty: z.get_mock_device(f"{NUL_PORT}\0b"),
     f"mock port name holds a NUL character: {NUL_PORT}\\0b"),
    ("get_mock_actuator", lambda tmp, pty: z.get_mock_actuator(f"{NUL_PORT}\0b"),
     f"mock port name holds a NUL character: {NUL_PORT}\\0b"),
    ("select_binaries", lambda tmp, pty: z.select_binaries("zelk_mc-1.0.0-stm32h725", "", f"{tmp}\0x", True),
     "update path holds a NUL character: {tmp}\\0x"),
]


@pytest.mark.parametrize("what, call, error", NUL_CASES, ids=[c[0] for c in NUL_CASES])
def test_a_nul_in_a_path_or_port_name_is_refused(tmp_path, capfd, what, call, error):
    """The system takes a name up to its first NUL: the call would go on with another file or
    port than the one named. Refused with ValueError before anything is opened, created,
    registered or removed."""
    (tmp_path / "plain.yaml").write_text("speed_kp: 0.5\n")
    z.register_mock_device(f"{NUL_PORT}=ZELK_A_450:a", False)
    master, pty = _pty_name()
    try:
        with pytest.raises(ValueError) as raised:
            call(tmp_path, pty)
    finally:
        os.close(master)
    assert str(raised.value) == error.format(tmp=tmp_path, pty=pty)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain.yaml"]
    assert z.list_mock_ports() == [NUL_PORT]
    assert z.get_mock_device(NUL_PORT).in_use is False
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("version, filter, matches", [
    ("1.2.3", "", True),
    ("1.2.3", "*", True),
    ("1.2.3", "1.2.3", True),
    ("1.2.3", "==1.2.4", False),
    ("1.2.3", ">1.2.2", True),
    ("1.2.3", ">1.2.3", False),
    ("1.2.3", ">=1.2.3", True),
    ("1.2.3", "<2", True),
    ("1.2.3", "<=1.1", False),
    ("1.2", ">= 1.2", True),
])
def test_version_filters(version, filter, matches):
    assert z.version_matches_filter(version, filter) is matches


def test_version_filter_errors_and_update_file_selection(tmp_path, capsys):
    with pytest.raises(RuntimeError, match="bad comparator: !="):
        z.version_matches_filter("1.2.3", "!=1.2")
    assert z.select_binaries("zelk_mc-1.0.0-stm32", "", str(tmp_path), False) == []
    z.print_zelk_version("zelk_mc-1.0.0-stm32")


def test_handles_report_the_port_in_use_as_they_found_it():
    before = z.register_mock_device("hp")
    hub = z.ZelkSerialHub()
    hub.connect("hp")
    try:
        assert z.get_mock_device("hp").in_use is True and before.in_use is False
        with pytest.raises(z.IOException, match="^hp: hp port in use with"):
            z.ZelkSerialHub().connect("hp")
    finally:
        hub.disconnect(False)
    assert z.get_mock_device("hp").in_use is False
