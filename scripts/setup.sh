#!/usr/bin/env bash
# Installs what the build and the tests need; quiet and quick when all is there.
#   scripts/setup.sh           compiler, libraries, Python packages
#   scripts/setup.sh --extra   also clang with its runtime (fuzzing) and Boost.Context (benchmark baseline)
#   scripts/setup.sh --python  the Python packages only
# Python packages go into the interpreter that scripts/python_env.sh picks. An interpreter
# that its distribution manages (PEP 668: Debian's and Ubuntu's python3) refuses pip, so
# for it a virtual environment .venv is made in the project and used from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}

apt_install() {
  local installed missing=() p
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null | awk '/install ok installed/ {print $1}')
  for p in "$@"; do
    grep -qx "$p" <<<"$installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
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

base=${PYTHON:-python3}
venv=${ZELK_VENV:-$PWD/.venv}
if [[ -z ${VIRTUAL_ENV:-} && ! -x $venv/bin/python ]] && "$base" - <<'PYEOF'
import os, sys, sysconfig
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if managed and sys.prefix == sys.base_prefix else 1)
PYEOF
then
  echo "setup: $base is managed by the system; making the virtual environment $venv"
  "$base" -m venv "$venv"
fi
source scripts/python_env.sh

requirements=${ZELK_REQUIREMENTS:-requirements-dev.txt}
if ! "$PY" - "$requirements" <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
from packaging.requirements import Requirement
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
  "$PY" -m pip install -q --disable-pip-version-check -r "$requirements"
fi
