"""Scripts on a bench that does not track real time: every host thread that follows its
clock takes turns with the others, and a thread that waits for anything but the clock's own
move (a reply, another thread, a collection's turn, a signal handler's calls, the
simulation's own run) lets the clock go on meanwhile. None of these scripts may stall the
bench: no give-up is counted and no warning printed.

Each script runs in a child process under a hang bound, so that a stall fails the test with
the child's stacks instead of hanging the suite."""
import ast
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

import random_programs
from hang_bounds import hang_bound

# `bench()` registers a gateway with two actuators, `connected()` gives a hub on it, its clock
# and a client; `report()` prints the give-ups of the whole bench (hub-clock holds and
# lockstep), which must stay 0.
PRELUDE = textwrap.dedent(
    """
    import faulthandler, os, signal, sys, threading, time
    import _zelk_pybind as z
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    # A shell that starts the tests in the background leaves SIGINT ignored, and Python then
    # never turns it into KeyboardInterrupt: the Ctrl-C scripts would wait for nothing.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rpm = z.revolutions_per_minute
    port = "turns" + str(os.getpid())

    def bench():
        z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2",
                               track_real_time=False)
        return z.get_mock_device(port).sim_instance

    def sims():
        gw = z.get_mock_device(port).sim_instance
        return [gw, *gw.mock_mc_sims]

    def connected():
        # A hub on the bench, its clock, and a client of the first actuator.
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        client = z.ZelkClientCpp(hub, 2)
        client.connect()
        return hub, hub.get_time_source(), client

    def report():
        give_ups = sum(s.hold_give_up_count + s.lockstep_give_up_count for s in sims())
        print("give-ups", give_ups, flush=True)
    """)

# Wall-clock bound of one script: a stall costs 3 s per give-up, a hang for ever.
HANG_BOUND_S = 90


def run_script(body, bound_s=HANG_BOUND_S, gives_up=False, quiet=False, before_import=""):
    """Runs PRELUDE + body in a child (after `before_import`, run before the module's import);
    returns its stdout. Fails with the child's stacks when it outlives the bound, and when it
    printed a warning or counted a give-up (unless the script gives up on purpose), or, when
    `quiet`, anything on standard error."""
    script = textwrap.dedent(before_import) + PRELUDE + textwrap.dedent(body)
    bound_s = hang_bound(bound_s)
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=errors,
                                 text=True)
        try:
            out, _ = child.communicate(timeout=bound_s)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGUSR1)
            try:
                out, _ = child.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                out, _ = child.communicate()
            errors.seek(0)
            pytest.fail(f"hung for {bound_s} s\nstdout:\n{out}\nstderr:\n{errors.read()}")
        errors.seek(0)
        err = errors.read()
    assert child.returncode == 0, f"stdout:\n{out}\nstderr:\n{err}"
    if not gives_up:
        assert "WARNING" not in err, err
        assert "give-ups 0" in out, f"stdout:\n{out}\nstderr:\n{err}"
    if quiet:
        assert err == "", err
    return out


def test_a_second_script_thread_that_ends_leaves_no_hold_behind():
    # Joined, ended without a join, and one that ends while the main thread sleeps.
    run_script("""
        bench()
        hub, clock, client = connected()
        t = threading.Thread(target=client.pull_state)
        t.start()
        t.join()
        clock.sleep_for(0.2)
        t = threading.Thread(target=lambda: clock.sleep_for(0.01))
        t.start()
        clock.sleep_for(0.2)
        t.join()
        clock.sleep_for(0.2)
        report()
        hub.disconnect(True)
        """)


@pytest.mark.parametrize("call", ["wait_time", "run_for_time", "run_for_steps"])
def test_the_simulations_own_run_calls_from_the_script_thread(call):
    # The script thread holds the clock (it follows the hub); the run it asks for moves the
    # clock past that hold.
    out = run_script(f"""
        gw = bench()
        hub, clock, client = connected()
        start = gw.simulated_time().total_seconds()
        gw.{call}(2000 if "{call}" == "run_for_steps" else 0.2)
        print("moved", gw.simulated_time().total_seconds() > start)
        if gw.is_paused():
            gw.wait_time(0.001)
        client.pull_state()
        clock.sleep_for(0.05)
        report()
        hub.disconnect(True)
        """)
    assert "moved True" in out


def test_a_host_that_comes_late_stalls_no_actuator():
    # The bench waits for its host; its actuators wait with it, not for a gateway that makes
    # no progress.
    run_script("""
        bench()
        time.sleep(4)
        hub, clock, client = connected()
        hub.get_time_source().sleep_for(0.1)
        report()
        hub.disconnect(True)
        """)


def test_sleeps_on_an_actuators_clock_while_following_the_hub():
    # The script follows the hub (the gateway's clock) and sleeps on an actuator's: the two
    # clocks move together, so the sleep moves both, and both stand where it ends. Twice
    # the same times.
    body = """
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()
        client.pull_state()
        # Where the script stands on the clocks it slept on (the others may run ahead).
        for sim, step in [(a1, lambda: a1.sleep_for(0.05)), (a1, lambda: a1.sim_sleep_for(0.02)),
                          (None, client.pull_state), (None, lambda: clock.sleep_for(0.03)),
                          (a2, lambda: a2.sleep_for(0.01)), (a1, lambda: a1.sleep_for(0.01))]:
            step()
            print("at", gw.simulated_time(), sim.simulated_time() if sim else "")
        report()
        hub.disconnect(True)
        """
    first = run_script(body, bound_s=30)
    for line in first.splitlines():
        if line.startswith("at") and len(line.split()) == 3:
            assert line.split()[1] == line.split()[2], first
    assert run_script(body, bound_s=30) == first


def test_reading_the_actuators_before_the_host_comes():
    # The gateway stands for its host; a read of an actuator waits for no partner to move.
    out = run_script("""
        gw = bench()
        for a in gw.mock_mc_sims:
            a.get_configuration(), a.get_latest_state(), a.get_sampled_faults()
        print("apart", max(a.simulated_time() for a in gw.mock_mc_sims) - gw.simulated_time())
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        hub.get_time_source().sleep_for(0.05)
        report()
        hub.disconnect(True)
        """, bound_s=30)
    # No actuator stepped past what the gateway let it.
    apart_us = float(out.split("apart ")[1].split()[0].split(":")[-1]) * 1e6
    assert apart_us < 1000, out


@pytest.mark.parametrize("waiting", [1, 2, 4])
def test_collections_waiting_for_their_turn(waiting):
    # A collection waits for the running one; the running one needs the clock to move.
    run_script(f"""
        bench()
        hub, clock, client = connected()
        futures = [client.collect_samples_async(200) for _ in range({waiting})]
        s = client.collect_samples(10)
        print("sizes", len(s), *[len(f.get()) for f in futures])
        report()
        hub.disconnect(True)
        """)


def test_what_a_script_keeps_past_its_benchs_teardown_keeps_no_bench_running():
    # A client that collected, and results of asynchronous calls taken or not: kept while the
    # script waits on the wall clock after the teardown, none may keep the bench running and
    # waiting for the script (which warns after 3 s). A kept clock is the simulation itself,
    # which lives on as with any owner.
    run_script("""
        kept = []
        for i, keep in enumerate(("collect", "collect_async", "pull_async", "untaken")):
            port = f"kept{i}_{os.getpid()}"
            bench()
            hub, clock, client = connected()
            result = None
            if keep == "collect":
                assert len(client.collect_samples(10)) == 10
            elif keep == "collect_async":
                result = client.collect_samples_async(10)
                assert len(result.get()) == 10
            elif keep == "pull_async":
                result = client.pull_state_async()
                result.get()
            else:
                result = client.pull_state_async()
                clock.sleep_for(0.05)
            report()
            del clock
            client.disconnect(True)
            hub.disconnect(True)
            kept.append((hub, client, result))
        z.clear_mock_devices()
        time.sleep(4.5)
        """)


def test_a_signal_handler_that_calls_the_module_during_a_wait():
    # The usual "on Ctrl-C, stop the motor": the handler runs while the main thread's
    # collection waits; its own calls take turns like any other.
    out = run_script("""
        bench()
        hub, clock, client = connected()
        client.command_speed(rpm(300), 1.0)

        def on_interrupt(*args):
            client.release_motor(1.0)
            client.pull_configuration()
            client.pull_configuration()
            print("handled", flush=True)
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, on_interrupt)
        spec = z.mc_sample_spec_t()
        spec.mode = z.SamplingMode.OnFault  # a trigger that never fires here
        spec.num_samples = 10
        # The timer thread never calls the module: it only sends the signal.
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            client.collect_samples(spec)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        client.pull_state()
        report()
        hub.disconnect(True)
        """)
    assert "handled" in out and "interrupted" in out


def test_a_sleep_interrupted_on_an_untracked_bench_leaves_no_target_behind():
    out = run_script("""
        gw = bench()
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        for sleep in (lambda: gw.sim_sleep_for(1e5), lambda: clock.sleep_for(2000.0)):
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                sleep()
            except KeyboardInterrupt:
                pass
            before = gw.simulated_time().total_seconds()
            gw.sim_sleep_for(0.01)
            clock.sleep_for(0.01)
            print("slept", round(gw.simulated_time().total_seconds() - before, 6))
        report()
        hub.disconnect(True)
        """)
    assert out.count("slept 0.02") == 2, out


def test_a_sleep_interrupted_on_a_tracked_actuator_leaves_no_target_behind():
    out = run_script("""
        sim = z.ZelkMCSim("tracked", z.ZelkModel.ZELK_A_450)
        sim.set_track_real_time(True)
        sim.wait_time(0.001)
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            sim.sleep_for(8.0)
        except KeyboardInterrupt:
            pass
        before = sim.simulated_time().total_seconds()
        sim.sleep_for(0.01)
        # Real time paces it: well below the 8 s the interrupted sleep aimed at.
        print("short", sim.simulated_time().total_seconds() - before < 2.0)
        print("give-ups 0")
        """)
    assert "short True" in out, out


def test_reconnects_beside_commanding_threads_never_hang():
    out = run_script("""
        bench()
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        clients = [z.ZelkClientCpp(hub, n) for n in (2, 3)]
        for c in clients:
            c.connect()
        done = threading.Event()
        counts = [0, 0]

        def command(i):
            while not done.is_set():
                try:
                    clients[i].command_speed(rpm(100), 1.0)
                    counts[i] += 1
                except z.TimeoutException:
                    pass  # a reply cut by the reconnect
                except RuntimeError:
                    pass  # sent while the link was down

        threads = [threading.Thread(target=command, args=(i,), daemon=True) for i in (0, 1)]
        for t in threads:
            t.start()
        for _ in range(20):
            hub.disconnect(True)
            hub.connect()
            clock.sleep_for(0.02)
        done.set()
        for t in threads:
            t.join(30)
            assert not t.is_alive(), "a command never returned"
        print("commands", min(counts) > 0)
        report()
        hub.disconnect(True)
        """)
    assert "commands True" in out, out


def test_a_thread_pool_between_tasks_never_stalls_the_bench():
    # The pool's workers wait outside the module between tasks, and so does the main thread
    # inside pool.map.
    run_script("""
        from concurrent.futures import ThreadPoolExecutor
        bench()
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        clients = [z.ZelkClientCpp(hub, n) for n in (2, 3)]
        for c in clients:
            c.connect()
        with ThreadPoolExecutor(max_workers=2) as pool:
            for _ in range(5):
                states = list(pool.map(lambda c: c.pull_state(), clients))
                assert len(states) == 2
                clock.sleep_for(0.05)
        report()
        hub.disconnect(True)
        """)


def test_a_thread_follows_the_bench_from_its_start():
    # The new thread computes before its first call while the script thread that started it
    # sleeps on the bench: the bench stands for it from its start, so it acts where it was
    # started however late the machine runs it.
    out = repeats_everywhere("""
        gw = bench()
        hub, clock, client = connected()
        clock.sleep_for(0.01)
        started = gw.simulated_time()
        seen = []

        def work():
            end = time.thread_time() + 0.03
            while time.thread_time() < end:
                pass
            seen.append(gw.simulated_time() - started)
            client.command_dutycycle(0.05, 1.0)
            seen.append(gw.simulated_time() - started)
            seen.append(f"{float(client.pull_state().dutycycle):.4f}")

        t = threading.Thread(target=work)
        t.start()
        clock.sleep_for(0.2)
        t.join()
        print(*seen, gw.simulated_time() - started)
        report()
        hub.disconnect(True)
        """, runs=5)
    assert out.startswith("0:00:00 "), out


# Threads a script thread starts that never use the bench: each is passed once it computes or
# waits outside the module, so the script's sleeps end without a give-up or a warning.
BYSTANDERS = {
    "computes": "spin(0.5)",
    "waits for an event": "done.wait()",
    "sleeps on the wall clock": "time.sleep(1.5)",
    "pool of idle workers": "pool = ThreadPoolExecutor(4); [pool.submit(done.wait) for _ in range(4)]; "
                            "done.wait(); pool.shutdown()",
}


@pytest.mark.parametrize("work", BYSTANDERS)
def test_a_started_thread_that_never_uses_the_bench_stalls_nothing(work):
    out = run_script(f"""
        from concurrent.futures import ThreadPoolExecutor
        gw = bench()
        hub, clock, client = connected()
        done = threading.Event()

        def spin(cpu_s):
            end = time.thread_time() + cpu_s
            while time.thread_time() < end:
                pass

        def bystander():
            {BYSTANDERS[work]}

        t = threading.Thread(target=bystander)
        t.start()
        start = gw.simulated_time()
        for _ in range(4):
            clock.sleep_for(0.5)
        print("slept", gw.simulated_time() - start)
        done.set()
        t.join()
        report()
        hub.disconnect(True)
        """)
    assert "slept 0:00:02\n" in out, out


# Starts that hand no hold over to a new thread: threading's low-level start replaced before the
# module's import by one that runs the bootstrap at once on the starting thread (as green
# threads do), alone or as _thread's start too; a Thread class whose bootstrap never calls the
# step the hand-over rides on. The thread runs and follows from its first call; the bench
# stands for nobody. (Daemon threads: a bootstrap run on the main thread leaves Python's own
# exit waiting for a non-daemon one.)
AT_ONCE = """
    import _thread, threading
    def at_once(function, args, kwargs=None):
        function(*args, **(kwargs or {}))
        return threading.get_ident()
    """
NO_HAND_OVER = {
    "threading's start runs it at once": (AT_ONCE + "threading._start_new_thread = at_once", "threading.Thread"),
    "so does _thread's": (AT_ONCE + "threading._start_new_thread = _thread.start_new_thread = at_once",
                          "threading.Thread"),
    "a bootstrap of its own": ("", "OwnBootstrap"),
}


