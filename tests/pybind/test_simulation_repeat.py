"""Scripts driving free-running gateway benches repeat exactly: with two cores shared by four
such scripts and by busy loops, every one of 2000 samples arrives, and each script's samples
are byte for byte those of a script that ran alone on an idle machine."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from hang_bounds import hang_bound

# One script: actuator 2 behind the gateway spins up, then 2000 samples are collected, with
# the hub's heartbeat and its state polling on. The script and the hub's threads act at exact
# times of the gateway's clock (they take turns while it stands), so nothing here depends on
# how the machine schedules them.
SCRIPT = r"""
import sys
import _zelk_pybind as z

port = sys.argv[1]
z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2", track_real_time=False)
hub = z.ZelkSerialHub(port)
assert hub.connect()
clock = hub.get_time_source()
client = z.ZelkClientCpp(hub, 2)
client.connect()
hub.activate_state_polling(0.02)


def until(t):
    clock.sleep_for(t - clock.simulated_time().total_seconds())


until(1.0)
client.command_speed(z.revolutions_per_minute(500), 0.0)
until(1.2)
samples = client.collect_samples(num_samples=2000)
gw = z.get_mock_device(port).sim_instance
give_ups = sum(s.lockstep_give_up_count + s.hold_give_up_count + s.late_input_count
               for s in [gw, *gw.mock_mc_sims])
sys.stdout.buffer.write(len(samples).to_bytes(4, "little") + give_ups.to_bytes(4, "little"))
sys.stdout.buffer.write(b"".join(s.serialize() for s in samples))
sys.stdout.flush()
hub.disconnect(True)
z.clear_mock_devices()
"""

# Asynchronous calls on such a bench: each task's thread acts from the time of its call, and
# taking the result (or dropping a running call) goes on at the time the task ended.
ASYNC_SCRIPT = r"""
import sys
import _zelk_pybind as z

port = sys.argv[1]
z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1", track_real_time=False)
hub = z.ZelkSerialHub(port)
assert hub.connect()
clock = hub.get_time_source()
client = z.ZelkClientCpp(hub, 2)
client.connect()
client.command_speed(z.revolutions_per_minute(1000), 1.0)
clock.sleep_for(0.3)


def now():
    return f"{clock.simulated_time().total_seconds():.6f}"


lines = []
for _ in range(4):
    s = client.pull_state_async().get()
    lines.append(f"{now()} {float(s.speed):.4f} {float(s.position):.4f}")
f = client.pull_state_async()
clock.sleep_for(0.05)  # the task has ended before its result is taken
lines.append(f"{now()} {float(f.get().speed):.4f}")
f = client.pull_state_async()
del f  # waits for the running call
lines.append(now())
samples = client.collect_samples_async(20).get()
lines.append(f"{now()} {len(samples)} {float(samples[-1].phase_current_U):.4f}")
gw = z.get_mock_device(port).sim_instance
lines.append(f"give-ups {sum(s.lockstep_give_up_count + s.hold_give_up_count for s in [gw, *gw.mock_mc_sims])}")
print("\n".join(lines))
hub.disconnect(True)
z.clear_mock_devices()
"""

# The simulations' own setters on an actuator behind the gateway: each acts at the time the
# actuator stands at behind the gateway the script holds, and the actuator's step ends there.
SETTER_SCRIPT = r"""
import sys
import _zelk_pybind as z

port = sys.argv[1]
z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_A_450:a2", track_real_time=False)
hub = z.ZelkSerialHub(port)
assert hub.connect()
clock = hub.get_time_source()
gw = z.get_mock_device(port).sim_instance
a1 = gw.mock_mc_sims[0]
client = z.ZelkClientCpp(hub, 2)
client.connect()
lines = []
for duty, setter in [(0.05, "duty"), (0.1, "duty"), (300.0, "speed"), (0.0, "release"), (-0.05, "duty")]:
    if setter == "duty":
        a1.set_dutycycle(duty)
    elif setter == "speed":
        a1.set_speed(z.revolutions_per_minute(duty))
    else:
        a1.release_motor()
    clock.sleep_for(0.1)
    s = client.pull_state()
    lines.append(f"{clock.simulated_time().total_seconds():.6f} {float(s.speed):.6f} {float(s.position):.6f}")
