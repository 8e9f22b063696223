"""Quadshift_Simulator: edge cases, errors, and differential runs against the model."""

import random
from decimal import Decimal
from fractions import Fraction

import pytest

import Quadshift
import model
from differential import sides
from grid import BEYOND, GRID, NAN, SETTINGS
from host_doubles import RecordingRandom


def simulator_sides(qs, args, seed):
    return sides(seed, lambda: qs.Quadshift_Simulator(*args), generic=qs, model=lambda: model.simulator(*args))


@pytest.mark.parametrize("args", GRID + BEYOND, ids=repr)
def test_native_generic_and_model_agree_over_seeds(qs, args):
    for seed in range(120) if not isinstance(args[0], Decimal) else range(20):
        runs = simulator_sides(qs, args, seed)
        assert runs["native"] == runs["model"], f"seed {seed}: module and model"
        assert runs["generic"] == runs["model"], f"seed {seed}: generic path and model"


def test_native_generic_and_model_agree_over_many_seeds(qs):
    # A wider sweep of common settings: 3000 seeded sessions.
    verdicts = set()
    for i in range(3000):
        args = SETTINGS[i % len(SETTINGS)]
        runs = simulator_sides(qs, args, 10_000 + i)
        assert runs["native"] == runs["generic"] == runs["model"], (args, 10_000 + i)
        verdicts.add(runs["native"][0])
    assert verdicts == {("returned", ("str", "'yes'")), ("returned", ("str", "'no'"))}


@pytest.mark.parametrize(
    "args, verdict",
    [
        ((1, 100, 0, 50), "yes"),
        ((1, 100, -3, 50), "yes"),
        ((1, 100, 0.004, 50), "yes"),  # goal rounds to 0.0
        ((1, 100, 10, 1), "no"),  # max_loss below round(2 * base_unit, 2)
        ((0.125, 100, 10, 0.24), "no"),  # first stake round(0.25, 2)
        ((1, 100, NAN, 50), None),  # affordable first stake, NaN goal
        ((NAN, 100, 10, 50), None),
        ((0, 100, 0, 50), "yes"),
        ((0.0001, 100, 10, -1), "no"),  # no first spin, so no ValueError
    ],
)
def test_ends_without_a_spin(simulate, args, verdict):
    random.seed(5)
    before = random.getstate()
    assert simulate(*args) == verdict
    assert random.getstate() == before


def test_first_spin_win_reaches_goal(qs, simulate):
    qs.random = RecordingRandom(spins=[1])
    assert simulate(1, 100, 1, 100) == "yes"  # 98 + 9 = 107
    assert qs.random.spins() == 1


def test_failed_affordability_spins_no_more(qs, simulate):
    # Lost at 2 and 3 (95); level 4's 8 does not fit a limit of 88.
    qs.random = RecordingRandom(spins=[0, 0])
    assert simulate(1, 100, 50, 12) == "no"
    assert qs.random.log[-1] == ("random.randint", 0, 36, 0)
    assert qs.random.spins() == 2


@pytest.mark.parametrize("base_unit", [0.0001, 0.0001041, -0.0001, Fraction(1, 10000)])
def test_base_unit_whose_stakes_all_round_to_zero_is_refused(simulate, base_unit):
    random.seed(3)
    before = random.getstate()
    with pytest.raises(ValueError) as info:
        simulate(base_unit, 100, 10, 50)
    assert str(info.value) == f"base unit {base_unit!r} is too small: every stake rounds to 0"
    assert random.getstate() == before  # refused before the first draw


def test_base_unit_just_above_the_vanishing_bound_plays(simulate):
    # round(48 * 0.000105, 2) is 0.01: the top stake moves the balance.
    random.seed(11)
    assert simulate(0.000105, 1, 0.5, 0.01) in ("yes", "no")


