"""The exact distribution and the searches, timed against exact_odds in one
run, its memory per state, and its agreement with sessions played.

  speed:      exact_distribution / exact_odds on the same set (goal: at most 3)
              and loss_limit_for, goal_for / one exact_odds call (goal: at most 30)
  memory:     peak resident memory of exact_distribution per checkpoint balance,
              on chains of growing size (goal: linear in the states)
  return:     with --interrupt, the time a calculation on a chain of about a
              million states takes to return once stopped in each phase, as a
              signal handler that raised stops it (goal: a few ms at most)
  agreement:  with --agreement [N], the distribution against N sessions a set
              (200000 unless given) played by the simulator and by live play on
              the paced table, each final-balance bin and quantile in standard
              errors

    .venv/bin/python bench/bench_distribution.py [--interrupt] [--agreement [N]]
"""

import argparse
import math
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for path in (ROOT / "host", ROOT / "tests", ROOT / "tests" / "odds"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import Quadshift_odds  # noqa: E402

SPEED_SETS = [
    ((0.1, 100, 10, 50), {}),
    ((1, 100, 10, 50), {}),
    ((0.5, 100, 10.5, 50), {}),
    ((0.25, 50, 10, 30), {"live": True}),
    ((1, 100, 10, 50), {"live": True, "table_limit": 2.5}),
    ((0.05, 20, 2.5, 10), {}),
    ((0.05, 1000, 100, 500), {}),
    ((0.05, 1000, 100, 500), {"live": True}),
    ((0.13, 1000, 250, 900), {"live": True}),
]
# Each search is set against one exact_odds call on its own answer.
SEARCH_SETS = [
    ("loss_limit_for", (0.1, 100, 10, 0.5), {}),
    ("loss_limit_for", (1, 100, 10, 0.6), {}),
    ("loss_limit_for", (0.25, 50, 10, 0.6), {"live": True}),
    ("loss_limit_for", (1, 100, 10, 0.4), {"live": True, "table_limit": 2.5}),
    ("goal_for", (0.1, 100, 50, 0.7), {}),
    ("goal_for", (1, 100, 50, 0.5), {}),
    ("goal_for", (0.25, 50, 30, 0.6), {"live": True}),
]
MEMORY_SIZES = [(0.13, 250, 60, 200), (0.13, 500, 120, 400), (0.13, 1000, 250, 900), (0.13, 2000, 500, 1800)]


def paired(fa, fb, budget=1.0):
    """The best time of each of two calls and the median ratio b / a of
    their batches, timed in turn for about `budget` seconds: this machine's
    pace drifts by tens of percent from second to second, and two calls
    timed one after the other would each see a different machine."""
    def once(fn):
        t = time.perf_counter()
        fn()
        return time.perf_counter() - t

    def batch(fn, calls):
        t = time.perf_counter()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - t) / calls

    ta, tb = once(fa), once(fb)
    calls_a, calls_b = max(1, int(0.01 / max(ta, 1e-7))), max(1, int(0.01 / max(tb, 1e-7)))
    rounds = max(5, int(budget / (calls_a * ta + calls_b * tb)))
    best_a = best_b = math.inf
    ratios = []
    for _ in range(rounds):
        a, b = batch(fa, calls_a), batch(fb, calls_b)
        best_a, best_b = min(best_a, a), min(best_b, b)
        ratios.append(b / a)
    return best_a, best_b, statistics.median(ratios)


def speed():
    print("exact_distribution against exact_odds, the same set (best of batches timed in turn; "
          "the median of the batches' ratios beside):")
    worst = 0.0
    for args, kwargs in SPEED_SETS:
        t_odds, t_dist, median = paired(lambda: Quadshift_odds.exact_odds(*args, **kwargs),
                                        lambda: Quadshift_odds.exact_distribution(*args, **kwargs))
        d = Quadshift_odds.exact_distribution(*args, **kwargs)
        ratio = t_dist / t_odds
        worst = max(worst, ratio)
        print(f"  {args!r:26} {kwargs!s:36} odds {t_odds * 1e3:9.3f} ms  distribution {t_dist * 1e3:9.3f} ms  "
              f"ratio {ratio:6.2f} ({median:5.2f})  ({d.states} states, {d.paths} paths, "
              f"{len(d.spins_survival)} spins stepped)")
    print(f"worst ratio: {worst:.2f}  (goal <= 3: {'met' if worst <= 3 else 'NOT met'})")
    print("searches against one exact_odds call:")
    worst = 0.0
    for name, args, kwargs in SEARCH_SETS:
        fn = getattr(Quadshift_odds, name)
        found = fn(*args, **kwargs)
        unit, balance, amount, _ = args
        reference = (unit, balance, amount, found) if name == "loss_limit_for" else (unit, balance, found, amount)
        t_odds, t_search, _ = paired(lambda: Quadshift_odds.exact_odds(*reference, **kwargs),
                                     lambda: fn(*args, **kwargs))
        ratio = t_search / t_odds
        worst = max(worst, ratio)
        print(f"  {name}{args!r:22} {kwargs!s:36} = {found!r:6} {t_search * 1e3:8.3f} ms, exact_odds{reference!r} "
              f"{t_odds * 1e3:7.3f} ms  ratio {ratio:5.1f}")
    print(f"worst ratio: {worst:.1f}  (goal <= 30: {'met' if worst <= 30 else 'NOT met'})")


