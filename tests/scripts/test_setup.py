"""scripts/setup.sh installs the missing system packages and chooses where the Python packages go."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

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


def run_setup(tmp_path, python, path=None):
    """setup.sh --python with its virtual environment and requirements in tmp_path, with
    PYTHON=python (None: unset, python3 is found on path); returns its output and the
    interpreter that the scripts then use."""
    req = tmp_path / "requirements.txt"
    req.write_text("pip>=1  # installed with every interpreter: nothing is fetched\n")
    env = dict(CLEAN_ENV)
    env.update(ZELK_VENV=str(tmp_path / "venv"), ZELK_REQUIREMENTS=str(req))
    if python:
        env["PYTHON"] = python
    if path:
        env["PATH"] = path
    script = 'scripts/setup.sh --python && source scripts/python_env.sh && echo "PY=$PY"'
    out = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, capture_output=True, text=True)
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


@pytest.mark.skipif(is_managed(sys.executable), reason="needs an interpreter that pip may install into")
def test_other_python_is_used_as_it_is(tmp_path):
    out, py = run_setup(tmp_path, sys.executable)
    assert not (tmp_path / "venv").exists()
    assert os.path.realpath(py) == os.path.realpath(sys.executable)


def test_python3_of_the_user_gets_the_project_environment(tmp_path):
    """A python3 that pip may install into (pyenv's, conda's) is left as it is: the packages
    go into the project's virtual environment."""
    base = getattr(sys, "_base_executable", sys.executable)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text(f'#!/bin/sh\nexec "{base}" "$@"\n')
    (bin_dir / "python3").chmod(0o755)
    out, py = run_setup(tmp_path, None, path=f"{bin_dir}:{CLEAN_ENV['PATH']}")
    assert "making the virtual environment" in out
    assert py == str(tmp_path / "venv" / "bin" / "python")
    made_from = (tmp_path / "venv" / "pyvenv.cfg").read_text()
    assert f"home = {os.path.dirname(os.path.realpath(base))}" in made_from or \
        f"home = {os.path.dirname(base)}" in made_from, made_from


PACKAGES = "g++ libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev ccache git python3-dev python3-venv".split()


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
