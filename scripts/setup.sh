#!/usr/bin/env bash
# Installs what the build and the tests need; quiet and quick when all is there.
#   scripts/setup.sh           compiler, libraries, Python packages
#   scripts/setup.sh --extra   also clang's runtime (fuzzing) and Boost.Context (benchmark baseline)
#   scripts/setup.sh --python  the Python packages only
#   scripts/setup.sh --system  the system packages only
# While another package manager runs (a second set-up, a fresh machine's first-boot upgrades),
# each apt-get step waits for it up to ZELK_APT_LOCK_WAIT seconds (600 when unset).
# Python packages go into the interpreter that scripts/python_env.sh picks: the project's
# virtual environment .venv, made here from PYTHON (python3 when unset) when it is missing or
# was made from another Python than PYTHON names, unless a virtual environment is active.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}

# A step that fails says what failed and how to run it by hand, then ends the script.
failed() {
  echo "setup: $1 failed; to run it by hand:" >&2
  echo "  $2" >&2
  exit 1
}

apt_lock_wait=${ZELK_APT_LOCK_WAIT:-600}
if [[ ! $apt_lock_wait =~ ^[0-9]+$ ]]; then
  echo "setup: ZELK_APT_LOCK_WAIT=$apt_lock_wait: give the seconds to wait for the package manager's lock as a" \
    "whole number" >&2
  exit 1
fi

now_ms() {
  echo $(($(date +%s%N) / 1000000))
}

# apt-get "$@" (as root through $1, "sudo" or ""), waiting for another package manager that
# holds a lock it needs (dpkg's, the package lists') up to $apt_lock_wait seconds. apt 1.9.11
# and later wait for dpkg's lock themselves when DPkg::Lock::Timeout asks it (older ones ignore
# the option), but not for the lock of the lists that `update` writes: so a try that finds a
# lock held is repeated until the time is up. The first try waits for nothing, so that the
# wait is said before it begins. apt's messages are read in its own words (C locale).
apt_get() {
  local sudo=$1 errors deadline=$(($(now_ms) + apt_lock_wait * 1000)) left wait=0 said="" lock holder
  shift
  while true; do
    # apt's standard error into $errors, its standard output where the caller sent it.
    if errors=$({ $sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$wait "$@" \
      2>&1 1>&3 3>&-; } 3>&1); then
      [[ -z $errors ]] || echo "$errors" >&2  # its warnings
      return 0
    fi
    # Held: "Could not get lock L. It is held by process P (name)" at once, or, from an apt that
    # waited itself, "Unable to acquire the dpkg frontend lock (L), is another process using it?".
    # Not "... lock (L), are you root?": that is no wait.
    grep -qE '^E: Could not get lock |, is another process using it\?$' <<<"$errors" || break
    lock=$(sed -n -e 's/^E: Could not get lock \(.*\)\. It is held by process .*$/\1/p' \
      -e 's/^E: .* (\(.*\)), is another process using it?$/\1/p' <<<"$errors")
    lock=${lock%%$'\n'*}
    [[ $lock ]] || lock="the package manager's lock"
    left=$((deadline - $(now_ms)))
    if ((left <= 0)); then
      echo "$errors" >&2  # apt's own words on the lock
      echo "setup: $lock was still held after $apt_lock_wait s (ZELK_APT_LOCK_WAIT sets how long to wait)" >&2
      return 1
    fi
    if [[ -z $said ]]; then
      holder=$(sed -n 's/^E: Could not get lock .*\. It is held by \(process .*\)$/\1/p' <<<"$errors")
      holder=${holder%%$'\n'*}
      echo "setup: another package manager${holder:+, $holder,} holds $lock; waiting up to $apt_lock_wait s for it" >&2
      said=1
    fi
    # An apt that waited itself has used the time up; one that did not tries again soon, with
    # the whole seconds left.
    ((left < 2000)) || left=2000
    sleep "$((left / 1000)).$(printf %03d $((left % 1000)))"
    left=$((deadline - $(now_ms)))
    wait=$((left > 0 ? (left + 999) / 1000 : 0))
  done
  [[ -z $errors ]] || echo "$errors" >&2
  return 1
}

