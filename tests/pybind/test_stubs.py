"""The type stub written at build time matches the module and serves type checkers."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _zelk_pybind as z

ROOT = Path(__file__).resolve().parents[2]
STUB = Path(z.__file__).with_name("_zelk_pybind.pyi")

pytestmark = pytest.mark.skipif(
    "san.so" in os.environ.get("LD_PRELOAD", ""), reason="sanitized builds write no stub"
)


def run_mypy(args, tmp_path, config="--mypy-config-file"):
    # The cache lives beside the module, so later runs do not check the standard library again.
    env = dict(os.environ, MYPYPATH=str(STUB.parent), MYPY_CACHE_DIR=str(STUB.parent / ".mypy_cache"))
    env["PYTHONPATH"] = os.pathsep.join([str(STUB.parent), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", *args, config, str(ROOT / "pyproject.toml")],
                          cwd=tmp_path, env=env, capture_output=True, text=True)


def test_stub_matches_the_module(tmp_path):
    assert STUB.exists(), "the build writes _zelk_pybind.pyi beside the module"
    text = STUB.read_text()
    assert "units::" not in text and "std::" not in text
    allowlist = ROOT / "zelk/cpp/pybind/stubtest_allowlist.txt"
    out = run_mypy(["mypy.stubtest", "_zelk_pybind", "--allowlist", str(allowlist)], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_type_checker_sees_the_unit_classes(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(
        "import _zelk_pybind as z\n"
        "t: z.seconds = z.seconds(1) + z.seconds(2) * 2.5\n"
        "s: z.scalar_t = z.seconds(6) / z.seconds(3)\n"
        "bad = z.seconds(1) + z.amperes(2)\n"
    )
    out = run_mypy(["mypy", str(script)], tmp_path, config="--config-file")
    assert out.returncode == 1, out.stdout + out.stderr
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "user.py:4:" in errors[0], out.stdout
