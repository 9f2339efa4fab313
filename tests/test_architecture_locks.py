"""docs/architecture.md's table "Locks in their order" is the order the test builds check:
its ranks, top to bottom, are app_utils/locks.hpp's ZELK_LOCK_RANKS, and every rank a lock of
the code carries has its row."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
LOCKS_HPP = ROOT / "app_utils" / "include" / "app_utils" / "locks.hpp"
ARCHITECTURE = ROOT / "docs" / "architecture.md"
SOURCE_DIRS = ["app_utils", "host_clock", "zelk_comm", "zelk", "serial", "mock", "fibers", "zelk_mc", "gateway",
               "common", "records", "units"]


def enum_ranks(text):
    body = re.search(r"#define ZELK_LOCK_RANKS\(X\)((?:.*\\\n)*.*\n)", text)
    assert body, "no ZELK_LOCK_RANKS in locks.hpp"
    return re.findall(r"X\((\w+)\)", body.group(1))


def table_ranks(text):
    section = re.search(r"^## Locks in their order\n(.*?)^## ", text, re.M | re.S)
    assert section, "no section 'Locks in their order' in docs/architecture.md"
    rows = [line for line in section.group(1).splitlines() if line.startswith("|")]
    header = [cell.strip() for cell in rows[0].strip("|").split("|")]
    assert header[0] == "rank", f"the table's first column is the rank, not {header[0]!r}"
    ranks = []
    for row in rows[2:]:
        cell = row.strip("|").split("|")[0].strip()
        name = re.fullmatch(r"`(\w+)`", cell)
        assert name, f"a row of the lock table names no rank: {row}"
        ranks.append(name.group(1))
    return ranks


def ranks_used():
    used = {}
    for d in SOURCE_DIRS:
        for path in (ROOT / d).rglob("*.[ch]pp"):
            if path.name == "locks.cpp":  # names every rank
                continue
            for name in re.findall(r"lock_rank::(\w+)", path.read_text(errors="replace")):
                used.setdefault(name, path.relative_to(ROOT))
    return used


def test_the_table_lists_the_ranks_in_their_order():
    ranks = enum_ranks(LOCKS_HPP.read_text())
    assert len(ranks) > 2 and "leaf" in ranks
    assert table_ranks(ARCHITECTURE.read_text()) == ranks


def test_every_rank_a_lock_carries_has_its_row():
    table = set(table_ranks(ARCHITECTURE.read_text()))
    used = ranks_used()
    assert used, "no lock of the code carries a rank"
    missing = {name: str(path) for name, path in used.items() if name not in table}
    assert not missing

