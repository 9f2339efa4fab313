"""Writes the type stubs of _zelk_pybind (the module must be importable).

pybind11-stubgen writes the stub from the signatures the module shows in help(), which keep
the texts its users know ("str" for one-byte values, arg0, the duration class alone) and so
do not tell everything the bindings take and give. The stub is the module's type contract:
it is then told the rest, mostly from the module itself:

- one-byte values (node ids, packet ids, boot keys, one-byte record members) come out as
  bytes and go in as one character: str, bytes or bytearray;
- every duration takes a timedelta, float or int seconds, or a time unit object (_Duration);
  a clock's sleep_for and a timeout_sec take no timedelta (_Seconds);
- the unit classes registered before scalar_t show it by its C++ type: it is scalar_t;
- properties of the classes that Python numbers convert to (dutycycles, scalar_t) take a
  float; a unit class is made from a float or any unit of its own dimension; a product or
  quotient that no unit class holds (shown by its C++ type) gives typing.NoReturn;
- records: items by member name or index have the member's class (a key not known to the
  type checker gives any member's), comparisons take any object, copies and views give the
  record class, member lists are lists of str;
- state pulls give the state view, asynchronous calls a future whose get() gives the result,
  the hub's clock the wall clock or a simulation; the state view has the members a pull
  attaches as attributes (those a pull from a simulated actuator shows), each of its member's
  class;
- members that Python cannot spell as attributes are left out (enum values named like keywords
  or beginning with a digit, the array, future and ring classes named by their C++ type,
  attributes whose name ends with a colon; they stay reachable through getattr), and so are
  the pickling hooks that object already declares;
- parameters that have no name at run time (pybind11 shows them as arg0, arg1, ...) are
  positional-only: a keyword call fails at run time, so the type checker refuses it too;
- the stub type-checks itself (mypy --strict reads it as source when it is on the search
  path): overloads that an earlier one always takes first are left out, an in-place operator
  has the overloads of its plain operator (Python falls back to the plain one when the
  in-place one does not take the operand), the classes name their metaclass, and an
  unhashable class declares __hash__ as typeshed does.

    python make_stubs.py <output folder>     writes <output folder>/_zelk_pybind.pyi
"""
import keyword
import re
import sys
from collections import defaultdict
from pathlib import Path

import _zelk_pybind as z

ONE_BYTE = "_OneByte"
# Classes of the module's one-byte values, besides the one-byte record members.
ONE_BYTE_RESULTS = {("ZelkClientCpp", "get_node_id"), ("ZelkSerialHub", "get_node_id"),
                    ("ZelkSerialHub", "pull_can_id")}
ONE_BYTE_ARGUMENTS = {("ZelkClientCpp", "__init__"), ("ZelkSerialHub", "reassign_client_id")}
ONE_BYTE_PROPERTIES = {("bus_node_info_t", "id")}
# Results the module gives as a Python object of a class it knows.
RESULTS = {
    ("ZelkClientCpp", "pull_state"): "feed_state_t_fview",
    ("ZelkClientCpp", "pull_state_async"): "_Future[feed_state_t_fview]",
    ("ZelkClientCpp", "collect_samples_async"): "_Future[list[mc_sample_t]]",
    ("ZelkSerialHub", "get_time_source"): "TimeSource | ZelkMCSim | ZelkGatewaySim",
}
# Views whose members the module attaches as attributes (the state pulls).
VIEWS_WITH_ATTRIBUTES = {"feed_state_t_fview"}
PROBE_PORT = "make_stubs_probe"
# Classes that Python numbers convert to implicitly.
NUMBER_CLASSES = ("scalar_t", "dutycycles")

