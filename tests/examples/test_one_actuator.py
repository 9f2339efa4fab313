"""examples/one_actuator.py on its mock port: the same script that drives a real actuator."""
import os
import re
import subprocess
import sys
from pathlib import Path

import _zelk_pybind as z

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "one_actuator.py"


def run(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(z.__file__).parent), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, env=env,
                          timeout=120)


def test_spins_the_mock_actuator_and_stops_it():
    out = run("--mock", "--list")
    assert out.returncode == 0, out.stdout + out.stderr
    text = out.stdout
    assert re.search(r"^solo\s+zelk_mc: solo\s+USB VID:PID=F055:", text, re.M), text
    assert "connected to solo directly: True" in text and re.search(r"^version: zelk_mc-", text, re.M)
    assert "speed command acknowledged: True" in text and "board [°C]" in text
    rows = re.findall(r"^\s+(\d\.\d)\s+(-?[\d.]+)\s+([\d.]+)\s+(-?[\d.]+)\s+([\d.]+)\s+(\w+)$", text, re.M)
    assert [r[0] for r in rows] == ["0.5", "1.0", "1.5", "2.0"], text
    assert all(r[5] == "NoFault" and abs(float(r[2]) - 48.0) < 1.0 for r in rows), rows
    assert float(rows[-1][1]) > 100.0, rows  # it turns
    assert re.search(r"^100 samples at 30 kHz, phase U ", text, re.M), text
    assert text.rstrip().endswith("stopped: True")


def test_port_that_does_not_open_gives_one_line():
    out = run("--port", "/dev/zelk-no-such-port")
    assert out.returncode == 1
    assert out.stderr.startswith("cannot open /dev/zelk-no-such-port: ") and out.stderr.count("\n") == 1, out.stderr


def test_port_where_nothing_answers_says_what_to_check():
    """The port opens (a terminal with nobody behind it) but no version comes back: one line
    that names the error and what to check, no traceback."""
    controller, device = os.openpty()
    name = os.ttyname(device)
    try:
        out = run("--port", name)
    finally:
        os.close(device)
        os.close(controller)
    assert out.returncode == 1, out.stdout + out.stderr
    assert out.stderr.count("\n") == 1, out.stderr
    assert out.stderr.startswith(f"cannot connect to {name}: {name} has no zelk_mc|zelk_gw|zelk_gateway (timed-out); "
                                 "check the port (--list "), out.stderr
    assert out.stderr.rstrip().endswith("the device's power and its cable"), out.stderr


def test_needs_a_port():
    out = run()
    assert out.returncode == 2 and "--port, --mock or --list is needed" in out.stderr
