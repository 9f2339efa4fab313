"""Random bench scripts: programs of 1 to 4 script threads making random sequences of public
calls on a gateway bench with two actuators (and, in some, a second bench: one actuator on a
link of its own), in simulated time.

A seed makes one program (the same text on every machine). What a program does, in random
combinations: clock and simulation sleeps, state pulls, motion commands, sample collections
and their asynchronous forms, runs of a simulation, a simulation's setters and reads, hub
disconnects and reconnects, auto-connect, scans of the bus, configuration pulls and pushes,
fault callbacks (some of which call the module), a heartbeat that stops for a while, thread
pools, queue consumers and Ctrl-C, from any thread.

Each program runs in a process of its own under a hang bound, and states what it expects:
it ends; no exception escapes any thread (a worker, a pool task, a queue consumer, a
callback, a timer) but those it provokes and catches; it counts no give-up and prints no
warning. Two classes must also print the same bytes in every run, on one core or on all of
them under load: programs of one script thread, and programs whose threads act at distinct
simulated times. A failure carries the program's text.

Used by tests/pybind/test_random_scripts.py (a few seeds) and scripts/random_scripts.py (as
many as asked)."""
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
from typing import NamedTuple

# Every program starts with this. `out` prints one line at once; a failure in any thread is
# recorded (with its traceback, on stderr at once) and fails the program when it ends.
PROLOGUE = textwrap.dedent(
    '''
    import atexit, faulthandler, os, queue, signal, sys, threading, time, traceback
    from concurrent.futures import ThreadPoolExecutor
    import _zelk_pybind as z
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # where it hangs, for the runner
    port = sys.argv[1]
    rpm = z.revolutions_per_minute
    deg = z.degrees
    lines = threading.Lock()
    failures = []


    def out(*words):
        with lines:
            print(*words, flush=True)


    def record(where, kind, value, tb):
        text = "".join(traceback.format_exception(kind, value, tb))
        with lines:
            failures.append(where)
            print(f"failed in {where}:\\n{text}", file=sys.stderr, flush=True)


    def on_thread_exception(args):
        if args.exc_type is not SystemExit:
            record(f"thread {args.thread.name if args.thread else '?'}", args.exc_type, args.exc_value,
                   args.exc_traceback)


    threading.excepthook = on_thread_exception
    sys.unraisablehook = lambda u: record(u.err_msg or "unraisable", u.exc_type, u.exc_value, u.exc_traceback)


    def failed_elsewhere():
        # After the main thread ended (and Python joined the others): a failure anywhere fails
        # the program.
        if failures:
            sys.stdout.flush()
            print(f"{len(failures)} failure(s) outside the main thread: {'; '.join(failures)}",
                  file=sys.stderr, flush=True)
            os._exit(3)


    atexit.register(failed_elsewhere)


    def recorded(fn, swallow=False):
        """fn, its failures recorded: for code whose exception would be lost (a pool task nobody
        asks, a callback on the hub's reader)."""
        def run(*args, **kwargs):
            try:
                return fn(*args, **kwargs)
            except BaseException:
                record(getattr(fn, "__name__", "a call"), *sys.exc_info())
                if not swallow:
                    raise
        return run


    class Pool(ThreadPoolExecutor):
        def submit(self, fn, /, *args, **kwargs):
            return super().submit(recorded(fn), *args, **kwargs)


    interrupts = [0]


    def on_sigint(signum, frame):
        interrupts[0] += 1
        raise KeyboardInterrupt


    signal.signal(signal.SIGINT, on_sigint)


    class Interrupter:
        """Sends SIGINT to the program `seconds` of wall time after its start, unless settled
        first. Start and settle it inside the try that catches the KeyboardInterrupt."""

        def __init__(self, seconds):
            self.landed = interrupts[0]
            self.sent = threading.Event()
            self.timer = threading.Timer(seconds, self.send)

        def start(self):
            self.timer.start()

        def send(self):
            os.kill(os.getpid(), signal.SIGINT)
            self.sent.set()

        def settle(self):
            # An interrupt already on its way lands here, inside the caller's try.
            self.timer.cancel()
            self.timer.join()
            while self.sent.is_set() and interrupts[0] == self.landed:
                time.sleep(0.001)


    def never_fires():
        spec = z.mc_sample_spec_t()
        spec.mode = z.SamplingMode.OnFault
        spec.num_samples = 5
        return spec


    # A request whose bytes go out just as another thread closes the port meets the closed
    # port itself ("Serial::write").
    LINK_TEXTS = ("connection was lost", "is not connected", "serial conn not open", "Serial::write")


    def late(call):
        # Among several threads: an actuator streaming another thread's samples answers a
        # state request or a command after them, and a fixed reply wait (100 ms for a state)
        # may end first; a thread that disconnects cuts the others' waits; one that runs a
        # simulation leaves its bench paused until it resumes it.
        try:
            return call()
        except z.TimeoutException:
            return None
        except (RuntimeError, z.PortNotOpenedException) as e:
            if LINK_DROPS and any(t in str(e) for t in LINK_TEXTS):
                return None
            if PAUSES and "the bench is paused" in str(e):
                return None
            raise


    def refusable(call):
        # A motion command reaching an actuator in the hold time of a fault is dropped without
        # a reply, and its wait times out (in every run alike). A motor that a simulation's
        # setter started, or that a heartbeat gap left running, faults on the heartbeat.
        try:
            return call()
        except z.TimeoutException:
            return "refused"


    def from_reader(call, lone):
        """A blocking request made by a fault callback, on the hub's reader: served, or refused
        at once; never a wait for a reply that the waiting reader itself would have to read."""
        start = time.monotonic()
        try:
            call()
        except z.TimeoutException:
            assert not lone, "a callback's request timed out"
        except RuntimeError as e:
            assert "real-time timeout" not in str(e), e
        assert time.monotonic() - start < 3.0, f"a callback's request took {time.monotonic() - start:.1f} s"


    def collect_async(c, n, step=1):
        try:
            return c.collect_samples_async(n, step)
        except RuntimeError as e:  # one collection at a time per client
            assert "already running" in str(e), e
            return None


    def long_collection(c):
        f = collect_async(c, 2000, 255)  # 17 s of the bench's time
        if f is None:
            clock.sleep_for(1000.0)  # the client collects already: another long wait
        else:
            f.get()


    def at(t, c):
        # Sleeps on clock c until its simulated time t (seconds).
        ahead = t - c.simulated_time().total_seconds()
        if ahead > 0:
            c.sleep_for(ahead)

    ''')

