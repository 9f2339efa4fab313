#!/usr/bin/env bash
# The auto-connect tests many times over on one processor shared with busy processes, where a
# lost wake-up shows. Outside the default suite (minutes); needs `stress`.
#   scripts/stress_auto_connect.sh [repeats] [cpu]
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-1000}
cpu=${2:-7}
bin=build/default/tests/zelk_comm/test_zelk_comm_async
[[ -x $bin ]] || cmake --build --preset default --target test_zelk_comm_async
setsid taskset -c "$cpu" stress --cpu 12 >/dev/null 2>&1 &
load=$!
trap 'kill -- -"$load" 2>/dev/null || true' EXIT
taskset -c "$cpu" "$bin" --gtest_filter='AutoConnect.*' --gtest_repeat="$repeats" --gtest_brief=1
