"""README.md as a user meets it: its Python blocks run and print what their comments say, the
blocks for a real device run on a mock port, and mypy accepts the blocks and the examples."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _zelk_pybind as z

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()
BLOCKS = re.findall(r"^```python\n(.*?)^```", README, re.M | re.S)
DEVICE_PORT = "/dev/ttyACM0"
MODULE_DIR = Path(z.__file__).parent


def run_python(code, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(MODULE_DIR), os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)


def test_readme_has_its_blocks():
    assert any("z.seconds(" in b for b in BLOCKS)
    assert sum(DEVICE_PORT in b for b in BLOCKS) >= 2 and any("list_zelk_ports" in b for b in BLOCKS)


def test_units_block_prints_what_its_comments_say(tmp_path):
    block = next(b for b in BLOCKS if "z.seconds(" in b)
    expected = [line.split("  # ", 1)[1] for line in block.splitlines() if line.strip().startswith("print(")]
    out = run_python(block, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected


# The device blocks with the port replaced by a mock port: one actuator, or a gateway with
# actuators on nodes 2 and 3 where the block scans a CAN bus.
@pytest.mark.parametrize("index", [i for i, b in enumerate(BLOCKS) if DEVICE_PORT in b or "list_zelk_ports" in b])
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


@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""), reason="sanitized builds write no stub")
def test_mypy_accepts_the_blocks_and_the_examples(tmp_path):
    files = []
    for i, block in enumerate(BLOCKS):
        files.append(tmp_path / f"readme_{i}.py")
        files[-1].write_text(block)
    files += sorted((ROOT / "examples").glob("*.py"))
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR), MYPY_CACHE_DIR=str(MODULE_DIR / ".mypy_cache"))
    # Bodies of functions without annotations are checked too: the examples have few.
    out = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"),
                          "--check-untyped-defs", *map(str, files)], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
