import copy
import math
import struct
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _zelk_pybind as z


def f32(x):
    """x rounded to single precision."""
    return struct.unpack("f", struct.pack("f", x))[0]


def next_up(x):
    return struct.unpack("f", struct.pack("I", struct.unpack("I", struct.pack("f", x))[0] + 1))[0]


CLASSES = {
    "watt_hours": "Wh", "ampere_hours": "Ah", "ohms": "Ohm", "ohms_per_second": "ohm_per_s",
    "hertz": "Hz", "inv_secs_2": "inv_s2", "millihenries": "mH", "seconds": "s",
    "milliseconds": "ms", "kilohertz": "kHz", "rpms_per_second": "rpm_per_s",
    "milliohms": "mOhm", "microfarads": "uF", "watts_per_celsius": "W_per_degC",
    "joules_per_celsius": "J_per_degC", "milliwebers": "mWb", "grams_cm2": "g_cm2",
    "newton_meters_per_rpm": "Nm_per_rpm", "dutycycles": "duty", "webers": "Wb",
    "hertz_per_weber_square": "Hz_per_Wb2", "amperes": "A", "radians": "rad",
    "revolutions_per_minute": "rpm", "volts": "V", "microseconds": "us", "degrees": "deg",
    "newton_meters": "Nm", "celsius": "degC", "watts": "W", "microhenries": "uH",
}


@pytest.mark.parametrize("name,abbr", sorted(CLASSES.items()))
def test_every_class_exists_once_with_its_text(name, abbr):
    cls = getattr(z, name)
    assert cls.__name__ == name and cls.__module__ == "_zelk_pybind" and cls.__doc__ is None
    assert str(cls(2)) == repr(cls(2)) == "2 " + abbr
    assert f"{cls(1.5):.2f}" == "1.50 " + abbr
    assert float(cls(0.1)) == f32(0.1)
    assert cls(3) + cls(1.5) == cls(4.5)
    assert cls(3) * 2 == 2 * cls(3) == cls(6)
    with pytest.raises(TypeError):
        hash(cls(1))


def test_registration_is_guarded():
    # scalar_t exists once; classes hold no instance dictionary.
    assert z.scalar_t.__name__ == "scalar_t"
    with pytest.raises(AttributeError):
        z.seconds(1).foo = 1


@pytest.mark.parametrize(
    "make,value",
    [
        (lambda: z.seconds(2.5), 2.5),
        (lambda: z.seconds(3), 3.0),
        (lambda: z.seconds(True), 1.0),
        (lambda: z.seconds(z.seconds(5)), 5.0),
        (lambda: z.seconds(z.milliseconds(5)), f32(0.005)),
        (lambda: z.scalar_t(2**31), 2.0**31),
        (lambda: z.seconds(1e39), math.inf),
        (lambda: z.seconds(0.1), f32(0.1)),
    ],
)
def test_construction(make, value):
    assert make().to_float() == value


@pytest.mark.parametrize("args", [(), ("1",), (None,), (1, 2)])
def test_construction_refused(args):
    with pytest.raises(TypeError):
        z.seconds(*args)


def test_copies_are_new_objects():
    x = z.seconds(2)
    for c in (copy.copy(x), copy.deepcopy(x), x.__copy__(), z.seconds(x)):
        assert c is not x and type(c) is z.seconds and c == x
    lst = copy.deepcopy([z.amperes(1), z.volts(2)])
    assert str(lst) == "[1 A, 2 V]"


@pytest.mark.parametrize(
    "value,spec,text",
    [
        (z.milliohms(1.5), ".2f", "1.50 mOhm"),
        (z.milliohms(1.5), ">8", "     1.5 mOhm"),
        (z.degrees(12.345), "+.1f", "+12.3 deg"),
        (z.volts(2), "08.3f", "0002.000 V"),
        (z.volts(0.1), ".10f", "0.1000000015 V"),
        (z.milliohms(0.1), "", "0.1 mOhm"),
        (z.seconds(1e-7), "", "1e-07 s"),
        (z.milliohms(1.5), "}}", "1.5} mOhm"),
        (z.scalar_t(3), ".1f", "3.0"),
        (z.scalar_t(0.5), "", "0.5"),
    ],
)
def test_format(value, spec, text):
    assert format(value, spec) == text


