"""Ctrl-C ends every blocking call: each waits without the interpreter lock in slices of at
most 50 ms, runs the signal handlers between them and, when one raises, gives back what it
waited for. The objects work as before afterwards.

Run as a script, it prints how long each call took to raise KeyboardInterrupt."""
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest
from hang_bounds import hang_bound

# The child runs each case: sets up, says "waiting", blocks in the call until the parent's
# SIGINT, says when KeyboardInterrupt arrived, and shows that a second call works.
CHILD = textwrap.dedent(
    """
    import datetime, faulthandler, signal, sys, time
    import _zelk_pybind as z
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # where a call hangs, for the parent
    # A shell that starts the tests in the background leaves SIGINT ignored, and Python then
    # keeps it so: the Ctrl-C handler is set here.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def say(*words):
        print(*words, flush=True)

    def case(name, call, after):
        say("waiting", name)
        try:
            call()
            say("returned", name)
            return
        except KeyboardInterrupt:
            say("interrupted", name, repr(time.monotonic()))
        say("usable", name, after())

    rpm = z.revolutions_per_minute
    clock = z.ZelkSerialHub().get_time_source()
    case("TimeSource.sleep_for", lambda: clock.sleep_for(30), lambda: clock.sleep_for(0.01) is None)

    untracked = z.ZelkMCSim("untracked", z.ZelkModel.ZELK_A_450)
    untracked.set_track_real_time(False)
    case("run_for_time", lambda: untracked.run_for_time(86400.0),
         lambda: untracked.is_paused() and untracked.run_for_time(0.001) is None)

    tracked = z.ZelkMCSim("tracked", z.ZelkModel.ZELK_A_450)
    tracked.set_track_real_time(True)
    case("wait_time", lambda: tracked.wait_time(86400.0), lambda: tracked.wait_time(0.001) is None)
    case("ZelkMCSim.sleep_for", lambda: tracked.sleep_for(30), lambda: tracked.sleep_for(0.01) is None)

    lonely = z.ZelkSerialHub()
    case("wait_until_connected",
         lambda: lonely.wait_until_connected(datetime.timedelta(milliseconds=10), 1e5),
         lambda: lonely.wait_until_connected(datetime.timedelta(milliseconds=10), 0.05) is False)

    z.register_mock_device("sigint_gw=ZELK_GW:gw+ZELK_A_450:a9", track_real_time=True)
    gateway = z.ZelkSerialHub("sigint_gw")
    assert gateway.connect()
    # The gateway does not answer an empty command.
    case("send_ascii_command", lambda: gateway.send_ascii_command("", 3000.0),
         lambda: len(gateway.send_ascii_command("help", -1.0)) > 0)

    # Interrupted during its scan of the bus (the version check takes a few ms, the scan
    # listens for 500 ms): the hub is left as after a failed connect.
    z.register_mock_device("sigint_scan=ZELK_GW:gw+ZELK_A_450:a8", track_real_time=True)
    scanning = z.ZelkSerialHub("sigint_scan")

    def scans_again():
        if scanning.is_connected():
            return False  # left connected with no node scanned
        # The next connect scans the bus and finds the actuator. No 100 ms reply wait here: on
        # a loaded machine a bench that tracks real time falls behind it and answers late, as
        # a slow device would, while a scan listens for 500 ms. A few tries all the same.
        for _ in range(3):
            if scanning.connect() and len(scanning.get_scanned_zelk_nodes()) == 1:
                return True
            scanning.disconnect(True)
        return False

    case("ZelkSerialHub.connect", scanning.connect, scans_again)

    z.register_mock_device("sigint=ZELK_A_450:a1", track_real_time=True)
    hub = z.ZelkSerialHub("sigint")
    assert hub.connect()

    client = z.ZelkClientCpp(hub)
    assert client.connect()
    spec = z.mc_sample_spec_t()
    spec.mode = z.SamplingMode.OnFault  # a trigger that never fires here
    spec.num_samples = 10
    case("collect_samples", lambda: client.collect_samples(spec), lambda: len(client.collect_samples(10)) == 10)

    device = z.get_mock_actuator("sigint")
    device.run_for_time(0.001)  # paused: the actuator stops answering
    def resume_and_command():
        device.wait_time(0.001)
        return client.command_speed(rpm(0.0), 1.0)
    case("command_speed", lambda: client.command_speed(rpm(100.0), 1e15), resume_and_command)

    # Dropping the future of a running collection waits for it; Ctrl-C ends that wait too
    # (and the collection: the next one works at once).
    held = [client.collect_samples_async(2000, 255)]
    case("drop_running_future", held.clear, lambda: len(client.collect_samples(10)) == 10)
    say("done")
    """)

