"""Random bench scripts, a few seeds of them (scripts/random_scripts.py runs hundreds): each
program of 1 to 4 script threads ends, counts no give-up and prints no warning; one with a
single script thread prints the same bytes on one core and on all cores under load. A failure
shows the program (random_programs.make_program(seed, threads) gives it back)."""
import pytest

from random_programs import problems_of


@pytest.mark.parametrize("seed, threads", [(1, 1), (2, 1), (3, 1), (4, 2), (5, 3), (6, 4)])
def test_random_program(seed, threads):
    found = problems_of(seed, threads)
    assert not found, "\n\n".join(found)