@pytest.mark.parametrize("start", NO_HAND_OVER)
def test_a_start_that_hands_nothing_over_leaves_no_hold(start):
    before_import, thread_class = NO_HAND_OVER[start]
    out = run_script(f"""
        class OwnBootstrap(threading.Thread):
            def _bootstrap_inner(self):
                self._started.set()
                self.run()

        gw = bench()
        hub, clock, client = connected()
        clock.sleep_for(0.01)
        ran = threading.Event()
        {thread_class}(target=ran.set, daemon=True).start()
        start = gw.simulated_time()
        for _ in range(4):
            clock.sleep_for(0.1)
        print("ran", ran.wait(10), "slept", gw.simulated_time() - start)
        report()
        hub.disconnect(True)
        """, bound_s=30, before_import=before_import)
    assert "ran True slept 0:00:00.400000\n" in out, out


def test_a_queue_consumer_never_stalls_the_bench():
    run_script("""
        import queue
        bench()
        hub, clock, client = connected()
        speeds = queue.Queue()

        def consume():
            while (speed := speeds.get()) is not None:
                client.command_speed(rpm(speed), 1.0)

        consumer = threading.Thread(target=consume)
        consumer.start()
        for speed in (100, 200, 300, 400, 500):
            speeds.put(speed)
            clock.sleep_for(0.05)
        speeds.put(None)
        consumer.join()
        report()
        hub.disconnect(True)
        """)


# How a collection is cut while its samples stream: each leaves samples on their way (the
# gateway's bus is far slower than the actuator records), and a lost link leaves the
# actuator streaming, as no stop reaches it.
CUTS = {
    "disconnect": """
        running = client.collect_samples_async(2000)
        clock.sleep_for(0.001)
        hub.disconnect(True)
        try:
            running.get()
        except RuntimeError:
            pass  # the connection was lost
        assert hub.connect()
        """,
}
# The interrupter holds the bench once the samples stream (its clock sleep, then wall-clock
# sleeps inside calls, which keep the turn), so the collection cannot end before the interrupt
# lands, on any machine. The interrupt ends the wait at its next look for signals (not at the
# bench's 3 s bound, which a wait that took its turn back behind the interrupter would run
# into), in the collection itself or in the take of an asynchronous one.
CTRL_C = """
        wall = z.ZelkSerialHub().get_time_source()
        landed = threading.Event()
        sent = []

        def interrupt():
            while hub.received_stats().get(2 * 256 + 19, 0) == 0:
                clock.sleep_for(0.001)
            clock.sleep_for(0.01)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
            while not landed.is_set():
                wall.sleep_for(0.005)

        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            COLLECT
            print("not cut")
        except KeyboardInterrupt:
            print("prompt", time.monotonic() - sent[0] < 1.0)
        landed.set()
        interrupter.join()
        # The script holds the bench where the interrupt left it: a wall-clock pause moves
        # nothing, a clock sleep exactly what it asks.
        gw = sims()[0]
        for _ in range(2):
            before = gw.simulated_time().total_seconds()
            time.sleep(0.05)
            clock.sleep_for(0.05)
            print("moved", round(gw.simulated_time().total_seconds() - before, 6))
        """
CUTS["ctrl_c"] = CTRL_C.replace("COLLECT", "client.collect_samples(2000)")
CUTS["ctrl_c_async"] = CTRL_C.replace("COLLECT", "client.collect_samples_async(2000).get()")


@pytest.mark.parametrize("cut", CUTS)
def test_the_samples_of_a_cut_collection_stay_out_of_the_next_one(cut):
    # Samples carry no collection number; the electrical angle tells the two apart while the
    # motor turns: the cut collection samples every interrupt (steps of about a degree), the
    # next one every 51st (tens of degrees).
    out = cut_collection_then_collect(cut)
    assert "count 50" in out and "steps True" in out and "dropped True" in out, out
    if cut.startswith("ctrl_c"):
        assert "prompt True" in out and out.count("moved 0.05\n") == 2, out


def cut_collection_then_collect(cut):
    return run_script("""
        bench()
        hub, clock, client = connected()
        client.command_speed(rpm(600), 1.0)
        clock.sleep_for(0.3)
        """ + CUTS[cut] + """
        samples = client.collect_samples(50, 50)
        angles = [float(s.e_angle_encoder) for s in samples]
        steps = [(b - a) % 360 for a, b in zip(angles, angles[1:])]
        print("count", len(samples))
        print("steps", all(20 < step < 180 for step in steps), [round(step, 1) for step in steps[:8]])
        print("dropped", hub.dropped_stats().get(2 * 256 + 19, 0) > 0)
        report()
        hub.disconnect(True)
        """)


# What cuts a connect inside its node scan, from a second thread, and what the connect raises
# then. The scan listens 500 ms of simulated time after the last node answered. The thread
# follows the bench a millisecond at a time until the first answer is read, then cuts inside
# that window: it sends SIGINT 1 ms or 450 ms later (holding the turn with wall-clock sleeps
# inside calls until the interrupt has landed), or runs the gateway on for 10 ms, where the run
# leaves it paused. The cut lands in the scan on any machine, however fast or loaded. (A thread
# that looks without following lets the scan run on: its whole window passes in some 50 ms of
# wall time.) The main thread connects once that thread follows: the bench waits for no thread
# before its first call, and a loaded machine may start one late.
INTERRUPT_AFTER = """gw.sleep_for({})
            os.kill(os.getpid(), signal.SIGINT)
            while not landed.is_set():
                wall.sleep_for(0.005)"""
SCAN_CUTS = {
    "ctrl_c_at_once": (INTERRUPT_AFTER.format(0.001), "KeyboardInterrupt"),
    "ctrl_c_late": (INTERRUPT_AFTER.format(0.45), "KeyboardInterrupt"),
    "pause": ("gw.run_for_time(0.01)", "RuntimeError the bench is paused"),
}


@pytest.mark.parametrize("cut", SCAN_CUTS)
def test_a_connect_cut_in_its_node_scan_leaves_the_hub_as_a_failed_connect(cut):
    how, raised = SCAN_CUTS[cut]
    out = run_script(f"""
        gw = bench()
        hub = z.ZelkSerialHub(port)
        wall = z.ZelkSerialHub().get_time_source()
        landed, following = threading.Event(), threading.Event()

        def cut_in_the_scan():
            gw.sleep_for(0.001)
            following.set()
            while 0 not in hub.received_stats():
                gw.sleep_for(0.001)
            {how}

        cutter = threading.Thread(target=cut_in_the_scan)
        cutter.start()
        following.wait()
        try:
            hub.connect()
            print("connect returned", flush=True)
        except (KeyboardInterrupt, RuntimeError) as e:
            print("raised", type(e).__name__, str(e).splitlines()[-1].split(":")[0].strip() if str(e) else "",
                  flush=True)
        landed.set()
        cutter.join()
        # As after a failed connect: no link, no scanned nodes; the next connect finds the bus.
        print("left", hub.is_connected(), len(hub.get_scanned_zelk_nodes()), flush=True)
        gw.wait_time(0.001)  # resumes a paused bench
        print("again", hub.connect(), z.ZelkClientCpp(hub, 2).connect(), len(hub.get_scanned_zelk_nodes()))
        report()
        hub.disconnect(True)
        """)
    assert f"raised {raised}" in out, out
    assert "left False 0" in out, out
    assert "again True True 2" in out, out


# How the gateway stands while the script calls its actuators' setters: at the hold of the
# script thread itself (which follows the hub's clock), or halted at the end of its own run.
SETTER_BENCHES = {
    "script_holds_the_gateway": """
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        between = lambda: clock.sleep_for(0.01)
        """,
    "gateway_paused_after_its_run": """
        hub = None
        gw.run_for_time(0.1)
        between = lambda: None
        """,
}


@pytest.mark.parametrize("stand", SETTER_BENCHES)
def test_an_actuators_setters_and_reads_while_its_gateway_cannot_move(stand):
    # An actuator's task waits for its next step, which its lockstep with the gateway would
    # hold back until the gateway moves: behind the very hold of the caller, or a pause.
    out = run_script(f"""
        gw = bench()
        {textwrap.indent(textwrap.dedent(SETTER_BENCHES[stand]), " " * 8).strip()}
        a1 = gw.mock_mc_sims[0]
        for speed in (100.0, 200.0, 300.0):
            a1.set_speed(rpm(speed))
            print("state", a1.get_latest_state() is not None)
            between()
        report()
        if hub:
            hub.disconnect(True)
        """)
    assert out.count("state True") == 3, out


@pytest.mark.parametrize("request_", ["c.pull_state()", "c.stop(0.2)",
                                      # a future's result needs the reader just as much
                                      "c.pull_state_async().get()", "c.collect_samples_async(10, 1).get()",
                                      "other.pull_state_async().get()"])
def test_a_fault_callback_that_waits_for_a_reply_is_refused_and_the_script_exits(request_):
    # Fault callbacks run on the hub's read thread, with every state of the feed: a reply it
    # waited for could only be read by itself. The request is refused at once; the reader goes
    # on, another thread's requests are answered, and the interpreter exits.
    out = run_script(f"""
        bench()
        hub, clock, c = connected()
        other = z.ZelkClientCpp(hub, 3)
        refused = []

        def on_fault(fault):
            try:
                {request_}
            except RuntimeError as e:
                refused.append(str(e).splitlines()[-1])

        c.set_on_fault_callback(on_fault)
        c.configure_state_feed(z.hertz(50))
        clock.sleep_for(0.1)
        other = threading.Thread(target=c.pull_state)
        other.start()
        other.join()
        clock.sleep_for(0.1)
        print("refused", len(refused) > 0, refused[:1])
        report()
        """)
    assert "refused True" in out and "thread that reads the replies" in out, out


@pytest.mark.parametrize("start", ["c.pull_state_async()", "c.collect_samples_async(10, 1)"])
def test_a_fault_callback_that_drops_a_running_future_does_not_wait_for_it(start):
    # The task needs the read thread the callback runs on: the drop leaves it to end on its
    # own once the reader reads on, as it does after the callback.
    out = run_script(f"""
        bench()
        hub, clock, c = connected()
        dropped = []

        def on_fault(fault):
            if len(dropped) < 3:
                {start}
                dropped.append(fault)

        c.set_on_fault_callback(on_fault)
        c.configure_state_feed(z.hertz(50))
        clock.sleep_for(0.1)
        c.set_on_fault_callback(None)
        clock.sleep_for(0.1)
        print("dropped", len(dropped), "state", c.pull_state() is not None)
        report()
        hub.disconnect(True)
        """)
    assert "dropped 3 state True" in out and "<<<" not in out, out


# A fault callback that waits for another script thread's request, which needs the very read
# thread the callback holds (a user's deadlock): blocked outside the module, the read thread
# is passed as a script thread between calls is, so the request times out in simulated time.
WAITS_FOR_A_REQUEST = {
    "pool": """
        outcome.append(pool.submit(pulled).result())
        """,
    "thread": """
        t = threading.Thread(target=lambda: outcome.append(pulled()))
        t.start()
        t.join()
        """,
}


@pytest.mark.parametrize("waits", WAITS_FOR_A_REQUEST)
def test_a_fault_callback_that_waits_for_another_threads_request_stalls_nothing(waits):
    out = run_script(f"""
        import concurrent.futures
        bench()
        hub, clock, c = connected()
        pool = concurrent.futures.ThreadPoolExecutor(1)
        outcome = []

        def pulled():
            try:
                c.pull_state()
                return "answered"
            except z.TimeoutException:
                return "timed out"

        def on_fault(fault):
            if not outcome:
                {textwrap.indent(textwrap.dedent(WAITS_FOR_A_REQUEST[waits]), " " * 16).strip()}

        c.set_on_fault_callback(on_fault)
        c.configure_state_feed(z.hertz(50))
        while not outcome:
            clock.sleep_for(0.01)
        c.set_on_fault_callback(None)
        print("outcome", outcome, "state", c.pull_state() is not None)
        report()
        pool.shutdown()
        hub.disconnect(True)
        """)
    assert "outcome ['timed out'] state True" in out and "<<<" not in out, out


# What a fault callback does to the hub's clients. Making or renumbering one would wait on the
# read thread for locks that a connect holds while it waits for that very thread: refused at
# once, saying what to do instead. A client dropped there leaves the hub at once: the callback
# counts it gone.
CLIENT_CHANGES = {
    "make": "z.ZelkClientCpp(hub, 5)",
    "renumber": "hub.reassign_client_id('\\x03', '\\x04')",
    "drop": "others.clear()",
}


@pytest.mark.parametrize("change", CLIENT_CHANGES)
def test_a_fault_callback_that_changes_the_hubs_clients(change):
    out = run_script(f"""
        bench()
        hub, clock, c = connected()
        others = [z.ZelkClientCpp(hub, 3)]
        outcome = []

        def on_fault(fault):
            if outcome:
                return
            try:
                {CLIENT_CHANGES[change]}
                outcome.append(f"done, {{hub.num_registered_clients()}} left")
            except RuntimeError as e:
                outcome.append(str(e).splitlines()[-1])

        c.set_on_fault_callback(on_fault)
        c.configure_state_feed(z.hertz(50))
        while not outcome:
            clock.sleep_for(0.01)
        for _ in range(100):
            if hub.num_registered_clients() == 1 or "{change}" != "drop":
                break
            clock.sleep_for(0.01)
        c.pull_state()
        print("outcome", outcome)
        print("clients", hub.num_registered_clients())
        report()
        hub.disconnect(True)
        """)
    if change == "drop":
        assert "outcome ['done, 1 left']" in out and "clients 1" in out, out
    else:
        assert "thread that reads the hub's replies" in out and "queue.Queue" in out, out
        assert "clients 2" in out, out


# A client let go inside a fault callback (the third its feed brings), in its own or in the
# other client's: once the call that let it go returns, its hub hands it nothing more (no
# packet, so no fault callback; no state poll), and the client that stays goes on. The rest of
# the client's end runs on a thread of its own, held back here by 0.3 s of real time, as on a
# loaded machine, while the bench runs on. `quiet`: the client let go has no feed of its own,
# so that any state of its node is the answer to a poll.
DROPS = {
    # bench, the client whose callback lets go, the client let go, whether that one has a feed
    "lone_own": ("lone", "a", "a", True),
    "gateway_own": ("gateway", "a", "a", True),
    "gateway_other": ("gateway", "a", "b", True),
    "gateway_other_quiet": ("gateway", "a", "b", False),
}


