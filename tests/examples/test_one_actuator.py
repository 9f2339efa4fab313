"""examples/one_actuator.py on its mock port, and on a serial port (a pseudo-terminal) where
an actuator answers, fails, or nothing answers: the same script that drives a real actuator."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _zelk_pybind as z
from pty_actuator import GET_VERSION, HEARTBEAT, PULL_SINGLE_PARAM, SET_CURRENT, PtyActuator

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


def test_spins_an_actuator_on_a_serial_port():
    with PtyActuator() as device:
        out = run("--port", device.port)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "speed command acknowledged: True" in out.stdout and out.stderr == "", out.stdout + out.stderr
    rows = re.findall(r"^\s+(\d\.\d)\s+([\d.]+)\s+48\.00\s.*NoFault$", out.stdout, re.M)
    assert rows == [("0.5", "300.0"), ("1.0", "300.0"), ("1.5", "300.0"), ("2.0", "300.0")], out.stdout
    assert re.search(r"^100 samples at 30 kHz", out.stdout, re.M) and out.stdout.rstrip().endswith("stopped: True")


# When the device changes: after it answered the version request, after it answered its name
# (the script's first request), or half a second into the run (its fifth heartbeat).
AFTER_VERSION = ("after its version", lambda ids: GET_VERSION in ids)
AFTER_NAME = ("after its name", lambda ids: PULL_SINGLE_PARAM in ids)
DURING_RUN = ("during the run", lambda ids: ids.count(HEARTBEAT) >= 5)
LOST = "the link to {port} was lost during the run: check the cable and the device's power, then run again"
NO_STATE = "no readable state came from {port} in the last 0.5 s: check the device's power and its cable"
FAILURES = [
    ("drop", AFTER_NAME, LOST),
    ("drop", DURING_RUN, LOST),
    ("silent", AFTER_NAME, "{port} did not answer in time (timed out waiting for ConfigureStateUpload "),
    ("silent", DURING_RUN, NO_STATE),
    ("garble", AFTER_VERSION, "the run on {port} stopped: "),  # its name is no text
    ("garble", AFTER_NAME, NO_STATE),
    ("garble", DURING_RUN, NO_STATE),
]


@pytest.mark.parametrize("then, when, says", FAILURES, ids=[f"{then} {when[0]}" for then, when, _ in FAILURES])
def test_device_that_fails_gives_one_line(then, when, says):
    """An actuator that answers, then drops the link, goes silent or sends well-framed
    nonsense: one line that says what happened and what to check, exit 1, no traceback; the
    motor is stopped where the link still allows."""
    with PtyActuator(then, when[1]) as device:
        out = run("--port", device.port)
        received = list(device.received)
    assert out.returncode == 1, out.stdout + out.stderr
    assert "Traceback" not in out.stdout + out.stderr
    assert out.stderr.count("\n") == 1 and out.stderr.startswith(says.format(port=device.port)), out.stderr
    assert f"connected to {device.port} directly: True" in out.stdout
    if then != "drop":
        assert "stopped: " in out.stdout and received.count(SET_CURRENT) == 1, (out.stdout, received)  # one stop sent


@pytest.mark.parametrize("rpm", ["nan", "inf", "-inf"])
def test_speed_that_is_no_number_gives_one_line(rpm):
    out = run("--mock", f"--rpm={rpm}")
    assert out.returncode == 1 and out.stdout == "", out.stdout + out.stderr
    assert out.stderr == f"--rpm {rpm}: the speed must be a finite number of rpm (e.g. --rpm 300)\n"
