"""Random bench scripts: programs of a new user's shape, in simulated time. Most have one
script thread making 15 to 40 random public calls; some have 2 to 4 threads, and some 2 or 3
that act at distinct simulated times, each on an actuator of its own. A bench is a lone
actuator on its own link or a gateway with 1 to 4 actuators of the models there are; some
programs have a second bench.

A seed makes one program (the same text on every machine). What a program does, in random
combinations: clock sleeps, and a simulation's own sleeps; motion commands with and without an
acknowledgement; state feeds, state polling, pulls and the newest state; sample collections;
asynchronous calls (in half of the programs); runs of a simulation and wait_time, also as the
script's first call; a simulation's setters and reads (an actuator's behind a gateway too);
simulations the script builds itself; disconnects (keeping auto-connect or not) and connects,
auto-connect (also as a hub's first connect), and requests while the link is down with
auto-connect on; scans; configuration pulls and pushes; fault callbacks that record, read, make
a request or raise; a heartbeat that stops for a while; reboots; firmware updates of a lone
actuator; pauses (a run for a time or for steps, mostly where no whole millisecond ends)
followed by requests, clock sleeps, a connect, another simulation's run or calls that do not
wait, then the resume and requests; environment writes on an actuator's simulation (behind a
gateway or a lone one), also beside a turning motor; text commands to the device on the link
and to an actuator, with positive and negative time-outs; thread pools, queue consumers and
Ctrl-C, from any thread. In some programs one thread lets the registry go of its benches at
any point (empties it, removes a port by its name or its whole specification, or registers the
same specification anew) while other threads sleep on the bench, futures and polling run and
auto-connect is on; the benches go on through their hubs and simulation objects, and nobody
connects them again. A program counts its give-ups, then ends in a drawn order: the registry
emptied (or its entries replaced), the hubs disconnected (keeping auto-connect or not), the
simulations, hubs, clients and the futures it left dropped with `del`; what it leaves, the
script's end does.

Each program runs in a process of its own under a hang bound, and states what it expects:
it ends; no exception escapes any thread (a worker, a pool task, a queue consumer, a
callback, a timer) but those it provokes and catches; it counts no give-up and prints no
warning. On a bench its one script thread paused, a request, a clock sleep or a connect is
refused at once ("the bench is paused"), and a run of another simulation of that bench runs
or is refused at once; a call that stalls instead (or a wait that the real-time guard ends
after 10 s) fails the program as a stall. Two classes must also print the same bytes in every
run, on one core or on all of them under load: programs of one script thread, and programs
whose threads act at distinct simulated times. A failure carries the program's text.

Used by tests/pybind/test_random_scripts.py (a few seeds) and scripts/random_scripts.py (as
many as asked)."""
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
from typing import NamedTuple

from hang_bounds import hang_bound

# Every program starts with this. `out` prints one line at once; a failure in any thread is
# recorded (with its traceback, on stderr at once) and fails the program when it ends.
PROLOGUE = textwrap.dedent(
    '''
    import atexit, faulthandler, gc, os, queue, signal, sys, threading, time, traceback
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


    class CallbackRefusal(Exception):
        """What a fault callback raises on purpose: it ends the hub's link."""


    def update_file(hub, size=300):
        """A sound update file for the device on hub's link: a 40-byte header (payload offset,
        size and CRC-32, the platform's code), then the payload."""
        import struct, tempfile, zlib
        info = hub.get_connected_app_info()
        arch = info.app_arch()
        code = next(c for c, names in {0x483: ("h725", "h723"), 0x469: ("g474",), 0x421: ("f446",)}.items()
                    if any(n in arch for n in names))
        payload = bytes((i * 11 + 3) % 256 for i in range(size))
        header = struct.pack("<10I", 0, 40, 0, size, 0, zlib.crc32(payload), 0, code, 0, 0x200)
        folder = tempfile.mkdtemp()
        atexit.register(__import__("shutil").rmtree, folder, True)
        path = os.path.join(folder, f"{info.app_type()}-9.0.0-{arch[5:]}.update")
        with open(path, "wb") as f:
            f.write(header + payload)
        return path


    def at(t, c):
        # Sleeps on clock c until its simulated time t (seconds).
        ahead = t - c.simulated_time().total_seconds()
        if ahead > 0:
            c.sleep_for(ahead)


    # What ends "at once" ends in milliseconds; a call still blocked after this many seconds of
    # wall time has stalled: the stacks go to stderr and the program ends (exit code 1).
    AT_ONCE_S = 5.0


    def refused_at_once(call):
        """A request, a clock sleep or a connect on a bench that a run left paused, by the one
        script thread: refused at once with "the bench is paused"; returns that text."""
        faulthandler.dump_traceback_later(AT_ONCE_S, exit=True)
        try:
            call()
        except RuntimeError as e:
            text = str(e)
            if "the bench is paused" not in text:
                raise
            return text[text.index("the bench is paused"):].split("\\n")[0]
        finally:
            faulthandler.cancel_dump_traceback_later()
        raise AssertionError("a call on a paused bench went through")


    def ran_or_refused(call):
        """A run of another simulation of a paused bench: it runs, or it is refused at once with
        "the bench is paused"; never a hang."""
        faulthandler.dump_traceback_later(3 * AT_ONCE_S, exit=True)
        try:
            call()
            return "ran"
        except RuntimeError as e:
            if "the bench is paused" not in str(e):
                raise
            return "refused"
        finally:
            faulthandler.cancel_dump_traceback_later()


    def last_line(e):
        # The system's own exceptions carry their message after the line of their source.
        return [line for line in str(e).split("\\n") if line.strip()][-1].strip()


    def while_down(call):
        """A request while the link is down and auto-connect is on: answered once it connects
        again, or its wait ends first (a time-out), or it meets the closed link."""
        try:
            return call()
        except z.TimeoutException as e:
            return last_line(e)
        except RuntimeError as e:
            if not any(t in str(e) for t in LINK_TEXTS):
                raise
            return last_line(e)


    def shown(lines):
        # A text command's reply lines on one line (or "refused": no reply in its time-out).
        if isinstance(lines, str):
            return lines
        return f"{len(lines)} lines: " + " | ".join(line.strip().replace("\\n", " / ") for line in lines)

    ''')

class Program(NamedTuple):
    seed: int
    text: str
    threads: int
    repeats: str  # "" or the class that must print the same bytes in every run
    kinds: frozenset
    body: tuple = ()  # the set-up and the steps (what a cut may shorten)
    end: str = ""  # how it lets its benches go (after the give-ups line)

    def with_body(self, body):
        head = self.text[:len(self.text) - len("\n".join(self.body)) - 1 - len(self.end)]
        return self._replace(text=head + "\n".join(body) + "\n" + self.end, body=tuple(body))


# Actuator models of a mock port (any may stand at any node of a gateway).
MODELS = ("ZELK_A_125", "ZELK_B_125", "ZELK_B_250", "ZELK_A_450", "PROTO_G4")


