#!/usr/bin/env bash
# The main job: install the module with pip and run the example script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 -m pip install -q --disable-pip-version-check .
python3 examples/main.py
