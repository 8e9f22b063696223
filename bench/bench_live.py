"""Quadshift_Strategy against the recording doubles and the simulated table,
with the pure-Python model of a session beside it, in one process: the time
per session and per host call, the model-to-module ratio, and the memory over
repeated sessions.

Run from the repository root with the built modules importable:
    python bench/bench_live.py [--quick]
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


def time_sessions(play, seeds):
    calls = 0
    start = time.perf_counter()
    for seed in seeds:
        random.seed(seed)
        calls += play(seed)
    return time.perf_counter() - start, calls


def native_on_doubles(seed):
    host = scripted_host(seed)
    host.bind(Quadshift)
    Quadshift.Quadshift_Strategy(*ARGS)
    return len(host.log)


def model_on_doubles(seed):
    host = scripted_host(seed)
    live_model.quadshift_strategy(live_model.namespace(host), *ARGS)
    return len(host.log)


def native_on_table(seed):
    table = Tablehand.setup(seed=seed, balance=ARGS[4], quiet=True, out_dir=ROOT / "out" / "bench")
    Quadshift.time = table.clock
    Quadshift.Quadshift_Strategy(*ARGS[:-1], False)
    return len(table.spins)


def main():
    quick = "--quick" in sys.argv
    seeds = range(20 if quick else 200)
    saved = {n: getattr(Quadshift, n) for n in NAMES}
    try:
        t_native, calls = time_sessions(native_on_doubles, seeds)
        t_model, model_calls = time_sessions(model_on_doubles, seeds)
        assert calls == model_calls
        print(f"scripted doubles: {len(seeds)} sessions, {calls} host and clock calls")
        print(f"  module: {t_native / len(seeds) * 1e3:.2f} ms per session, {t_native / calls * 1e6:.2f} us per call")
        print(f"  model:  {t_model / len(seeds) * 1e3:.2f} ms per session, {t_model / calls * 1e6:.2f} us per call")
        print(f"  model / module: {t_model / t_native:.2f}")

        for n, v in saved.items():
            setattr(Quadshift, n, v)
        t_table, spins = time_sessions(native_on_table, seeds)
        print(f"simulated table: {len(seeds)} sessions, {spins} spins, "
              f"{t_table / len(seeds) * 1e3:.2f} ms per session, {t_table / spins * 1e6:.1f} us per spin")

        gc.collect()
        tracemalloc.start()
        native_on_doubles(0)
        for n, v in saved.items():
            setattr(Quadshift, n, v)
        gc.collect()
        base = tracemalloc.get_traced_memory()[0]
        for seed in range(50 if quick else 300):
            random.seed(seed)
            native_on_doubles(seed)
        for n, v in saved.items():
            setattr(Quadshift, n, v)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - base
        tracemalloc.stop()
        print(f"memory after repeated sessions: {grown / 1024:.1f} KiB more than after the first")
    finally:
        for n, v in saved.items():
            setattr(Quadshift, n, v)


if __name__ == "__main__":
    main()
