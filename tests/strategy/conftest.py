"""Fixtures of the strategy's tests: each function of the analysis run once
against the module and once against the model."""

import pytest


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


@pytest.fixture
def simulate(backend):
    return backend.simulator


@pytest.fixture
def percentage(backend):
    return backend.percentage


@pytest.fixture
def search(backend):
    return backend.optimal_base_unit