@pytest.mark.parametrize("base_unit, message", [(0, "division by zero"), (0.0, "float division by zero")])
def test_zero_base_unit_fails_at_first_recovery(qs, simulate, base_unit, message):
    qs.random = RecordingRandom(spins=[0] * 5)
    with pytest.raises(ZeroDivisionError, match=f"^{message}$"):
        simulate(base_unit, 100, 10, 50)
    assert qs.random.spins() == 5


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("1", 100, 10, 50), TypeError, "type str doesn't define __round__ method"),
        ((1, None, 10, 50), TypeError, "type NoneType doesn't define __round__ method"),
        ((1, 100, 10, "50"), TypeError, "type str doesn't define __round__ method"),
        ((1, 100, [], 50), TypeError, "type list doesn't define __round__ method"),
    ],
)
def test_non_numbers_raise_at_first_use(simulate, args, exc, message):
    with pytest.raises(exc, match=f"^{message}$"):
        simulate(*args)


def test_decimal_fails_where_the_float_constant_meets_it(qs):
    # 0.25 * Decimal is unsupported: the first recovery stake raises.
    qs.random = RecordingRandom(spins=[0] * 5)
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for \*: 'float' and 'decimal.Decimal'$"):
        qs.Quadshift_Simulator(Decimal(1), Decimal(1000), Decimal(10), Decimal(1000))
    assert qs.random.spins() == 5


def test_fraction_stays_exact_until_the_float_constant(qs):
    seen = []
    winning = qs.winning_results

    def winning_results(permuted_squares, level):
        seen.append(level)
        return winning(permuted_squares, level)

    qs.winning_results = winning_results
    qs.random = RecordingRandom(spins=[0] * 6 + [1])
    assert qs.Quadshift_Simulator(Fraction(1), Fraction(1000), Fraction(2), Fraction(1000)) == "yes"
    assert seen == [2, 3, 4, 5, 6, 5, 5]


def test_missing_random_is_a_name_error(qs, simulate):
    del qs.random
    with pytest.raises(NameError, match="^name 'random' is not defined$"):
        simulate(1, 100, 10, 50)


def test_error_in_a_spin_propagates_unchanged(qs, simulate):
    class Boom(Exception):
        pass

    class Raising(RecordingRandom):
        def randint(self, a, b):
            raise Boom("table on fire")

    qs.random = Raising()
    with pytest.raises(Boom, match="table on fire"):
        simulate(1, 100, 10, 50)


def test_traceback_names_the_function():
    with pytest.raises(TypeError) as info:
        Quadshift.Quadshift_Simulator("x", 1, 1, 1)
    names = [entry.name for entry in info.traceback]
    assert "Quadshift.Quadshift_Simulator" in names


def test_captured_round_ignores_later_builtins(monkeypatch):
    import builtins

    random.seed(4)
    expected = Quadshift.Quadshift_Simulator(0.1, 100, 10, 50)
    state = random.getstate()

    def no_round(*args):
        raise AssertionError("the builtin captured at load must be used")

    monkeypatch.setattr(builtins, "round", no_round)
    random.seed(4)
    assert Quadshift.Quadshift_Simulator(0.1, 100, 10, 50) == expected
    assert random.getstate() == state


@pytest.mark.parametrize("args", [(0.1, 100, 10, 50), (1, 100, 20, 100), (0.125, 30, 3, 10)])
def test_same_calls_into_random_as_model(qs, args):
    # Through a recording stand-in over the shared generator: the same calls
    # with the same arguments, in the same order.
    for seed in range(40):
        logs = []
        for fn in (qs.Quadshift_Simulator, lambda *a: model.simulator(*a, ns=qs)):
            qs.random = RecordingRandom()
            random.seed(seed)
            verdict = fn(*args)
            logs.append((verdict, qs.random.log, random.getstate()))
        assert logs[0] == logs[1], f"seed {seed}"
        log = logs[0][1]
        assert [e[:2] for e in log[:6]] == [("random.choice", t) for t in model.SQUARES]
        kind, population, k, drawn = log[6]
        assert kind == "random.sample" and k == 6 and all(sq in t for sq, t in zip(population, model.SQUARES))
        assert sorted(drawn) == sorted(population)
