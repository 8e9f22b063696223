"""Times the exact odds of (0.1, 100, 10, 50) against one Quadshift_Percentage
call with the same arguments, in one run, and prints the ratio (the goal is at
most 0.1). Then the live rules against the simulator rules on the same sets
(the goal is at most 1.5 times, per cycle path followed where live rounding
makes the chain larger), and a few larger cases that show how the chain and
its cost grow. --round-sweep also checks the native round(x, 1) against the
built-in on tens of millions of values (needs the self-test module).

    PYTHONPATH=<build dir>:host python bench/bench_odds.py [--repeat N] [--round-sweep]
"""

import argparse
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT / "host") not in sys.path:
    sys.path.insert(0, str(ROOT / "host"))
# The self-test module is built by scripts/test beside the tree, never installed.
sys.path.append(str(ROOT / "build" / "selftest-test"))

import Quadshift  # noqa: E402
import Quadshift_odds  # noqa: E402

ARGS = (0.1, 100, 10, 50)
# Live against simulator rules: the first sets have the same chain under both.
LIVE_SETS = [
    (0.1, 100, 10, 50),
    (0.125, 20, 2, 12),
    (0.5, 100, 10.5, 50),
    (0.25, 50, 10, 30),
    (0.05, 20, 2.5, 10),
    (0.05, 1000, 100, 500),
]
LARGER = [
    (0.05, 1000, 100, 500, False),
    (0.05, 1000, 100, 500, True),
    (0.01, 500, 50, 250, False),
    (0.13, 1000, 250, 900, True),
]


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def live_against_sim():
    print("live / simulator rules (best of repeated calls):")
    worst = 0.0
    for case in LIVE_SETS:
        calls = 200 if case[1] <= 100 else 5
        sim = Quadshift_odds.exact_odds(*case)
        live = Quadshift_odds.exact_odds(*case, live=True)
        t_sim = best_of(lambda: Quadshift_odds.exact_odds(*case), calls)[0]
        t_live = best_of(lambda: Quadshift_odds.exact_odds(*case, live=True), calls)[0]
        ratio = t_live / t_sim
        per_path = (t_live / live.paths) / (t_sim / sim.paths)
        same = (sim.states, sim.paths) == (live.states, live.paths)
        worst = max(worst, ratio if same else per_path)
        print(f"  {case}: sim {t_sim * 1e3:8.3f} ms ({sim.paths} paths), live {t_live * 1e3:8.3f} ms "
              f"({live.paths} paths)  ratio {ratio:5.2f}, per path {per_path:5.2f}"
              f"{'' if same else '  (live chain differs)'}")
    print(f"worst live/sim ratio (per path where the chains differ): {worst:.2f}  "
          f"(goal <= 1.5: {'met' if worst <= 1.5 else 'NOT met'})")


def round_sweep():
    try:
        import _quadshift_selftest as st
    except ImportError:
        print("round sweep: the self-test module is not built (QUADSHIFT_SELFTEST=ON)")
        return
    # Per digits: every tie near 0, ties towards the end of the native range,
    # values on and between tenths or cents, random magnitudes and bits.
    sweeps = {
        1: [("ties", 0, 2**22, 0), ("ties", 2**47, 10**6, 0), ("ties", 2**48 - 10**6, 10**6, 0),
            ("cents", 24, 10**6, 1), ("cents", 46, 10**6, 2), ("random", 0, 5 * 10**6, 3),
            ("bits", 0, 5 * 10**6, 4)],
        2: [("ties", 0, 2**22, 0), ("ties", 2**45, 10**6, 0), ("ties", 2**46 - 10**6, 10**6, 0),
            ("cents", 24, 10**6, 1), ("cents", 44, 10**6, 2), ("random", 0, 5 * 10**6, 3),
            ("bits", 0, 5 * 10**6, 4)],
    }
    for digits, sweep_fn in ((1, st.round1_sweep), (2, st.round2_sweep)):
        total = bad = 0
        t = time.perf_counter()
        for sweep in sweeps[digits]:
            checked, mismatched, first = sweep_fn(*sweep)
            total += checked
            bad += mismatched
            print(f"  round{digits} {sweep[0]:6s} from {sweep[1]}: {checked:10d} values, {mismatched} mismatches"
                  + (f" (first {first!r})" if mismatched else ""))
        print(f"round(x, {digits}) native against the built-in: {total} values, {bad} mismatches, "
              f"{time.perf_counter() - t:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="Quadshift_Percentage calls (default 5)")
    parser.add_argument("--round-sweep", action="store_true", help="check round(x, 1) and round(x, 2) on tens of millions of values each")
    args = parser.parse_args()

    random.seed(2024)
    r = Quadshift_odds.exact_odds(*ARGS)
    exact_min, exact_med = best_of(lambda: Quadshift_odds.exact_odds(*ARGS), 200)
    estimates = []
    pct_min, pct_med = best_of(lambda: estimates.append(Quadshift.Quadshift_Percentage(*ARGS, None, True)),
                               args.repeat)

    print(f"arguments {ARGS}")
    print(f"exact odds: probability {100 * r.probability:.3f}%, {r.states} states, {r.paths} paths")
    print(f"  time: min {exact_min * 1e3:.3f} ms, median {exact_med * 1e3:.3f} ms (200 calls)")
    print(f"Quadshift_Percentage: {', '.join(f'{e:.2f}%' for e in estimates)}")
    print(f"  time: min {pct_min * 1e3:.1f} ms, median {pct_med * 1e3:.1f} ms ({args.repeat} calls)")
    ratio = exact_med / pct_med
    print(f"ratio exact / Percentage (medians): {ratio:.5f}  (goal <= 0.1: {'met' if ratio <= 0.1 else 'NOT met'})")

    live_against_sim()
    print("larger chains:")
    for *case, live in LARGER:
        t = time.perf_counter()
        r = Quadshift_odds.exact_odds(*case, live=live)
        dt = time.perf_counter() - t
        rules = "live" if live else "sim "
        print(f"  {tuple(case)} {rules}: {100 * r.probability:7.3f}%  {r.states:6d} states "
              f"{r.paths:8d} paths  {dt * 1e3:8.2f} ms")
    if args.round_sweep:
        round_sweep()


if __name__ == "__main__":
    main()
