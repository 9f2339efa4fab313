#!/usr/bin/env bash
# The main job: install the module with pip and run the example script.
# The build reuses build/wheel-* and the build requirements that setup.sh installed
# (no isolated build environment), so a second run with nothing changed rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/python_env.sh
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$PY" examples/main.py
