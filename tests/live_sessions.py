"""Live sessions played through Quadshift_Strategy, set beside the live exact odds.

Two tables to play on: PacedTable, a double that paces its answers as a real
table does at the least cost per call, and simulated_table(), the stand-in
host's SimulatedTable with its chips and books, kept in memory. Each records
one Close per session; play() runs the sessions and agreement() tabulates
them against Quadshift_odds.exact_odds(..., live=True). The agreement tests
and bench/bench_live_odds.py share them, so both judge sessions alike.
"""

import collections
import math
import random
import statistics
import types
from typing import NamedTuple

from odds_model import OUTCOMES

# A clock on which no time passes: the paced table answers every poll at once.
NO_TIME = types.SimpleNamespace(time=lambda: 0.0, sleep=lambda seconds: None)
NO_LIMIT = 10**9  # a corner limit no stake reaches


class Close(NamedTuple):
    """How one session closed, as the table saw it."""

    outcome: str
    balance: float  # the final balance the session saved
    spins: int | None  # results the session read (None: the table does not tell them apart)
    unread: bool  # closed with a stake laid and its result not read
    disagree: bool = False  # the table's books do not back the final balance


def seed_of(args, limit):
    return hash((args, limit or 0)) & 0xFFFFFFFF  # hash(None) varies from run to run


class PacedTable(types.SimpleNamespace):
    """The host operations a live session needs, at the least cost per call,
    paced as a real table paces them: a window grants one bet; betting closes
    in a later pass than the bet's, and the result shows as the next window
    opens, so the session's loop test always meets its stake still on the
    table. Results come from the table's own generator; chips are not
    modelled (an empty combination places nothing, which the session allows).
    save_data records each session's Close and opens a fresh window for the
    next session: a window granted to a session that stopped at its betting
    pass is never inherited by the next one."""

    def __init__(self, seed, corner_limit):
        super().__init__()
        # What the module is given: the table as its Tablehand, a clock on which no time passes.
        self.driven = (self, NO_TIME, ("Northgate", "Table", "USD"))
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
        self.closes.append(Close(record[7], record[6], self._spins, self._staked))
        self._phase, self._granted, self._staked, self._spins = "open", False, False, 0

    def send_email(self, *items, **kwargs):
        pass


def paced_table(seed, limit):
    """A PacedTable whose largest stake per square is limit (None: none binds)."""
    return PacedTable(seed, NO_LIMIT if limit is None else limit)


# The simulated table's game: a table of its own, offering the base unit played.
SIMULATED_GAME = ("Bench", "Bench Roulette", "USD")
CHIPS = (0.01, 0.05, 0.1, 0.25, 0.5, 1, 5, 25, 100, 500)
SIMULATED_NO_LIMIT = 10**6


def simulated_table(args, limit, seed):
    """host/'s SimulatedTable set up for sessions of args, on its virtual clock and its own pacing
    (one bet per window, betting closing in a later pass, the result shown as the next window
    opens), its chips making every amount exactly. The record and the mail stay in memory; the
    books are checked at each close."""
    import Tablehand

    casino, name, currency = SIMULATED_GAME
    corner = SIMULATED_NO_LIMIT if limit is None else limit
    casinos = {casino: {name: {"limits": (100, 200, 300, corner, 600, 2500, 5000),
                               "base_units": {currency: (args[0],)}}}}
    probe = Tablehand.SimulatedTable(quiet=True, casinos=casinos, chip_sets={currency: CHIPS})
    placement = probe.longest_placement(casino, name, currency, args[0], args[2], args[3])
    poll = 0.25
    window = max(15.0, math.ceil(placement + 2 * poll + 1))
    table = Tablehand.setup(seed=seed, quiet=True, casinos=casinos, chip_sets={currency: CHIPS},
                            window=window, spin_time=10.0, poll=poll, placement=placement)
    table.closes = []

    def save_data(record):
        books = table.committed
        table.closes.append(Close(record[7], record[6], None, bool(table.layout or table.staked),
                                  books is not None and Tablehand.money(record[6]) != books))
        table.balance = None  # the next session brings its own balance

    table.save_data = save_data
    table.send_email = lambda *items, **kwargs: None
    # The module plays through the host's own module, which acts on the table just set up.
    table.driven = (Tablehand, table.clock, SIMULATED_GAME)
    return table


def play(qs, table, args, sessions, seed):
    """Plays sessions of args with qs.Quadshift_Strategy on table, from seed; returns the
    closes it recorded. The module's host and clock, and the shared generator's state,
    are as before."""
    host, clock, game = table.driven
    saved = qs.Tablehand, qs.time
    state = random.getstate()
    qs.Tablehand, qs.time = host, clock
    first = len(table.closes)
    try:
        random.seed(seed)
        for _ in range(sessions):
            qs.Quadshift_Strategy(*game, *args, None, "p@example.com", 1, False)
    finally:
        qs.Tablehand, qs.time = saved
        random.setstate(state)
    return table.closes[first:]


def agreement(exact, closes):
    """Rows of (figure, exact, observed, standard error): each outcome's share, the mean final
    balance and, where the table tells them, the mean spins."""
    n = len(closes)
    counts = collections.Counter(close.outcome for close in closes)
    assert set(counts) <= set(OUTCOMES), counts
    rows = []
    for name in OUTCOMES:
        p = exact.outcomes[name]
        rows.append((name, p, counts[name] / n, math.sqrt(p * (1 - p) / n)))
    figures = [("final balance", [c.balance for c in closes], exact.expected_final_balance)]
    if all(c.spins is not None for c in closes):
        figures.append(("spins", [c.spins for c in closes], exact.expected_spins))
    for name, values, expected in figures:
        rows.append((name, expected, statistics.fmean(values), statistics.pstdev(values) / math.sqrt(n)))
    return rows


def deviation(expected, observed, se):
    """observed - expected in standard errors (infinite when a figure without spread differs)."""
    if se > 0:
        return (observed - expected) / se
    return 0.0 if observed == expected else math.inf

