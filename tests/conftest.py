"""Fixtures every group of the suite uses."""

import contextlib
import io
import sys
import tempfile

import pytest

import interp  # noqa: F401  (puts the stand-in host on the path before Quadshift loads)
import Quadshift


@pytest.fixture
def empty_dir(tmp_path, monkeypatch):
    """The working directory, empty: a command given bad input must leave it so."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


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


class Backend:
    """The analysis functions of one side: the module's, or the model's seeing
    the module's namespace."""

    def __init__(self, side, qs):
        self.side = side
        if side == "native":
            self.simulator = qs.Quadshift_Simulator
            self.percentage = qs.Quadshift_Percentage
            self.optimal_base_unit = qs.Quadshift_Optimal_Base_Unit
        else:
            import model

            self.simulator = lambda *args: model.simulator(*args, ns=qs)
            self.percentage = lambda *args: model.percentage(*args, ns=qs)
            self.optimal_base_unit = lambda *args: model.optimal_base_unit(*args, ns=qs)


@pytest.fixture(params=["native", "model"])
def backend(request, qs):
    """Runs a test once against the module and once against the model."""
    return Backend(request.param, qs)