# The same calls on a bench that does not track real time, whose clock the script thread holds
# (it connected a hub to it): one case per child, named on its command line. An interrupted
# wait gives its turn back and the clock goes on from there: nothing is left holding it, no
# wait gives up after 3 s, and the second call moves the clock by what it asked for. Last, a
# signal handler that calls the module (stops the motor) while the script waits in a call.
UNTRACKED_CHILD = textwrap.dedent(
    """
    import datetime, faulthandler, os, signal, sys, time
    import _zelk_pybind as z
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def say(*words):
        print(*words, flush=True)

    rpm = z.revolutions_per_minute
    z.register_mock_device("sigint_bench=ZELK_GW:gw+ZELK_A_450:a1+ZELK_A_450:a2", track_real_time=False)
    hub = z.ZelkSerialHub("sigint_bench")
    assert hub.connect()
    clock = hub.get_time_source()
    gw = z.get_mock_device("sigint_bench").sim_instance
    a1 = gw.mock_mc_sims[0]
    client = z.ZelkClientCpp(hub, 2)
    assert client.connect()
    ghost = z.ZelkClientCpp(hub, 9)  # nobody answers on node 9
    lonely = z.ZelkSerialHub()
    ten_ms = datetime.timedelta(milliseconds=10)

    def never_fires():
        spec = z.mc_sample_spec_t()
        spec.mode = z.SamplingMode.OnFault
        spec.num_samples = 10
        return spec

    def moves_by(seconds):
        # The hub's clock moves by what a sleep asks for, not by what an interrupted one did.
        start = clock.simulated_time()
        clock.sleep_for(seconds)
        return clock.simulated_time() - start < datetime.timedelta(seconds=seconds + 0.05)

    def stop_motor(signum, frame):
        client.release_motor(1.0)
        say("handler", client.pull_state().speed is not None)
        raise KeyboardInterrupt

    def with_handler(call):
        client.command_speed(rpm(300.0), 1.0)
        signal.signal(signal.SIGINT, stop_motor)
        try:
            call()
        finally:
            signal.signal(signal.SIGINT, signal.default_int_handler)

    # name: (makes the call, the second call that shows the objects usable)
    CASES = {
        "hub_clock.sleep_for": (lambda: lambda: clock.sleep_for(1000.0), lambda: moves_by(0.01)),
        "run_for_time": (lambda: lambda: gw.run_for_time(1e5),
                         lambda: gw.is_paused() and gw.wait_time(0.001) is None and moves_by(0.01)),
        "wait_time": (lambda: lambda: gw.wait_time(1e5), lambda: gw.wait_time(0.001) is None and moves_by(0.01)),
        "ZelkMCSim.sleep_for": (lambda: lambda: a1.sleep_for(1000.0), lambda: a1.sleep_for(0.01) is None and moves_by(0.01)),
        "sim_sleep_for": (lambda: lambda: a1.sim_sleep_for(1e5),
                          lambda: a1.sim_sleep_for(0.01) is None and moves_by(0.01)),
        "wait_until_connected": (lambda: lambda: lonely.wait_until_connected(ten_ms, 1e5),
                                 lambda: lonely.wait_until_connected(ten_ms, 0.05) is False and moves_by(0.01)),
        "send_ascii_command": (lambda: lambda: hub.send_ascii_command("", 3000.0),
                               lambda: len(hub.send_ascii_command("help", -1.0)) > 0 and moves_by(0.01)),
        "collect_samples": (lambda: lambda: client.collect_samples(never_fires()),
                            lambda: len(client.collect_samples(10)) == 10 and moves_by(0.01)),
        "future.get": (lambda: client.collect_samples_async(2000, 255).get,
                       lambda: len(client.collect_samples(10)) == 10 and moves_by(0.01)),
        "drop_running_future": (lambda: [client.collect_samples_async(2000, 255)].clear,
                                lambda: len(client.collect_samples(10)) == 10 and moves_by(0.01)),
        "command_speed": (lambda: lambda: ghost.command_speed(rpm(100.0), 1e15),
                          lambda: client.command_speed(rpm(0.0), 1.0) and moves_by(0.01)),
        "handler_calls_module": (lambda: lambda: with_handler(lambda: client.collect_samples(never_fires())),
                                 lambda: len(client.collect_samples(10)) == 10 and moves_by(0.01)),
    }
    name = sys.argv[1]
    make, after = CASES[name]
    call = make()
    say("waiting", name)
    try:
        call()
        say("returned", name)
    except KeyboardInterrupt:
        say("interrupted", name, repr(time.monotonic()))
        say("usable", name, after())
    hub.disconnect(True)
    say("give-ups", sum(s.lockstep_give_up_count + s.hold_give_up_count for s in [gw, *gw.mock_mc_sims]))
    say("done")
    """)