class _Bench:
    """One mock port of a program: a lone actuator on its own link (its client takes no node
    id), or a gateway with 1 to 4 actuators on CAN nodes 2, 3, ...; the second bench of a
    program has the port `{port}b` and names of its own."""

    def __init__(self, models, solo, second=False):
        self.second = second
        s = "_b" if second else ""
        self.port = 'f"{port}b"' if second else "port"
        self.hub, self.clock = "hub" + s, "clock" + s
        self.gateway = None if solo else "gw" + s
        letter, client = ("b", "d") if second else ("a", "c")
        self.actuators = [f"{letter}{i + 1}" for i in range(len(models))]
        self.models = dict(zip(self.actuators, models))
        self.node = {a: None if solo else i + 2 for i, a in enumerate(self.actuators)}
        self.client_of = {a: f"{client}{1 if solo else i + 2}" for i, a in enumerate(self.actuators)}

    @property
    def sims(self):
        return ([self.gateway] if self.gateway else []) + self.actuators

    @property
    def spec(self):
        """The whole mock port specification, as an f-string."""
        entries = ([f"ZELK_GW:{self.gateway}"] if self.gateway else []) + [f"{m}:{a}" for a, m in self.models.items()]
        port = "{port}b" if self.second else "{port}"
        return f'f"{port}={"+".join(entries)}"'

    def register(self):
        return [f"z.register_mock_device({self.spec}, track_real_time=False)"]

    def find_sims(self):
        if self.gateway is None:
            return [f"{self.actuators[0]} = z.get_mock_actuator({self.port})"]
        names = ", ".join(self.actuators) + ("," if len(self.actuators) == 1 else "")
        return [f"{self.gateway} = z.get_mock_device({self.port}).sim_instance",
                f"{names} = {self.gateway}.mock_mc_sims"]

    def make_hub(self):
        return f"{self.hub} = z.ZelkSerialHub({self.port})"

    def connect(self, hub_made=False, auto=None, name="t0"):
        """The statements that connect the hub (by auto-connect, with that period, when `auto`)
        and its clients."""
        clients = [self.client_of[a] for a in self.actuators]
        lines = [] if hub_made else [self.make_hub()]
        if auto is None:
            lines += [f"assert {self.hub}.connect()", f"{self.clock} = {self.hub}.get_time_source()"]
        else:
            lines += [f"{self.hub}.set_auto_connect(True, {auto})  # its first connect",
                      f"assert {self.hub}.wait_until_connected(0.01, 5.0)",
                      f"{self.clock} = {self.hub}.get_time_source()",
                      f'out("{name}", "auto-connected", now({self.clock}))']
        for a in self.actuators:
            node = "" if self.node[a] is None else f", {self.node[a]}"
            lines.append(f"{self.client_of[a]} = z.ZelkClientCpp({self.hub}{node})")
        lines.append(f"assert {' and '.join(c + '.connect()' for c in clients)}")
        if self.gateway and not self.second:
            lines.append("ghost = z.ZelkClientCpp(hub, 9)  # nobody answers on node 9")
        lines += [f"hubs.append({self.hub})", f"sims += [{', '.join(self.sims)}]"]
        return lines


class _World:
    """What a program's threads share: benches, clients, simulations, and what the program
    does to them as a whole."""

    def __init__(self, rnd, avoid=(), benches=None, actuators=None, seed=None):
        self.rnd = rnd
        self.avoid = set(avoid)
        if benches is None:
            # A new user's bench: one actuator on its own link now and then, else a gateway
            # with 1 to 4 (at least `actuators`) of the models; sometimes a second bench.
            low = actuators or 1
            solo = low == 1 and rnd.random() < 0.3
            models = [rnd.choice(MODELS) for _ in range(1 if solo else rnd.randrange(low, 5))]
            benches = [_Bench(models, solo)]
            if actuators is None and rnd.random() < 0.3:
                solo = rnd.random() < 0.5
                benches.append(_Bench([rnd.choice(MODELS) for _ in range(1 if solo else rnd.randrange(1, 3))], solo,
                                      second=True))
        self.benches = benches
        self.two = len(benches) == 2
        self.hubs = [b.hub for b in benches]
        self.actuators = [a for b in benches for a in b.actuators]
        self.sims = [s for b in benches for s in b.sims]
        self.client_of = {a: b.client_of[a] for b in benches for a in b.actuators}
        self.clients = [self.client_of[a] for a in self.actuators]
        self.bench_of = {name: b for b in benches for name in [b.hub, b.clock] + b.sims + list(b.client_of.values())}
        self.clock_of = {name: b.clock for name, b in self.bench_of.items()}
        self.main_sim = benches[0].sims[0]  # the gateway, or the lone actuator
        self.link_drops = False  # some thread disconnects a hub: the others' calls may meet it
        self.pauses = False  # some thread of several leaves a bench paused for a while
        self.auto = set()  # hubs with auto-connect on, as a lone thread wrote it
        self.polling = set()  # hubs that poll their clients' states
        self.callbacks = 0
        # Clients whose actuator may fault on the heartbeat (a simulation's setter ran its motor,
        # or the hub's heartbeat stopped a while, or the device rebooted): a motion command may
        # go unanswered.
        self.heartbeat_faults = set()
        self.kinds = set()
        self.late_second = self.two and rnd.random() < 0.3 and "late_second" not in self.avoid
        # A run or wait_time of a simulation as the script's first call, before it connects.
        self.first_run = None
        if "first_run" not in self.avoid and rnd.random() < 0.15:
            self.first_run = rnd.choice(benches[0].sims)
        # Hubs whose first connect is auto-connect's, and its period. Drawn from a stream of its
        # own: the rest of the program is the seed's as it was.
        self.first_auto = {}
        if seed is not None and "auto_first_connect" not in self.avoid:
            side = random.Random(f"auto-connect as the first connect, seed {seed}")
            for b in benches:
                if side.random() < 0.2:
                    self.first_auto[b.hub] = side.choice([0.05, 0.075, 0.2])
        # What the program lets go of in its body, and how it ends: drawn from a stream of its
        # own as well.
        self.side = random.Random(f"a bench's end, seed {seed}") if seed is not None else None
        self.registered = list(benches)  # benches whose port the registry holds, as the program goes
        self.gone = set()  # hubs whose registry entry the thread that lets go let go so far
        self.leaving = set()  # hubs whose entry goes at some point (what the other threads know)
        self.letting_go = {}  # the one thread that lets go: [(where among its steps, form, bench)]
        if self.two:
            self.kinds.add("two_benches")
        if benches[0].gateway is None:
            self.kinds.add("solo")
        if len(benches[0].actuators) > 2:
            self.kinds.add("many_actuators")

    def plan_letting_go(self, names):
        """Whether one of the threads `names` lets its benches' registry entries go in its body,
        where, and how: the registry emptied, an entry removed (by its port name or its whole
        specification) or replaced by a new device of the same name. The running bench lives
        on through its hub and the program's simulation objects; a connect on it afterwards
        would find another device or none, so no thread connects a hub whose entry may be gone."""
        side = self.side
        if side is None or "registry" in self.avoid or side.random() < 0.6:
            return
        registered, steps = list(self.benches), []
        for where in sorted(side.random() for _ in range(side.choice([1, 1, 2]))):
            form = side.choice(["clear", "clear", "unregister", "anew"] if registered else ["clear", "anew"])
            bench = side.choice(registered if form == "unregister" else self.benches)
            if form == "clear":
                registered = []
                self.leaving |= set(self.hubs)
            else:
                registered = [b for b in registered if b is not bench] + ([bench] if form == "anew" else [])
                self.leaving.add(bench.hub)
            steps.append((where, form, bench))
        self.letting_go = {side.choice(names): steps}

    def end(self, main=None):
        """How the program ends, after it counted the give-ups: it empties the registry, has
        its hubs disconnect (keeping auto-connect or not) and drops what it holds (the
        simulations, the hubs and clients, the futures it left) with `del`, in a drawn order;
        what it leaves, the script's end does (the module's exit hook empties the registry)."""
        side = self.side
        if side is None or "ends" in self.avoid:
            return EPILOGUE
        ops = side.sample(["registry", "disconnect", "drop_sims", "drop_hubs"], 4)
        if ops.index("drop_hubs") < ops.index("disconnect"):
            ops.remove("disconnect")  # a hub disconnects as it ends
        ops = ops[:side.randrange(len(ops) + 1)]
        lines = [GIVE_UPS]
        futures = list(main.pending) if main else []
        if futures:
            self.kinds.add("end_futures")
        for op in ops:
            if op == "registry":
                if not [o for o in ops[:ops.index(op)] if o in ("disconnect", "drop_hubs")]:
                    self.kinds.add("end_registry_first")
                form = side.choice(["clear", "clear", "unregister", "anew"])
                if form == "unregister" and self.registered:
                    lines += [f"z.unregister_mock_device({b.spec if side.random() < 0.5 else b.port})"
                              for b in self.registered]
                elif form == "anew":
                    lines += [l for b in self.benches for l in b.register()]
                else:
                    lines.append("z.clear_mock_devices()")
            elif op == "disconnect":
                keep = side.random() < 0.5
                if keep:
                    self.kinds.add("end_disconnect_false")
                lines += ["for h in hubs:", f"    h.disconnect({not keep})"]
            else:
                self.kinds.add("end_drop")
                if op == "drop_sims":
                    names = [b.clock for b in self.benches] + self.sims + (main.own_sims if main else []) + ["sims"]
                else:
                    names = (self.clients + (["ghost"] if self.benches[0].gateway else []) + self.hubs + ["hubs"]
                             + futures)
                side.shuffle(names)
                lines += [f"del {', '.join(names)}", "gc.collect()"]
        if "disconnect" not in ops and "drop_hubs" not in ops:
            self.kinds.add("end_at_exit")  # its hubs still connected
        return "\n".join(lines) + "\n"

    def setup(self, name="t0"):
        """The statements that register, run first (maybe) and connect the benches."""
        first, *rest = self.benches
        lines = first.register() + ([] if self.late_second else [l for b in rest for l in b.register()])
        lines += [l for b in self.benches for l in (b.find_sims() if b is first or not self.late_second else [])]
        hub_made = False
        if self.first_run:
            self.kinds.add("first_run")
            sim = self.first_run
            d = self.rnd.choice([0.001, 0.01, 0.05])
            form = self.rnd.choice(["wait", "run", "run_connect"])
            if form == "run_connect" and "paused_connect" in self.avoid:
                form = "run"
            if form == "wait":
                lines.append(f"{sim}.wait_time({d})  # the script's first call: a run")
            else:
                lines.append(f"{sim}.run_for_time({d})  # the script's first call: a run, which pauses it")
                if form == "run_connect":
                    # A connect on the bench the run left paused: refused at once.
                    self.kinds.add("paused_connect")
                    hub_made = True
                    lines += [first.make_hub(),
                              f'out("{name}", "connect", refused_at_once({first.hub}.connect), now({sim}))']
                lines.append(f"{sim}.wait_time({self.rnd.choice([0.001, 0.0021])})")
            lines.append(f'out("{name}", "first run", now({sim}))')
        connects = {b.hub: self.first_auto.get(b.hub) for b in self.benches}
        if hub_made:
            connects[first.hub] = None  # refused on the paused bench, then connected by the script
        for hub, period in connects.items():
            if period is not None:
                self.kinds.add("auto_first_connect")
                self.auto.add(hub)
        lines += first.connect(hub_made, connects[first.hub], name)
        for b in rest:
            lines += (b.register() + b.find_sims() if self.late_second else []) + b.connect(auto=connects[b.hub],
                                                                                           name=name)
        return lines