@pytest.mark.parametrize("spec", ["}", ".1%", ",", "=8", "d"])
def test_format_errors_are_runtime_errors(spec):
    with pytest.raises(RuntimeError):
        format(z.milliohms(1.5), spec)


@pytest.mark.parametrize(
    "value,text",
    [
        (z.seconds(0.02), "0.02 s"),
        (z.amperes(2), "2 A"),
        (z.milliohms(1e-7), "0 mOhm"),
        (z.milliohms(-1e-7), "-0 mOhm"),
        (-z.radians(0), "-0 rad"),
        (z.milliohms(1e39), "inf mOhm"),
        (z.scalar_t(2.5), "2.5"),
        (z.scalar_t(-0.0), "-0"),
        (z.seconds(6) / z.seconds(3), "2"),
    ],
)
def test_str(value, text):
    assert str(value) == repr(value) == text


def test_abs_round_neg():
    assert abs(z.seconds(-2)).to_float() == 2.0
    assert str(abs(z.milliohms(-0.0))) == "-0 mOhm"
    assert math.copysign(1, abs(z.seconds(-math.nan)).to_float()) == 1
    for x, r in [(2.5, 3), (-2.5, -3), (0.5, 1), (0.4, 0)]:
        assert round(z.seconds(x)).to_float() == r and type(round(z.seconds(x))) is z.seconds
    assert str(round(z.seconds(-0.4))) == "-0 s"
    with pytest.raises(TypeError):
        round(z.seconds(2.5), 1)
    with pytest.raises(TypeError):
        int(z.seconds(2))
    assert bool(z.seconds(0)) is True


# Remainder with the sign of the divisor (as Python's % on floats), in single precision.
@pytest.mark.parametrize(
    "a,b,r",
    [
        (7, 3, 1), (-7, 3, 2), (7, -3, -2), (-7, -3, -1),
        (370, 360, 10), (-10, 360, 350), (5.5, 2, 1.5),
        (-4, 2, -0.0), (-1e-10, 1, 1), (-1, math.inf, math.inf), (1e-30, -1, -1),
    ],
)
def test_mod(a, b, r):
    got = (z.milliohms(a) % z.milliohms(b)).to_float()
    assert got == r and math.copysign(1, got) == math.copysign(1, r)
    if b != math.inf and abs(a) > 1e-5:
        assert got == pytest.approx(f32(a) % f32(b))


@pytest.mark.parametrize("a", [1, -1, 0, math.inf, math.nan])
def test_mod_by_zero_is_nan(a):
    assert math.isnan((z.seconds(a) % z.seconds(0)).to_float())


def test_mod_operands():
    with pytest.raises(TypeError):
        z.milliohms(5) % 2.0
    with pytest.raises(TypeError):
        z.milliohms(5) % z.amperes(2)
    assert (z.scalar_t(5) % 3).to_float() == 2
    assert str(z.dutycycles(0.5) % 0.2) == "0.1 duty"


ONE_UP = next_up(1.0)
TWO_UP = next_up(ONE_UP)


@pytest.mark.parametrize(
    "a,b,eq",
    [
        (1.0, ONE_UP, True), (1.0, TWO_UP, True), (1.0, next_up(TWO_UP), False),
        (1.0, 1.001, False), (0.0, -0.0, True), (0.0, 1e-39, True), (0.0, 1.1754944e-38, False),
        (1.0, -1.0, False), (math.inf, math.inf, False), (math.nan, math.nan, False),
        (3e38, 2e38, False), (-3e38, -2e38, False), (3e38, 3e38, True),
    ],
)
def test_equality(a, b, eq):
    x, y = z.radians(a), z.radians(b)
    assert (x == y) is eq and (y == x) is eq
    assert (x != y) is (not eq)


def test_ordering_is_exact():
    one, up = z.seconds(1.0), z.seconds(ONE_UP)
    assert one == up and one < up and one <= up and up > one and up >= one
    nan = z.seconds(math.nan)
    assert not (nan < one or nan > one or nan <= nan or nan >= nan)