PREAMBLE = f'''
# typing.TypeAlias is Python 3.10's: a checker of 3.9 code finds it in typing_extensions only.
import typing_extensions

_T = typing.TypeVar("_T")

@typing.type_check_only
class _Pybind11Type(type):
    """pybind11's metaclass, the class of every class the module defines."""

# A one-byte value going in: one character of code point 0 to 255, or one byte.
{ONE_BYTE}: typing_extensions.TypeAlias = str | bytes | bytearray
# A duration going in: seconds (float or int), a timedelta or a time unit.
_Duration: typing_extensions.TypeAlias = datetime.timedelta | float | seconds | milliseconds | microseconds
# What a clock's sleep_for and a timeout_sec take: seconds (float or int) or a time unit.
_Seconds: typing_extensions.TypeAlias = float | seconds | milliseconds | microseconds

@typing.type_check_only
class _Future(typing.Generic[_T]):
    """The pending result of an asynchronous call (the future classes of the module)."""
    def get(self) -> _T:
        """Waits for the result and takes it; a second get raises RuntimeError."""
'''


# The name pybind11 gives a parameter that the binding did not name.
UNNAMED = re.compile(r"arg\d+")

# scalar_t as the signatures of the unit classes registered before it show it.
SCALAR_CXX = "units::unit<units::dimensionless_unit, float, units::linear_scale>"


def run_stubgen(out):
    # In this process, reading that C++ name as the class it is (the generator would take its
    # commas for more arguments).
    from pybind11_stubgen import main as stubgen
    from pybind11_stubgen.parser.mixins.parse import ExtractSignaturesFromPybind11Docstrings as signatures
    parse = signatures.parse_function_docstring

    def parse_function_docstring(self, func_name, doc_lines):
        return parse(self, func_name, [line.replace(SCALAR_CXX, "_zelk_pybind.scalar_t") for line in doc_lines])

    signatures.parse_function_docstring = parse_function_docstring
    stubgen(["_zelk_pybind", "-o", str(out), "--exit-code",
             "--ignore-invalid-identifiers", r"^(\d.*|std::(array|future)<.*>|circular_vector_t<.*>|.*:)$",
             "--ignore-invalid-expressions", r"^(_zelk_pybind\.std::future<|units::unit<).*"])


# ---------------------------------------------------------------- stub text as blocks

def split_items(lines, indent):
    """Splits lines into items at one indentation: an item is its decorators, its first line
    and every deeper or blank line after it; a docstring at that indentation is one item."""
    items, current, in_doc = [], None, False
    for line in lines:
        at_level = line.startswith(indent) and len(line) > len(indent) and not line[len(indent)].isspace()
        if in_doc:
            current.append(line)
            in_doc = line.strip() != '"""'
            continue
        if at_level and (current is None or not current[-1].startswith(indent + "@")):
            current = [line]
            items.append(current)
            in_doc = line.strip() == '"""'
        else:
            current.append(line)
    return items


def item_name(item):
    for line in item:
        m = re.match(r"\s*(?:def |class )?(\w+)\s*[(:]", line)
        if m and not line.lstrip().startswith("@"):
            return m.group(1)
    return None


def def_line(item):
    """Index of the signature line of a method item, or None for other items."""
    for i, line in enumerate(item):
        if line.lstrip().startswith("def "):
            return i
    return None


def attribute(item):
    """(name, annotation) of an attribute item, or None."""
    m = re.fullmatch(r"    (\w+): (.+?)(?: = .*|  # .*)?", item[0].rstrip("\n"))
    return (m.group(1), m.group(2)) if m and def_line(item) is None else None


def method(indent, name, params, result, overload=False, static=False):
    decorators = ("@typing.overload\n" if overload else "") + ("@staticmethod\n" if static else "")
    lines = [indent + d + "\n" for d in decorators.splitlines()]
    return lines + [f"{indent}def {name}({params}) -> {result}:\n", f"{indent}    ...\n"]


def prop(name, getter, setter):
    """A read-write property whose setter takes more than its getter gives."""
    return [f"    @property\n", f"    def {name}(self) -> {getter}:\n", "        ...\n",
            f"    @{name}.setter\n", f"    def {name}(self, value: {setter}) -> None:\n", "        ...\n"]