class _Writer:
    """Builds one thread's body. `exact` says whether what it prints may depend on simulated
    time (a lone script thread, until something makes its times the machine's)."""

    def __init__(self, world, name, exact, own=None, alone=False):
        self.w, self.rnd, self.name, self.exact = world, world.rnd, name, exact
        self.alone = alone  # the program's one script thread: a paused bench is its own doing
        self.lines, self.futures = [], 0
        self.pending = []  # names of futures not taken yet
        self.streaming = {}  # future name: the client it runs on (until taken)
        self.states = set()  # futures of state pulls (a fixed reply wait)
        self.quiet = False  # inside a block a Ctrl-C may cut: print nothing
        self.own = own  # the one actuator this thread acts on (threads at distinct times)
        self.own_sims = []  # simulations this thread built itself

    def emit(self, text):
        self.lines.extend(textwrap.dedent(text).strip("\n").split("\n"))

    def say(self, what, value=None, clock="clock"):
        """The out(...) call for one step: exact threads print values and times."""
        if self.quiet:
            return "pass"
        if self.exact and value is not None:
            return f'out("{self.name}", "{what}", {value}, now({clock}))'
        return f'out("{self.name}", "{what}")'

    def actuator(self):
        return self.own or self.rnd.choice(self.w.actuators)

    def gone(self):
        """Hubs whose registry entry may be gone when this thread acts."""
        return self.w.gone if self.name in self.w.letting_go else self.w.leaving

    def let_go_at(self, i, steps):
        """The registry steps this thread's plan puts before its step i of `steps` (after the
        last when i == steps)."""
        for where, form, bench in self.w.letting_go.get(self.name, []):
            if min(int(where * (steps + 1)), steps) == i:
                self._let_go(form, bench)

    def _let_go(self, form, bench):
        # The registry lets the bench go while the hub and the simulations hold it; threads
        # may sleep on it, futures and polling run, auto-connect be on.
        w = self.w
        w.kinds.add(f"registry_{form}")
        if self.name != "t0":
            w.kinds.add("registry_in_thread")
        if form == "clear":
            self.emit("z.clear_mock_devices()  # the benches go on through their hubs and simulations")
            w.registered = []
            w.gone |= set(w.hubs)
        elif form == "unregister":
            self.emit(f"z.unregister_mock_device({bench.spec if w.side.random() < 0.5 else bench.port})")
            w.registered = [b for b in w.registered if b is not bench]
            w.gone.add(bench.hub)
        else:
            self.emit(f"{bench.register()[0]}  # a new device: the hub stays on the one it has")
            w.registered = [b for b in w.registered if b is not bench] + [bench]
            w.gone.add(bench.hub)
        self.emit(self.say("let go", "0", bench.clock))

    def client(self):
        return self.w.client_of[self.own] if self.own else self.rnd.choice(self.w.clients)

    def quiet_client(self):
        """A client with no call of this thread's futures running on it, or None."""
        quiet = [c for c in ([self.client()] if self.own else self.w.clients) if c not in self.streaming.values()]
        return self.rnd.choice(quiet) if quiet else None

    def hub(self):
        return self.w.bench_of[self.client()].hub if self.own else self.rnd.choice(self.w.hubs)

    def guarded(self, call):
        """A call with a fixed reply wait: in a lone thread it goes to a quiet actuator and must
        succeed; among several threads another one's collection may delay the reply, and
        another one's disconnect cut it."""
        return call if self.exact else f"late(lambda: {call})"

    def step(self, kinds):
        r = self.rnd
        kind = r.choice(kinds)
        if kind in self.w.avoid or (kind in RECONNECTS and self.gone()):
            kind = "sleep"
        if kind == "take" and not self.pending:
            kind = "sleep"
        if kind == "scan" and not any(b.gateway for b in self.w.benches):
            kind = "latest"
        if kind == "update" and all(b.gateway for b in self.w.benches):
            kind = "latest"  # an update goes to a lone actuator
        c = self.client()
        if self.exact and kind in ("pull_state", "motion", "collect", "async", "conf", "callback", "feed", "pause",
                                   "text", "down_request", "env_write"):
            # A lone thread's exact times: no collection waits for another's turn on the same
            # client (which of two goes first is the machine's), and no fixed wait stands
            # behind a stream of samples.
            c = self.quiet_client()
            # Two asynchronous calls running at once act in the machine's order.
            if c is None or (kind == "async" and self.pending):
                kind = "take"
        if self.pending and kind in ("reconnect", "auto_connect", "scan", "reboot", "update", "callback", "polling",
                                     "pause", "down_request"):
            self.finish()  # a thread's futures end before it cuts the link, scans or reboots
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
        # With an acknowledgement (a wait of 0.2 s at most) or without (0: sent, not waited for).
        r = self.rnd
        ack = r.choice([0.2, 0.2, 0])
        command = r.choice([f"command_speed(rpm({r.choice([0, 100, 300, -200, 600])}), {ack})",
                            f"command_position(deg({r.randrange(0, 360)}), {ack})",
                            f"command_current(z.amperes({r.choice([0.1, 0.3])}), {ack})",
                            f"release_motor({ack})", f"stop({ack})"])
        if self.exact and c in self.w.heartbeat_faults and ack:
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
        sim = self.own or r.choice(self.w.sims)
        if "actuator_run" in self.w.avoid:
            sim = self.w.main_sim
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
        a = self.actuator()
        clock = self.w.clock_of[a]
        form = r.choice(["sleep", "sim_sleep", "setter", "setter", "read", "read", "read"])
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
                self.w.heartbeat_faults.add(self.w.client_of[a])  # its motor runs with no heartbeat of the host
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

    def no_heartbeat(self, hub):
        """Its link drops a while: its actuators hear no heartbeat meanwhile, and one that was
        commanded may stop with the fault Heartbeat."""
        self.w.link_drops = True
        self.w.heartbeat_faults.update(self.w.bench_of[hub].client_of.values())

    def _reconnect(self, c):
        r = self.rnd
        hub = self.hub()
        keep_auto = r.random() < 0.5
        self.no_heartbeat(hub)
        if not self.exact:
            self.emit(f"""
                {hub}.disconnect({not keep_auto})
                late({hub}.connect)
                {self.say('reconnected')}""")
            return
        if keep_auto and hub in self.w.auto:
            # Auto-connect is on: it connects again (on the bench's clock), and the script
            # waits for it.
            again = f"assert {hub}.wait_until_connected(0.01, 5.0)"
        else:
            again = f"assert {hub}.connect()"
            if keep_auto is False:
                self.w.auto.discard(hub)
        if not keep_auto:
            self.w.polling.discard(hub)
        self.emit(f"""
            {hub}.disconnect({not keep_auto})
            {again}
            {self.say('reconnected', '0', self.w.clock_of[hub])}""")

    def _auto_connect(self, c):
        r = self.rnd
        hub = self.hub()
        self.no_heartbeat(hub)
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
            {self.say('auto-connected', '0', self.w.clock_of[hub])}""")

    def _scan(self, c):
        r = self.rnd
        bench = r.choice([b for b in self.w.benches if b.gateway])
        hub, nodes = bench.hub, [bench.node[a] for a in bench.actuators]
        version, name = r.random() < 0.5, r.random() < 0.5
        if self.exact:
            self.emit(f"""
                nodes = {hub}.scan_zelk_can({version}, {name})
                assert sorted(ord(n.id) for n in nodes) == {nodes}, [n.id for n in nodes]
                {self.say('scanned', '" ".join(sorted(n.name for n in nodes))' if name else '0', bench.clock)}""")
        else:
            self.emit(f"""
                nodes = late(lambda: {hub}.scan_zelk_can({version}, {name}))
                {self.say('scanned')}""")

    def _conf(self, c):
        # Gains within a quarter of the model's own stay sound.
        r = self.rnd
        factor, store = r.choice([0.8, 0.9, 1.1, 1.25]), r.random() < 0.3
        if self.exact:
            self.emit(f"""
                conf = {c}.pull_configuration()
                conf.speed_kp = round(conf.speed_kp * {factor}, 5)
                assert {c}.push_configuration(conf, store_it={store})
                {self.say('configured', f'f"{{{c}.pull_configuration().speed_kp:.5f}}"', self.w.clock_of[c])}""")
        else:
            self.emit(f"""
                conf = late({c}.pull_configuration)
                if conf is not None:
                    conf.speed_kp = round(conf.speed_kp * {factor}, 5)
                    assert late(lambda: {c}.push_configuration(conf, store_it={store})) is not False
                {self.say('configured')}""")

    def _feed(self, c):
        hz = self.rnd.choice([0, 10, 50, 200])
        self.emit(f"""
            assert {self.guarded(f'{c}.configure_state_feed(z.hertz({hz}))')} is not False
            {self.say('feed', '0', self.w.clock_of[c])}""")

    def _latest(self, c):
        # The newest state a feed, a poll or a pull brought, without device traffic.
        self.emit(f"""
            s = {c}.get_latest_state()
            {self.say('latest', 'f"{s.timestamp} {float(s.speed):.3f}"', self.w.clock_of[c])}""")

    def _pause(self, c):
        # A run that leaves c's bench paused, mostly where no whole millisecond ends; then what
        # a script does there: requests, a clock sleep or a connect (refused at once), another
        # simulation's run, calls that do not wait; the resume (wait_time), and requests.
        r = self.rnd
        bench = self.w.bench_of[c]
        hub, clock = bench.hub, bench.clock
        sim = self.own or r.choice(bench.sims)
        if "actuator_run" in self.w.avoid:
            sim = bench.sims[0]
        if not self.alone:
            self.w.pauses = True  # between the run and the resume, the others find it paused
        self.emit(self.guarded(f"{clock}.sleep_for({r.choice(ODD_SLEEPS + [0.001])})"))
        if r.random() < 0.4 and "paused_by_steps" not in self.w.avoid:
            self.w.kinds.add("paused_by_steps")
            run = f"{sim}.run_for_steps({r.choice(RUN_STEPS)})"
        else:
            run = f"{sim}.run_for_time({r.choice(ODD_RUNS)})"
        before, inside, last = [], [f"{run}  # leaves the bench paused"], []
        if not self.alone:
            inside.append(f"late(lambda: {r.choice([f'{c}.pull_state()', f'{clock}.sleep_for(0.01)'])})")
        else:
            connect = r.random() < 0.25 and "paused_connect" not in self.w.avoid and hub not in self.gone()
            if connect:
                self.w.kinds.add("paused_connect")
                keep_auto = r.random() < 0.5
                self.no_heartbeat(hub)
                (before if r.random() < 0.5 else inside).append(f"{hub}.disconnect({not keep_auto})")
                inside.append(f'out("{self.name}", "connect", refused_at_once({hub}.connect), now({clock}))')
            others = [s for s in bench.sims if s != sim and "actuator_run" not in self.w.avoid]
            elsewhere = [s for b in self.w.benches if b is not bench for s in b.sims] + self.own_sims
            if "paused_other_run" in self.w.avoid:
                others, elsewhere = [], []
            if not connect and r.random() < 0.4:
                # Polling set up while the bench stands, to run from the resume.
                self.w.polling.add(hub)
                inside.append(f"{hub}.activate_state_polling({r.choice([0.01, 0.02])})")
            for _ in range(r.randrange(1, 4)):
                what = r.choice(["request", "request", "sleep", "other_run", "quiet"])
                if what == "request" and not connect:
                    request = r.choice([f"lambda: {c}.pull_state()", f"{c}.pull_configuration",
                                        f"lambda: {c}.command_speed(rpm({r.choice([100, -200])}), 0.1)",
                                        f"lambda: {c}.stop(0.1)", f"lambda: {c}.collect_samples(20, 1)",
                                        f"lambda: {c}.configure_state_feed(z.hertz(50))",
                                        f"lambda: {c}.send_ascii_command('echo hello', 0.5)"]
                                       + ([f"{hub}.scan_zelk_can"] if bench.gateway else []))
                    if "command_speed" in request:
                        # Its bytes may reach the actuator after the resume: a motor that runs.
                        self.w.heartbeat_faults.add(c)
                    inside.append(f'out("{self.name}", "refused", refused_at_once({request}), now({clock}))')
                elif what in ("sleep", "request"):
                    on = clock if "actuator_sleep" in self.w.avoid else r.choice([clock, r.choice(bench.actuators)])
                    inside.append(f'out("{self.name}", "refused", refused_at_once(lambda: {on}.sleep_for('
                                  f'{r.choice([0.01, 0.0015])})), now({clock}))')
                elif what == "other_run" and (others or elsewhere):
                    self.w.kinds.add("paused_other_run")
                    other = r.choice(others + elsewhere)
                    d = r.choice([0, 0.0037, 0.01])
                    if other in others:
                        # Another simulation of the paused bench: it runs, or it is refused at once;
                        # last, as a run may take the bench out of its pause.
                        last.append(f'out("{self.name}", "other run", ran_or_refused(lambda: {other}.wait_time({d})))')
                    else:
                        # Read on its bench's clock: an actuator may run ahead of where the script stands.
                        inside.append(f"{other}.wait_time({d})")
                        inside.append(self.say("other bench ran", "0", self.w.clock_of.get(other, other)))
                elif not connect:
                    quiet = r.choice(["polling", "env", "latest"])
                    if quiet == "polling":
                        self.w.polling.add(hub)
                        inside.append(f"{hub}.activate_state_polling({r.choice([0.01, 0.02])})")
                    elif quiet == "env":
                        a = r.choice(bench.actuators)
                        member, value = r.choice(ENV_WRITES)
                        inside.append(f"{a}.env_inputs.{member} = {value}")
                    else:
                        inside += [f"s = {c}.get_latest_state()",
                                   self.say("latest", 'f"{s.timestamp} {float(s.speed):.3f}"', clock)]
            if not connect and len(self.w.benches) > 1 and r.random() < 0.3:
                # The other bench goes on as ever.
                other_client = r.choice([self.w.client_of[a] for b in self.w.benches if b is not bench
                                         for a in b.actuators])
                inside += [f"s = {other_client}.pull_state()",
                           self.say("other bench state", 'f"{float(s.speed):.3f}"', self.w.clock_of[other_client])]
        inside += last + [f"{sim}.wait_time({r.choice(RESUMES)})  # resumes it"]
        self.lines += before + ["with runs:"] + ["    " + line for line in inside]
        self.emit(self.say("resumed", "0", clock))
        if self.alone and connect:
            if keep_auto and hub in self.w.auto:
                self.emit(f"assert {hub}.wait_until_connected(0.01, 5.0)")
            else:
                self.emit(f"assert {hub}.connect()")
                if not keep_auto:
                    self.w.auto.discard(hub)
            if not keep_auto:
                self.w.polling.discard(hub)
        # Requests right after the resume.
        for _ in range(r.randrange(1, 3)):
            getattr(self, "_" + r.choice(["pull_state", "pull_state", "motion", "collect", "conf"]))(c)

    def _env_write(self, c):
        # A new load, supply or temperature on an actuator's simulation (behind a gateway, or a
        # lone one), mostly where no whole millisecond ends; the states that follow show it.
        r = self.rnd
        if self.exact and r.random() < 0.4:
            self._load_test(c)
            return
        behind = [a for a in self.w.actuators if self.w.bench_of[a].gateway]
        a = self.own or (r.choice(behind) if behind and r.random() < 0.8 else r.choice(self.w.actuators))
        if self.w.bench_of[a].gateway:
            self.w.kinds.add("env_behind_gateway")
        clock = self.w.clock_of[a]
        member, value = r.choice(ENV_WRITES)
        if r.random() < 0.6:
            self.emit(self.guarded(f"{clock}.sleep_for({r.choice(ODD_SLEEPS)})"))
        self.emit(f"{a}.env_inputs.{member} = {value}\n"
                  + self.say("env", f'f"{{float({a}.env_inputs.{member}):.4f}}"', clock))
        if r.random() < 0.5:
            # A little later: the newest state the feed or a poll brought, and the link's counts.
            hub = self.w.bench_of[a].hub
            self.emit(f"""
                {self.guarded(f"{clock}.sleep_for({r.choice([0.02, 0.0137, 0.05])})")}
                s, counts = {self.w.client_of[a]}.get_latest_state(), {hub}.get_rx_tx_stats()
                {self.say('after env', 'f"{s.timestamp} {float(s.speed):.3f} {counts.num_rx_packets} '
                          '{counts.num_tx_packets}"', clock)}""")

    def _load_test(self, c):
        # The motor of c's actuator turns, its feed reports, and the load on its shaft changes a
        # few times; the speed after each change.
        r = self.rnd
        a = next(a for a, client in self.w.client_of.items() if client == c)
        if self.w.bench_of[a].gateway:
            self.w.kinds.add("env_behind_gateway")
        clock = self.w.clock_of[a]
        command = f"{c}.command_speed(rpm({r.choice([-600, 300, 450])}), 0.1)"
        self.emit(f"""
            assert {c}.configure_state_feed(z.hertz({r.choice([200, 1000])}))
            m = {f'refusable(lambda: {command})' if c in self.w.heartbeat_faults else command}""")
        # Within a slot of its own, a thread's test ends well before the slot does.
        lead, gap = r.choice([0.0137, 0.0055, 0.0015] if self.own else ODD_SLEEPS), r.choice([0.02, 0.0137, 0.01])
        loads = [r.choice([0.0, 0.01, 0.02, -0.01]) for _ in range(r.randrange(2, 3 if self.own else 5))]
        self.emit(f"""
            for load in {loads!r}:
                {clock}.sleep_for({lead})
                {a}.env_inputs.external_load = z.newton_meters(load)
                {clock}.sleep_for({gap})
                {self.say('loaded', 'f"{float(load):.3f} {float(' + c + '.get_latest_state().speed):.4f}"', clock)}""")

    def _text(self, c):
        # A text command to the device on the link (the gateway, or the lone actuator) or to an
        # actuator: a positive time-out raises when no reply comes, a negative one collects what
        # comes for that long.
        r = self.rnd
        bench = self.w.bench_of[c]
        timeout = r.choice([0.5, 0.2, 1.0, -0.2, -0.5])
        if not self.own and r.random() < 0.35 and "text_on_hub" not in self.w.avoid:
            self.w.kinds.add("text_on_hub")
            target, texts = bench.hub, GATEWAY_TEXTS if bench.gateway else ACTUATOR_TEXTS
        elif not self.own and bench.gateway and not bench.second and r.random() < 0.1:
            target, texts = "ghost", ["echo hello"]
        else:
            target, texts = c, ACTUATOR_TEXTS
        call = f'{target}.send_ascii_command("{r.choice(texts)}", {timeout})'
        if self.exact:
            self.emit(f"reply = refusable(lambda: {call})\n{self.say('text', 'shown(reply)', bench.clock)}")
        else:
            self.emit(f"reply = late(lambda: {call})\n{self.say('text')}")

    def _down_request(self, c):
        # Auto-connect on and the link dropped: a request meanwhile is answered once the link is
        # back, or its wait ends first, or it meets the closed link; then the script waits for
        # the link.
        r = self.rnd
        bench = self.w.bench_of[c]
        hub, clock = bench.hub, bench.clock
        self.no_heartbeat(hub)
        if hub not in self.w.auto or r.random() < 0.3:
            self.emit(f"{hub}.set_auto_connect(True, {r.choice([0.075, 0.05, 0.2])})")
        self.w.auto.add(hub)
        self.emit(self.guarded(f"{clock}.sleep_for({r.choice(ODD_SLEEPS + [0.02])})"))
        self.emit(f"{hub}.disconnect(False)")
        gap = r.choice([None, clock, r.choice(bench.actuators)])
        if gap == clock or (gap and "actuator_sleep" not in self.w.avoid):
            self.emit(self.guarded(f"{gap}.sleep_for({r.choice([0.001, 0.0003])})"))
        request, value = r.choice([
            (f"{c}.pull_state()", 'got if isinstance(got, str) else f"{float(got.speed):.3f}"'),
            (f"{c}.pull_configuration()", 'got if isinstance(got, str) else f"{got.speed_kp:.5f}"'),
            (f"{c}.command_speed(rpm(100), 0.2)", "got")])
        if self.exact:
            self.emit(f"""
                got = while_down(lambda: {request})
                {self.say('while down', value, clock)}
                assert {hub}.wait_until_connected(0.01, 5.0)
                {self.say('connected again', '0', clock)}""")
        else:
            self.emit(f"""
                late(lambda: {request})
                late(lambda: {hub}.wait_until_connected(0.01, 5.0))
                {self.say('while down')}""")

    def _polling(self, c):
        hub = self.hub()
        if hub in self.w.polling and self.rnd.random() < 0.4:
            self.w.polling.discard(hub)
            self.emit(f"{hub}.deactivate_state_polling()\n{self.say('polling off', '0', self.w.clock_of[hub])}")
            return
        self.w.polling.add(hub)
        period = self.rnd.choice([0.01, 0.02, 0.05])
        self.emit(f"{hub}.activate_state_polling({period})\n{self.say('polling', '0', self.w.clock_of[hub])}")

    def _callback(self, c):
        r = self.rnd
        self.w.callbacks += 1
        k = self.w.callbacks
        choices = ["count", "reads", "raise"] + ([] if "callback_request" in self.w.avoid else ["request"])
        body = r.choice(choices) if self.exact else r.choice([b for b in choices if b != "raise"])
        if body == "raise" and self.gone():
            body = "count"  # its connect after the error would find another device or none
        lines = [f"def on_fault_{k}(fault, c={c}):", "    faults_seen.append(fault)"]
        hz = r.choice([10, 50, 200])
        clock = self.w.clock_of[c]
        if body == "raise":
            # Its error ends the hub's link and comes back from the next call that meets it.
            hub = self.w.bench_of[c].hub
            self.no_heartbeat(hub)
            self.lines += lines + [f"    if {k} not in asked:", f"        asked.add({k})",
                                   "        raise CallbackRefusal(fault.name)"]
            # Auto-connect's connect would send first and take the error (its version request
            # is the next sender), and a connect that succeeds drops it. A hub whose first
            # connect is auto-connect's counts too: the set-up is drawn after the body.
            if hub in self.w.auto or hub in self.w.first_auto:
                self.w.auto.discard(hub)
                self.emit(f"{hub}.set_auto_connect(False, 1.5)")
            if hub in self.w.polling:
                # A client takes no state of the feed while its hub polls states, so the callback
                # would never run (the closed link ends the polling anyway).
                self.w.polling.discard(hub)
                self.emit(f"{hub}.deactivate_state_polling()")
            self.emit(f"""
                try:
                    {c}.set_on_fault_callback(on_fault_{k})
                    assert {c}.configure_state_feed(z.hertz({hz}))
                    for _ in range(500):
                        if not {hub}.is_connected():
                            break
                        {clock}.sleep_for(0.01)
                    else:
                        raise AssertionError("the callback's error did not end the link in 5 s")
                    {c}.pull_state()
                    raise AssertionError("the callback's error did not come back")
                except (CallbackRefusal, RuntimeError) as e:  # its error, or the link it ended under a call
                    assert isinstance(e, CallbackRefusal) or "connection was lost" in str(e), e
                    refusal = type(e).__name__
                {c}.set_on_fault_callback(None)
                try:
                    assert {hub}.connect()
                except CallbackRefusal:  # the error comes once, from the call after the one that met the lost link
                    assert {hub}.connect()
                {self.say('callback raised', 'refusal', clock)}""")
            return
        if body == "reads":
            lines.append("    c.get_current_fault(), c.get_latest_state(), c.is_in_fault_state(), c.get_latest_fault()")
        elif body == "request":
            # Once: the callback runs with every state the feed sends.
            calls = ["c.pull_state()", "c.stop(0.2)", "c.release_motor(0.2)", "c.pull_configuration()"]
            if "async" in self.w.kinds:
                calls.append("c.pull_state_async().get()")
            lines += [f"    if {k} not in asked:", f"        asked.add({k})",
                      f"        from_reader(lambda: {r.choice(calls)}, lone={self.exact})"]
        self.lines += lines
        self.emit(f"""
            {c}.set_on_fault_callback(recorded(on_fault_{k}, swallow=True))
            assert {self.guarded(f'{c}.configure_state_feed(z.hertz({hz}))')} is not False
            {self.say('callback', '0', clock)}""")

    def _heartbeat_gap(self, c):
        # Without a heartbeat for longer than its time-out (1 s) a commanded actuator stops with
        # the fault Heartbeat, which reaches the fault callbacks.
        hub = self.hub()
        clock = self.w.clock_of[hub]
        self.w.heartbeat_faults.update(c for c in self.w.clients if self.w.clock_of[c] == clock)
        self.emit(f"""
            {hub}.stop_heartbeat()
            {self.guarded(f'{clock}.sleep_for({self.rnd.choice([0.5, 1.3])})')}
            {hub}.start_heartbeat()
            {self.say('heartbeat gap', '0', clock)}""")

    def _reboot(self, c):
        # The hub's device (the lone actuator, or the gateway) or one actuator behind a
        # gateway starts anew; the script may read its simulation at once, then waits on the
        # clock while the device starts.
        r = self.rnd
        bench = self.w.bench_of[c]
        clock = bench.clock
        if bench.gateway and r.random() < 0.5:
            who = c
        else:
            who = bench.hub
        self.w.heartbeat_faults.update(bench.client_of.values())
        self.emit(f"{who}.reboot()\n{self.say('rebooted', '0', clock)}")
        if r.random() < 0.5:
            # A simulation read right after: what the device now holds.
            a = r.choice(bench.actuators)
            read, value = r.choice([("get_latest_state()", 'f"{float(s.speed):.3f}"'),
                                    ("get_sampled_faults()", "len(s)"), ("get_configuration()", 'f"{s.speed_kp:.5f}"')])
            self.emit(f"s = {a}.{read}\n{self.say('read', value, clock)}")
        # A request meanwhile would go unanswered.
        self.emit(f"{clock}.sleep_for({r.choice([0.5, 1.0])})\n{self.say('slept', '0', clock)}")

    def _update(self, c):
        # A sound update file, sent to the lone actuator on a link of its own.
        bench = next(b for b in self.w.benches if b.gateway is None)
        self.emit(f"""
            assert {bench.hub}.update_firmware(update_file({bench.hub}), False, False, False)
            {self.say('updated', '0', bench.clock)}""")

    def _own_sim(self, c):
        # A simulation the script builds itself: it starts paused and refuses sleep_for, so
        # wait_time is its way on.
        r = self.rnd
        if not self.own_sims or (len(self.own_sims) < 2 and r.random() < 0.3):
            sim = f"own_{len(self.own_sims) + 1}" if self.name == "t0" else f"own_{self.name}_{len(self.own_sims) + 1}"
            self.own_sims.append(sim)
            self.emit(f"""
                {sim} = z.ZelkMCSim("{sim}", z.ZelkModel.{r.choice(MODELS)})
                {sim}.set_track_real_time(False)
                {sim}.run_until_init_done()
                sims.append({sim})""")
        sim = r.choice(self.own_sims)
        form = r.choice(["wait", "wait", "run", "setter", "read"])
        if form == "wait":
            self.emit(f"{sim}.wait_time({r.choice([0.001, 0.01, 0.05])})")
        elif form == "run":
            self.emit(f"{sim}.run_for_time({r.choice([0.001, 0.01])})\n{sim}.wait_time(0.001)")
        elif form == "setter":
            self.emit(f"{sim}.{r.choice(['set_speed(rpm(200))', 'set_dutycycle(0.05)', 'release_motor()'])}")
        s = f"{sim}.get_latest_state()"
        self.emit(self.say("own sim", f'f"{{float({s}.speed):.3f}} {{float({s}.position):.3f}}"', sim))

    def _pool(self, c):
        r = self.rnd
        task = r.choice(["lambda c: late(c.pull_state)", "lambda c: late(c.pull_configuration)",
                         "lambda c: late(lambda: c.command_speed(rpm(100), 0.2))"])
        clients = r.sample(self.w.clients, min(2, len(self.w.clients)))
        self.emit(f"""
            with Pool(2) as pool:
                results = list(pool.map({task}, [{', '.join(clients)}]))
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
        calls = ["clock.sleep_for(1000.0)", f"{self.w.main_sim}.wait_time(1000.0)"]
        if self.w.benches[0].gateway:
            calls.append("ghost.command_speed(rpm(1.0), 1e6)")
        quiet = self.quiet_client() if self.exact else c
        if quiet is not None and self.w.clock_of[quiet] == "clock":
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
            self.emit(f"with runs:\n    {self.w.main_sim}.wait_time(0.001)  # an interrupted run leaves it paused")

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
            if (kind in self.w.avoid or (kind == "scan" and not any(b.gateway for b in self.w.benches))
                    or (kind in RECONNECTS and self.gone())):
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
    benches = " and ".join("a lone actuator" if b.gateway is None else
                           f"a gateway with {len(b.actuators)} actuator{'s' if len(b.actuators) > 1 else ''}"
                           for b in world.benches)
    threads = f"{count} script thread{'s' if count > 1 else ''}"
    promise = {"one thread": "the same bytes in every run (one script thread)",
               "distinct times": "the same bytes in every run (its threads act at distinct simulated times)",
               "": "what it prints may differ from run to run"}[repeats]
    return (f'"""Random bench program, seed {seed}: {threads}; {benches}.\n'
            "Expects: it ends within the hang bound; no exception in any thread but those it provokes\n"
            f'and catches; no give-up and no warning. Prints: {promise}."""\n')