# Calls that make requests in a row, on a device on a bench that does not track real time, made
# again and again until Ctrl-C; one round per interrupt. Each request (an upload has 2,048
# chunks of 128 bytes) gives the clock up for its reply and takes its turn back after it: Ctrl-C
# may come in either. The handler notes what the link had sent: the call sends nothing after
# it, and a handler that ran without its KeyboardInterrupt reaching the script shows as a
# return. Arguments: the bench (a lone actuator, the gateway itself, an actuator behind it), the
# call (an upload, a push of the configuration), a debug delay point and its delay, a jitter seed
# (0: none), the rounds, a folder for the image.
REQUESTS_CHILD = textwrap.dedent(
    """
    import faulthandler, os, signal, struct, sys, time, zlib
    import _zelk_pybind as z
    faulthandler.register(signal.SIGUSR1, all_threads=True)

    def say(*words):
        print(*words, flush=True)

    bench, call, point, delay_us, seed, rounds, folder = sys.argv[1:]
    spec = "ZELK_A_450:a1" if bench == "actuator" else "ZELK_GW:gw+ZELK_A_450:a1"
    z.register_mock_device("sigint_requests=" + spec, track_real_time=False)
    hub = z.ZelkSerialHub("sigint_requests")
    assert hub.connect()
    target = hub
    if bench != "gateway":
        target = z.ZelkClientCpp(hub, 2) if bench == "behind" else z.ZelkClientCpp(hub)
        assert target.connect()

    if call == "upload":
        # A sound image that fills the device's update area, named for what it runs.
        info = target.get_connected_app_info()
        arch = info.app_arch()
        code = next(c for c, names in {0x483: ("h725", "h723"), 0x469: ("g474",), 0x421: ("f446",)}.items()
                    if any(n in arch for n in names))
        payload = bytes((i * 11 + 3) % 256 for i in range(256 * 1024 - 40))
        image = struct.pack("<10I", 0, 40, 0, len(payload), 0, zlib.crc32(payload), 0, code, 0, 0x200) + payload
        board = arch[5:] if arch.startswith("stm32") else arch
        path = os.path.join(folder, f"{info.app_type()}-9.0.0-{board}.update")
        with open(path, "wb") as f:
            f.write(image)
        requests = lambda: target.update_firmware(path, False, False, False)
    else:
        configuration = target.pull_configuration()
        requests = lambda: target.push_configuration(configuration, False)

    sent = lambda: hub.get_rx_tx_stats().num_tx_packets
    taken = None
    sim = z.get_mock_device("sigint_requests").sim_instance
    give_ups = lambda: sum(s.lockstep_give_up_count + s.hold_give_up_count
                           for s in [sim, *getattr(sim, "mock_mc_sims", [])])
    before = give_ups()

    def ctrl_c(signum, frame):
        global taken
        taken = sent()
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, ctrl_c)
    if int(seed):
        z._debug_jitter(20, 2000, int(seed))
    if point != "none":
        z._debug_delay(point, int(delay_us))
    for n in range(int(rounds)):
        name = f"round{n}"
        taken = None
        say("waiting", name)
        try:
            while taken is None:
                requests()
            say("returned", name)
        except KeyboardInterrupt:
            say("interrupted", name, repr(time.monotonic()))
            say("usable", name, sent() == taken)
    if point != "none":
        z._debug_delay(point, 0)
    z._debug_jitter(0, 0)
    hub.disconnect(True)
    say("give-ups", give_ups() - before)
    say("done")
    """)
