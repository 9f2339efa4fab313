#!/usr/bin/env bash
# Installs what the build and the tests need; quiet and quick when all is there.
#   scripts/setup.sh           compiler, libraries, Python packages
#   scripts/setup.sh --extra   also clang's runtime (fuzzing) and Boost.Context (benchmark baseline)
#   scripts/setup.sh --python  the Python packages only
#   scripts/setup.sh --system  the system packages only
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
  $sudo apt-get update -qq || failed "apt-get update" "$by_hand"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null ||
    failed "apt-get install ${missing[*]}" "$by_hand"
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
