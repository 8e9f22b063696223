"""Live sessions played on the simulated table beside the live exact odds.

For each set (base unit, start balance, goal, loss limit, and the table's
largest stake per square, or None for a table whose limit never binds) it
plays sessions with Quadshift_Strategy on host/'s SimulatedTable (as set up by
tests/live_sessions.py, which the agreement tests share), on its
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
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import Quadshift  # noqa: E402
import Quadshift_odds  # noqa: E402
from live_sessions import agreement, deviation, play, seed_of, simulated_table  # noqa: E402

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


def played(args, limit, sessions, seed):
    exact = Quadshift_odds.exact_odds(*args, live=True, table_limit=limit)
    table = simulated_table(args, limit, seed)
    closes = play(Quadshift, table, args, sessions, seed)
    assert len(closes) == sessions
    unread = sum(close.unread for close in closes)
    disagree = sum(close.disagree for close in closes) + len(table.mismatches)
    return agreement(exact, closes), unread, disagree, len(table.spins)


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
        rows, unread, disagree, spins = played(args, limit, sessions, seed_of(args, limit))
        cells = []
        for name, p, observed, se in rows:
            z = deviation(p, observed, se)
            worst = max(worst, abs(z))
            digits = 2 if name == "final balance" else 4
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