def test_mixing_classes_is_refused():
    for op in (
        lambda: z.seconds(1) + z.milliseconds(1),
        lambda: z.seconds(1) < z.milliseconds(5),
        lambda: z.seconds(1) + 1.0,
        lambda: 1.0 + z.seconds(1),
        lambda: z.radians(1) < 1.0,
        lambda: z.hertz(4) * z.seconds(1),
        lambda: z.hertz(4) * "2",
        lambda: z.radians(1) * (2**31),
        lambda: z.seconds(1) * (2**40),
    ):
        with pytest.raises(TypeError):
            op()
    assert (z.seconds(1) == z.milliseconds(1000)) is False
    assert (z.radians(1) == None) is False and (z.radians(1) != 1.0) is True  # noqa: E711


@pytest.mark.parametrize(
    "expr,cls,value",
    [
        (lambda: z.hertz(4) * 2, z.hertz, 8.0),
        (lambda: z.hertz(4) * 2.5, z.hertz, 10.0),
        (lambda: 2.5 * z.hertz(4), z.hertz, 10.0),
        (lambda: 2 * z.radians(3), z.radians, 6.0),
        (lambda: z.scalar_t(2.5) * z.radians(3), z.radians, 7.5),
        (lambda: z.radians(3) / 2, z.radians, 1.5),
        (lambda: z.radians(3) / 2.0, z.radians, 1.5),
        (lambda: z.radians(3) / z.radians(1.5), z.scalar_t, 2.0),
        (lambda: 2 / z.hertz(4), z.seconds, 0.5),
        (lambda: 2.5 / z.hertz(4), z.seconds, 0.625),
        (lambda: 1 / z.seconds(4), z.hertz, 0.25),
        (lambda: z.hertz(2) * z.hertz(3), z.inv_secs_2, 6.0),
        (lambda: z.seconds(6) / z.seconds(3), z.scalar_t, 2.0),
        (lambda: z.seconds(1) / 0, z.seconds, math.inf),
        (lambda: -z.seconds(1) / 0.0, z.seconds, -math.inf),
        (lambda: z.seconds(1) - z.seconds(3), z.seconds, -2.0),
        (lambda: z.scalar_t(1) * (2**24 + 1), z.scalar_t, 2.0**24),
        (lambda: z.scalar_t(3) * 2.5, z.scalar_t, 7.5),
        (lambda: 4.0 / z.scalar_t(2), z.scalar_t, 2.0),
        (lambda: z.scalar_t(6) / 4, z.scalar_t, 1.5),
        (lambda: z.scalar_t(2) + 3.0, z.scalar_t, 5.0),
        (lambda: z.dutycycles(0.5) * 2.0, z.scalar_t, 1.0),
        (lambda: z.dutycycles(0.5) * 2, z.dutycycles, 1.0),
        (lambda: z.dutycycles(0.5) + 0.25, z.dutycycles, 0.75),
        (lambda: 1 / z.dutycycles(0.5), z.scalar_t, 2.0),
    ],
)
def test_arithmetic_results(expr, cls, value):
    r = expr()
    assert type(r) is cls and r.to_float() == value


def test_zero_by_zero_is_nan():
    assert math.isnan((z.radians(0) / 0).to_float())
    assert math.isnan((z.scalar_t(0) / z.scalar_t(0)).to_float())


def test_scalar_has_no_reflected_addition():
    with pytest.raises(TypeError):
        3.0 + z.scalar_t(2)
    assert z.scalar_t(1) == 1 and 1.0 == z.scalar_t(1) and 1.0 < z.scalar_t(2)


# scalar_t as the signatures of the unit classes registered before it show it.
SCALAR_CXX = "units::unit<units::dimensionless_unit, float, units::linear_scale>"
AMPERES_INVERSE = ("units::unit<units::conversion_factor<std::ratio<1l, 1l>, units::dimension_t<units::dim<"
                   "units::dimension::current_tag, std::ratio<-1l, 1l> > >, std::ratio<0l, 1l>, std::ratio<0l, 1l> >, "
                   "float, units::linear_scale>")


