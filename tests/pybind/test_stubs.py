"""The type stub written at build time matches the module and serves type checkers."""
import ast
import importlib.util
import os
import re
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
    """Runs mypy (or stubtest) with this project's configuration, or with none for config=None."""
    # The cache lives beside the module, so later runs do not check the standard library again.
    env = dict(os.environ, MYPYPATH=str(STUB.parent), MYPY_CACHE_DIR=str(STUB.parent / ".mypy_cache"))
    env["PYTHONPATH"] = os.pathsep.join([str(STUB.parent), env.get("PYTHONPATH", "")])
    configuration = ["--config-file="] if config is None else [config, str(ROOT / "pyproject.toml")]
    return subprocess.run([sys.executable, "-m", *args, *configuration],
                          cwd=tmp_path, env=env, capture_output=True, text=True)


def test_stub_matches_the_module(tmp_path):
    assert STUB.exists(), "the build writes _zelk_pybind.pyi beside the module"
    text = STUB.read_text()
    assert "units::" not in text and "std::" not in text
    # Every result and every member has its class.
    assert [line.strip() for line in text.splitlines() if "-> typing.Any:" in line or ": typing.Any\n" in line] == []
    allowlist = ROOT / "zelk/cpp/pybind/stubtest_allowlist.txt"
    out = run_mypy(["mypy.stubtest", "_zelk_pybind", "--allowlist", str(allowlist)], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def mypy_versions():
    """The Python versions to check the stub for: the oldest the project supports that this mypy
    knows, and the running one."""
    oldest = re.search(r'^requires-python = ">=(\d+)\.(\d+)"$', (ROOT / "pyproject.toml").read_text(), re.M)
    oldest = tuple(int(n) for n in oldest.groups())
    out = subprocess.run([sys.executable, "-c", "import mypy.defaults as d; print(*d.PYTHON3_VERSION_MIN)"],
                         capture_output=True, text=True, check=True).stdout.split()
    first = max(oldest, tuple(int(n) for n in out))
    return sorted({"%d.%d" % first, "%d.%d" % sys.version_info[:2]})


def test_stub_has_no_errors_when_read_as_source(tmp_path):
    # A stub on the search path (an editable install, MYPYPATH) is checked like the user's own
    # code: no configuration of this project helps it there.
    for version in mypy_versions():
        out = run_mypy(["mypy", "--strict", "--python-version", version, str(STUB)], tmp_path, config=None)
        assert out.returncode == 0 and "no issues found in 1 source file" in out.stdout, (version, out.stdout + out.stderr)


def test_parameters_without_a_name_are_positional_only():
    # pybind11 names a parameter that the binding leaves unnamed arg0, arg1, ...; a call that
    # passes it by that name raises TypeError.
    unnamed = re.compile(r"arg\d+")
    keyword_capable = []
    for node in ast.walk(ast.parse(STUB.read_text())):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            keyword_capable += [f"{node.lineno}: {node.name}({a.arg})" for a in node.args.args + node.args.kwonlyargs
                                if unnamed.fullmatch(a.arg)]
    assert keyword_capable == []


UNITS = sorted(n for n, c in vars(z).items() if isinstance(c, type) and hasattr(c, "to_float") and hasattr(c, "__round__"))
IN_PLACE = {"*": "__imul__", "/": "__itruediv__", "+": "__iadd__", "-": "__isub__"}
PLAIN = {"*": "__mul__", "/": "__truediv__", "+": "__add__", "-": "__sub__"}


def operator_cases():
    """(expression, how the module gives its result) for each operator of each unit class with
    numbers, scalar_t, dutycycles, its own class and another one, on either side."""
    cases = []
    for unit in UNITS:
        one = f"z.{unit}(1.0)"
        for other in ["2", "2.5", "True", "z.scalar_t(2.0)", "z.dutycycles(0.5)", f"z.{unit}(2.0)", "z.seconds(2.0)"]:
            for op in PLAIN:
                cases += [(unit, op, other, f"{one} {op} {other}"), (unit, op, other, f"{other} {op} {one}")]
                # An in-place operator's own result, or, where it gives NotImplemented, the plain one's
                # (Python's fallback; the reflected one of the other operand is the plain operator's case).
                cases.append((unit, op + "=", other, f"{one}.{IN_PLACE[op]}({other})"))
    return cases


def module_result(expression, op, namespace):
    try:
        result = eval(expression, namespace)
        if op.endswith("=") and result is NotImplemented:
            result = eval(expression.replace(IN_PLACE[op[0]], PLAIN[op[0]]), namespace)
        if result is NotImplemented:
            raise TypeError
        return type(result).__name__
    except TypeError:
        return "refused"


def test_unit_operators_give_in_the_stub_what_they_give_at_run_time(tmp_path):
    # The stub's overloads of the unit operators, as the type checker reads them (an int where a
    # float is taken, the first overload that matches), give what the module gives, or refuse
    # what it refuses (a product that no unit class holds gives NoReturn).
    cases = operator_cases()
    script = tmp_path / "operators.py"
    lines = ["import _zelk_pybind as z"]
    first_line = {}
    for i, (_, _, _, expression) in enumerate(cases):
        lines += [f"def case_{i}() -> None:", f"    reveal_type({expression})"]
        first_line[len(lines)] = i
    script.write_text("\n".join(lines) + "\n")
    out = run_mypy(["mypy", "--strict", str(script)], tmp_path, config=None)
    seen = {}
    for line in out.stdout.splitlines():
        m = re.match(r".*operators\.py:(\d+): (error|note): (.*)", line)
        if m:
            case = first_line[int(m.group(1))]
            revealed = re.fullmatch(r'Revealed type is "(.*)"', m.group(3))
            if m.group(2) == "error":
                seen[case] = "refused"
            elif revealed and case not in seen:
                seen[case] = revealed.group(1).replace("_zelk_pybind.", "")
    namespace = {"z": z}
    differ = []
    for i, (unit, op, other, expression) in enumerate(cases):
        stub = seen.get(i)
        stub = "refused" if stub in ("NoReturn", "Never") else stub
        module = module_result(expression, op, namespace)
        # For the type checker an int is a float; a duty cycle's sum takes a float (converted to
        # a duty cycle), and pybind11 converts no int there.
        if (unit, op.rstrip("="), other, module) in {("dutycycles", o, n, "refused") for o in "+-" for n in ("2", "True")}:
            continue
        if stub != module:
            differ.append(f"{expression}: the stub gives {stub}, the module {module}")
    assert len(seen) == len(cases) and differ == [], "\n".join(differ) + out.stderr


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


def test_type_checker_sees_the_members_of_a_pulled_state(tmp_path):
    # What a state pull attaches has its member's class: a speed is no number, and a member
    # the pull does not attach is no attribute.
    script = tmp_path / "user.py"
    script.write_text(
        "import _zelk_pybind as z\n"
        "def use(c: z.ZelkClientCpp) -> None:\n"
        "    s = c.pull_state()\n"
        "    faster: z.revolutions_per_minute = s.speed + z.revolutions_per_minute(1)\n"
        "    name: str = c.pull_state_async().get().fault.name\n"
        "    later: int = s.timestamp + 1\n"
        "    print(faster, name, later, float(s.input_voltage) * 2)\n"
        "    print(s.speed + 1)\n"
        "    print(s.motor_temp)\n"
    )
    out = run_mypy(["mypy", "--strict", str(script)], tmp_path, config="--config-file")
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 2, out.stdout
    assert "user.py:8:" in errors[0] and '"revolutions_per_minute" and "int"' in errors[0], out.stdout
    assert "user.py:9:" in errors[1] and '"feed_state_t_fview" has no attribute "motor_temp"' in errors[1], out.stdout


def test_pulled_state_has_the_members_of_the_stub(tmp_path):
    """The attributes a state pull attaches are those the stub declares, of the stub's classes,
    and what the type checker refuses fails at run time."""
    z.register_mock_device("stub_state=ZELK_A_450:s", track_real_time=False)
    try:
        hub = z.ZelkSerialHub("stub_state")
        client = z.ZelkClientCpp(hub)
        assert client.connect()
        views = [client.pull_state(), client.pull_state_async().get()]
        hub.disconnect(True)
    finally:
        z.clear_mock_devices()
    members = stub_class_members("feed_state_t_fview")
    for view in views:
        assert list(vars(view)) == list(members)
        for name, value in vars(view).items():
            assert conforms(value, members[name]), (name, members[name])
        with pytest.raises(TypeError):
            view.speed + 1
        with pytest.raises(AttributeError):
            view.motor_temp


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
