"""Imports the module and prints its version.

Replaced by a simulated actuator driven through a mock port once that road exists.
"""
import _zelk_pybind as z

print(z.__doc__)
print("version:", z.get_version())
