"""An actuator on the controller side of a pseudo-terminal, for scripts that open its other side
as a serial port: it answers what an actuator on its own link answers (version, name, state
feed, speed and current commands, samples), until it changes as a failing device does: the
link drops (the terminal closes), it goes silent, or it answers well-framed nonsense.
"""
import binascii
import os
import select
import struct
import threading
import time
import tty

import _zelk_pybind as z

VERSION = b"zelk_mc-2023.3.0-stm32h723xx-ZMC_R02|GCC10.2.1-02|Jan 01 2024:00:00:00|0000000|pty|000000000000000000FEFF00"
NAME_INDEX = z.zelk_mc_conf_t.dtype.names.index("zelk_name")
SAMPLE_HZ = 30000.0
# What a garbling device sends after each packet id: too short for any record, and a refusal
# where an acknowledgement is due.
NONSENSE = b"\xa5\xa5\xa5"
# Packet ids.
COLLECT_SAMPLES, FAULT_FEED, GET_VERSION, SET_SPEED, GET_STATE = 19, 20, 230, 232, 235
GET_SPEED_PID, HEARTBEAT, SET_CURRENT, CONFIGURE_STATE_UPLOAD, PULL_SINGLE_PARAM = 237, 238, 241, 243, 252


def frame(payload):
    """One frame: start byte, length, payload, CRC-16/XMODEM, end byte."""
    crc = binascii.crc_hqx(payload, 0)
    head = bytes([0x02, len(payload)]) if len(payload) <= 255 else bytes([0x03, len(payload) >> 8, len(payload) & 0xFF])
    return head + payload + bytes([crc >> 8, crc & 0xFF, 0x03])


class Decoder:
    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        """The payloads of the whole frames received so far."""
        self.buffer += data
        payloads = []
        while self.buffer:
            header = {0x02: 2, 0x03: 3}.get(self.buffer[0])
            if header is None:  # no frame starts here
                self.buffer = self.buffer[1:]
                continue
            if len(self.buffer) < header:
                break
            length = self.buffer[1] if header == 2 else self.buffer[1] << 8 | self.buffer[2]
            total = header + length + 3
            if len(self.buffer) < total:
                break
            payload = self.buffer[header:header + length]
            crc = self.buffer[header + length] << 8 | self.buffer[header + length + 1]
            if length == 0 or crc != binascii.crc_hqx(payload, 0) or self.buffer[total - 1] != 0x03:
                self.buffer = self.buffer[1:]
                continue
            payloads.append(payload)
            self.buffer = self.buffer[total:]
        return payloads


class PtyActuator:
    """`then` is what the device does once `changes_after(received ids)` holds: "answer" (it
    never changes), "drop" (closes its side of the terminal), "silent" (reads, answers
    nothing) or "garble" (sends packets of the right ids, but each with NONSENSE after its id).
    It changes after answering the packet that made it change, or before with `answers_last`
    False (a link that drops while the host waits for that answer)."""

    def __init__(self, then="answer", changes_after=lambda ids: False, name=b"pty", answers_last=True):
        self.then = then
        self.changes_after = changes_after
        self.answers_last = answers_last
        self.name = name
        self.received = []
        self.changed = False
        self.speed = 0.0
        self.feed_period = 0.0
        self.next_feed = 0.0
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)
        self.start = time.monotonic()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join()
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def loop(self):
        decoder = Decoder()
        while not self.stop.is_set() and self.master is not None:
            readable, _, _ = select.select([self.master], [], [], 0.005)
            if readable:
                try:
                    data = os.read(self.master, 4096)
                except OSError:  # nobody has the port open (yet)
                    time.sleep(0.005)
                    data = b""
                for payload in decoder.feed(data):
                    self.received.append(payload[0])
                    changes = not self.changed and self.changes_after(self.received)
                    if changes and not self.answers_last:
                        self.change()
                    self.answer(payload)
                    if changes and self.answers_last:
                        self.change()
            if self.feed_period and time.monotonic() >= self.next_feed:
                self.next_feed += self.feed_period
                self.send(self.state())

    def change(self):
        self.changed = True
        if self.then == "drop":
            os.close(self.master)
            self.master = None

    def send(self, payload):
        if self.master is None or (self.changed and self.then == "silent"):
            return
        if self.changed and self.then == "garble":
            payload = payload[:1] + NONSENSE
        try:
            os.write(self.master, frame(payload))
        except OSError:
            pass

    def state(self):
        """A state with the client's default members: temperatures, currents, speed..."""
        t = time.monotonic() - self.start
        return bytes([GET_STATE]) + struct.pack("<5fB2fI", 31.5, 0.4, 0.05, self.speed, 48.0, 0, 0.0, 19.2,
                                                int(t * 1000))

    def answer(self, p):
        pid = p[0]
        if pid == GET_VERSION:
            self.send(bytes([GET_VERSION]) + VERSION)
        elif pid == PULL_SINGLE_PARAM and len(p) >= 3 and p[2] == NAME_INDEX:
            self.send(bytes([PULL_SINGLE_PARAM]) + self.name.ljust(32, b"\0"))
        elif pid == CONFIGURE_STATE_UPLOAD:
            if len(p) == 5:
                hz = struct.unpack("<f", p[1:5])[0]
                self.feed_period = 1.0 / hz if hz > 0 else 0.0
                self.next_feed = time.monotonic()
            self.send(bytes([pid, 0]))
        elif pid in (SET_SPEED, SET_CURRENT) and len(p) >= 5:
            self.speed = struct.unpack("<f", p[1:5])[0] if pid == SET_SPEED else 0.0
            if len(p) == 6:
                self.send(bytes([pid, 0]))
        elif pid == GET_STATE:
            self.send(self.state())
        elif pid == GET_SPEED_PID:
            self.send(bytes([pid]) + struct.pack("<3f", 0.05, 1.0, 0.0))
        elif pid == FAULT_FEED and len(p) >= 2:
            self.send(bytes([pid, p[1], 0]))
        elif pid == COLLECT_SAMPLES and len(p) >= 6:
            mode, count, _, send_mode = struct.unpack("<BhBB", p[1:6])
            if mode != 0 and send_mode != 0:
                for i in range(count):
                    self.send(bytes([pid]) + struct.pack("<9fB4f", 1.0, -0.5, -0.5, 0, 0, 0, 0, 0.4, SAMPLE_HZ,
                                                         i % 6, 0, 0, 0, 0))
