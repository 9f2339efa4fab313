"""Random bench scripts: programs of 1 to 4 script threads making random sequences of public
calls on a gateway bench with two actuators that does not track real time.

A seed makes one program (the same text on every machine). Each program runs in a process
of its own under a hang bound; the checks are: it ends, it counts no give-up and prints no
warning, and a program with one script thread prints the same bytes on every run, on one
core or on all of them under load. A failure carries the program's text.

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

# What every program starts with. `out` prints one line at once; `clock` is the bench's.
PROLOGUE = textwrap.dedent(
    """
    import faulthandler, os, queue, signal, sys, threading
    from concurrent.futures import ThreadPoolExecutor
    import _zelk_pybind as z
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # where it hangs, for the runner
    signal.signal(signal.SIGINT, signal.default_int_handler)
    port = sys.argv[1]
    z.register_mock_device(f"{port}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_A_450:a2", track_real_time=False)
    hub = z.ZelkSerialHub(port)
    assert hub.connect()
    clock = hub.get_time_source()
    gw = z.get_mock_device(port).sim_instance
    c2 = z.ZelkClientCpp(hub, 2)
    c3 = z.ZelkClientCpp(hub, 3)
    assert c2.connect() and c3.connect()
    ghost = z.ZelkClientCpp(hub, 9)  # nobody answers on node 9
    rpm = z.revolutions_per_minute
    deg = z.degrees
    lines = threading.Lock()


    def out(*words):
        with lines:
            print(*words, flush=True)


    def now():
        return f"{clock.simulated_time().total_seconds():.6f}"


    def interrupt_after(seconds):
        t = threading.Timer(seconds, lambda: os.kill(os.getpid(), signal.SIGINT))
        t.start()
        return t


    def never_fires():
        spec = z.mc_sample_spec_t()
        spec.mode = z.SamplingMode.OnFault
        spec.num_samples = 5
        return spec


    def late(call):
        # An actuator streaming samples answers a state request or a command after them: a
        # fixed reply wait (100 ms for a state) may end first. Threads that collect on the
        # same actuator at machine-ordered times meet that now and then.
        try:
            return call()
        except z.TimeoutException:
            return None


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

    """)

EPILOGUE = textwrap.dedent(
    """
    hub.disconnect(True)
    give_ups = sum(s.lockstep_give_up_count + s.hold_give_up_count for s in [gw, *gw.mock_mc_sims])
    out("give-ups", give_ups)
    z.clear_mock_devices()
    """)

SLEEPS = [0.001, 0.005, 0.02, 0.05, 0.1]


class _Writer:
    """Builds one thread's body. `exact` says whether what it prints may depend on simulated
    time (a lone script thread before any interrupt)."""

    def __init__(self, rnd, name, client_names, exact):
        self.rnd, self.name, self.clients, self.exact = rnd, name, client_names, exact
        self.lines, self.futures = [], 0
        self.pending = []  # names of futures not taken yet
        self.streaming = {}  # future name: the client it runs on (until taken)
        self.states = set()  # futures of state pulls (a fixed reply wait)

    def emit(self, text):
        self.lines.extend(textwrap.dedent(text).strip("\n").split("\n"))

    def say(self, what, value=None):
        """The out(...) call for one step: exact programs print values and times."""
        if self.exact and value is not None:
            return f'out("{self.name}", "{what}", {value}, now())'
        return f'out("{self.name}", "{what}")'

    def client(self):
        return self.rnd.choice(self.clients)

    def quiet_client(self):
        """A client with no call of this thread's futures running on it, or None."""
        quiet = [c for c in self.clients if c not in self.streaming.values()]
        return self.rnd.choice(quiet) if quiet else None

    def guarded(self, call):
        """A call with a fixed reply wait: in a lone thread it goes to a quiet actuator and must
        succeed; among several threads another one's collection may delay the reply."""
        return call if self.exact else f"late(lambda: {call})"

    def step(self, kinds):
        r = self.rnd
        kind = r.choice(kinds)
        if kind == "take" and not self.pending:
            kind = "sleep"
        c = self.client()
        if self.exact and kind in ("pull_state", "motion", "collect", "async"):
            # A lone thread's exact times: no collection waits for another's turn on the same
            # client (which of two goes first is the machine's), and no fixed wait stands
            # behind a stream of samples.
            c = self.quiet_client()
            # Two asynchronous calls running at once act in the machine's order.
            if c is None or (kind == "async" and self.pending):
                kind = "take"
        if kind == "sleep":
            self.emit(f"clock.sleep_for({r.choice(SLEEPS)})\n{self.say('slept', '0')}")
        elif kind == "pull_state":
            value = 'f"{float(s.speed):.3f} {float(s.position):.3f}"'
            self.emit(f"s = {self.guarded(f'{c}.pull_state()')}\n{self.say('state', value)}")
        elif kind == "motion":
            command = r.choice([f"command_speed(rpm({r.choice([0, 100, 300, -200, 600])}), 0.2)",
                                f"command_position(deg({r.randrange(0, 360)}), 0.2)",
                                "release_motor(0.2)", "stop(0.2)"])
            self.emit(f"{self.guarded(f'{c}.{command}')}\n{self.say('motion', 'True')}")
        elif kind == "collect":
            n, step = r.choice([10, 50, 100, 200]), r.choice([1, 1, 2, 5])
            value = 'f"{float(got[-1].phase_current_U):.4f}"'
            self.emit(f"""
                got = {c}.collect_samples({n}, {step})
                assert len(got) == {n}, f"{{len(got)}} of {n} samples"
                {self.say('collected', value)}""")
        elif kind == "async":
            self.futures += 1
            f = f"f_{self.name}_{self.futures}"
            if r.random() < 0.5:
                n = r.choice([10, 50, 200])
                self.emit(f"{f} = ({n}, collect_async({c}, {n}))")
                self.streaming[f] = c
            else:
                self.emit(f"{f} = (None, {c}.pull_state_async())")
                self.states.add(f)
                self.streaming[f] = c  # a pull of the same client meanwhile: the machine's order
            self.pending.append(f)
        elif kind == "take":
            f = self.pending.pop(r.randrange(len(self.pending)))
            self.streaming.pop(f, None)
            if r.random() < 0.5:
                self.emit(f"""
                    if {f}[1] is not None:
                        got = {self.guarded(f'{f}[1].get()') if f in self.states else f'{f}[1].get()'}
                        assert {f}[0] is None or len(got) == {f}[0], f"{{len(got)}} of {{{f}[0]}} samples"
                    {self.say('taken', '0')}
                    del {f}""")
            else:
                self.emit(f"del {f}  # dropped: waits for its task\n{self.say('dropped', '0')}")
        elif kind == "sim_run":
            if r.random() < 0.5:
                self.emit(f"gw.run_for_time({r.choice([0.001, 0.01, 0.05])})\ngw.wait_time(0.001)\n"
                          f"{self.say('ran', '0')}")
            else:
                self.emit(f"gw.wait_time({r.choice([0.001, 0.01, 0.05])})\n{self.say('waited', '0')}")
        elif kind == "pool":
            self.emit(f"""
                with ThreadPoolExecutor(2) as pool:
                    states = list(pool.map(lambda c: late(c.pull_state), [c2, c3]))
                {self.say('pooled')}""")
        elif kind == "queue":
            speeds = [r.choice([0, 100, 200, 400]) for _ in range(r.randrange(1, 4))]
            self.emit(f"""
                orders = queue.Queue()
                def consume(c=c2):
                    while (speed := orders.get()) is not None:
                        late(lambda: c.command_speed(rpm(speed), 0.2))
                consumer = threading.Thread(target=consume)
                consumer.start()
                for speed in {speeds!r}:
                    orders.put(speed)
                    clock.sleep_for({r.choice(SLEEPS)})
                orders.put(None)
                consumer.join()
                {self.say('queued')}""")
        elif kind == "sigint":
            # A Ctrl-C in the middle of a blocking call (which call, and when, at random).
            calls = ["clock.sleep_for(1000.0)", "ghost.command_speed(rpm(1.0), 1e6)", "gw.wait_time(1000.0)"]
            quiet = self.quiet_client() if self.exact else c
            if quiet is not None:
                calls += [f"{quiet}.collect_samples(never_fires())", f"long_collection({quiet})"]
            call = r.choice(calls)
            self.emit(f"""
                timer = interrupt_after({r.choice([0.05, 0.1, 0.2, 0.3])})
                try:
                    {call}
                    out("{self.name}", "not interrupted")
                except KeyboardInterrupt:
                    out("{self.name}", "interrupted")
                except z.TimeoutException:
                    out("{self.name}", "interrupted")  # the collection's own end came first
                timer.join()""")
            # What comes after depends on when the interrupt came.
            self.exact = False
            if "wait_time" in call:
                self.emit("gw.wait_time(0.001)  # an interrupted run leaves the bench paused")

    def finish(self):
        for f in self.pending:
            self.emit(f"""
                if {f}[1] is not None:
                    {self.guarded(f'{f}[1].get()') if f in self.states else f'{f}[1].get()'}
                del {f}""")
        self.pending.clear()
        self.streaming.clear()