def split_top(text, sep):
    """Splits text at each sep that stands outside brackets and quotes."""
    parts, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(text):
        c = text[i]
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            i += len(sep)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return parts


def signature(line):
    """(head up to the opening parenthesis, parameters, the rest) of a def line."""
    open_at = line.index("(")
    depth = 0
    for i in range(open_at, len(line)):
        depth += {"(": 1, ")": -1}.get(line[i], 0)
        if depth == 0:
            params = line[open_at + 1:i].strip()
            return line[:open_at + 1], split_top(params, ", ") if params else [], line[i:]
    raise ValueError(line)


def positional_only(line):
    """Marks the parameters before the last one that has no name at run time positional-only
    (pybind11 names every parameter of a binding, or none)."""
    if not line.lstrip().startswith("def "):
        return line
    head, params, rest = signature(line)
    unnamed = [i for i, p in enumerate(params) if UNNAMED.fullmatch(split_top(p, ":")[0].strip())]
    if not unnamed or "/" in params:
        return line
    params.insert(unnamed[-1] + 1, "/")
    return head + ", ".join(params) + rest


def parameter_types(item):
    """Per parameter: (its text without annotation, the members of its union in order)."""
    _, params, _ = signature(item[def_line(item)])
    out = []
    for p in params:
        name, _, annotation = p.partition(": ")
        annotation, eq, default = annotation.partition(" = ")
        out.append((name + eq + default, tuple(t.strip() for t in split_top(annotation, " | ") if t.strip())))
    return out


def result_type(item):
    return signature(item[def_line(item)])[2].partition("->")[2].rstrip().rstrip(":").strip()


def with_parameter_types(item, types):
    """The item with its parameters annotated by types (as parameter_types gives them)."""
    d = def_line(item)
    head, _, rest = signature(item[d])
    params = []
    for name, members in types:
        name, eq, default = name.partition(" = ")
        params.append(name + (": " + " | ".join(members) if members else "") + eq + default)
    return item[:d] + [head + ", ".join(params) + rest] + item[d + 1:]


def promoted(types):
    # Where a float is taken, the type checker takes an int, and a bool where an int is.
    types = set(types)
    if "float" in types:
        types.add("int")
    if "int" in types:
        types.add("bool")
    return types


def same_shape(a, b):
    return len(a) == len(b) and all(na == nb for (na, _), (nb, _) in zip(a, b))


def is_overload(item):
    return any(line.strip() == "@typing.overload" for line in item[:def_line(item)])


def with_overload(item, overloaded):
    d = def_line(item)
    indent = item[d][:len(item[d]) - len(item[d].lstrip())]
    decorators = [line for line in item[:d] if line.strip() != "@typing.overload"]
    return ([indent + "@typing.overload\n"] if overloaded else []) + decorators + item[d:]


def renamed(item, name):
    d = def_line(item)
    return item[:d] + [re.sub(r"def \w+\(", f"def {name}(", item[d], count=1)] + item[d + 1:]


def reachable_overloads(group):
    """The overloads as the type checker must see them, in pybind11's order of trial.

    pybind11 tries every overload without implicit conversions first, so an int reaches an
    overload that takes int before an earlier one that takes float; the type checker, for
    which an int is a float, would never reach it. Such an overload is moved before the
    one that hides it, or left out when it gives the same. Of a later overload's union, the
    members that an earlier overload takes as they are never reach it; an overload left with
    none is left out."""
    kept = []
    for item in group:
        types = parameter_types(item)
        for i, earlier in enumerate(kept):
            ahead = parameter_types(earlier)
            if not same_shape(ahead, types):
                continue
            differ = [k for k, ((_, a), (_, b)) in enumerate(zip(ahead, types)) if a != b]
            if all(set(types[k][1]) <= set(ahead[k][1]) for k in differ):
                item = None  # taken by the earlier one, conversions or not
                break
            if all(set(types[k][1]) <= promoted(ahead[k][1]) for k in differ):
                if result_type(item) != result_type(earlier):
                    kept.insert(i, item)
                item = None
                break
            if len(differ) == 1:
                k = differ[0]
                left = tuple(t for t in types[k][1] if t not in ahead[k][1])
                types = types[:k] + [(types[k][0], left)] + types[k + 1:]
                item = with_parameter_types(item, types)
        if item is not None:
            kept.append(item)
    return kept