lines.append(f"give-ups {sum(s.lockstep_give_up_count + s.hold_give_up_count for s in [gw, *gw.mock_mc_sims])}")
print("\n".join(lines))
hub.disconnect(True)
z.clear_mock_devices()
"""

# The simulation's own calls right after reboots of a lone actuator: each acts on the firmware
# instance the reboot started, at the time the script stands at.
REBOOT_SCRIPT = r"""
import sys
import _zelk_pybind as z

port = sys.argv[1]
z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
hub = z.ZelkSerialHub(port)
assert hub.connect()
clock = hub.get_time_source()
client = z.ZelkClientCpp(hub)
client.connect()
sim = z.get_mock_actuator(port)
clock.sleep_for(0.1)


def state():
    s = sim.get_latest_state()
    return f"{s.timestamp} {float(s.uptime):.6f} {float(s.speed):.6f} {s.control_mode}"


lines = []
for call in ["state()", "len(sim.get_sampled_faults())", "sim.get_configuration().dutycycle_max",
             "len(sim.sampled_currents)", "sim.start_sampling(10)",
             "sim.set_speed(z.revolutions_per_minute(300))"]:
    hub.reboot()
    result = eval(call)
    lines.append(f"{sim.simulated_time()} {call} {result}")
    clock.sleep_for(0.01)
    lines.append(f"{sim.simulated_time()} {state()} {sim.get_configuration().dutycycle_max}")
lines.append(f"give-ups {sim.hold_give_up_count + sim.lockstep_give_up_count}")
print("\n".join(lines))
hub.disconnect(True)
z.clear_mock_devices()
"""


def run_scripts(count, cores=None, load=0, script=SCRIPT, bound_s=600):
    def pinned():
        if cores:
            os.sched_setaffinity(0, cores)

    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=pinned)
            for _ in range(load)]
    try:
        procs = [subprocess.Popen([sys.executable, "-c", script, f"repeat{i}"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=pinned) for i in range(count)]
        try:
            results = [p.communicate(timeout=hang_bound(bound_s)) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
    finally:
        for b in busy:
            b.kill()
            b.wait()
    for (out, err), p in zip(results, procs):
        assert p.returncode == 0, err.decode()
    return results


def test_four_scripts_on_two_loaded_cores_repeat_a_lone_run():
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two cores")
    alone = run_scripts(1)[0][0]
    assert int.from_bytes(alone[:4], "little") == 2000
    for i, (out, err) in enumerate(run_scripts(4, cores=set(allowed[:2]), load=2)):
        assert int.from_bytes(out[:4], "little") == 2000, err.decode()
        # The message says whether a wait gave up (counted and logged: the warnings say where).
        assert out[8:] == alone[8:], (f"loaded run {i} differs from the lone run "
                                      f"(give-ups or late inputs: {int.from_bytes(out[4:8], 'little')})\n"
                                      f"{err.decode()}")


def test_asynchronous_calls_of_three_scripts_on_two_cores_repeat_a_lone_run():
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two cores")
    alone = run_scripts(1, script=ASYNC_SCRIPT)[0][0].decode()
    assert alone.endswith("give-ups 0\n"), alone
    for out, err in run_scripts(3, cores=set(allowed[:2]), script=ASYNC_SCRIPT):
        assert out.decode() == alone, err.decode()


def test_an_actuators_own_setters_repeat_across_runs():
    runs = [out.decode() for out, err in run_scripts(6, script=SETTER_SCRIPT)]
    assert runs[0].endswith("give-ups 0\n"), runs[0]
    assert all(r == runs[0] for r in runs), "\n---\n".join(runs)


def test_calls_right_after_reboots_on_two_loaded_cores_repeat_a_lone_run():
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two cores")
    alone = run_scripts(1, script=REBOOT_SCRIPT, bound_s=60)[0][0].decode()
    assert alone.endswith("give-ups 0\n"), alone
    for out, err in run_scripts(3, cores=set(allowed[:2]), load=2, script=REBOOT_SCRIPT, bound_s=120):
        assert out.decode() == alone, err.decode()


# A lone script with the hub's state polling on: its own requests and the polls meet at the
# same simulated times (a poll's reply read where the script's sleep ends, a collection's end
# where a poll's reply comes, a pull and a poll of one actuator asked at one time), and calls
# that stop the polling for their length follow each other at one time (feed rates, a
# configuration pulled and pushed: the polling that one call brought back at its end is
# stopped again at once by the next). Arguments: port, bench, what it asks for after each
# sleep.
POLLED_SCRIPT = r"""
import faulthandler, signal, sys
import _zelk_pybind as z
faulthandler.register(signal.SIGUSR1, all_threads=True)