@pytest.mark.parametrize("drop", DROPS)
def test_a_client_let_go_in_a_fault_callback_is_handed_nothing_more(drop):
    bench_, dropper, victim, feeds = DROPS[drop]
    out = run_script(f"""
        import datetime, weakref
        z._debug_delay("end_deferred", 300000)
        if "{bench_}" == "lone":
            z.register_mock_device(f"{{port}}=ZELK_A_450:a1", track_real_time=False)
            nodes = {{"a": None}}
        else:
            bench()
            nodes = {{"a": 2, "b": 3}}
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        held = {{n: z.ZelkClientCpp(hub) if node is None else z.ZelkClientCpp(hub, node)
                for n, node in nodes.items()}}
        for n in nodes:
            held[n].connect()
        calls = {{n: [] for n in nodes}}
        at_drop = []
        ended = threading.Event()

        class OnFault:
            def __init__(self, name):
                self.name = name

            def __call__(self, fault):
                calls[self.name].append(fault)
                if self.name == "{dropper}" and len(calls[self.name]) == 3:
                    at_drop.append(len(calls["{victim}"]))
                    del held["{victim}"]  # its last reference

        for n in nodes:
            on_fault = OnFault(n)
            if n == "{victim}":
                weakref.finalize(on_fault, ended.set)  # its client's end lets it go
            held[n].set_on_fault_callback(on_fault)
        del on_fault
        # The client whose callback lets go starts its feed last: the script holds no other
        # reference to the one let go meanwhile.
        for n in sorted(nodes, key=lambda n: n == "{dropper}"):
            if n == "{dropper}" or {feeds}:
                held[n].configure_state_feed(z.hertz(100))
        while "{victim}" in held:
            clock.sleep_for(0.01)
        clock.sleep_for(0.3)
        stays = [n for n in held]
        states = (3 * 256 + 235) if "{victim}" == "b" else (235 if "{bench_}" == "lone" else 2 * 256 + 235)
        before = {{n: (len(calls[n]), held[n].get_latest_state().timestamp) for n in stays}}
        sent = hub.get_rx_tx_stats().num_tx_packets
        hub.activate_state_polling(datetime.timedelta(milliseconds=20))
        clock.sleep_for(0.2)
        hub.deactivate_state_polling()
        polls = hub.get_rx_tx_stats().num_tx_packets - sent
        polled = {{n: held[n].get_latest_state().timestamp > before[n][1] for n in stays}}
        print("late calls", len(calls["{victim}"]) - at_drop[0], flush=True)
        if not {feeds}:
            print("its node's states", hub.received_stats().get(states, 0), flush=True)
        if "{bench_}" == "lone":
            print("polls", polls, flush=True)
        for n in stays:
            held[n].pull_state()
            clock.sleep_for(0.1)
            print("stays", n, "polled", polled[n], "called", len(calls[n]) > before[n][0], flush=True)
        print("clients", hub.num_registered_clients(), flush=True)
        print("ended", ended.wait(60), flush=True)
        z._debug_delay("end_deferred", 0)
        if "{bench_}" == "lone":
            s = z.get_mock_device(port).sim_instance
            print("give-ups", s.hold_give_up_count + s.lockstep_give_up_count, flush=True)
        else:
            report()
        hub.disconnect(True)
        """)
    lines = [line for line in out.splitlines() if not line.startswith("give-ups")]
    expected = ["late calls 0"]
    if not feeds:
        expected.append("its node's states 0")
    if bench_ == "lone":
        expected.append("polls 0")
    expected += [f"stays {n} polled True called True" for n in "ab" if n != victim and bench_ == "gateway"]
    expected += ["clients 1" if bench_ == "gateway" else "clients 0", "ended True"]
    assert lines == expected, out


# A fault callback that raises: the n-th state it runs with raises, while the script waits so
# until it sees the link closed.
RAISES = {
    "in_the_feeds_first_turn": (1, "clock.sleep_for(0.01)"),  # with configure_state_feed's answer
    "between_sleeps": (3, "clock.sleep_for(0.007)"),
    "under_a_pull": (3, "c.pull_state()"),
}


@pytest.mark.parametrize("raises", RAISES)
def test_a_fault_callback_that_raises_ends_the_link_where_it_ran(raises):
    # Its error closes the link in the read loop's turn that ran it, and the next call meets
    # it. A wait that turn ended took the clock back at a wall-clock time (the close swaps the
    # handler's clock) and the bench ran on until the script looked; after the reconnect the
    # read loop followed the device's clock from whenever it next looked: the script saw the
    # link closed, and connected again, at other times from run to run.
    nth, wait = RAISES[raises]
    out = repeats_everywhere(f"""
        import datetime
        gw = bench()
        hub, clock, c = connected()
        clock.sleep_for(0.05)

        class Refusal(Exception):
            pass

        states, raised = [], []

        def on_fault(fault):
            states.append(fault)
            if len(states) == {nth}:
                raised.append(gw.simulated_time())
                raise Refusal(fault.name)

        c.set_on_fault_callback(on_fault)
        try:
            c.configure_state_feed(z.hertz(50))
            for _ in range(100):
                if not hub.is_connected():
                    break
                {wait}
            c.pull_state()
        except Refusal as e:
            print("error", e, flush=True)
        closed = clock.simulated_time()
        # Seen closed in the callback's turn, or where the wait it came in ended.
        assert datetime.timedelta(0) <= closed - raised[0] < datetime.timedelta(milliseconds=10), (raised, closed)
        print("raised", raised[0], "closed", closed, hub.is_connected(), flush=True)
        c.set_on_fault_callback(None)
        hub.connect()
        print("connected", clock.simulated_time(), flush=True)
        c.pull_state()
        print("pulled", clock.simulated_time(), flush=True)
        report()
        hub.disconnect(True)
        """)
    assert "error NoFault" in out and " False\n" in out, out


def test_a_hub_call_against_a_connect_on_another_thread_waits_without_the_clock():
    # The auto-connect thread connects (its bus scan included) while the script waits for it,
    # then asks for the connect lock; a link that auto-connect made again is disconnected.
    out = run_script("""
        bench()
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        hub.set_auto_connect(True, 0.05)
        hub.disconnect(False)
        print("usable", hub.wait_until_connected(0.01, 5.0), len(hub.get_scanned_zelk_nodes()))
        client = z.ZelkClientCpp(hub, 2)
        client.connect()
        for _ in range(3):
            hub.disconnect(False)
            hub.wait_until_connected(0.01, 5.0)
            client.pull_state()
        hub.disconnect(True)
        print("connected", hub.is_connected())
        report()
        """)
    assert "usable True 2" in out and "connected False" in out, out


def test_a_connect_of_a_hub_that_auto_connect_keeps_connected():
    # The connect closes the link first, which turns auto-connect off: its loop, waiting
    # beside the open link, ends while the connect holds the connect lock.
    out = run_script("""
        bench()
        hub, clock, client = connected()
        hub.set_auto_connect(True, 0.05)
        hub.disconnect(False)
        assert hub.wait_until_connected(0.01, 5.0)
        clock.sleep_for(0.5)
        print("connected again", hub.connect(), flush=True)
        client.pull_state()
        report()
        hub.disconnect(True)
        """, bound_s=60)
    assert "connected again True" in out, out


def test_connects_beside_auto_connect_switches_never_hang():
    # A connect of a connected hub that auto-connect keeps closes the link first, which turns
    # auto-connect off (the setter's lock, under the connect lock), while another thread turns
    # it on (the setter's lock, then the connect lock): the two locks in one order.
    out = run_script("""
        bench()
        hub, clock, client = connected()
        done = []
        connecting = True

        def switch():
            # A clock sleep between two switches: between calls the thread holds the bench.
            while connecting:
                hub.set_auto_connect(True, 0.05)
                clock.sleep_for(0.001)
            done.append("switch")

        switcher = threading.Thread(target=switch)
        switcher.start()
        for _ in range(40):
            hub.connect()
        connecting = False
        switcher.join()
        hub.set_auto_connect(False, 1.5)
        print("done", done, hub.connect(), flush=True)
        client.pull_state()
        report()
        hub.disconnect(True)
        """, bound_s=120)
    assert "done ['switch'] True" in out, out


# A hub on a lone actuator or on a gateway bench, and its client.
LINKED = {
    "lone": ('z.register_mock_device(f"{port}=ZELK_B_250:a1", track_real_time=False)', "z.ZelkClientCpp(hub)"),
    "gateway": ("bench()", "z.ZelkClientCpp(hub, 2)"),
}
# The ways a script gets its link back: auto-connect's connect after disconnect(False), also
# when switched on while the link is closed, and its own connect after a while of Python only.
RECONNECTS = {
    "auto-connect": "hub.set_auto_connect(True, 0.05); hub.disconnect(False); "
                    "assert hub.wait_until_connected(0.01, 5.0)",
    "auto-connect switched on while closed": "hub.disconnect(True); hub.set_auto_connect(True, 0.05); "
                                             "assert hub.wait_until_connected(0.01, 5.0)",
    "auto-connect switched off while it connects": "hub.set_auto_connect(True, 0.05); hub.disconnect(False); "
                                                   "clock.sleep_for(0.001); hub.set_auto_connect(False, 1.5); "
                                                   "print('off', clock.simulated_time(), hub.is_connected()); "
                                                   "assert hub.is_connected() or hub.connect()",
    "connect after Python only": "hub.disconnect(False); sum(i * i for i in range(300000)); assert hub.connect()",
    "connect after Python only, auto-connect on": "hub.set_auto_connect(True, 0.05); hub.disconnect(False); "
                                                  "sum(i * i for i in range(300000)); assert hub.connect()",
}


def linked_bench(linked, client):
    """The script lines that make the bench of `linked`, its `sims`, a connected `hub`, its
    `clock` and a connected client named `client`, to stand at 8 columns in a script."""
    register, client_ = LINKED[linked]
    return textwrap.indent(textwrap.dedent(f"""\
        {register}
        top = z.get_mock_device(port).sim_instance
        sims = [top, *getattr(top, "mock_mc_sims", [])]
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        {client} = {client_}
        assert {client}.connect()"""), " " * 8).lstrip()


def reconnect_script(linked, how):
    """Three closes of the link, each followed by `how` and a request, then auto-connect off."""
    return f"""
        {linked_bench(linked, "client")}
        assert client.configure_state_feed(z.hertz(100))
        for _ in range(3):
            clock.sleep_for(0.013)
            {RECONNECTS[how]}
            print("back", clock.simulated_time(), client.get_latest_state().timestamp, flush=True)
            client.pull_state()
            print("pulled", clock.simulated_time(), flush=True)
        hub.set_auto_connect(False, 1.5)
        print("off", clock.simulated_time(), flush=True)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in sims), flush=True)
        hub.disconnect(True)
        """


@pytest.mark.parametrize("how", RECONNECTS)
@pytest.mark.parametrize("linked", LINKED)
def test_a_link_closed_and_opened_again_repeats(linked, how):
    # Closing the link does not let the bench go: the script still follows it, and the bench
    # stands where the script left it until the link is back. Auto-connect follows the bench
    # too: it connects in its turn where the link closed, and the script's wait, on the bench's
    # clock, sees the connect at one time of it. Switched off, it ends without moving the bench.
    out = repeats_everywhere(reconnect_script(linked, how))
    assert out.count("back") == 3, out


# Calls that would stop the hub's read thread from a fault callback, which runs on it.
STOPS_THE_READER = {
    "hub.disconnect": "hub.disconnect(True)",
    "hub.connect": "hub.connect()",
    "hub.connect to a port": "hub.connect('elsewhere')",
    "client.disconnect": "c.disconnect(True)",
}


@pytest.mark.parametrize("call", STOPS_THE_READER)
@pytest.mark.parametrize("linked", LINKED)
def test_a_fault_callback_refused_a_call_that_stops_its_thread_changes_nothing(linked, call):
    # Refused before the read loop is told to stop: told first, it read no more, so no callback
    # came again, the link still counted as connected and every request waited out the
    # real-time guard while the bench ran on without the script.
    out = repeats_everywhere(f"""
        {linked_bench(linked, "c")}
        calls, refused = [], []

        def on_fault(fault):
            calls.append(fault)
            if len(calls) == 3:
                try:
                    {STOPS_THE_READER[call]}
                except RuntimeError as e:
                    refused.append(str(e).splitlines()[-1].strip())

        c.set_on_fault_callback(on_fault)
        c.configure_state_feed(z.hertz(50))
        for _ in range(100):
            if refused:
                break
            clock.sleep_for(0.01)
        seen = len(calls)
        clock.sleep_for(0.1)
        print("refused", refused, "connected", hub.is_connected(), hub.get_port_name() == port,
              "callbacks", seen, len(calls), flush=True)
        asked = clock.simulated_time()
        c.pull_state()
        answered = clock.simulated_time()
        print("pulled at", asked, "answered at", answered, flush=True)
        assert (answered - asked).total_seconds() < 0.01, (asked, answered)
        c.set_on_fault_callback(None)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in sims), flush=True)
        hub.disconnect(True)
        """, runs=1)
    assert "refused [\"this should not be called from the thread it's trying to stop\"] connected True True" in out, out
    seen, total = map(int, re.search(r"callbacks (\d+) (\d+)", out).groups())
    assert total >= seen + 4, out


def test_auto_connect_switched_off_while_it_connects_hands_the_setter_over_where_it_ended():
    # The setter, woken by its cancel checks, looks for the loop's end after the loop handed it
    # over and before the loop counts itself ended: it goes on where the loop ended all the
    # same, not wherever the read loop got meanwhile. The delays hold the loop in that gap and
    # the bench's threads after it.
    body = reconnect_script("gateway", "auto-connect switched off while it connects")
    delays = """
        z._debug_delay("loop_ended", 200000)
        z._debug_delay("turns_back", 20000)
        """
    assert run_script(delays + body) == run_script(body)


def test_ctrl_c_during_a_futures_get_leaves_the_clock_standing():
    # After the interrupt the script holds the bench where it stands: a wall-clock pause
    # moves nothing, and a clock sleep moves exactly what it asks.
    out = run_script("""
        gw = bench()
        hub, clock, client = connected()
        running = client.collect_samples_async(2000, 200)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            running.get()
            print("not interrupted")
        except KeyboardInterrupt:
            pass
        for _ in range(2):
            before = gw.simulated_time().total_seconds()
            time.sleep(0.05)
            clock.sleep_for(0.05)
            print("moved", round(gw.simulated_time().total_seconds() - before, 6))
        report()
        hub.disconnect(True)
        """)
    assert out.count("moved 0.05\n") == 2, out


