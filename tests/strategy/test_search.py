"""Quadshift_Optimal_Base_Unit with a host double and a rebound estimate."""

import random

import pytest

import model
from host_answers import note_text

LINE = "Please wait while calculating the optimal base unit ...\n"


class Host:
    """Stands in for Tablehand: get_base_units returns what it was given."""

    def __init__(self, base_units):
        self.base_units = base_units
        self.calls = []

    def get_base_units(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.base_units


class Estimates:
    """Stands in for Quadshift_Percentage: a fixed estimate per candidate."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.table[args[0]]


def bind(qs, base_units, estimates):
    qs.Tablehand = Host(base_units)
    qs.Quadshift_Percentage = Estimates(estimates)
    return qs.Tablehand, qs.Quadshift_Percentage


@pytest.mark.parametrize(
    "candidates, estimates, pick, best",
    [
        ([0.1, 0.2, 0.5], {0.1: 30.0, 0.2: 40.0, 0.5: 40.0}, 1, 40.0),  # first best on a tie
        ([0.1, 0.2, 0.5], {0.1: 0.0, 0.2: 40.0, 0.5: 40.0}, 1, 40.0),
        ([0.1, 0.2, 0.5], {0.1: 55.5, 0.2: 40.0, 0.5: 60.25}, 2, 60.25),
        ([0.1, 0.2, 0.5], {0.1: 0.0, 0.2: 0.0, 0.5: 0.0}, 0, 0.0),
        ([2.5], {2.5: 0.0}, 0, 0.0),  # one candidate wins whatever its estimate
        ((1, 2), {1: 10.0, 2: 20.0}, 1, 20.0),  # a tuple from the host
    ],
)
def test_picks_first_best_candidate(qs, search, capsys, candidates, estimates, pick, best):
    host, est = bind(qs, candidates, estimates)
    chosen, pct = search("casino", "table", "EUR", 100, 10, 50, "user")
    assert chosen is candidates[pick] and pct == best
    assert host.calls == [(("casino", "table", "EUR"), {})]
    assert [c[0] for c in est.calls] == [(bu, 100, 10, 50, "user", True) for bu in candidates]
    assert all(kw == {} and args[5] is True for args, kw in est.calls)
    assert capsys.readouterr().out == LINE


def test_result_is_a_new_tuple_with_the_hosts_object(qs, search):
    unit = 0.25
    host, _ = bind(qs, [unit], {unit: 12.5})
    res = search("c", "t", "u", 100, 10, 50, None)
    assert type(res) is tuple and len(res) == 2 and res[0] is host.base_units[0]


@pytest.mark.parametrize(
    "candidate, eligible",
    [
        (10, True),  # equal to goal
        (50, False),  # above goal
        (0.5, True),
        (10.01, False),
        (0.0001, False),  # every stake rounds to 0: would never end
        (0, False),
        (-1, True),  # negative stakes move the balance, so it is simulated
    ],
)
def test_eligibility(qs, search, candidate, eligible):
    _, est = bind(qs, [candidate], {candidate: 7.0})
    chosen, pct = search("c", "t", "u", 100, 10, 50, None)
    assert chosen is candidate
    assert pct == (7.0 if eligible else 0.0)
    assert len(est.calls) == (1 if eligible else 0)


@pytest.mark.parametrize("which", ["goal", "initial_balance", "max_loss"])
def test_candidate_equal_to_each_amount_is_eligible(qs, search, which):
    amounts = {"initial_balance": 100, "goal": 100, "max_loss": 100}
    amounts[which] = 5
    _, est = bind(qs, [5, 6], {5: 1.0, 6: 2.0})
    chosen, pct = search("c", "t", "u", amounts["initial_balance"], amounts["goal"], amounts["max_loss"], None)
    assert (chosen, pct) == (5, 1.0)
    assert len(est.calls) == 1  # 6 exceeds the amount at 5


def test_no_eligible_candidate_gives_first_with_zero(qs, search):
    first = 500.0
    _, est = bind(qs, [first, 200, 300], {})
    chosen, pct = search("c", "t", "u", 100, 10, 50, None)
    assert chosen is first and pct == 0.0 and type(pct) is float
    assert est.calls == []


def noted(caught, base_units):
    """The interpreter's own message, and one note naming the host's answer."""
    assert caught.value.__notes__ == [note_text("Tablehand.get_base_units", ("c", "t", "u"), base_units)]
    return str(caught.value)


def test_empty_list_raises_after_progress_line(qs, search, capsys):
    bind(qs, [], {})
    with pytest.raises(ValueError) as caught:
        search("c", "t", "u", 100, 10, 50, None)
    assert noted(caught, []) == "max() iterable argument is empty"
    assert capsys.readouterr().out == LINE


def test_generator_is_consumed_then_not_subscriptable(qs, search):
    host, est = bind(qs, (bu for bu in [0.1, 0.2]), {0.1: 1.0, 0.2: 2.0})
    with pytest.raises(TypeError) as caught:
        search("c", "t", "u", 100, 10, 50, None)
    assert noted(caught, host.base_units) == "'generator' object is not subscriptable"
    assert len(est.calls) == 2


def test_uncomparable_candidate_fails_at_its_pass(qs, search):
    _, est = bind(qs, [0.1, "big", 0.2], {0.1: 1.0, 0.2: 2.0})
    with pytest.raises(TypeError) as caught:
        search("c", "t", "u", 100, 10, 50, None)
    assert noted(caught, [0.1, "big", 0.2]) == "'<=' not supported between instances of 'str' and 'int'"
    assert len(est.calls) == 1


def test_candidates_occurring_twice_are_estimated_twice(qs, search):
    _, est = bind(qs, [0.5, 0.5], {0.5: 3.0})
    assert search("c", "t", "u", 100, 10, 50, None) == (0.5, 3.0)
    assert len(est.calls) == 2


@pytest.mark.parametrize("name", ["Tablehand", "Quadshift_Percentage"])
def test_missing_name_is_a_name_error(qs, search, name):
    bind(qs, [0.5], {0.5: 3.0})
    delattr(qs, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        search("c", "t", "u", 100, 10, 50, None)


def test_host_and_estimate_errors_propagate(qs, search):
    class HostDown(Exception):
        pass

    class Down:
        def get_base_units(self, *args):
            raise HostDown("no table")

    qs.Tablehand = Down()
    with pytest.raises(HostDown, match="no table"):
        search("c", "t", "u", 100, 10, 50, None)

    def failing(*args):
        raise ArithmeticError("estimate failed")

    qs.Tablehand = Host([0.5])
    qs.Quadshift_Percentage = failing
    with pytest.raises(ArithmeticError, match="estimate failed"):
        search("c", "t", "u", 100, 10, 50, None)


def test_real_estimates_match_model(qs):
    # The real percentage (generic path) and the real simulator, against the
    # model's, from one seed: large base units keep the sessions short.
    qs.Tablehand = Host([5, 2.5, 0.0001, 1000])
    random.seed(21)
    native = qs.Quadshift_Optimal_Base_Unit("c", "t", "u", 100, 10, 20, "user")
    state = random.getstate()

    class Ns:
        Tablehand = qs.Tablehand
        Quadshift_Percentage = staticmethod(model.percentage)

    random.seed(21)
    ref = model.optimal_base_unit("c", "t", "u", 100, 10, 20, "user", ns=Ns)
    assert native == ref and native[0] in (5, 2.5)
    assert random.getstate() == state


def test_captured_max_ignores_later_builtins(qs, monkeypatch):
    import builtins

    def no_max(*args):
        raise AssertionError("the builtin captured at load must be used")

    bind(qs, [0.1, 0.2], {0.1: 1.0, 0.2: 2.0})
    monkeypatch.setattr(builtins, "max", no_max)
    assert qs.Quadshift_Optimal_Base_Unit("c", "t", "u", 100, 10, 50, None) == (0.2, 2.0)