BENCH = textwrap.dedent(
    """
    z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_A_450:a2", track_real_time=False)
    hub = z.ZelkSerialHub(port)
    assert hub.connect()
    clock = hub.get_time_source()
    gw = z.get_mock_device(port).sim_instance
    a1, a2 = gw.mock_mc_sims
    c2 = z.ZelkClientCpp(hub, 2)
    c3 = z.ZelkClientCpp(hub, 3)
    assert c2.connect() and c3.connect()
    ghost = z.ZelkClientCpp(hub, 9)  # nobody answers on node 9
    hubs, sims = [hub], [gw, a1, a2]
    """)

# The second bench: one actuator on a link of its own, registered before the first bench's
# hub connects or (in some programs) after, while the script already follows the first.
REGISTER_SECOND = 'z.register_mock_device(f"{port}b=ZELK_A_450:b1", track_real_time=False)\n'
SECOND_BENCH = textwrap.dedent(
    """
    hub_b = z.ZelkSerialHub(f"{port}b")
    assert hub_b.connect()
    clock_b = hub_b.get_time_source()
    b1 = z.get_mock_actuator(f"{port}b")
    d = z.ZelkClientCpp(hub_b)
    assert d.connect()
    hubs.append(hub_b)
    sims.append(b1)
    """)

EPILOGUE = textwrap.dedent(
    """
    for h in hubs:
        h.disconnect(True)
    out("give-ups", sum(s.lockstep_give_up_count + s.hold_give_up_count for s in sims))
    z.clear_mock_devices()
    """)

SLEEPS = [0.001, 0.005, 0.02, 0.05, 0.1]
CLIENT_OF = {"a1": "c2", "a2": "c3", "b1": "d"}  # the client of each simulated actuator
SPEED_KPS = [0.03, 0.05, 0.08]  # sound gains of a ZELK_A_450's speed loop

# What a lone script thread does; every kind here keeps its printed values the same in every
# run unless the writer says otherwise (`exact` turns false).
LONE_KINDS = ["sleep", "pull_state", "motion", "collect", "async", "take", "take", "sim_run", "sim_call",
              "sim_call", "reconnect", "auto_connect", "scan", "conf", "callback", "heartbeat_gap"]
# What may run inside a block that a Ctrl-C cuts at a random point: steps that leave nothing
# half done that the program goes on relying on (no thread, future or callback of its own).
BLOCK_KINDS = ["sleep", "pull_state", "motion", "collect", "sim_run", "sim_call", "reconnect", "scan", "conf"]
# Kinds of every program (the suite's seeds show each at least once).
ALL_KINDS = sorted(set(LONE_KINDS) | {"pool", "queue", "sigint", "sigint_block", "two_benches", "slots"})


class Program(NamedTuple):
    seed: int
    text: str
    threads: int
    repeats: str  # "" or the class that must print the same bytes in every run
    kinds: frozenset
    body: tuple = ()  # the lines between the set-up and the end (what a cut may shorten)

    def with_body(self, body):
        head = self.text[:len(self.text) - len("\n".join(self.body)) - 1 - len(EPILOGUE)]
        return self._replace(text=head + "\n".join(body) + "\n" + EPILOGUE, body=tuple(body))


class _World:
    """What a program's threads share: benches, clients, simulations, and what the program
    does to them as a whole."""

    def __init__(self, rnd, two_benches, avoid=()):
        self.rnd = rnd
        self.avoid = set(avoid)
        self.two = two_benches
        self.clients = ["c2", "c3"] + (["d"] if two_benches else [])
        self.clock_of = {"c2": "clock", "c3": "clock", "d": "clock_b", "gw": "clock", "a1": "clock",
                         "a2": "clock", "b1": "clock_b", "hub": "clock", "hub_b": "clock_b"}
        self.hubs = ["hub"] + (["hub_b"] if two_benches else [])
        self.actuators = ["a1", "a2"] + (["b1"] if two_benches else [])
        self.sims = ["gw"] + self.actuators
        self.link_drops = False  # some thread disconnects a hub: the others' calls may meet it
        self.pauses = False  # some thread of several leaves a bench paused for a while
        self.auto = set()  # hubs with auto-connect on, as a lone thread wrote it
        self.callbacks = 0
        # Clients whose actuator may fault on the heartbeat (a simulation's setter ran its motor,
        # or the hub's heartbeat stopped a while): a motion command may go unanswered.
        self.heartbeat_faults = set()
        self.kinds = set()
        self.late_second = two_benches and rnd.random() < 0.3 and "late_second" not in self.avoid
        if two_benches:
            self.kinds.add("two_benches")


