"""Calls on a free-running simulated bench, shared by the Python tests."""
import _zelk_pybind as z


def again(call, *args, tries=3, **kwargs):
    """Calls again after a reply time-out. The devices run free in simulated time, many times
    faster than real time: a host thread that a loaded machine leaves waiting for a few
    milliseconds misses the fixed 100 ms waits of connect, state pulls and feed settings."""
    for attempt in range(tries):
        try:
            return call(*args, **kwargs)
        except z.TimeoutException:
            if attempt == tries - 1:
                raise
