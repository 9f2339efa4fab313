"""Lines on the terminal while long tests run: a slow test says what it does before it starts,
and each of its long steps says when it starts, every half minute while it runs, and when it
ends (pytest itself prints nothing until a test has finished)."""
import contextlib
import threading
import time

import pytest

REMINDER_PERIOD = 30.0  # seconds


class Progress:
    def __init__(self, config):
        self._config = config
        self._capture = config.pluginmanager.getplugin("capturemanager")
        self._lock = threading.Lock()

    def say(self, text):
        if self._config.pluginmanager.getplugin("terminalreporter") is None:
            return
        with self._lock:
            # Past the test's output capture, straight to the terminal, on a line of its own
            # (the progress letters of -q share one line).
            uncaptured = self._capture.global_and_fixture_disabled() if self._capture else contextlib.nullcontext()
            with uncaptured:
                terminal = self._config.get_terminal_writer()
                if terminal.width_of_current_line:
                    terminal.line()
                terminal.line(text)
                terminal.flush()

    @contextlib.contextmanager
    def step(self, what):
        start = time.monotonic()
        self.say(f"  {what} ...")
        done = threading.Event()

        def remind():
            while not done.wait(REMINDER_PERIOD):
                self.say(f"  {what}: still running after {time.monotonic() - start:.0f} s")

        reminder = threading.Thread(target=remind, daemon=True)
        reminder.start()
        try:
            yield
        finally:
            done.set()
            reminder.join()
            self.say(f"  {what}: {time.monotonic() - start:.0f} s")


@pytest.fixture(scope="session")
def progress(pytestconfig):
    """Reports the long steps of a test: `with progress.step("building a wheel"): ...`."""
    return Progress(pytestconfig)


def _summary(doc, width=150):
    """The first paragraph of a docstring on one line, cut to `width`."""
    if not doc or not doc.strip():
        return ""
    text = " ".join(doc.strip().split("\n\n")[0].split())
    return text if len(text) <= width else text[:width - 3] + "..."


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    # Before its fixtures, which may hold the long part.
    if item.get_closest_marker("slow") is None:
        return
    what = _summary(getattr(item, "function", None) and item.function.__doc__) or _summary(item.module.__doc__)
    Progress(item.config).say(f"slow test {item.nodeid}" + (f": {what}" if what else ""))
