"""Writes the type stubs of _zelk_pybind (the module must be importable): pybind11-stubgen,
then the members that Python cannot spell as attributes are left out of the stub (enum
values named like keywords or beginning with a digit, the array classes named by their C++
type, attributes whose name ends with a colon; they stay reachable through getattr; methods
returning such a class are typed as returning typing.Any), fixed-size arrays, which pybind11 names
list[str[32]], become plain lists, and parameters of the classes that Python numbers convert
to implicitly (scalar_t, dutycycles) also take a float. A parameter whose name is no identifier
("circular buffer capacity") is given positionally only.

    python make_stubs.py <output folder>     writes <output folder>/_zelk_pybind.pyi
"""
import keyword
import re
import subprocess
import sys
from pathlib import Path

out = Path(sys.argv[1])
subprocess.run(
    [sys.executable, "-m", "pybind11_stubgen", "_zelk_pybind", "-o", str(out), "--exit-code",
     "--ignore-invalid-identifiers", r"^(\d.*|std::(array|future)<.*>|circular_vector_t<.*>|.*:)$",
     "--ignore-invalid-expressions", r"^_zelk_pybind\.std::future<.*"],
    check=True,
)
stub = out / "_zelk_pybind.pyi"
keyword_member = re.compile(r"\s+(%s):" % "|".join(keyword.kwlist))
text = "".join(line for line in stub.read_text().splitlines(keepends=True)
               if not keyword_member.match(line))
text = re.sub(r"\b(str|int|float|bool)\[\d+\]", r"\1", text)
# Results of a class named by its C++ type (the futures) are left out by stubgen: typing.Any.
text = text.replace(") -> ...:", ") -> typing.Any:")
text = re.sub(r"(\barg\d+: )(scalar_t|dutycycles)\b", r"\1\2 | float", text)
text = re.sub(r"@staticmethod\n(\s+)def reset_sampling_buffer\(\*args, \*\*kwargs\) -> None:",
              r"def reset_sampling_buffer(self, circular_buffer_capacity: int, /) -> None:", text)
stub.write_text(text)
