"""The main job's script, examples/main.py, on its simulated bench: every step's lines."""
import os
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

import pytest

from hang_bounds import hang_bound

ROOT = Path(__file__).resolve().parents[2]
MAIN = ROOT / "examples" / "main.py"


def main_job(*args, env=None):
    """examples/main.py with `args`, run as a user runs it."""
    return subprocess.run([sys.executable, str(MAIN), *args], capture_output=True, text=True,
                          timeout=hang_bound(120), env=env)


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


# The name given, the file the plot goes to and how that file begins: without an extension
# matplotlib saves in its default format, PNG, and adds its extension to the name.
PLOT_FILES = [("currents.png", "currents.png", b"\x89PNG"), ("currents", "currents.png", b"\x89PNG"),
              ("currents.PDF", "currents.PDF", b"%PDF")]


@pytest.mark.parametrize("name, saved, magic", PLOT_FILES, ids=[name for name, _, _ in PLOT_FILES])
def test_plot_of_the_phase_currents(tmp_path, name, saved, magic):
    pytest.importorskip("matplotlib")
    out = main_job("--plot", str(tmp_path / name))
    assert out.returncode == 0 and f"plot saved to {tmp_path / saved}\n" in out.stdout, out.stdout + out.stderr
    assert (tmp_path / saved).read_bytes().startswith(magic)
    assert sorted(p.name for p in tmp_path.iterdir()) == [saved]


def unwritable_plots(tmp_path):
    """(--plot FILE, what its one line says after "--plot FILE: ") for each plot that cannot
    be made, and whether the line needs matplotlib to be found."""
    (tmp_path / "a_file").write_text("")
    (tmp_path / "a").mkdir()
    # A file that even root cannot write: a read-only one of sysfs.
    (tmp_path / "kept.png").symlink_to("/sys/kernel/uevent_seqnum")
    t = tmp_path
    return {
        "no name": ("", "name a file (e.g. currents.png)", False),
        "no folder": ("/nonexistent_dir/x.png", "the folder /nonexistent_dir does not exist", False),
        "folder is a file": (f"{t}/a_file/x.png", f"{t}/a_file is not a folder", False),
        # sysfs makes no files, not even for root.
        "folder not writable": ("/sys/x.png", "cannot write into the folder /sys (Permission denied)", False),
        "a folder": (str(t), f"{t} is a folder; name a file in it (e.g. currents.png)", False),
        "a folder, slash": (f"{t}/a/", f"{t}/a/ is a folder; name a file in it (e.g. currents.png)", False),
        "file not writable": (f"{t}/kept.png", f"cannot write {t}/kept.png (Permission denied)", False),
        "unknown format": (f"{t}/x.xyz", "matplotlib cannot save .xyz files; name a file ending in one of ", True),
    }


@pytest.mark.parametrize("case", ["no name", "no folder", "folder is a file", "folder not writable", "a folder",
                                  "a folder, slash", "file not writable", "unknown format"])
def test_plot_that_cannot_be_made_fails_before_the_run(tmp_path, case):
    """A plot that cannot be saved (no such folder, not a folder, not writable, a format
    matplotlib cannot save): one line, exit 1, and the bench never ran."""
    name, says, needs_matplotlib = unwritable_plots(tmp_path)[case]
    if needs_matplotlib:
        pytest.importorskip("matplotlib")
    before = sorted(tmp_path.iterdir())
    out = main_job("--plot", name)
    assert out.returncode == 1 and out.stdout == "", out.stdout + out.stderr
    assert out.stderr.startswith(f"--plot {shlex.quote(name)}: {says}") and out.stderr.count("\n") == 1, out.stderr
    assert sorted(tmp_path.iterdir()) == before


# Runs examples/main.py as its own __main__ and prints, once it has ended however it ended,
# which of the calls that end a bench it made, and the mock devices left.
RECORDING_RUN = """
import runpy, sys
import _zelk_pybind as z
calls = []
def record(owner, name):
    original = getattr(owner, name)
    def recorded(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)
    setattr(owner, name, recorded)
for owner, name in [(z.ZelkClientCpp, "stop"), (z.ZelkSerialHub, "disconnect"), (z, "clear_mock_devices")]:
    record(owner, name)
sys.argv = sys.argv[1:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
finally:
    print("calls:", *calls)
    print("devices left:", repr(z.mock_device_state()))
"""


def test_plot_that_fails_to_save_after_the_run_still_ends_the_bench(tmp_path):
    """The disk is full when the plot is saved (a name that leads to /dev/full): one line,
    exit 1, and the actuator was stopped, the hub disconnected and the bench cleared."""
    pytest.importorskip("matplotlib")
    full = tmp_path / "currents.png"
    full.symlink_to("/dev/full")
    out = subprocess.run([sys.executable, "-c", RECORDING_RUN, str(MAIN), "--plot", str(full)], capture_output=True,
                         text=True, timeout=hang_bound(120))
    assert out.returncode == 1, out.stdout + out.stderr
    assert out.stderr == f"--plot {full}: the plot could not be saved: No space left on device\n", out.stderr
    assert "stopped: True" in section(out.stdout, "6. shutdown")
    assert re.search(r"^calls: stop disconnect clear_mock_devices$", out.stdout, re.M), out.stdout
    assert "devices left: ''" in out.stdout, out.stdout
    assert full.is_symlink()


def test_plot_without_matplotlib_fails_before_the_run(tmp_path):
    fake = tmp_path / "no-matplotlib" / "matplotlib"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text('raise ImportError("No module named \'matplotlib\'")\n')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(fake.parent), os.environ.get("PYTHONPATH")])))
    out = main_job("--plot", str(tmp_path / "c.png"), env=env)
    assert out.returncode == 1 and out.stdout == "", "the bench ran although its plot could not be made"
    assert out.stderr.startswith("--plot needs matplotlib") and out.stderr.count("\n") == 1, out.stderr
    # The interpreter that ran the script is the one to install it into, whatever its name.
    assert out.stderr.endswith(f": {shlex.quote(sys.executable)} -m pip install matplotlib\n"), out.stderr