def _program(seed, count, world, repeats, body, cut_setup=True, main=None):
    """The whole text: what every program has, then the set-up and the body, then the end. A
    cut may shorten the body, and the set-up with it unless `cut_setup` is false. `main`
    writes the main thread (the simulations it built and the futures it left are its end's)."""
    setup = world.setup()
    end = world.end(main)
    head = (_header(seed, count, world, repeats) + PROLOGUE + f"LINK_DROPS = {world.link_drops}\n"
            f"PAUSES = {world.pauses}\n" + SHARED)
    if cut_setup:
        body = setup + body
    else:
        head += "\n".join(setup) + "\n"
    return Program(seed, head + "\n".join(body) + "\n" + end, count, repeats, frozenset(world.kinds),
                   tuple(body), end)


# What every program's threads share, before its benches are set up.
SHARED = textwrap.dedent(
    """
    runs = threading.Lock()  # one simulation run at a time
    faults_seen = []
    asked = set()  # the fault callbacks that made their one request, or raised
    hubs, sims = [], []  # what the program connects and the simulations it counts give-ups of


    def now(c):
        return f"{c.simulated_time().total_seconds():.6f}"


    """).lstrip("\n")

GIVE_UPS = 'out("give-ups", sum(s.lockstep_give_up_count + s.hold_give_up_count for s in sims))'
# The end of a program made of a given body (a drawn program draws its own end).
EPILOGUE = textwrap.dedent(
    f"""
    for h in hubs:
        h.disconnect(True)
    {GIVE_UPS}
    z.clear_mock_devices()
    """)
