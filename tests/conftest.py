"""Lines on the terminal while long tests run (pytest itself prints nothing until a test has
finished): a slow test says what it does before it starts, its long steps say when they
start and end, and whatever runs for half a minute says so, every half minute.

And the sanitizers' reports of the tests' child processes: a test that runs a script in a
child and keeps its output to itself would let a report vanish with that output, and pass."""
import contextlib
import faulthandler
import os
import pathlib
import shutil
import tempfile
import threading
import time

import pytest

REMINDER_PERIOD = 30.0  # seconds


class Progress:
    """One per session: what runs now, and the terminal past the tests' output capture."""

    def __init__(self, config):
        self._config = config
        self._capture = config.pluginmanager.getplugin("capturemanager")
        self._lock = threading.Lock()
        self._running = []  # [what, since] of the test and its steps, innermost last
        self._last_line = time.monotonic()
        # One watcher for the session (no thread per test: tests may look at the threads).
        threading.Thread(target=self._watch, name="test progress", daemon=True).start()

    def say(self, text):
        if self._config.pluginmanager.getplugin("terminalreporter") is None:
            return
        with self._lock:
            self._last_line = time.monotonic()
            # Straight to the terminal, on a line of its own (the progress letters of -q
            # share one line).
            uncaptured = self._capture.global_and_fixture_disabled() if self._capture else contextlib.nullcontext()
            with uncaptured:
                terminal = self._config.get_terminal_writer()
                if terminal.width_of_current_line:
                    terminal.line()
                terminal.line(text)
                terminal.flush()

    @contextlib.contextmanager
    def running(self, what, announce=True):
        """`what` runs inside: said when it starts and ends, and every half minute between."""
        start = time.monotonic()
        entry = [what, start]
        if announce:
            self.say(f"  {what} ...")
        with self._lock:
            self._running.append(entry)
            self._last_line = max(self._last_line, start)
        try:
            yield
        finally:
            with self._lock:
                self._running.remove(entry)
            if announce:
                self.say(f"  {what}: {time.monotonic() - start:.0f} s")

    def step(self, what):
        return self.running(what)

    def _watch(self):
        while True:
            time.sleep(1.0)
            with self._lock:
                if not self._running or time.monotonic() - self._last_line < REMINDER_PERIOD:
                    continue
                what, since = self._running[-1]
            self.say(f"  {what}: still running after {time.monotonic() - since:.0f} s")


def _progress(config):
    if not hasattr(config, "_zelk_progress"):
        config._zelk_progress = Progress(config)
    return config._zelk_progress


@pytest.fixture(scope="session")
def progress(pytestconfig):
    """Reports the long steps of a test: `with progress.step("building a wheel"): ...`."""
    return _progress(pytestconfig)


def _summary(doc, width=150):
    """The first paragraph of a docstring on one line, cut to `width`."""
    if not doc or not doc.strip():
        return ""
    text = " ".join(doc.strip().split("\n\n")[0].split())
    return text if len(text) <= width else text[:width - 3] + "..."


# A test that hangs ends the run with the tracebacks of all threads instead of holding it for
# good. The module keeps the interpreter lock while it waits, so no timer that runs Python
# could act; faulthandler's own thread can. ZELK_TEST_TIMEOUT: the seconds a test may take
# (300 when unset; a slow one 6 times that); scripts/test.sh gives the sanitizers more.
TIMEOUT_DEFAULT = 300.0
SLOW_FACTOR = 6


def _timeout_of(item):
    seconds = float(os.environ.get("ZELK_TEST_TIMEOUT") or TIMEOUT_DEFAULT)
    return seconds * SLOW_FACTOR if item.get_closest_marker("slow") is not None else seconds


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    progress = _progress(item.config)
    if item.get_closest_marker("slow") is not None:
        what = _summary(getattr(item, "function", None) and item.function.__doc__) or _summary(item.module.__doc__)
        progress.say(f"slow test {item.nodeid}" + (f": {what}" if what else ""))
    hang_stream = getattr(item.config, "_zelk_hang_stream", None)
    if hang_stream is not None:
        # The tracebacks show the test: its function is in the main thread's.
        faulthandler.dump_traceback_later(_timeout_of(item), exit=True, file=hang_stream)
    try:
        with progress.running(item.nodeid, announce=False):
            yield
    finally:
        if hang_stream is not None:
            faulthandler.cancel_dump_traceback_later()


# A child process reports to files of this session instead of its standard error: every
# child the tests start inherits these options (through os.environ, from which the tests'
# own environments are made too), whatever a test does with its output, and even when the
# child is killed or never waited for.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# What a report says, in the test's own captured output (the sanitized module loaded into
# pytest itself writes there).
SANITIZER_TEXTS = ("WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                   "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer")


def pytest_configure(config):
    # The terminal's standard error as it is now, outside the tests' output capture (which
    # a hard exit would take along).
    config._zelk_hang_stream = os.fdopen(os.dup(2), "w")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zelk-sanitizer-reports-"))
    config._zelk_sanitizer_reports = folder
    for name in SANITIZER_OPTIONS:
        options = os.environ.get(name, "")
        if "log_path=" not in options:
            os.environ[name] = f"{options}:log_path={folder}/report".lstrip(":")


def pytest_unconfigure(config):
    stream = getattr(config, "_zelk_hang_stream", None)
    if stream is not None:
        faulthandler.cancel_dump_traceback_later()
        stream.close()
    folder = getattr(config, "_zelk_sanitizer_reports", None)
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)


def _sanitizer_reports(config, label):
    """The reports written since the last look, each moved aside once read."""
    folder = config._zelk_sanitizer_reports
    found = []
    for path in sorted(folder.glob("report.*")):
        found.append(f"--- {path.name} (process {path.suffix[1:]})\n{path.read_text(errors='replace')}")
        seen = folder / "seen" / label
        seen.mkdir(parents=True, exist_ok=True)
        path.rename(seen / path.name)
    return found


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    found = _sanitizer_reports(item.config, item.nodeid.replace("/", "_").replace("::", "-"))
    # Each phase's report carries the output of the phases before it too.
    printed = "".join(text for name, text in report.sections
                      if name.startswith("Captured") and name.endswith(report.when))
    found += [line for line in printed.splitlines() if any(t in line for t in SANITIZER_TEXTS)][:20]
    if not found:
        return
    text = f"a sanitizer reported ({report.when}):\n" + "\n".join(found)
    if report.passed:
        report.outcome = "failed"
        report.longrepr = text
    else:
        report.sections.append(("sanitizer reports", text))


def pytest_sessionfinish(session, exitstatus):
    # A child that outlived its test (and reported after it) still fails the run.
    found = _sanitizer_reports(session.config, "after the tests")
    if found:
        reporter = session.config.pluginmanager.getplugin("terminalreporter")
        if reporter is not None:
            reporter.write_line("a sanitizer reported after the tests had ended:\n" + "\n".join(found), red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