INPLACE = {f"__i{op}__": f"__{op}__" for op in
           ("add", "sub", "mul", "matmul", "truediv", "floordiv", "mod", "pow", "lshift", "rshift", "and", "xor", "or")}


def tidy_overloads(items):
    """Overloads as the type checker must see them (reachable_overloads), and each in-place
    operator with the overloads of its plain operator, in the same order: where the in-place
    one does not take the operand (pybind11 gives NotImplemented), Python calls the plain one."""
    names = {item_name(item) for item in items if def_line(item) is not None and is_overload(item)}
    names |= {n for pair in INPLACE.items() for n in pair if n in names or INPLACE.get(n) in names}
    groups = defaultdict(list)
    for item in items:
        if def_line(item) is not None and item_name(item) in names:
            groups[item_name(item)].append(item)
    kept = {name: reachable_overloads(group) for name, group in groups.items()}
    for name, plain in INPLACE.items():
        if name in kept and plain in kept:
            own = groups[name]
            kept[name] = [next((o for o in own if parameter_types(o) == parameter_types(p)), None)
                          or renamed(p, name) for p in kept[plain]]
    result, done = [], set()
    for item in items:
        name = item_name(item)
        if name not in kept or def_line(item) is None:
            result.append(item)
        elif name not in done:
            done.add(name)
            result += [with_overload(it, len(kept[name]) > 1) for it in kept[name]]
    return result


# ---------------------------------------------------------------- knowledge from the module

def runtime_classes():
    return {n: c for n, c in vars(z).items() if isinstance(c, type) and n.isidentifier()}


def record_classes(classes):
    return {n for n, c in classes.items() if hasattr(c, "dtype") and hasattr(c, "get_serial_size")}


def unit_classes(classes):
    return {n for n, c in classes.items() if hasattr(c, "to_float") and hasattr(c, "__round__")}


def same_dimension(units, classes):
    """For each unit class, the unit classes its constructor converts, its own first."""
    groups = {}
    for target in sorted(units):
        found = [target]
        for source in sorted(units):
            if source == target:
                continue
            try:
                classes[target](classes[source](1.0))
            except TypeError:
                continue
            found.append(source)
        groups[target] = found
    return groups


def byte_enums(classes):
    out = set()
    for n, c in classes.items():
        members = getattr(c, "__members__", None)
        if members and all(type(v.value) is bytes for v in members.values()):
            out.add(n)
    return out


def record_fields(cls):
    """numpy kind of each member: 'u1' one byte, 'u1[]' one-byte array, 'S' char array, ..."""
    kinds = {}
    for name in cls.dtype.names:
        field = cls.dtype.fields[name][0]
        if field.subdtype is not None:
            kinds[name] = field.subdtype[0].str[1:] + "[]"
        else:
            kinds[name] = "S" if field.kind == "S" else field.str[1:]
    return kinds


# ---------------------------------------------------------------- rewriting

def widen_durations(line):
    # The signatures show a duration as its two commonest forms.
    return re.sub(r"(\w: )datetime\.timedelta \| float(?=[,)= ])", r"\1_Duration", line)


def union(types):
    return " | ".join(dict.fromkeys(types))