# Steps that connect a hub again: none on a hub whose registry entry may be gone.
RECONNECTS = ("reconnect", "auto_connect", "down_request")

SLEEPS = [0.001, 0.005, 0.02, 0.05, 0.1]
# Lengths that end where no whole millisecond ends (and a few that do), for the sleeps before a
# pause or an environment write, the pause's run, and the resume.
ODD_SLEEPS = [0.0137, 0.0999, 0.0003, 0.0421, 0.0055, 0.0015]
ODD_RUNS = [0.0013, 0.0004, 0.0121, 0.0376, 0.001, 0.01]
RUN_STEPS = [1, 7, 13, 45, 300]
RESUMES = [0.0021, 0.0004, 0.001, 0.01, 0.01, 0.05, 0.05]
# Environment writes a script makes on an actuator's simulation: member, value (sound ones).
ENV_WRITES = [("external_load", "z.newton_meters(0.01)"), ("external_load", "z.newton_meters(-0.02)"),
              ("external_load", "z.newton_meters(0.0)"), ("external_load", "z.newton_meters(0.005)"),
              ("v_supply", "z.volts(24.0)"), ("v_supply", "z.volts(44.5)"), ("ambient_temp", "z.celsius(35.0)"),
              ("mcu_temp", "z.celsius(55.0)"), ("brake_torque", "z.newton_meters(0.01)"),
              ("stiction_torque", "z.newton_meters(0.005)"), ("friction", "z.newton_meters_per_rpm(0.0005)"),
              ("inertia", "z.grams_cm2(800.0)")]
