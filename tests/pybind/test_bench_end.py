"""A bench's end in any order, on any thread, and in a forked child: whatever a script lets go
first (the registry's entry, the hub, its clients), the last owner of a simulation ends it
outside every host lock; threads that each end their own bench never reach another's while it
is made or ended; a forked child lets the parent's benches go without touching them.

Each script runs in a child process of the module under test (the test build checks the order
of every host lock and aborts on a fault) under a hang bound."""
import os
import textwrap

import pytest

from hang_bounds import run_side_by_side
from test_host_turns import PRELUDE, run_script

# The bench of a case, registered untracked with a client whose actuator feeds its state at
# 1 kHz; `threads()` counts the process's threads (a simulation's carrier is one), `gone()`
# says whether only the threads there were before the bench are left (it waits a little for
# threads that end to leave the list, and none for a bench that runs on).
BENCH = """
    import gc, os
    LONE = "{bench}" == "lone"
    SPEC = f"{{port}}=ZELK_A_450:a1" if LONE else f"{{port}}=ZELK_GW:gw+ZELK_A_450:a1"

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    z.register_mock_device(SPEC, track_real_time=False)
    sims = [z.get_mock_device(port).sim_instance]
    if not LONE:
        sims += sims[0].mock_mc_sims
    hub = z.ZelkSerialHub(port)
    assert hub.connect()
    c = z.ZelkClientCpp(hub) if LONE else z.ZelkClientCpp(hub, 2)
    assert c.connect()
    c.configure_state_feed(z.hertz(1000))
    hub.get_time_source().sleep_for(0.05)
    print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in sims), flush=True)
    del sims  # the hub's clock and the registry hold the bench now

    def gone():
        # A joined thread leaves the process's list a moment after its join returns.
        gc.collect()
        settled = time.monotonic() + 10
        while threads() != before and time.monotonic() < settled:
            time.sleep(0.01)
        return threads() == before
"""

LET_REGISTRY_GO = {
    "clear": "z.clear_mock_devices()",
    "unregister": "z.unregister_mock_device(SPEC)",
    "register anew": "z.register_mock_device(SPEC, track_real_time=False)",
}

# What then lets the hub's clock, the bench's last owner, go; and whether the bench has ended
# by the script's last line.
LET_HUB_GO = {
    "disconnect(True)": ("hub.disconnect(True)", True),
    "disconnect(False)": ("hub.disconnect(False)", True),
    "del": ("del c, hub", True),
    "the script's end": ("pass", False),
}


@pytest.mark.parametrize("hub_end", LET_HUB_GO)
@pytest.mark.parametrize("registry_end", LET_REGISTRY_GO)
@pytest.mark.parametrize("bench", ["lone", "gateway"])
def test_the_registry_let_go_before_the_hub(bench, registry_end, hub_end):
    let_go, ended = LET_HUB_GO[hub_end]
    out = run_script(textwrap.dedent(BENCH.format(bench=bench)) + textwrap.dedent(f"""
        {LET_REGISTRY_GO[registry_end]}
        assert c.pull_state() is not None  # the bench runs on for the hub that follows it
        {let_go}
        if {registry_end == "register anew"}:
            z.clear_mock_devices()  # the new entry's bench goes too
        print("ended", gone() if {ended} else threads() == before, flush=True)
        """))
    assert f"ended {ended}" in out, out


def test_a_hub_that_auto_connects_into_a_bench_registered_anew_ends():
    # The old bench ends as the script's disconnect lets it go, while auto-connect, which
    # followed it, takes its turn back there after a reply of the new one: a turn on a bench
    # that ended is nobody's to give, and the bench's end waits until that thread has left it.
    out = run_script("""
        import gc
        spec = f"{port}=ZELK_GW:gw+ZELK_B_250:b1+ZELK_A_450:b2"
        z.register_mock_device(spec, track_real_time=False)
        old = z.get_mock_device(port).sim_instance
        hub = z.ZelkSerialHub(port)
        hub.set_auto_connect(True, 0.05)
        assert hub.wait_until_connected(0.01, 5.0)
        clock = hub.get_time_source()
        c = z.ZelkClientCpp(hub, 2)
        assert c.connect()
        clock.sleep_for(0.1)
        print("give-ups", sum(s.hold_give_up_count + s.lockstep_give_up_count for s in [old, *old.mock_mc_sims]))
        z.register_mock_device(spec, track_real_time=False)
        del clock, old
        gc.collect()
        hub.disconnect(False)  # auto-connect stays on, and connects to the new bench
        hub.disconnect(True)
        z.clear_mock_devices()
        print("done", flush=True)
        """)
    assert "done" in out, out


@pytest.mark.parametrize("bench", ["lone", "gateway"])
def test_threads_each_making_and_ending_their_own_bench(bench):
    # Each thread registers a bench, connects to it and lets it go again, in the order a test
    # fixture would; they are made and ended beside each other all the time.
    spec = "{p}=ZELK_A_450:a" if bench == "lone" else "{p}=ZELK_GW:g+ZELK_A_450:a"
    out = run_script(textwrap.dedent(f"""
        import threading
        done, give_ups = [], []

        def cycle(k):
            p = f"{{port}}-{{k}}"
            for i in range(12 if {bench == "lone"} else 4):
                z.register_mock_device(f"{spec}", track_real_time=False)
                hub = z.ZelkSerialHub(p)
                assert hub.connect()
                sim = z.get_mock_device(p).sim_instance
                give_ups.extend(s.hold_give_up_count + s.lockstep_give_up_count
                                for s in [sim, *getattr(sim, "mock_mc_sims", [])])
                del sim
                if i % 2:
                    z.unregister_mock_device(p)  # the hub's clock is the bench's last owner
                hub.disconnect(True)
                del hub
                if not i % 2:
                    z.unregister_mock_device(p)
            done.append(k)

        workers = [threading.Thread(target=cycle, args=(k,)) for k in range(4)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        print("done", sorted(done), flush=True)
        print("give-ups", sum(give_ups), flush=True)
        """), quiet=True)
    assert "done [0, 1, 2, 3]" in out, out


