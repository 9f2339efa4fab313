#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each one (extra arguments go to every benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --extra
source scripts/python_env.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
for b in $(find build/bench/bench -type f -executable -name 'bench_*' | sort); do
  echo "== $b"
  "$b" "$@"
done
# The main job's wall-time figure and its repeats, with the module of the default build when there is one.
if [[ -d build/default/python ]]; then
  echo "== bench/main_job.py"
  PYTHONPATH="$PWD/build/default/python" "$PY" bench/main_job.py
  echo "== bench/main_job_repeats.py"
  PYTHONPATH="$PWD/build/default/python" "$PY" bench/main_job_repeats.py
fi