class _Writer:
    """Builds one thread's body. `exact` says whether what it prints may depend on simulated
    time (a lone script thread, until something makes its times the machine's)."""

    def __init__(self, world, name, exact):
        self.w, self.rnd, self.name, self.exact = world, world.rnd, name, exact
        self.lines, self.futures = [], 0
        self.pending = []  # names of futures not taken yet
        self.streaming = {}  # future name: the client it runs on (until taken)
        self.states = set()  # futures of state pulls (a fixed reply wait)
        self.quiet = False  # inside a block a Ctrl-C may cut: print nothing

    def emit(self, text):
        self.lines.extend(textwrap.dedent(text).strip("\n").split("\n"))

    def say(self, what, value=None, clock="clock"):
        """The out(...) call for one step: exact threads print values and times."""
        if self.quiet:
            return "pass"
        if self.exact and value is not None:
            return f'out("{self.name}", "{what}", {value}, now({clock}))'
        return f'out("{self.name}", "{what}")'

    def client(self):
        return self.rnd.choice(self.w.clients)

    def quiet_client(self):
        """A client with no call of this thread's futures running on it, or None."""
        quiet = [c for c in self.w.clients if c not in self.streaming.values()]
        return self.rnd.choice(quiet) if quiet else None

    def guarded(self, call):
        """A call with a fixed reply wait: in a lone thread it goes to a quiet actuator and must
        succeed; among several threads another one's collection may delay the reply, and
        another one's disconnect cut it."""
        return call if self.exact else f"late(lambda: {call})"

    def step(self, kinds):
        r = self.rnd
        kind = r.choice(kinds)
        if kind in self.w.avoid:
            kind = "sleep"
        if kind == "take" and not self.pending:
            kind = "sleep"
        c = self.client()
        if self.exact and kind in ("pull_state", "motion", "collect", "async", "conf", "callback"):
            # A lone thread's exact times: no collection waits for another's turn on the same
            # client (which of two goes first is the machine's), and no fixed wait stands
            # behind a stream of samples.
            c = self.quiet_client()
            # Two asynchronous calls running at once act in the machine's order.
            if c is None or (kind == "async" and self.pending):
                kind = "take"
        if self.exact and kind in ("reconnect", "auto_connect", "scan") and self.pending:
            self.finish()  # a lone thread's futures end before it cuts the link or scans
        self.w.kinds.add(kind)
        getattr(self, "_" + kind)(c)

    def _sleep(self, c):
        clock = self.rnd.choice(sorted({self.w.clock_of[h] for h in self.w.hubs}))
        self.emit(f"{self.guarded(f'{clock}.sleep_for({self.rnd.choice(SLEEPS)})')}\n{self.say('slept', '0', clock)}")

    def _pull_state(self, c):
        value = 'f"{float(s.speed):.3f} {float(s.position):.3f}"'
        self.emit(f"""
            s = {self.guarded(f'{c}.pull_state()')}
            {self.say('state', value, self.w.clock_of[c])}""")

    def _motion(self, c):
        r = self.rnd
        command = r.choice([f"command_speed(rpm({r.choice([0, 100, 300, -200, 600])}), 0.2)",
                            f"command_position(deg({r.randrange(0, 360)}), 0.2)",
                            "release_motor(0.2)", "stop(0.2)"])
        if self.exact and c in self.w.heartbeat_faults:
            self.emit(f"m = refusable(lambda: {c}.{command})\n{self.say('motion', 'm', self.w.clock_of[c])}")
            return
        self.emit(f"{self.guarded(f'{c}.{command}')}\n{self.say('motion', 'True', self.w.clock_of[c])}")

    def _collect(self, c):
        r = self.rnd
        n, step = r.choice([10, 50, 100, 200]), r.choice([1, 1, 2, 5])
        value = 'f"{float(got[-1].phase_current_U):.4f}"'
        if self.exact:
            self.emit(f"""
                got = {c}.collect_samples({n}, {step})
                assert len(got) == {n}, f"{{len(got)}} of {n} samples"
                {self.say('collected', value, self.w.clock_of[c])}""")
        else:
            self.emit(f"""
                got = late(lambda: {c}.collect_samples({n}, {step}))
                assert got is None or len(got) == {n}, f"{{len(got)}} of {n} samples"
                {self.say('collected')}""")

    def _async(self, c):
        r = self.rnd
        self.futures += 1
        f = f"f_{self.name}_{self.futures}"
        if r.random() < 0.5:
            n = r.choice([10, 50, 200])
            self.emit(f"{f} = ({n}, collect_async({c}, {n}))")
        else:
            self.emit(f"{f} = (None, {c}.pull_state_async())")
            self.states.add(f)
        self.streaming[f] = c  # a pull of the same client meanwhile: the machine's order
        self.pending.append(f)

    def _get(self, f):
        return self.guarded(f"{f}[1].get()") if (f in self.states or not self.exact) else f"{f}[1].get()"

    def _take(self, c):
        r = self.rnd
        f = self.pending.pop(r.randrange(len(self.pending)))
        self.streaming.pop(f, None)
        if r.random() < 0.5:
            self.emit(f"""
                if {f}[1] is not None:
                    got = {self._get(f)}
                    assert got is None or {f}[0] is None or len(got) == {f}[0], f"{{len(got)}} of {{{f}[0]}} samples"
                {self.say('taken', '0')}
                del {f}""")
        else:
            self.emit(f"del {f}  # dropped: waits for its task\n{self.say('dropped', '0')}")

    def _sim_run(self, c):
        # One run of a simulation at a time in the whole program: two on one simulation refuse
        # each other ("there already is a pause condition"). A run leaves its simulation
        # paused; the next call resumes it.
        r = self.rnd
        sim = r.choice(self.w.sims)
        if "actuator_run" in self.w.avoid:
            sim = "gw"
        form = r.choice(["run", "wait", "steps"])
        if form != "wait" and not self.exact:
            self.w.pauses = True  # between the run and the resume, the others find it paused
        if form == "run":
            run = f"{sim}.run_for_time({r.choice([0.001, 0.01, 0.05])})\n    {sim}.wait_time(0.001)"
        elif form == "steps":
            run = f"{sim}.run_for_steps({r.choice([1, 10, 200])})\n    {sim}.wait_time(0.001)"
        else:
            run = f"{sim}.wait_time({r.choice([0.001, 0.01, 0.05])})"
        self.emit(f"with runs:\n    {run}\n{self.say('ran', '0', self.w.clock_of[sim])}")
        return sim

    def _sim_call(self, c):
        r = self.rnd
        a = r.choice(self.w.actuators)
        clock = self.w.clock_of[a]
        form = r.choice(["sleep", "sim_sleep", "setter", "setter", "read", "read"])
        if form in ("sleep", "sim_sleep") and "actuator_sleep" in self.w.avoid:
            form = "read"
        if form == "sleep":
            self.emit(f"{self.guarded(f'{a}.sleep_for({r.choice(SLEEPS)})')}\n{self.say('sim slept', '0', clock)}")
        elif form == "sim_sleep":
            self.emit(f"{self.guarded(f'{a}.sim_sleep_for({r.choice(SLEEPS)})')}\n{self.say('sim slept', '0', clock)}")
        elif form == "setter":
            setter = r.choice([f"set_speed(rpm({r.choice([0, 150, -300])}))", f"set_dutycycle({r.choice([0.0, 0.05])})",
                               f"set_position(deg({r.randrange(0, 360)}))", "release_motor()"])
            if setter != "release_motor()":
                self.w.heartbeat_faults.add(CLIENT_OF[a])  # its motor runs with no heartbeat of the host
            self.emit(f"{self.guarded(f'{a}.{setter}')}\n{self.say('set', '0', clock)}")
        else:
            read, value = r.choice([
                ("s = {a}.get_latest_state()", 'f"{float(s.speed):.3f}"'),
                ("s = {a}.get_configuration()", 'f"{s.speed_kp:.4f}"'),
                ("s = {a}.get_sampled_faults()", "len(s)"),
                ("s = {a}.simulated_time()", None),  # an actuator may run ahead of where the script stands
                ("s = {a}.env_inputs.v_supply", 'f"{float(s):.2f}"')])
            if not self.exact:
                read = f"s = late(lambda: {read.format(a=a)[4:]})"
            self.emit(f"{read.format(a=a)}\n{self.say('read', value, clock)}")

    def _reconnect(self, c):
        r = self.rnd
        hub = r.choice(self.w.hubs)
        keep_auto = r.random() < 0.5
        self.w.link_drops = True
        if not self.exact:
            self.emit(f"""
                {hub}.disconnect({not keep_auto})
                late({hub}.connect)
                {self.say('reconnected')}""")
            return
        if keep_auto and hub in self.w.auto:
            # Auto-connect is on: it connects again, and the script waits for it.
            again = f"assert {hub}.wait_until_connected(0.01, 5.0)"
            self.exact = False  # when the auto-connect thread connects is the machine's
        else:
            again = f"assert {hub}.connect()"
            if keep_auto is False:
                self.w.auto.discard(hub)
        self.emit(f"""
            {hub}.disconnect({not keep_auto})
            {again}
            {self.say('reconnected', '0', self.w.clock_of[hub])}""")

    def _auto_connect(self, c):
        r = self.rnd
        hub = r.choice(self.w.hubs)
        self.w.link_drops = True
        if hub in self.w.auto and r.random() < 0.3:
            self.w.auto.discard(hub)
            self.emit(f"{hub}.set_auto_connect(False, 1.5)\n{self.say('auto-connect off', '0', self.w.clock_of[hub])}")
            return
        self.w.auto.add(hub)
        wait = f"{hub}.wait_until_connected(0.01, 5.0)"
        self.emit(f"""
            {hub}.set_auto_connect(True, {r.choice([0.05, 0.2, 1.0])})
            {hub}.disconnect(False)
            {f'assert {wait}' if self.exact else f'late(lambda: {wait})'}
            {self.say('auto-connected')}""")
        self.exact = False  # when the auto-connect thread connects is the machine's

    def _scan(self, c):
        r = self.rnd
        version, name = r.random() < 0.5, r.random() < 0.5
        if self.exact:
            self.emit(f"""
                nodes = hub.scan_zelk_can({version}, {name})
                assert sorted(n.id for n in nodes) == [b"\\x02", b"\\x03"], [n.id for n in nodes]
                {self.say('scanned', '" ".join(sorted(n.name for n in nodes))' if name else '0')}""")
        else:
            self.emit(f"""
                nodes = late(lambda: hub.scan_zelk_can({version}, {name}))
                {self.say('scanned')}""")

    def _conf(self, c):
        r = self.rnd
        kp, store = r.choice(SPEED_KPS), r.random() < 0.3
        if self.exact:
            self.emit(f"""
                conf = {c}.pull_configuration()
                conf.speed_kp = {kp}
                assert {c}.push_configuration(conf, store_it={store})
                {self.say('configured', f'f"{{{c}.pull_configuration().speed_kp:.4f}}"', self.w.clock_of[c])}""")
        else:
            self.emit(f"""
                conf = late({c}.pull_configuration)
                if conf is not None:
                    conf.speed_kp = {kp}
                    assert late(lambda: {c}.push_configuration(conf, store_it={store})) is not False
                {self.say('configured')}""")

    def _callback(self, c):
        r = self.rnd
        self.w.callbacks += 1
        k = self.w.callbacks
        body = r.choice(["count", "reads"] + ([] if "callback_request" in self.w.avoid else ["request"]))
        lines = [f"def on_fault_{k}(fault, c={c}):", "    faults_seen.append(fault)"]
        if body == "reads":
            lines.append("    c.get_current_fault(), c.get_latest_state(), c.is_in_fault_state(), c.get_latest_fault()")
        elif body == "request":
            # Once: the callback runs with every state the feed sends.
            call = r.choice(["c.pull_state()", "c.stop(0.2)", "c.release_motor(0.2)", "c.pull_configuration()"])
            lines += [f"    if not asked_{k}:", f"        asked_{k}.append(fault)",
                      f"        from_reader(lambda: {call}, lone={self.exact})"]
            self.exact = False  # the reader's request goes at a time of the machine's
        hz = r.choice([10, 50, 200])
        self.lines += [f"asked_{k} = []"] + lines
        self.emit(f"""
            {c}.set_on_fault_callback(recorded(on_fault_{k}, swallow=True))
            assert {self.guarded(f'{c}.configure_state_feed(z.hertz({hz}))')} is not False
            {self.say('callback', '0', self.w.clock_of[c])}""")

    def _heartbeat_gap(self, c):
        # Without a heartbeat for longer than its time-out (1 s) a commanded actuator stops with
        # the fault Heartbeat, which reaches the fault callbacks.
        hub = self.rnd.choice(self.w.hubs)
        clock = self.w.clock_of[hub]
        self.w.heartbeat_faults.update(c for c in self.w.clients if self.w.clock_of[c] == clock)
        self.emit(f"""
            {hub}.stop_heartbeat()
            {self.guarded(f'{clock}.sleep_for({self.rnd.choice([0.5, 1.3])})')}
            {hub}.start_heartbeat()
            {self.say('heartbeat gap', '0', clock)}""")

    def _pool(self, c):
        r = self.rnd
        task = r.choice(["lambda c: late(c.pull_state)", "lambda c: late(c.pull_configuration)",
                         "lambda c: late(lambda: c.command_speed(rpm(100), 0.2))"])
        self.emit(f"""
            with Pool(2) as pool:
                results = list(pool.map({task}, [{', '.join(r.sample(self.w.clients, 2))}]))
                pool.submit(late, lambda: {r.choice(self.w.actuators)}.sleep_for(0.01))  # nobody asks its result
            {self.say('pooled')}""")

    def _queue(self, c):
        r = self.rnd
        speeds = [r.choice([0, 100, 200, 400]) for _ in range(r.randrange(1, 4))]
        clock = self.w.clock_of[c]
        self.emit(f"""
            orders = queue.Queue()
            def consume(c={c}):
                while (speed := orders.get()) is not None:
                    late(lambda: c.command_speed(rpm(speed), 0.2))
            consumer = threading.Thread(target=consume, daemon=True)  # a main thread that fails leaves it
            consumer.start()
            for speed in {speeds!r}:
                orders.put(speed)
                late(lambda: {clock}.sleep_for({r.choice(SLEEPS)}))
            orders.put(None)
            consumer.join()
            {self.say('queued')}""")

    def _sigint(self, c):
        # A Ctrl-C in the middle of a blocking call (which call, and when, at random).
        r = self.rnd
        calls = ["clock.sleep_for(1000.0)", "ghost.command_speed(rpm(1.0), 1e6)", "gw.wait_time(1000.0)"]
        quiet = self.quiet_client() if self.exact else c
        if quiet is not None and quiet != "d":
            calls += [f"{quiet}.collect_samples(never_fires())", f"long_collection({quiet})"]
        call = r.choice(calls)
        if not self.exact and "wait_time" not in call:
            call = f"late(lambda: {call})"  # another thread may cut the link or pause the bench meanwhile
        if "wait_time" in call:
            call = ["with runs:", f"    {call}"]
        else:
            call = [call]
        # Whether the interrupt came before the call ended (a collection may end first, a
        # link another thread cut ends the call at once) is the machine's: nothing said of it.
        self.emit(f"interrupter = Interrupter({r.choice([0.05, 0.1, 0.2, 0.3])})\ntry:\n    interrupter.start()\n"
                  "    try:")
        self.lines += ["        " + line for line in call]
        self.emit(f"""
                except z.TimeoutException:
                    pass  # the collection's own end came first
                interrupter.settle()
            except KeyboardInterrupt:
                interrupter.timer.join()
            out("{self.name}", "went on")""")
        # What comes after depends on when the interrupt came.
        self.exact = False
        if "wait_time" in call[-1]:
            self.emit("with runs:\n    gw.wait_time(0.001)  # an interrupted run leaves the bench paused")

    def _sigint_block(self, c):
        # A Ctrl-C at a random point of a few steps, or none when they end first; the program
        # goes on either way.
        r = self.rnd
        self.exact = False  # which steps ran depends on when the interrupt came
        saved, self.lines = self.lines, []
        self.quiet = True
        runs, hubs = [], []
        for _ in range(r.randrange(1, 5)):
            kind = r.choice(BLOCK_KINDS)
            if kind in self.w.avoid:
                kind = "sleep"
            self.w.kinds.add(kind)
            if kind == "sim_run":
                runs.append(self._sim_run(c))
            else:
                if kind == "reconnect":
                    hubs.extend(self.w.hubs)
                getattr(self, "_" + kind)(self.client())
        self.quiet = False
        block, self.lines = self.lines, saved
        self.emit(f"interrupter = Interrupter({r.choice([0.0, 0.01, 0.05, 0.1, 0.2])})\ntry:\n    interrupter.start()")
        self.lines += ["    " + line for line in block] + ["    interrupter.settle()"]
        self.emit("except KeyboardInterrupt:\n    interrupter.timer.join()")
        for sim in sorted(set(runs)):
            self.lines += ["    with runs:", f"        {sim}.wait_time(0.001)  # an interrupted run leaves it paused"]
        for hub in sorted(set(hubs)):
            self.lines += [f"    if not {hub}.is_connected():", f"        late({hub}.connect)"]
        self.emit(f'out("{self.name}", "block done")')

    def finish(self):
        for f in self.pending:
            self.emit(f"""
                if {f}[1] is not None:
                    {self._get(f)}
                del {f}""")
        self.pending.clear()
        self.streaming.clear()


