"""Python interpreters of the kinds a user has, laid out in a folder as their installers lay
them out, for the tests of the set-up scripts: pyenv's (a version under $PYENV_ROOT/versions,
reached through shims), conda's (the base installation and an environment under envs/), a tool
installer's (uv's, marked EXTERNALLY-MANAGED, linked into ~/.local/bin) and the system's.

Each stand-in is the interpreter that runs the tests, copied into a prefix of its own (a copy,
not a link: an interpreter finds its installation from where its file lies) with its standard
library linked in: a real interpreter that pip could install into, as pyenv's and conda's are.
"""
import os
import platform
import shutil
import sys
import sysconfig
from pathlib import Path

VERSION = "%d.%d" % sys.version_info[:2]
FULL_VERSION = platform.python_version()
SYSTEM_PYTHON = Path(f"/usr/bin/python{VERSION}")


def standalone(prefix, managed=False):
    """A CPython installed in `prefix`; returns its bin folder."""
    base = Path(os.path.realpath(getattr(sys, "_base_executable", sys.executable)))
    stdlib = Path(sysconfig.get_paths(vars={"base": sys.base_prefix, "installed_base": sys.base_prefix})["stdlib"])
    bin_dir, lib = prefix / "bin", prefix / "lib" / f"python{VERSION}"
    bin_dir.mkdir(parents=True)
    lib.mkdir(parents=True)
    shutil.copy2(base, bin_dir / f"python{VERSION}")
    for name in ("python3", "python"):
        (bin_dir / name).symlink_to(f"python{VERSION}")
    for entry in stdlib.iterdir():
        if entry.name not in ("EXTERNALLY-MANAGED", "site-packages", "dist-packages"):
            (lib / entry.name).symlink_to(entry)
    # A shared libpython, where the interpreter uses one, next to it as installers put it.
    for shared in (Path(sys.base_prefix) / "lib").glob("libpython*.so*"):
        (prefix / "lib" / shared.name).symlink_to(shared)
    (lib / "site-packages").mkdir()
    if managed:
        (lib / "EXTERNALLY-MANAGED").write_text("[externally-managed]\nError=managed by its installer\n")
    return bin_dir


def script(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


def files(prefix):
    """Every file and folder under prefix (links not followed, compiled caches left out)."""
    out = set()
    for root, dirs, names in os.walk(prefix):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        out.update(os.path.relpath(os.path.join(root, n), prefix) for n in dirs + names)
    return out


class Kind:
    """One kind of interpreter: `python` runs it, `prefix` is its installation, `path` the
    folders a user of that kind has first on PATH (where its python3 and its tool are)."""

    def __init__(self, name, python, prefix, path):
        self.name, self.python, self.prefix, self.path = name, Path(python), Path(prefix), list(path)

    def env_path(self, rest):
        return os.pathsep.join([*map(str, self.path), rest])


def pyenv(home):
    """$PYENV_ROOT/versions/<version>, selected with `pyenv global`: its shims run the selected
    version's commands and refuse those of a version that is installed but not selected."""
    root = home / ".pyenv"
    prefix = root / "versions" / FULL_VERSION
    standalone(prefix)
    shims = root / "shims"
    for name in ("python", "python3", f"python{VERSION}"):
        script(shims / name, f'exec "{prefix}/bin/{name}" "$@"')
    script(shims / "python3.99", 'echo "pyenv: python3.99: command not found" >&2\n'
                                 'echo "The `python3.99\' command exists in these Python versions:" >&2\n'
                                 "exit 127")
    script(root / "bin" / "pyenv", f'[ "$1" = root ] && echo "{root}" && exit 0\nexit 1')
    return Kind("pyenv", prefix / "bin" / "python", prefix, [shims, root / "bin"])


def conda(home, env="py312"):
    """Miniconda's base installation and an environment `env` of its own, activated (its bin
    folder first on PATH); `conda info --base` names the base."""
    base = home / "miniconda3"
    standalone(base)
    prefix = base / "envs" / env
    standalone(prefix)
    script(base / "condabin" / "conda", f'[ "$1 $2" = "info --base" ] && echo "{base}" && exit 0\nexit 1')
    return Kind("conda", prefix / "bin" / "python", prefix, [prefix / "bin", base / "condabin"])


def uv(home):
    """A Python that uv installed: under ~/.local/share/uv/python, marked EXTERNALLY-MANAGED,
    linked into ~/.local/bin as python<version> and python3; `uv python find <version>` names it."""
    prefix = home / ".local" / "share" / "uv" / "python" / f"cpython-{FULL_VERSION}-linux-x86_64-gnu"
    bin_dir = standalone(prefix, managed=True)
    local_bin = home / ".local" / "bin"
    local_bin.mkdir(parents=True)
    for name in (f"python{VERSION}", "python3"):
        (local_bin / name).symlink_to(bin_dir / f"python{VERSION}")
    script(local_bin / "uv", f'[ "$1 $2 $3" = "python find {VERSION}" ] && echo "{bin_dir}/python{VERSION}" '
                             "&& exit 0\nexit 2")
    return Kind("tool installer", bin_dir / f"python{VERSION}", prefix, [local_bin])


def system():
    """The system's interpreter of this version, where there is one (Debian's is marked
    EXTERNALLY-MANAGED)."""
    return Kind("system", SYSTEM_PYTHON, "/usr", ["/usr/bin"])


def runs(python):
    return os.path.exists(python) and os.access(python, os.X_OK)
