import math
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import Quadshift
import squares_model as model


def same(a, b):
    """Equal in value and type (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


@pytest.mark.parametrize(
    "base_unit, value, expected",
    [
        (1, 9, 12),
        (1, 81, 84),
        (1, 0, 0),
        (1, 186, 188),
        (0.5, 3, 4.0),
        (0.1, 0.9, 1.2),
        (0.1, 0.8, 0.8),
        (0.1, -0.9, -0.8),
        (0.1, 1.2, 1.2),  # three blocks give 1.2000000000000002 before rounding
        (0.01, 0.28, 0.32),  # 0.28 / 0.04 is 7.000000000000001
        (0.125, 1.2, 1.5),
        (0.05, 0.5, 0.6),
        (2, 1.0, 8),  # int ceiling times int block stays int
        (Fraction(1, 2), 3, Fraction(4)),
    ],
)
def test_nearest_multiple_of_4_examples(qs, base_unit, value, expected):
    got = qs.nearest_multiple_of_4(base_unit, value)
    assert same(got, expected)
    assert same(got, model.nearest_multiple_of_4(base_unit, value))


@pytest.mark.parametrize(
    "base_unit, value, exc, message",
    [
        (0, 1, ZeroDivisionError, "division by zero"),
        (0.0, 1, ZeroDivisionError, "float division by zero"),
        (1, float("nan"), ValueError, "cannot convert float NaN to integer"),
        (1, float("inf"), OverflowError, "cannot convert float infinity to integer"),
        ("a", 1, TypeError, "unsupported operand type(s) for /: 'int' and 'str'"),
        (1, "a", TypeError, "unsupported operand type(s) for /: 'str' and 'int'"),
    ],
)
def test_nearest_multiple_of_4_errors(qs, base_unit, value, exc, message):
    with pytest.raises(exc) as info:
        qs.nearest_multiple_of_4(base_unit, value)
    assert str(info.value) == message


FULL = [1, 2, 4, 5, 8, 9, 11, 12, 13, 14, 16, 17, 20, 21, 23, 24, 25, 26, 28, 29, 32, 33, 35, 36]


@pytest.mark.parametrize(
    "squares, level, expected",
    [
        ([1, 8, 13, 20, 25, 32], 2, [1, 2, 4, 5, 8, 9, 11, 12]),
        ([1, 8, 13, 20, 25, 32], 6, FULL),
        ([32, 1, 20, 7, 26, 14], 3, [32, 33, 35, 36, 1, 2, 4, 5, 20, 21, 23, 24]),
        ((1, 8, 13, 20, 25, 32), 2.0, [1, 2, 4, 5, 8, 9, 11, 12]),
        ([1, 8, 13, 20, 25, 32], True, None),  # True == 1, not a level
        ([1, 8, 13, 20, 25, 32], 1, None),
        ([1, 8, 13, 20, 25, 32], 7, None),
        ([1, 8, 13, 20, 25, 32], "2", None),
        ({0: 1, 1: 8, 2: 13, 3: 20, 4: 25, 5: 32}, 2, [1, 2, 4, 5, 8, 9, 11, 12]),
    ],
)
def test_winning_results_examples(qs, squares, level, expected):
    got = qs.winning_results(squares, level)
    assert got == expected
    assert got == model.winning_results(squares, level)


def test_winning_results_lists_are_new(qs):
    squares = [1, 8, 13, 20, 25, 32]
    a = qs.winning_results(squares, 4)
    b = qs.winning_results(squares, 4)
    assert a == b and a is not b
    a.append(99)
    assert qs.winning_results(squares, 4) == b
    assert squares == [1, 8, 13, 20, 25, 32]


@pytest.mark.parametrize("level", [1, 2, 6, None])
def test_winning_results_short_sequence_fails_at_every_level(qs, level):
    with pytest.raises(IndexError, match="list index out of range"):
        qs.winning_results([1, 8, 13, 20, 25], level)


@pytest.mark.parametrize(
    "squares, level, exc",
    [
        (["a", 8, 13, 20, 25, 32], 2, TypeError),
        ([1, 8, 13, 20, 25, 32], [2], TypeError),  # unhashable level
        (5, 2, TypeError),
    ],
)
def test_winning_results_errors(qs, squares, level, exc):
    with pytest.raises(exc) as native:
        qs.winning_results(squares, level)
    with pytest.raises(exc) as reference:
        model.winning_results(squares, level)
    assert str(native.value) == str(reference.value)


def test_winning_results_level_equality_goes_through_eq(qs):
    seen = []

    class Level:
        def __hash__(self):
            return hash(3)

        def __eq__(self, other):
            seen.append(other)
            return other == 3

    assert qs.winning_results([1, 8, 13, 20, 25, 32], Level()) == [1, 2, 4, 5, 8, 9, 11, 12, 13, 14, 16, 17]
    assert seen == [3]


numbers = st.one_of(
    st.integers(min_value=-10**6, max_value=10**6),
    st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, allow_infinity=False),
)
units = st.one_of(
    st.integers(min_value=1, max_value=1000),
    st.floats(min_value=0.001, max_value=1000),
    st.sampled_from([0.01, 0.05, 0.1, 0.125, 0.2, 0.25, 0.5, 1.0, 2.5]),
)


@given(base_unit=units, value=numbers)
def test_nearest_multiple_of_4_matches_model(base_unit, value):
    assert same(Quadshift.nearest_multiple_of_4(base_unit, value), model.nearest_multiple_of_4(base_unit, value))


@given(
    squares=st.lists(st.one_of(st.integers(-100, 100), st.floats(-100, 100)), min_size=6, max_size=8),
    level=st.one_of(st.integers(0, 8), st.floats(0, 8), st.booleans()),
)
def test_winning_results_matches_model(squares, level):
    assert Quadshift.winning_results(squares, level) == model.winning_results(squares, level)
