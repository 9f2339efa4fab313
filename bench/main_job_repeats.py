"""Runs that repeat: the main job, examples/main.py, run five times on an idle machine and five
times on two cores shared with busy loops, must print the same lines every time (wall times
aside). Each run's wall time is printed beside the idle runs' best, the floor of this machine.

    PYTHONPATH=build/default/python python bench/main_job_repeats.py [--runs N] [--load N]
"""
import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WALL = re.compile(r"^wall time [\d.]+ s", re.M)


def run_main(cores=None):
    def pinned():
        if cores:
            os.sched_setaffinity(0, cores)

    start = time.monotonic()
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py")], capture_output=True, text=True,
                         preexec_fn=pinned)
    wall = time.monotonic() - start
    if out.returncode != 0:
        sys.exit(f"main job failed:\n{out.stdout}{out.stderr}")
    return WALL.sub("wall time - s", out.stdout), wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs per setting (5)")
    parser.add_argument("--load", type=int, default=4, help="busy loops beside the loaded runs (4)")
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    two = set(allowed[:2])

    reference, _ = run_main()
    idle = []
    differing = 0
    for i in range(args.runs):
        text, wall = run_main()
        idle.append(wall)
        differing += text != reference
        print(f"idle run {i + 1}: {wall:.2f} s, {'same' if text == reference else 'DIFFERENT'}", flush=True)
    floor = min(idle)

    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             preexec_fn=lambda: os.sched_setaffinity(0, two)) for _ in range(args.load)]
    try:
        for i in range(args.runs):
            text, wall = run_main(two)
            differing += text != reference
            print(f"loaded run {i + 1} (cores {sorted(two)}, {args.load} busy loops): {wall:.2f} s "
                  f"({wall / floor:.1f}x the idle floor {floor:.2f} s), "
                  f"{'same' if text == reference else 'DIFFERENT'}", flush=True)
    finally:
        for b in busy:
            b.kill()
            b.wait()
    print(f"main job repeats: {2 * args.runs - differing} of {2 * args.runs} runs print the lines of the first "
          f"(figure: all): {'met' if differing == 0 else 'MISSED'}; load {os.getloadavg()[0]:.2f}")
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
