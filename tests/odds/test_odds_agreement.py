"""The exact odds agree with sessions played by the module itself.

Each parameter set plays 200000 sessions through Quadshift_Simulator (twenty
Quadshift_Percentage calls of 10000 each, which call it by name) from a fixed
seed; the share that reached the goal must lie within four standard errors
of the exact probability. Live sessions played by Quadshift_Strategy on a
table double that paces its answers like a real table (betting closes in a
later pass than the bet's), with a table limit and without: the share of each
outcome its close names, the mean final balance and the mean number of
spins, within four standard
errors of the live exact odds.
"""

import math
import random
import sys
from pathlib import Path

import pytest

if __name__ == "__main__":
    _root = Path(__file__).resolve().parents[2]
    sys.path[:0] = [str(_root / "host"), str(_root / "tests")]

import Quadshift
import Quadshift_odds
from live_sessions import agreement, deviation, paced_table, play, seed_of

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


# --- live play with a table limit ----------------------------------------------

# base_unit, initial_balance, goal, max_loss, and the table's largest stake
# per square: limits that bar a level (from 3 x base unit down to below the
# base unit's double), or only recovery stakes beyond 8 base units; ints,
# floats and mixes, with the loss limit also binding in some.
LIMITED_SETS = [
    ((1, 100, 10, 50), 1),
    ((1, 100, 10, 50), 2.5),
    ((1, 100, 10, 186), 8),
    ((1, 100, 5, 186), 10),
    ((1, 100, 20, 60), 2),
    ((0.1, 100, 10, 50), 0.5),
    ((0.1, 100, 10, 50), 0.8),
    ((0.1, 100, 10, 186), 1.5),
    ((0.1, 50, 5, 40), 0.3),
    ((0.05, 20, 2.5, 10), 0.3),
    ((0.05, 10, 1, 15), 0.4),
    ((0.05, 100, 10, 80), 1),
    ((0.25, 50, 10, 30), 1.3),
    ((0.25, 50, 3, 60), 2),
    ((0.13, 17.77, 2.33, 8.21), 0.5),
    ((0.2, 20, 1.4, 10), 0.4),
    ((0.33, 30, 1, 46.5), 2.64),
    ((0.5, 100, 20, 60), 5.0),
    ((0.5, 100, 10, 93), 4),
    ((0.75, 60, 6, 30), 2.9),
    ((1.37, 100, 14, 50), 5),
    ((2, 100, 20, 60), 4),
    ((2, 300.5, 8, 200), 12),
    ((3, 100, 21, 243), 20),
    ((4.5, 500, 31.5, 364.5), 30),
    ((5, 300, 50, 165), 19),
    ((5, 1000, 25, 930), 40),
]


# Without a table limit: sets where a session used to close with its last
# stake on the table most often.
UNLIMITED_SETS = [((1, 100, 10, 50), None), ((0.5, 100, 10, 50), None), ((1, 100, 10, 100), None)]


def live_agreement(args, limit, sessions, seed):
    """The exact odds and the rows of (figure, exact, observed, standard error) for one set."""
    exact = Quadshift_odds.exact_odds(*args, live=True, table_limit=limit)
    closes = play(Quadshift, paced_table(seed, limit), args, sessions, seed)
    assert len(closes) == sessions
    assert not any(close.unread for close in closes), "a session closed with its stake unread"
    return exact, agreement(exact, closes)


def test_limited_sets_bind():
    assert len(LIMITED_SETS) >= 20
    for args, limit in LIMITED_SETS:
        assert Quadshift_odds.exact_odds(*args, live=True, table_limit=limit).outcomes["Table Limit"] > 0.01


@pytest.mark.parametrize("args, limit", LIMITED_SETS + UNLIMITED_SETS, ids=lambda a: repr(a))
def test_live_outcomes_within_four_standard_errors(args, limit):
    _, rows = live_agreement(args, limit, 5000, seed_of(args, limit))
    for name, exact, observed, se in rows:
        assert abs(observed - exact) <= 4 * se, f"{name}: exact {exact:.5f}, played {observed:.5f}, se {se:.5f}"


def main():
    """Prints the agreement table: python tests/odds/test_odds_agreement.py [sessions]."""
    sessions = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    print(f"live sessions with a table limit, {sessions} per set; each figure exact / played (deviation in "
          "standard errors)")
    worst = 0.0
    for args, limit in LIMITED_SETS + UNLIMITED_SETS:
        exact, rows = live_agreement(args, limit, sessions, seed_of(args, limit))
        cells = []
        for name, p, observed, se in rows:
            z = deviation(p, observed, se)
            worst = max(worst, abs(z))
            cells.append(f"{name} {p:.4f}/{observed:.4f} ({z:+.1f})")
        print(f"{args!r:28} limit {limit!r:5}: " + ", ".join(cells))
    print(f"largest deviation: {worst:.2f} standard errors")


if __name__ == "__main__":
    main()
