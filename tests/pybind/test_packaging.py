import re
import shutil
import subprocess

import pytest

import _zelk_pybind as z

# The C and C++ runtimes, Python itself and, in sanitizer builds, their runtimes.
ALLOWED = re.compile(
    r"(linux-vdso|ld-linux[-\w]*|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt"
    r"|libpython3[.\d]*|lib[aut]san|libubsan)\.so[.\d]*"
)


@pytest.mark.skipif(shutil.which("ldd") is None, reason="needs ldd")
def test_module_needs_no_shared_library_beyond_the_runtimes():
    out = subprocess.run(["ldd", z.__file__], capture_output=True, text=True, check=True).stdout
    needed = [line.split()[0] for line in out.splitlines() if line.strip()]
    assert needed, out
    assert [lib for lib in needed if not ALLOWED.fullmatch(lib.rsplit("/", 1)[-1])] == [], out