def test_a_paused_bench_says_so_at_once():
    # run_for_time leaves the bench paused: a request or a clock sleep then ends with an error
    # that names the pause and its cure, without a real-time time-out, a line on standard
    # output, or a partner giving up; wait_time resumes it.
    out = run_script("""
        gw = bench()
        hub, clock, client = connected()
        gw.run_for_time(0.1)
        a1 = gw.mock_mc_sims[0]
        for wait in (client.pull_state, lambda: clock.sleep_for(0.05), lambda: gw.sim_sleep_for(0.05),
                     lambda: a1.sleep_for(0.05)):
            try:
                wait()
                print("no error")
            except RuntimeError as e:
                print("error:", str(e).splitlines()[-1])
        gw.wait_time(0.001)
        client.pull_state()
        clock.sleep_for(0.05)
        report()
        hub.disconnect(True)
        """)
    errors = [line for line in out.splitlines() if line.startswith("error:")]
    assert len(errors) == 4, out
    assert all("the bench is paused: gw" in e and "resume it with wait_time()" in e for e in errors), out
    assert "<<<" not in out, out


# A lone actuator or a gateway bench with a hub and a client connected: `sim` is the simulation
# the hub's clock is, `everyone` the bench's simulations.
PAUSED_BENCHES = {
    "lone": """
        z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
        sim = z.get_mock_device(port).sim_instance
        everyone = [sim]
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock, c = hub.get_time_source(), z.ZelkClientCpp(hub)
        assert c.connect()
        """,
    "gateway": """
        sim = bench()
        everyone = sims()
        hub, clock, c = connected()
        """,
}

# Where a script leaves the bench paused: a clock sleep (None: none, right after the connect)
# and a run. Most end between two of the read loop's turns, which come every simulated
# millisecond; the last ends on one.
PAUSES = [(None, "run_for_steps(7)"), (0.0999, "run_for_time(0.001)"), (0.0137, "run_for_time(0.001)"),
          (0.0004, "run_for_time(0.0123)"), (0.05, "run_for_steps(7)"), (0.0123, "run_for_time(0.0005)"),
          (0.099, "run_for_time(0.001)")]

PAUSED_REQUESTS = ["c.pull_state()", "c.stop(0.1)", "c.command_speed(rpm(100), 0.1)", "c.collect_samples(10, 1)"]


@pytest.mark.parametrize("request_", PAUSED_REQUESTS)
@pytest.mark.parametrize("bench_", PAUSED_BENCHES)
def test_a_request_on_a_bench_paused_anywhere_ends_at_once(bench_, request_):
    # The read loop's turns fall on whole simulated milliseconds: a pause between two of them
    # left the request waiting for a turn of the loop at the pause, which never came, until the
    # real-time guard ended it after 10 s. The loop takes that turn, the request learns at once
    # that the bench is paused, and after a resume the same client is answered.
    out = run_script(textwrap.dedent(PAUSED_BENCHES[bench_]) + textwrap.dedent(f"""
        for sleep, run in {PAUSES!r}:
            if sleep is not None:
                clock.sleep_for(sleep)
            eval("sim." + run)
            try:
                {request_}
                print("answered while paused")
            except RuntimeError as e:
                print("error:", str(e).splitlines()[-1], flush=True)
            sim.wait_time(0.001)
            {request_}
            print("answered after the resume", flush=True)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """), quiet=True)
    errors = [line for line in out.splitlines() if line.startswith("error:")]
    assert len(errors) == len(PAUSES), out
    assert all(f"the bench is paused: {'a1' if bench_ == 'lone' else 'gw'}" in e for e in errors), out
    assert out.count("answered after the resume") == len(PAUSES), out


# Requests that wait for the device, each as (a call made first on the running bench, to compare
# with; the call then made on the paused bench and repeated after the resume; what shows whether
# it acted, or None). The ones that change the device come last, the motion command last of all.
REFUSED_REQUESTS = {
    "pull": ("c.pull_configuration(True)", "c.pull_configuration(True)", None),
    "collection": ("c.collect_samples(10, 1)", "c.collect_samples(10, 1)", None),
    "text_command": ("c.send_ascii_command('echo hello', 0.1)", "c.send_ascii_command('echo hello', 0.1)", None),
    "node_name": ("c.push_name(node_name, True)", "c.push_name('spinner', True)", "c.pull_name(True)"),
    "gateway_name": ("hub.push_name(gateway_name)", "hub.push_name('gw2')", "hub.pull_name()"),
    "gateway_text": ("hub.send_ascii_command('main_power 0', 0.1)", "hub.send_ascii_command('main_power 1', 0.1)",
                     "hub.send_ascii_command('main_power', 0.1)"),
    "scan": ("hub.scan_zelk_can()", "hub.scan_zelk_can()", None),
    "push_and_store": ("c.push_configuration(stored, True)", "c.push_configuration(changed, True)",
                       "c.pull_configuration(True) == changed"),
    "command": ("c.command_speed(rpm(0), 0.1)", "c.command_speed(rpm(800), 0.1)",
                "abs(float(actuator.get_latest_state().speed)) > 50"),
}
GATEWAY_ONLY = {"gateway_name", "gateway_text", "scan"}

# The simulation a script pauses: a lone actuator, or on a gateway bench the gateway the hub's
# clock is or either actuator behind it (the client speaks to the first).
PAUSE_TARGETS = {"lone": ("lone", "sim"), "gateway": ("gateway", "sim"), "a1_behind": ("gateway", "everyone[1]"),
                 "a2_behind": ("gateway", "everyone[2]")}


@pytest.mark.parametrize("pause", ["run_for_time(0.0137)", "run_for_steps(7)"])
@pytest.mark.parametrize("target", PAUSE_TARGETS)
def test_a_request_refused_at_a_pause_sent_nothing_and_acts_once_repeated(target, pause):
    # The request met the pause in its wait for the answer, after it had gone out: after the
    # resume a refused speed command turned the actuator and a refused push stored what the
    # script had been told was refused, and repeated as the error says, it acted twice. A
    # refused push stopped the feed on its way, and suspended polling for good. Through a
    # gateway only a pause of the gateway itself was seen before sending: a paused actuator
    # behind it, the one spoken to or the other, let every request out. The request is refused
    # before it does anything, whichever simulation of the bench stands paused: the device hears
    # nothing of it, and the repeat sends what one call sends.
    bench_, paused = PAUSE_TARGETS[target]
    requests = {k: v for k, v in REFUSED_REQUESTS.items() if bench_ == "gateway" or k not in GATEWAY_ONLY}
    out = run_script(textwrap.dedent(PAUSED_BENCHES[bench_]) + textwrap.dedent(f"""
        actuator = everyone[-1] if len(everyone) == 1 else everyone[1]
        paused = {paused}
        sent = lambda: hub.get_rx_tx_stats().num_tx_packets
        # No heartbeat: each packet sent is one the request sent.
        hub.set_auto_heartbeat(False)
        stored = c.pull_configuration(True)
        changed = c.pull_configuration(True)
        changed.speed_kp = stored.speed_kp + 0.073
        node_name = c.pull_name(True)
        gateway_name = hub.pull_name() if len(everyone) > 1 else None
        c.configure_state_feed(z.hertz(50))
        clock.sleep_for(0.05)
        for kind, (before, request, acted) in {requests!r}.items():
            n = sent()
            eval(before)
            one_call = sent() - n
            shown = eval(acted) if acted else None
            clock.sleep_for(0.0137)
            paused.{pause}
            n = sent()
            try:
                eval(request)
                print(kind, "not refused")
            except RuntimeError as e:
                print(kind, "error:", str(e).splitlines()[-1], flush=True)
            print(kind, "sent by the refused call", sent() - n)
            paused.wait_time(0)
            clock.sleep_for(0.5)
            print(kind, "acted", acted is not None and eval(acted) != shown)
            print(kind, "feed on", c.is_state_feed_active())
            print(kind, "stored as before", c.pull_configuration(True) == stored)
            print(kind, "nodes", [ord(n.id) for n in hub.get_scanned_zelk_nodes()])
            n = sent()
            eval(request)
            print(kind, "the repeat sent one call's", sent() - n == one_call, flush=True)
            clock.sleep_for(0.5)
            print(kind, "acted", acted is not None and eval(acted) != shown)
            stored = c.pull_configuration(True)
            hub.activate_state_polling(0.01)
            paused.{pause}
            try:
                eval(request)
            except RuntimeError as e:
                print(kind, "error:", str(e).splitlines()[-1], flush=True)
            paused.wait_time(0)
            print(kind, "polling", hub.has_state_polling())
            hub.deactivate_state_polling()
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """), quiet=True)
    name = {"lone": "a1", "gateway": "gw", "a1_behind": "a1", "a2_behind": "a2"}[target]
    nodes = "[2, 3]" if bench_ == "gateway" else "[]"
    for kind, (_, _, acted) in requests.items():
        lines = [line[len(kind) + 1:] for line in out.splitlines() if line.startswith(kind + " ")]
        errors = [line for line in lines if line.startswith("error:")]
        assert len(errors) == 2 and all(f"the bench is paused: {name}" in e for e in errors), (kind, out)
        assert "sent by the refused call 0" in lines and "the repeat sent one call's True" in lines, (kind, out)
        assert lines.count("acted False") == 1 + (acted is None), (kind, out)
        assert lines.count("acted True") == (acted is not None), (kind, out)
        assert "feed on True" in lines and "stored as before True" in lines and "polling True" in lines, (kind, out)
        # A refused scan forgets no node.
        assert f"nodes {nodes}" in lines, (kind, out)


@pytest.mark.parametrize("bench_", PAUSED_BENCHES)
def test_a_command_that_waits_for_no_answer_goes_out_on_a_paused_bench(bench_):
    # As on a real link, a command sent without an answer wait is sent: the device reads it
    # once it runs again. A text command without a wait goes the same way (its answer comes
    # unasked).
    out = run_script(textwrap.dedent(PAUSED_BENCHES[bench_]) + textwrap.dedent("""
        actuator = everyone[-1] if len(everyone) == 1 else everyone[1]
        sent = lambda: hub.get_rx_tx_stats().num_tx_packets
        c.configure_state_feed(z.hertz(50))
        sim.run_for_time(0.0137)
        n = sent()
        print("sent", c.command_speed(rpm(800), 0), c.send_ascii_command("echo hello", 0), sent() - n)
        sim.wait_time(0)
        clock.sleep_for(0.5)
        print("turns", float(actuator.get_latest_state().speed) > 50, c.pop_ascii_command_replies())
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """), quiet=True)
    assert "sent True [] 2\n" in out and "turns True ['hello']" in out, out


# Calls that send nothing whatever the bench does, on a paused bench: each gives what it gives on
# a running one, not the pause's error.
SENDS_NOTHING = {
    "lone": ["hub.scan_zelk_can()", "c.push_name('x' * 33, True)"],
    "gateway": ["hub.push_name('x' * 33)", "c.push_name('x' * 33, True)"],
}


@pytest.mark.parametrize("bench_", PAUSED_BENCHES)
def test_a_call_that_sends_nothing_on_a_paused_bench_says_what_it_says_on_a_running_one(bench_):
    # A direct link has no bus: its scan finds nothing and sends nothing. A name over 32
    # characters is refused before anything is sent. On a paused bench both gave the pause's
    # error instead.
    out = run_script(textwrap.dedent(PAUSED_BENCHES[bench_]) + textwrap.dedent(f"""
        sent = lambda: hub.get_rx_tx_stats().num_tx_packets
        for call in {SENDS_NOTHING[bench_]!r}:
            for paused in (False, True):
                if paused:
                    sim.run_for_time(0.0137)
                n = sent()
                try:
                    print(call, "gives", eval(call), flush=True)
                except RuntimeError as e:
                    print(call, "error:", str(e).splitlines()[-1], flush=True)
                print(call, "sent", sent() - n)
                if paused:
                    sim.wait_time(0)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """), quiet=True)
    for call in SENDS_NOTHING[bench_]:
        lines = [line[len(call) + 1:] for line in out.splitlines() if line.startswith(call + " ")]
        assert lines[0] == lines[2] and lines[1] == lines[3] == "sent 0", (call, out)
        assert lines[0] == ("gives []" if "scan" in call else "error: has 33 characters."), (call, out)


@pytest.mark.parametrize("bench_", PAUSED_BENCHES)
def test_a_request_refused_at_a_pause_beside_state_polling_repeats(bench_):
    # Paused a little before a poll is due: the polling loop waits for the resume, the read
    # loop's turn at the pause reads what arrived by then, and the request learns at once that
    # the bench is paused; after the resume the polls and the loop's turns go on from there,
    # every run alike.
    out = repeats_everywhere(textwrap.dedent(PAUSED_BENCHES[bench_]) + textwrap.dedent("""
        c.command_speed(rpm(300), 0.1)
        hub.activate_state_polling(0.01)
        us = lambda: round(sim.simulated_time().total_seconds() * 1e6)
        polled = us()
        for before_poll in (500, 100, 900, 300):
            polled += ((us() - polled) // 10000 + 3) * 10000
            clock.sleep_for(z.microseconds(polled - before_poll - 400 - us()))
            sim.run_for_time(0.0004)
            try:
                c.pull_state()
            except RuntimeError as e:
                print("error:", str(e).splitlines()[-1].split(":")[0], flush=True)
            sim.wait_time(0.0021)
            s = c.get_latest_state()
            print(us(), s.timestamp, f"{float(s.speed):.4f}", c.pull_state().timestamp, flush=True)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """), runs=3)
    assert out.count(" the bench is paused\n") == 4, out


@pytest.mark.parametrize("linked", [False, True], ids=["fresh", "after_a_link"])
@pytest.mark.parametrize("bench_", PAUSED_BENCHES)
def test_a_connect_on_a_paused_bench_ends_at_once_and_leaves_the_hub_usable(bench_, linked):
    # A connect waits for the read loop's first turn on the bench's clock, and sleeps on it
    # meanwhile: on a paused bench the sleep never ended and the connect never returned. It
    # ends at once, the hub unconnected; after a resume the same hub connects and is answered.
    out = run_script(f"""
        if "{bench_}" == "lone":
            z.register_mock_device(f"{{port}}=ZELK_A_450:a1", track_real_time=False)
            sim = z.get_mock_device(port).sim_instance
            everyone, client = [sim], lambda hub: z.ZelkClientCpp(hub)
        else:
            sim = bench()
            everyone, client = sims(), lambda hub: z.ZelkClientCpp(hub, 2)
        hub = z.ZelkSerialHub(port)
        if {linked}:
            assert hub.connect()
            hub.get_time_source().sleep_for(0.05)
            hub.disconnect(False)
        sim.run_for_time(0.1)
        try:
            print("connected while paused", hub.connect())
        except RuntimeError as e:
            print("error:", str(e).splitlines()[-1], flush=True)
        print("connected", hub.is_connected(), flush=True)
        sim.wait_time(0.001)
        assert hub.connect()
        c = client(hub)
        assert c.connect()
        c.pull_state()
        print("answered", flush=True)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """, quiet=True)
    errors = [line for line in out.splitlines() if line.startswith("error:")]
    assert len(errors) == 1 and f"the bench is paused: {'a1' if bench_ == 'lone' else 'gw'}" in errors[0], out
    assert "connected False" in out and "answered" in out, out


