import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import _zelk_pybind as z

# The C and C++ runtimes, Python itself and, in sanitizer builds, their runtimes.
ALLOWED = re.compile(
    r"(linux-vdso|ld-linux[-\w]*|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt"
    r"|libpython3[.\d]*|lib[aut]san|libubsan)\.so[.\d]*"
)


@pytest.mark.skipif(shutil.which("ldd") is None, reason="needs ldd")
def test_module_needs_no_shared_library_beyond_the_runtimes():
    # A preloaded sanitizer runtime (sanitizer test runs) would make ldd itself crash.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run(["ldd", z.__file__], capture_output=True, text=True, check=True, env=env).stdout
    needed = [line.split()[0] for line in out.splitlines() if line.strip()]
    assert needed, out
    assert [lib for lib in needed if not ALLOWED.fullmatch(lib.rsplit("/", 1)[-1])] == [], out


def test_one_version_for_the_wheel_and_the_module():
    tomllib = pytest.importorskip("tomllib")
    root = Path(__file__).resolve().parents[2]
    cfg = tomllib.loads((root / "pyproject.toml").read_text())
    assert "version" not in cfg["project"] and "version" in cfg["project"]["dynamic"]
    source = cfg["tool"]["scikit-build"]["metadata"]["version"]
    m = re.search(source["regex"], (root / source["input"]).read_text())
    assert m and z.__version__.startswith("zelkpy-" + m["value"] + "-linux|")


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_module_exports_only_its_entry():
    out = subprocess.run(["nm", "-D", "--defined-only", z.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit__zelk_pybind"], out.stdout[:2000]