port, bench, request = sys.argv[1:4]
actuators = {"actuator": [], "gateway": ["ZELK_A_450:a1"], "gateway2": ["ZELK_A_450:a1", "ZELK_A_125:a2"]}[bench]
z.register_mock_device("+".join([f"{port}=ZELK_GW:gw", *actuators]) if actuators else f"{port}=ZELK_A_450:a1",
                       track_real_time=False)
hub = z.ZelkSerialHub(port)
assert hub.connect()
clients = [z.ZelkClientCpp(hub, 2 + i) for i in range(len(actuators))] or [z.ZelkClientCpp(hub)]
for c in clients:
    assert c.connect()
client = clients[0]
clock = hub.get_time_source()
hub.activate_state_polling(0.02)
client.command_speed(z.revolutions_per_minute(400), 0.5)
rates = [50, 10, 0, 100, 20]


def feeds(i):
    c = clients[i % len(clients)]
    assert c.configure_state_feed(z.hertz(rates[i % len(rates)]))
    assert c.configure_state_feed(z.hertz(rates[(i + 1) % len(rates)]))
    s = c.pull_state() if i % 3 == 0 else c.get_latest_state()
    return f"{s.timestamp} {float(s.speed):.3f}"


def configurations(i):
    c = clients[i % len(clients)]
    conf = c.pull_configuration()
    assert c.push_configuration(conf, False)
    if i % 2:
        c.command_speed(z.revolutions_per_minute(100 * i), 0.5)
    return f"{conf.speed_kp:.4f}"


def runs(i):
    # A poll under way at the pause waits for the resume, however soon the script resumes.
    sim = z.get_mock_device(port).sim_instance
    sim.run_for_time(0.001)
    sim.wait_time(0.001)
    return ""


asks = {
    "nothing": (lambda i: "", [0.1]),
    "runs": (runs, [0.1, 0.0137, 0.001, 0.019, 0.0205]),
    "pulls": (lambda i: client.pull_state().timestamp, [0.1, 0.0137, 0.001, 0.019, 0.0205]),
    "collections": (lambda i: f"{float(client.collect_samples(20)[-1].phase_current_U):.4f}",
                    [0.1, 0.0137, 0.001, 0.019, 0.0205]),
    "feeds": (feeds, [0.1, 0.0137, 0.001, 0.019, 0.0205]),
    "configurations": (configurations, [0.1, 0.0137, 0.001, 0.019, 0.0205]),
}
ask, sleeps = asks[request]
for i in range(15):
    clock.sleep_for(sleeps[i % len(sleeps)])
    got = ask(i)
    print(clock.simulated_time(), got, *(f"{c.get_latest_state().timestamp}/{float(c.get_latest_state().speed):.3f}"
                                          for c in clients))
sims = [z.get_mock_device(port).sim_instance]
sims += getattr(sims[0], "mock_mc_sims", [])
print("give-ups", sum(s.lockstep_give_up_count + s.hold_give_up_count for s in sims), flush=True)
hub.disconnect(True)
z.clear_mock_devices()
"""


def repeated_runs(script, args, runs, cores=None, load=0, at_once=1, hang_s=120.0):
    """Runs a script `runs` times, `at_once` of them at a time (each on a port of its own), pinned
    to `cores` beside `load` busy loops; returns (return code or None when it hung, stdout,
    stderr) of each. A run that outlives the bound prints its threads' stacks and is killed."""
    def pinned():
        if cores:
            os.sched_setaffinity(0, cores)

    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=pinned)
            for _ in range(load)]
    results = []
    try:
        for first in range(0, runs, at_once):
            procs = [subprocess.Popen([sys.executable, "-c", script, f"polled{os.getpid()}_{i}", *args],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=pinned)
                     for i in range(first, min(runs, first + at_once))]
            deadline = time.monotonic() + hang_bound(hang_s)
            for p in procs:
                try:
                    out, err = p.communicate(timeout=max(0.0, deadline - time.monotonic()))
                    results.append((p.returncode, out, err.decode(errors="replace")))
                except subprocess.TimeoutExpired:
                    p.send_signal(signal.SIGUSR1)
                    threading.Event().wait(2.0)
                    p.kill()
                    out, err = p.communicate()
                    results.append((None, out, err.decode(errors="replace")))
    finally:
        for b in busy:
            b.kill()
            b.wait()
    return results