# A bench torn down while asynchronous calls are in flight, their results taken afterwards: the
# tasks may hold the bench's last owner (the clock they keep turns on), which a take used to let
# go under its own lock ("lock order: a simulation ends while holding the async_task lock").
# Delayed where a take has looked at the clock the task ends on, the task ends meanwhile and the
# take's look is the bench's last owner whenever the task was still running when it looked.
FUTURES_AFTER_TEARDOWN = """
    z._debug_delay("clock_looked", 2000)
    errors = set()
    for r in range({rounds}):
        z.register_mock_device(f"{{port}}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", track_real_time=False)
        hub = z.ZelkSerialHub(port)
        assert hub.connect()
        c = z.ZelkClientCpp(hub, 2)
        assert c.connect()
        futures = [c.collect_samples_async(20, 1), c.pull_state_async()]
        z.clear_mock_devices()
        hub.disconnect(True)
        for f in futures:
            try:
                f.get()
            except Exception as e:
                errors.add(type(e).__name__)
        del futures, c, hub
    print("rounds done", sorted(errors), flush=True)
    print("give-ups 0", flush=True)
"""


def test_futures_taken_after_their_bench_was_torn_down():
    # Four processes side by side, 40 rounds each.
    script = PRELUDE + textwrap.dedent(FUTURES_AFTER_TEARDOWN.format(rounds=40))
    failures = run_side_by_side([(f"process {i}", script) for i in range(4)], 120)
    assert not failures, "\n".join(failures)


# The parent forks while its bench runs; the child ends one way or another. The parent's bench
# goes on as it would without the fork.
FORKED = """
    import os, sys
    LONE = "{bench}" == "lone"
    z.register_mock_device(f"{{port}}=ZELK_A_450:a1" if LONE else f"{{port}}=ZELK_GW:gw+ZELK_A_450:a1",
                           track_real_time={real_time})
    sims = [z.get_mock_device(port).sim_instance]
    if not LONE:
        sims += sims[0].mock_mc_sims
    hub = z.ZelkSerialHub(port)
    c = None
    if {connected}:
        assert hub.connect()
    # A client's requests on a bench that tracks real time wait for answers in wall-clock time,
    # which a loaded machine may miss: there the hub's threads alone run beside the bench.
    if {connected} and not {real_time}:
        c = z.ZelkClientCpp(hub) if LONE else z.ZelkClientCpp(hub, 2)
        assert c.connect()
        c.configure_state_feed(z.hertz(100))
        c.command_speed(rpm(500), 0.1)
        hub.get_time_source().sleep_for(0.2)
    child = os.fork()
    if child == 0:
        {child_end}
    else:
        os.waitpid(child, 0)  # under the test's hang bound: a child that never ends fails it
        print("the child ended", flush=True)
        if c is not None:
            for _ in range(3):
                hub.get_time_source().sleep_for(0.1)
                print(f"{{float(c.get_latest_state().speed):.3f}}", flush=True)
            hub.disconnect(True)
        give_ups = sum(s.hold_give_up_count + s.lockstep_give_up_count for s in sims)
        del sims
        z.clear_mock_devices()
        print("give-ups", give_ups, flush=True)
"""

CHILD_ENDS = {
    "sys.exit": "sys.exit(0)",
    "the script's end": "pass",
    "clear_mock_devices": "z.clear_mock_devices(); os._exit(0)",
}


@pytest.mark.parametrize("child_end", CHILD_ENDS)
@pytest.mark.parametrize("connected", [True, False], ids=["connected", "registered"])
@pytest.mark.parametrize("real_time", [False, True], ids=["simulated time", "real time"])
@pytest.mark.parametrize("bench", ["lone", "gateway"])
def test_a_forked_child_ends(bench, real_time, connected, child_end):
    out = run_script(FORKED.format(bench=bench, real_time=real_time, connected=connected,
                                   child_end=CHILD_ENDS[child_end]))
    assert "the child ended" in out, out


# ThreadSanitizer ends a child of a process with threads that starts one ("starting new threads
# after multi-threaded fork is not supported"), and with that check off it reports the child's
# new threads as duplicates of the parent's.
@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer does not follow threads started in a forked child")
@pytest.mark.parametrize("bench", ["lone", "gateway"])
def test_the_parent_goes_on_as_without_the_fork_and_the_child_makes_its_own_bench(bench):
    def run(child_end):
        return run_script(FORKED.format(bench=bench, real_time=False, connected=True, child_end=child_end))

    alone = run("os._exit(0)")
    child_bench = textwrap.dedent("""
        z.register_mock_device(f"{port}-child=ZELK_A_450:b1", track_real_time=False)
        own = z.ZelkSerialHub(f"{port}-child")
        assert own.connect()
        b = z.ZelkClientCpp(own)
        assert b.connect()
        assert b.pull_state().fault == z.FaultType.NoFault
        sys.exit(0)""").replace("\n", "\n        ")
    assert run(child_bench) == alone
