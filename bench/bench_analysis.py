"""Quadshift_Percentage on the native path, the generic path and the pure-Python
model, from the same seed, in one process; then the native path's time per
Mersenne Twister word against a bare native loop drawing as many words; then
the same 10000 native sessions with each block refill this processor runs
(the fast path takes the first), against the portable one; and the memory
over 1000 repeated calls.

Run from the repository root with the built modules importable, including
the self-test module (built with -DQUADSHIFT_SELFTEST=ON, as scripts/test
does):  python bench/bench_analysis.py [--quick]
"""

import gc
import os
import random
import sys
import time
import tracemalloc
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The self-test module is built by scripts/test beside the tree, never installed.
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests"), str(ROOT / "build" / "selftest-test")]

import Quadshift  # noqa: E402
import _quadshift_selftest as selftest  # noqa: E402
import model  # noqa: E402

SETS = [
    ("b=0.1", (0.1, 100, 10, 50, "u", True)),
    ("b=0.5", (0.5, 100, 10, 50, "u", True)),
    ("b=1", (1, 100, 10, 50, "u", True)),
    ("heavy", (0.05, 500, 50, 250, "u", True)),
]
SEED = 2024


class CountingRandom(random.Random):
    """The same stream as random.Random, counting the 32-bit words drawn.
    Being a subclass, it sends Quadshift down the generic path."""

    def __init__(self, seed):
        self.words = 0
        super().__init__(seed)

    def getrandbits(self, k):
        self.words += (k + 31) // 32
        return super().getrandbits(k)


def timed(fn, *args):
    t = time.perf_counter()
    res = fn(*args)
    return time.perf_counter() - t, res


# The machine may be shared: the native and bare timings are the best of at
# least `repeats` runs and of as many more as fill MIN_TOTAL seconds, so that
# a short burst of other work cannot spoil every run of a short set.
MIN_TOTAL = 0.5


def native_run(args, repeats):
    best, total, runs = None, 0.0, 0
    while runs < repeats or total < MIN_TOTAL:
        random.seed(SEED)
        start = random.getstate()[1]
        dt, res = timed(Quadshift.Quadshift_Percentage, *args)
        best = dt if best is None else min(best, dt)
        total += dt
        runs += 1
    return best, res, start, random.getstate()


def generic_run(args):
    gen = CountingRandom(SEED)
    Quadshift.random = gen
    try:
        dt, res = timed(Quadshift.Quadshift_Percentage, *args)
    finally:
        Quadshift.random = random
    return dt, res, gen.getstate(), gen.words


def model_run(args):
    random.seed(SEED)
    dt, res = timed(model.percentage, *args)
    return dt, res, random.getstate()


def bare_words(start_state, words, repeats):
    best, total, runs = None, 0.0, 0
    while runs < repeats or total < MIN_TOTAL:
        dt = selftest.words(start_state, words)[0]
        best = dt if best is None else min(best, dt)
        total += dt
        runs += 1
    return best


def kernel_runs(args, start, repeats):
    """The estimate's sessions natively with each refill: best time, "yes"
    count and state after, per kernel name."""
    out = {}
    for kernel in selftest.kernels():
        best, total, runs = None, 0.0, 0
        while runs < repeats or total < MIN_TOTAL:
            yes, dt, after = selftest.sessions(start, *args[:4], 10000, kernel)
            best = dt if best is None else min(best, dt)
            total += dt
            runs += 1
        out[kernel] = best, yes, after
    return out


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def memory_check(calls):
    args = (1, 100, 10, 50, "u", True)
    for _ in range(20):  # warm caches and free lists
        Quadshift.Quadshift_Percentage(*args)
        Quadshift.Quadshift_Simulator(*args[:4])
    gc.collect()
    tracemalloc.start()
    before_py = tracemalloc.get_traced_memory()[0]
    before_rss = rss_kib()
    for _ in range(calls):
        Quadshift.Quadshift_Percentage(*args)
        Quadshift.Quadshift_Simulator(*args[:4])
    gc.collect()
    after_py = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return after_py - before_py, rss_kib() - before_rss


def main():
    quick = "--quick" in sys.argv
    repeats = 3 if quick else 7
    sets = SETS[2:3] if quick else SETS
    ok = True
    print(f"Quadshift_Percentage, seed {SEED}; native and bare best of {repeats} runs or more"
          f" (at least {MIN_TOTAL} s each), generic and model once each")
    print(f"{'set':<7}{'result':>8}{'native s':>11}{'generic s':>11}{'model s':>10}"
          f"{'gen/nat':>9}{'model/nat':>11}{'words':>11}{'ns/word':>9}{'bare ns':>9}{'nat/bare':>10}")
    starts = {}
    for name, args in sets:
        t_nat, r_nat, start, s_nat = native_run(args, repeats)
        starts[name] = start, r_nat, s_nat
        t_gen, r_gen, s_gen, words = generic_run(args)
        t_mod, r_mod, s_mod = model_run(args)
        same = r_nat == r_gen == r_mod and s_nat == s_gen == s_mod
        ok &= same
        t_bare = bare_words(start, words, repeats)
        print(f"{name:<7}{r_nat:>8.2f}{t_nat:>11.4f}{t_gen:>11.3f}{t_mod:>10.3f}"
              f"{t_gen / t_nat:>9.1f}{t_mod / t_nat:>11.1f}{words:>11}"
              f"{t_nat / words * 1e9:>9.2f}{t_bare / words * 1e9:>9.2f}{t_nat / t_bare:>10.2f}"
              + ("" if same else "   RESULTS DIFFER"))
    kernels = selftest.kernels()
    print(f"the same sessions natively by block refill, best of {repeats} runs or more; fast path: {kernels[0]}")
    print(f"{'set':<7}" + "".join(f"{k + ' s':>13}" for k in kernels)
          + "".join(f"{'portable/' + k:>17}" for k in kernels[:-1]))
    for name, args in sets:
        start, r_nat, s_nat = starts[name]
        runs = kernel_runs(args, start, repeats)
        same = all(yes * 100 / 10000 == r_nat and (3, after, None) == s_nat for _, yes, after in runs.values())
        ok &= same
        t_portable = runs["portable"][0]
        print(f"{name:<7}" + "".join(f"{runs[k][0]:>13.5f}" for k in kernels)
              + "".join(f"{t_portable / runs[k][0]:>17.2f}" for k in kernels[:-1])
              + ("" if same else "   RESULTS DIFFER"))
    calls = 100 if quick else 1000
    py_growth, rss_growth = memory_check(calls)
    print(f"memory over {calls} Percentage + Simulator calls: "
          f"traced {py_growth:+d} bytes, resident {rss_growth:+d} KiB")
    print("all results and generator states equal" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
