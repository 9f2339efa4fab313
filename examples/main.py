"""A simulated test bench, start to finish, in a few seconds of wall time.

A gateway with two actuators behind it comes up on the mock port "bench", in simulated time
(not tracking real time: the bench runs as fast as the machine allows). The script scans the
CAN bus, spins actuator 2 to 1000 rpm while printing its state, changes and stores its
configuration, collects phase-current samples and shuts everything down.

    .venv/bin/python examples/main.py [--plot FILE]    (--plot needs matplotlib)
"""
import argparse
import importlib
import os
import shlex
import sys
import tempfile
import time
from types import ModuleType
from typing import NoReturn

import _zelk_pybind as z

PORT = "bench"
SPEC = f"{PORT}=ZELK_GW:gw+ZELK_A_450:a1+ZELK_B_250:a2"
NODE = 2
TARGET_RPM = 1000.0
FEED_HZ = 50.0
# Speed-loop gains for this bench (the model's defaults approach the target slowly), and the
# proportional gain stored in step 4.
BENCH_KP, BENCH_KI = 0.1, 2.0
STORED_KP = 0.12
NUM_SAMPLES = 200
ACK = 1.0  # seconds (simulated) to wait for an actuator's acknowledgement


class Bench:
    """The hub and its clock (the gateway's simulation)."""

    def __init__(self) -> None:
        self.hub = z.ZelkSerialHub(PORT)
        if not self.hub.connect():
            sys.exit(f"cannot connect to {PORT}")
        clock = self.hub.get_time_source()
        if isinstance(clock, z.TimeSource):  # the wall clock: the bench would be tracking real time
            sys.exit(f"{PORT} does not run on simulated time")
        self.clock = clock

    def clock_sleep(self, seconds: float) -> None:
        self.hub.get_time_source().sleep_for(seconds)

    def now(self) -> float:
        return self.clock.simulated_time().total_seconds()


def section(title: str) -> None:
    print(f"\n== {title}", flush=True)


def spin_up(bench: Bench, client: z.ZelkClientCpp) -> list[tuple[float, float]]:
    """Commands the target speed and prints a row of the state every 100 ms of simulated
    time for 1.5 s; returns (time, speed) of the rows."""
    print(f"{'t [s]':>6} {'speed [rpm]':>12} {'duty':>6} {'I in [A]':>9} {'U in [V]':>9} "
          f"{'board [°C]':>10}  fault")
    client.command_speed(z.revolutions_per_minute(TARGET_RPM), ACK)
    start = bench.now()
    rows = []
    for i in range(16):
        # Rows at 100 ms steps: the sleep holds the bench's clock there, so each row shows the
        # state at exactly that time, however long this process takes to print it.
        wait = start + 0.1 * i - bench.now()
        if wait > 0:
            bench.clock_sleep(wait)
        s = client.get_latest_state()
        t = bench.now() - start
        rows.append((t, float(s.speed)))
        print(f"{t:6.2f} {float(s.speed):12.1f} {float(s.dutycycle):6.3f} {float(s.input_current):9.3f} "
              f"{float(s.input_voltage):9.2f} {float(s.board_temp):10.1f}  {s.fault.name}", flush=True)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", metavar="FILE", help="save a plot of the phase currents (needs matplotlib)")
    args = parser.parse_args()
    # Before the bench runs: a plot that cannot be made is a failed run, not a note at its end.
    plot_to = plot_target(args.plot) if args.plot is not None else None
    wall_start = time.monotonic()

    section(f"1. mock port {SPEC}")
    z.register_mock_device(SPEC, track_real_time=False)
    # However the run ends (a plot that fails to save, Ctrl-C), the actuator is stopped, the hub
    # disconnected and the bench cleared.
    try:
        print(z.mock_device_state())
        section("2. gateway hub")
        bench = Bench()
        try:
            sim_time = run(bench, plot_to)
        finally:
            bench.hub.disconnect(True)
    finally:
        z.clear_mock_devices()
    print(f"wall time {time.monotonic() - wall_start:.2f} s, simulated time {sim_time:.2f} s")