def getitem_overloads(indent, members, by_index):
    """__getitem__ by member name (and by index): one overload per member class. `members`
    holds (index, name, class) in declaration order."""
    lines = []
    names, indices = defaultdict(list), defaultdict(list)
    for i, name, annotation in members:
        names[annotation].append(repr(name))
        indices[annotation].append(str(i))
    for annotation, keys in names.items():
        lines += method(indent, "__getitem__", f"self, arg0: typing.Literal[{', '.join(keys)}]", annotation, True)
    if by_index:
        for annotation, keys in indices.items():
            lines += method(indent, "__getitem__", f"self, arg0: typing.Literal[{', '.join(keys)}]", annotation, True)
    any_member = union(a for _, _, a in members)
    lines += method(indent, "__getitem__", "self, arg0: str", any_member, True)
    if by_index:
        lines += method(indent, "__getitem__", "self, arg0: int", any_member, True)
    return lines


def rewrite_record(name, items, cls, records):
    kinds = record_fields(cls)
    members = {}
    out = []
    for item in items:
        attr = attribute(item)
        if attr and attr[0] in kinds:
            member, annotation = attr
            kind = kinds[member]
            if annotation == "str" and kind == "u1":
                members[member] = "bytes"
                out.append(prop(member, "bytes", ONE_BYTE))
            elif annotation == "list[str]" and kind == "u1[]":
                members[member] = "list[bytes]"
                out.append(prop(member, "list[bytes]", f"typing.Sequence[{ONE_BYTE}]"))
            elif annotation == "list[str]":
                members[member] = "list[str]"
                out.append(prop(member, "list[str]", f"typing.Sequence[{ONE_BYTE}]"))
            elif annotation in NUMBER_CLASSES:
                members[member] = annotation
                out.append(prop(member, annotation, annotation + " | float"))
            elif annotation in records:
                members[member] = annotation
                out.append(prop(member, annotation, annotation + " | numpy.void"))
            else:
                members[member] = annotation
                out.append(item)
            continue
        out.append(item)
    # Members without a stub attribute (names Python cannot spell) are reached by getattr.
    ordered = [(i, m, members[m]) for i, m in enumerate(cls.dtype.names) if m in members]
    any_member = union(a for _, _, a in ordered)
    result, getitem_done = [], False
    for item in out:
        n, d = item_name(item), def_line(item)
        if d is None:
            result.append(item)
            continue
        line = item[d]
        if n == "__getitem__":
            if not getitem_done:
                result += split_items(getitem_overloads("    ", ordered, True), "    ")
                getitem_done = True
            continue
        if n == "__deepcopy__":
            line = f"    def __deepcopy__(self, arg0: dict[typing.Any, typing.Any]) -> {name}:\n"
        elif n in ("__eq__", "__ne__"):
            line = f"    def {n}(self, arg0: object) -> bool:\n"
        elif n in ("differences", "differing_members"):
            line = line.replace("arg0: typing.Any", f"arg0: {name}").replace("-> list:", "-> list[str]:")
        elif n == "non_default_values":
            line = line.replace("-> list:", "-> list[str]:")
        elif n == "as_dict":
            line = line.replace("-> dict:", f"-> dict[str, {any_member}]:")
        result.append(item[:d] + [line] + item[d + 1:])
    return result, ordered


def attached_members():
    """Names of the members that a state pull attaches to its view as attributes, in member
    order: those of the client's state mask, as a pull from a simulated actuator shows."""
    z.register_mock_device(f"{PROBE_PORT}=ZELK_A_450:probe", track_real_time=False)
    try:
        hub = z.ZelkSerialHub(PROBE_PORT)
        client = z.ZelkClientCpp(hub)
        if not client.connect():
            sys.exit("make_stubs.py: no simulated actuator to pull a state from")
        names = list(vars(client.pull_state()))
        hub.disconnect(True)
        return names
    finally:
        z.unregister_mock_device(PROBE_PORT)