UPLOAD_BENCHES = ["actuator", "gateway", "behind"]
# Where the main thread spends the time Ctrl-C lands in: a chunk's send, its reply wait, between
# two chunks. A delay longer than the cancel hook's period (50 ms) makes the hook's next ask fall
# on the first wait that blocks after the step.
UPLOAD_STEPS = {"send": "host_bytes", "reply": "reply_woken", "between": "request_answered"}

UNTRACKED_CASES = ["hub_clock.sleep_for", "run_for_time", "wait_time", "ZelkMCSim.sleep_for", "sim_sleep_for",
                   "wait_until_connected", "send_ascii_command", "collect_samples", "future.get",
                   "drop_running_future", "command_speed", "handler_calls_module"]

# Far shorter than any of the calls would take (30 s and more, or for ever), far longer than a
# loaded machine needs to deliver the interrupt.
BOUND_S = 5.0


def interrupt_each(settle_s=0.3, text=CHILD, args=(), said=None):
    """Runs the child, interrupting each call settle_s after it began (a function of the case's
    name: the seconds for that case); returns {case: (seconds from SIGINT to KeyboardInterrupt,
    whether the second call worked)} and the child's stderr. Every line the child printed goes
    to `said` when given."""
    # stderr to a file: a child that writes much there never blocks on a full pipe.
    errors = tempfile.TemporaryFile("w+")
    child = subprocess.Popen([sys.executable, "-c", text, *args], stdout=subprocess.PIPE, stderr=errors, text=True)
    results, sent, last = {}, {}, [""]

    def hung():
        # A call that ignores the interrupt fails the test instead of hanging it, saying where.
        child.send_signal(signal.SIGUSR1)
        time.sleep(2)
        child.kill()

    watchdog = threading.Timer(hang_bound(120), hung)
    watchdog.start()
    try:
        for line in child.stdout:
            last[0] = line
            if said is not None:
                said.append(line)
            words = line.split()
            if not words:
                continue
            if words[0] == "waiting":
                time.sleep(settle_s(words[1]) if callable(settle_s) else settle_s)
                sent[words[1]] = time.monotonic()
                child.send_signal(signal.SIGINT)
            elif words[0] == "interrupted":
                results[words[1]] = [float(words[2]) - sent[words[1]], False]
            elif words[0] == "usable":
                results[words[1]][1] = words[2] == "True"
            elif words[0] == "returned":
                results[words[1]] = [float("inf"), False]
            elif words[0] == "done":
                break
    finally:
        watchdog.cancel()
        child.kill()
        child.communicate()
        errors.seek(0)
        err = errors.read()
        errors.close()
    return results, f"last line: {last[0]}{err}"