def _header(seed, count, world, repeats):
    benches = "two benches" if world.two else "one bench"
    threads = f"{count} script thread{'s' if count > 1 else ''}"
    promise = {"one thread": "the same bytes in every run (one script thread)",
               "distinct times": "the same bytes in every run (its threads act at distinct simulated times)",
               "": "what it prints may differ from run to run"}[repeats]
    return (f'"""Random bench program, seed {seed}: {threads}, {benches}.\n'
            "Expects: it ends within the hang bound; no exception in any thread but those it provokes\n"
            f'and catches; no give-up and no warning. Prints: {promise}."""\n')


def _setup(world):
    if not world.two:
        text = BENCH
    elif world.late_second:
        text = BENCH + REGISTER_SECOND + SECOND_BENCH
    else:
        text = "\n" + REGISTER_SECOND + BENCH + SECOND_BENCH
    return text + f"LINK_DROPS = {world.link_drops}\nPAUSES = {world.pauses}\n" + SHARED


# What every program's threads share once its benches are set up.
SHARED = textwrap.dedent(
    """
    runs = threading.Lock()  # one simulation run at a time
    faults_seen = []


    def now(c=clock):
        return f"{c.simulated_time().total_seconds():.6f}"


    """).lstrip("\n")


# What a program may be told to leave out (to see what else fails while a fault is known):
# kinds of step, and "actuator_run" (runs of an actuator's own simulation), "actuator_sleep"
# (sleeps on an actuator's own clock), "slot_runs" (runs of a simulation by threads at distinct
# times), "callback_request"
# (a callback's blocking request), "late_second" (a second bench registered while the script
# follows the first), "slots" (threads at distinct times), "worker_sim_calls" (a simulation's
# own calls from threads other than the main one).
AVOIDABLE = ["actuator_run", "actuator_sleep", "callback_request", "late_second", "slots", "slot_runs",
             "worker_sim_calls"]