def rewrite_view(name, items, record, members):
    result, getitem_done = [], False
    for item in items:
        n, d = item_name(item), def_line(item)
        if n == "__getitem__":
            if not getitem_done:
                result += split_items(getitem_overloads("    ", members, False), "    ")
                getitem_done = True
            continue
        if n == "object" and d is not None:
            item = item[:d] + [f"    def object(self) -> {record}:\n"] + item[d + 1:]
        result.append(item)
    if name in VIEWS_WITH_ATTRIBUTES:
        # The populated members, attached to each object as attributes.
        classes = {member: annotation for _, member, annotation in members}
        result.append([f"    {member}: {classes[member]}\n" for member in attached_members()])
    return result


def rewrite_unit(name, items, dimension):
    result, inits = [], 0
    for item in items:
        n, d = item_name(item), def_line(item)
        if n == "__init__" and d is not None:
            inits += 1
            if inits == 2:  # the copy constructor: any unit of the dimension converts
                item = item[:d] + [f"    def __init__(self, arg0: {union(dimension + ['scalar_t'])}) -> None:\n"] + item[d + 1:]
        elif d is not None and item[d].rstrip().endswith("-> ...:"):
            # A product or quotient that no unit class holds: the call raises TypeError.
            item = item[:d] + [item[d].replace("-> ...:", "-> typing.NoReturn:")] + item[d + 1:]
        result.append(item)
    return result


def rewrite_byte_enum(items):
    result = []
    for item in items:
        n, d = item_name(item), def_line(item)
        if d is not None:
            line = item[d]
            if n == "__init__":
                line = line.replace("value: str", f"value: {ONE_BYTE}")
            elif n == "__setstate__":
                line = line.replace("state: str", f"state: {ONE_BYTE}")
            elif n == "value":
                line = line.replace("-> str:", "-> bytes:")
            item = item[:d] + [line] + item[d + 1:]
        result.append(item)
    return result


def numpy_items_too(line, records):
    """Record parameters also take a numpy item (numpy.void) of the record's structured type."""
    head, sep, tail = line.partition(") -> ")
    head = re.sub(r"(\w: )(%s)(?=[,)= ]|$)" % "|".join(sorted(records)), r"\1\2 | numpy.void", head)
    return head + sep + tail


def rewrite_any_class(cls_name, items, records):
    result = []
    for item in items:
        n, d = item_name(item), def_line(item)
        if n == "__reduce_ex__":
            continue  # object's own declaration says it all
        if item[0].strip() == "__hash__: typing.ClassVar[None] = None":
            # Unhashable (pybind11 sets __hash__ to None beside __eq__), declared as typeshed
            # declares it: mypy takes the None for a clash with object's method.
            result.append(["    __hash__: typing.ClassVar[None]  # type: ignore[assignment]\n"])
            continue
        attr = attribute(item)
        if attr and (cls_name, attr[0]) in ONE_BYTE_PROPERTIES:
            result.append(prop(attr[0], "bytes", ONE_BYTE))
            continue
        if attr and attr[1] in records:
            result.append(prop(attr[0], attr[1], attr[1] + " | numpy.void"))
            continue
        if d is not None:
            line = numpy_items_too(widen_durations(item[d]), records)
            if n == "sleep_for":
                line = line.replace("(self, arg0: float)", "(self, arg0: _Seconds)")
            line = line.replace("timeout_sec: float", "timeout_sec: _Seconds")
            line = line.replace("arg0: dict)", "arg0: dict[typing.Any, typing.Any])")
            if n in ("__eq__", "__ne__"):  # operators: another class gives NotImplemented
                line = re.sub(r"\(self, (\w+): [^)]*\)", r"(self, \1: object)", line)
            line = line.replace("-> tuple:", "-> tuple[typing.Any, ...]:")
            line = re.sub(r"(\barg\d+: )(scalar_t|dutycycles)\b", r"\1\2 | float", line)
            if (cls_name, n) in ONE_BYTE_RESULTS:
                line = line.replace("-> str:", "-> bytes:")
            if (cls_name, n) in ONE_BYTE_ARGUMENTS:
                line = re.sub(r"(arg\d+): str\b", rf"\1: {ONE_BYTE}", line)
            if (cls_name, n) in RESULTS:
                line = re.sub(r"-> .*:$", f"-> {RESULTS[(cls_name, n)]}:", line.rstrip("\n")) + "\n"
            if cls_name == "ZelkClientCpp" and n == "__init__":
                line = line.replace("arg0: ZelkSerialHub", "arg0: ZelkSerialHub | None")
            item = item[:d] + [line] + item[d + 1:]
        result.append(item)
    return result


