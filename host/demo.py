"""The main job: one live Quadshift session against the simulated table.

Asks the table for the base units it offers, picks one with
Quadshift_Optimal_Base_Unit, plays a session with live statistics on, and
reports the outcome, the final balance, the spins, the duration and where the
record (SQLite), the mail (outbox folder) and the graph (PNG) went. Then it
shows the installer registering the strategy in a sample host page.

By default the table runs on a virtual clock, so a session of an hour at the
table takes seconds; --real-time plays on the wall clock instead.
"""

import argparse
import random
import sys
import time
from pathlib import Path

import Live_Graph
import Quadshift
import Tablehand

ROOT = Path(__file__).resolve().parent.parent


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seed", type=int, default=7, help="seed of the table's wheel and of the strategy's draws")
    p.add_argument("--casino", default="Northgate", choices=sorted(Tablehand.CASINOS))
    p.add_argument("--table", default="European Roulette")
    p.add_argument("--currency", default="USD", choices=sorted(Tablehand.CHIP_SETS))
    p.add_argument("--balance", type=float, default=200.0, help="start balance")
    p.add_argument("--goal", type=float, default=20.0, help="profit at which the session stops")
    p.add_argument("--max-loss", type=float, default=150.0, help="largest loss allowed")
    p.add_argument("--base-unit", type=float, help="play this base unit instead of searching for the best")
    p.add_argument("--candidates", type=int, default=3, help="how many of the offered base units to compare")
    p.add_argument("--to-addr", default="player@example.com", help="where the report is mailed")
    p.add_argument("--light", type=int, default=2, help="polls for which the table is still lit at the start")
    p.add_argument("--no-live-stats", action="store_true", help="play without the live graph")
    p.add_argument("--real-time", action="store_true", help="play on the wall clock instead of a virtual one")
    p.add_argument("--window", type=float, help="seconds a betting window stays open (15, or 8 in real time)")
    p.add_argument("--spin-time", type=float, help="seconds from closing to the result (10, or 2 in real time)")
    p.add_argument("--out", type=Path, default=ROOT / "out", help="folder for the record, the mail and the graph")
    p.add_argument("--no-register", action="store_true", help="skip the installer's registration demo")
    return p.parse_args(argv)


def limited_casinos(casino, table, currency, count):
    """The casino table with only the first `count` base units offered for this game."""
    casinos = {c: dict(tables) for c, tables in Tablehand.CASINOS.items()}
    entry = dict(casinos[casino][table])
    entry["base_units"] = {**entry["base_units"], currency: tuple(entry["base_units"][currency][:count])}
    casinos[casino][table] = entry
    return casinos


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.table not in Tablehand.CASINOS[args.casino]:
        raise SystemExit(f"{args.casino} has the tables: {', '.join(Tablehand.CASINOS[args.casino])}")
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    graph_file = out / "live_graph.png"
    window = args.window if args.window is not None else (8.0 if args.real_time else 15.0)
    spin_time = args.spin_time if args.spin_time is not None else (2.0 if args.real_time else 10.0)

    table = Tablehand.setup(
        seed=args.seed,
        balance=args.balance,
        clock=time if args.real_time else Tablehand.VirtualClock(),
        window=window,
        spin_time=spin_time,
        poll=0.05 if args.real_time else 0.25,
        light_polls=args.light,
        casinos=limited_casinos(args.casino, args.table, args.currency, max(1, args.candidates)),
        out_dir=out,
    )
    if not args.real_time:
        Quadshift.time = table.clock  # the session's sleeps and timings on the table's virtual clock
    Live_Graph.output_path = graph_file
    random.seed(args.seed)

    where = (args.casino, args.table, args.currency)
    offered = Tablehand.get_base_units(*where)
    print(f"Table: {args.table} at {args.casino}, {args.currency}; base units offered: {offered}")
    if args.base_unit is not None:
        base_unit = args.base_unit
        print(f"Base unit: {base_unit} (given)")
    else:
        base_unit, percentage = Quadshift.Quadshift_Optimal_Base_Unit(
            *where, args.balance, args.goal, args.max_loss, "demo"
        )
        print(f"Base unit: {base_unit} ({percentage:.2f}% of simulated sessions reach the goal)")

    print(
        f"Playing: balance {args.balance}, goal +{args.goal}, loss limit {args.max_loss}, "
        f"{'real' if args.real_time else 'virtual'} clock"
    )
    started = time.perf_counter()
    Quadshift.Quadshift_Strategy(
        *where,
        base_unit,
        args.balance,
        args.goal,
        args.max_loss,
        None,
        args.to_addr,
        1,
        not args.no_live_stats,
    )
    wall = time.perf_counter() - started

    record = table.records[-1]
    print(f"Outcome: {record[7]}")
    books = f"the table's own books: {table.committed}"
    if table.layout:
        books += f", of which {sum(table.layout.values())} still on the layout for a spin the session did not wait for"
    print(f"Final balance: {record[6]} {args.currency} ({books})")
    if table.mismatches:
        print(f"Balance differences seen by the table: {len(table.mismatches)}")
    print(f"Spins: {len(table.spins)}")
    print(f"Duration: {record[8]} at the table, {wall:.1f} s to run")
    print(f"Record: {table.database}")
    print(f"Mail: {table.mails[-1]}")
    if not args.no_live_stats:
        print(f"Graph: {graph_file}")

    if not args.no_register:
        try:
            from register_demo import show_registration
        except ImportError:
            print("Registration demo not available")
        else:
            show_registration(out / "register")


if __name__ == "__main__":
    main()
