import re

import _zelk_pybind as z


def test_doc_and_version():
    assert z.__doc__ == "Zelk actuator configuration and control"
    assert z.get_version() == z.__version__
    m = re.fullmatch(
        r"zelkpy-2023\.3\.0-linux\|([A-Z][a-z]{2} [ \d]\d \d{4}:\d\d:\d\d:\d\d)\|(\S*) (\S*) (.*)",
        z.__version__,
    )
    assert m, z.__version__

