#!/usr/bin/env bash
# The main job: install the module with pip and run the example script.
# The build reuses build/wheel-* and the build requirements that setup.sh installed
# (no isolated build environment), so a second run with nothing changed rebuilds nothing.
# A plain `pip install .` builds in build/pip-* (pyproject.toml): an isolated build there
# leaves this one alone.
# pip's whole output goes to build/pip-install.log; the build steps are shown as they run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/python_env.sh

mkdir -p build
log=build/pip-install.log
if compgen -G "build/wheel-*/CMakeCache.txt" >/dev/null; then
  echo "main: building and installing the module with pip"
else
  echo "main: building and installing the module with pip; the first build takes a few minutes"
fi
install=("$PY" -m pip install -v --disable-pip-version-check --no-build-isolation
  --config-settings=build-dir="build/wheel-{wheel_tag}" .)
set +e
"${install[@]}" 2>&1 | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '
status=${PIPESTATUS[0]}
set -e
if ((status)); then
  tail -n 30 "$log" >&2
  echo "main: the build failed (pip's whole output is in $log); to run it by hand:" >&2
  echo "  ${install[*]}" >&2
  exit "$status"
fi
echo "main: installed into $PY"
"$PY" examples/main.py
