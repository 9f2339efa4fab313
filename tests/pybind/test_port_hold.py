"""One hub per port: a second hub on a port a hub holds, mock or real, in this process or
another, is refused with IOException naming the port, and the holder keeps every reply; the
hold ends with the holder's disconnect or its process, however that ends."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import _zelk_pybind as z
from hang_bounds import hang_bound

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
# A real serial port's actuator, on a pseudo-terminal.
from pty_actuator import SET_SPEED, PtyActuator  # noqa: E402


def child(script, port):
    """A Python child running `script` with PORT set, its output a pipe of lines."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(pathlib.Path(z.__file__).parent), env.get("PYTHONPATH")]))
    body = f"import _zelk_pybind as z\nPORT = {port!r}\n" + textwrap.dedent(script)
    return subprocess.Popen([sys.executable, "-c", body], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def in_use(port):
    """The refusal's text: the port, then why (the mock port adds its simulation's name)."""
    return re.escape(port) + r": (IO Exception: )?" + re.escape(port) + " port in use"


@pytest.fixture(params=["mock", "real"])
def held(request):
    """(port, a hub connected to it, a client of the device on it)."""
    if request.param == "mock":
        z.register_mock_device("hold_port=ZELK_A_450:a", False)
        port, device = "hold_port", None
    else:
        device = PtyActuator()
        port = device.port
    hub = z.ZelkSerialHub(port)
    try:
        assert hub.connect()
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        yield port, hub, client
    finally:
        hub.disconnect(True)
        if device is None:
            z.unregister_mock_device(port)
        else:
            device.close()


def test_a_second_hub_is_refused_and_connects_once_the_first_lets_go(held):
    port, hub, client = held
    other = z.ZelkSerialHub(port)
    with pytest.raises(z.IOException, match="^" + in_use(port)):
        other.connect()
    assert not other.is_connected() and hub.is_connected()
    assert client.command_speed(z.revolutions_per_minute(10), 1.0)
    hub.disconnect(True)
    try:
        assert other.connect()
    finally:
        other.disconnect(True)


def test_the_holder_keeps_every_reply_while_hubs_of_this_process_and_another_try():
    with PtyActuator() as device:
        hub = z.ZelkSerialHub(device.port)
        try:
            assert hub.connect()
            client = z.ZelkClientCpp(hub)
            assert client.connect()
            acknowledged = []

            def command(i):
                try:
                    acknowledged.append(client.command_speed(z.revolutions_per_minute(i % 100), 1.0))
                except z.TimeoutException:
                    acknowledged.append(False)

            # Hubs of this process, each kept (a connected one would keep reading the port).
            others, refusals = [], []
            for i in range(50):
                others.append(z.ZelkSerialHub(device.port))
                try:
                    refusals.append(f"connected: {others[-1].connect()}")
                except Exception as e:  # noqa: BLE001 (what else a second hub meets is shown)
                    refusals.append(f"{type(e).__name__}: {e}")
                command(i)
            assert all(re.match("IOException: " + in_use(device.port), text) for text in refusals), refusals

            # Hubs of another process, while this one commands.
            trying = child("""
                for _ in range(20):
                    hub = z.ZelkSerialHub(PORT)
                    try:
                        print("connected:", hub.connect(), flush=True)
                    except Exception as e:
                        print(type(e).__name__ + ":", str(e).splitlines()[-1].strip(), flush=True)
                """, device.port)
            while trying.poll() is None:
                command(len(acknowledged))
            out, err = trying.communicate(timeout=hang_bound(60))
            assert trying.returncode == 0 and err == "", err
            lines = out.splitlines()
            assert len(lines) == 20, out
            assert all(re.match("IOException: " + in_use(device.port), line) for line in lines), out
            command(len(acknowledged))

            assert acknowledged == [True] * len(acknowledged)
            assert device.received.count(SET_SPEED) == len(acknowledged)
        finally:
            hub.disconnect(True)


def test_a_hold_ends_with_its_process_killed():
    with PtyActuator() as device:
        holder = child("""
            hub = z.ZelkSerialHub(PORT)
            assert hub.connect()
            print("held", flush=True)
            input()
            """, device.port)
        try:
            assert holder.stdout.readline() == "held\n", holder.stderr.read()
            hub = z.ZelkSerialHub(device.port)
            with pytest.raises(z.IOException, match="^" + in_use(device.port)):
                hub.connect()
            holder.send_signal(signal.SIGKILL)
            holder.wait(timeout=hang_bound(60))
            assert holder.returncode == -signal.SIGKILL
            # The refused hub connects now: the refusal left nothing behind.
            assert hub.connect()
            hub.disconnect(True)
        finally:
            if holder.poll() is None:
                holder.kill()
            holder.communicate()
