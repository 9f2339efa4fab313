"""A sanitizer's report in a child process fails the test that started the child, even when
the test keeps the child's output to itself, never looks at its exit code, or kills it
(tests/conftest.py). Shown with planted reports: small C programs built with each sanitizer,
run by the tests of a pytest session of their own that would otherwise pass."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

TESTS = pathlib.Path(__file__).parent

# name: (sanitizer, program, what its report says)
PLANTED = {
    "data_race": ("thread", r"""
        #include <pthread.h>
        #include <stdio.h>
        #include <unistd.h>
        int shared;
        static void* other(void* arg) { shared++; return arg; }
        int main(int argc, char** argv) {
          pthread_t t;
          pthread_create(&t, 0, other, 0);
          shared--;
          pthread_join(t, 0);
          puts("raced");
          fflush(stdout);
          if (argc > 1) sleep(60);  /* to be killed */
          return 0;
        }
        """, "WARNING: ThreadSanitizer: data race"),
    "heap_overflow": ("address", r"""
        #include <stdlib.h>
        int main(int argc, char** argv) {
          char* volatile p = malloc(8);
          p[argc + 8] = 1;
          free(p);
          return 0;
        }
        """, "ERROR: AddressSanitizer: heap-buffer-overflow"),
    "overflow": ("undefined", r"""
        #include <limits.h>
        int main(int argc, char** argv) { int x = INT_MAX; x += argc; return x == 0; }
        """, "runtime error: signed integer overflow"),
    "leak": ("leak", r"""
        #include <stdlib.h>
        void* volatile kept;
        int main(void) { kept = malloc(64); kept = 0; return 0; }
        """, "ERROR: LeakSanitizer: detected memory leaks"),
    "clean": ("undefined", r"""
        int main(void) { return 0; }
        """, None),
}

# Each test runs its child as the tests of this project do and passes whatever the child did.
INNER_TESTS = textwrap.dedent(
    """
    import os, subprocess

    BIN = {bin!r}
    # The programs carry their own sanitizer runtime: none preloaded for the module.
    ENV = {{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}}


    def run(name):
        return subprocess.run([os.path.join(BIN, name)], capture_output=True, env=ENV)


    def test_data_race():
        run("data_race")


    def test_heap_overflow():
        run("heap_overflow")


    def test_overflow():
        assert run("overflow").returncode == 0  # this sanitizer reports and goes on


    def test_leak():
        run("leak")


    def test_killed_after_its_report():
        child = subprocess.Popen([os.path.join(BIN, "data_race"), "wait"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=ENV)
        assert child.stdout.readline() == b"raced\\n"
        child.kill()
        child.wait()


    def test_clean():
        run("clean")
    """)


def test_a_report_in_a_child_fails_the_test_that_ran_it(tmp_path):
    built = tmp_path / "bin"
    built.mkdir()
    for name, (sanitizer, program, _) in PLANTED.items():
        source = built / f"{name}.c"
        source.write_text(textwrap.dedent(program))
        subprocess.run(["cc", "-g", "-O0", f"-fsanitize={sanitizer}", str(source), "-o", str(built / name)],
                       check=True, capture_output=True)
    session = tmp_path / "session"
    session.mkdir()
    shutil.copy(TESTS / "conftest.py", session / "conftest.py")
    (session / "test_children.py").write_text(INNER_TESTS.format(bin=str(built)))
    (session / "pytest.ini").write_text("[pytest]\n")
    # The session's own report folder, not this one's; no sanitizer runtime preloaded.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    for name in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        env[name] = re.sub(r"(^|[: ])log_path=[^: ]*", "", env.get(name, "")).strip(": ")
    out = subprocess.run([sys.executable, "-m", "pytest", "-c", str(session / "pytest.ini"), "--rootdir", str(session),
                          "-p", "no:cacheprovider", "-rA", str(session)], capture_output=True, text=True, env=env,
                         timeout=300)
    text = out.stdout + out.stderr
    outcomes = {test: outcome for outcome, test in re.findall(r"^(PASSED|FAILED) \S*::(\w+)", text, re.M)}
    assert outcomes == {"test_data_race": "FAILED", "test_heap_overflow": "FAILED", "test_overflow": "FAILED",
                        "test_leak": "FAILED", "test_killed_after_its_report": "FAILED", "test_clean": "PASSED"}, text
    assert out.returncode == 1, text
    for name, (_, _, said) in PLANTED.items():
        if said:
            assert said in text, text
