"""Which path the analysis functions take: plain calls play their sessions
natively, and each kind of disqualifier sends them down the generic path.

The results of both paths are compared elsewhere; this is what shows that the
native path is taken at all. It is watched through the self-test module's
count of the sessions it played to their end, since a hook that watched the
calls would itself send them generic.
"""

import contextlib
import random
from fractions import Fraction

import pytest

import _quadshift_selftest as st
from differential import Generic
from rebindings import HOOKS, PERCENTAGE, REBINDINGS, SIMULATOR, RandomCalls


class Candidates:
    """A Tablehand offering the given base units."""

    def __init__(self, base_units):
        self.base_units = base_units

    def get_base_units(self, casino, table, currency):
        return self.base_units


def sessions_played_natively(qs, call):
    """(by the simulator's own entry, by the passes of estimates): the sessions
    that call() played natively to their end. What it returned or raised is
    the business of the differential tests."""
    before = st.native_sessions(qs)
    with contextlib.suppress(Exception):
        call()
    after = st.native_sessions(qs)
    return after[0] - before[0], after[1] - before[1]


# Amounts of each kind the native path takes: ints (bool is one), floats and
# mixtures, with the base units the search is offered for them.
AMOUNTS = {
    "ints": ((1, 100, 10, 50), [5, 2]),
    "bool": ((True, 20, 5, 10), [True, 2]),
    "floats": ((0.5, 100.0, 15.5, 60.25), [0.5, 2.5]),
    "mixed": ((2.5, 100, 10.5, 20), [5, 2.5, 1000]),  # 1000 is over the goal: never estimated
}
PASSES = 10_000
NATIVE = {SIMULATOR: (1, 0), PERCENTAGE: (0, PASSES)}
GENERIC = (0, 0)


def call_of(qs, function, amounts, base_units=None):
    simulate, estimate = qs.Quadshift_Simulator, qs.Quadshift_Percentage
    if function == SIMULATOR:
        return lambda: simulate(*amounts)
    if function == PERCENTAGE:
        return lambda: estimate(*amounts, "u", True)
    qs.Tablehand = Candidates(base_units)
    search = qs.Quadshift_Optimal_Base_Unit
    return lambda: search("c", "t", "u", *amounts[1:], "u")


@pytest.mark.parametrize("kind", AMOUNTS)
@pytest.mark.parametrize("function", [SIMULATOR, PERCENTAGE, "search"])
def test_plain_calls_play_natively(qs, function, kind):
    amounts, base_units = AMOUNTS[kind]
    estimated = sum(1 for b in base_units if b <= amounts[2])
    expected = NATIVE.get(function, (0, estimated * PASSES))
    call = call_of(qs, function, amounts, base_units)
    assert sessions_played_natively(qs, call) == expected
    # Again, from the generator state the first call left.
    assert sessions_played_natively(qs, call) == expected


PLAIN = (1, 100, 10, 50)


@pytest.mark.parametrize("function", [SIMULATOR, PERCENTAGE])
@pytest.mark.parametrize("name", REBINDINGS)
def test_a_rebinding_sends_the_sessions_generic(qs, monkeypatch, name, function):
    case = REBINDINGS[name]
    call = call_of(qs, function, PLAIN)
    assert sessions_played_natively(qs, call) == NATIVE[function]
    case.apply(qs, monkeypatch)
    # The function's own count: with Quadshift_Simulator rebound, the passes of
    # the estimate call the wrapper, whose module simulator counts its own.
    own = 0 if function == SIMULATOR else 1
    natively = sessions_played_natively(qs, call)[own]
    assert natively == (NATIVE[function][own] if function in case.stays_native else 0)


class Unit(float):
    """A float subclass: only the generic path takes it."""


class Count(int):
    """An int subclass: only the generic path takes it."""


@contextlib.contextmanager
def bound(qs, name, value):
    saved = getattr(qs, name)
    setattr(qs, name, value)
    try:
        yield
    finally:
        setattr(qs, name, saved)


@contextlib.contextmanager
def odd_key(d):
    """A key that is not a str in d: reading d could then run its __eq__."""
    d[1] = None
    try:
        yield
    finally:
        del d[1]


# Each changes the arguments or the surroundings of the plain call; None
# where those stay.
DISQUALIFIERS = {
    **{f"{hook} hook": (None, lambda qs, hook=hook: HOOKS[hook](RandomCalls())) for hook in HOOKS},
    "Random subclass bound as random": (None, lambda qs: bound(qs, "random", Generic(1))),
    "non-str key in the namespace": (None, lambda qs: odd_key(vars(qs))),
    "non-str key in random": (None, lambda qs: odd_key(vars(random))),
    "float subclass": ((Unit(1), 100, 10, 50), None),
    "int subclass": ((1, Count(100), 10, 50), None),
    "Fraction": ((1, 100, Fraction(10), 50), None),
    "int beyond 2**52": ((1, 2**53, 10, 50), None),
    "infinite loss limit": ((1, 100, 10, float("inf")), None),
    "NaN goal": ((1, 100, float("nan"), 50), None),
    "zero base unit": ((0, 100, 10, 50), None),
    "dead base unit": ((0.0001, 100, 10, 50), None),
}


@pytest.mark.parametrize("function", [SIMULATOR, PERCENTAGE])
@pytest.mark.parametrize("name", DISQUALIFIERS)
def test_a_disqualifier_sends_the_sessions_generic(qs, name, function):
    amounts, around = DISQUALIFIERS[name]
    assert sessions_played_natively(qs, call_of(qs, function, PLAIN)) == NATIVE[function]
    call = call_of(qs, function, amounts or PLAIN)
    with around(qs) if around else contextlib.nullcontext():
        assert sessions_played_natively(qs, call) == GENERIC
