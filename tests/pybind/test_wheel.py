"""The wheel as a user builds it: plain `pip wheel .` (an isolated build) in a fresh virtual
environment, installed into another one. It imports, runs the README's units snippet, holds
the type stubs, exports only the module's entry and needs no shared library beyond the C
and C++ runtimes."""
import os
import re
import shutil
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The C and C++ runtimes and the dynamic loader; a wheel links nothing else (not even libpython).
RUNTIMES = re.compile(r"(ld-linux[-\w.]*|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt)\.so[.\d]*")

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("nm") is None, reason="needs binutils"),
]


def clean_env(**extra):
    """The environment of a fresh shell: no virtual environment, no module path of the tests,
    no preloaded sanitizer runtime."""
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONPATH", "LD_PRELOAD")}
    env.update(extra)
    return env


def make_venv(path):
    venv.EnvBuilder(with_pip=True, clear=True).create(path)
    return path / "bin" / "python"


def copy_tree(dest):
    """The files git knows (committed or not, ignored ones left out), as a fresh clone has them."""
    shutil.rmtree(dest, ignore_errors=True)
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        src = ROOT / name
        if src.is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / name)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    if not (ROOT / ".git").exists():
        pytest.skip("needs a git checkout")
    # A fixed place inside build/: ccache finds the objects of an earlier run there.
    src = ROOT / "build" / "test-wheel" / "src"
    copy_tree(src)
    tmp = tmp_path_factory.mktemp("wheel")
    builder = make_venv(tmp / "build-venv")
    out = subprocess.run([str(builder), "-m", "pip", "wheel", "--no-deps", "-w", str(tmp / "dist"), "."],
                         cwd=src, capture_output=True, text=True, env=clean_env())
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-6000:]
    wheels = list((tmp / "dist").glob("zelk_pybind-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_installs_and_runs_the_readme_snippet(wheel, tmp_path):
    user = make_venv(tmp_path / "user-venv")
    out = subprocess.run([str(user), "-m", "pip", "install", str(wheel)], capture_output=True, text=True,
                         env=clean_env())
    assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-4000:]
    line = 'import _zelk_pybind as z; print(z.seconds(z.milliseconds(250)) + z.seconds(1.5), f"{z.volts(12) * 0.5:.2f}")'
    ran = subprocess.run([str(user), "-c", line], cwd=tmp_path, capture_output=True, text=True, env=clean_env())
    assert ran.returncode == 0 and ran.stdout == "1.75 s 6.00 V\n", ran.stdout + ran.stderr


def test_wheel_holds_the_module_and_its_stubs(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        modules = [n for n in names if re.fullmatch(r"_zelk_pybind\.cpython-[^/]*\.so", n)]
        assert len(modules) == 1, names
        assert "_zelk_pybind.pyi" in names and "_zelk_pybind-stubs/__init__.pyi" in names, names
        stub = zf.read("_zelk_pybind.pyi").decode()
        assert "class ZelkClientCpp" in stub and "class ZelkSerialHub" in stub
        so = Path(zf.extract(modules[0], tmp_path))

    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True).stdout)
    assert needed and [lib for lib in needed if not RUNTIMES.fullmatch(lib)] == [], needed

    exported = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True,
                              check=True).stdout.split()
    assert exported[2::3] == ["PyInit__zelk_pybind"], exported