def rewrite(text):
    classes = runtime_classes()
    records = record_classes(classes)
    units = unit_classes(classes)
    dimensions = same_dimension(units, classes)
    enums = byte_enums(classes)

    keyword_member = re.compile(r"\s+(%s):" % "|".join(keyword.kwlist))
    text = "".join(line for line in text.splitlines(keepends=True) if not keyword_member.match(line))
    text = re.sub(r"\b(str|int|float|bool)\[\d+\]", r"\1", text)

    top = split_items(text.splitlines(keepends=True), "")
    blocks = {}
    record_members = {}
    for i, item in enumerate(top):
        if item[0].startswith("class "):
            blocks[item_name(item)] = i
    # Records first: their views need their members.
    for name in sorted(records):
        i = blocks[name]
        header, *body = top[i]
        items = split_items(body, "    ")
        items, record_members[name] = rewrite_record(name, items, classes[name], records)
        top[i] = [header] + [line for it in tidy_overloads(rewrite_any_class(name, items, records)) for line in it]
    for name, i in blocks.items():
        if name in records:
            continue
        header, *body = top[i]
        items = split_items(body, "    ")
        if name.endswith("_fview") and name[:-len("_fview")] in records:
            items = rewrite_view(name, items, name[:-len("_fview")], record_members[name[:-len("_fview")]])
        elif name in units:
            items = rewrite_unit(name, items, dimensions[name])
        elif name in enums:
            items = rewrite_byte_enum(items)
        top[i] = [header] + [line for it in tidy_overloads(rewrite_any_class(name, items, records)) for line in it]
    for name, i in blocks.items():
        # The root classes name pybind11's metaclass; derived ones inherit it.
        if type(classes.get(name)).__name__ == "pybind11_type" and top[i][0] == f"class {name}:\n":
            top[i] = [f"class {name}(metaclass=_Pybind11Type):\n"] + top[i][1:]
    out = []
    for item in top:
        if item[0].startswith("def "):
            item = [numpy_items_too(widen_durations(line), records) for line in item]
            item = [line.replace("(arg0: list[str])", f"(arg0: typing.Sequence[{ONE_BYTE}])") for line in item]
        # The module has no __all__ (a star import takes every public name): the preamble
        # stands in its place.
        out.append([PREAMBLE] if item[0].startswith("__all__") else item)
    text = "".join(line for item in out for line in item)
    text = re.sub(r"@staticmethod\n(\s+)def reset_sampling_buffer\(\*args, \*\*kwargs\) -> None:",
                  r"def reset_sampling_buffer(self, circular_buffer_capacity: int, /) -> None:", text)
    text = "".join(positional_only(line) for line in text.splitlines(keepends=True))
    left = re.findall(r"^.*(?:-> typing\.Any:|-> \.\.\.:|\bstd::|units::).*$", text, re.M)
    if left:
        sys.exit("make_stubs.py: results without their Python class:\n" + "\n".join(left))
    return text


def main():
    out = Path(sys.argv[1])
    run_stubgen(out)
    stub = out / "_zelk_pybind.pyi"
    stub.write_text(rewrite(stub.read_text()))


if __name__ == "__main__":
    main()
