"""scripts/setup.sh installs the missing system packages and chooses where the Python packages go."""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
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


# What dpkg-query says of the packages; a sudo that runs the command.
FAKE_DPKG_QUERY = """rc=0
for a in "$@"; do
  case $a in -*) continue ;; esac
  case " $ZELK_TEST_HIDDEN " in
    *" $a "*) echo "dpkg-query: no packages found matching $a" >&2; rc=1 ;;
    *) echo "$a install ok installed" ;;
  esac
done
exit $rc"""
FAKE_SUDO = 'exec "$@"'


def write_scripts(bin_dir, scripts):
    bin_dir.mkdir(exist_ok=True)
    for name, body in scripts.items():
        (bin_dir / name).write_text(body if body.startswith("#!") else "#!/bin/sh\n" + body + "\n")
        (bin_dir / name).chmod(0o755)


@pytest.fixture
def fake_apt(tmp_path):
    """dpkg-query that reports every package installed except those in ZELK_TEST_HIDDEN (and,
    as the real one does, then exits with 1); apt-get that records its arguments, fails when
    ZELK_TEST_APT_FAILS names its subcommand, and finds the lock held, as apt says it, in its
    first ZELK_TEST_APT_LOCKED tries of a subcommand ("update 2 install 1"; "update always");
    sudo that runs the command."""
    bin_dir = tmp_path / "bin"
    log = tmp_path / "apt-get.log"
    # Like an apt that does not wait for the lock itself (before 1.9.11, or `update`'s lock).
    apt_get = f"""echo "$*" >> {log}
for a in "$@"; do case $a in update|install) step=$a ;; esac; done
tries=$(grep -c " $step" {log})
held=$(echo " $ZELK_TEST_APT_LOCKED " | sed -n "s/.* $step \\([0-9a-z]*\\) .*/\\1/p")
if [ -n "$held" ] && {{ [ "$held" = always ] || [ "$tries" -le "$held" ]; }}; then
  lock=/var/lib/dpkg/lock-frontend
  [ $step = update ] && lock=/var/lib/apt/lists/lock
  echo "E: Could not get lock $lock. It is held by process 4321 (unattended-upgr)" >&2
  echo "E: Unable to acquire the lock ($lock), is another process using it?" >&2
  exit 100
fi
case " $* " in *" $ZELK_TEST_APT_FAILS "*) echo "E: unable to locate package" >&2; exit 100 ;; esac"""
    write_scripts(bin_dir, {"dpkg-query": FAKE_DPKG_QUERY, "apt-get": apt_get, "sudo": FAKE_SUDO})

    def run(hidden, apt_fails="-", locked="", **env_vars):
        env = dict(CLEAN_ENV, ZELK_TEST_HIDDEN=" ".join(hidden), ZELK_TEST_APT_FAILS=apt_fails,
                   ZELK_TEST_APT_LOCKED=locked, PATH=f"{bin_dir}:{CLEAN_ENV['PATH']}", **env_vars)
        out = subprocess.run(["bash", "scripts/setup.sh", "--system"], cwd=ROOT, env=env,
                             capture_output=True, text=True)
        calls = log.read_text().splitlines() if log.exists() else []
        return out, calls

    return run


def apt_steps(calls):
    """The apt-get calls without the lock time-out each names, and the time-outs."""
    steps = [re.sub(r"^-o DPkg::Lock::Timeout=\d+ ", "", c) for c in calls]
    waits = [int(m.group(1)) if (m := re.match(r"^-o DPkg::Lock::Timeout=(\d+) ", c)) else None for c in calls]
    return steps, waits


@pytest.mark.parametrize("hidden", [[], ["libfmt-dev"], ["g++", "libgtest-dev", "python3-venv"], PACKAGES])
def test_missing_system_packages_are_installed(fake_apt, hidden):
    out, calls = fake_apt(hidden)
    assert out.returncode == 0, out.stdout + out.stderr
    if not hidden:
        assert calls == [] and out.stdout == ""
        return
    steps, waits = apt_steps(calls)
    assert steps == ["update -qq", "install -y -qq " + " ".join(hidden)]
    assert waits == [0, 0]  # the lock is free: no try waits for it
    assert f"setup: installing {' '.join(hidden)}" in out.stdout and out.stderr == "", out.stdout + out.stderr


