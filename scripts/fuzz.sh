#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs one of them.
#   scripts/fuzz.sh <target> [libFuzzer options...]   e.g. scripts/fuzz.sh fuzz_frame_decoder -runs=10000000
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --extra
source scripts/python_env.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$1"
target=$1; shift
corpus=fuzz/corpus-$target
mkdir -p "$corpus"
exe=$(find build/fuzz/fuzz -type f -executable -name "$target" | head -1)
"$exe" "$corpus" "$@"
