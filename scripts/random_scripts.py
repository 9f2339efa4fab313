#!/usr/bin/env python3
"""Random bench scripts, the long run: programs of 1 to 4 script threads making random public
calls on a gateway bench with two actuators that does not track real time (see
tests/pybind/random_programs.py). Each must end, count no give-up and print no warning; one
with a single script thread must print the same bytes again on one core and on all cores
under load. A failure prints its seed and its program.

    PYTHONPATH=build/default/python .venv/bin/python scripts/random_scripts.py [--count 200]
        [--first 0] [--jobs 4] [--threads N] [--seed S] [--show]
"""
import argparse
import pathlib
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "pybind"))
import random_programs  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=200, help="programs to run (default 200)")
    parser.add_argument("--first", type=int, default=0, help="seed of the first program")
    parser.add_argument("--seed", type=int, help="run this seed only")
    parser.add_argument("--threads", type=int, help="script threads of every program (default: at random, 1-4)")
    parser.add_argument("--jobs", type=int, default=2, help="programs at once (default 2)")
    parser.add_argument("--hang", type=float, default=120.0, help="seconds after which a program counts as hung")
    parser.add_argument("--show", action="store_true", help="print the program of --seed and stop")
    args = parser.parse_args()
    seeds = [args.seed] if args.seed is not None else list(range(args.first, args.first + args.count))
    if args.show:
        for seed in seeds:
            print(random_programs.make_program(seed, args.threads)[0])
        return 0

    failed = []

    def one(seed):
        found = random_programs.problems_of(seed, args.threads, hang_s=args.hang, port=f"rnd{seed}")
        print(f"seed {seed}: {'FAILED' if found else 'ok'}", flush=True)
        return seed, found

    with ThreadPoolExecutor(args.jobs) as pool:
        for seed, found in pool.map(one, seeds):
            if found:
                failed.append(seed)
                print("\n\n".join(found), flush=True)
    print(f"{len(seeds) - len(failed)} of {len(seeds)} programs passed; failed seeds: {failed}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