def make_program(seed, threads=None, avoid=()):
    """The program of `seed` (`threads` script threads, else 1 to 4 at random), without what
    `avoid` names."""
    rnd = random.Random(seed)
    if threads is None and rnd.random() < 0.15 and "slots" not in avoid:
        return _make_slotted(seed, rnd, avoid)
    count = threads if threads is not None else rnd.choice([1, 1, 2, 3, 4])
    world = _World(rnd, two_benches=rnd.random() < 0.3, avoid=avoid)
    if count == 1:
        main = _Writer(world, "t0", exact=True)
        for _ in range(rnd.randrange(8, 18)):
            main.step(LONE_KINDS)
        if rnd.random() < 0.5:
            main.step([rnd.choice(["sigint", "sigint_block"])])
            main.step(LONE_KINDS)
        main.finish()
        body = main.lines
        repeats = "one thread"
    else:
        # The main thread starts the others, works, may interrupt itself, and joins them.
        workers = []
        shared = [kind for kind in LONE_KINDS] + ["pool", "queue"]
        for k in range(1, count):
            w = _Writer(world, f"t{k}", exact=False)
            for _ in range(rnd.randrange(3, 9)):
                w.step([k for k in shared if k not in ("sim_call", "sim_run")] if "worker_sim_calls" in avoid
                       else shared)
            w.finish()
            workers.append(w)
        main = _Writer(world, "t0", exact=False)
        body = []
        for k, w in enumerate(workers, start=1):
            body += [f"def worker_{k}():"] + ["    " + line for line in w.lines] + [""]
        started, next_k = [], 1
        steps = rnd.randrange(4, 10)
        sigint_at = rnd.randrange(steps) if rnd.random() < 0.5 else -1
        for i in range(steps):
            if next_k <= len(workers) and (rnd.random() < 0.4 or i == 0):
                body += [f"thread_{next_k} = threading.Thread(target=worker_{next_k})", f"thread_{next_k}.start()"]
                started.append(next_k)
                next_k += 1
            if started and rnd.random() < 0.2:
                k = started.pop(0)
                body.append(f"thread_{k}.join()")
            main.lines = []
            main.step(shared if i != sigint_at else [rnd.choice(["sigint", "sigint_block"])])
            body += main.lines
        main.lines = []
        main.finish()
        body += main.lines
        for k in range(next_k, len(workers) + 1):
            body += [f"thread_{k} = threading.Thread(target=worker_{k})", f"thread_{k}.start()"]
            started.append(k)
        body += [f"thread_{k}.join()" for k in started]
        repeats = ""
    text = _header(seed, count, world, repeats) + PROLOGUE + _setup(world) + "\n".join(body) + "\n" + EPILOGUE
    return Program(seed, text, count, repeats, frozenset(world.kinds), tuple(body))


