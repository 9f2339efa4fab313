"""README.md as a user meets it: its Python blocks run and print what their comments say, the
blocks for a real device run on a mock port, and mypy accepts the blocks and the examples."""
import datetime
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _zelk_pybind as z

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()
# Blocks inside list items are indented as their item.
BLOCKS = [textwrap.dedent(b) for b in re.findall(r"^ *```python\n(.*?)^ *```", README, re.M | re.S)]
DEVICE_PORT = "/dev/ttyACM0"
MODULE_DIR = Path(z.__file__).parent


def run_python(code, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(MODULE_DIR), os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)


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


def test_module_file_name_carries_its_python_version():
    """What README says of a module built for another Python: the interpreter looks only for
    its own suffix, so it does not find the module at all."""
    import importlib.machinery
    assert Path(z.__file__).name == "_zelk_pybind" + importlib.machinery.EXTENSION_SUFFIXES[0]


def test_what_durations_take():
    """Durations: seconds as a float or an int, a timedelta, or a time unit that says its unit;
    another unit raises TypeError naming its class."""
    z.register_mock_device("readme_d=ZELK_A_450:a", track_real_time=False)
    hub = z.ZelkSerialHub("readme_d")
    try:
        assert hub.connect()
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        assert client.command_speed(z.revolutions_per_minute(300), 1)  # an int time-out
        clock = hub.get_time_source()
        for duration, seconds in [(z.milliseconds(200), 0.2), (datetime.timedelta(milliseconds=200), 0.2),
                                  (1, 1.0), (0.2, 0.2)]:
            start = clock.simulated_time()
            clock.sleep_for(duration)
            assert (clock.simulated_time() - start).total_seconds() == pytest.approx(seconds, abs=1e-3)
        with pytest.raises(TypeError, match="^amperes is no duration"):
            clock.sleep_for(z.amperes(2))  # type: ignore[arg-type]
    finally:
        hub.disconnect(True)
        z.unregister_mock_device("readme_d")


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


# The README's blocks as strictly as mypy checks; the examples with the bodies of functions
# without annotations checked too (they have few).
@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""), reason="sanitized builds write no stub")
@pytest.mark.parametrize("what, flag", [("readme", "--strict"), ("examples", "--check-untyped-defs")])
def test_mypy_accepts_the_blocks_and_the_examples(what, flag, tmp_path):
    files = []
    if what == "readme":
        for i, block in enumerate(BLOCKS):
            files.append(tmp_path / f"readme_{i}.py")
            files[-1].write_text(block)
    else:
        files += sorted((ROOT / "examples").glob("*.py"))
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR), MYPY_CACHE_DIR=str(MODULE_DIR / ".mypy_cache"))
    out = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"), flag,
                          *map(str, files)], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
