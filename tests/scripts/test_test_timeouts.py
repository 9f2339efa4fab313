"""A test that hangs ends the pytest run with the tracebacks of its threads (tests/conftest.py)
instead of holding it for good: the module keeps the interpreter lock while it waits, so the
watch must not need it."""
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("hang", [
    "time.sleep(60)",
    # Blocked in C with the interpreter lock held, as a module call that waits holds it.
    "import ctypes; ctypes.PyDLL(None).sleep(60)",
])
def test_a_hung_test_ends_the_run_with_the_tracebacks_of_its_threads(tmp_path, hang):
    shutil.copy(TESTS / "conftest.py", tmp_path / "conftest.py")
    (tmp_path / "test_hangs.py").write_text(textwrap.dedent(f"""
        import time

        def test_that_hangs():
            {hang}
        """))
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_ADDOPTS"}
    env["ZELK_TEST_TIMEOUT"] = "1"
    start = time.monotonic()
    out = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", str(tmp_path)],
                         cwd=tmp_path, capture_output=True, text=True, env=env, timeout=50)
    assert time.monotonic() - start < 40
    assert out.returncode != 0
    assert "Timeout (0:00:01)!" in out.stderr, out.stderr
    assert "in test_that_hangs" in out.stderr, out.stderr