# The operator's signature as pybind11 shows it, and the type without a class when the row
# names it (None: any unit type, as long as the cause names the one the signature shows).
@pytest.mark.parametrize(
    "expr, operands, result",
    [
        (lambda: z.watt_hours(2).__rtruediv__(1), "(self: _zelk_pybind.watt_hours, arg0: int)", None),
        (lambda: z.seconds(2) * z.seconds(2), "(self: _zelk_pybind.seconds, arg0: _zelk_pybind.seconds)", None),
        (lambda: 1 / z.kilohertz(1), "(self: _zelk_pybind.kilohertz, arg0: int)", None),
        (lambda: 2.5 / z.ohms(1), f"(self: _zelk_pybind.ohms, arg0: {SCALAR_CXX})",
         "units::unit<units::conductance::siemens_, float, units::linear_scale>"),
        (lambda: 2.5 / z.volts(1), f"(self: _zelk_pybind.volts, arg0: {SCALAR_CXX})", None),
        (lambda: z.scalar_t(2) / z.millihenries(1), f"(self: _zelk_pybind.millihenries, arg0: {SCALAR_CXX})",
         None),
        (lambda: z.radians(1) * z.radians(1), "(self: _zelk_pybind.radians, arg0: _zelk_pybind.radians)",
         "units::unit<units::solid_angle::steradians_, float, units::linear_scale>"),
        (lambda: z.degrees(2) * z.degrees(2), "(self: _zelk_pybind.degrees, arg0: _zelk_pybind.degrees)",
         "units::unit<units::solid_angle::degrees_squared_, float, units::linear_scale>"),
        (lambda: 1 / z.amperes(2), "(self: _zelk_pybind.amperes, arg0: int)", AMPERES_INVERSE),
    ],
    ids=["1/Wh", "s*s", "1/kHz", "2.5/Ohm", "2.5/V", "scalar/mH", "rad*rad", "deg*deg", "1/A"],
)
def test_result_without_class_raises_the_chained_conversion_error(expr, operands, result):
    """A product or quotient that no unit class holds is computed, then refused by pybind11 as
    a return value: the overload's signature, caused by the unregistered type. A C++ type
    name with std:: in it also brings pybind11's note on conversion headers."""
    with pytest.raises(TypeError) as info:
        expr()
    message, cause = str(info.value), info.value.__cause__
    head = "Unable to convert function return value to a Python type! The signature was\n\t" + operands + " -> "
    assert message.startswith(head), message
    assert type(cause) is TypeError and str(cause).startswith("Unregistered type : "), repr(cause)
    shown = str(cause)[len("Unregistered type : "):]
    assert shown.startswith("units::unit<") and (result is None or shown == result), shown
    signature = head + shown
    if "std::" in shown:
        assert message.startswith(signature + "\n\nDid you forget to `#include <pybind11/stl.h>`?"), message
    else:
        assert message == signature


# Overloads that name scalar_t, as help() shows them: by its C++ type in the classes registered
# before it (every unit class), by the class in its own.
@pytest.mark.parametrize("method, overload", [
    (z.volts.__mul__, f"1. __mul__(self: _zelk_pybind.volts, arg0: {SCALAR_CXX}) -> _zelk_pybind.volts"),
    (z.seconds.__truediv__, f"3. __truediv__(self: _zelk_pybind.seconds, arg0: _zelk_pybind.seconds) -> {SCALAR_CXX}"),
    (z.dutycycles.__rmul__, f"1. __rmul__(self: _zelk_pybind.dutycycles, arg0: {SCALAR_CXX}) -> {SCALAR_CXX}"),
    (z.scalar_t.__mul__, "1. __mul__(self: _zelk_pybind.scalar_t, arg0: _zelk_pybind.scalar_t) -> _zelk_pybind.scalar_t"),
], ids=["V*scalar", "s/s", "scalar*duty", "scalar*scalar"])
def test_signatures_name_scalar_t_as_registered_when_they_were_made(method, overload):
    assert overload in method.__doc__.splitlines(), method.__doc__


def test_operands_that_no_unit_takes_are_left_to_python():
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for /: 'str' and '_zelk_pybind.watt_hours'$"):
        "2" / z.watt_hours(2)  # type: ignore[operator]
    assert z.watt_hours(2).__rtruediv__("2") is NotImplemented
    assert z.seconds(2).__mul__(z.amperes(1)) is NotImplemented


