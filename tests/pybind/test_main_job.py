"""The main job's script, examples/main.py, on its simulated bench: every step's lines."""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def run():
    start = time.monotonic()
    # Room for a loaded machine: the simulation waits for this host however slow it is.
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py")], capture_output=True, text=True,
                         timeout=900)
    return out, time.monotonic() - start


def section(text, title):
    """The lines of one numbered step."""
    match = re.search(rf"^== {title}.*?$(.*?)(?=^== |\Z)", text, re.M | re.S)
    assert match, f"no step {title!r} in:\n{text}"
    return match.group(1)


def test_ends_with_its_figures(run):
    # How long it takes in wall time is the benchmark's figure (bench/main_job.py), not asserted.
    out, _ = run
    assert out.returncode == 0, out.stdout + out.stderr
    figures = re.search(r"^wall time ([\d.]+) s, simulated time ([\d.]+) s$", out.stdout, re.M)
    assert figures, out.stdout
    assert float(figures.group(2)) > 1.5


def test_a_second_run_prints_the_same_lines(run):
    # The script and the hub's threads act at exact times of the bench's clock: however this
    # machine schedules them, a second run prints every value again, wall time aside.
    again = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py")], capture_output=True, text=True,
                           timeout=900)
    assert again.returncode == 0, again.stdout + again.stderr
    wall = re.compile(r"^wall time [\d.]+ s", re.M)
    assert wall.sub("", again.stdout) == wall.sub("", run[0].stdout)


def test_bench_and_scan(run):
    text = run[0].stdout
    assert "bench = zelk_gw: gw + zelk_mc: a1 + zelk_mc: a2" in section(text, "1. mock port")
    hub = section(text, "2. gateway hub")
    assert re.search(r"^gateway version: zelk_gateway-", hub, re.M)
    assert re.search(r"^\s+2\s+a1\s+zelk_mc-", hub, re.M) and re.search(r"^\s+3\s+a2\s+zelk_mc-", hub, re.M)


def test_spin_up_table(run):
    text = section(run[0].stdout, "3. actuator 2")
    rows = [line.split() for line in text.splitlines() if re.match(r"^\s*\d+\.\d\d\s", line)]
    assert len(rows) == 16
    times = [float(r[0]) for r in rows]
    assert times == sorted(times) and times[-1] >= 1.5
    for t, speed, duty, current, voltage, board, fault in rows:
        assert abs(float(voltage) - 48.0) < 1.0
        assert fault == "NoFault"
        if float(t) >= 1.2:
            assert abs(float(speed) - 1000.0) <= 20.0, (t, speed)
    reached = re.search(r"^reached 1000 rpm \(within 2 %\) after ([\d.]+) s$", text, re.M)
    assert reached and float(reached.group(1)) <= 1.2


def test_configuration_survives_the_store(run):
    text = section(run[0].stdout, "4. configuration")
    for line in ["pushed and stored: True", "stored copy differs in: nothing", "stored name: spinner",
                 "stored speed_kp: 0.12", "volatile changes left: False"]:
        assert line in text.splitlines(), text


def test_phase_currents(run):
    text = section(run[0].stdout, "5. phase currents")
    assert "200 of 200 samples arrived" in text
    for phase in "UVW":
        m = re.search(rf"^phase {phase}: +(-?[\d.]+) \.\. +(-?[\d.]+) A$", text, re.M)
        assert m, text
        assert float(m.group(1)) < -1.0 < 1.0 < float(m.group(2))  # a spinning motor's currents


def test_shutdown(run):
    assert "stopped: True" in section(run[0].stdout, "6. shutdown")


def test_table_headers_name_their_units(run):
    header = section(run[0].stdout, "3. actuator 2").splitlines()
    assert any(line.split() == ["t", "[s]", "speed", "[rpm]", "duty", "I", "in", "[A]", "U", "in", "[V]", "board",
                                "[°C]", "fault"] for line in header), header


def test_plot_of_the_phase_currents(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "currents.png"
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py"), "--plot", str(png)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and f"plot saved to {png}" in out.stdout, out.stdout + out.stderr
    assert png.read_bytes().startswith(b"\x89PNG")


def test_plot_without_matplotlib_fails_before_the_run(tmp_path):
    fake = tmp_path / "no-matplotlib" / "matplotlib"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text('raise ImportError("No module named \'matplotlib\'")\n')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(fake.parent), os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py"), "--plot", str(tmp_path / "c.png")],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode != 0, out.stdout + out.stderr
    assert "--plot needs matplotlib" in out.stderr and "pip install matplotlib" in out.stderr, out.stderr
    assert "== 1." not in out.stdout, "the bench ran although its plot could not be made"
