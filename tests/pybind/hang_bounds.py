"""Wall-clock bounds of the scripts the tests run in child processes. A bound only catches a
hang (what a script computes follows its bench's clock, never the wall clock), so a slower
build gets as much more time as its tests do: ZELK_TEST_TIMEOUT, which scripts/test.sh raises
for the sanitizers, over its default of 300 s (tests/conftest.py)."""
import os

_TEST_TIMEOUT_DEFAULT = 300.0


def hang_bound(seconds):
    """`seconds` for a script on a plain build, stretched as the tests' own time-out is."""
    scale = float(os.environ.get("ZELK_TEST_TIMEOUT") or _TEST_TIMEOUT_DEFAULT) / _TEST_TIMEOUT_DEFAULT
    return seconds * max(1.0, scale)
