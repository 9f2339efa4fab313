"""One actuator on its own serial link (USB or UART, no gateway), start to finish.

The same script drives a real actuator and a simulated one:

    .venv/bin/python examples/one_actuator.py --list              the ports that look like actuators
    .venv/bin/python examples/one_actuator.py --port /dev/ttyACM0  a real actuator
    .venv/bin/python examples/one_actuator.py --mock               a simulated actuator on the mock port "solo"

It connects, prints the actuator's identity, streams its state, spins it at a low speed for
two seconds, collects phase-current samples and stops it. With --mock the simulation runs in
simulated time, as fast as the machine allows; the script waits on the hub's clock, which is
the wall clock for a real actuator and the simulation's clock for a simulated one.
"""
import argparse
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
    if not client.connect():
        print(f"no actuator answers on {port}", file=sys.stderr)
        hub.disconnect(True)
        return 1
    print(f"connected to {port} directly: {hub.has_direct_zelk_mc_connection()}")
    print("version:", client.get_connected_version())
    print("name:", client.pull_name())
    # The wall clock on a serial port, the simulation's clock on an untracked mock port.
    clock = hub.get_time_source()
    try:
        client.configure_state_feed(z.hertz(20))
        # The first motion command starts the hub's heartbeat: without it the actuator stops
        # by itself after its heartbeat_timeout (1 s by default).
        print("speed command acknowledged:", client.command_speed(z.revolutions_per_minute(rpm), ACK))
        print(f"{'t [s]':>5} {'speed [rpm]':>11} {'U in [V]':>8} {'I in [A]':>8} {'board [°C]':>10}  fault")
        for i in range(1, 5):
            clock.sleep_for(0.5)
            s = client.get_latest_state()
            print(f"{0.5 * i:5.1f} {float(s.speed):11.1f} {float(s.input_voltage):8.2f} "
                  f"{float(s.input_current):8.3f} {float(s.board_temp):10.1f}  {s.fault.name}")
        samples = client.collect_samples(100)
        if samples:
            currents = [float(s.phase_current_U) for s in samples]
            print(f"{len(samples)} samples at {float(samples[0].motor_control_freq) / 1000:g} kHz, "
                  f"phase U {min(currents):.3f} .. {max(currents):.3f} A")
    finally:
        print("stopped:", client.stop(ACK))
        client.stop_state_feed()
        hub.disconnect(True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
