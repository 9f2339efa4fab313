"""The wheel as a user builds it: plain `pip wheel .` (an isolated build) in a fresh virtual
environment, installed into another one. It imports, runs the README's units snippet, holds
the type stubs, exports only the module's entry, registers none of the test build's
diagnostics and needs no shared library beyond the C and C++ runtimes. The isolated build leaves the main job's build (scripts/main.sh) of the
same tree alone."""
import json
import os
import re
import shutil
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

import _zelk_pybind as z

ROOT = Path(__file__).resolve().parents[2]
# The tests' diagnostics, which the test build alone registers.
DIAGNOSTICS = {"_debug_delay", "_debug_jitter", "_debug_trace", "_debug_trace_lines"}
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


def main_job(src, venv_dir, progress, what):
    """scripts/main.sh in the tree `src`, with the virtual environment `venv_dir` (made
    when missing) holding what it installs: the build requirements and the module."""
    if not (venv_dir / "bin" / "python").exists():
        make_venv(venv_dir)
    requirements = venv_dir / "requirements.txt"
    requirements.write_text("".join(line + "\n" for line in (ROOT / "requirements-dev.txt").read_text().splitlines()
                                    if not line.startswith(("pytest", "mypy", "matplotlib"))))
    with progress.step(what):
        out = subprocess.run(["scripts/main.sh"], cwd=src, capture_output=True, text=True,
                             env=clean_env(VIRTUAL_ENV=str(venv_dir), ZELK_REQUIREMENTS=str(requirements)))
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-6000:]
    return out.stdout


@pytest.fixture(scope="module")
def built(tmp_path_factory, progress):
    """The main job's build of a copy of the tree, then a wheel of the same copy built as a
    user builds one: (the wheel, the copy, the main job's virtual environment)."""
    if not (ROOT / ".git").exists():
        pytest.skip("needs a git checkout")
    # A fixed place inside build/: ccache finds the objects of an earlier run there.
    src = ROOT / "build" / "test-wheel" / "src"
    copy_tree(src)
    tmp = tmp_path_factory.mktemp("wheel")
    main_venv = tmp / "main-venv"
    main_job(src, main_venv, progress, "scripts/main.sh in a copy of the tree: the build requirements, the module")
    builder = make_venv(tmp / "build-venv")
    with progress.step("pip wheel . (an isolated build) of the same copy"):
        out = subprocess.run([str(builder), "-m", "pip", "wheel", "--no-deps", "-w", str(tmp / "dist"), "."],
                             cwd=src, capture_output=True, text=True, env=clean_env())
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-6000:]
    wheels = list((tmp / "dist").glob("zelk_pybind-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0], src, main_venv


@pytest.fixture(scope="module")
def wheel(built):
    return built[0]


def test_isolated_build_leaves_the_main_jobs_build_alone(built, progress):
    """An isolated build's CMake cache points into a build environment that pip deletes: in
    the main job's folder, it made the next main job rebuild everything."""
    _, src, main_venv = built
    again = main_job(src, main_venv, progress, "scripts/main.sh again after the isolated build: nothing to build")
    # Its build steps as it shows them; checking the globbed folders and the build data is no build.
    steps = [line for line in again.splitlines() if re.match(r"^ *\[\d+/\d+\] (Building|Linking)", line)]
    assert steps == [], "the main job built again after an isolated build:\n" + "\n".join(steps[:20])
    assert "wall time" in again  # and it ran its example


@pytest.fixture(scope="module")
def user(wheel, tmp_path_factory):
    """The interpreter of a virtual environment the wheel is installed into."""
    python = make_venv(tmp_path_factory.mktemp("user") / "user-venv")
    out = subprocess.run([str(python), "-m", "pip", "install", str(wheel)], capture_output=True, text=True,
                         env=clean_env())
    assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-4000:]
    return python


def test_wheel_installs_and_runs_the_readme_snippet(user, tmp_path):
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


def test_installed_module_registers_what_the_test_build_does_less_its_diagnostics(user, tmp_path):
    script = "import json, _zelk_pybind as z; print(json.dumps([dir(z), z.__file__]))"
    ran = subprocess.run([str(user), "-c", script], cwd=tmp_path, capture_output=True, text=True, env=clean_env())
    assert ran.returncode == 0, ran.stderr
    names, module_file = json.loads(ran.stdout)
    installed = set(names)
    assert installed & DIAGNOSTICS == set()
    # Nothing else differs: the test build's module is the same but for them.
    assert installed == set(dir(z)) - DIAGNOSTICS
    stub = Path(module_file).with_name("_zelk_pybind.pyi").read_text()
    assert [name for name in sorted(DIAGNOSTICS) if name in stub] == []
