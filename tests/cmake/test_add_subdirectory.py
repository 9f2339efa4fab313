"""Another CMake project uses the libraries through add_subdirectory, on its compiler's
default C++ standard: the libraries carry C++20 to whatever links them."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

CMAKE_LISTS = """cmake_minimum_required(VERSION 3.24)
project(consumer CXX)
add_subdirectory({root} zelk)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE zelk_client)
"""

# smart_enum.hpp uses std::span; the hub lists the ports (mock ports included).
MAIN_CPP = """#include <app_utils/smart_enum.hpp>
#include <ZelkSerialHub.hpp>

#include <cstdio>

int main() {
  std::printf("ports: %zu\\n", zelk::ZelkSerialHub::list_zelk_ports().size());
  return __cplusplus >= 202002L ? 0 : 1;
}
"""


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None, reason="needs cmake and ninja")
def test_consumer_links_zelk_client_without_setting_a_standard(tmp_path, progress):
    (tmp_path / "CMakeLists.txt").write_text(CMAKE_LISTS.format(root=ROOT.as_posix()))
    (tmp_path / "main.cpp").write_text(MAIN_CPP)
    # Beside the other builds, with the default preset's build type: ccache then serves the
    # libraries that build compiled (its folder is not part of what ccache compares).
    build = ROOT / "build" / "consumer-test"
    shutil.rmtree(build, ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(CCACHE_NOHASHDIR="1")
    with progress.step("configuring a consumer project"):
        configure = subprocess.run(
            ["cmake", "-S", str(tmp_path), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
            capture_output=True, text=True, env=env)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    cache = (build / "CMakeCache.txt").read_text()
    assert "CMAKE_CXX_STANDARD" not in cache
    with progress.step("building it with the libraries"):
        built = subprocess.run(["cmake", "--build", str(build), "--target", "consumer"],
                               capture_output=True, text=True, env=env)
    assert built.returncode == 0, built.stdout[-5000:] + built.stderr[-5000:]
    ran = subprocess.run([str(build / "consumer")], capture_output=True, text=True, env=env)
    assert ran.returncode == 0 and ran.stdout.startswith("ports: "), ran.stdout + ran.stderr
    shutil.rmtree(build, ignore_errors=True)