def test_auto_connect_cut_by_a_pause_in_its_bus_scan_connects_again_after_the_resume():
    # Auto-connect's attempt after a close meets a run's pause while it scans the gateway's bus
    # (an absent node's wait is long), and the script's connect there is refused: the attempt
    # failed, but its half-made link stayed open, counted as connected without its nodes; the
    # script's connect closed it as a link in the way and switched auto-connect off, so the hub
    # never connected again. The attempt closes the link it made, and auto-connect connects
    # again a period later.
    out = run_script("""
        gw = bench()
        hub, clock, client = connected()
        hub.set_auto_connect(True, 1.0)
        clock.sleep_for(0.05)
        hub.disconnect(False)
        gw.run_for_time(0.0376)  # leaves the bench paused while auto-connect scans the bus
        try:
            hub.connect()
        except RuntimeError as e:
            print("refused:", str(e).splitlines()[-1].split(":")[0].strip(), flush=True)
        gw.wait_time(0.0021)
        print("connected again", hub.wait_until_connected(0.01, 5.0), flush=True)
        print("nodes", sorted(ord(n.id) for n in hub.get_scanned_zelk_nodes()), flush=True)
        client.pull_state()
        report()
        hub.disconnect(True)
        """)
    assert "refused: the bench is paused" in out and "connected again True" in out and "nodes [2, 3]" in out, out


# One simulation of a gateway bench paused by its run, then a run of another: (the pause, the
# run, the simulation the run waits for; None: the run needs nothing of it and returns).
PARTNER_RUNS = [("gw.run_for_time(0.0137)", "a1.run_for_time(0.1)", "gw"),
                ("gw.run_for_time(0.0137)", "a1.run_for_steps(7)", "gw"),
                ("gw.run_for_time(0.0137)", "a1.wait_time(0.01)", "gw"),
                ("a1.run_for_time(0.02)", "gw.run_for_time(0.02)", "a1"),
                ("a1.run_for_time(0.02)", "a2.wait_time(0.02)", "a1"),
                ("gw.run_for_time(0.0137)", "a1.wait_time(0)", None),
                ("gw.run_for_time(0.0137)", "a1.run_for_time(0)", None)]


