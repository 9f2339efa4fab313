"""The module's rule on the interpreter lock: waiting calls let other threads run, native
threads call Python with the lock, objects owning threads go without deadlock, and the exit
hook stops what is left running."""
import subprocess
import sys
import textwrap
import threading
import time

import _zelk_test_module as t


def test_others_run_while_a_call_sleeps(python_ticks_during):
    """A Python thread and a native thread calling Python both run while sleep_for waits."""
    clock = t.make_time_source()
    native_ticks = []
    ticker = t.Ticker(lambda n: native_ticks.append(time.monotonic()))
    try:
        python_ticks, start, end = python_ticks_during(lambda: clock.sleep_for(0.5))
    finally:
        ticker.stop()
    inside = lambda ticks: [x for x in ticks if start + 0.1 < x < end - 0.1]
    assert inside(python_ticks), "a Python thread could not run during sleep_for"
    assert inside(native_ticks), "a native thread could not call Python during sleep_for"


def run_script(body, tmp_path):
    script = textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)


def test_dropping_an_object_whose_thread_waits_for_the_lock(tmp_path):
    out = run_script(
        """
        import gc, time
        import _zelk_test_module as t
        for _ in range(20):
            calls = []
            ticker = t.Ticker(lambda n: (calls.append(n), time.sleep(0.0005)))
            while len(calls) < 3:
                time.sleep(0.001)
            del ticker  # its thread is waiting for the lock: the join must not hold it
            gc.collect()
            n = len(calls)
            time.sleep(0.01)
            assert len(calls) == n, "callback ran after the object went"
        print("ok")
        """, tmp_path)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stderr


def test_exit_stops_native_threads_left_running(tmp_path):
    link, simulation = tmp_path / "link", tmp_path / "simulation"
    out = run_script(
        f"""
        import time
        import _zelk_test_module as t
        calls = []
        # Simulations stop with the benches at the exit hook; links (to real devices) once the
        # interpreter has finalised, after the script's own exit code.
        sim = t.Ticker(lambda n: calls.append(n), stop_marker={str(simulation)!r}, as_simulation=True)
        hub = t.Ticker(lambda n: calls.append(n), stop_marker={str(link)!r})
        gone = t.Ticker(lambda n: None)
        del gone
        while len(calls) < 10:
            time.sleep(0.001)
        print("leaving")
        """, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "leaving\n"
    assert link.exists() and simulation.exists(), "the exit hook did not stop the threads"
    assert int(simulation.read_text()) <= int(link.read_text())


def test_daemon_threads_in_waiting_calls_at_exit(tmp_path):
    # Daemon threads keep coming back from sleeps while the interpreter finalises.
    out = run_script(
        """
        import threading, time
        import _zelk_test_module as t
        clock = t.make_time_source()
        def loop():
            while True:
                clock.sleep_for(0.0001)
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
        print("leaving")
        """, tmp_path)
    assert out.returncode == 0 and out.stdout == "leaving\n", out.stderr
