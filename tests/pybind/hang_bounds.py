"""Wall-clock bounds of the scripts the tests run in child processes. A bound only catches a
hang (what a script computes follows its bench's clock, never the wall clock), so a slower
build gets as much more time as its tests do: ZELK_TEST_TIMEOUT, which scripts/test.sh raises
for the sanitizers, over its default of 300 s (tests/conftest.py)."""
import os
import signal
import subprocess
import sys
import tempfile

_TEST_TIMEOUT_DEFAULT = 300.0


def hang_bound(seconds):
    """`seconds` for a script on a plain build, stretched as the tests' own time-out is."""
    scale = float(os.environ.get("ZELK_TEST_TIMEOUT") or _TEST_TIMEOUT_DEFAULT) / _TEST_TIMEOUT_DEFAULT
    return seconds * max(1.0, scale)


def run_side_by_side(scripts, seconds):
    """Runs each (name, script) in a child at once, under hang_bound(seconds); returns the
    failures (an exit code other than 0, or anything on standard error), each with the child's
    output. A child that hangs prints its threads' stacks (faulthandler on SIGUSR1)."""
    bound = hang_bound(seconds)
    children = []
    for name, script in scripts:
        err = tempfile.TemporaryFile("w+")
        children.append((name, err, subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                                      stderr=err, text=True)))
    failures = []
    for name, err, child in children:
        try:
            out, _ = child.communicate(timeout=bound)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGUSR1)
            out, _ = child.communicate(timeout=10)
        err.seek(0)
        text = err.read()
        err.close()
        if child.returncode != 0 or text:
            failures.append(f"{name}: exit {child.returncode}\nstdout:\n{out}\nstderr:\n{text}")
    return failures