@pytest.mark.parametrize("hub_", [False, True], ids=["bench alone", "hub connected"])
@pytest.mark.parametrize("pause,run,waits_for", PARTNER_RUNS)
def test_a_run_behind_a_paused_partner_ends_at_once(pause, run, waits_for, hub_):
    # The run's simulation moves in lockstep with the paused one, so it can go no further than
    # that one: each step stood 3 s of real time for it and went on without it, warned, and a
    # run of length 0 never returned. A run that can go no further ends at once, naming the
    # paused simulation; one that needs nothing of it returns. After the resumes the bench
    # answers and moves.
    out = run_script(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        if {hub_}:
            hub, clock, client = connected()
        {pause}
        try:
            {run}
            print("returned", flush=True)
        except RuntimeError as e:
            print("error:", str(e).splitlines()[-1], flush=True)
        for sim in sims():
            if sim.is_paused():
                sim.wait_time(0)
        if {hub_}:
            client.pull_state()
            print("answered", flush=True)
        before = a2.simulated_time()
        gw.sleep_for(0.01)
        print("moved", a2.simulated_time() > before, flush=True)
        report()
        if {hub_}:
            hub.disconnect(True)
        """, quiet=True)
    errors = [line for line in out.splitlines() if line.startswith("error:")]
    if waits_for is None:
        assert "returned" in out and not errors, out
    else:
        assert len(errors) == 1 and f"the bench is paused: {waits_for}" in errors[0], out
        assert "resume it with wait_time()" in errors[0], out
    assert "moved True" in out and ("answered" in out) == hub_, out


# On a gateway bench with a hub connected, one simulation paused by its run, a run of another
# refused behind it, then a run of a third: (the bench's actuators, the pause, the refused run,
# the next run, the simulation the next run waits for; None: it needs nothing of it).
REFUSED_THEN_NEXT = [(3, "a2.run_for_time(0.0121)", "gw.wait_time(0.0037)", "a3.wait_time(0)", None),
                     (3, "a2.run_for_time(0.0121)", "gw.wait_time(0.0037)", "a3.wait_time(0.001)", "a2"),
                     (3, "a2.run_for_time(0.0121)", "gw.wait_time(0.0037)", "a1.run_for_steps(3)", "a2"),
                     (3, "a2.run_for_time(0.0121)", "a1.wait_time(0.0037)", "a3.wait_time(0)", None),
                     (3, "a2.run_for_time(0.0121)", "a1.wait_time(0.0037)", "gw.wait_time(0)", None),
                     (3, "gw.run_for_time(0.0121)", "a1.wait_time(0.0037)", "a2.run_for_time(0.001)", "gw"),
                     (2, "a1.run_for_time(0.0121)", "gw.wait_time(0.0037)", "a2.wait_time(0)", None),
                     (2, "a1.run_for_time(0.0121)", "gw.wait_time(0.0037)", "a2.wait_time(0.001)", "a1")]


@pytest.mark.parametrize("actuators,pause,refused,run,waits_for", REFUSED_THEN_NEXT)
def test_a_run_after_one_refused_at_a_pause_ends_at_once(actuators, pause, refused, run, waits_for):
    # The refused run left the script's hold where the clocks stood, as a wait left by an error
    # does; the next run's hold kept that mark at the old time, and a partner of the paused
    # simulation stepped in place there without end, so the next run never ended. It ends at
    # once: it returns when it needs nothing of the paused simulation, else it is refused
    # naming it. After the resumes the bench answers and moves.
    out = run_script(f"""
        nodes = "+".join(f"ZELK_A_450:a{{i}}" for i in range(1, {actuators} + 1))
        z.register_mock_device(f"{{port}}=ZELK_GW:gw+{{nodes}}", track_real_time=False)
        gw, *actuators = sims()
        a1, a2, a3 = (actuators + [None])[:3]
        hub, clock, client = connected()
        clock.sleep_for(0.0137)
        {pause}
        for what, call in (("refused", lambda: {refused}), ("next", lambda: {run})):
            try:
                call()
                print(what, "returned", flush=True)
            except RuntimeError as e:
                print(what, "error:", str(e).splitlines()[-1], flush=True)
        for sim in sims():
            if sim.is_paused():
                sim.wait_time(0)
        client.pull_state()
        print("answered", flush=True)
        before = [sim.simulated_time() for sim in sims()]
        clock.sleep_for(0.01)
        print("moved", all(sim.simulated_time() > b for sim, b in zip(sims(), before)), flush=True)
        report()
        hub.disconnect(True)
        """, quiet=True)
    said = dict(line.split(" ", 1) for line in out.splitlines() if line.startswith(("refused ", "next ")))
    assert f"the bench is paused: {pause.split('.')[0]}" in said["refused"], out
    if waits_for is None:
        assert said["next"] == "returned", out
    else:
        assert f"the bench is paused: {waits_for}" in said["next"], out
    assert "answered" in out and "moved True" in out, out


@pytest.mark.parametrize("call", ["a1.sleep_for(0.5)", "a1.sim_sleep_for(0.5)", "a1.run_for_time(0.1)",
                                  "gw.run_for_time(0.1)", "gw.wait_time(0.1)"])
def test_a_simulations_own_call_from_a_second_thread_while_the_script_joins_it(call):
    # The script thread holds the bench between two calls, blocked in join() outside the
    # module: the second thread's call moves the clock past that hold once it has been blocked
    # for a moment.
    run_script(f"""
        gw = bench()
        a1 = gw.mock_mc_sims[0]
        hub, clock, client = connected()
        def second():
            {call}
            # A run leaves its simulation paused: the same thread resumes it.
            for sim in (gw, a1):
                if sim.is_paused():
                    sim.wait_time(0.001)

        t = threading.Thread(target=second)
        t.start()
        t.join()
        client.pull_state()
        clock.sleep_for(0.05)
        report()
        hub.disconnect(True)
        """)


# Threads that act on the bench at distinct simulated times: each sleeps on the hub's clock to
# its own times, commands the actuator and reads its state there. Between two calls each runs
# Python only: the bench stands for it meanwhile.
DISTINCT_TIMES = """
    gw = bench()
    hub, clock, client = connected()
    start = gw.simulated_time()
    seen = []

    def act(k, n):
        clock.sleep_for(0.05 * k)
        for i in range(5):
            seen.append((str(gw.simulated_time() - start), k, i))
            client.command_dutycycle(0.01 * k + 0.001 * i, 1.0)
            state = client.pull_state()
            seen.append((str(gw.simulated_time() - start), k, float(state.dutycycle), float(state.speed)))
            clock.sleep_for(0.05 * n)

    threads = [threading.Thread(target=act, args=(k, {n})) for k in range(1, {n} + 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for line in seen:
        print(*line)
    report()
    hub.disconnect(True)
    """


@pytest.mark.parametrize("threads", [2, 3])
def test_threads_at_distinct_simulated_times_repeat(threads):
    body = DISTINCT_TIMES.format(n=threads)
    first = run_script(body)
    # Once more on one core, where the threads take the processor from each other.
    one_core = "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    assert run_script(one_core + textwrap.dedent(body)) == first
    assert run_script(body) == first


@pytest.mark.parametrize("threads", [2, 3])
def test_threads_at_distinct_times_held_up_at_the_edges_of_their_calls_repeat(threads):
    # A thread entering or leaving a call may block there, on a lock of the module that a
    # thread the machine does not run holds, or on the interpreter lock it takes back: for as
    # long as the machine keeps that other thread waiting, longer than the grace of a thread
    # blocked between two calls on a busy machine. It is inside the call meanwhile, and the
    # bench waits for it: every call's edges held up that long (a debug delay) change nothing.
    body = DISTINCT_TIMES.format(n=threads)
    undelayed = run_script(body)
    assert run_script('z._debug_delay("call_edge", 45000)\n' + textwrap.dedent(body)) == undelayed


def test_two_threads_in_their_own_slots_repeat_with_every_call_held_up_at_its_edges():
    # A user's program: two script threads on a gateway bench, each acting in its own 10 ms
    # slots through every kind of sleep and request. Held up at every call's edges longer than
    # a thread blocked between calls is waited for, it prints what it prints undelayed.
    text = (pathlib.Path(__file__).parent / "programs" / "two_threads_in_their_own_slots.py").read_text()

    def run(program):
        child = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                               timeout=hang_bound(HANG_BOUND_S))
        assert child.returncode == 0 and "WARNING" not in child.stderr, child.stdout + child.stderr
        counts = re.findall(r"(?:give_up|late_input|lag_warning)=(\d+)", child.stdout)
        assert "END" in child.stdout and counts and set(counts) == {"0"}, child.stdout
        return child.stdout

    undelayed = run(text)
    assert run(random_programs.held_up(text, 35000)) == undelayed


def test_a_fault_callback_held_up_at_the_edges_of_its_calls_keeps_the_bench_at_its_turn():
    # The hub's read thread in a fault callback stands as a script thread between two calls; its
    # calls there may be held up at their edges as a script thread's are, while the script
    # thread sleeps on the bench: the bench waits for it, and the callback reads the time of
    # the read thread's turn that brought the state.
    body = """
        gw = bench()
        hub, clock, c = connected()
        start = gw.simulated_time()
        seen = []

        def on_fault(fault):
            if len(seen) < 4:
                seen.append(str(gw.simulated_time() - start))

        c.set_on_fault_callback(on_fault)
        assert c.configure_state_feed(z.hertz(50))
        clock.sleep_for(0.1)
        c.set_on_fault_callback(None)
        assert c.configure_state_feed(z.hertz(0))
        print(*seen)
        report()
        hub.disconnect(True)
        """
    undelayed = run_script(body)
    assert len(undelayed.split("\n")[0].split()) == 4, undelayed
    assert run_script('z._debug_delay("call_edge", 45000)\n' + textwrap.dedent(body)) == undelayed


def test_a_wall_clock_sleep_that_holds_the_bench_lets_it_go_at_the_pace_of_real_time():
    # A lone script thread in time.sleep stops the bench; after the real-time bound the bench
    # goes on without it, no faster than real time, and the script follows it again after.
    out = run_script("""
        gw = bench()
        hub, clock, client = connected()
        before = gw.simulated_time().total_seconds()
        wall = time.monotonic()
        time.sleep(4)
        wall = time.monotonic() - wall
        moved = gw.simulated_time().total_seconds() - before
        print("paced", 0 < moved <= wall, round(moved, 3), round(wall, 3))
        before = gw.simulated_time().total_seconds()
        clock.sleep_for(0.05)
        print("slept", round(gw.simulated_time().total_seconds() - before, 6))
        report()
        hub.disconnect(True)
        """, gives_up=True)
    assert "paced True" in out and "slept 0.05" in out, out


# Who holds the bench past the real-time bound, and what the warning must name (after the
# simulated time the clock stood at).
HOLDERS = {
    "script thread between calls": ("""
        time.sleep(4)
        """, "a script thread held the clock for 3 s between two calls"),
    "read thread in a fault callback": ("""
        def on_fault(fault):
            if not busy:
                busy.append(fault)
                end = time.monotonic() + 4
                while time.monotonic() < end:
                    pass

        client.set_on_fault_callback(on_fault)
        client.configure_state_feed(z.hertz(50))
        while not busy:
            clock.sleep_for(0.01)
        client.set_on_fault_callback(None)
        """, "the hub's read thread held the clock for 3 s inside a fault callback"),
    # A second script thread starts one that gets no processor for 3.5 s (a starved machine)
    # while the main thread sleeps on the bench.
    "started thread before it runs": ("""
        def second():
            clock.sleep_for(0.01)
            threading.Thread(target=lambda: None, name="starved").start()

        t = threading.Thread(target=second)
        t.start()
        clock.sleep_for(0.5)
        t.join()
        """, "a thread that a script thread started held the clock for 3 s before its first call", """
        import _thread, threading, time
        started = _thread.start_new_thread

        def late(function, args, kwargs=None):
            thread = getattr(function, "__self__", None)
            delay = 3.5 if getattr(thread, "name", "") == "starved" else 0
            return started(lambda: (time.sleep(delay), function(*args, **(kwargs or {}))), ())

        threading._start_new_thread = _thread.start_new_thread = late
        """),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_the_warning_of_a_held_bench_names_the_thread_that_held_it(holder):
    body, named, *before_import = HOLDERS[holder]
    out = run_script(f"""
        os.dup2(1, 2)  # the warning into what the test reads
        gw = bench()
        hub, clock, client = connected()
        busy = []
        print("from", gw.simulated_time().total_seconds())
        {textwrap.indent(textwrap.dedent(body), " " * 8).strip()}
        print("to", gw.simulated_time().total_seconds())
        clock.sleep_for(0.01)
        report()
        hub.disconnect(True)
        """, gives_up=True, before_import="".join(before_import))
    warnings = [line for line in out.splitlines() if "WARNING" in line]
    assert warnings and all(named in line for line in warnings), out
    start, end = (float(re.search(rf"^{w} (\S+)$", out, re.M).group(1)) for w in ("from", "to"))
    for line in warnings:
        at = re.search(r"WARNING: at simulated time (\d+\.\d{6}) s, " + re.escape(named), line)
        assert at and start <= float(at.group(1)) <= end, out


@pytest.mark.parametrize("sleep", ["a2.sleep_for(0.1)", "a1.sim_sleep_for(0.001)"])
def test_a_run_of_the_gateway_after_a_sleep_on_an_actuators_clock(sleep):
    # The sleep leaves the script holding the actuator's clock beside the gateway's; after the
    # run the script holds the group through the gateway alone.
    run_script(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        {sleep}
        gw.run_for_time(0.001)
        gw.wait_time(0.001)
        gw.run_for_steps(200)
        gw.wait_time(0.001)
        hub.get_time_source().sleep_for(0.01)
        report()
        hub.disconnect(True)
        """)


ACTUATOR_RUNS = ["a1.run_for_time(0.01)", "a1.run_for_steps(10)", "a1.wait_time(0.01)", "a2.run_for_time(0.05)",
                 # one actuator's run, then the other's, which has run ahead of the gateway
                 "a2.run_for_steps(10); a2.wait_time(0.001); a1.wait_time(0.001)"]


@pytest.mark.parametrize("run", ACTUATOR_RUNS)
def test_an_actuators_own_run_from_the_script_thread_that_follows_the_hub(run):
    # The run moves the actuator's clock; the gateway's, which the script holds, goes as far
    # as the actuator and no further, and the script stands there when the run has ended: the
    # same times in every run of the script.
    script = f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()
        for _ in range(2):
            {run}
            for sim in (a1, a2):
                if sim.is_paused():
                    sim.wait_time(0.001)
            print("after the run", clock.simulated_time(), flush=True)
            s = client.pull_state()
            print("state", clock.simulated_time(), float(s.position), flush=True)
            clock.sleep_for(0.02)
        report()
        hub.disconnect(True)
        """
    first = run_script(script)
    assert run_script(script) == first


def test_an_actuators_own_run_right_after_a_run_of_the_gateway_repeats():
    # The gateway's run resumes it on its return, and the script holds it where the run ended;
    # the actuator's run then starts where the actuator comes to rest behind the held gateway,
    # also when the gateway's step has yet to come to that hold (the script's next call often
    # comes first): the gateway stands at the same times in every run of the script.
    body = """
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()
        for _ in range(30):
            gw.wait_time(0.01)
            a1.run_for_time(0.001)
            a1.wait_time(0.001)
            print(clock.simulated_time(), flush=True)
        report()
        hub.disconnect(True)
        """
    first = run_script(body)
    one_core = "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    assert run_script(one_core + textwrap.dedent(body)) == first
    assert run_script(body) == first


SECOND_BENCH = """
    gw = bench()
    hub, clock, client = connected()
    z.register_mock_device(f"{port}b=ZELK_A_450:b1", track_real_time=False)
    hub_b = z.ZelkSerialHub(f"{port}b")
    assert hub_b.connect()
    clock_b = hub_b.get_time_source()
    b1 = z.get_mock_actuator(f"{port}b")

    def moved(what):
        # What the script's wait for one bench did to the other (it follows both).
        before, before_b = clock.simulated_time(), clock_b.simulated_time()
        what()
        print("first moved", clock.simulated_time() - before if what is not first_run else "-",
              "second moved", clock_b.simulated_time() - before_b if what is not second_run else "-",
              flush=True)

    def first_run():
        gw.wait_time(0.01)

    def second_run():
        b1.run_for_time(0.01)
        b1.wait_time(0.001)

    def another_bench():
        z.register_mock_device(f"{port}c=ZELK_A_450:c1", track_real_time=False)
        z.get_mock_actuator(f"{port}c").wait_time(0.01)
    """


def test_a_run_of_one_bench_leaves_the_other_where_the_script_stands():
    out = run_script(textwrap.dedent(SECOND_BENCH) + textwrap.dedent("""
        for what in (first_run, second_run, another_bench, first_run):
            moved(what)
        z.unregister_mock_device(f"{port}c")
        report()
        print("give-ups b1", b1.hold_give_up_count + b1.lockstep_give_up_count)
        hub.disconnect(True)
        hub_b.disconnect(True)
        """))
    lines = [line for line in out.splitlines() if line.startswith("first moved")]
    assert len(lines) == 4, out
    assert all(line.split()[i] in ("-", "0:00:00") for line in lines for i in (2, 5)), out
    assert "give-ups b1 0" in out, out


@pytest.mark.parametrize("run", ["gw.wait_time(0.05)", "a1.wait_time(0.05)", "gw.wait_time(0)"])
def test_a_wait_time_in_one_thread_never_shows_the_others_a_paused_bench(run):
    # wait_time returns with the bench running: the pause at its end is nobody else's to see.
    out = run_script(f"""
        gw = bench()
        a1 = gw.mock_mc_sims[0]
        hub, clock, client = connected()
        failed = []

        def sleeper():
            for _ in range(2):
                try:
                    clock.sleep_for(0.3)
                except RuntimeError as e:
                    failed.append(str(e).strip().splitlines()[-1])

        t = threading.Thread(target=sleeper)
        t.start()
        for _ in range(5):
            clock.sleep_for(0.02)
            {run}
        t.join()
        print("failed", failed)
        report()
        hub.disconnect(True)
        """)
    assert "failed []" in out, out


def test_a_sleep_on_an_actuators_clock_while_another_thread_runs_it():
    # The runner's hold on the gateway follows the actuator's run; the sleeper, which came to
    # the gateway after it, stands on the actuator at its wake time and takes its turn on the
    # gateway there, where the run's hold stands too (the run waits for the sleeper).
    run_script("""
        gw = bench()
        a1 = gw.mock_mc_sims[0]
        hub, clock, client = connected()
        following = threading.Event()

        def runner():
            clock.sleep_for(0.001)  # follows the hub's clock before the sleeper does
            following.set()
            for _ in range(2):
                a1.run_for_time(0.2)
                a1.wait_time(0.001)

        def sleeper():
            following.wait()
            for _ in range(3):
                clock.sleep_for(0.01)
                a1.sleep_for(0.01)

        threads = [threading.Thread(target=f) for f in (runner, sleeper)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report()
        hub.disconnect(True)
        """)


@pytest.mark.parametrize("call", ["hub.disconnect(True); hub.connect()", "client.pull_state()",
                                  "hub.scan_zelk_can()"])
def test_a_hub_call_after_a_sleep_on_an_actuators_clock_from_a_thread_that_held_no_gateway(call):
    # A new thread first sleeps on an actuator's clock: it holds the actuator, ahead of the
    # gateway, whose step waits for it (the script thread's hold on the gateway is passed
    # while it joins). Its call then takes its turn on the gateway: the actuator it holds must
    # not keep the gateway from coming to that turn.
    run_script(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()

        def second(sleep):
            sleep()
            {call}

        for sleep in [lambda: a2.sim_sleep_for(0.001), lambda: a1.sleep_for(0.005)] * 2:
            t = threading.Thread(target=second, args=(sleep,))
            t.start()
            t.join()
        client.pull_state()
        report()
        hub.disconnect(True)
        """)


def test_threads_that_sleep_on_one_bench_while_holding_the_other():
    # Each thread follows both benches and sleeps on one of them: what it holds on the other
    # waits for it, unless another thread waits there meanwhile.
    out = run_script(textwrap.dedent(SECOND_BENCH) + textwrap.dedent("""
        def on_a():
            clock_b.sleep_for(0.01)
            clock.sleep_for(1.0)

        def on_b():
            clock.sleep_for(0.01)
            clock_b.sleep_for(0.5)

        threads = [threading.Thread(target=f) for f in (on_a, on_b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report()
        print("give-ups b1", b1.hold_give_up_count + b1.lockstep_give_up_count)
        hub.disconnect(True)
        hub_b.disconnect(True)
        """))
    assert "give-ups b1 0" in out, out


def test_a_wait_for_auto_connect_while_the_script_thread_joins_it():
    # The waiting thread sleeps on the wall clock (the link is closed): it waits inside a call
    # all the same, and the joining thread's hold lets the connect go on.
    run_script("""
        bench()
        hub, clock, client = connected()

        def reconnect():
            hub.set_auto_connect(True, 0.05)
            hub.disconnect(False)
            assert hub.wait_until_connected(0.01, 5.0)
            client.pull_state()

        t = threading.Thread(target=reconnect)
        t.start()
        t.join()
        client.pull_state()
        report()
        hub.disconnect(True)
        """, bound_s=60)


# After Ctrl-C in a long wait the script stands where the bench is and what it runs next takes
# its turn along: an actuator's run after a wait for a reply that never comes (the wait left
# the turn given up), and a run of the gateway while the script holds an actuator's clock too
# (it slept on it), which then gets to where the gateway stands.
INTERRUPTED = {
    "reply_then_actuator_run": ("", 0.1, "ghost.command_speed(rpm(1.0), 1e6)",
                                "a2.run_for_time(0.05); a2.wait_time(0.001)"),
    "gateway_run_holding_an_actuator": ("a2.sleep_for(0.01)", 0.2, "gw.wait_time(1000.0)",
                                        "gw.wait_time(0.001); client.pull_state()"),
}


@pytest.mark.parametrize("case", INTERRUPTED)
def test_what_follows_ctrl_c_in_a_long_wait_takes_its_turn(case):
    before, after_s, interrupted, then = INTERRUPTED[case]
    run_script(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()
        ghost = z.ZelkClientCpp(hub, 9)
        for _ in range(3):
            {before}
            timer = threading.Timer({after_s}, lambda: os.kill(os.getpid(), signal.SIGINT))
            timer.start()
            try:
                {interrupted}
            except KeyboardInterrupt:
                pass
            timer.join()
            {then}
        client.pull_state()
        report()
        hub.disconnect(True)
        """)


@pytest.mark.parametrize("wait", [
    "ghost.command_speed(rpm(1.0), 1e6)",  # a reply that never comes
    "gw.wait_time(1e6)",  # a run of the other bench
    "collections()",  # a task's results
])
def test_a_long_wait_on_one_bench_never_stalls_the_other(wait):
    # The script follows both benches and waits on the first longer than the real-time bound
    # (until Ctrl-C): the second stands where the script left it, with no give-up, and a
    # second script thread waiting on it meanwhile is not kept back.
    out = run_script(textwrap.dedent(SECOND_BENCH) + textwrap.dedent(f"""
        ghost = z.ZelkClientCpp(hub, 9)
        d = z.ZelkClientCpp(hub_b)
        assert d.connect()
        d.pull_state()

        def collections():
            while True:
                try:
                    client.collect_samples_async(2000, 255).get()
                except z.TimeoutException:
                    pass  # the one the interrupt of the round before cut short

        for other in (False, True):
            before_b = clock_b.simulated_time()
            timer = threading.Timer(3.5, lambda: os.kill(os.getpid(), signal.SIGINT))
            sleeper = threading.Thread(target=lambda: clock.sleep_for(0.5))
            timer.start()
            if other:
                sleeper.start()
            try:
                {wait}
            except KeyboardInterrupt:
                pass
            timer.join()
            if other:
                sleeper.join()
            print("second moved", clock_b.simulated_time() - before_b, flush=True)
        report()
        print("give-ups b1", b1.hold_give_up_count + b1.lockstep_give_up_count)
        hub.disconnect(True)
        hub_b.disconnect(True)
        """))
    moved = [line.split()[2] for line in out.splitlines() if line.startswith("second moved")]
    assert moved[0] == "0:00:00", out  # a lone wait: the second bench waits for the script
    assert "give-ups b1 0" in out, out


def test_a_request_made_while_auto_connect_connects_a_lone_actuator_again():
    # The request goes out once the connect knows the device: plain, as a lone actuator takes
    # it, not wrapped for a gateway (which the actuator passed on to a CAN bus it has not, with
    # a warning, and never answered).
    out = run_script("""
        z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        a1 = z.get_mock_actuator(port)
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        outcomes = []
        for _ in range(4):
            pulled = client.pull_state_async()
            hub.set_auto_connect(True, 0.05)
            hub.disconnect(False)
            try:
                pulled.get()
                outcomes.append("served")
            except RuntimeError as e:  # asked while the link was closed
                assert "not connected" in str(e), e
                outcomes.append("refused")
            assert hub.wait_until_connected(0.01, 5.0)
            client.pull_state()
        print("outcomes", outcomes)
        print("give-ups", a1.hold_give_up_count + a1.lockstep_give_up_count, flush=True)
        hub.disconnect(True)
        """, bound_s=60)
    assert "outcomes" in out, out


def test_a_futures_get_while_auto_connect_connects_again_gives_the_turn_up():
    # Asked while the link is closed, the request's task follows no clock of the bench (the
    # hub is on the wall clock then); it waits for auto-connect's connect, which needs the
    # hub's read loop to take its turns. The script thread that waits for the task holds the
    # bench: it gives its turn up meanwhile, as for any task.
    out = run_script("""
        gw = bench()
        hub, clock, client = connected()
        outcomes = []
        for _ in range(8):
            clock.sleep_for(0.01)
            hub.set_auto_connect(True, 0.05)
            hub.disconnect(False)
            pulled = client.pull_state_async()
            try:
                pulled.get()
                outcomes.append("served")
            except RuntimeError as e:  # asked before the connect opened the link
                assert "not connected" in str(e), e
                outcomes.append("refused")
            assert hub.wait_until_connected(0.01, 5.0)
            hub.set_auto_connect(False, 0.05)
        print("outcomes", outcomes)
        client.pull_state()
        report()
        hub.disconnect(True)
        """)
    assert "outcomes" in out, out


@pytest.mark.parametrize("wait", [
    "ghost.command_speed(rpm(1.0), 1e6)",  # a reply that never comes
    "gw.wait_time(1e6)",  # a run of the other bench
    "clock.sleep_for(2000.0)",  # a sleep on its clock
])
def test_a_long_wait_on_one_bench_after_another_thread_moved_the_other(wait):
    # The script has its turn on the second bench and waits long on the first; a second thread
    # sleeps on the first meanwhile (the second goes on past the script's hold, its hub's read
    # loop taking turns) and ends. From there the second bench stands for the lone wait again,
    # at the read loop's turn, which comes after the script's: it waits without a give-up.
    out = run_script(textwrap.dedent(SECOND_BENCH) + textwrap.dedent(f"""
        ghost = z.ZelkClientCpp(hub, 9)
        clock_b.sleep_for(0.01)
        before_b = clock_b.simulated_time()
        sleeper = threading.Thread(target=lambda: clock.sleep_for(0.5))
        timer = threading.Timer(5.0, lambda: os.kill(os.getpid(), signal.SIGINT))
        timer.start()
        sleeper.start()
        try:
            {wait}
        except KeyboardInterrupt:
            pass
        timer.join()
        sleeper.join()
        print("second moved", clock_b.simulated_time() - before_b, flush=True)
        clock_b.sleep_for(0.01)
        report()
        print("give-ups b1", b1.hold_give_up_count + b1.lockstep_give_up_count)
        hub.disconnect(True)
        hub_b.disconnect(True)
        """))
    assert "give-ups b1 0" in out, out


def repeats_everywhere(body, runs=10):
    """Runs the script `runs` times on one core and `runs` times on all cores beside two busy
    processes; every run must print the same. Returns that output."""
    one_core = "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    outputs = {run_script(one_core + textwrap.dedent(body)) for _ in range(runs)}
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        outputs |= {run_script(body) for _ in range(runs)}
    finally:
        for b in busy:
            b.kill()
            b.wait()
    assert len(outputs) == 1, "\n---\n".join(sorted(outputs))
    return outputs.pop()


def test_one_thread_per_bench_repeats():
    # The script connects two benches and starts a thread for each; every thread acts on its
    # own bench alone (the holds it took over on the other are passed while the other thread
    # waits there), and the script waits in join(): each bench moves only for its thread's acts.
    out = repeats_everywhere(textwrap.dedent(SECOND_BENCH) + textwrap.dedent("""
        d = z.ZelkClientCpp(hub_b)
        assert d.connect()
        seen = {}

        def drive(name, on_clock, c):
            for _ in range(5):
                on_clock.sleep_for(0.03)
                c.pull_state()
            seen[name] = on_clock.simulated_time()

        workers = [threading.Thread(target=drive, args=("first", clock, client)),
                   threading.Thread(target=drive, args=("second", clock_b, d))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        print("ends", seen["first"], seen["second"])
        report()
        print("give-ups b1", b1.hold_give_up_count + b1.lockstep_give_up_count)
        hub.disconnect(True)
        hub_b.disconnect(True)
        """), runs=5)
    assert "give-ups b1 0" in out, out


def test_a_thread_looping_on_one_bench_until_another_ends_on_the_other():
    # A thread that loops on the second bench until a thread sleeping on the first is done:
    # neither waits for the other's next act on the bench it does not act on (a hold kept for
    # that would keep the sleeper back for as long as the loop runs, that is for ever).
    out = run_script(textwrap.dedent(SECOND_BENCH) + textwrap.dedent("""
        d = z.ZelkClientCpp(hub_b)
        assert d.connect()
        done = threading.Event()

        def sleeper():
            clock.sleep_for(1.0)
            done.set()

        def looper():
            while not done.is_set():
                clock_b.sleep_for(0.01)
                d.pull_state()

        threads = [threading.Thread(target=sleeper), threading.Thread(target=looper)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report()
        print("give-ups b1", b1.hold_give_up_count + b1.lockstep_give_up_count)
        hub.disconnect(True)
        hub_b.disconnect(True)
        """))
    assert "give-ups b1 0" in out, out


@pytest.mark.parametrize("request_", ["client.pull_state()", "client.collect_samples(50, 1)"])
def test_an_actuators_time_after_a_reply_wait_repeats(request_):
    # The script slept on an actuator, then waited for a reply on the gateway's clock: the
    # actuator ran on meanwhile, and is read where it rests behind the gateway, not wherever
    # the machine had got it when the reply came.
    repeats_everywhere(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()
        assert client.configure_state_feed(z.hertz(50)) is not False
        for _ in range(10):
            {request_}
            print(gw.simulated_time(), a1.simulated_time(), flush=True)
            a1.sleep_for(0.005)
        report()
        hub.disconnect(True)
        """, runs=5)


@pytest.mark.parametrize("call", ["c.pull_state_async().get()", "len(c.collect_samples_async(5, 1).get())"],
                         ids=["pull", "collection"])
def test_an_asynchronous_call_at_the_time_of_a_poll_repeats(call):
    # Made where a poll is due, the call's task acts before the poll (a script's turn comes
    # before the polling loop's), however late its thread gets to run after the script gave its
    # turn up to wait for it: its request leaves first, and its reply comes at one time.
    repeats_everywhere(f"""
        bench()
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        clients = [z.ZelkClientCpp(hub, n) for n in (2, 3)]
        hub.activate_state_polling(0.01)
        polls = clock.simulated_time().total_seconds()
        for i in range(10):
            polls += 0.01
            clock.sleep_for(polls - clock.simulated_time().total_seconds())
            c = clients[i % 2]
            got = {call}
            print(clock.simulated_time(), flush=True)
        report()
        hub.disconnect(True)
        """, runs=5)


def test_an_asynchronous_call_that_ends_while_its_caller_looks_at_it_hands_it_over_where_it_ended():
    # The caller, woken by its cancel checks (every 50 ms) while the long collection runs, finds
    # it under way and is about to give up a hand-over's hold just as the task hands it over for
    # good: it goes on where the task ended all the same, not wherever the read loop got
    # meanwhile. The delays hold the caller in that gap for most of each 50 ms and the bench's
    # threads after it.
    body = """
        bench()
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        client = z.ZelkClientCpp(hub, 2)
        for _ in range(5):
            assert len(client.collect_samples_async(1000, 1).get()) == 1000
            print(clock.simulated_time(), flush=True)
        report()
        hub.disconnect(True)
        """
    delays = """
        z._debug_delay("handover_looked", 30000)
        z._debug_delay("turns_back", 20000)
        """
    assert run_script(delays + body) == run_script(body)


AUTO_CONNECTED = {
    "lone": """
        z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
        sim = z.get_mock_actuator(port)
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        everyone = [sim]
        """,
    "gateway": """
        sim = bench().mock_mc_sims[0]
        hub, clock, client = connected()
        everyone = sims()
        """,
}


# A request made while auto-connect's connect is under way on the bench the link was on.
REQUEST_WHILE_AUTO_CONNECTS = """
    hub.set_auto_connect(True, 0.075)
    for _ in range(5):
        clock.sleep_for(0.0137)
        hub.disconnect(False)
        sim.sleep_for(0.001)
        client.pull_state()
        print("answered at", sim.simulated_time(), flush=True)
    print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
    hub.disconnect(True)
    """


@pytest.mark.parametrize("bench_", AUTO_CONNECTED)
def test_a_request_while_auto_connect_connects_again_repeats(bench_):
    # The request waits for the connect: it goes on where the connect ended, not wherever the
    # bench had got to (one read-loop turn or more on) when its thread ran again.
    out = repeats_everywhere(textwrap.dedent(AUTO_CONNECTED[bench_]) + textwrap.dedent(REQUEST_WHILE_AUTO_CONNECTS))
    assert out.count("answered at") == 5, out


@pytest.mark.parametrize("bench_", AUTO_CONNECTED)
def test_a_request_that_finds_the_connect_lock_free_goes_on_where_auto_connect_ended(bench_):
    # The request waits for the connect lock that auto-connect's attempt holds. Made to happen
    # every time here: the loop is slow once it has let the lock go, the request slow to take its
    # turn back once it saw the lock free. Its hand-over came after the lock was free: the
    # request could leave the hand-over's waiters before it came and take its turn back only
    # after the loop had let the bench go on, wherever the bench had got to.
    delays = 'z._debug_delay("lock_let_go", 5000); z._debug_delay("turns_back", 50000)\n'
    outs = [run_script(textwrap.dedent(AUTO_CONNECTED[bench_]) + delayed + textwrap.dedent(REQUEST_WHILE_AUTO_CONNECTS))
            for delayed in ("", delays)]
    assert outs[0].count("answered at") == 5, outs[0]
    assert outs[1] == outs[0]


# Benches whose hub makes its first connect by auto-connect: a lone actuator, a gateway, and a
# lone actuator beside a gateway bench the script follows already (`other`: its clock).
FIRST_AUTO_CONNECTS = {
    "lone": """
        z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
        everyone = [z.get_mock_actuator(port)]
        hub = z.ZelkSerialHub(port)
        new = lambda: z.ZelkClientCpp(hub)
        other = None
        """,
    "gateway": """
        bench()
        everyone = sims()
        hub = z.ZelkSerialHub(port)
        new = lambda: z.ZelkClientCpp(hub, 2)
        other = None
        """,
    "beside a second bench": """
        bench()
        first, other, _ = connected()
        z.register_mock_device(f"{port}b=ZELK_A_450:b1", track_real_time=False)
        everyone = sims() + [z.get_mock_actuator(f"{port}b")]
        hub = z.ZelkSerialHub(f"{port}b")
        new = lambda: z.ZelkClientCpp(hub)
        """,
}


@pytest.mark.parametrize("bench_", FIRST_AUTO_CONNECTS)
def test_auto_connect_as_the_first_connect_repeats(bench_):
    # Before its first link the hub knows the bench its port opens on: switched on, auto-connect
    # tries there at once where the script stands (the bench waited for its host), and the
    # script's wait sees the connect at one time of it, as after a close. The bench the script
    # followed already stands meanwhile where the script left it.
    out = repeats_everywhere(textwrap.dedent(FIRST_AUTO_CONNECTS[bench_]) + textwrap.dedent("""
        hub.set_auto_connect(True, 0.075)
        assert hub.wait_until_connected(0.01, 5.0)
        clock = hub.get_time_source()
        print("connected at", clock.simulated_time(), other and other.simulated_time(), flush=True)
        client = new()
        assert client.connect()
        clock.sleep_for(0.0137)
        s = client.pull_state()
        print("pulled at", clock.simulated_time(), s.timestamp, other and other.simulated_time(), flush=True)
        hub.disconnect(False)
        assert hub.wait_until_connected(0.01, 5.0)
        print("again at", clock.simulated_time(), flush=True)
        hub.set_auto_connect(False, 1.5)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """))
    assert out.count(" at ") == 3, out


@pytest.mark.parametrize("run", ["a1.wait_time(0)", "a1.run_for_time(0); a1.wait_time(0)"])
def test_a_short_run_of_an_actuator_leaves_its_gateway_where_the_run_ended(run):
    # While an actuator's run goes on, its gateway follows it as far as the actuator promised
    # (it may need that much), but never past the run's end, where the script's turn comes:
    # from a run that ends at once the gateway went on to the promise or not, as the machine
    # ran its lane before the actuator's step that ended the run.
    repeats_everywhere(f"""
        p = f"{{port}}=ZELK_GW:gw+ZELK_A_125:a1"
        z.register_mock_device(p, track_real_time=False)
        gw = z.get_mock_device(port).sim_instance
        a1 = gw.mock_mc_sims[0]
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        assert z.ZelkClientCpp(hub, 2).connect()
        clock = hub.get_time_source()
        for _ in range(3):
            clock.sleep_for(0.0421)
            {run}
            print(clock.simulated_time(), a1.simulated_time(), flush=True)
        print("give-ups", gw.hold_give_up_count + gw.lockstep_give_up_count + a1.hold_give_up_count
              + a1.lockstep_give_up_count, flush=True)
        hub.disconnect(True)
        """)


def ascii_lines(out, label):
    """The lines a script printed as `label` followed by a list's repr."""
    return [ast.literal_eval(line[len(label) + 1:]) for line in out.splitlines() if line.startswith(label + " ")]


def test_a_text_reply_through_a_gateway_comes_whole_and_repeats():
    # The actuator sends its reply line by line, and the lines that follow one come within a
    # pause of 10 ms. Through a gateway each line crosses the CAN bus, and a bench that does
    # not track real time stands still while the caller holds it: the pause passes on its
    # clock, or only the lines already there came back, and the next command of that node
    # found the rest in its way. The gateway's own reply (no bus between) comes whole too.
    direct = run_script("""
        z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
        sim = z.get_mock_actuator(port)
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        for text in ("help", "hw_status"):
            print("lines", client.send_ascii_command(text, 0.5), flush=True)
        print("give-ups", sim.hold_give_up_count + sim.lockstep_give_up_count, flush=True)
        hub.disconnect(True)
        """)
    through = repeats_everywhere("""
        bench()
        hub, clock, client = connected()
        for text in ("help", "hw_status"):
            print("lines", client.send_ascii_command(text, 0.5), flush=True)
            print("at", clock.simulated_time(), flush=True)
        print("own", hub.send_ascii_command("help", 0.5), flush=True)
        print("at", clock.simulated_time(), "left", hub.received_queues_size(), flush=True)
        report()
        hub.disconnect(True)
        """)
    help_direct, status_direct = ascii_lines(direct, "lines")
    help_through, status_through = ascii_lines(through, "lines")
    assert help_through == help_direct, through
    assert len(status_through) == len(status_direct) and status_through[0].startswith("Hardware:"), through
    (own,) = ascii_lines(through, "own")
    assert own[0] == "Valid commands are:" and "main_power [0|1]" in own, through
    assert "left 0" in through, through


@pytest.mark.parametrize("timeout", [0.5, -0.2])
def test_the_answer_to_text_a_gateway_forwards_stays_out_of_the_nodes_next_text_command(timeout):
    # The gateway answers text it does not know with its "invalid command" line and forwards
    # it to its default node, whose own answer comes later, under that node's text identifier.
    # Sent without a wait, the hub's command ends before either: the node's answers were still
    # on their way when its client's next command cleared that identifier's queue, and became
    # its first lines. The client's command settles first now, as after any answer owed.
    out = run_script(f"""
        bench()
        hub, clock, client = connected()
        for _ in range(2):
            print("hub", hub.send_ascii_command("nonsense", 0), flush=True)
        for _ in range(2):
            print("node", client.send_ascii_command("echo hi", {timeout}), flush=True)
        report()
        hub.disconnect(True)
        """)
    assert ascii_lines(out, "node") == [["hi"], ["hi"]], out


LONE = 'z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)\nsim = z.get_mock_actuator(port)\n'
GATEWAY = 'sim = bench().mock_mc_sims[0]\n'
OWN = 'sim = z.ZelkMCSim("own", z.ZelkModel.ZELK_A_450)\n'


@pytest.mark.parametrize("bench_", [LONE, GATEWAY, OWN], ids=["lone", "gateway", "built by the script"])
def test_a_run_as_the_threads_first_call_repeats(bench_):
    # The script's first act is a run of the simulation: it follows the bench from where the
    # run ends, as after any other call, so that the simulation stands there until its next
    # call instead of running on as far as the machine gets it meanwhile. A simulation the
    # script builds itself starts paused: wait_time is its only way on.
    repeats_everywhere(bench_ + textwrap.dedent("""
        sim.wait_time(0.001)
        if sim.description().startswith("zelk_mc") and sim.name != "own":
            sim.sleep_for(0.05)
        sim.set_speed(rpm(300))
        for _ in range(4):
            sim.wait_time(0.013)
            s = sim.get_latest_state()
            print(sim.simulated_time(), f"{float(s.speed):.4f}", flush=True)
        print("give-ups", sim.hold_give_up_count + sim.lockstep_give_up_count, flush=True)
        """), runs=5)


@pytest.mark.parametrize("first", ["a1.run_for_time(0.01)", "a1.wait_time(0.01)",
                                   "a1.set_configuration(a1.get_configuration(), False)",
                                   "a1.get_latest_state()"])
def test_an_actuators_own_call_first_on_a_fresh_gateway_bench(first):
    # The bench waits for its host at its start: a call on one of its actuators is that host,
    # and the gateway goes along with it (it stood, and the actuator with it, for good).
    out = run_script(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        {first}
        for sim in (a1, a2):
            if sim.is_paused():
                try:
                    # The bench stands paused by the actuator's run: a connect learns so at once.
                    z.ZelkSerialHub(port).connect()
                except RuntimeError as e:
                    print("connect:", str(e).splitlines()[-1].split(":")[0].strip(), flush=True)
                sim.wait_time(0)
        hub, clock, client = connected()
        client.pull_state()
        report()
        hub.disconnect(True)
        """)
    assert "give-ups 0" in out, out
    assert ("connect: the bench is paused" in out) == ("run_for_time" in first), out


# The simulation the hub's clock is (the one the script runs), the bench's simulations, the
# client's node.
POLLED = {
    "lone": """
        z.register_mock_device(f"{port}=ZELK_B_125:a1", track_real_time=False)
        sim = z.get_mock_actuator(port)
        everyone, node = [sim], 1
        """,
    "gateway": """
        sim = bench()
        everyone, node = sims(), 2
        """,
}


@pytest.mark.parametrize("bench_", POLLED)
def test_a_run_that_starts_where_a_poll_is_due_repeats(bench_):
    # The script's sleep ends where the state polling loop is due too, and the poll's turn
    # comes after the script's there: it came during the run's first steps or before them,
    # as the machine had it, and a step standing at the poll's hold was counted or not (one
    # step on to the next event, or none). The poll is taken before the run starts.
    repeats_everywhere(textwrap.dedent(POLLED[bench_]) + textwrap.dedent("""
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        clock = hub.get_time_source()
        client = z.ZelkClientCpp(hub, node)
        assert client.connect()
        clock.sleep_for(0.1)
        hub.activate_state_polling(0.02)
        us = lambda: round(sim.simulated_time().total_seconds() * 1e6)
        polled = us()
        for run in ["sim.run_for_steps(1)", "sim.run_for_steps(3)", "sim.wait_time(0.001)"] * 3:
            # Onto a poll about 0.1 s on.
            polled += ((us() - polled) // 20000 + 5) * 20000
            clock.sleep_for(z.microseconds(polled - us()))
            client.get_latest_state()
            exec(run)
            print(run, sim.simulated_time(), flush=True)
            if sim.is_paused():
                sim.wait_time(0.001)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """), runs=6)


def test_a_request_right_after_a_resume_where_a_poll_is_due_repeats():
    # wait_time ends where the state polling loop is due: the script's turn comes first there,
    # also when the machine runs the polling loop before it wakes the script's thread from its
    # wait for the run. Its request leaves before the poll's, and is answered at one time.
    repeats_everywhere("""
        gw = bench()
        hub, clock, client = connected()
        for _ in range(6):
            gw.run_for_time(0.001)
            hub.activate_state_polling(0.01)
            gw.wait_time(0.05)
            s = client.pull_state()
            print(gw.simulated_time(), s.timestamp, client.get_latest_state().timestamp, flush=True)
        report()
        hub.disconnect(True)
        """)


@pytest.mark.parametrize("bench_", PAUSED_BENCHES)
def test_a_request_right_after_a_resume_repeats_whatever_the_script_did_at_the_pause(bench_):
    # A sleep refused at the pause let the read loop look for a moment: it took its turn at the
    # pause then or never, as the machine had it, and its turns after the resume kept that
    # time, so the request right after the resume was read at one time or another. The loop
    # takes a turn at a pause only for a reply wait there.
    out = repeats_everywhere(textwrap.dedent(PAUSED_BENCHES[bench_]) + textwrap.dedent("""
        last = everyone[-1]
        for sleep in (0.0137, 0.0042, 0.0209, 0.0081):
            clock.sleep_for(sleep)
            last.run_for_time(0.0011)
            for on in (last, clock):
                try:
                    on.sleep_for(0.0015)
                except RuntimeError as e:
                    print("refused:", str(e).splitlines()[-1].split(":")[0].strip(), flush=True)
            last.wait_time(0.01)
            s = c.pull_state()
            print(clock.simulated_time(), s.timestamp, flush=True)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in everyone), flush=True)
        hub.disconnect(True)
        """))
    assert out.count("refused: the bench is paused") == 8, out


@pytest.mark.parametrize("polled", [False, True], ids=["unpolled", "polled"])
def test_a_sleep_refused_at_a_pause_leaves_the_script_where_it_stood(polled):
    # The script holds the gateway and an actuator; a run of another actuator pauses the bench
    # a little before the read loop's turn. A sleep there moved the script's hold before it
    # met the pause: the clocks it kept back ran on to that turn, or not, until the refusal,
    # and the script went on from there. It is refused before its hold moves.
    out = repeats_everywhere(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()
        us = lambda s: round(s.simulated_time().total_seconds() * 1e6)
        turns = us(clock) % 1000
        for before in (33, 10, 50, 20, 60):
            a2.sleep_for(0.05)
            clock.sleep_for(0.001)
            a1.run_for_time(z.microseconds(((us(a1) - turns) // 1000 + 3) * 1000 + turns - before - us(a1)))
            if {polled}:
                hub.activate_state_polling(0.01)
            for on in (a2, clock, a1):
                try:
                    on.sleep_for(0.0015)
                except RuntimeError as e:
                    print("refused:", str(e).splitlines()[-1].split(":")[0].strip(), clock.simulated_time(),
                          a2.simulated_time(), flush=True)
            a1.wait_time(0.01)
            if {polled}:
                hub.deactivate_state_polling()
            print("resumed", clock.simulated_time(), client.pull_state().timestamp, flush=True)
        report()
        hub.disconnect(True)
        """)
    assert out.count("refused: the bench is paused") == 15, out


# Writes of an actuator's environment through its view, each form once.
ENVIRONMENT_WRITES = {
    "member": "a1.env_inputs.external_load = load",
    "item": 'a1.env_inputs["external_load"] = load',
    "bytes": """
        env = z.env_state_t()
        env.deserialize(a1.env_inputs.serialize())
        env.external_load = load
        a1.env_inputs.deserialize(env.serialize())
        """,
}


@pytest.mark.parametrize("write", ENVIRONMENT_WRITES)
def test_environment_writes_on_an_actuator_behind_the_gateway_repeat(write):
    # The actuator runs ahead of the gateway the script holds, as far as lockstep lets it: a
    # write of its environment acts where it rests behind the script's turn, as a setter does,
    # not wherever the machine had got it when the write came.
    repeats_everywhere(f"""
        gw = bench()
        a1 = gw.mock_mc_sims[0]
        hub, clock, client = connected()
        assert client.configure_state_feed(z.hertz(1000)) is not False
        client.command_speed(rpm(-600), 0.1)
        for i in range(8):
            clock.sleep_for(0.0137)
            load = z.newton_meters(0.01 * (i % 3))
            {textwrap.indent(textwrap.dedent(ENVIRONMENT_WRITES[write]), " " * 12).strip()}
            clock.sleep_for(0.02)
            print(clock.simulated_time(), f"{{float(client.get_latest_state().speed):.6f}}",
                  a1.env_inputs.external_load, a1.env_inputs.as_dict()["external_load"], flush=True)
        report()
        hub.disconnect(True)
        """)


def test_an_actuators_run_leaves_the_bench_paused_and_says_so_at_once():
    # run_for_time leaves the actuator paused; the gateway the script holds can go no further
    # than the actuator lets it: a request then ends at once with the pause and its cure (it
    # waited for the read loop's turn, which never came, for twice the real-time bound), and
    # wait_time resumes the bench without a give-up.
    out = run_script("""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        hub, clock, client = connected()
        for _ in range(3):
            a1.run_for_time(0.0137)
            try:
                client.pull_state()
                print("no error")
            except RuntimeError as e:
                print("error:", str(e).splitlines()[-1])
            a1.wait_time(0)
            client.pull_state()
            clock.sleep_for(0.01)
        report()
        hub.disconnect(True)
        """)
    errors = [line for line in out.splitlines() if line.startswith("error:")]
    assert len(errors) == 3 and all("the bench is paused: a1" in e for e in errors), out


@pytest.mark.parametrize("sleep", ["a1.sleep_for", "a1.sim_sleep_for"])
@pytest.mark.parametrize("hub_", [False, True], ids=["bench alone", "hub connected"])
def test_an_actuators_sleep_after_the_gateways_advances_it_by_its_length(sleep, hub_):
    # The actuator runs ahead of the gateway the script holds (as far as the gateway lets it):
    # a sleep on its clock advances that clock by the sleep's length, from where it rests.
    out = repeats_everywhere(f"""
        gw = bench()
        a1, a2 = gw.mock_mc_sims
        if {hub_}:
            hub, clock, client = connected()
        for _ in range(3):
            gw.sleep_for(0.01)
            before = a1.simulated_time()
            {sleep}(0.01)
            print("advanced", a1.simulated_time() - before, flush=True)
        report()
        """, runs=3)
    assert out.count("advanced 0:00:00.010000") == 3, out

# Benches that reboot, and what the script does between two calls: `sim` is the actuator the
# script calls, `sims` the whole bench. The lone actuator reboots while it stands at the
# script's hold, or at its own run's pause; behind a gateway, the actuator (its client's
# reboot) or the gateway (its hub's) reboots a little later, when its frame arrives.
REBOOTED = {
    "actuator": ("""
        z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
        hub, clock, client, sim, sims = linked()
        between = lambda: clock.sleep_for(0.00005)
        """, "hub.reboot()"),
    "actuator_paused_by_its_run": ("""
        z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
        hub, clock, client, sim, sims = linked()
        sim.run_for_time(0.01)
        between = lambda: sim.run_for_time(0.00005)
        """, "hub.reboot()"),
    "actuator_tracking_real_time": ("""
        z.register_mock_device(f"{port}=ZELK_A_450:a1")
        hub, clock, client, sim, sims = linked()
        between = lambda: clock.sleep_for(0.00005)
        """, "hub.reboot()"),
    "actuator_behind_a_gateway": ("""
        z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1", track_real_time=False)
        hub, clock, client, sim, sims = linked(2)
        between = lambda: clock.sleep_for(0.00005)
        """, "client.reboot()"),
    "gateway": ("""
        z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1", track_real_time=False)
        hub, clock, client, sim, sims = linked(2)
        between = lambda: clock.sleep_for(0.00005)
        """, "hub.reboot()"),
}

# The simulation's reads and writes: run exclusively on its thread, a blocking task, a setter.
# A read prints False for a state the new instance never refreshed.
AFTER_REBOOT = ["sim.get_latest_state().timestamp > 0", "len(sim.get_sampled_faults())",
                "sim.get_configuration() is not None", "sim.start_sampling(10)",
                "sim.set_configuration(conf, False)", "sim.set_speed(rpm(100))"]


@pytest.mark.parametrize("call", AFTER_REBOOT)
@pytest.mark.parametrize("bench", REBOOTED)
def test_a_simulation_call_right_after_a_reboot(bench, call):
    # The firmware instance that took the call's task went down with the reboot before it ran
    # it: the call waited for ever (holding the bench: a give-up), or returned without having
    # acted (a state the new instance never refreshed). The task runs on the instance the
    # reboot started.
    setup, reboot = REBOOTED[bench]
    out = run_script(f"""
        def linked(node=None):
            hub = z.ZelkSerialHub(port)
            assert hub.connect()
            client = z.ZelkClientCpp(hub) if node is None else z.ZelkClientCpp(hub, node)
            client.connect()
            clock = hub.get_time_source()
            clock.sleep_for(0.1)
            top = z.get_mock_device(port).sim_instance
            sims = [top, *getattr(top, "mock_mc_sims", [])]
            return hub, clock, client, sims[-1], sims

        {textwrap.indent(textwrap.dedent(setup), " " * 8).strip()}
        conf = sim.get_configuration()
        {reboot}
        for _ in range(20):
            print("call", sim.simulated_time(), {call}, flush=True)
            between()
        if sim.is_paused():
            sim.wait_time(0)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in sims))
        hub.disconnect(True)
        """, bound_s=60)
    assert "False" not in out, out


def test_the_hubs_loops_on_a_bench_wait_behind_a_lone_scripts_long_wait_on_another():
    # The script leaves the second bench where a poll falls due, behind its own turn there, and
    # then waits on the first bench longer than the real-time bound (each read-loop turn there
    # is slowed down). The read loop on the second bench waits behind the poll, which waits
    # behind the script: neither may end its wait early with a give-up.
    out = run_script(textwrap.dedent(SECOND_BENCH) + """
hub_b.activate_state_polling(0.01)
d = z.ZelkClientCpp(hub_b)
assert d.connect()
d.command_speed(rpm(100), 0.1)
clock_b.sleep_for(0.01 - clock_b.simulated_time().total_seconds() % 0.01)
z._debug_delay("reader_turn", 10000)
clock.sleep_for(0.6)
z._debug_delay("reader_turn", 0)
d.pull_state()
report()
print("give-ups b1", b1.hold_give_up_count + b1.lockstep_give_up_count)
hub.disconnect(True)
hub_b.disconnect(True)
""")
    assert "give-ups b1 0" in out, out