def test_ctrl_c_ends_each_blocking_call_and_leaves_its_objects_usable():
    results, err = interrupt_each()
    expected = ["TimeSource.sleep_for", "run_for_time", "wait_time", "ZelkMCSim.sleep_for",
                "wait_until_connected", "send_ascii_command", "ZelkSerialHub.connect", "collect_samples",
                "command_speed", "drop_running_future"]
    assert list(results) == expected, err
    for name, (latency, usable) in results.items():
        assert latency < BOUND_S, f"{name}: KeyboardInterrupt {latency:.2f} s after SIGINT"
        assert usable, f"{name}: the second call failed\n{err}"


@pytest.mark.parametrize("name", UNTRACKED_CASES)
def test_ctrl_c_on_a_bench_with_turns_gives_the_clock_back(name):
    said = []
    results, err = interrupt_each(text=UNTRACKED_CHILD, args=[name], said=said)
    assert name in results, err
    latency, usable = results[name]
    assert latency < BOUND_S, f"{name}: KeyboardInterrupt {latency:.2f} s after SIGINT\n{err}"
    assert usable, f"{name}: the second call failed\n{err}"
    text = "".join(said)
    assert "give-ups 0\n" in text, f"{text}{err}"
    assert "WARNING" not in text + err, f"{text}{err}"
    if name == "handler_calls_module":
        assert "handler True\n" in text, f"{text}{err}"


def interrupt_requests(tmp_path, bench, landing, rounds, call="upload", point="none", delay_us=0, seed=0):
    said = []
    results, err = interrupt_each(settle_s=landing, text=REQUESTS_CHILD,
                                  args=[bench, call, point, str(delay_us), str(seed), str(rounds), str(tmp_path)],
                                  said=said)
    text = "".join(said)
    assert list(results) == [f"round{n}" for n in range(rounds)], f"{text}{err}"
    for name, (latency, silent) in results.items():
        assert latency < BOUND_S, f"{name}: KeyboardInterrupt {latency:.2f} s after SIGINT\n{text}{err}"
        assert silent, f"{name}: the call sent more after the handler ran\n{text}{err}"
    # No clock left held by a cut wait: the bench never gave up on a thread during the rounds.
    assert "give-ups 0\n" in text, f"{text}{err}"
    assert "runtime error" not in err, f"{text}{err}"


@pytest.mark.parametrize("step", list(UPLOAD_STEPS))
@pytest.mark.parametrize("bench", UPLOAD_BENCHES)
def test_ctrl_c_cuts_an_upload_at_each_step(tmp_path, bench, step):
    interrupt_requests(tmp_path, bench, lambda name: 0.4, 2, point=UPLOAD_STEPS[step], delay_us=60000)


# Another call that makes requests in a row, cut where the upload lost the interrupt: in a reply
# wait, so that the hook asks next while the turn is taken back.
@pytest.mark.parametrize("bench", ["actuator", "behind"])
def test_ctrl_c_cuts_a_configuration_push_in_a_reply_wait(tmp_path, bench):
    interrupt_requests(tmp_path, bench, lambda name: 0.4, 4, "push_configuration", point="reply_woken",
                       delay_us=60000)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("bench", UPLOAD_BENCHES)
def test_ctrl_c_cuts_an_upload_wherever_it_lands(tmp_path, bench, seed):
    # Landings over the whole of an upload (about 0.3 s unloaded: the version, the erase, the
    # chunks) and between two of them, and interleavings varied by the jitter.
    rng = random.Random(seed)
    interrupt_requests(tmp_path, bench, lambda name: rng.uniform(0.0, 0.7), 5, seed=seed)


if __name__ == "__main__":
    for name, (latency, usable) in interrupt_each()[0].items():
        print(f"{name:24s} {latency * 1000:7.1f} ms  {'usable' if usable else 'BROKEN'}")
