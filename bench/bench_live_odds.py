"""Live sessions played on the simulated table beside the live exact odds.

For each set (base unit, start balance, goal, loss limit, and the table's
largest stake per square, or None for a table whose limit never binds) it
plays sessions with Quadshift_Strategy on host/'s SimulatedTable, on its
virtual clock and with its own pacing (one bet per window, betting closing
in a later pass, the result shown as the next window opens), and sets the
share of each outcome and the mean final balance beside
Quadshift_odds.exact_odds(..., live=True, table_limit=...), with the
deviation in standard errors (z). The table's chips make every amount
exactly, so its books must back every session's final balance; a session
that closed with a stake on the layout, or books that disagree, are counted
and fail the run. Exit status 1 when any |z| exceeds 4.

Run after scripts/test (see the README):
    .venv/bin/python bench/bench_live_odds.py [--sessions N] [--quick]
"""

import argparse
import collections
import math
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host")]

import Quadshift  # noqa: E402
import Quadshift_odds  # noqa: E402
import Tablehand  # noqa: E402

OUTCOMES = ("Won", "Lost", "Tied", "Table Limit")
CASINO, TABLE, CURRENCY = "Bench", "Bench Roulette", "USD"
CHIPS = (0.01, 0.05, 0.1, 0.25, 0.5, 1, 5, 25, 100, 500)
NO_LIMIT = 10**6

# (base_unit, initial_balance, goal, max_loss), corner limit
SETS = [
    ((1, 100, 10, 50), None),
    ((0.5, 100, 10, 50), None),
    ((1, 100, 10, 100), None),
    ((0.1, 100, 10, 50), None),
    ((2, 300.5, 8, 200), None),
    ((1, 100, 10, 50), 2.5),
    ((0.1, 100, 10, 50), 0.5),
    ((0.25, 50, 10, 30), 1.3),
    ((0.5, 100, 20, 60), 5.0),
    ((1.37, 100, 14, 50), 5),
    ((0.13, 17.77, 2.33, 8.21), 0.5),
    ((5, 300, 50, 165), 19),
]


def table_for(args, limit, seed):
    corner = NO_LIMIT if limit is None else limit
    casinos = {CASINO: {TABLE: {"limits": (100, 200, 300, corner, 600, 2500, 5000),
                                "base_units": {CURRENCY: (args[0],)}}}}
    probe = Tablehand.SimulatedTable(quiet=True, casinos=casinos, chip_sets={CURRENCY: CHIPS})
    placement = probe.longest_placement(CASINO, TABLE, CURRENCY, args[0], args[2], args[3])
    poll = 0.25
    window = max(15.0, math.ceil(placement + 2 * poll + 1))
    table = Tablehand.setup(seed=seed, quiet=True, casinos=casinos, chip_sets={CURRENCY: CHIPS},
                            window=window, spin_time=10.0, poll=poll, placement=placement)
    # The record and the mail stay in memory; the books are checked at each close.
    table.closes = []

    def save_data(record):
        books = table.committed
        table.closes.append((record[7], record[6], bool(table.layout or table.staked),
                             books is not None and Tablehand.money(record[6]) != books))
        table.balance = None  # the next session brings its own balance

    table.save_data = save_data
    table.send_email = lambda *items, **kwargs: None
    return table


def play(args, limit, sessions, seed):
    table = table_for(args, limit, seed)
    saved = Quadshift.Tablehand, Quadshift.time
    Quadshift.Tablehand, Quadshift.time = Tablehand, table.clock
    try:
        random.seed(seed)
        for _ in range(sessions):
            Quadshift.Quadshift_Strategy(CASINO, TABLE, CURRENCY, *args, None, "p@example.com", 1, False)
    finally:
        Quadshift.Tablehand, Quadshift.time = saved
    return table


def agreement(args, limit, sessions, seed):
    exact = Quadshift_odds.exact_odds(*args, live=True, table_limit=limit)
    table = play(args, limit, sessions, seed)
    closes = table.closes
    assert len(closes) == sessions
    counts = collections.Counter(outcome for outcome, *_ in closes)
    rows = []
    for name in OUTCOMES:
        p = exact.outcomes[name]
        rows.append((name, p, counts[name] / sessions, math.sqrt(p * (1 - p) / sessions)))
    finals = [balance for _, balance, *_ in closes]
    rows.append(("final", exact.expected_final_balance, statistics.fmean(finals),
                 statistics.pstdev(finals) / math.sqrt(sessions)))
    unread = sum(1 for c in closes if c[2])
    disagree = sum(1 for c in closes if c[3]) + len(table.mismatches)
    return rows, unread, disagree, len(table.spins)


def z_of(p, observed, se):
    if se > 0:
        return (observed - p) / se
    return 0.0 if observed == p else math.inf


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sessions", type=int, default=20000, help="sessions per set (default 20000)")
    parser.add_argument("--quick", action="store_true", help="2000 sessions per set")
    opts = parser.parse_args()
    sessions = 2000 if opts.quick else opts.sessions

    print(f"live sessions on the simulated table, {sessions} per set, beside exact_odds(..., live=True); "
          "each figure exact / played (z)")
    worst, problems = 0.0, 0
    started = time.perf_counter()
    for args, limit in SETS:
        rows, unread, disagree, spins = agreement(args, limit, sessions, hash((args, limit or 0)) & 0xFFFFFFFF)
        cells = []
        for name, p, observed, se in rows:
            z = z_of(p, observed, se)
            worst = max(worst, abs(z))
            digits = 2 if name == "final" else 4
            cells.append(f"{name} {p:.{digits}f}/{observed:.{digits}f} ({z:+.1f})")
        problems += unread + disagree
        flags = f", {unread} closed with a stake on the layout, {disagree} books disagree" if unread or disagree else ""
        print(f"{args!r:27} limit {limit!r:5}: " + ", ".join(cells) + f"; {spins / sessions:.1f} spins{flags}")
    print(f"largest deviation: {worst:.2f} standard errors over {len(SETS)} sets "
          f"({time.perf_counter() - started:.0f} s)")
    print(f"sessions closed with a stake on the layout or books that disagree: {problems}")
    return 0 if worst <= 4 and problems == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
