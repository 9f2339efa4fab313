"""For tests of calls that must refuse what is no regular file without blocking on it or
reading it without end: a bound on the address space for a read that never ends, a releaser
of readers left waiting in a FIFO's open, a watch of a file's opens, and a runner that lets a
call blocked on a FIFO go."""
import contextlib
import ctypes
import os
import resource
import threading
import time

from hang_bounds import hang_bound


@contextlib.contextmanager
def memory_bound():
    """Keeps a read that never ends from taking the machine's memory (it raises MemoryError
    instead); sanitizers reserve more address space than any bound, so they go without."""
    if "san.so" in os.environ.get("LD_PRELOAD", ""):
        yield
        return
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    bound = used + (2 << 30)
    if hard != resource.RLIM_INFINITY:
        bound = min(bound, hard)
    resource.setrlimit(resource.RLIMIT_AS, (bound, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@contextlib.contextmanager
def fifo_releaser(fifo):
    """Opens the FIFO's write end whenever a reader waits in its open: a reader that should
    never have opened it is counted and let go (it reads the end of the file) instead of
    blocking the test for good."""
    readers = []
    stop = threading.Event()

    def release():
        while not stop.is_set():
            try:
                # Without a reader a non-blocking open for writing fails at once (ENXIO).
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                readers.append(1)
            except OSError:
                pass
            time.sleep(0.001)

    thread = threading.Thread(target=release)
    thread.start()
    try:
        yield readers
    finally:
        stop.set()
        thread.join()


_IN_OPEN = 0x20
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC


@contextlib.contextmanager
def open_watch(path):
    """Yields a function telling whether the entry at `path` (a symbolic link followed) was
    opened, by anyone, since the watch began: the kernel reports every open of it, also one
    that did not block."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
    assert fd >= 0, os.strerror(ctypes.get_errno())
    seen = []
    try:
        assert libc.inotify_add_watch(fd, os.fsencode(path), _IN_OPEN) >= 0, os.strerror(ctypes.get_errno())

        def opened():
            try:
                if os.read(fd, 4096):
                    seen.append(1)
            except BlockingIOError:
                pass
            return bool(seen)

        yield opened
    finally:
        os.close(fd)


def unblocked(call, fifo, guard=60):
    """Runs `call` on a thread of its own; returns whether it ended within the hang guard, and
    what it raised (None when it returned). A call still blocked then (a FIFO's open waiting for
    its other end; the guard is never a measure of speed) is let go by opening the FIFO at both
    ends until it returns. Module calls leave the interpreter lock while they wait; a writer let
    go may meet a closed read end (Python ignores SIGPIPE)."""
    raised = []

    def run():
        try:
            call()
        except BaseException as e:  # handed to the caller
            raised.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(hang_bound(guard))
    in_time = not thread.is_alive()
    while thread.is_alive():
        # Read and write end at once: lets a waiting reader and a waiting writer go.
        fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        try:
            while os.read(fd, 4096):
                pass
        except BlockingIOError:
            pass
        os.close(fd)
        thread.join(0.001)
    return in_time, raised[0] if raised else None
