"""The client's asynchronous calls end as their plain calls do, in every state of the bench
(running, paused by a run, its mock port cleared, ended) and of its hub (connected, away with
auto-connect on, away with it off): a future's get() gives the value or raises the plain
call's error, on the thread that made the call or on another, and never waits for a resume
that only the waiting script could make.

Each case runs in a child process under a hang bound (test_host_turns.run_script), and every
get() there is made on a thread joined with a bound of its own, so that a future that never
ends fails its case with the call's name instead of hanging the suite."""
import textwrap

import pytest

from test_host_turns import run_script

# A lone actuator untracked, a hub and a client on it; then the hub's state and the bench's.
# `outcome(fn)` is the value's type or the error's type and last line; `guarded(fn)` runs it on
# a thread of its own and gives up on it after GET_BOUND_S of real time (a hang guard: every
# call here ends at once or as soon as the bench answers).
CASE = """
    GET_BOUND_S = 30
    z.register_mock_device(f"{port}=ZELK_A_450:a1", track_real_time=False)
    sim = z.get_mock_device(port).sim_instance
    hub = z.ZelkSerialHub(port)
    assert hub.connect()
    c = z.ZelkClientCpp(hub, 1)
    assert c.connect()

    def outcome(fn):
        try:
            return "value " + type(fn()).__name__
        except Exception as e:
            return type(e).__name__ + ": " + str(e).splitlines()[-1]

    def guarded(name, fn):
        box = []
        th = threading.Thread(target=lambda: box.append(outcome(fn)), daemon=True)
        th.start()
        th.join(GET_BOUND_S)
        if th.is_alive():
            print("never ended:", name, flush=True)
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(1)
            os._exit(3)
        return box[0]

    HUB
    BENCH
    gave_up = GIVE_UPS
    for call, plain, start in (("pull_state", c.pull_state, c.pull_state_async),
                               ("collect_samples", lambda: c.collect_samples(5, 1),
                                lambda: c.collect_samples_async(5, 1))):
        print(call, "plain", outcome(plain), flush=True)
        # Taken by the thread that made the call, and by another thread.
        print(call, "async", guarded(call, lambda: start().get()), flush=True)
        made = start()
        print(call, "async", guarded(call, made.get), flush=True)
        del made
    print("give-ups", gave_up + GIVE_UPS, flush=True)
    os._exit(0)  # the bench as it stands: no resume, no teardown that could hide a hang
    """

GIVE_UPS = "(sim.hold_give_up_count + sim.lockstep_give_up_count if 'sim' in globals() else 0)"

# How the hub stands. An auto-connect attempt on a bench paused where it stands is made by
# the first call that waits there, in its turn: the hub goes away before the pausing run (the
# run lets it start), so that the plain call and the asynchronous one meet it alike.
HUBS = {
    "connected": "",
    "away, auto-connect on": """
        hub.set_auto_connect(True, 0.1)
        hub.disconnect(False)
        """,
    "away, auto-connect off": "hub.disconnect(True)",
}

BENCHES = {
    "running": "",
    "paused": "sim.run_for_steps(3)",
    # The registry lets the bench go; a hub connected to it still keeps it running.
    "cleared": "z.clear_mock_devices()",
    # Nobody keeps the bench any more once the hub is away: it ends.
    "ended": """
        z.clear_mock_devices()
        del sim
        """,
}

PAUSED = "the bench is paused: a1 stands still until a host resumes it"
NOT_CONNECTED = "Client is not connected - please connect first"


def outcomes(out):
    """{(call, how): [outcome, ...]} of a case's output."""
    found = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("plain", "async"):
            found.setdefault((parts[0], parts[1]), []).append(parts[2])
    return found


def run_case(hub_, bench_):
    body = textwrap.dedent(CASE)
    body = body.replace("HUB", textwrap.dedent(HUBS[hub_]).strip() or "pass")
    body = body.replace("BENCH", textwrap.dedent(BENCHES[bench_]).strip() or "pass")
    body = body.replace("GIVE_UPS", GIVE_UPS)
    return outcomes(run_script(body))


# A running bench whose hub is away with auto-connect on is left out: an attempt falls due at
# the very time the hub went away, and the plain call, made in the script's turn before it,
# finds no connect under way, while the asynchronous call acts after it (tested below).
CASES = [(h, b) for h in HUBS for b in BENCHES
         if not (h == "away, auto-connect on" and b == "running") and not (h == "connected" and b == "ended")]


@pytest.mark.parametrize("hub_, bench_", CASES)
def test_an_asynchronous_call_ends_as_its_plain_call(hub_, bench_):
    found = run_case(hub_, bench_)
    for call in ("pull_state", "collect_samples"):
        plain, asynchronous = found[(call, "plain")], found[(call, "async")]
        assert len(plain) == 1 and asynchronous == plain * 2, (call, found)
    # The table's outcomes, as the plain calls give them.
    pulled = found[("pull_state", "plain")][0]
    if bench_ == "paused" and hub_ != "away, auto-connect off":
        assert PAUSED in pulled, found
    elif hub_ != "connected":
        assert NOT_CONNECTED in pulled, found
    else:
        assert pulled == "value feed_state_t_fview", found


# The bench paused first, then the hub lost with auto-connect on: the attempt made at once
# waits at the pause for the resume, holding the link's connect, and the asynchronous call
# waited for it for ever, on the thread that made it or on another.
@pytest.mark.parametrize("period", [0.1, 0.5])
def test_an_asynchronous_call_on_a_paused_bench_whose_hub_reconnects_ends(period):
    body = textwrap.dedent(CASE)
    body = body.replace("HUB", "pass").replace("GIVE_UPS", GIVE_UPS)
    body = body.replace("BENCH", textwrap.dedent(f"""
        hub.set_auto_connect(True, {period})
        sim.run_for_steps(3)
        hub.disconnect(False)
        """).strip())
    found = outcomes(run_script(body))
    for call in ("pull_state", "collect_samples"):
        assert len(found[(call, "async")]) == 2 and all(PAUSED in o for o in found[(call, "async")]), found
        # Once the attempt is under way (the first get let it start), the plain call meets it too.
    assert PAUSED in found[("collect_samples", "plain")][0], found


def test_an_asynchronous_call_beside_an_auto_connect_attempt_waits_for_it():
    # The hub away on a running bench, auto-connect on: the attempt due where the hub went away
    # comes before the task, which waits for the reconnect and is answered.
    found = run_case("away, auto-connect on", "running")
    assert NOT_CONNECTED in found[("pull_state", "plain")][0], found
    assert found[("pull_state", "async")] == ["value feed_state_t_fview"] * 2, found
    assert found[("collect_samples", "async")] == ["value list"] * 2, found
