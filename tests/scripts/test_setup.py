"""scripts/setup.sh installs the missing system packages and chooses where the Python packages go."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import python_kinds

ROOT = Path(__file__).resolve().parents[2]
SYSTEM_PYTHON = "/usr/bin/python3"
# The scripts run as from a fresh shell: no virtual environment, no preloaded sanitizer runtime.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "LD_PRELOAD", "PYTHON")}


def is_managed(python):
    code = (
        "import os, sys, sysconfig; "
        "m = os.path.exists(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')); "
        "print(int(m and sys.prefix == sys.base_prefix))"
    )
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=CLEAN_ENV).stdout.strip() == "1"


def run_setup(tmp_path, python, path=None, ok=True, virtual_env=None):
    """setup.sh --python with its virtual environment and requirements in tmp_path, with
    PYTHON=python (None: unset, python3 is found on path); returns its output and the
    interpreter that the scripts then use (ok=False: the whole result, whatever it is)."""
    req = tmp_path / "requirements.txt"
    req.write_text("pip>=1  # installed with every interpreter: nothing is fetched\n")
    env = dict(CLEAN_ENV)
    env.update(ZELK_VENV=str(tmp_path / "venv"), ZELK_REQUIREMENTS=str(req))
    if python:
        env["PYTHON"] = python
    if path:
        env["PATH"] = path
    if virtual_env:
        env["VIRTUAL_ENV"] = virtual_env
    script = 'scripts/setup.sh --python && source scripts/python_env.sh && echo "PY=$PY"'
    out = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, capture_output=True, text=True)
    if not ok:
        return out
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout, out.stdout.rsplit("PY=", 1)[1].strip()


@pytest.mark.skipif(
    not (os.path.exists(SYSTEM_PYTHON) and is_managed(SYSTEM_PYTHON)),
    reason="needs a system-managed python3 (PEP 668)",
)
def test_system_managed_python_gets_a_virtual_environment(tmp_path):
    refused = subprocess.run(
        [SYSTEM_PYTHON, "-m", "pip", "install", "--dry-run", "--no-index", "pip"],
        capture_output=True, text=True, env=CLEAN_ENV,
    )
    assert "externally-managed-environment" in refused.stdout + refused.stderr
    out, py = run_setup(tmp_path, SYSTEM_PYTHON)
    assert "making the virtual environment" in out
    assert py == str(tmp_path / "venv" / "bin" / "python")
    # A second run keeps the environment it made.
    out, py2 = run_setup(tmp_path, SYSTEM_PYTHON)
    assert py2 == py and "making" not in out


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    """An interpreter of each kind the README names, laid out under a home of its own."""
    home = tmp_path_factory.mktemp("home")
    made = {k.name: k for k in (python_kinds.pyenv(home), python_kinds.conda(home), python_kinds.uv(home))}
    made["system"] = python_kinds.system()
    return made


def venv_base(venv):
    """Installation of the interpreter that a virtual environment was made from."""
    out = subprocess.run([str(venv / "bin" / "python"), "-c", "import os, sys; print(os.path.realpath(sys.base_prefix))"],
                         capture_output=True, text=True, env=CLEAN_ENV)
    return out.stdout.strip()


@pytest.mark.parametrize("kind", ["system", "pyenv", "conda", "tool installer"])
def test_python3_of_each_kind_gets_the_project_environment(kinds, kind, tmp_path):
    """Whatever python3 is on PATH (pyenv's shim, an activated conda environment, uv's link,
    the system's), the packages go into the project's virtual environment made from it, and
    nothing of the interpreter's own installation changes."""
    k = kinds[kind]
    if not python_kinds.runs(k.python):
        pytest.skip(f"no {k.python}")
    before = python_kinds.files(k.prefix) if kind != "system" else None
    out, py = run_setup(tmp_path, None, path=k.env_path(CLEAN_ENV["PATH"]))
    assert "setup: making the virtual environment" in out and " from python3 (Python " in out, out
    assert py == str(tmp_path / "venv" / "bin" / "python")
    assert venv_base(tmp_path / "venv") == os.path.realpath(k.prefix)
    if before is not None:
        assert python_kinds.files(k.prefix) == before


def test_python_named_remakes_an_environment_made_from_another(kinds, tmp_path):
    """PYTHON names the interpreter to make the environment from: one made from another is made
    anew, one made from it is kept, and without PYTHON the environment stays as it is."""
    pyenv, conda = kinds["pyenv"], kinds["conda"]
    out, _ = run_setup(tmp_path, str(pyenv.python))
    assert "setup: making" in out
    out, _ = run_setup(tmp_path, str(conda.python))
    assert f"setup: remaking the virtual environment {tmp_path / 'venv'} " in out, out
    assert f"(Python {python_kinds.FULL_VERSION} in {os.path.realpath(conda.prefix)}; it was made from Python " \
           f"{python_kinds.FULL_VERSION} in {os.path.realpath(pyenv.prefix)})" in out, out
    assert venv_base(tmp_path / "venv") == os.path.realpath(conda.prefix)
    for python in (str(conda.python), None):
        out, py = run_setup(tmp_path, python)
        assert "making" not in out and py == str(tmp_path / "venv" / "bin" / "python"), out
    assert venv_base(tmp_path / "venv") == os.path.realpath(conda.prefix)


@pytest.mark.parametrize("python", ["python3.99", "/nowhere/bin/python3"])
def test_python_that_does_not_run_says_how_to_name_it(kinds, python, tmp_path):
    # Under pyenv, a version installed but not selected has a shim that refuses to run it.
    out = run_setup(tmp_path, python, path=kinds["pyenv"].env_path(CLEAN_ENV["PATH"]), ok=False)
    assert out.returncode == 1 and not (tmp_path / "venv").exists()
    said = "pyenv: python3.99: command not found" if python == "python3.99" else "not found"
    assert out.stderr.startswith(f"setup: {python} does not run here: {said}\n"), out.stderr
    assert "name the Python to make" in out.stderr and "PYTHON=$(uv python find 3.12)" in out.stderr


@pytest.mark.skipif(sys.prefix == sys.base_prefix, reason="needs the tests to run in a virtual environment")
def test_active_virtual_environment_is_used_as_it_is(kinds, tmp_path):
    out = run_setup(tmp_path, str(kinds["pyenv"].python), ok=False, virtual_env=sys.prefix)
    assert out.returncode == 0, out.stdout + out.stderr
    assert not (tmp_path / "venv").exists()
    assert out.stdout.rsplit("PY=", 1)[1].strip() == os.path.join(sys.prefix, "bin", "python")
    assert f"the active virtual environment {sys.prefix} is used as it is, not PYTHON=" in out.stderr


PACKAGES = "g++ libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev ccache git python3-dev python3-venv gdb clang".split()


@pytest.fixture
def fake_apt(tmp_path):
    """dpkg-query that reports every package installed except those in ZELK_TEST_HIDDEN (and,
    as the real one does, then exits with 1); apt-get that records its arguments and fails
    when ZELK_TEST_APT_FAILS names its subcommand; sudo that runs the command."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "apt-get.log"
    scripts = {
        "dpkg-query": """rc=0
for a in "$@"; do
  case $a in -*) continue ;; esac
  case " $ZELK_TEST_HIDDEN " in
    *" $a "*) echo "dpkg-query: no packages found matching $a" >&2; rc=1 ;;
    *) echo "$a install ok installed" ;;
  esac
