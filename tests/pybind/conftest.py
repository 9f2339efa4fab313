"""Shared fixtures of the Python tests."""
import gc
import pathlib
import sys
import threading
import time

import pytest

# Helpers shared by the test modules (tests import them by name: pytest runs in importlib mode).
sys.path.insert(0, str(pathlib.Path(__file__).parent))


def _python_ticks_during(call):
    """Runs call while another Python thread records a tick every millisecond; returns the
    tick times and the call's start and end."""
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        stop.set()
        counter.join()
    return ticks, start, end


@pytest.fixture(autouse=True)
def _module_objects_end_with_their_test():
    """Frees what a test left in a reference cycle (a raised exception's traceback holds the
    test's frame, and with it its clients and futures) once the test's own fixtures have torn
    its bench down. A client that collected samples, or a future, keeps its link's clock and
    with it the test thread's hold on the bench: left for the garbage collector, the bench
    waits for that thread and warns while the next test waits on the wall clock."""
    yield
    gc.collect()


@pytest.fixture
def python_ticks_during():
    """A second Python thread that ticks while a call runs: shows the call let it run."""
    return _python_ticks_during


# What a bench prints when it gives up on a host thread or a partner. A test that passes while
# one was printed hid a stall: its result no longer repeats.
GIVE_UP_TEXTS = ("held the clock for 3 s", "made no progress for", "for its turn at")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.passed or item.get_closest_marker("gives_up") is not None:
        return
    # Each phase's report carries the output of the phases before it too.
    printed = "".join(text for name, text in report.sections
                      if name.startswith("Captured") and name.endswith(report.when))
    found = [line for line in printed.splitlines() if any(t in line for t in GIVE_UP_TEXTS)]
    if found:
        report.outcome = "failed"
        report.longrepr = f"a bench gave up waiting ({report.when}):\n" + "\n".join(found[:5])
