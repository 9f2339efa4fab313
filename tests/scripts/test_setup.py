"""scripts/setup.sh chooses where the Python packages go."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SYSTEM_PYTHON = "/usr/bin/python3"
# The scripts run as from a fresh shell: no virtual environment, no preloaded sanitizer runtime.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "LD_PRELOAD")}


def is_managed(python):
    code = (
        "import os, sys, sysconfig; "
        "m = os.path.exists(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')); "
        "print(int(m and sys.prefix == sys.base_prefix))"
    )
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=CLEAN_ENV).stdout.strip() == "1"


def run_setup(tmp_path, python):
    """setup.sh --python with its virtual environment and requirements in tmp_path;
    returns its output and the interpreter that the scripts then use."""
    req = tmp_path / "requirements.txt"
    req.write_text("pip>=1  # installed with every interpreter: nothing is fetched\n")
    env = dict(CLEAN_ENV)
    env.update(PYTHON=python, ZELK_VENV=str(tmp_path / "venv"), ZELK_REQUIREMENTS=str(req))
    script = 'scripts/setup.sh --python && source scripts/python_env.sh && echo "PY=$PY"'
    out = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout, out.stdout.rsplit("PY=", 1)[1].strip()


@pytest.mark.skipif(
    not (os.path.exists(SYSTEM_PYTHON) and is_managed(SYSTEM_PYTHON)),
    reason="needs a system-managed python3 (PEP 668)",
)
def test_system_managed_python_gets_a_virtual_environment(tmp_path):
    refused = subprocess.run(
        [SYSTEM_PYTHON, "-m", "pip", "install", "--dry-run", "--no-index", "pip"],
        capture_output=True, text=True, env=CLEAN_ENV,
    )
    assert "externally-managed-environment" in refused.stdout + refused.stderr
    out, py = run_setup(tmp_path, SYSTEM_PYTHON)
    assert "making the virtual environment" in out
    assert py == str(tmp_path / "venv" / "bin" / "python")
    # A second run keeps the environment it made.
    out, py2 = run_setup(tmp_path, SYSTEM_PYTHON)
    assert py2 == py and "making" not in out


@pytest.mark.skipif(is_managed(sys.executable), reason="needs an interpreter that pip may install into")
def test_other_python_is_used_as_it_is(tmp_path):
    out, py = run_setup(tmp_path, sys.executable)
    assert not (tmp_path / "venv").exists()
    assert os.path.realpath(py) == os.path.realpath(sys.executable)
