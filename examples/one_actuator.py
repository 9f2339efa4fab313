"""One actuator on its own serial link (USB or UART, no gateway), start to finish.

The same script drives a real actuator and a simulated one:

    .venv/bin/python examples/one_actuator.py --list              the ports that look like actuators
    .venv/bin/python examples/one_actuator.py --port /dev/ttyACM0  a real actuator
    .venv/bin/python examples/one_actuator.py --mock               a simulated actuator on the mock port "solo"

It connects, prints the actuator's identity, streams its state, spins it at a low speed for
two seconds, collects phase-current samples and stops it. With --mock the simulation runs in
simulated time, as fast as the machine allows; the script waits on the hub's clock, which is
the wall clock for a real actuator and the simulation's clock for a simulated one.

When the port does not open, nothing answers, or the device fails during the run (the link
drops, it stops answering, or it sends what no actuator sends), the script stops the motor as
far as the link still allows and ends with one line on standard error that says what happened
and what to check, and exit status 1.
"""
import argparse
import math
import sys
from datetime import timedelta

import _zelk_pybind as z

MOCK_PORT = "solo"
MOCK_SPEC = f"{MOCK_PORT}=ZELK_A_450:solo"
ACK = timedelta(milliseconds=200)  # how long to wait for an acknowledgement (a float of seconds also does)


def list_ports() -> None:
    ports = z.ZelkSerialHub.list_zelk_ports()
    if not ports:
        print("no actuator or gateway found (USB vendor id F055); mock ports are listed once registered")
    for p in ports:
        print(f"{p.name:<16} {p.description:<40} {p.hardware_id}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--port", help="serial port of the actuator, e.g. /dev/ttyACM0")
    parser.add_argument("--mock", action="store_true", help=f"register and use the mock port {MOCK_PORT!r}")
    parser.add_argument("--list", action="store_true", help="list the ports (and stop unless --port or --mock)")
    parser.add_argument("--rpm", type=float, default=300.0, help="speed to spin at (default 300)")
    args = parser.parse_args()
    if args.port and args.mock:
        parser.error("--port or --mock, not both")
    if not math.isfinite(args.rpm):
        print(f"--rpm {args.rpm}: the speed must be a finite number of rpm (e.g. --rpm 300)", file=sys.stderr)
        return 1
    if args.mock:
        z.register_mock_device(MOCK_SPEC, track_real_time=False)
    port = MOCK_PORT if args.mock else args.port
    if args.list:
        list_ports()
    if not port:
        if not args.list:
            parser.error("--port, --mock or --list is needed")
        return 0
    try:
        return spin(port, args.rpm)
    finally:
        if args.mock:
            z.clear_mock_devices()


def last_line(e: Exception) -> str:
    """The module's errors carry a stack trace first; their last line says what happened."""
    lines = str(e).strip().splitlines()
    return lines[-1].strip() if lines else type(e).__name__


# What a device that fails during the run makes the module raise.
DEVICE_ERRORS = (z.TimeoutException, z.IOException, z.SerialException, z.PortNotOpenedException, RuntimeError,
                 ValueError)


class RunFailed(Exception):
    """Ends the run with one line for the user: what happened and what to check."""


def what_failed(hub: z.ZelkSerialHub, port: str, e: Exception) -> str:
    if not hub.is_connected():
        return lost_link(port)
    if isinstance(e, z.TimeoutException):
        return f"{port} did not answer in time ({last_line(e)}): check the device's power and its cable, then run again"
    return (f"the run on {port} stopped: {last_line(e)}; check that the device there is an actuator (--list), "
            "its power and its cable")


def lost_link(port: str) -> str:
    return (f"the link to {port} was lost during the run: check the cable and the device's power, then run again "
            "(without the hub's heartbeat the actuator stops by itself)")


def spin(port: str, rpm: float) -> int:
    hub = z.ZelkSerialHub(port)
    try:
        connected = hub.connect()
    except (z.IOException, z.SerialException) as e:  # no such port, permission denied...
        print(f"cannot open {port}: {last_line(e)}", file=sys.stderr)
        return 1
    except (RuntimeError, z.TimeoutException) as e:  # the port opens, but no actuator or gateway answers
        print(f"cannot connect to {port}: {last_line(e)}; check the port (--list shows the ones that look like "
              "actuators), the device's power and its cable", file=sys.stderr)
        return 1
    if not connected:  # something answered, but with no actuator's or gateway's version
        print(f"cannot connect to {port}: the device there is no actuator or gateway (check the port, --list)",
              file=sys.stderr)
        return 1
    client = z.ZelkClientCpp(hub)  # no node id: the actuator on the link itself
    failure = None
    try:
        run(hub, client, port, rpm)
    except RunFailed as e:
        failure = str(e)
    except DEVICE_ERRORS as e:  # the device stopped answering, or answered what no actuator sends
        failure = what_failed(hub, port, e)
    finally:
        shut_down(hub, client)
    if failure:
        print(failure, file=sys.stderr)
        return 1
    return 0


def run(hub: z.ZelkSerialHub, client: z.ZelkClientCpp, port: str, rpm: float) -> None:
    if not client.connect():
        raise RunFailed(f"no actuator answers on {port}: check the port (--list), the device's power and its cable")
    print(f"connected to {port} directly: {hub.has_direct_zelk_mc_connection()}")
    print("version:", client.get_connected_version())
    print("name:", client.pull_name())
    # The wall clock on a serial port, the simulation's clock on an untracked mock port.
    clock = hub.get_time_source()
    client.configure_state_feed(z.hertz(20))
    # The first motion command starts the hub's heartbeat: without it the actuator stops
    # by itself after its heartbeat_timeout (1 s by default).
    print("speed command acknowledged:", client.command_speed(z.revolutions_per_minute(rpm), ACK))
    print(f"{'t [s]':>5} {'speed [rpm]':>11} {'U in [V]':>8} {'I in [A]':>8} {'board [°C]':>10}  fault")
    timestamp = None
    for i in range(1, 5):
        clock.sleep_for(0.5)
        if not hub.is_connected():
            raise RunFailed(lost_link(port))
        s = client.get_latest_state()
        # A state that did not change in 0.5 s, or that holds no number (none came, or what came
        # could not be read), is no state of an actuator that sends 20 a second.
        if s.timestamp == timestamp or not all(math.isfinite(float(v)) for v in (s.speed, s.input_voltage)):
            raise RunFailed(f"no readable state came from {port} in the last 0.5 s: check the device's power and "
                            "its cable, and that it is an actuator (--list)")
        timestamp = s.timestamp
        print(f"{0.5 * i:5.1f} {float(s.speed):11.1f} {float(s.input_voltage):8.2f} "
              f"{float(s.input_current):8.3f} {float(s.board_temp):10.1f}  {s.fault.name}")
    samples = client.collect_samples(100)
    if samples:
        currents = [float(s.phase_current_U) for s in samples]
        print(f"{len(samples)} samples at {float(samples[0].motor_control_freq) / 1000:g} kHz, "
              f"phase U {min(currents):.3f} .. {max(currents):.3f} A")


def shut_down(hub: z.ZelkSerialHub, client: z.ZelkClientCpp) -> None:
    """Stops the motor and the state feed and closes the link, as far as the link still allows."""
    if client.is_connected():
        try:
            print("stopped:", client.stop(ACK))
            client.stop_state_feed()
        except DEVICE_ERRORS as e:
            print(f"stopped: no answer ({last_line(e)})")
    hub.disconnect(True)


if __name__ == "__main__":
    sys.exit(main())
