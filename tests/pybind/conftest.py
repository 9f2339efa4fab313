"""Shared fixtures of the Python tests."""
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


@pytest.fixture
def python_ticks_during():
    """A second Python thread that ticks while a call runs: shows the call let it run."""
    return _python_ticks_during