def scripted(body, seed=0):
    """A program of `body` (text at the left margin) on the one-bench set-up, with the checks of
    every program."""
    world = _World(random.Random(seed), two_benches=False)
    body = textwrap.dedent(body).strip("\n").split("\n")
    text = _header(seed, 1, world, "") + PROLOGUE + _setup(world) + "\n".join(body) + "\n" + EPILOGUE
    return Program(seed, text, 1, "", frozenset(), tuple(body))


# Threads that act at distinct simulated times: each acts only in its own slots, one every
# SLOT_S of the bench's clock, and every action ends well within its slot.
SLOT_S = 0.25
SLOT_KINDS = ["pull_state", "motion", "collect", "conf", "sim_call", "sim_run", "sleep"]


def _make_slotted(seed, rnd, avoid=()):
    count = rnd.choice([2, 3])
    world = _World(rnd, two_benches=False, avoid=avoid)
    world.kinds.add("slots")
    slots = list(range(rnd.randrange(2 * count, 4 * count)))
    owner = [k % count for k in slots]  # every thread gets slots
    rnd.shuffle(owner)
    writers = [_Writer(world, f"t{k}", exact=True) for k in range(count)]
    for slot, k in zip(slots, owner):
        w = writers[k]
        w.emit(f"at(start + {slot * SLOT_S}, clock)")
        kind = rnd.choice(SLOT_KINDS)
        if kind in avoid or (kind == "sim_run" and "slot_runs" in avoid):
            kind = "pull_state"
        world.kinds.add(kind)
        if kind == "collect":
            n, step = rnd.choice([10, 50, 100]), rnd.choice([1, 2])
            w.emit(f"""
                got = {w.client()}.collect_samples({n}, {step})
                assert len(got) == {n}, f"{{len(got)}} of {n} samples"
                {w.say('collected', 'f"{float(got[-1].phase_current_U):.4f}"')}""")
        elif kind == "sim_run":
            sim = "gw" if "actuator_run" in avoid else rnd.choice(world.sims)
            w.emit(f"with runs:\n    {sim}.wait_time({rnd.choice([0.001, 0.01, 0.05])})\n{w.say('ran', '0')}")
        else:
            getattr(w, "_" + kind)(w.client())
    body = []
    for k, w in enumerate(writers[1:], start=1):
        body += [f"def worker_{k}():"] + ["    " + line for line in w.lines] + [""]
    body.append("start = round(clock.simulated_time().total_seconds(), 1) + 0.5")
    body += [f"thread_{k} = threading.Thread(target=worker_{k})\nthread_{k}.start()" for k in range(1, count)]
    body += writers[0].lines
    body += [f"thread_{k}.join()" for k in range(1, count)]
    body = "\n".join(body).split("\n")
    text = (_header(seed, count, world, "distinct times") + PROLOGUE + _setup(world) + "\n".join(body) + "\n"
            + EPILOGUE)
    return Program(seed, text, count, "distinct times", frozenset(world.kinds), tuple(body))


