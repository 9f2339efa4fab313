#!/usr/bin/env bash
# Runs clang's thread-safety analysis over the code whose locks are annotated: a guarded field
# used without its lock, a `_locked` function called without it, or two locks of one object
# taken against their declared order fail here. (The order across objects is checked at run
# time by the lock ranks of the test builds: app_utils/locks.hpp.)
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
# The areas whose locks carry annotations (a folder's own files, or one file).
areas=(app_utils/src host_clock mock zelk/cpp/pybind/record_guard.cpp zelk_comm/zelk_comm zelk/cpp/src serial mock/zelk mock/zelk_mc mock/zelk_gateway)

# One line per translation unit: its folder, then clang's arguments (the build's own, less the
# compiler, its launcher and the output; gcc's own warnings left to gcc).
"${PY:-python3}" - "$commands" "$PWD" "${areas[@]}" >"$build/check_locks.args" <<'PYEOF'
import json, os, shlex, sys
commands, root, areas = sys.argv[1], sys.argv[2], sys.argv[3:]
wanted = {os.path.join(root, a) for a in areas}
for entry in json.load(open(commands)):
    src = entry["file"]
    if os.path.dirname(src) not in wanted and src not in wanted:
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
  echo "check_locks: no translation unit of the annotated areas in $commands" >&2
  exit 1
fi
echo "check_locks: clang's thread-safety analysis over $count translation units"
# Passing a guarded field by reference is no use of it: the lock-taking accessors (the packet
# handler's load and store) and the reply wait (its reader's turns) use it under its lock. A
# helper names its owner's lock through its reference to the owner (reply_line_t's
# self.rx_queue_mutex), which the analysis cannot match with the owner's own name exactly.
flags=(-fsyntax-only -Wno-everything -Wthread-safety -Wthread-safety-beta -Werror=thread-safety
       -Werror=thread-safety-beta -Wno-thread-safety-reference -Wno-thread-safety-precise -ferror-limit=50)
export clang
export flags_text="${flags[*]}"
# The analysis's flags last: the build's -Wall would bring back what -Wno-everything left out.
xargs -P "$(nproc)" -d '\n' -n 1 bash -c '
  dir=${1%% *}; args=${1#* }
  cd "$dir" && eval "\"$clang\" $args $flags_text"
' _ <"$build/check_locks.args"
echo "check_locks: no lock fault found"