def memory():
    print("peak resident memory of one exact_distribution call (a fresh interpreter each):")
    # The high-water mark of this process's own memory: ru_maxrss would carry
    # the parent's across the exec.
    code = ("import sys, Quadshift_odds\n"
            "def status(key):\n"
            "    return next(int(line.split()[1]) for line in open('/proc/self/status') if line.startswith(key))\n"
            "base = status('VmRSS:')\n"
            "d = Quadshift_odds.exact_distribution(*map(float, sys.argv[1:5]), live=True, tail=1e-6, max_states=10**7)\n"
            "print(d.states, d.paths, len(d.spins_survival), status('VmHWM:') - base)")
    per_state, per_path = [], []
    for case in MEMORY_SIZES:
        out = subprocess.run([sys.executable, "-c", code, *map(str, case)], capture_output=True, text=True,
                             check=True).stdout.split()
        states, paths, spins, kib = map(int, out)
        per_state.append(kib * 1024 / states)
        per_path.append(kib * 1024 / paths)
        print(f"  {case!r:26} {states:8d} states {paths:9d} paths {spins:5d} spins: {kib / 1024:8.1f} MiB, "
              f"{kib * 1024 / states:7.0f} bytes per state, {kib * 1024 / paths:5.0f} per path")
    # A state's cycle paths grow with its recovery runs, so memory follows
    # the paths, each a few words, all of them freed at the end.
    print(f"from the smallest chain to the largest: {per_state[0]:.0f} -> {per_state[-1]:.0f} bytes per state, "
          f"{per_path[0]:.0f} -> {per_path[-1]:.0f} per path "
          f"(linear in the paths: {'yes' if per_path[-1] <= 1.5 * per_path[0] else 'NO'})")


INTERRUPT_SET = (0.01, 10000, 5000, 5000)  # live: about a million checkpoint balances
PHASES = ["build", "order", "eliminate", "back-substitute", "final balances", "length"]


def interrupt():
    sys.path.insert(0, str(ROOT / "build" / "selftest-test"))
    import _quadshift_selftest as st

    print(f"return after a stop, exact_distribution{INTERRUPT_SET!r} live (stopped at a phase's second poll):")
    for phase in PHASES:
        t = time.perf_counter()
        gaps = st.poll_gaps(*map(float, INTERRUPT_SET), True, 1e-9, phase)
        print(f"  {phase:16} returned in {gaps['return'][1] * 1e3:7.3f} ms  (stopped after {time.perf_counter() - t:6.1f} s)")


def agreement(sessions):
    import Quadshift
    from live_sessions import seed_of
    from test_odds_distribution import (PLAYED_LIVE, PLAYED_SIM, agreement as rows_of, live_sessions,
                                        simulated_sessions)

    saved = dict(Quadshift.__dict__)
    print(f"the distribution against {sessions} sessions a set; each figure exact / played "
          "(deviation in standard errors)")
    worst = 0.0
    sets = [(args, "sim", None) for args in PLAYED_SIM] + [(args, "live", limit) for args, limit in PLAYED_LIVE]
    for args, rules, limit in sets:
        t = time.perf_counter()
        if rules == "sim":
            d = Quadshift_odds.exact_distribution(*args)
            played = simulated_sessions(Quadshift, args, sessions, hash(args) & 0xFFFFFFFF)
        else:
            d = Quadshift_odds.exact_distribution(*args, live=True, table_limit=limit)
            played = live_sessions(Quadshift, args, limit, sessions, seed_of(args, limit))
        Quadshift.__dict__.update(saved)
        cells = []
        for name, p, observed, se in rows_of(d, played):
            z = (observed - p) / se if se > 0 else (0.0 if observed == p else math.inf)
            worst = max(worst, abs(z))
            cells.append(f"{name.replace('quantile: ', '')} {p:.4f}/{observed:.4f} ({z:+.1f})")
        mean = statistics.fmean(n for _, n in played)
        label = f"{args!r} {rules}" + ("" if limit is None else f" limit {limit!r}")
        print(f"{label}: spins {d.expected_spins:.2f}/{mean:.2f}, {time.perf_counter() - t:.0f} s")
        for cell in cells:
            print(f"    {cell}")
    print(f"largest deviation: {worst:.2f} standard errors over {len(sets)} sets")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agreement", nargs="?", type=int, const=200000, default=None, metavar="N",
                        help="also play N sessions a set (200000)")
    parser.add_argument("--interrupt", action="store_true", help="also time the return after a stop in each phase")
    args = parser.parse_args()
    speed()
    memory()
    if args.interrupt:
        interrupt()
    if args.agreement:
        agreement(args.agreement)


if __name__ == "__main__":
    main()
