#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs one of them.
#   scripts/fuzz.sh <target> [libFuzzer options...]   e.g. scripts/fuzz.sh fuzz_frame_decoder -runs=10000000
#   scripts/fuzz.sh --help                            this usage and the targets
# A run starts from the target's seed corpus in the tree (fuzz/<area>/corpus/<target>/),
# which it only reads: the inputs it adds go to build/fuzz/corpus/<target>/, what it finds
# (crash-*, leak-*, timeout-* files) to build/fuzz/findings/<target>/. A dictionary
# fuzz/<area>/<target>.dict is used when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() { sed -n 's/^zelk_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' fuzz/*/CMakeLists.txt | sort; }
usage() {
  echo "usage: scripts/fuzz.sh <target> [libFuzzer options...]"
  echo "targets:"
  targets | sed 's/^/  /'
}

case ${1:-} in
  "") usage >&2; exit 2 ;;
  -h | --help) usage; exit 0 ;;
esac
target=$1
shift
if ! targets | grep -qx -- "$target"; then
  echo "fuzz.sh: no fuzz target named '$target'" >&2
  usage >&2
  exit 2
fi
seeds=$(find fuzz -type d -path "*/corpus/$target" | head -1)
area=${seeds%/corpus/*}

scripts/setup.sh --extra
source scripts/python_env.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$target"
corpus=build/fuzz/corpus/$target
findings=build/fuzz/findings/$target
mkdir -p "$corpus" "$findings"
options=(-artifact_prefix="$findings/")
[[ -f $area/$target.dict ]] && options+=(-dict="$area/$target.dict")
# The caller's options come last: they win over these.
"build/fuzz/$area/$target" "${options[@]}" "$@" "$corpus" "$seeds"