def make_program(seed, threads=None):
    """The program text for `seed` and its number of script threads."""
    rnd = random.Random(seed)
    count = threads if threads is not None else rnd.choice([1, 1, 2, 3, 4])
    lone = ["sleep", "pull_state", "motion", "collect", "async", "take", "take", "sim_run"]
    if count == 1:
        main = _Writer(rnd, "t0", ["c2", "c3"], exact=True)
        for _ in range(rnd.randrange(6, 14)):
            main.step(lone)
        if rnd.random() < 0.5:
            main.step(["sigint"])
            main.step(lone)
        main.finish()
        body = main.lines
    else:
        # The main thread starts the others, works, may interrupt itself, and joins them.
        workers = []
        # Runs of the simulation from one thread only: two at once refuse each other ("there
        # already is a pause condition").
        shared = [kind for kind in lone if kind != "sim_run"]
        for k in range(1, count):
            w = _Writer(rnd, f"t{k}", ["c2", "c3"], exact=False)
            for _ in range(rnd.randrange(3, 9)):
                w.step(shared)
            w.finish()
            workers.append(w)
        main = _Writer(rnd, "t0", ["c2", "c3"], exact=False)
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
            main.step(["sleep", "pull_state", "motion", "collect", "async", "take", "sim_run", "pool", "queue"]
                      if i != sigint_at else ["sigint"])
            body += main.lines
        main.lines = []
        main.finish()
        body += main.lines
        for k in range(next_k, len(workers) + 1):
            body += [f"thread_{k} = threading.Thread(target=worker_{k})", f"thread_{k}.start()"]
            started.append(k)
        body += [f"thread_{k}.join()" for k in started]
    return PROLOGUE + "\n".join(body) + "\n" + EPILOGUE, count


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


