"""update_firmware from Python on a simulated actuator: what a path names, what each call
returns or raises, and that the device still answers afterwards."""
import os
import struct
import zlib

import pytest

import _zelk_pybind as z
from file_kinds import fifo_releaser, memory_bound
from sim_calls import again

PORT = "upd_fw"
SENT = "  ...successfully sent 340 bytes"
NOT_REGULAR = "update file is not a regular file: "


@pytest.fixture
def solo():
    z.register_mock_device(f"{PORT}=ZELK_A_450:s1", track_real_time=False)
    hub = z.ZelkSerialHub(PORT)
    assert again(hub.connect)
    client = z.ZelkClientCpp(hub)
    assert again(client.connect)
    yield client
    hub.disconnect(True)
    z.clear_mock_devices()


def update_image(info, size=300):
    """A sound update for the device info describes: a 40-byte header (payload offset, size and
    CRC-32, the platform's code), then the payload."""
    code = next(c for c, names in {0x483: ("h725", "h723"), 0x469: ("g474",), 0x421: ("f446",)}.items()
                if any(n in info.app_arch() for n in names))
    payload = bytes((i * 11 + 3) % 256 for i in range(size))
    return struct.pack("<10I", 0, 40, 0, size, 0, zlib.crc32(payload), 0, code, 0, 0x200) + payload


# (what, path under the test's folder, result, packets sent). A result is True or False with the
# start of the last printed line, or the exception's type with the start of its text. "{name}"
# is the device's own update name, "{other}" one for another software. A refused path sends
# nothing, not even the version request; an upload sends it, the erase and three chunks.
CASES = [
    ("link to /dev/zero", "zero/{name}", (RuntimeError, NOT_REGULAR), 0),
    ("FIFO", "fifo/{name}", (RuntimeError, NOT_REGULAR), 0),
    ("NUL in the path", "{name}\0x", (ValueError, "update file path holds a NUL character: "), 0),
    ("larger than 65536 chunks", "big/{name}", (False, "error: update file is too large (8388609 bytes, "), 0),
    ("'#' in a folder", "build#2/{name}", (True, SENT), 5),
    ("'#force' in a folder", "f#force/{other}",
     (False, "error: the software the update describes does not match what is currently installed: "
             "zelk_gw (new) vs zelk_mc (current)"), 1),
    ("'#force' after the name", "f#force/{other}#force", (True, SENT), 5),
    ("'#force' after '.update'", "{name}#force", (True, SENT), 5),
]


@pytest.mark.parametrize("what, where, result, packets", CASES, ids=[c[0] for c in CASES])
def test_what_a_path_names(solo, tmp_path, capfd, what, where, result, packets):
    hub = solo.get_zelk_hub()
    info = hub.get_connected_app_info()
    name = f"{info.app_type()}-9.0.0-{info.app_arch()[5:]}.update"
    image = update_image(info)
    for folder in ("zero", "fifo", "build#2", "f#force", "big"):
        (tmp_path / folder).mkdir()
    (tmp_path / "zero" / name).symlink_to("/dev/zero")
    os.mkfifo(tmp_path / "fifo" / name)
    other = f"zelk_gw-9.0.0-{info.app_arch()[5:]}.update"
    for path in (tmp_path / name, tmp_path / "build#2" / name, tmp_path / "f#force" / other):
        path.write_bytes(image)
    with open(tmp_path / "big" / name, "wb") as f:
        f.truncate(8 * 1024 * 1024 + 1)
    path = str(tmp_path / where.format(name=name, other=other))
    capfd.readouterr()

    hub.reset_rx_tx_stats()
    kind, text = result
    with fifo_releaser(tmp_path / "fifo" / name) as fifo_readers:
        if isinstance(kind, bool):
            assert solo.update_firmware(path, False, False, False) is kind
            assert capfd.readouterr().out.splitlines()[-1].startswith(text)
        else:
            with memory_bound(), pytest.raises(kind) as raised:
                solo.update_firmware(path, False, False, False)
            assert str(raised.value).splitlines()[-1].strip().startswith(text), str(raised.value)
            assert capfd.readouterr().out == ""
    assert not fifo_readers, "the FIFO was opened"
    assert hub.get_rx_tx_stats().num_tx_packets == packets

    # The device answers after each.
    assert again(solo.pull_zelk_version).startswith(info.app_full() + "|")
    again(solo.pull_state)


@pytest.mark.parametrize("spec", ["ZELK_A_450:s1", "ZELK_GW:gw+ZELK_A_450:a1"], ids=["actuator", "gateway"])
def test_installing_the_running_version_with_its_check_returns_false_every_time(spec, tmp_path, capfd):
    """The device reboots into the same version: the check finds it unchanged and the call
    returns False, run after run, on a device that tracks real time (its link stays up through
    the reboot); so does the recovery call that only installs what the device holds."""
    z.register_mock_device(f"{PORT}={spec}", track_real_time=True)
    hub = z.ZelkSerialHub(PORT)
    try:
        assert again(hub.connect)
        device = hub
        if spec.startswith("ZELK_A"):
            device = z.ZelkClientCpp(hub)
            assert again(device.connect)
        info = hub.get_connected_app_info()
        path = tmp_path / f"{info.app_type()}-9.0.0-{info.app_arch().removeprefix('stm32')}.update"
        path.write_bytes(update_image(info))
        for run in range(20):
            for what in (str(path), ""):
                assert device.update_firmware(what, True, False, True) is False, (run, what)
                out = capfd.readouterr().out.splitlines()
                assert "requesting install..." in out and out[-1] == "  ...install failed", (run, what, out)
        assert hub.is_connected()
    finally:
        hub.disconnect(True)
        z.clear_mock_devices()
