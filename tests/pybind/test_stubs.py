"""The type stub written at build time matches the module and serves type checkers."""
import ast
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _zelk_pybind as z

ROOT = Path(__file__).resolve().parents[2]
STUB = Path(z.__file__).with_name("_zelk_pybind.pyi")
TYPED = Path(__file__).with_name("typed")

pytestmark = pytest.mark.skipif(
    "san.so" in os.environ.get("LD_PRELOAD", ""), reason="sanitized builds write no stub"
)


def run_mypy(args, tmp_path, config="--mypy-config-file"):
    # The cache lives beside the module, so later runs do not check the standard library again.
    env = dict(os.environ, MYPYPATH=str(STUB.parent), MYPY_CACHE_DIR=str(STUB.parent / ".mypy_cache"))
    env["PYTHONPATH"] = os.pathsep.join([str(STUB.parent), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", *args, config, str(ROOT / "pyproject.toml")],
                          cwd=tmp_path, env=env, capture_output=True, text=True)


def test_stub_matches_the_module(tmp_path):
    assert STUB.exists(), "the build writes _zelk_pybind.pyi beside the module"
    text = STUB.read_text()
    assert "units::" not in text and "std::" not in text
    # Every result has its class; only the attributes a state pull attaches have none.
    assert [line.strip() for line in text.splitlines() if "-> typing.Any:" in line] == [
        "def __getattr__(self, name: str) -> typing.Any:"]
    allowlist = ROOT / "zelk/cpp/pybind/stubtest_allowlist.txt"
    out = run_mypy(["mypy.stubtest", "_zelk_pybind", "--allowlist", str(allowlist)], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_type_checker_sees_the_unit_classes(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(
        "import _zelk_pybind as z\n"
        "t: z.seconds = z.seconds(1) + z.seconds(2) * 2.5\n"
        "s: z.scalar_t = z.seconds(6) / z.seconds(3)\n"
        "bad = z.seconds(1) + z.amperes(2)\n"
    )
    out = run_mypy(["mypy", str(script)], tmp_path, config="--config-file")
    assert out.returncode == 1, out.stdout + out.stderr
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "user.py:4:" in errors[0], out.stdout


def load(name):
    spec = importlib.util.spec_from_file_location(f"typed_{name}", TYPED / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_typed_uses_pass_and_wrong_uses_fail_where_marked(tmp_path):
    # --strict checks the correct uses; every wrong use carries the one error it must raise
    # as an ignore, and --warn-unused-ignores fails any ignore that mypy did not need.
    files = [str(TYPED / "correct_uses.py"), str(TYPED / "wrong_uses.py")]
    out = run_mypy(["mypy", "--strict", "--warn-unused-ignores", *files], tmp_path, config="--config-file")
    assert out.returncode == 0 and "no issues found in 2 source files" in out.stdout, out.stdout + out.stderr
    marked = (TYPED / "wrong_uses.py").read_text().count("# type: ignore[")
    assert marked == len(load("wrong_uses").WRONG_USES)


def test_typed_uses_run():
    try:
        load("correct_uses").run("typed_bench")
    finally:
        z.clear_mock_devices()


def test_wrong_uses_are_refused_at_run_time():
    for use in load("wrong_uses").WRONG_USES:
        with pytest.raises((TypeError, ValueError, AttributeError)):
            use()


def stub_class_members(name):
    """Annotation of each attribute and property of a class of the stub, as text."""
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)
    members = {}
    for node in cls.body:
        if isinstance(node, ast.AnnAssign):
            members[node.target.id] = ast.unparse(node.annotation)
        elif isinstance(node, ast.FunctionDef) and any(
                isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            members[node.name] = ast.unparse(node.returns)
    return members


def conforms(value, annotation):
    if annotation.startswith("list["):
        return isinstance(value, list) and all(conforms(v, annotation[5:-1]) for v in value)
    return isinstance(value, getattr(z, annotation, None) or __builtins__[annotation])


@pytest.mark.parametrize("record", [n for n in dir(z) if hasattr(getattr(z, n), "get_serial_size")])
def test_record_members_have_the_stub_classes(record):
    # The stub's class of each member is the class of what the member gives, one-byte
    # members (bytes) included; items by name give the same class.
    members = stub_class_members(record)
    obj = getattr(z, record)()
    for name in getattr(z, record).dtype.names:
        if name in members:
            assert conforms(getattr(obj, name), members[name]), (name, members[name])
            assert conforms(obj[name], members[name]), (name, members[name])
