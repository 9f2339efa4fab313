#!/usr/bin/env bash
# Builds everything and runs every test: GoogleTest under ctest, then pytest.
#   scripts/test.sh [default|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
source scripts/python_env.sh

# ccache leaves the build folder out of what it compares, so the consumer-project test below
# reuses this build's objects instead of compiling the libraries a second time.
export CCACHE_NOHASHDIR=1
# What ThreadSanitizer reports that is no race of ours (see the file).
if [[ $preset == tsan ]]; then
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
fi
echo "test: configuring and building the $preset preset"
cmake --preset "$preset" -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build --preset "$preset"
echo "test: the lock annotations and warnings under clang (its thread-safety analysis, -Wall -Wextra -Werror)"
scripts/check_locks.sh "build/$preset"
echo "test: the C++ tests (GoogleTest under ctest), a line as each ends"
ctest --preset "$preset" -j "$(nproc)"

# The Python tests load the module just built; a sanitized module needs its runtime preloaded.
export PYTHONPATH="$PWD/build/$preset/python${PYTHONPATH:+:$PYTHONPATH}"
# A test that hangs fails with the tracebacks of its threads after this many seconds (the slow
# ones after 6 times that; see tests/conftest.py); the sanitizers run slower, ThreadSanitizer
# the most (a long random program needed more than six times its plain bound beside other
# work), and the scripts the tests run in child processes get as much more time
# (tests/pybind/hang_bounds.py).
case "$preset" in
  asan) timeout_s=1800 ;;
  tsan) timeout_s=3600 ;;
  *) timeout_s=300 ;;
esac
export ZELK_TEST_TIMEOUT=${ZELK_TEST_TIMEOUT:-$timeout_s}
case "$preset" in
  asan) export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
        export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" ;;
  tsan) export LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" ;;
esac
# The slow tests build the project again (a wheel, a consumer project) whatever the preset:
# the default run has them.
marks=()
[[ $preset == default ]] || marks=(-m "not slow")
# Temporary files under this build: two runs at once (two checkouts, two presets) do not clean up
# each other's folders.
if [[ $preset == default ]]; then
  echo "test: the Python tests (pytest); the slow ones build a consumer project, and the main job and a wheel" \
    "from a copy of the tree, for several minutes: each says what it does and, every half minute, that it still runs"
else
  echo "test: the Python tests (pytest)"
fi
"$PY" -m pytest tests "${marks[@]}" --basetemp "$PWD/build/$preset/pytest-tmp"
