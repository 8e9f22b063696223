"""Quadshift_Percentage on the native path, the generic path, the test model
and a plain pure-Python transcription of the rules, from the same seed, in
one process, every side timed the same way (interleaved, best of several);
with the native path's time against its floor: the same 10000 sessions
decoded natively with nothing around them (no guards, no hand-over of the
generator state, no signal checks), and the block refills alone that they
consume. Then single Quadshift_Simulator calls against the plain model, as a
caller looping over the simulator in Python makes them; the same 10000
native sessions with each block refill this processor runs (the fast path
takes the first), against the portable one; and the memory over 1000
repeated calls.

Run after scripts/test (see the README):
    .venv/bin/python bench/bench_analysis.py [--quick]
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
from squares_model import nearest_multiple_of_4, winning_results  # noqa: E402

SETS = [
    ("b=0.1", (0.1, 100, 10, 50, "u", True)),
    ("b=0.5", (0.5, 100, 10, 50, "u", True)),
    ("b=1", (1, 100, 10, 50, "u", True)),
    ("heavy", (0.05, 500, 50, 250, "u", True)),
]
SEED = 2024
SPINS_PER_CHECK = 2**18  # the native path's interval between two checks for signals


def timed(fn, *args):
    t = time.perf_counter()
    res = fn(*args)
    return time.perf_counter() - t, res


class GenericRandom(random.Random):
    """The same stream as random.Random; being a subclass, it sends Quadshift
    down the generic path."""


class CountingRandom(GenericRandom):
    """GenericRandom counting the 32-bit words drawn (used untimed)."""

    def __init__(self, seed):
        self.words = 0
        super().__init__(seed)

    def getrandbits(self, k):
        self.words += (k + 31) // 32
        return super().getrandbits(k)


def plain_simulator(base_unit, initial_balance, goal, max_loss):
    """The simulator's rules written plainly, without the test model's
    namespace look-ups and ladder object: the fair pure-Python reference for
    the timings (checked against the test model below)."""
    choice, sample, randint = random.choice, random.sample, random.randint
    initial_balance = round(initial_balance, 2)
    checkpoint_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    level, sublevel = 2, 0
    bet_amount = round(2 * base_unit, 2)
    first = True
    while balance - bet_amount >= initial_balance - max_loss and balance < initial_balance + goal:
        if first:
            first = False
            if base_unit != 0 and round(48 * base_unit, 2) == 0:
                raise ValueError(model.too_small_message(base_unit))
        if level == 2:
            random_elements = [choice(t) for t in model.SQUARES]
            permuted_squares = sample(random_elements, len(random_elements))
        if sublevel == 0:
            bet_amount = round(model.STAKE_FACTOR[level] * base_unit, 2)
        else:
            difference_bet = 0.25 * nearest_multiple_of_4(base_unit, checkpoint_balance - balance)
            bet_amount = round(difference_bet * 5, 2)
        if balance - bet_amount < initial_balance - max_loss:
            break
        balance = round(balance - round(bet_amount, 2), 2)
        won = randint(0, 36) in winning_results(permuted_squares, level)
        if level == 6:
            if won:
                balance = round(balance + 9 * base_unit * model.MULTIPLIER_LEVELS[level], 2)
            level, sublevel = 5, 1
        elif sublevel == 0:
            if won:
                balance = round(balance + (9 * base_unit) * model.MULTIPLIER_LEVELS[level], 2)
                checkpoint_balance = balance
                level = 2
            else:
                level += 1
        elif won:
            balance = round(balance + 9 * difference_bet, 2)
            checkpoint_balance = balance
            level, sublevel = 2, 0
    if balance >= initial_balance + goal:
        return "yes"
    if balance - bet_amount < initial_balance - max_loss:
        return "no"
    return None


def plain_percentage(base_unit, initial_balance, goal, max_loss, username, already_checked):
    result = 0
    for _ in range(10000):
        result += plain_simulator(base_unit, initial_balance, goal, max_loss) == "yes"
    return result * 100 / 10000


# Every side is timed the same way, interleaved so that a burst of other work
# on a shared machine hits all of them alike: each round runs every side in
# turn, each as many times as fill MIN_ROUND seconds (at least once), and a
# side's figure is its best single run over all rounds.
MIN_ROUND = 0.2


def best_of(sides, rounds):
    best = dict.fromkeys(sides)
    outcome = {}
    for _ in range(rounds):
        for name, run in sides.items():
            spent = 0.0
            while spent < MIN_ROUND:
                dt, outcome[name] = run()
                best[name] = dt if best[name] is None else min(best[name], dt)
                spent += dt
    return best, outcome


def percentage_sides(args):
    """The estimate from the same seed on each side: (time, (result, state after))."""

    def on_module(gen):
        Quadshift.random = gen
        try:
            dt, res = timed(Quadshift.Quadshift_Percentage, *args)
        finally:
            Quadshift.random = random
        return dt, (res, gen.getstate())

    def native():
        random.seed(SEED)
        return on_module(random)

    def generic():
        return on_module(GenericRandom(SEED))

    def on_model(fn):
        random.seed(SEED)
        dt, res = timed(fn, *args)
        return dt, (res, random.getstate())

    return {
        "native": native,
        "generic": generic,
        "model": lambda: on_model(model.percentage),
        "plain": lambda: on_model(plain_percentage),
    }


def words_drawn(args):
    gen = CountingRandom(SEED)
    Quadshift.random = gen
    try:
        Quadshift.Quadshift_Percentage(*args)
    finally:
        Quadshift.random = random
    return gen.words


def simulator_sides(args, calls):
    """calls single simulator calls from the same seed, natively and by the
    plain model: (time, (verdicts, state after))."""

    def run(fn):
        random.seed(SEED)
        t = time.perf_counter()
        verdicts = [fn(*args) for _ in range(calls)]
        dt = time.perf_counter() - t
        return dt, (verdicts, random.getstate())

    return {"native": lambda: run(Quadshift.Quadshift_Simulator), "plain": lambda: run(plain_simulator)}


def floor_sides(args, start, words):
    """The native estimate's floor, from the same start: its sessions decoded
    with nothing around them, and the block refills they consume alone."""
    kernel = selftest.kernels()[0]
    sides = {"floor": lambda: (selftest.sessions(start, *args[:4], 10000, kernel)[1], None)}
    if hasattr(selftest, "refills"):
        blocks = -(-words // 624)
        sides["refill"] = lambda: (selftest.refills(start, blocks, kernel), None)
    return sides


def kernel_runs(args, start, repeats):
    """The estimate's sessions natively with each refill, timed as above:
    best time, "yes" count and state after, per kernel name."""

    def run(kernel):
        yes, dt, after = selftest.sessions(start, *args[:4], 10000, kernel)
        return dt, (yes, after)

    sides = {kernel: (lambda k=kernel: run(k)) for kernel in selftest.kernels()}
    best, outcome = best_of(sides, repeats)
    return {k: (best[k], *outcome[k]) for k in sides}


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
    repeats = 2 if quick else 3
    sets = SETS[2:3] if quick else SETS
    ok = True
    print(f"Quadshift_Percentage, seed {SEED}: native, generic, the test model, a plain model, the native"
          f" sessions' decode floor and their refills alone, interleaved, best of {repeats} rounds"
          f" (runs fill {MIN_ROUND} s a round)")
    print(f"{'set':<7}{'result':>8}{'native s':>11}{'generic s':>11}{'model s':>10}{'plain s':>10}"
          f"{'gen/nat':>9}{'model/nat':>11}{'plain/nat':>11}{'words':>11}{'floor s':>10}{'refill s':>10}"
          f"{'nat/floor':>11}{'outside %':>11}")
    starts = {}
    estimates = {}
    for name, args in sets:
        random.seed(SEED)
        start = random.getstate()[1]
        words = words_drawn(args)
        sides = percentage_sides(args)
        sides.update(floor_sides(args, start, words))
        t, out = best_of(sides, repeats)
        r_nat, s_nat = out["native"]
        starts[name] = start, r_nat, s_nat
        estimates[name] = t["native"], words
        same = all(out[k] == out["native"] for k in ("generic", "model", "plain"))
        ok &= same
        refill = f"{t['refill']:>10.5f}" if "refill" in t else f"{'n/a':>10}"
        # Everything the native estimate spends outside its sessions' loop:
        # the guards, the hand-over of the state and the periodic signal checks.
        outside = (t["native"] - t["floor"]) / t["native"] * 100
        print(f"{name:<7}{r_nat:>8.2f}{t['native']:>11.4f}{t['generic']:>11.3f}{t['model']:>10.3f}{t['plain']:>10.3f}"
              f"{t['generic'] / t['native']:>9.1f}{t['model'] / t['native']:>11.1f}{t['plain'] / t['native']:>11.1f}"
              f"{words:>11}{t['floor']:>10.5f}{refill}{t['native'] / t['floor']:>11.3f}{outside:>11.2f}"
              + ("" if same else "   RESULTS DIFFER"))
    calls = 200 if quick else 2000
    print(f"single Quadshift_Simulator calls ({calls} in a row, seed {SEED}), native and the plain model,"
          f" timed the same way (targets: normal 5x, trivial 2x)")
    print(f"{'call':<28}{'native us':>11}{'plain us':>10}{'plain/nat':>11}")
    for label, args in (("normal (1, 100, 10, 50)", (1, 100, 10, 50)), ("trivial (1, 10, 1, 10)", (1, 10, 1, 10))):
        t, out = best_of(simulator_sides(args, calls), repeats)
        same = out["native"] == out["plain"]
        ok &= same
        print(f"{label:<28}{t['native'] / calls * 1e6:>11.2f}{t['plain'] / calls * 1e6:>10.2f}"
              f"{t['plain'] / t['native']:>11.2f}" + ("" if same else "   RESULTS DIFFER"))
        trivial_call = t["native"] / calls
    # A signal check does what a trivial call does around its few spins (the
    # guards, the state out and in) and comes once per SPINS_PER_CHECK spins,
    # each spin taking at least one word: bounds on their share of an estimate.
    for name, (t_native, words) in estimates.items():
        checks = words / SPINS_PER_CHECK
        print(f"signal checks in {name}: at most {checks:.0f}, each at most a trivial call's"
              f" {trivial_call * 1e6:.2f} us: at most {checks * trivial_call / t_native * 100:.2f}% of the estimate")
    kernels = selftest.kernels()
    print(f"the same sessions natively by block refill, timed the same way; fast path: {kernels[0]}")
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
