"""Times Quadshift_Percentage(0.1, 100, 10, 50, "u", True) on the generic path
next to the pure-Python model of tests/model.py, from the same seed, and checks
that both give the same estimate and leave the generator in the same state.

The generic path is forced with a float subclass as base unit, which no native
shortcut accepts; the plain call is timed too, to show what the module picks
for ordinary floats. Run with the built module and host/ on the path:

    PYTHONPATH=<build dir>:host python bench/bench_generic.py [--seed N] [--repeat N]
"""

import argparse
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for sub in ("host", "tests"):
    if str(ROOT / sub) not in sys.path:
        sys.path.insert(0, str(ROOT / sub))

import Quadshift  # noqa: E402
import model  # noqa: E402


class Unit(float):
    """A float that only the generic path takes."""


ARGS = (100, 10, 50, "u", True)


def timed(fn, base_unit, seed):
    random.seed(seed)
    start = time.perf_counter()
    result = fn(base_unit, *ARGS)
    elapsed = time.perf_counter() - start
    return result, random.getstate(), elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each module call; the best is reported")
    opts = parser.parse_args()

    rows = []
    generic = min((timed(Quadshift.Quadshift_Percentage, Unit(0.1), opts.seed) for _ in range(opts.repeat)),
                  key=lambda r: r[2])
    plain = min((timed(Quadshift.Quadshift_Percentage, 0.1, opts.seed) for _ in range(opts.repeat)),
                key=lambda r: r[2])
    ref = timed(model.percentage, 0.1, opts.seed)
    ref_generic = timed(model.percentage, Unit(0.1), opts.seed)

    for name, run, against in [("module, generic path", generic, ref_generic),
                               ("module, plain float", plain, ref)]:
        if run[0] != against[0] or run[1] != against[1]:
            print(f"MISMATCH: {name} gave {run[0]!r}, the model {against[0]!r}"
                  f"{'' if run[1] == against[1] else ' (generator states differ)'}")
            return 1
        rows.append((name, run[0], run[2]))
    rows.append(("pure-Python model", ref[0], ref[2]))

    print(f"Quadshift_Percentage(0.1, 100, 10, 50, 'u', True), seed {opts.seed}, 10000 sessions")
    for name, result, seconds in rows:
        print(f"  {name:<22} {result:>7.2f} %   {seconds:8.3f} s")
    print(f"  model / generic path   {ref_generic[2] / generic[2]:8.2f} x")
    print(f"  model / plain float    {ref[2] / plain[2]:8.2f} x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