def problems_of(seed, threads=None, repeat=True, hang_s=120.0, port=None):
    """Runs the program of `seed` (and, with one script thread and `repeat`, again on one core
    and on all cores under load); returns the list of what went wrong, each with the text."""
    text, count = make_program(seed, threads)
    port = port or f"rnd{seed}_{os.getpid()}"
    found = []

    def check(label, code, out, err):
        said = out.decode(errors="replace")
        # What the devices print once the script let them go (clear_mock_devices) is theirs.
        run, _, _ = said.partition("give-ups ")
        if code is None:
            found.append(f"{label}: hung for {hang_s} s\n{err}")
        elif code != 0:
            found.append(f"{label}: exit code {code}\n{said[-2000:]}\n{err[-4000:]}")
        elif "\ngive-ups 0\n" not in "\n" + said:
            found.append(f"{label}: {said.splitlines()[-1] if said else 'no output'}\n{err[-4000:]}")
        if "WARNING" in said or "WARNING" in err or "ERROR" in run:
            found.append(f"{label}: printed a warning\n{said[-2000:]}\n{err[-4000:]}")
        return run.encode()

    first = check("run", *run_program(text, port, hang_s=hang_s))
    if count == 1 and repeat and not found:
        allowed = sorted(os.sched_getaffinity(0))
        for label, cores, load in [("repeat on one core", {allowed[0]}, 0),
                                   ("repeat on all cores under load", None, max(2, len(allowed)))]:
            again = check(label, *run_program(text, port, cores=cores, load=load, hang_s=hang_s))
            if again != first and not found:
                found.append(f"{label}: printed other bytes\n--- first run\n{first.decode()}\n--- this run\n"
                             f"{again.decode()}")
    if found:
        numbered = "\n".join(f"{i + 1:4d}  {line}" for i, line in enumerate(text.split("\n")))
        found = [f"seed {seed} ({count} script thread{'s' if count > 1 else ''}): {p}\n--- program\n{numbered}"
                 for p in found]
    return found
