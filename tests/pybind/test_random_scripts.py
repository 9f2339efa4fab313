"""Random bench scripts, a few seeds of them (scripts/random_scripts.py runs hundreds): each
program ends, raises nothing in any thread that it does not catch, counts no give-up, prints
no warning and never stalls where a paused bench must answer at once, however it lets its
benches go; one with a single script thread, or whose threads act at distinct simulated times,
prints the same bytes on one core and on all cores under load. A failure shows the program
(random_programs.make_program(seed).text gives it back)."""
import os

import pytest

import random_programs
from random_programs import check_run, described, held_up, make_program, problems_of, run_program, scripted

# A program takes a few seconds; one still running after this has hung.
HANG_S = 60.0

# Seeds that between them make every kind of step and of program (one script thread, threads
# at distinct simulated times, and 2 to 4 threads) and that pass. 11, 16 and 203 let the
# registry go in their bodies (by a second thread, by the one thread, in a slot of its own);
# 28, 45, 56, 402, 503, 530 and 554 then drop the simulation objects, leaving the hub's clock
# the bench's last owner; 208's hub auto-connects into a gateway registered anew before the
# script's end.
SEEDS = [9, 11, 16, 22, 24, 28, 45, 46, 56, 78, 112, 134, 135, 144, 153, 203, 208, 402, 427, 478, 503, 509, 530,
         554, 688, 698, 1116, 6017]

# Seeds that meet a fault of the module still open, by fault: each program is expected to fail
# until its fault is mended; then its mark goes and its seed joins SEEDS.
OPEN_FAULTS: dict[str, list[int]] = {}


def _marked(faults):
    return [pytest.param(seed, marks=pytest.mark.xfail(reason=fault, strict=False), id=f"{seed}-open-fault")
            for fault, seeds in faults.items() for seed in seeds]


@pytest.mark.parametrize("seed", SEEDS + _marked(OPEN_FAULTS))
def test_random_program(seed):
    program = make_program(seed)
    found = problems_of(seed, program=program, hang_s=HANG_S)
    assert not found, described(program, found)


def test_the_seeds_make_every_kind_of_step():
    programs = [make_program(seed) for seed in SEEDS + [s for seeds in OPEN_FAULTS.values() for s in seeds]]
    assert sorted(set(random_programs.ALL_KINDS) - set().union(*(p.kinds for p in programs))) == []
    passing = [make_program(seed) for seed in SEEDS]
    assert {p.threads for p in passing} == {1, 2, 3, 4}
    assert {p.repeats for p in passing} == {"one thread", "distinct times", ""}


# Threads at distinct simulated times print the same bytes when every call is held up at its
# edges (entering, taking the module's locks, taking the interpreter lock back) longer than a
# thread blocked between two calls is waited for: a thread there is inside its call.
@pytest.mark.parametrize("seed", [s for s in SEEDS if make_program(s).repeats == "distinct times"])
def test_distinct_times_repeat_with_every_call_held_up_at_its_edges(seed):
    program = make_program(seed)
    found, first = check_run("run", *run_program(program.text, f"rnd{seed}_{os.getpid()}", hang_s=HANG_S),
                             hang_s=HANG_S, text=program.text)
    assert not found, described(program, [random_programs.Problem(seed, k, t) for k, t in found])
    found, again = check_run("held up", *run_program(held_up(program.text, 35000), f"rnd{seed}_{os.getpid()}",
                                                    hang_s=HANG_S), hang_s=HANG_S, text=program.text)
    assert not found, described(program, [random_programs.Problem(seed, k, t) for k, t in found])
    assert again == first, random_programs.first_difference(first, again)


# A failure where Python only prints it (a thread's exception, a pool task's nobody asks for,
# a callback's on the hub's reader) fails the program all the same. `{fail}` is where it goes.
PLANTED = {
    "worker": """
        def work():
            c2.pull_state()
            {fail}
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        """,
    "pool task": """
        def task():
            clock.sleep_for(0.01)
            {fail}
        with Pool(2) as pool:
            pool.submit(task)  # nobody asks for its result
        """,
    "queue consumer": """
        orders = queue.Queue()
        def consume():
            while (speed := orders.get()) is not None:
                c2.command_speed(rpm(speed), 0.2)
                {fail}
        consumer = threading.Thread(target=consume)
        consumer.start()
        orders.put(100)
        clock.sleep_for(0.02)
        orders.put(None)
        consumer.join()
        """,
    "fault callback": """
        def on_fault(fault):
            {fail}
        c3.set_on_fault_callback(recorded(on_fault, swallow=True))
        assert c3.configure_state_feed(z.hertz(50))
        clock.sleep_for(0.2)
        c3.set_on_fault_callback(None)
        assert c3.configure_state_feed(z.hertz(0))
        """,
    "timer": """
        def later():
            {fail}
        timer = threading.Timer(0.01, later)
        timer.start()
        timer.join()
        """,
}
FAIL = 'raise AssertionError("planted")'


# A call on a paused bench that does not end at once, and a wait that the real-time guard
# ended (its line on standard output): each fails the program as a stall, named by the call.
STALLS = {
    "a call on a paused bench": ("""
        AT_ONCE_S = 0.5
        never = threading.Event()
        refused_at_once(lambda: never.wait(30))
        """, ("stall", "no end at once: wait")),
    "the real-time guard": ("""
        print("<<< failed real-time timeout waiting for GetState at 102ms900us", flush=True)
        """, ("stall", "real-time timeout waiting for GetState")),
}


@pytest.mark.parametrize("where", STALLS)
def test_a_stall_fails_the_program(where):
    body, expected = STALLS[where]
    program = scripted(body)
    found, _ = check_run("run", *run_program(program.text, f"stall{os.getpid()}"), text=program.text)
    assert [random_programs.signature(random_programs.Problem(0, kind, text)) for kind, text in found] == [expected], \
        described(program, found)


@pytest.mark.parametrize("where", PLANTED)
def test_a_failure_in_any_thread_fails_the_program(where):
    program = scripted(PLANTED[where].replace("{fail}", FAIL))
    found, _ = check_run("run", *run_program(program.text, f"planted{os.getpid()}"))
    assert [kind for kind, _ in found] == ["exception"], described(program, found)
    assert "AssertionError: planted" in found[0][1]


def test_the_planted_programs_pass_without_their_failures():
    program = scripted("\n".join(body.replace("{fail}", "pass") for body in PLANTED.values()))
    found, _ = check_run("run", *run_program(program.text, f"planted{os.getpid()}"))
    assert found == [], described(program, found)
