#!/usr/bin/env bash
# Installs what the build and the tests need; quiet and quick when all is there.
#   scripts/setup.sh           compiler, libraries, Python packages
#   scripts/setup.sh --extra   also clang with its runtime (fuzzing) and Boost.Context (benchmark baseline)
#   scripts/setup.sh --python  the Python packages only
#   scripts/setup.sh --system  the system packages only
# Python packages go into the interpreter that scripts/python_env.sh picks: the project's
# virtual environment .venv, made here when missing, unless a virtual environment is active
# or PYTHON=... names an interpreter on purpose.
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
  apt_install g++ libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev ccache git python3-dev python3-venv
  if [[ $mode == --extra ]]; then
    apt_install clang libboost-context-dev
    # The sanitizer and fuzzer runtimes of the clang that is installed.
    clang_major=$(clang -dumpversion | cut -d. -f1)
    apt_install "libclang-rt-${clang_major}-dev"
  fi
fi
[[ $mode == --system ]] && exit 0

source scripts/python_env.sh
if [[ $PY == "$zelk_venv/bin/python" ]] && ! "$PY" -c '' 2>/dev/null; then
  base=${PYTHON:-python3}
  echo "setup: making the virtual environment $zelk_venv for the project's Python packages (from $base)"
  "$base" -m venv --clear "$zelk_venv" || failed "making the virtual environment" "$base -m venv $zelk_venv"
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
