#!/usr/bin/env bash
# Installs what the build and the tests need; quiet and quick when all is there.
#   scripts/setup.sh           compiler libraries, Python packages
#   scripts/setup.sh --extra   also clang (fuzzing) and Boost.Context (benchmark baseline)
set -euo pipefail
cd "$(dirname "$0")/.."

apt_pkgs=(g++ libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev ccache git)
if [[ "${1:-}" == "--extra" ]]; then
  apt_pkgs+=(clang libclang-rt-14-dev libboost-context-dev)
fi

missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if ! $PY - <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
from packaging.requirements import Requirement
for line in open("requirements-dev.txt"):
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    r = Requirement(line)
    if not r.specifier.contains(md.version(r.name), prereleases=True):
        sys.exit(1)
PYEOF
then
  echo "setup: installing Python packages"
  $PY -m pip install -q --disable-pip-version-check -r requirements-dev.txt
fi
