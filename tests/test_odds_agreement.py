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

import collections
import math
import random
import statistics
import sys
import types
from pathlib import Path

import pytest

if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

import Quadshift
import Quadshift_odds
from odds_model import OUTCOMES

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

class PacedTable(types.SimpleNamespace):
    """The host operations a live session needs, at the least cost per call,
    paced as a real table paces them: a window grants one bet; betting closes
    in a later pass than the bet's, and the result shows as the next window
    opens, so the session's loop test always meets its stake still on the
    table. Results come from the table's own generator; chips are not
    modelled (an empty combination places nothing, which the session allows).
    save_data records each session's outcome, final balance, spins and whether
    its stake was left unread, and opens a fresh window for the next session:
    a window granted to a session that stopped at its betting pass is never
    inherited by the next one."""

    def __init__(self, seed, corner_limit):
        super().__init__()
        self._spin = random.Random(seed).randint
        self._limits = (100, 200, 300, corner_limit, 600, 2500, 5000)
        self._phase = "open"  # open -> closed -> shown -> open ...
        self._granted = False
        self._staked = False  # a stake laid and its result not yet read
        self.closes = []
        self._spins = 0  # results read in the current session

    def max_bets(self, casino, table):
        return self._limits

    def is_light(self, casino, table):
        return False

    def can_I_bet(self, casino, table):
        if self._phase == "shown":
            return True
        if self._phase == "open" and not self._granted:
            self._granted = True
            return True
        return False

    def bet_time_closed(self, casino, table):
        if self._phase == "open":
            if self._granted:
                self._phase = "closed"  # seen closed from the next pass on
            return False
        self._phase = "shown"
        return True

    def result_check(self, casino, table, attempt):
        self._phase, self._granted, self._staked = "open", False, False
        self._spins += 1
        return self._spin(0, 36)

    def find_best_combination(self, casino, table, currency, amount, version):
        self._staked = True  # asked only once a stake has passed its tests
        return {}

    def click_at_repeat(self, casino, table, initial_balance, version):
        pass

    click_at_double = click_at_repeat

    def optimize_bet_placement(self, casino, table, currency, squares, amount, version):
        self._staked = True
        return "Old way"

    def format_time(self, seconds):
        return ""

    def save_data(self, record):
        self.closes.append((record[7], record[6], self._spins, self._staked))
        self._phase, self._granted, self._staked, self._spins = "open", False, False, 0

    def send_email(self, *items, **kwargs):
        pass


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


def seed_of(args, limit):
    return hash((args, limit or 0)) & 0xFFFFFFFF  # hash(None) varies from run to run


def play_live_sessions(args, limit, sessions, seed):
    """Plays live sessions with the module's driver; returns the table."""
    table = PacedTable(seed, 10**9 if limit is None else limit)
    saved = Quadshift.Tablehand, Quadshift.time
    Quadshift.Tablehand = table
    Quadshift.time = types.SimpleNamespace(time=lambda: 0.0, sleep=lambda seconds: None)
    try:
        random.seed(seed)
        for _ in range(sessions):
            Quadshift.Quadshift_Strategy("Northgate", "Table", "USD", *args, None, "p@example.com", 1, False)
    finally:
        Quadshift.Tablehand, Quadshift.time = saved
    return table


def live_agreement(args, limit, sessions, seed):
    """Rows of (figure, exact, observed, standard error) for one set."""
    exact = Quadshift_odds.exact_odds(*args, live=True, table_limit=limit)
    table = play_live_sessions(args, limit, sessions, seed)
    counts = collections.Counter(outcome for outcome, _, _, _ in table.closes)
    assert set(counts) <= set(OUTCOMES) and len(table.closes) == sessions
    assert not any(unread for _, _, _, unread in table.closes), "a session closed with its stake unread"
    rows = []
    for name in OUTCOMES:
        p = exact.outcomes[name]
        rows.append((name, p, counts[name] / sessions, math.sqrt(p * (1 - p) / sessions)))
    for name, index, expected in (("final balance", 1, exact.expected_final_balance),
                                  ("spins", 2, exact.expected_spins)):
        values = [close[index] for close in table.closes]
        rows.append((name, expected, statistics.fmean(values), statistics.pstdev(values) / math.sqrt(sessions)))
    return exact, rows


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
    """Prints the agreement table: python tests/test_odds_agreement.py [sessions]."""
    sessions = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    print(f"live sessions with a table limit, {sessions} per set; each figure exact / played (deviation in "
          "standard errors)")
    worst = 0.0
    for args, limit in LIMITED_SETS + UNLIMITED_SETS:
        exact, rows = live_agreement(args, limit, sessions, seed_of(args, limit))
        cells = []
        for name, p, observed, se in rows:
            z = (observed - p) / se if se > 0 else (0.0 if observed == p else math.inf)
            worst = max(worst, abs(z))
            cells.append(f"{name} {p:.4f}/{observed:.4f} ({z:+.1f})")
        print(f"{args!r:28} limit {limit!r:5}: " + ", ".join(cells))
    print(f"largest deviation: {worst:.2f} standard errors")


if __name__ == "__main__":
    main()
