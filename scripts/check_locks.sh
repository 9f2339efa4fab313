#!/usr/bin/env bash
# Runs clang's thread-safety analysis over the libraries and the module: a guarded field used
# without its lock, a `_locked` function called without it, or two locks of one object taken
# against their declared order fail here. (The order across objects is checked at run time by
# the lock ranks of the test builds: app_utils/locks.hpp.) The same pass holds the code to
# clang's -Wall -Wextra, as an error: a project that builds the libraries with clang and
# -Werror must not fail on them, while the build itself runs gcc.
#   scripts/check_locks.sh [build folder]     default: build/default (configured already)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
commands=$build/compile_commands.json
if [[ ! -f $commands ]]; then
  echo "check_locks: no $commands: configure first (cmake --preset default)" >&2
  exit 1
fi
clang=$(command -v clang++ || true)
if [[ -z $clang ]]; then
  echo "check_locks: no clang++: scripts/setup.sh installs it" >&2
  exit 1
fi
# One line per translation unit of the libraries and the module (not the tests, fuzz targets or
# generated files): its folder, then clang's arguments (the build's own, less the compiler, its
# launcher and the output).
"${PY:-python3}" - "$commands" "$PWD" >"$build/check_locks.args" <<'PYEOF'
import json, os, shlex, sys
commands, root = sys.argv[1], sys.argv[2]
for entry in json.load(open(commands)):
    src = entry["file"]
    rel = os.path.relpath(src, root)
    if rel.startswith(("..", "tests/", "fuzz/", "bench/", "build/")) or not src.endswith(".cpp"):
        continue
    args = shlex.split(entry["command"])
    # Drop the launcher (ccache) and the compiler.
    while args and not args[0].startswith("-") and not args[0].endswith("++") and "c++" not in os.path.basename(args[0]):
        args.pop(0)
    args.pop(0)
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = a == "-o"
            continue
        if a.startswith("-fsanitize") or a.startswith("-fno-sanitize"):
            continue
        out.append(a)
    print(entry["directory"], shlex.join(out))
PYEOF
count=$(wc -l <"$build/check_locks.args")
if [[ $count -eq 0 ]]; then
  echo "check_locks: no translation unit of the libraries in $commands" >&2
  exit 1
fi
echo "check_locks: clang's thread-safety analysis and -Wall -Wextra over $count translation units"
# Passing a guarded field by reference is no use of it: the lock-taking accessors (the packet
# handler's load and store) and the reply wait (its reader's turns) use it under its lock. A
# helper names its owner's lock through its reference to the owner (reply_line_t's
# self.rx_queue_mutex), which the analysis cannot match with the owner's own name exactly.
flags=(-fsyntax-only -Wno-everything -Wthread-safety -Wthread-safety-beta -Werror=thread-safety
       -Werror=thread-safety-beta -Wno-thread-safety-reference -Wno-thread-safety-precise -ferror-limit=50
       -Wall -Wextra -Werror -Wno-unknown-warning-option)
export clang
export flags_text="${flags[*]}"
# The analysis's flags last: the build's -Wall would bring back what -Wno-everything left out.
# Then -Wall -Wextra, errors too (clang's own names for what gcc does not know are no fault).
xargs -P "$(nproc)" -d '\n' -n 1 bash -c '
  dir=${1%% *}; args=${1#* }
  cd "$dir" && eval "\"$clang\" $args $flags_text"
' _ <"$build/check_locks.args"
echo "check_locks: no lock fault and no warning found"
