"""Shared data of the differential runs: the argument grid, the arguments
that must leave the native range, and the common settings of the long sweep."""

from decimal import Decimal
from fractions import Fraction

NAN = float("nan")


class Real(float):
    """A float subclass: behaves as a float, but only the generic path takes it."""


class Whole(int):
    """An int subclass, likewise."""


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

# Arguments that must leave the native range: big ints and floats, ints
# beyond 64 bits.
BEYOND = [
    (10**11, 10**12, 10**11, 10**12),
    (1, 2**70, 10, 50),
    (1.5e11, 1e12, 1e11, 1e12),
    (2**36, 2**36, 2**36, 2**36),
]

# Common settings, cycled through by the long sweep of seeds.
SETTINGS = [(bu, 100, goal, ml) for bu in (0.1, 0.5, 1, 2.5) for goal in (5, 20) for ml in (10, 60)]
