"""The interpreter's exit with the module's threads at work: daemon threads that start benches
while the main thread returns, fault callbacks that never return, and a script's own last words
to a real device. The process ends by itself, within a bound, with nothing of the module running
under exit()'s static destructors: once the exit hook has run no bench starts, a daemon thread's
call under way ends and what it started is stopped, and a callback still blocked after 2 s (or
once Ctrl-C ends the wait) keeps its thread while the interpreter exits without it; a link to a
real device serves whatever the script still does at its exit, in any order.

Each script runs in a child process under a hang bound (a hang fails with the child's stacks)."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from hang_bounds import hang_bound, run_side_by_side
from test_host_turns import PRELUDE, run_script

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
# A real serial port's actuator, on a pseudo-terminal.
from pty_actuator import SET_CURRENT, SET_SPEED, PtyActuator  # noqa: E402

SPECS = {
    "lone": "{port}=ZELK_A_450:a1",
    "gateway": "{port}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2",
}

# Registered before the module's import, so that it runs after the module's exit hook: what a
# daemon thread's call under way left, and what a call then gets.
AFTER_THE_EXIT_HOOK = """
    import atexit

    def after_the_exit_hook():
        import _zelk_pybind as z
        got = []
        for spec in ("late_lone=ZELK_A_450:a1", "late_gw=ZELK_GW:gw+ZELK_A_450:a1"):
            try:
                z.register_mock_device(spec, track_real_time=False)
                got.append("registered")
            except RuntimeError as e:
                got.append(str(e).splitlines()[-1])
        try:
            z.ZelkMCSim("late", z.ZelkModel.ZELK_A_450).run_for_time(0.01)
            got.append("ran")
        except RuntimeError as e:
            got.append(str(e).splitlines()[-1])
        print("after the exit hook:", got, "ports", z.list_mock_ports(), flush=True)

    atexit.register(after_the_exit_hook)
    """


@pytest.mark.parametrize("real_time", [False, True], ids=["simulated", "real-time"])
@pytest.mark.parametrize("bench", SPECS)
def test_nothing_starts_once_the_exit_hook_has_run(bench, real_time):
    # A daemon thread enters a registration just before the main thread returns, and is held
    # inside the call (without the interpreter lock) while the exit hook runs: the hook waits for
    # it, its bench does not start, and nothing runs on afterwards.
    out = run_script(f"""
        spec = "{SPECS[bench]}".format(port=port)
        entered = threading.Event()

        def register_late():
            entered.set()
            z.register_mock_device(spec, track_real_time={real_time})
            print("the daemon's call returned", flush=True)

        z._debug_delay("call_edge", 300000)
        threading.Thread(target=register_late, daemon=True).start()
        entered.wait()
        print("give-ups 0")
        """, before_import=AFTER_THE_EXIT_HOOK)
    refused = "the interpreter is exiting: a simulation does not start any more (the process ends)"
    assert f"after the exit hook: ['{refused}', '{refused}', '{refused}'] ports []" in out, out
    assert "the daemon's call returned" not in out, out


# Daemon threads that each cycle benches (register, connect, a client's request, disconnect,
# unregister) while the main thread returns after a delay of its seed; every module thread is
# delayed at random at the test build's delay points (jitter), so that the exit lands anywhere in
# a bench's life.
CYCLING = """
    import random
    rng = random.Random({seed})
    z._debug_jitter(20, 2000, {seed})

    def cycle(i):
        n = 0
        while True:
            p = f"{{port}}_{{i}}_{{n}}"
            n += 1
            try:
                z.register_mock_device("{spec}".format(port=p), track_real_time={real_time})
                hub = z.ZelkSerialHub(p)
                hub.connect()
                c = z.ZelkClientCpp(hub, 2) if "{bench}" == "gateway" else z.ZelkClientCpp(hub)
                c.connect()
                c.pull_state()
                hub.disconnect(True)
                z.unregister_mock_device(p)
            except Exception:
                pass

    for i in range(4):
        threading.Thread(target=cycle, args=(i,), daemon=True).start()
    time.sleep(rng.uniform(0.1, 1.5))
    """


@pytest.mark.parametrize("real_time", [False, True], ids=["simulated", "real-time"])
@pytest.mark.parametrize("bench", SPECS)
def test_daemon_threads_cycling_benches_at_exit(bench, real_time):
    scripts = [(f"seed {seed}", PRELUDE + textwrap.dedent(CYCLING.format(seed=seed, spec=SPECS[bench], bench=bench,
                                                                         real_time=real_time)))
               for seed in range(1, 7)]
    failures = run_side_by_side(scripts, 90)
    assert not failures, "\n".join(failures)


# Daemon threads that cycle gateway benches of three actuators while the main thread returns
# after 0.27 to 0.33 s. Delayed after each actuator's start-up, a registration is almost always
# adding actuators to a gateway that has started when the exit begins; delayed before each
# actuator it stops, the exit's stop of that gateway is under way when the registration adds the
# next one (the list grows under the stop), and its start, refused, ends that gateway on the
# daemon thread.
ADDING_AT_EXIT = """
    import random
    rng = random.Random({seed})
    z._debug_delay("member_added", 150000)
    z._debug_delay("member_ends", 100000)

    def cycle(i):
        n = 0
        while True:
            p = f"rt{{i}}_{{os.getpid()}}_{{n}}"
            n += 1
            try:
                z.register_mock_device(f"{{p}}=ZELK_GW:g+ZELK_A_450:a+ZELK_A_125:b+ZELK_B_250:c",
                                       track_real_time={real_time})
                hub = z.ZelkSerialHub(p)
                hub.connect()
                hub.disconnect(True)
                z.unregister_mock_device(p)
            except Exception:
                pass

    for i in range(4):
        threading.Thread(target=cycle, args=(i,), daemon=True).start()
    time.sleep(rng.uniform(0.27, 0.33))
    """


@pytest.mark.parametrize("real_time", [True, False], ids=["real-time", "simulated"])
def test_the_exit_stops_a_gateway_while_a_daemon_thread_adds_its_actuators(real_time):
    # The stop used to walk the gateway's actuator list while the registration grew it: it read
    # an actuator from freed memory and the process died of SIGSEGV (about half of the runs
    # here). The delays keep the exit's stops well inside its 3 s wait for the daemon threads'
    # calls, also under the sanitizers.
    scripts = [(f"seed {seed}", PRELUDE + textwrap.dedent(ADDING_AT_EXIT.format(seed=seed, real_time=real_time)))
               for seed in range(1, 13)]
    failures = run_side_by_side(scripts, 90)
    assert not failures, "\n".join(failures)


# A fault callback that never returns (it runs on the hub's read thread with every state of the
# feed): a wait on an event nobody sets, or a queue the main thread stopped reading.
# `blocking` is set once the callback is about to block for good.
BLOCKS = {
    "event": """
        blocked = threading.Event()

        def on_fault(fault):
            blocking.set()
            blocked.wait()
        """,
    "queue": """
        faults = queue.Queue(maxsize=20)

        def on_fault(fault):
            if faults.full():
                blocking.set()
            faults.put(fault)
        """,
}


def blocked_callback_script(blocks, bench, real_time, ending):
    return f"""
        import queue
        z.register_mock_device("{SPECS[bench]}".format(port=port), track_real_time={real_time})
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        c = z.ZelkClientCpp(hub, 2) if "{bench}" == "gateway" else z.ZelkClientCpp(hub)
        c.connect()
        blocking = threading.Event()
        {textwrap.indent(textwrap.dedent(BLOCKS[blocks]), " " * 8).strip()}

        c.set_on_fault_callback(on_fault)
        c.configure_state_feed(z.hertz(100))
        while not blocking.is_set():
            hub.get_time_source().sleep_for(0.05)
        print("give-ups 0", flush=True)
        {ending}
        """


@pytest.mark.parametrize("ending", ["pass", "sys.exit(3)"], ids=["returns", "sys.exit"])
@pytest.mark.parametrize("blocks", BLOCKS)
@pytest.mark.parametrize("bench", SPECS)
def test_a_fault_callback_that_never_returns_lets_the_interpreter_exit(bench, blocks, ending):
    # In simulated time: a real-time bench's replies miss their wall-clock time-outs on a loaded
    # machine, and the exit is the same on both (the daemon-thread tables above run both).
    script = PRELUDE + textwrap.dedent(blocked_callback_script(blocks, bench, False, ending))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=hang_bound(90))
    assert child.returncode == (3 if "exit" in ending else 0), child
    warnings = [line for line in child.stderr.splitlines() if "WARNING" in line]
    assert len(warnings) == 1, child.stderr
    assert warnings[0].startswith("WARNING: at exit, the callback on_fault (<string>:"), warnings
    assert "had not returned after 2 s" in warnings[0], warnings


# A daemon thread sends the process SIGINT 0.3 s after the exit has begun (an exit function that
# runs just before the module's hook writes to a pipe it reads).
INTERRUPT_AT_EXIT = """
        r, w = os.pipe()

        def interrupt_at_exit():
            os.read(r, 1)
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt_at_exit, daemon=True).start()
        import atexit
        atexit.register(os.write, w, b"x")
        """


def test_ctrl_c_ends_the_exits_wait_for_a_blocked_callback():
    # The hook's wait for the blocked callback ends at the interrupt.
    body = blocked_callback_script("event", "gateway", False, "") + INTERRUPT_AT_EXIT
    script = PRELUDE + textwrap.dedent(body)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=hang_bound(90))
    assert child.returncode == 0, child
    assert "had not returned when Ctrl-C ended the wait for it" in child.stderr, child.stderr
    assert "Traceback" not in child.stderr, child.stderr


@pytest.mark.parametrize("then", ["returns", "calls the module"])
def test_a_fault_callback_that_returns_in_time_keeps_the_orderly_disconnect(then):
    # The exit begins while the callback takes half a second of wall time: the hook waits for it,
    # and the hub disconnects once it has returned, as it always did, with no warning. A callback
    # that calls the module instead parks in that call (the interpreter is exiting): it is waited
    # for no more.
    last = "print('the callback returned', flush=True)" if then == "returns" else "c.get_latest_state()"
    out = run_script(f"""
        z.register_mock_device(f"{{port}}=ZELK_GW:gw+ZELK_A_450:a1", track_real_time=False)
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        c = z.ZelkClientCpp(hub, 2)
        c.connect()
        slow, started = threading.Event(), threading.Event()

        def on_fault(fault):
            if slow.is_set() and not started.is_set():
                started.set()
                time.sleep(0.5)
                {last}

        c.set_on_fault_callback(on_fault)
        c.configure_state_feed(z.hertz(100))
        hub.get_time_source().sleep_for(0.1)
        slow.set()
        while not started.is_set():
            hub.get_time_source().sleep_for(0.01)
        print("give-ups 0", flush=True)
        """, quiet=True)
    assert ("the callback returned" in out) == (then == "returns"), out


# The script's last words (a stop of its actuator), where they run after the module's exit hook:
# an exit function registered before the module's import, `__del__` of a module object, and a
# weakref.finalize whose exit function came before the import. `last_words` prints what it got.
LAST_WORDS = {
    "exit function": """
        import atexit
        atexit.register(lambda: last_words())
        """,
    "__del__": """
        class Guard:
            def __del__(self):
                last_words()

        guard = Guard()
        """,
    "weakref.finalize": """
        import weakref

        class Anything:
            pass

        anything = Anything()
        weakref.finalize(anything, lambda: last_words())
        """,
}


def last_words_script(shape, connect, last):
    return textwrap.dedent(f"""
        def last_words():
            try:
                {last}
                print("last words: sent", flush=True)
            except Exception as e:
                print("last words:", type(e).__name__, str(e).splitlines()[-1].strip(), flush=True)
        """) + textwrap.dedent(LAST_WORDS[shape]) + textwrap.dedent("""
        import _zelk_pybind as z
        """) + textwrap.dedent(connect)


@pytest.mark.parametrize("shape", LAST_WORDS)
def test_a_scripts_last_stop_reaches_a_real_device(shape):
    # A real actuator on a pseudo-terminal, spinning when the script ends: the stop in each place
    # that runs after the module's exit hook reaches it, in every run (the hook used to disconnect
    # every hub, real ports too, and the stop raised instead).
    connect = """
        hub = z.ZelkSerialHub(PORT)
        assert hub.connect()
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        client.command_speed(z.revolutions_per_minute(300), 0.2)
        print("spinning", flush=True)
        """
    script = last_words_script(shape, connect, "client.stop(0.2)")
    for run in range(5):
        with PtyActuator() as device:
            child = subprocess.run([sys.executable, "-c", script.replace("PORT", repr(device.port))],
                                   capture_output=True, text=True, timeout=hang_bound(60))
            device.stop.set()
            device.thread.join()
        assert child.returncode == 0, child
        assert child.stdout == "spinning\nlast words: sent\n", (run, child)
        assert child.stderr == "", (run, child.stderr)
        # The stop is the last motion command the device got (heartbeats may follow it: the hub
        # stays connected until the interpreter has finalised).
        motions = [pid for pid in device.received if pid in (SET_SPEED, SET_CURRENT)]
        assert motions[-1] == SET_CURRENT and device.speed == 0.0, (run, device.received)


# The bench's member the last words go to: an actuator on its own link, the gateway itself, an
# actuator behind it.
BENCH_TARGETS = {
    "lone": ("{port}=ZELK_A_450:a1", "z.ZelkClientCpp(hub)", "client.stop(0.2)"),
    "gateway": ("{port}=ZELK_GW:gw+ZELK_A_450:a1", "z.ZelkClientCpp(hub, 2)", "hub.pull_name()"),
    "behind the gateway": ("{port}=ZELK_GW:gw+ZELK_A_450:a1", "z.ZelkClientCpp(hub, 2)", "client.stop(0.2)"),
}


@pytest.mark.parametrize("target", BENCH_TARGETS)
@pytest.mark.parametrize("shape", LAST_WORDS)
def test_last_words_to_a_bench_say_it_was_stopped_at_the_exit(shape, target):
    # A bench stops at the exit hook: what a script still sends it afterwards says so.
    spec, make_client, last = BENCH_TARGETS[target]
    connect = f"""
        z.register_mock_device("{spec}".format(port="exit_bench"), track_real_time=False)
        hub = z.ZelkSerialHub("exit_bench")
        assert hub.connect()
        client = {make_client}
        assert client.connect()
        client.command_speed(z.revolutions_per_minute(300), 0.2)
        print("spinning", flush=True)
        """
    child = subprocess.run([sys.executable, "-c", last_words_script(shape, connect, last)], capture_output=True,
                           text=True, timeout=hang_bound(60))
    assert child.returncode == 0 and child.stderr == "", child
    assert child.stdout == ("spinning\nlast words: RuntimeError Client is not connected - please connect first "
                            "(the bench on mock port exit_bench was stopped at the interpreter's exit)\n"), child.stdout


# A daemon thread that waits on its hub's clock in a loop, as the README recommends for either
# clock: on a bench that tracks real time (lone, gateway) and on a real device, that is the wall
# clock.
SLEEPING_DAEMON = {
    "lone": 'z.register_mock_device("sleep_bench=ZELK_A_450:a1", track_real_time=True)\nPORT = "sleep_bench"',
    "gateway": 'z.register_mock_device("sleep_bench=ZELK_GW:gw+ZELK_A_450:a1", track_real_time=True)\n'
               'PORT = "sleep_bench"',
    "real device": "PORT = DEVICE",
}


@pytest.mark.parametrize("kind", SLEEPING_DAEMON)
def test_a_daemon_threads_wall_clock_sleep_ends_at_the_exit(kind):
    # The exit used to wait out its 3 s bound for the daemon's sleep and warn about it.
    body = PRELUDE + textwrap.dedent(SLEEPING_DAEMON[kind]) + textwrap.dedent("""
        hub = z.ZelkSerialHub(PORT)
        assert hub.connect()

        def sleeper():
            while True:
                hub.get_time_source().sleep_for(10)

        threading.Thread(target=sleeper, daemon=True).start()
        time.sleep(0.2)
        print("leaving", flush=True)
        """)
    with PtyActuator() as device:
        child = subprocess.run([sys.executable, "-c", body.replace("DEVICE", repr(device.port))],
                               capture_output=True, text=True, timeout=hang_bound(60))
    assert child.returncode == 0 and child.stdout == "leaving\n", child
    assert child.stderr == "", child.stderr


@pytest.mark.parametrize("real_time", [False, True], ids=["simulated", "real-time"])
@pytest.mark.parametrize("bench", SPECS)
def test_a_kept_device_handle_is_stopped_at_the_exit(bench, real_time):
    # The handle keeps the device after the registry let it go: the exit stops it all the same
    # (it used to wait 3 s for its threads and warn).
    child = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(f"""
        z.register_mock_device("{SPECS[bench]}".format(port=port), track_real_time={real_time})
        h = z.get_mock_device(port)
        z.clear_mock_devices()
        print("leaving", flush=True)
        """)], capture_output=True, text=True, timeout=hang_bound(60))
    assert child.returncode == 0 and child.stdout == "leaving\n", child
    assert child.stderr == "", child.stderr


def test_ctrl_c_ends_the_exits_wait_for_a_daemon_threads_call():
    # A daemon thread is held inside a call for 10 s (a delay at its edge, which nothing cuts):
    # the exit waits 3 s at most for it, and Ctrl-C 0.3 s into that wait ends it at once.
    body = """
        entered = threading.Event()

        def held():
            entered.set()
            z.list_mock_ports()

        z._debug_delay("call_edge", 10000000)
        threading.Thread(target=held, daemon=True).start()
        entered.wait()
        time.sleep(0.2)
        z._debug_delay("call_edge", 0)
        """ + INTERRUPT_AT_EXIT + """
        print("leaving", flush=True)
        """
    child = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                           timeout=hang_bound(60))
    assert child.returncode == 0 and child.stdout == "leaving\n", child
    assert child.stderr == "", child.stderr