# Text commands: an actuator's, and the gateway's own.
ACTUATOR_TEXTS = ["help", "hw_status", "echo hello", "vbus", "fault", "faults", "e_speed", "foc_state",
                  "encoder_status", "tim", "stop"]
GATEWAY_TEXTS = ["help", "echo hello", "comm", "new_style_can_packet", "ram_profile"]

# What a lone script thread does; every kind here keeps its printed values the same in every
# run unless the writer says otherwise (`exact` turns false).
LONE_KINDS = ["sleep", "sleep", "pull_state", "motion", "motion", "collect", "async", "take", "take", "sim_run",
              "sim_call", "sim_call", "reconnect", "auto_connect", "scan", "conf", "callback", "heartbeat_gap",
              "polling", "feed", "latest", "latest", "reboot", "own_sim", "update", "pause", "env_write",
              "env_write", "text", "down_request"]
ASYNC_KINDS = {"async", "take"}
# What every lone script does among the kinds it draws.
EVERY_SCRIPT = ("sleep", "pull_state", "motion", "latest")
# What other script threads do beside the main one (they print nothing exact).
SHARED_KINDS = [k for k in LONE_KINDS if k not in ("reboot", "update")] + ["pool", "queue"]
# What may run inside a block that a Ctrl-C cuts at a random point: steps that leave nothing
# half done that the program goes on relying on (no thread, future or callback of its own).
BLOCK_KINDS = ["sleep", "pull_state", "motion", "collect", "sim_run", "sim_call", "reconnect", "scan", "conf"]
# Kinds of every program (the suite's seeds show each at least once): kinds of step, and
# what a program is made of (its benches, its first call, its threads).
ALL_KINDS = sorted(set(LONE_KINDS) | {"pool", "queue", "sigint", "sigint_block", "two_benches", "slots", "solo",
                                      "many_actuators", "first_run", "slot_first_run", "paused_by_steps",
                                      "paused_connect", "paused_other_run", "env_behind_gateway", "text_on_hub",
                                      "auto_first_connect", "registry_clear", "registry_unregister",
                                      "registry_anew", "registry_in_thread", "end_registry_first",
                                      "end_disconnect_false", "end_drop", "end_at_exit", "end_futures"})