def test_in_place_operators_change_the_object():
    a = z.seconds(1)
    b = a
    a *= 2
    assert a is b and b.to_float() == 2.0
    a += z.seconds(1)
    a /= 2.0
    a -= z.seconds(0.5)
    assert a is b and str(b) == "1 s"
    s = z.scalar_t(1)
    t = s
    s += 1
    assert s is t and str(t) == "2"
    r = z.radians(4)
    r /= z.radians(2)  # no in-place overload: rebound to the quotient
    assert type(r) is z.scalar_t and r.to_float() == 2.0
    with pytest.raises(TypeError):
        q = z.radians(1)
        q *= z.radians(1)


def test_dutycycles_float_conversion():
    assert z.dutycycles(0.5) == 0.5
    assert (z.dutycycles(0.5) + 0.25).to_float() == 0.75
    with pytest.raises(TypeError):
        z.amperes(0.5) + 0.25


# Numbers of other types are taken by their float value, never truncated; objects made
# without __init__ hold 0; ints beyond float range give infinities whatever their size;
# a unit object given to another class is converted when both measure one dimension.
@pytest.mark.parametrize(
    "expr,cls,value",
    [
        (lambda: Fraction(1, 3) * z.seconds(3), z.seconds, 1.0),
        (lambda: z.seconds(3) * Fraction(7, 2), z.seconds, 10.5),
        (lambda: z.seconds(2) * Decimal("1.5"), z.seconds, 3.0),
        (lambda: Decimal("1.5") * z.seconds(2), z.seconds, 3.0),
        (lambda: z.seconds(3) / Fraction(3, 2), z.seconds, 2.0),
        (lambda: Fraction(3, 1) / z.seconds(2), z.hertz, 1.5),
        (lambda: z.seconds(2) * np.float32(2.5), z.seconds, 5.0),
        (lambda: z.seconds(2) * np.int64(3), z.seconds, 6.0),
        (lambda: z.scalar_t(Fraction(1, 4)), z.scalar_t, 0.25),
        (lambda: z.seconds(Decimal("0.5")), z.seconds, 0.5),
        (lambda: z.seconds.__new__(z.seconds), z.seconds, 0.0),
        (lambda: z.scalar_t.__new__(z.scalar_t), z.scalar_t, 0.0),
        (lambda: z.seconds(2**1000), z.seconds, math.inf),
        (lambda: z.seconds(10**400), z.seconds, math.inf),
        (lambda: z.seconds(-(10**400)), z.seconds, -math.inf),
        (lambda: z.scalar_t(10**400), z.scalar_t, math.inf),
        (lambda: z.seconds(z.milliseconds(250)), z.seconds, 0.25),
        (lambda: z.milliseconds(z.seconds(1.5)), z.milliseconds, 1500.0),
        (lambda: z.microseconds(z.milliseconds(2)), z.microseconds, 2000.0),
        (lambda: z.degrees(z.radians(math.pi)), z.degrees, 180.0),
        (lambda: z.radians(z.degrees(180)), z.radians, f32(math.pi)),
        (lambda: z.kilohertz(z.hertz(1500)), z.kilohertz, 1.5),
        (lambda: z.seconds(z.scalar_t(2)), z.seconds, 2.0),
        (lambda: z.scalar_t(z.dutycycles(0.5)), z.scalar_t, 0.5),
        (lambda: z.dutycycles(z.scalar_t(0.5)), z.dutycycles, 0.5),
    ],
)
def test_number_types_and_unit_conversion(expr, cls, value):
    r = expr()
    assert type(r) is cls and r.to_float() == value


@pytest.mark.parametrize(
    "expr",
    [
        lambda: z.seconds(z.amperes(3)),
        lambda: z.hertz(z.seconds(1)),
        lambda: z.scalar_t(z.seconds(1)),
        lambda: z.degrees(z.revolutions_per_minute(1)),
    ],
)
def test_unit_object_of_another_dimension_is_refused(expr):
    with pytest.raises(TypeError, match="measure different quantities"):
        expr()


def test_float_of_a_unit_object_stays_its_magnitude():
    assert float(z.milliseconds(250)) == 250.0
    assert float(z.degrees(90)) == 90.0
