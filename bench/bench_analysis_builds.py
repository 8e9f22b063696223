"""Quadshift_Percentage from two or more builds of the Quadshift module, loaded
side by side in one process and timed interleaved (best of several rounds),
each against the first: what a compiler setting or a change of the native
loop gains, with nothing else varying between the runs. Every build must give
the same results and leave the generator in the same state.

Build each variant into a directory of its own, for example
    .venv/bin/cmake -S . -B build/abl-portable -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DPython_EXECUTABLE=$PWD/.venv/bin/python
    .venv/bin/cmake -S . -B build/abl-native -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DCMAKE_CXX_FLAGS=-march=native -DPython_EXECUTABLE=$PWD/.venv/bin/python
    .venv/bin/cmake --build build/abl-portable --target Quadshift  (and the same for abl-native)
then run
    .venv/bin/python bench/bench_analysis_builds.py [--rounds N] [--quick] build/abl-portable build/abl-native
"""

import argparse
import importlib.machinery
import importlib.util
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host")]

from bench_analysis import SEED, SETS  # noqa: E402

MIN_ROUND = 0.3  # seconds each build runs a set in one round, at least once


def load(directory):
    """The Quadshift module built in directory, loaded under its own file;
    two builds' modules share nothing but the interpreter."""
    found = sorted(Path(directory).glob("Quadshift.cpython-*.so"))
    if len(found) != 1:
        sys.exit(f"{directory}: expected one Quadshift module, found {len(found)}")
    loader = importlib.machinery.ExtensionFileLoader("Quadshift", str(found[0]))
    spec = importlib.util.spec_from_file_location("Quadshift", found[0], loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def run(module, args):
    random.seed(SEED)
    t = time.perf_counter()
    res = module.Quadshift_Percentage(*args)
    return time.perf_counter() - t, (res, random.getstate())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="build directories; the first is the reference")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--quick", action="store_true", help="the set b=1 only, 3 rounds")
    opts = parser.parse_args()
    if len(opts.builds) < 2:
        parser.error("two builds at least")
    modules = [load(d) for d in opts.builds]
    rounds = 3 if opts.quick else opts.rounds
    sets = [s for s in SETS if s[0] == "b=1"] if opts.quick else SETS
    names = [Path(d).name for d in opts.builds]
    print(f"Quadshift_Percentage, seed {SEED}, by build: {rounds} interleaved rounds (each build fills"
          f" {MIN_ROUND} s a round), best times in ms; ratio = the first build's time / this one's, from the"
          f" best times overall and as the median of the rounds' own ratios (each round's builds ran"
          f" close together, so a burst of other work moves them alike)")
    print(f"{'set':<7}" + "".join(f"{n + ' ms':>20}" for n in names)
          + "".join(f"{'best, median ' + n:>30}" for n in names[1:]))
    ok = True
    for label, args in sets:
        best = [float("inf")] * len(modules)
        outcomes = [None] * len(modules)
        ratios = [[] for _ in modules]
        for r in range(rounds):
            # The order turns each round, so no build always follows the same one.
            order = list(range(len(modules)))
            order = order[r % len(order):] + order[:r % len(order)]
            this_round = [float("inf")] * len(modules)
            for i in order:
                spent = 0.0
                while spent < MIN_ROUND:
                    dt, outcomes[i] = run(modules[i], args)
                    this_round[i] = min(this_round[i], dt)
                    spent += dt
            for i, t in enumerate(this_round):
                best[i] = min(best[i], t)
                ratios[i].append(this_round[0] / t)
        same = all(o == outcomes[0] for o in outcomes)
        ok &= same
        print(f"{label:<7}" + "".join(f"{b * 1e3:>20.3f}" for b in best)
              + "".join(f"{best[0] / best[i]:>22.3f}{statistics.median(ratios[i]):>8.3f}"
                        for i in range(1, len(modules)))
              + ("" if same else "   RESULTS DIFFER"))
    print("all results and generator states equal" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