# What a program may be told to leave out (to see what else fails while a fault is known):
# kinds of step, and "actuator_run" (runs of an actuator's own simulation), "actuator_sleep"
# (sleeps on an actuator's own clock), "slot_runs" (runs of a simulation by threads at distinct
# times), "callback_request" (a callback's blocking request), "late_second" (a second bench
# registered while the script follows the first), "slots" (threads at distinct times),
# "worker_sim_calls" (a simulation's own calls from threads other than the main one),
# "first_run" (a run as the script's or a thread's first call), "registry" (a registry entry let
# go in the body), "ends" (every program ends as a given body does: disconnect, count, clear).
AVOIDABLE = ["actuator_run", "actuator_sleep", "callback_request", "late_second", "slots", "slot_runs",
             "worker_sim_calls", "first_run", "registry", "ends"]


def make_program(seed, threads=None, avoid=()):
    """The program of `seed` (`threads` script threads, else mostly one, or 2 to 4, at
    random), without what `avoid` names."""
    rnd = random.Random(seed)
    if threads is None and rnd.random() < 0.15 and "slots" not in avoid:
        return _make_slotted(seed, rnd, avoid)
    count = threads if threads is not None else rnd.choice([1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4])
    world = _World(rnd, avoid=avoid, seed=seed)
    asyncs = rnd.random() < 0.5  # asynchronous calls in this program, or none
    if not asyncs:
        world.avoid |= ASYNC_KINDS
    if count == 1:
        # A script does a few things of all there are: what it does always, and some more.
        more = sorted({k for k in LONE_KINDS if k not in EVERY_SCRIPT and k not in world.avoid})
        chosen = set(EVERY_SCRIPT) | set(rnd.sample(more, rnd.randrange(3, 9)))
        if asyncs:
            chosen |= ASYNC_KINDS
        lone = [k for k in LONE_KINDS if k in chosen and k not in world.avoid]
        main = _Writer(world, "t0", exact=True, alone=True)
        world.plan_letting_go(["t0"])
        steps = rnd.randrange(15, 41)
        for i in range(steps):
            main.let_go_at(i, steps)
            main.step(lone)
        main.let_go_at(steps, steps)
        if rnd.random() < 0.3:
            main.step([rnd.choice(["sigint", "sigint_block"])])
            main.step(lone)
        if not (main.pending and world.side.random() < 0.5):
            main.finish()  # else its futures are left to the end
        return _program(seed, 1, world, "one thread", main.lines, main=main)
    # The main thread starts the others, works, may interrupt itself, and joins them.
    world.first_run = None
    workers = []
    shared = [k for k in SHARED_KINDS if k not in world.avoid]
    world.plan_letting_go([f"t{k}" for k in range(count)])
    for k in range(1, count):
        w = _Writer(world, f"t{k}", exact=False)
        n = rnd.randrange(3, 9)
        for i in range(n):
            w.let_go_at(i, n)
            w.step([k for k in shared if k not in ("sim_call", "sim_run", "own_sim")] if "worker_sim_calls" in avoid
                   else shared)
        w.let_go_at(n, n)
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
        main.let_go_at(i, steps)
        main.step(shared if i != sigint_at else [rnd.choice(["sigint", "sigint_block"])])
        body += main.lines
    main.lines = []
    main.let_go_at(steps, steps)
    if not (main.pending and world.side.random() < 0.5):
        main.finish()  # else its futures are left to the end
    body += main.lines
    for k in range(next_k, len(workers) + 1):
        body += [f"thread_{k} = threading.Thread(target=worker_{k})", f"thread_{k}.start()"]
        started.append(k)
    body += [f"thread_{k}.join()" for k in started]
    return _program(seed, count, world, "", body, main=main)


def scripted(body, seed=0):
    """A program of `body` (text at the left margin) on a gateway with two ZELK_A_450 on
    nodes 2 and 3, with the checks of every program."""
    world = _World(random.Random(seed), benches=[_Bench(["ZELK_A_450", "ZELK_A_450"], solo=False)])
    world.first_run = None
    return _program(seed, 1, world, "", textwrap.dedent(body).strip("\n").split("\n"), cut_setup=False)


# Threads that act at distinct simulated times: each has an actuator of its own and acts only
# in its own slots, one every SLOT_S of the bench's clock, and every action ends well within
# its slot.
SLOT_S = 0.25
SLOT_KINDS = ["pull_state", "motion", "collect", "conf", "sim_call", "sim_run", "sleep", "feed", "latest", "latest",
              "env_write", "text"]


