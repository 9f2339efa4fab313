"""The main job, examples/main.py, against its figure: start to finish within 30 s of wall
time on an idle machine. How fast it runs depends on the machine, so this is a benchmark;
tests/pybind/test_main_job.py checks what the job prints, however long it takes.

    PYTHONPATH=build/default/python python bench/main_job.py
"""
import re
import subprocess
import sys
import time
from pathlib import Path

FIGURE_S = 30.0
ROOT = Path(__file__).resolve().parents[1]

start = time.monotonic()
out = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py")], capture_output=True, text=True)
wall = time.monotonic() - start
figures = re.search(r"^wall time ([\d.]+) s, simulated time ([\d.]+) s$", out.stdout, re.M)
if out.returncode != 0 or not figures:
    sys.exit(f"main job failed:\n{out.stdout}{out.stderr}")
print(f"main job: {wall:.2f} s of wall time (its own count {figures.group(1)} s) for "
      f"{figures.group(2)} s of simulated time; figure {FIGURE_S:.0f} s: "
      f"{'met' if wall < FIGURE_S else 'MISSED'}")