done
exit $rc""",
        "apt-get": f"""echo "$*" >> {log}
case " $* " in *" $ZELK_TEST_APT_FAILS "*) echo "E: unable to locate package" >&2; exit 100 ;; esac""",
        "sudo": 'exec "$@"',
    }
    for name, body in scripts.items():
        (bin_dir / name).write_text("#!/bin/sh\n" + body + "\n")
        (bin_dir / name).chmod(0o755)

    def run(hidden, apt_fails="-"):
        env = dict(CLEAN_ENV, ZELK_TEST_HIDDEN=" ".join(hidden), ZELK_TEST_APT_FAILS=apt_fails,
                   PATH=f"{bin_dir}:{CLEAN_ENV['PATH']}")
        out = subprocess.run(["bash", "scripts/setup.sh", "--system"], cwd=ROOT, env=env,
                             capture_output=True, text=True)
        calls = log.read_text().splitlines() if log.exists() else []
        return out, calls

    return run


@pytest.mark.parametrize("hidden", [[], ["libfmt-dev"], ["g++", "libgtest-dev", "python3-venv"], PACKAGES])
def test_missing_system_packages_are_installed(fake_apt, hidden):
    out, calls = fake_apt(hidden)
    assert out.returncode == 0, out.stdout + out.stderr
    if not hidden:
        assert calls == [] and out.stdout == ""
        return
    assert calls == ["update -qq", "install -y -qq " + " ".join(hidden)]
    assert f"setup: installing {' '.join(hidden)}" in out.stdout


@pytest.mark.parametrize("step", ["update", "install"])
def test_failing_package_step_says_how_to_run_it(fake_apt, step):
    out, calls = fake_apt(["libfmt-dev"], apt_fails=step)
    assert out.returncode != 0
    assert f"setup: apt-get {step}" in out.stderr and "failed; to run it by hand:" in out.stderr, out.stderr
    assert "apt-get update && " in out.stderr and "apt-get install -y libfmt-dev" in out.stderr
