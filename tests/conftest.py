"""Fixtures every group of the suite uses."""

import sys

import pytest

import interp  # puts the stand-in host on the path before Quadshift loads
import Quadshift

# Modules of other groups still import the installer's tests by name.
if str(interp.TESTS_DIR / "installer") not in sys.path:
    sys.path.insert(0, str(interp.TESTS_DIR / "installer"))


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