@pytest.mark.parametrize("step", ["update", "install"])
def test_failing_package_step_says_how_to_run_it(fake_apt, step):
    out, calls = fake_apt(["libfmt-dev"], apt_fails=step)
    assert out.returncode != 0
    assert f"setup: apt-get {step}" in out.stderr and "failed; to run it by hand:" in out.stderr, out.stderr
    assert "apt-get update && " in out.stderr and "apt-get install -y libfmt-dev" in out.stderr
    assert len(calls) == (1 if step == "update" else 2)  # apt's own error: not tried again
    assert "waiting" not in out.stderr


WAITS = "setup: another package manager, process 4321 (unattended-upgr), holds {lock}; waiting up to {bound} s for it\n"


def test_busy_package_manager_is_waited_for(fake_apt):
    """Another apt holds the package lists' lock for two tries, then dpkg's for one: set-up
    says once for each that it waits, and for whom, then installs."""
    start = time.monotonic()
    out, calls = fake_apt(["libfmt-dev"], locked="update 2 install 1")
    assert out.returncode == 0, out.stdout + out.stderr
    steps, waits = apt_steps(calls)
    assert steps == ["update -qq"] * 3 + ["install -y -qq libfmt-dev"] * 2
    # The first try of each step does not wait; the next ones let apt wait what is left.
    assert waits[0] == 0 and waits[3] == 0 and all(0 < w <= 600 for w in waits[1:3] + waits[4:]), waits
    assert out.stderr == (WAITS.format(lock="/var/lib/apt/lists/lock", bound=600) +
                          WAITS.format(lock="/var/lib/dpkg/lock-frontend", bound=600)), out.stderr
    assert time.monotonic() - start >= 2 * 2 - 1  # between tries of an apt that does not wait itself


@pytest.mark.parametrize("step", ["update", "install"])
def test_package_manager_busy_for_too_long_is_given_up(fake_apt, step):
    start = time.monotonic()
    out, calls = fake_apt(["libfmt-dev"], locked=f"{step} always", ZELK_APT_LOCK_WAIT="3")
    waited = time.monotonic() - start
    assert out.returncode == 1, out.stdout + out.stderr
    lock = "/var/lib/apt/lists/lock" if step == "update" else "/var/lib/dpkg/lock-frontend"
    assert out.stderr.startswith(WAITS.format(lock=lock, bound=3)), out.stderr
    assert f"E: Could not get lock {lock}. It is held by process 4321" in out.stderr
    assert f"setup: {lock} was still held after 3 s (ZELK_APT_LOCK_WAIT sets how long to wait)\n" in out.stderr
    assert f"setup: apt-get {step}" in out.stderr and "failed; to run it by hand:" in out.stderr, out.stderr
    assert waited >= 3 and len(calls) >= 2  # given up once the bound had passed


@pytest.mark.parametrize("bound", ["ten", "-1", "5s"])
def test_lock_wait_that_is_no_number_is_refused(fake_apt, bound):
    out, calls = fake_apt(["libfmt-dev"], ZELK_APT_LOCK_WAIT=bound)
    assert out.returncode == 1 and calls == [], out.stdout + out.stderr
    assert out.stderr == f"setup: ZELK_APT_LOCK_WAIT={bound}: give the seconds to wait for the package manager's " \
                         "lock as a whole number\n"


def apt_supports_lock_timeout():
    apt = shutil.which("apt-get")
    if not apt or not shutil.which("dpkg"):
        return False
    version = subprocess.run([apt, "--version"], capture_output=True, text=True).stdout.split()[1]
    return subprocess.run(["dpkg", "--compare-versions", version, "ge", "1.9.11"]).returncode == 0