apt_install() {
  local installed missing=() p
  if ! command -v dpkg-query >/dev/null; then
    echo "setup: no dpkg-query (not Debian or Ubuntu?): make sure these are installed: $*" >&2
    return 0
  fi
  # dpkg-query exits with 1 when a named package was never installed; what it lists still holds.
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null | awk '/ install ok installed$/ {print $1}') || true
  for p in "$@"; do
    grep -qx -- "$p" <<<"$installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  local by_hand="${sudo:+sudo }apt-get update && ${sudo:+sudo }apt-get install -y ${missing[*]}"
  echo "setup: installing ${missing[*]}"
  apt_get "$sudo" update -qq || failed "apt-get update" "$by_hand"
  apt_get "$sudo" install -y -qq "${missing[@]}" >/dev/null || failed "apt-get install ${missing[*]}" "$by_hand"
}

if [[ $mode != --python ]]; then
  # gdb: a test that hangs ends with the backtraces of its threads (tests/common/hang_watchdog.cpp).
  # clang: scripts/check_locks.sh checks the lock annotations with its analysis.
  apt_install g++ libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev ccache git python3-dev python3-venv gdb clang
  if [[ $mode == --extra ]]; then
    apt_install libboost-context-dev
    # The sanitizer and fuzzer runtimes of the clang that is installed.
    clang_major=$(clang -dumpversion | cut -d. -f1)
    apt_install "libclang-rt-${clang_major}-dev"
  fi
fi
[[ $mode == --system ]] && exit 0

# The interpreter to make the environment from runs with the caller's PATH, without the
# environment's own bin folder that python_env.sh puts first (a pyenv shim looks there too).
base=${PYTHON:-python3}
user_path=$PATH
base_file=$(command -v "$base" || true)
source scripts/python_env.sh

# The installation an interpreter runs from and its version: a virtual environment shows those
# of the interpreter it was made from.
python_identity() {
  PATH=$user_path "$1" -c \
    'import os, platform, sys; print("Python", platform.python_version(), "in", os.path.realpath(sys.base_prefix))'
}

if [[ $PY == "$zelk_venv/bin/python" ]]; then
  venv_identity=$(python_identity "$PY" 2>/dev/null) || venv_identity=""
  if [[ -z $venv_identity || -n ${PYTHON:-} ]]; then
    if ! base_identity=$(python_identity "${base_file:-$base}" 2>/dev/null); then
      why="not found"
      [[ $base_file ]] && { why=$(python_identity "$base_file" 2>&1) || true; }
      echo "setup: $base does not run here: ${why%%$'\n'*}" >&2
      echo "  name the Python to make $zelk_venv from by its path, e.g. PYTHON=/usr/bin/python3.12," \
        'PYTHON=$(pyenv root)/versions/3.12.4/bin/python or PYTHON=$(uv python find 3.12)' \
        "(README.md, Troubleshooting)" >&2
      exit 1
    fi
    if [[ $base_identity != "$venv_identity" ]]; then
      echo "setup: ${venv_identity:+re}making the virtual environment $zelk_venv for the project's Python" \
        "packages from $base ($base_identity${venv_identity:+; it was made from $venv_identity})"
      # From the interpreter's own file, not from a link or a shim to it: the environment finds
      # the interpreter's installation from there.
      base_file=$(PATH=$user_path "$base_file" -c 'import os, sys; print(os.path.realpath(sys.executable))')
      "$base_file" -m venv --clear "$zelk_venv" ||
        failed "making the virtual environment" "$base_file -m venv --clear $zelk_venv"
    fi
  fi
elif [[ -n ${PYTHON:-} ]]; then
  echo "setup: the active virtual environment $VIRTUAL_ENV is used as it is, not PYTHON=$PYTHON" \
    "(deactivate it to make $zelk_venv from $PYTHON)" >&2
fi

requirements=${ZELK_REQUIREMENTS:-requirements-dev.txt}
if ! "$PY" - "$requirements" <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
try:
    from packaging.requirements import Requirement
except ImportError:  # a fresh environment: pip's own copy
    from pip._vendor.packaging.requirements import Requirement
for line in open(sys.argv[1]):
    line = line.split("#")[0].strip()
    if not line:
        continue
    r = Requirement(line)
    if not r.specifier.contains(md.version(r.name), prereleases=True):
        sys.exit(1)
PYEOF
then
  echo "setup: installing Python packages into $PY"
  "$PY" -m pip install -q --disable-pip-version-check -r "$requirements" ||
    failed "installing the Python packages" "$PY -m pip install -r $requirements"
fi
