"""The exact odds agree with sessions played by the module's simulator.

Each parameter set plays 200000 sessions through Quadshift_Simulator (twenty
Quadshift_Percentage calls of 10000 each, which call it by name) from a fixed
seed; the share that reached the goal must lie within four standard errors
of the exact probability.
"""

import math
import random

import pytest

import Quadshift
import Quadshift_odds

SESSIONS_PER_CALL = 10000
CALLS = 20

# base_unit, initial_balance, goal, max_loss: ints, floats and mixes, base
# units from 0.05 to 5, odd cents among them so that stake rounding matters.
PARAMETER_SETS = [
    (0.05, 10, 0.5, 2.5),
    (0.05, 5, 1.1, 4.05),
    (0.07, 20.5, 0.35, 8),
    (0.1, 10, 1, 5),
    (0.1, 100, 2.3, 8.1),
    (0.13, 10.25, 0.7, 18.6),
    (0.2, 20, 1.4, 10),
    (0.25, 50, 3, 20),
    (0.33, 30, 1, 46.5),
    (0.3, 40, 2.1, 24.3),
    (0.45, 100, 5, 40.5),
    (0.5, 50, 3.5, 93),
    (0.75, 60, 6, 30),
    (1, 100, 10, 50),
    (1, 100, 7, 81),
    (1, 100, 5, 186),
    (1, 50, 3, 13),
    (1, 200, 20, 33),
    (1.37, 100, 14, 50),
    (2, 100, 10, 162),
    (2, 300.5, 8, 26),
    (2.22, 100, 20, 100),
    (3, 100, 21, 243),
    (3.7, 150, 9, 99),
    (4, 200, 28, 100),
    (4.5, 500, 31.5, 364.5),
    (4.99, 500, 35, 405),
    (5, 300, 50, 165),
    (5, 1000, 25, 930),
    (1.5, 80.8, 10.5, 60.75),
]


def simulated_successes(args):
    total = 0
    for _ in range(CALLS):
        percentage = Quadshift.Quadshift_Percentage(*args, None, True)
        total += round(percentage * SESSIONS_PER_CALL / 100)
    return total


def test_parameter_sets_cover_the_kinds():
    kinds = {tuple(type(v) for v in args) for args in PARAMETER_SETS}
    assert len(set(PARAMETER_SETS)) >= 30
    assert (int,) * 4 in kinds and (float,) * 4 in kinds
    assert any(k[0] is int and float in k for k in kinds) and any(k[0] is float and int in k for k in kinds)
    units = [args[0] for args in PARAMETER_SETS]
    assert min(units) == 0.05 and max(units) == 5


@pytest.mark.parametrize("args", PARAMETER_SETS, ids=lambda a: "-".join(map(repr, a)))
def test_exact_probability_within_four_standard_errors(args):
    random.seed(hash(args) & 0xFFFFFFFF)
    n = SESSIONS_PER_CALL * CALLS
    p = Quadshift_odds.exact_odds(*args).probability
    mean = simulated_successes(args) / n
    se = math.sqrt(p * (1 - p) / n)
    assert abs(mean - p) <= 4 * se, f"exact {p:.5f}, simulated {mean:.5f}, standard error {se:.5f}"