def _make_slotted(seed, rnd, avoid=()):
    count = rnd.choice([2, 3])
    world = _World(rnd, avoid=avoid, actuators=count, seed=seed)
    world.first_run = None
    world.kinds.add("slots")
    slots = list(range(rnd.randrange(2 * count, 4 * count)))
    owner = [k % count for k in slots]  # every thread gets slots
    rnd.shuffle(owner)
    own = rnd.sample(world.benches[0].actuators, count)
    writers = [_Writer(world, f"t{k}", exact=True, own=own[k]) for k in range(count)]
    world.plan_letting_go([w.name for w in writers])
    done = [0] * count  # slots each thread has acted in
    for w in writers[1:]:
        # A thread's first call may be a run of its own actuator's simulation (before its
        # slots: the main thread then waits on the clock).
        if "first_run" not in world.avoid and "slot_runs" not in world.avoid and rnd.random() < 0.3:
            world.kinds.add("slot_first_run")
            w.emit(f"with runs:\n    {w.own}.wait_time({rnd.choice([0.001, 0.01])})  # its first call")
    for slot, k in zip(slots, owner):
        w = writers[k]
        w.emit(f"at(start + {slot * SLOT_S}, clock)")
        w.let_go_at(done[k], owner.count(k))
        done[k] += 1
        kind = rnd.choice(SLOT_KINDS)
        if kind in avoid or (kind == "sim_run" and "slot_runs" in avoid):
            kind = "pull_state"
        world.kinds.add(kind)
        c = w.client()
        if kind == "collect":
            n, step = rnd.choice([10, 50, 100]), rnd.choice([1, 2])
            w.emit(f"""
                got = {c}.collect_samples({n}, {step})
                assert len(got) == {n}, f"{{len(got)}} of {n} samples"
                {w.say('collected', 'f"{float(got[-1].phase_current_U):.4f}"')}""")
        elif kind == "sim_run":
            sim = world.main_sim if "actuator_run" in avoid else w.own
            w.emit(f"with runs:\n    {sim}.wait_time({rnd.choice([0.001, 0.01, 0.05])})\n{w.say('ran', '0')}")
        else:
            getattr(w, "_" + kind)(c)
    for k, w in enumerate(writers):
        w.let_go_at(done[k], done[k])  # within its last slot
    body = []
    for k, w in enumerate(writers[1:], start=1):
        body += [f"def worker_{k}():"] + ["    " + line for line in w.lines] + [""]
    body.append("start = round(clock.simulated_time().total_seconds(), 1) + 0.5")
    body += [f"thread_{k} = threading.Thread(target=worker_{k})\nthread_{k}.start()" for k in range(1, count)]
    body += writers[0].lines
    body += [f"thread_{k}.join()" for k in range(1, count)]
    return _program(seed, count, world, "distinct times", "\n".join(body).split("\n"), main=writers[0])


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
            out, _ = child.communicate(timeout=hang_bound(hang_s))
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


def held_up(text, us):
    """The program with every call of the module held up at its edges for `us` microseconds
    (a debug delay): longer than a thread blocked between two calls is waited for, as a busy
    machine may hold one up on a lock it waits for."""
    return text.replace("import _zelk_pybind as z\n", f"import _zelk_pybind as z\nz._debug_delay('call_edge', {us})\n", 1)


class Problem(NamedTuple):
    seed: int
    kind: str  # "hang", "stall", "exception", "exit code", "give-up", "warning" or "non-repeat"
    text: str  # what went wrong


def described(program, problems):
    """The problems of one program and its text, numbered, for a report."""
    numbered = "\n".join(f"{i + 1:4d}  {line}" for i, line in enumerate(program.text.split("\n")))
    threads = f"{program.threads} script thread{'s' if program.threads > 1 else ''}"
    return (f"seed {program.seed} ({threads}{', ' + program.repeats if program.repeats else ''}): "
            + "\n".join(p.text for p in problems) + f"\n--- program\n{numbered}")


def stalled_at(err, text):
    """The program's line whose call did not end at once (from the stacks a stalled program
    dumped), or ""."""
    frames = re.findall(r'File "<string>", line (\d+) in (\w+|<\w+>)', err)
    for i, (_, function) in enumerate(frames[:-1]):
        if function in ("refused_at_once", "ran_or_refused"):
            line = int(frames[i + 1][0])
            lines = text.split("\n") if text else []
            return lines[line - 1].strip() if 0 < line <= len(lines) else f"line {line}"
    return ""


def check_run(label, code, out, err, hang_s=120.0, text=None):
    """What one run shows went wrong: a list of (kind, text); and what the script printed
    (what the devices print once the script let them go is theirs). `text`, the program,
    names the call that stalled."""
    said = out.decode(errors="replace")
    run, _, _ = said.partition("give-ups ")
    found = []
    if code is None:
        found.append(("hang", f"{label}: hung for {hang_bound(hang_s)} s\n{said[-2000:]}\n{err[-6000:]}"))
    elif "failed real-time timeout" in said + err or re.search(r"^Timeout \(\d+:\d\d:\d\d(\.\d+)?\)!", err, re.M):
        # A wait that the bench's clock never ended (the real-time guard raised after 10 s), or
        # a call that should have ended at once and did not.
        at = stalled_at(err, text)
        found.append(("stall", f"{label}: stalled{f' in: {at}' if at else ''}\n{said[-2000:]}\n{err[-6000:]}"))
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
    found, first = check_run("run", *run_program(program.text, port, hang_s=hang_s), hang_s=hang_s, text=program.text)
    if program.repeats and repeat and not found:
        allowed = sorted(os.sched_getaffinity(0))
        load = max(2, len(allowed)) if load is None else load
        for label, cores, busy in [("repeat on one core", {allowed[0]}, 0),
                                   ("repeat on all cores under load", None, load)]:
            more, again = check_run(label, *run_program(program.text, port, cores=cores, load=busy, hang_s=hang_s),
                                    hang_s=hang_s, text=program.text)
            found += more
            if again != first and not found:
                found.append(("non-repeat", f"{label}: printed other bytes\n{first_difference(first, again)}\n"
                                            f"--- first run\n{first.decode()}\n"
                                            f"--- this run\n{again.decode()}"))
    return [Problem(seed, kind, text) for kind, text in found]


def first_difference(first, again):
    """The first line that two runs printed differently, and the step that printed it."""
    a, b = first.decode(errors="replace").split("\n"), again.decode(errors="replace").split("\n")
    i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    step = _step_of(a[i] if i < len(a) else b[i] if i < len(b) else "")
    if i > 0 and _step_of(a[i - 1]) == "resumed":
        step += " right after a resume"  # the first thing a script does on a bench it resumed
    return (f"first difference at line {i + 1} (a step '{step}'):\n  {a[i] if i < len(a) else '(nothing)'}\n"
            f"  {b[i] if i < len(b) else '(nothing)'}")


def _step_of(line):
    # A step's line: the thread, what it did, then its values and its time.
    words = line.split()[1:] if line.startswith("t") else line.split()
    return " ".join(w for w in words if not _VALUE.fullmatch(w))


_VALUE = re.compile(r"[-+]?(\d+(\.\d*)?|nan|inf|True|False|None|refused)")


def signature(problem):
    """What a problem is, without what differs between two runs of it: its kind and, for a
    warning, what the bench warned of; for an exception, its type and last line; for a
    non-repeat, the step whose line differed first."""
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
    if problem.kind == "stall":
        # The script's call that did not end at once, else the wait that the guard ended (a
        # wait of the hub's own threads may meet the guard too, meanwhile).
        call = re.search(r"^\w+[\w ]*: stalled in: .*?(refused_at_once|ran_or_refused)\((?:lambda: )?([\w.]+)",
                         problem.text, re.M)
        if call:
            return problem.kind, f"no end at once: {call.group(2).split('.')[-1]}"
        timeout = re.search(r"failed real-time timeout waiting for (\w+)", problem.text)
        return problem.kind, f"real-time timeout waiting for {timeout.group(1)}" if timeout else "?"
    if problem.kind == "non-repeat":
        step = re.search(r"^first difference at line \d+ \(a step '(.*)'\)", problem.text, re.M)
        return problem.kind, step.group(1) if step else "?"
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
    """Drops statements of a failing program while it still fails the same way (with every
    problem it had: a hang with its warning); returns the shortest program found. Long runs of
    statements go first, then shorter ones, down to one."""
    wanted = {signature(p) for p in problems}
    port = port or f"cut{program.seed}_{os.getpid()}"

    def fails(candidate):
        try:
            compile(candidate.text, "program", "exec")
        except SyntaxError:
            return False
        return wanted <= {signature(p) for p in problems_of(candidate.seed, hang_s=hang_s, port=port, load=0,
                                                            program=candidate)}

    size = max(1, len(_chunks(list(program.body))) // 2)
    while True:
        chunks, changed = _chunks(list(program.body)), False
        k = len(chunks)
        while k > 0:
            first = max(0, k - size)
            start, end = chunks[first][0], chunks[k - 1][1]
            body = list(program.body)
            shorter = program.with_body(body[:start] + body[end:])
            if shorter.body and fails(shorter):
                say(f"  cut lines {start + 1}-{end} of the body: still fails ({len(shorter.body)} lines)")
                program, changed = shorter, True
                chunks = _chunks(list(program.body))  # those before `first` stand where they stood
            k = first
        if not changed:
            if size == 1:
                return program
            size = max(1, size // 2)