def run(bench: Bench, plot_to: "PlotTarget | None") -> float:
    """Steps 2 to 6 on the connected hub; returns the simulated time they took."""
    hub = bench.hub
    sim_start = bench.now()
    print("gateway version:", hub.get_connected_version())
    nodes = hub.scan_zelk_can(with_version=True, with_name=True)
    print(f"{'id':>3}  {'name':<6} version")
    for node in nodes:
        print(f"{ord(node.id):>3}  {node.name:<6} {node.version.app_full()}")

    section(f"3. actuator {NODE}: state feed at {FEED_HZ:g} Hz, {TARGET_RPM:g} rpm")
    client = z.ZelkClientCpp(hub, NODE)
    client.connect()
    try:
        print("actuator version:", client.get_connected_version())
        _, _, kd = client.pull_speed_pid()
        client.push_speed_pid(kp=BENCH_KP, ki=z.hertz(BENCH_KI), kd=kd)
        print(f"speed gains (RAM): kp {BENCH_KP:g}, ki {BENCH_KI:g} Hz, kd {kd}")
        client.configure_state_feed(z.hertz(FEED_HZ))
        rows = spin_up(bench, client)
        reached = next((t for t, v in rows if abs(v - TARGET_RPM) <= 0.02 * TARGET_RPM), None)
        if reached is None:
            print(f"did not reach {TARGET_RPM:g} rpm")
        else:
            held = [v for t, v in rows if t >= reached]
            print(f"reached {TARGET_RPM:g} rpm (within 2 %) after {reached:.1f} s")
            print(f"held since: {min(held):.1f} .. {max(held):.1f} rpm")

        section("4. configuration")
        conf = client.pull_configuration()
        conf.zelk_name = z.string_to_zelk_name("spinner")
        conf.speed_kp = STORED_KP
        print("pushed and stored:", client.push_configuration(conf, store_it=True))
        stored = client.pull_configuration(stored=True)
        differences = conf.differing_members(stored)
        print("stored copy differs in:", ", ".join(differences) if differences else "nothing")
        print("stored name:", z.zelk_name_to_string(stored.zelk_name))
        print(f"stored speed_kp: {stored.speed_kp:g}")
        print("volatile changes left:", client.zelk_has_volatile_changes())

        section(f"5. phase currents, {NUM_SAMPLES} samples")
        # A configuration push stops the motor: spin it again first.
        client.command_speed(z.revolutions_per_minute(TARGET_RPM), ACK)
        bench.clock_sleep(1.5)
        print(f"speed: {float(client.get_latest_state().speed):.1f} rpm")
        samples = client.collect_samples(NUM_SAMPLES)
        print(f"{len(samples)} of {NUM_SAMPLES} samples arrived")
        phases = {p: [float(getattr(s, f"phase_current_{p}")) for s in samples] for p in "UVW"}
        if samples:
            for p, values in phases.items():
                print(f"phase {p}: {min(values):8.3f} .. {max(values):8.3f} A")
            print(f"{'#':>3} {'U [A]':>8} {'V [A]':>8} {'W [A]':>8}")
            for i in range(0, len(samples), max(1, len(samples) // 5)):
                print(f"{i:>3} {phases['U'][i]:8.3f} {phases['V'][i]:8.3f} {phases['W'][i]:8.3f}")
            if plot_to is not None:
                # collect_samples' default step 1 takes one sample per control-loop period.
                period_ms = 1000.0 / float(samples[0].motor_control_freq)
                plot(plot_to, phases, period_ms)
    finally:
        section("6. shutdown")
        print("stopped:", client.stop(ACK))
        client.configure_state_feed(z.hertz(0))  # the actuator goes quiet before the bench is taken down
    return bench.now() - sim_start


class PlotTarget:
    """Where the plot goes and in which format, checked before the bench runs."""

    def __init__(self, pyplot: ModuleType, name: str, path: str, fmt: str) -> None:
        self.pyplot = pyplot
        self.name = name  # as given
        self.path = path
        self.format = fmt


def plot_target(name: str) -> PlotTarget:
    """The file --plot names, once it is sure that it can be written and that matplotlib can
    save its format; or the end of the run, one line that says why."""
    def refuse(why: str) -> NoReturn:
        sys.exit(f"--plot {shlex.quote(name)}: {why}")

    def check_writable(path: str) -> None:
        # A file that is there opened without changing it, else one made in the folder and
        # removed: the only sure test (root too is refused on a read-only file system).
        try:
            if os.path.exists(path):
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            else:
                tempfile.TemporaryFile(dir=folder).close()
        except OSError as e:
            refuse(f"cannot write {path if os.path.exists(path) else f'into the folder {folder}'} ({e.strerror or e})")

    if not name:
        refuse("name a file (e.g. currents.png)")
    if name.endswith(os.sep) or os.path.isdir(name):
        refuse(f"{name} is a folder; name a file in it (e.g. currents.png)")
    folder = os.path.dirname(name) or os.curdir
    if not os.path.exists(folder):
        refuse(f"the folder {folder} does not exist")
    if not os.path.isdir(folder):
        refuse(f"{folder} is not a folder")
    check_writable(name)
    pyplot = load_pyplot()
    # As matplotlib does: the format is the extension's; a name without one gets the default
    # format (PNG) and its extension.
    fmt = os.path.splitext(name)[1][1:].lower()
    path = name
    if not fmt:
        fmt = pyplot.rcParams["savefig.format"]
        path = f"{name.rstrip('.')}.{fmt}"
        check_writable(path)
    figure = pyplot.figure()
    formats = sorted(figure.canvas.get_supported_filetypes())
    pyplot.close(figure)
    if fmt not in formats:
        refuse(f"matplotlib cannot save .{fmt} files; name a file ending in one of "
               f"{', '.join('.' + f for f in formats)} (or in none for .{pyplot.rcParams['savefig.format']})")
    return PlotTarget(pyplot, name, path, fmt)


def load_pyplot() -> ModuleType:
    """matplotlib's pyplot drawing into files, or the end of the run with what to install."""
    try:
        importlib.import_module("matplotlib").use("Agg")
        return importlib.import_module("matplotlib.pyplot")
    except ImportError as e:
        # Into the interpreter that runs this script, whatever its name.
        sys.exit(f"--plot needs matplotlib ({e}): {shlex.quote(sys.executable)} -m pip install matplotlib")


def plot(target: PlotTarget, phases: dict[str, list[float]], period_ms: float) -> None:
    """Saves the phase currents against time in ms (sample i at i times the sample period)."""
    fig, ax = target.pyplot.subplots(figsize=(8, 4))
    for p, values in phases.items():
        ax.plot([i * period_ms for i in range(len(values))], values, label=f"phase {p}")
    ax.set_title(f"Phase currents of actuator {NODE} at {TARGET_RPM:g} rpm "
                 f"({1.0 / period_ms:g} kHz sampling)")
    ax.set_xlabel("time [ms]")
    ax.set_ylabel("current [A]")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0))
    try:
        # bbox_inches: the legend outside the axes stays in the picture.
        fig.savefig(target.path, format=target.format, bbox_inches="tight")
    except OSError as e:  # checked before the run, yet the disk may fill or the folder go
        sys.exit(f"--plot {shlex.quote(target.name)}: the plot could not be saved: {e.strerror or e}")
    print("plot saved to", target.path)


if __name__ == "__main__":
    main()
