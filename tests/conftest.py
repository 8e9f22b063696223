"""Fixtures every group of the suite uses."""

import contextlib
import io
import sys
import tempfile

import pytest

import interp  # noqa: F401  (puts the stand-in host on the path before Quadshift loads)
import Quadshift


@pytest.fixture
def qs():
    """The Quadshift module, with its namespace restored after the test, in its
    order too: a name deleted and bound again would otherwise come last."""
    saved = dict(Quadshift.__dict__)
    yield Quadshift
    ns = Quadshift.__dict__
    if list(ns) != list(saved) or any(ns[key] is not value for key, value in saved.items()):
        ns.clear()
        ns.update(saved)


@pytest.fixture(scope="session")
def installer():
    """Add_strategy_Quadshift, loaded with its page search pointed at an empty
    directory; the line its import prints about the missing page is dropped."""
    if "Add_strategy_Quadshift" in sys.modules:
        return sys.modules["Add_strategy_Quadshift"]
    with tempfile.TemporaryDirectory() as empty, contextlib.redirect_stdout(io.StringIO()):
        sys._MEIPASS = empty
        try:
            import Add_strategy_Quadshift
        finally:
            del sys._MEIPASS
    return Add_strategy_Quadshift
