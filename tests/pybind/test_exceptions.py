"""System exceptions as Python exceptions: four classes of the module, the rest by kind."""
import pytest

import _zelk_pybind as z
import _zelk_test_module as t

SERIAL = {"serial": z.SerialException, "io": z.IOException, "not_open": z.PortNotOpenedException}


def test_timeout_is_a_timeout_error():
    with pytest.raises(TimeoutError) as info:
        t.raise_error("timeout", "no reply to GetState")
    assert type(info.value) is z.TimeoutException
    assert str(info.value).endswith("no reply to GetState")
    assert "zelk_test_module.cpp" in str(info.value)


def test_classes_names_and_bases():
    for cls in (z.TimeoutException, *SERIAL.values()):
        assert cls.__module__ == "_zelk_pybind"
        assert issubclass(cls, Exception)
    assert z.TimeoutException.__name__ == "TimeoutException"
    assert z.TimeoutException.__bases__ == (TimeoutError,)
    for cls in SERIAL.values():
        assert cls.__bases__ == (Exception,)


@pytest.mark.parametrize("kind", SERIAL)
def test_serial_classes_are_told_apart(kind):
    with pytest.raises(SERIAL[kind], match="^port gone$"):
        t.raise_error(kind, "port gone")
    for other, cls in SERIAL.items():
        if other != kind:
            try:
                t.raise_error(kind, "port gone")
            except cls:
                pytest.fail(f"{cls.__name__} caught {kind}")
            except Exception:
                pass
    with pytest.raises(Exception):
        t.raise_error(kind, "x")
    with pytest.raises(Exception):
        try:
            t.raise_error(kind, "x")
        except z.TimeoutException:
            pytest.fail("TimeoutException caught a serial failure")


@pytest.mark.parametrize(
    "kind, cls",
    [("app", RuntimeError), ("out_of_range", IndexError), ("invalid_argument", ValueError)],
)
def test_other_exceptions_by_kind(kind, cls):
    with pytest.raises(cls) as info:
        t.raise_error(kind, "bad value 7")
    assert type(info.value) is cls
    assert str(info.value).endswith("bad value 7")


def test_system_exception_keeps_its_whole_text():
    with pytest.raises(RuntimeError) as info:
        t.raise_error("app", "first line\nsecond line")
    text = str(info.value)
    assert "zelk_test_module.cpp" in text and text.endswith("first line\nsecond line")
