#!/usr/bin/env python3
"""Random bench scripts, the long run: programs of a new user's shape (mostly one script thread,
some of 2 to 4) making random public calls on simulated benches that do not track real time
(see tests/pybind/random_programs.py), letting the registry go of their benches at any point
and ending them in a drawn order.
Each runs in a process of its own under a hang bound and must end, raise nothing in any
thread that it does not catch, count no give-up and print no warning, and never stall where a
paused bench must answer at once; a program of one script
thread, and one whose threads act at distinct simulated times, must print the same bytes
again on one core and on all cores beside busy processes. A failure prints its seed and its
program; the last lines count the failures by what went wrong, by class of program and by
class of failure (what went wrong, and what it said).

    PYTHONPATH=build/default/python .venv/bin/python scripts/random_scripts.py [--count 300]
        [--first 0] [--jobs 2] [--threads N] [--seed S] [--show] [--load 2] [--hang 120]
        [--report FILE] [--cut | --cut-each-class] [--avoid auto_connect,actuator_run,...]
"""
import argparse
import collections
import pathlib
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "pybind"))
import random_programs  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=300, help="programs to run (default 300)")
    parser.add_argument("--first", type=int, default=0, help="seed of the first program")
    parser.add_argument("--seed", type=int, action="append", help="run this seed only (may be given again)")
    parser.add_argument("--threads", type=int, help="script threads of every program (default: at random)")
    parser.add_argument("--jobs", type=int, default=2, help="programs at once (default 2)")
    parser.add_argument("--hang", type=float, default=120.0, help="seconds after which a program counts as hung")
    parser.add_argument("--load", type=int, default=2, help="busy processes beside a repeat on all cores (default 2)")
    parser.add_argument("--report", type=pathlib.Path, help="also write every failure's text to this file")
    parser.add_argument("--avoid", default="", help="leave these out, comma-separated: kinds of step or "
                        + ", ".join(random_programs.AVOIDABLE))
    parser.add_argument("--show", action="store_true", help="print the programs and stop")
    parser.add_argument("--cut", action="store_true",
                        help="cut each failing program down to the statements it needs to fail the same way")
    parser.add_argument("--cut-each-class", action="store_true",
                        help="cut only the first failing program of each class of failure")
    args = parser.parse_args()
    seeds = args.seed if args.seed is not None else list(range(args.first, args.first + args.count))
    avoid = [a for a in args.avoid.split(",") if a]
    unknown = set(avoid) - set(random_programs.AVOIDABLE) - set(random_programs.ALL_KINDS)
    if unknown:
        parser.error(f"nothing to avoid named {sorted(unknown)}")
    if args.show:
        for seed in seeds:
            print(random_programs.make_program(seed, args.threads, avoid).text)
        return 0

    cut_classes, cut_lock = set(), threading.Lock()

    def seen_before(signature):
        """Whether this class of failure showed before (the first program of a class is cut)."""
        with cut_lock:
            seen = signature in cut_classes
            cut_classes.add(signature)
            return seen

    def one(seed):
        program = random_programs.make_program(seed, args.threads, avoid)
        found = random_programs.problems_of(seed, hang_s=args.hang, port=f"rnd{seed}", load=args.load,
                                            program=program)
        what = sorted({random_programs.signature(p) for p in found})
        print(f"seed {seed} ({program.repeats or f'{program.threads} threads'}): {f'FAILED {what}' if found else 'ok'}",
              flush=True)
        if found and (args.cut or args.cut_each_class and not seen_before(tuple(what))):
            shortest = random_programs.cut(program, found, hang_s=args.hang, port=f"cut{seed}")
            title = f"seed {seed}, cut down to what fails as {what}:\n"
            # What it does past what every program has (the whole text goes to the report).
            print(title + "\n".join(shortest.body), flush=True)
            texts.append(title + shortest.text)
        return program, found

    texts = []
    classes = collections.Counter()
    failed_classes = collections.Counter()
    by_kind = collections.defaultdict(list)
    by_class = collections.defaultdict(set)
    with ThreadPoolExecutor(args.jobs) as pool:
        for program, found in pool.map(one, seeds):
            label = program.repeats or f"{program.threads} threads"
            classes[label] += 1
            if found:
                failed_classes[label] += 1
                for p in found:
                    by_kind[p.kind].append(program.seed)
                    by_class[random_programs.signature(p)].add(program.seed)
                texts.append(random_programs.described(program, found))
                print(texts[-1] + "\n", flush=True)
    if args.report:
        args.report.write_text("\n\n".join(texts) + "\n")
    failed = sorted({seed for seeds_ in by_kind.values() for seed in seeds_})
    print(f"\n{len(seeds) - len(failed)} of {len(seeds)} programs passed")
    for label in sorted(classes):
        print(f"  {label}: {classes[label] - failed_classes[label]} of {classes[label]} passed")
    for kind in sorted(by_kind):
        print(f"  {kind}: seeds {sorted(set(by_kind[kind]))}")
    if by_class:
        print("by class of failure (programs: seeds):")
    for signature, failing in sorted(by_class.items(), key=lambda item: -len(item[1])):
        print(f"  {signature}: {len(failing)}: {sorted(failing)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