def run_program(text, port, cores=None, load=0, hang_s=120.0):
    """Runs one program; returns (return code or None when it hung, stdout bytes, stderr text)."""
    def pinned():
        if cores:
            os.sched_setaffinity(0, cores)

    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=pinned) for _ in range(load)]
    errors = tempfile.TemporaryFile("w+b")
    try:
        child = subprocess.Popen([sys.executable, "-c", text, port], stdout=subprocess.PIPE, stderr=errors,
                                 preexec_fn=pinned)
        try:
            out, _ = child.communicate(timeout=hang_s)
            code = child.returncode
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGUSR1)  # its threads' stacks, to stderr
            threading.Event().wait(2.0)
            child.kill()
            out, _ = child.communicate()
            code = None
    finally:
        for b in busy:
            b.kill()
            b.wait()
    errors.seek(0)
    err = errors.read().decode(errors="replace")
    errors.close()
    return code, out, err


class Problem(NamedTuple):
    seed: int
    kind: str  # "hang", "exception", "exit code", "give-up", "warning" or "non-repeat"
    text: str  # what went wrong


def described(program, problems):
    """The problems of one program and its text, numbered, for a report."""
    numbered = "\n".join(f"{i + 1:4d}  {line}" for i, line in enumerate(program.text.split("\n")))
    threads = f"{program.threads} script thread{'s' if program.threads > 1 else ''}"
    return (f"seed {program.seed} ({threads}{', ' + program.repeats if program.repeats else ''}): "
            + "\n".join(p.text for p in problems) + f"\n--- program\n{numbered}")