def checked_output(label, code, out, err):
    """What a run printed, once it ended with no warning and no give-up."""
    said = out.decode(errors="replace")
    assert code == 0, f"{label}: exit code {code}\n{said}\n{err}"
    assert "WARNING" not in err, f"{label}:\n{err}"
    assert said.endswith("give-ups 0\n"), f"{label}:\n{said}\n{err}"
    return said


def assert_same_output(labelled):
    """Every (label, output) printed the same bytes."""
    seen = {}
    for label, said in labelled:
        seen.setdefault(said, []).append(label)
    assert len(seen) == 1, "\n--- another run:\n".join(f"{runs}\n{said}" for said, runs in seen.items())


def assert_runs_repeat(script, args, plans):
    """Runs the script by each plan (label, cores, busy loops, runs, at once): every run ends
    with no warning and no give-up, and all print the same bytes."""
    assert_same_output((label, checked_output(label, *run))
                       for label, cores, load, runs, at_once in plans
                       for run in repeated_runs(script, args, runs, cores=cores, load=load, at_once=at_once))


@pytest.mark.parametrize("bench", ["actuator", "gateway", "gateway2"])
@pytest.mark.parametrize("request_", ["nothing", "pulls", "collections", "feeds", "configurations", "runs"])
def test_a_lone_script_beside_state_polling_repeats(bench, request_):
    allowed = sorted(os.sched_getaffinity(0))
    # One run at a time on one core; on all cores a run per two cores at once, beside a busy loop
    # per core.
    assert_runs_repeat(POLLED_SCRIPT, [bench, request_],
                       [("one core", {allowed[0]}, 0, 10, 1),
                        ("all cores under load", None, len(allowed), 10, max(1, len(allowed) // 2))])


# A lone script's own calls on a simulation (no hub): each acts where the script stands, however
# far the machine had got the simulation's thread when the call came. Arguments: port, bench,
# what follows each wait.
LONE_SCRIPT = r"""
import faulthandler, signal, sys
import _zelk_pybind as z
faulthandler.register(signal.SIGUSR1, all_threads=True)

port, bench, case = sys.argv[1:4]
gateway = bench == "gateway"
z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1" if gateway else f"{port}=ZELK_A_450:a1",
                       track_real_time=False)
top = z.get_mock_device(port).sim_instance
sims = [top, *getattr(top, "mock_mc_sims", [])]
sim = sims[-1]


def same_configuration():
    sim.set_configuration(sim.get_configuration(), False)
    return ""


def time_read_first(d):
    at = sim.simulated_time()  # on the first pass the script's first act on the bench
    sim.sleep_for(d)
    return same_configuration(), at


steps = {
    "setter after a sleep": lambda d: (sim.sleep_for(d), same_configuration()),
    "read right after a run": lambda d: (sim.run_for_time(d), sim.get_latest_state().timestamp),
    "wait_time then setter": lambda d: (sim.wait_time(d), same_configuration()),
    "time read, then setter after a sleep": time_read_first,
}
for d in [0.01, 0.0137, 0.001, 0.019, 0.0205] * 3:
    got = steps[case](d)[1]
    print(got, *(s.simulated_time() for s in sims))
print("give-ups", sum(s.lockstep_give_up_count + s.hold_give_up_count for s in sims), flush=True)
z.clear_mock_devices()
"""


@pytest.mark.parametrize("bench", ["actuator", "gateway"])
@pytest.mark.parametrize("case", ["read right after a run", "setter after a sleep", "wait_time then setter",
                                  "time read, then setter after a sleep"])
def test_a_lone_scripts_simulation_calls_on_two_loaded_cores_repeat(bench, case):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two cores")
    assert_runs_repeat(LONE_SCRIPT, [bench, case], [("two loaded cores", set(allowed[:2]), 3, 8, 2)])


# A simulation's setter and, at once, a request of the script to the same actuator: the
# setter's step ends before the request's bytes reach the device, however the machine runs the
# simulation's thread meanwhile. Arguments: port, bench.
SETTER_THEN_REQUEST_SCRIPT = r"""
import faulthandler, signal, sys
import _zelk_pybind as z
faulthandler.register(signal.SIGUSR1, all_threads=True)

port, bench = sys.argv[1:3]
gateway = bench == "gateway"
z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1" if gateway else f"{port}=ZELK_A_450:a1",
                       track_real_time=False)
hub = z.ZelkSerialHub(port)
assert hub.connect()
clock = hub.get_time_source()
top = z.get_mock_device(port).sim_instance
sims = [top, *getattr(top, "mock_mc_sims", [])]
sim = sims[-1]
client = z.ZelkClientCpp(hub, 2) if gateway else z.ZelkClientCpp(hub)
client.connect()
clock.sleep_for(0.05)
for rpm in [-300, 200, 0, 500, -100]:
    sim.set_speed(z.revolutions_per_minute(rpm))
    s = client.pull_state()
    print(clock.simulated_time(), s.timestamp, f"{float(s.speed):.6f} {float(s.position):.6f}")
    client.command_position(z.degrees(rpm / 2), 0.2)
    clock.sleep_for(0.0137)
    print(clock.simulated_time(), f"{float(client.pull_state().speed):.6f}")
print("give-ups", sum(s.lockstep_give_up_count + s.hold_give_up_count for s in sims), flush=True)
hub.disconnect(True)
z.clear_mock_devices()
"""


@pytest.mark.parametrize("bench", ["actuator", "gateway"])
def test_a_setter_right_before_a_request_repeats_on_one_core_and_two_loaded_cores(bench):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two cores")
    assert_runs_repeat(SETTER_THEN_REQUEST_SCRIPT, [bench],
                       [("one core", {allowed[0]}, 0, 2, 2), ("two loaded cores", set(allowed[:2]), 3, 8, 2)])


# A thread delayed at a chosen point (the module's debug delays: `_debug_delay(point, us)`) makes
# an interleaving that a busy machine makes once in a thousand runs happen in every run: the
# script prints what it prints undelayed. Arguments: port, bench, point, delay in microseconds.
DELAYED_PRELUDE = r"""
import faulthandler, signal, sys
import _zelk_pybind as z
faulthandler.register(signal.SIGUSR1, all_threads=True)

port, bench, point, delay = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
actuators = {"actuator": [], "gateway": ["ZELK_A_125:a1"]}[bench]
z.register_mock_device("+".join([f"{port}=ZELK_GW:gw", *actuators]) if actuators else f"{port}=ZELK_A_125:a1",
                       track_real_time=False)
top = z.get_mock_device(port).sim_instance
sims = [top, *getattr(top, "mock_mc_sims", [])]
hub = z.ZelkSerialHub(port)
assert hub.connect()
clock = hub.get_time_source()
"""

# What the script does around the delayed point.
DELAYED = {
    "reboots": """
z._debug_delay(point, delay)
for d in [0.001, 0.0137, 0.002]:
    # Bytes sent right where a run ended reach the device at one point among the script's next
    # calls in every run: its reboot's line comes at one place among the script's.
    top.wait_time(d)
    hub.reboot()
    print("rebooted", clock.simulated_time(), flush=True)
    sims[-1].get_latest_state()
    print("read", clock.simulated_time(), flush=True)
    clock.sleep_for(0.5)
    print("slept", clock.simulated_time(), flush=True)
z._debug_delay(point, 0)
""",
    # A speed command, a reboot, a request at once: the request reaches the device with the
    # reboot and goes with its firmware (it times out at one time), and the link stays up
    # however long the firmware's restart takes on the machine.
    "requests right after reboots": """
client = z.ZelkClientCpp(hub, 2) if actuators else z.ZelkClientCpp(hub)
assert client.connect()
z._debug_delay(point, delay)
for rpm, rebooting in [(300, client), (600, hub), (900, client)]:
    client.command_speed(z.revolutions_per_minute(rpm), 0.2)
    rebooting.reboot()
    for request in [client.pull_name, hub.pull_name, client.pull_name]:
        try:
            got = request()
        except Exception as e:
            got = f"{type(e).__name__}: {str(e).splitlines()[-1].strip()}"
        print(got, clock.simulated_time(), hub.is_connected(), flush=True)
z._debug_delay(point, 0)
""",
    "sleeps refused at a pause": """
client = z.ZelkClientCpp(hub, 2) if actuators else z.ZelkClientCpp(hub)
assert client.connect()
for sleep in [0.0137, 0.0042, 0.0209]:
    clock.sleep_for(sleep)
    sims[-1].run_for_time(0.0011)
    # Each refused sleep stands aside for a moment: the read loop takes no turn at the pause
    # meanwhile, and its turns after the resume fall where they fell before it.
    z._debug_delay(point, delay)
    for on in [sims[-1], clock]:
        try:
            on.sleep_for(0.0015)
        except RuntimeError as e:
            print("refused:", str(e).splitlines()[-1].split(":")[0].strip(), flush=True)
    z._debug_delay(point, 0)
    sims[-1].wait_time(0.01)
    print("pulled", clock.simulated_time(), client.pull_state().timestamp, flush=True)
""",
    # Auto-connect's attempt meets a pause that the script's run left while its reply wait
    # waits: it waits for the resume, as the module's other loops do, and connects at one time;
    # the script's own calls at the pause end at once.
    "auto-connect at a pause": """
hub.set_auto_connect(True, 0.05)
for at_pause in ["nothing", "connect", "stop auto-connect"]:
    clock.sleep_for(0.0137)
    hub.disconnect(False)
    top.run_for_steps(40)  # leaves the bench paused, the attempt's reply not yet there
    z._debug_delay(point, delay)
    faulthandler.dump_traceback_later(10, exit=True)
    try:
        if at_pause == "connect":
            hub.connect()
        elif at_pause == "stop auto-connect":
            hub.set_auto_connect(False, 0.05)
        print(at_pause, "ended", flush=True)
    except RuntimeError as e:
        print(at_pause, "refused:", str(e).splitlines()[-1].split(":")[0].strip(), flush=True)
    faulthandler.cancel_dump_traceback_later()
    top.wait_time(0.01)  # resumes it
    z._debug_delay(point, 0)
    if at_pause == "stop auto-connect":
        assert hub.connect()
        hub.set_auto_connect(True, 0.05)
    assert hub.wait_until_connected(0.001, 5.0)
    print(at_pause, "connected", clock.simulated_time(), flush=True)
""",
}

DELAYED_END = """
print("give-ups", sum(s.lockstep_give_up_count + s.hold_give_up_count for s in sims), flush=True)
hub.disconnect(True)
z.clear_mock_devices()
"""


@pytest.mark.parametrize("does, bench, point", [
    # The gateway's thread, resumed where the script's run ended, is slow to leave the pause.
    ("reboots", "gateway", "halt_left"),
    # A rebooting device is slow to start its new firmware's thread.
    ("requests right after reboots", "actuator", "reboot_gap"),
    ("requests right after reboots", "gateway", "reboot_gap"),
    # The script's thread, its hold placed for a sleep the pause refuses, is slow to look.
    ("sleeps refused at a pause", "actuator", "turn_wait"),
    ("sleeps refused at a pause", "gateway", "turn_wait"),
    # The script is slow to resume the bench: the attempt's reply wait looks at the pause first.
    ("auto-connect at a pause", "actuator", "call_edge"),
    ("auto-connect at a pause", "gateway", "call_edge"),
])
def test_a_lone_script_delayed_at_a_rare_point_prints_what_it_prints_undelayed(does, bench, point):
    script = DELAYED_PRELUDE + DELAYED[does] + DELAYED_END
    assert_same_output((f"delayed {us} us", checked_output(f"delayed {us} us", *run))
                       for us in [0, 30000]
                       for run in repeated_runs(script, [bench, point, str(us)], 1))


@pytest.mark.parametrize("bench", ["actuator", "gateway"])
def test_requests_right_after_reboots_repeat_on_one_core_and_two_loaded_cores(bench):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two cores")
    script = DELAYED_PRELUDE + DELAYED["requests right after reboots"] + DELAYED_END
    assert_runs_repeat(script, [bench, "reboot_gap", "0"],
                       [("one core", {allowed[0]}, 0, 2, 2), ("two loaded cores", set(allowed[:2]), 3, 8, 2)])
