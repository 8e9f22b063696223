"""Quadshift_Simulator: edge cases, errors, and differential runs against the model."""

import random
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

import Quadshift
import model

NAN = float("nan")


class Real(float):
    """A float subclass: behaves as a float, but only the generic path takes it."""


class Whole(int):
    """An int subclass, likewise."""


@pytest.fixture(params=["native", "model"])
def simulate(request, qs):
    if request.param == "native":
        return qs.Quadshift_Simulator
    return lambda *args: model.simulator(*args, ns=qs)


def run(fn, seed, args):
    """The verdict or the exception (type and message), and the generator state after."""
    random.seed(seed)
    try:
        res = ("ok", fn(*args))
    except Exception as exc:
        res = ("raise", type(exc), str(exc))
    return res, random.getstate()


# Base units, balances, goals and limits: ints, floats and mixtures; goals at
# or below 0; limits below the first stake; negative amounts; NaN and other
# number types that the generic path must handle like the interpreter.
GRID = [
    (0.05, 100, 10, 50),
    (0.1, 100, 10, 50),
    (0.125, 50, 5, 20),
    (1, 100, 10, 50),
    (1, 100, 1, 100),
    (2.5, 1000, 100, 500),
    (2.5, 100, 25, 100),
    (1, 100.5, 10.25, 49.999),
    (0.1, 100, 10.0, 50),
    (1.0, 100, 10, 50),
    (2, 55.555, 7.777, 33.333),
    (0.01, 20, 0.5, 2),
    (0.3, 30, 3, 30),
    (1, 100, 0, 50),
    (1, 100, -5, 50),
    (1, 100, 0.004, 50),
    (1, 100, 10, 1.99),
    (0.125, 100, 10, 0.24),
    (1, 100, 10, -1),
    (1, -50, 10, 100),
    (-1, 100, 10, 50),
    (-0.5, 20, 3, 5),
    (1, 100, NAN, 50),
    (1, 100, 10, NAN),
    (NAN, 100, 10, 50),
    (1, NAN, 10, 50),
    (True, 100, 10, 50),
    (Real(0.1), 100, 10, 50),
    (Real(0.05), Real(100), 10, 50),
    (Whole(1), 100, 10, 50),
    (2.5, Whole(100), Real(25), Whole(100)),
    (Fraction(1, 8), 50, 5, 20),
    (1, Fraction(201, 2), 10, 50),
    (Decimal("0.5"), Decimal("100"), Decimal("10"), Decimal("50")),
    (0, 100, 10, 50),
    (0.0, 100, 10, 50),
    (0.0001, 100, 10, 50),
    (-0.0001, 100, 10, 50),
    (0.001, 5, 0.5, 1),
    (1, 100, 10, 100000),
    (float("inf"), 100, 10, 50),
    ("1", 100, 10, 50),
    (1, "100", 10, 50),
    (1, 100, None, 50),
]


@pytest.mark.parametrize("args", GRID, ids=repr)
def test_matches_model_over_seeds(args):
    seeds = range(120) if not isinstance(args[0], Decimal) else range(20)
    for seed in seeds:
        native = run(Quadshift.Quadshift_Simulator, seed, args)
        ref = run(model.simulator, seed, args)
        assert native[0] == ref[0], f"seed {seed}"
        if native[0][0] == "ok":
            assert type(native[0][1]) is type(ref[0][1])
        assert native[1] == ref[1], f"generator state differs after seed {seed}"


def test_matches_model_over_many_seeds_on_a_grid():
    # A wider sweep of common settings: 3000 seeded sessions.
    settings = [(bu, 100, goal, ml) for bu in (0.1, 0.5, 1, 2.5) for goal in (5, 20) for ml in (10, 60)]
    verdicts = set()
    for i in range(3000):
        args = settings[i % len(settings)]
        native = run(Quadshift.Quadshift_Simulator, 10_000 + i, args)
        ref = run(model.simulator, 10_000 + i, args)
        assert native == ref, (args, 10_000 + i)
        verdicts.add(native[0])
    assert verdicts == {("ok", "yes"), ("ok", "no")}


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
    qs.random = model.RecordingRandom(spins=[1])
    assert simulate(1, 100, 1, 100) == "yes"  # 98 + 9 = 107
    assert qs.random.spins() == 1


def test_failed_affordability_spins_no_more(qs, simulate):
    # Lost at 2 and 3 (95); level 4's 8 does not fit a limit of 88.
    qs.random = model.RecordingRandom(spins=[0, 0])
    assert simulate(1, 100, 50, 12) == "no"
    assert qs.random.log[-1] == ("randint", 0, 36)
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
    qs.random = model.RecordingRandom(spins=[0] * 5)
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
    qs.random = model.RecordingRandom(spins=[0] * 5)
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
    qs.random = model.RecordingRandom(spins=[0] * 6 + [1])
    assert qs.Quadshift_Simulator(Fraction(1), Fraction(1000), Fraction(2), Fraction(1000)) == "yes"
    assert seen == [2, 3, 4, 5, 6, 5, 5]


def test_missing_random_is_a_name_error(qs, simulate):
    del qs.random
    with pytest.raises(NameError, match="^name 'random' is not defined$"):
        simulate(1, 100, 10, 50)


def test_error_in_a_spin_propagates_unchanged(qs, simulate):
    class Boom(Exception):
        pass

    class Raising(model.RecordingRandom):
        def randint(self, a, b):
            raise Boom("table on fire")

    qs.random = Raising()
    with pytest.raises(Boom, match="table on fire"):
        simulate(1, 100, 10, 50)


def test_references_are_not_leaked():
    args = [Fraction(1, 2), Fraction(100), Fraction(10), Fraction(50)]
    before = [sys.getrefcount(a) for a in args]
    for seed in range(20):
        random.seed(seed)
        Quadshift.Quadshift_Simulator(*args)
    bad = [Fraction(1, 10000), Fraction(100), Fraction(10), Fraction(50)]
    bad_before = [sys.getrefcount(a) for a in bad]
    with pytest.raises(ValueError):
        Quadshift.Quadshift_Simulator(*bad)
    assert [sys.getrefcount(a) for a in args] == before
    assert [sys.getrefcount(a) for a in bad] == bad_before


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
            qs.random = model.RecordingRandom()
            random.seed(seed)
            verdict = fn(*args)
            logs.append((verdict, qs.random.log, random.getstate()))
        assert logs[0] == logs[1], f"seed {seed}"
        log = logs[0][1]
        assert log[:6] == [("choice", t) for t in model.SQUARES]
        kind, population, k = log[6]
        assert kind == "sample" and k == 6 and all(sq in t for sq, t in zip(population, model.SQUARES))