class RealApt:
    """The installed apt-get in a state of its own under tmp_path (no sources, no packages:
    nothing is fetched, nothing of the machine's changes), whose package lists' lock and dpkg
    frontend lock this process holds as another apt would. An install installs nothing but
    takes dpkg's lock as a real one does."""

    def __init__(self, tmp_path):
        root = tmp_path / "apt"
        for d in ["state/lists/partial", "cache/archives/partial", "dpkg", "etc/apt.conf.d", "etc/sources.list.d",
                  "etc/preferences.d"]:
            (root / d).mkdir(parents=True)
        (root / "dpkg" / "status").write_text("")
        (root / "etc" / "sources.list").write_text("")
        self.log = tmp_path / "apt-get.log"
        apt_get = f"""#!/bin/bash
echo "$*" >> {self.log}
args=()
while (($#)); do
  case $1 in -o) args+=("$1" "$2"); shift ;; -*|update|install) args+=("$1") ;; esac
  shift
done
exec {shutil.which("apt-get")} -o Dir::State={root}/state -o Dir::State::status={root}/dpkg/status \\
  -o Dir::Cache={root}/cache -o Dir::Etc={root}/etc -o Dir::Etc::Parts={root}/etc/apt.conf.d "${{args[@]}}"
"""
        bin_dir = tmp_path / "bin"
        write_scripts(bin_dir, {"dpkg-query": FAKE_DPKG_QUERY, "apt-get": apt_get, "sudo": FAKE_SUDO})
        self.lists_lock, self.dpkg_lock = root / "state" / "lists" / "lock", root / "dpkg" / "lock-frontend"
        self.held = {}
        for lock in (self.lists_lock, self.dpkg_lock):
            self.held[lock] = os.open(lock, os.O_RDWR | os.O_CREAT, 0o640)
            fcntl.lockf(self.held[lock], fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.env = dict(CLEAN_ENV, ZELK_TEST_HIDDEN="libfmt-dev", PATH=f"{bin_dir}:{CLEAN_ENV['PATH']}")
        self.setup = None

    def start(self, **env_vars):
        self.setup = subprocess.Popen(["bash", "scripts/setup.sh", "--system"], cwd=ROOT,
                                      env=dict(self.env, **env_vars), text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def tries(self, step):
        return sum(f" {step}" in c for c in self.log.read_text().splitlines()) if self.log.exists() else 0

    def when(self, done, what):
        deadline = time.monotonic() + 60
        while not done():
            assert self.setup.poll() is None and time.monotonic() < deadline, f"no {what}"
            time.sleep(0.05)

    def let_go(self, lock):
        os.close(self.held.pop(lock))

    def close(self):
        for fd in self.held.values():
            os.close(fd)
        self.held.clear()
        if self.setup and self.setup.poll() is None:
            self.setup.kill()
            self.setup.communicate()


@pytest.fixture
def real_apt(tmp_path):
    if not apt_supports_lock_timeout():
        pytest.skip("needs apt 1.9.11 or later")
    apt = RealApt(tmp_path)
    yield apt
    apt.close()


def test_real_apt_is_waited_for_until_it_lets_go(real_apt):
    """Set-up reads the installed apt's own words, says it waits, and goes on as each lock is
    let go: the lists' lock between two of its own tries, dpkg's while apt waits for it."""
    apt = real_apt
    apt.start()
    apt.when(lambda: apt.tries("update") >= 2, "second try of update")
    apt.let_go(apt.lists_lock)  # update goes through at its next try
    apt.when(lambda: apt.tries("install") >= 2, "second try of install")
    time.sleep(1)  # apt itself waits for dpkg's lock meanwhile
    apt.let_go(apt.dpkg_lock)
    stdout, stderr = apt.setup.communicate(timeout=60)
    assert apt.setup.returncode == 0, stdout + stderr
    says = r"setup: another package manager, process {} \(\S+\), holds {}; waiting up to 600 s for it"  # apt names us
    lines = stderr.splitlines()
    assert len(lines) == 2, stderr
    assert re.fullmatch(says.format(os.getpid(), re.escape(str(apt.lists_lock))), lines[0]), stderr
    assert re.fullmatch(says.format(os.getpid(), re.escape(str(apt.dpkg_lock))), lines[1]), stderr
    assert apt.tries("install") == 2  # the second try waited for dpkg's lock itself


def test_real_apt_that_waited_itself_in_vain_is_given_up(real_apt):
    """dpkg's lock stays held: the second try of install lets apt wait out what is left of the
    bound, apt gives up in words of its own, and so does set-up."""
    apt = real_apt
    apt.let_go(apt.lists_lock)
    start = time.monotonic()
    apt.start(ZELK_APT_LOCK_WAIT="5")
    stdout, stderr = apt.setup.communicate(timeout=60)
    assert apt.setup.returncode == 1, stdout + stderr
    assert time.monotonic() - start >= 5
    assert f"E: Unable to acquire the dpkg frontend lock ({apt.dpkg_lock}), is another process using it?" in stderr
    assert f"setup: {apt.dpkg_lock} was still held after 5 s (ZELK_APT_LOCK_WAIT sets how long to wait)\n" \
           "setup: apt-get install libfmt-dev failed; to run it by hand:\n" in stderr, stderr
    assert apt.tries("install") == 2  # at once, then with the 3 s left, which apt waited itself
