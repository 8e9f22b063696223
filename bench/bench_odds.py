"""Times the exact odds of (0.1, 100, 10, 50) against one Quadshift_Percentage
call with the same arguments, in one run, and prints the ratio (the goal is at
most 0.1). A few larger cases show how the chain and its cost grow.

    PYTHONPATH=<build dir>:host python bench/bench_odds.py [--repeat N]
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

import Quadshift  # noqa: E402
import Quadshift_odds  # noqa: E402

ARGS = (0.1, 100, 10, 50)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="Quadshift_Percentage calls (default 5)")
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

    print("larger chains:")
    for *case, live in LARGER:
        t = time.perf_counter()
        r = Quadshift_odds.exact_odds(*case, live=live)
        dt = time.perf_counter() - t
        rules = "live" if live else "sim "
        print(f"  {tuple(case)} {rules}: {100 * r.probability:7.3f}%  {r.states:6d} states "
              f"{r.paths:8d} paths  {dt * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