def check_run(label, code, out, err, hang_s=120.0):
    """What one run shows went wrong: a list of (kind, text); and what the script printed
    (what the devices print once the script let them go is theirs)."""
    said = out.decode(errors="replace")
    run, _, _ = said.partition("give-ups ")
    found = []
    if code is None:
        found.append(("hang", f"{label}: hung for {hang_s} s\n{said[-2000:]}\n{err[-6000:]}"))
    elif code != 0 or "Traceback" in err or "failed in " in err:
        kind = "exception" if ("Traceback" in err or "failed in " in err) else "exit code"
        found.append((kind, f"{label}: exit code {code}\n{said[-2000:]}\n{err[-6000:]}"))
    elif "\ngive-ups 0\n" not in "\n" + said:
        found.append(("give-up", f"{label}: {said.splitlines()[-1] if said else 'no output'}"))
    warned = [line for line in (run + err).splitlines() if "WARNING" in line or "ERROR" in line]
    warned += [line for line in said[len(run):].splitlines() if "WARNING" in line]
    if warned:
        found.append(("warning", f"{label}: printed a warning\n" + "\n".join(warned[:6])))
    return found, run.encode()


def problems_of(seed, threads=None, repeat=True, hang_s=120.0, port=None, load=None, program=None):
    """Runs the program of `seed` (and, when it must repeat and `repeat`, again on one core and
    on all cores beside `load` busy processes); returns a list of Problem, each with the text."""
    program = program or make_program(seed, threads)
    port = port or f"rnd{seed}_{os.getpid()}"
    found, first = check_run("run", *run_program(program.text, port, hang_s=hang_s), hang_s=hang_s)
    if program.repeats and repeat and not found:
        allowed = sorted(os.sched_getaffinity(0))
        load = max(2, len(allowed)) if load is None else load
        for label, cores, busy in [("repeat on one core", {allowed[0]}, 0),
                                   ("repeat on all cores under load", None, load)]:
            more, again = check_run(label, *run_program(program.text, port, cores=cores, load=busy, hang_s=hang_s),
                                    hang_s=hang_s)
            found += more
            if again != first and not found:
                found.append(("non-repeat", f"{label}: printed other bytes\n--- first run\n{first.decode()}\n"
                                            f"--- this run\n{again.decode()}"))
    return [Problem(seed, kind, text) for kind, text in found]


def signature(problem):
    """What a problem is, without what differs between two runs of it: its kind and, for a
    warning, what the bench warned of; for an exception, its type and last line."""
    import re
    if problem.kind == "warning":
        said = [w for w in ("held the clock", "made no progress", "for its turn", "lagging", "ERROR")
                if w in problem.text]
        return problem.kind, tuple(said)
    if problem.kind == "exception":
        errors = re.findall(r"^(\w+(?:\.\w+)*(?:Error|Exception|Interrupt)\w*):?(.*)$", problem.text, re.M)
        if errors:
            kind, message = errors[0]
            # The system's own exceptions carry their message after the line of its source.
            thrown = re.findall(r"^thrown from [^\n]*\n\s*(.*)$", problem.text, re.M)
            if thrown and (not message.strip() or "skipping python stack" in message):
                message = thrown[0]
            return problem.kind, kind, re.sub(r"\d+(\.\d+)?(min|ms|us|s)?", "#", message.strip())[:80]
    return (problem.kind,)


def _chunks(body):
    """The statements of a program's body that a cut may drop: top-level ones, and those of the
    worker functions (a function itself stays)."""
    chunks, i = [], 0
    while i < len(body):
        line = body[i]
        j = i + 1
        while j < len(body) and (body[j].startswith(" ") or not body[j].strip()) and not line.startswith("def worker_"):
            j += 1
        if line.startswith("def worker_"):
            k = j
            while k < len(body) and (body[k].startswith("    ") or not body[k].strip()):
                m = k + 1
                while m < len(body) and (body[m].startswith("        ") or not body[m].strip()):
                    m += 1
                chunks.append((k, m))
                k = m
            j = k
        else:
            chunks.append((i, j))
        i = j
    return chunks


def cut(program, problems, hang_s=120.0, port=None, say=print):
    """Drops statements of a failing program while it still fails the same way; returns the
    shortest program found."""
    wanted = signature(problems[0])
    port = port or f"cut{program.seed}_{os.getpid()}"

    def fails(candidate):
        try:
            compile(candidate.text, "program", "exec")
        except SyntaxError:
            return False
        return any(signature(p) == wanted for p in problems_of(candidate.seed, hang_s=hang_s, port=port,
                                                               load=0, program=candidate))

    changed = True
    while changed:
        changed = False
        for start, end in reversed(_chunks(list(program.body))):
            body = list(program.body)
            shorter = program.with_body(body[:start] + body[end:])
            if shorter.body and fails(shorter):
                say(f"  cut lines {start + 1}-{end} of the body: still fails ({len(shorter.body)} lines)")
                program, changed = shorter, True
    return program
