"""Quadshift_Strategy against the recording doubles and the simulated table,
with the pure-Python model of a session beside it, in one process: the time
per session and per host call, the model-to-module ratio, and the memory over
repeated sessions.

Only the session is timed: each scripted host (or table) is built before its
clock starts, and the table's record and mail writes (SQLite, the outbox) are
replaced by in-memory stand-ins. The sides run interleaved, round by round,
and each figure is the best round.

Run after scripts/test (see the README):
    .venv/bin/python bench/bench_live.py [--quick]
"""

import gc
import random
import sys
import time
import tracemalloc
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import Quadshift  # noqa: E402
import Tablehand  # noqa: E402
import live_model  # noqa: E402
from host_doubles import Host, spin_passes  # noqa: E402

ARGS = ("Northgate", "European Roulette", "USD", 0.5, 500, 50, 400, None, "p@example.com", 1, True)
NAMES = ("Tablehand", "Live_Graph", "time", "datetime", "random")


def scripted_host(seed):
    rng = random.Random(seed)
    return Host(spin_passes([rng.randint(0, 36) for _ in range(5000)], rng, idle=3))


def module_on_doubles(seed):
    host = scripted_host(seed)
    host.bind(Quadshift)
    random.seed(seed)
    start = time.perf_counter()
    Quadshift.Quadshift_Strategy(*ARGS)
    return time.perf_counter() - start, len(host.log)


def model_on_doubles(seed):
    host = scripted_host(seed)
    ns = live_model.namespace(host)
    random.seed(seed)
    start = time.perf_counter()
    live_model.quadshift_strategy(ns, *ARGS)
    return time.perf_counter() - start, len(host.log)


def module_on_table(seed):
    table = Tablehand.setup(seed=seed, balance=ARGS[4], quiet=True, out_dir=ROOT / "out" / "bench")
    # The record and the mail stay in memory: the files are not the session's work.
    table.save_data = table.records.append
    table.send_email = lambda *args, **kwargs: None
    Quadshift.time = table.clock
    random.seed(seed)
    start = time.perf_counter()
    Quadshift.Quadshift_Strategy(*ARGS[:-1], False)
    return time.perf_counter() - start, len(table.spins)


def restore(saved):
    for n, v in saved.items():
        setattr(Quadshift, n, v)


def best_rounds(sides, seeds, rounds, saved):
    """Per side: the best over the rounds of the total session time over the
    seeds, and the count (host calls or spins) of a round."""
    best = dict.fromkeys(sides)
    counts = {}
    for _ in range(rounds):
        for name, play in sides.items():
            total, count = 0.0, 0
            for seed in seeds:
                dt, n = play(seed)
                restore(saved)
                total += dt
                count += n
            best[name] = total if best[name] is None else min(best[name], total)
            counts[name] = count
    return best, counts


def main():
    quick = "--quick" in sys.argv
    seeds = range(20 if quick else 200)
    rounds = 2 if quick else 5
    saved = {n: getattr(Quadshift, n) for n in NAMES}
    try:
        t, counts = best_rounds(
            {"module": module_on_doubles, "model": model_on_doubles, "table": module_on_table}, seeds, rounds, saved
        )
        calls = counts["module"]
        assert calls == counts["model"]
        sessions = len(seeds)
        print(f"sessions only, interleaved, best of {rounds} rounds of {sessions} sessions")
        print(f"scripted doubles: {sessions} sessions, {calls} host and clock calls")
        print(f"  module: {t['module'] / sessions * 1e3:.2f} ms per session, {t['module'] / calls * 1e6:.2f} us per call")
        print(f"  model:  {t['model'] / sessions * 1e3:.2f} ms per session, {t['model'] / calls * 1e6:.2f} us per call")
        print(f"  model / module: {t['model'] / t['module']:.2f}")
        spins = counts["table"]
        print(f"simulated table: {sessions} sessions, {spins} spins, "
              f"{t['table'] / sessions * 1e3:.2f} ms per session, {t['table'] / spins * 1e6:.1f} us per spin")

        gc.collect()
        tracemalloc.start()
        module_on_doubles(0)
        restore(saved)
        gc.collect()
        base = tracemalloc.get_traced_memory()[0]
        for seed in range(50 if quick else 300):
            module_on_doubles(seed)
            restore(saved)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - base
        tracemalloc.stop()
        print(f"memory after repeated sessions: {grown / 1024:.1f} KiB more than after the first")
    finally:
        restore(saved)


if __name__ == "__main__":
    main()
