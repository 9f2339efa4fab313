"""scripts/fuzz.sh names its targets when it is given none, and each target has its seeds."""
import os
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def declared_targets():
    names = []
    for cmake in sorted((ROOT / "fuzz").glob("*/CMakeLists.txt")):
        names += re.findall(r"^zelk_fuzzer\((\w+)", cmake.read_text(), re.MULTILINE)
    return sorted(names)


def fuzz_sh(*args):
    # A sanitizer runtime preloaded for the module under test would be preloaded into bash too,
    # which the thread sanitizer's runtime crashes.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(["bash", "scripts/fuzz.sh", *args], cwd=ROOT, capture_output=True, text=True, timeout=60,
                          env=env)


def test_without_a_target_it_prints_the_usage_and_every_target():
    targets = declared_targets()
    assert targets
    out = fuzz_sh()
    assert out.returncode == 2
    assert "unbound variable" not in out.stderr
    assert out.stderr.startswith("usage: scripts/fuzz.sh <target> [libFuzzer options...]\ntargets:\n")
    assert [line.strip() for line in out.stderr.splitlines()[2:]] == targets
    help_out = fuzz_sh("--help")
    assert help_out.returncode == 0 and help_out.stdout == out.stderr


def test_an_unknown_target_is_refused_before_anything_is_built():
    out = fuzz_sh("fuzz_no_such_target", "-runs=1")
    assert out.returncode == 2
    assert out.stderr.startswith("fuzz.sh: no fuzz target named 'fuzz_no_such_target'\nusage:")
    assert "Re-checking" not in out.stdout + out.stderr


def test_every_target_has_a_seed_corpus_beside_it():
    for cmake in (ROOT / "fuzz").glob("*/CMakeLists.txt"):
        for name in re.findall(r"^zelk_fuzzer\((\w+)", cmake.read_text(), re.MULTILINE):
            seeds = cmake.parent / "corpus" / name
            assert seeds.is_dir() and any(seeds.iterdir()), f"{name} has no seeds in {seeds}"


def test_the_readme_lists_every_target():
    readme = (ROOT / "README.md").read_text()
    listed = re.findall(r"^\| `(fuzz_\w+)` \|", readme, re.MULTILINE)
    assert sorted(listed) == declared_targets()
