"""The main job: one live Quadshift session against the simulated table.

Asks the table for the base units it offers, picks one with
Quadshift_Optimal_Base_Unit, plays a session with live statistics on, and
reports the outcome, the final balance, the spins, the duration and where the
record (SQLite), the mail (outbox folder) and the graph (PNG) went. Then it
shows the installer registering the strategy in a sample host page.

By default the table runs on a virtual clock, so a session of an hour at the
table takes seconds; --real-time plays on the wall clock instead.

Bad input is one line on stderr and exit status 2, before anything is
written; a session whose books the table does not back ends with status 1.
"""

import argparse
import math
import os
import random
import sys
import tempfile
import time
from pathlib import Path

# The stand-in host's modules, by name: whoever runs the demo has put the host on the path.
import Live_Graph
import Quadshift
import Tablehand
from quadshift_cli.support import (DEFAULT_CASINO, CliError, HelpFormatter, Progress, check_amounts, closed_pipe,
                                   eligible, pick_table, positive, typed)

REAL_TIME = {"window": 8.0, "spin_time": 2.0, "poll": 0.05}
VIRTUAL = {"window": 15.0, "spin_time": 10.0, "poll": 0.25}


class Parser(argparse.ArgumentParser):
    """Reports bad input as one line, under the program's name, with status 2."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("allow_abbrev", False)  # a prefix is never taken for a whole option
        super().__init__(*args, **kwargs)

    def error(self, message):
        print(f"{self.prog}: error: {message}", file=sys.stderr)
        raise SystemExit(2)


def count(least):
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise CliError(f"not a whole number: {text!r}") from None
        if value < least:
            raise CliError(f"must be at least {least}, not {value}")
        return value

    convert.__name__ = "count"
    return convert


def build_parser(prog=None):
    p = Parser(prog=prog, description=__doc__.splitlines()[0], formatter_class=HelpFormatter)
    above0 = typed(positive)
    p.add_argument("--seed", type=int, default=7, help="seed of the table's wheel and of the strategy's draws")
    # The casino and currency are checked with the table, as quadshift odds checks them, in one place.
    p.add_argument("--casino", default=DEFAULT_CASINO, help=f"casino: {', '.join(Tablehand.CASINOS)}")
    p.add_argument("--table", help="table of the casino (default: its first)")
    p.add_argument("--currency",
                   help="currency of the table (default: the first it plays in)")
    p.add_argument("--balance", type=above0, default=200.0, help="start balance")
    p.add_argument("--goal", type=above0, default=20.0, help="profit at which the session stops")
    p.add_argument("--max-loss", type=above0, default=150.0, help="largest loss allowed, at most the balance")
    p.add_argument("--base-unit", type=above0,
                   help="play this base unit, one the table offers (default: the best the search finds)")
    p.add_argument("--candidates", type=typed(count(1)), default=3,
                   help="how many of the offered base units to compare")
    p.add_argument("--to-addr", default="player@example.com", help="where the report is mailed")
    p.add_argument("--light", type=typed(count(0)), default=2,
                   help="polls for which the table is still lit at the start")
    p.add_argument("--no-live-stats", action="store_true", help="play without the live graph")
    p.add_argument("--real-time", action="store_true", help="play on the wall clock instead of a virtual one")
    p.add_argument("--window", type=above0,
                   help="seconds a betting window stays open, at least the longest bet placement "
                        f"(default: {VIRTUAL['window']:g}, or {REAL_TIME['window']:g} in real time, "
                        "longer when the placement needs it)")
    p.add_argument("--spin-time", type=above0,
                   help=f"seconds from closing to the result (default: {VIRTUAL['spin_time']:g}, "
                        f"or {REAL_TIME['spin_time']:g} in real time)")
    p.add_argument("--out", type=Path, default=Path("out"),
                   help="folder for the record, the mail and the graph, under the working directory")
    p.add_argument("--no-register", action="store_true", help="skip the installer's registration demo")
    return p


def limited_casinos(casino, table, currency, count):
    """The casino table with only the first `count` base units offered for this game."""
    casinos = {c: dict(tables) for c, tables in Tablehand.CASINOS.items()}
    entry = dict(casinos[casino][table])
    entry["base_units"] = {**entry["base_units"], currency: tuple(entry["base_units"][currency][:count])}
    casinos[casino][table] = entry
    return casinos


def settle_options(args, parser):
    """Checks the options against each other and the table; fills in the defaults that depend on them."""
    try:
        args.casino, args.table, args.currency = pick_table(Tablehand, args.casino, args.table, args.currency)
        check_amounts(args.balance, args.goal, args.max_loss)
    except CliError as e:
        parser.error(str(e))
    units = list(Tablehand.CASINOS[args.casino][args.table]["base_units"][args.currency])
    if args.base_unit is not None:
        if args.base_unit not in units:
            parser.error(f"argument --base-unit: {args.base_unit:g} is not offered at {args.table} in "
                         f"{args.currency}; offered: {', '.join(map(str, units))}")
        if not eligible(args.base_unit, args.balance, args.goal, args.max_loss):
            parser.error(f"argument --base-unit: {args.base_unit:g} is more than the goal, the balance or "
                         "the loss limit")
    else:
        candidates = units[: args.candidates]
        if not any(eligible(u, args.balance, args.goal, args.max_loss) for u in candidates):
            parser.error(f"argument --goal: none of the base units compared ({', '.join(map(str, candidates))}) "
                         f"fits a goal of {args.goal:g}, a balance of {args.balance:g} and a loss limit of "
                         f"{args.max_loss:g}")

    check_search_size(args, parser, [args.base_unit] if args.base_unit is not None else units[: args.candidates])

    pace = REAL_TIME if args.real_time else VIRTUAL
    args.poll = pace["poll"]
    args.spin_time = pace["spin_time"] if args.spin_time is None else args.spin_time
    probe = Tablehand.SimulatedTable(quiet=True)
    # The longest bet of whichever base unit is played: the window must hold it.
    args.placement = max(probe.longest_placement(args.casino, args.table, args.currency, u, args.goal, args.max_loss)
                         for u in ([args.base_unit] if args.base_unit is not None else units[: args.candidates]))
    needed = args.placement + 2 * args.poll
    if args.window is None:
        args.window = max(pace["window"], math.ceil(needed + 1))
    elif args.window < needed:
        parser.error(f"argument --window: {args.window:g} s is shorter than the longest bet placement of this "
                     f"session ({args.placement:g} s) and the table's polls; give at least "
                     f"{math.ceil(10 * needed) / 10:g}")

    out = args.out
    try:
        out.mkdir(parents=True, exist_ok=True)
        fd, probe_file = tempfile.mkstemp(prefix=".probe.", dir=out)
        os.close(fd)
        os.unlink(probe_file)
    except OSError as e:
        parser.error(f"argument --out: cannot write in {out}: {e.strerror}")
    args.out = out.resolve()


# Sessions beyond these cannot be searched in reasonable time: the search
# plays 10000 sessions per base unit, a few 10**7 spins a second, so its
# budget is about ten seconds; the session itself plays one spin per window.
MAX_UNITS_AT_STAKE = 10**6
MAX_SEARCH_SPINS = 5 * 10**8


def check_search_size(args, parser, units):
    at_stake = args.goal + args.max_loss
    for u in units:
        if at_stake / u > MAX_UNITS_AT_STAKE:
            parser.error(f"argument --goal: a goal and loss limit of {args.goal:g} and {args.max_loss:g} are more "
                         f"than {MAX_UNITS_AT_STAKE:.0e} base units of {u:g}: a session that long cannot be played")
    if args.base_unit is not None:
        return  # no search
    import Quadshift_odds

    spins = 0.0
    for u in units:
        if eligible(u, args.balance, args.goal, args.max_loss):
            try:
                spins += 10000 * Quadshift_odds.exact_odds(u, args.balance, args.goal, args.max_loss).expected_spins
            except ValueError as e:
                parser.error(f"argument --goal: the search for the best base unit cannot be sized for {u:g} ({e}); "
                             "give --base-unit, or a smaller goal and loss limit")
    if spins > MAX_SEARCH_SPINS:
        parser.error(f"argument --goal: the search for the best base unit would play about {spins:.1e} spins; "
                     "give --base-unit, or a smaller goal and loss limit")


def expected_spins(args, base_unit):
    """The exact expected number of spins of the session, for its progress; None when not known."""
    import Quadshift_odds

    try:
        return Quadshift_odds.exact_odds(base_unit, args.balance, args.goal, args.max_loss, live=True).expected_spins
    except ValueError:
        return None


def main(argv=None, prog=None):
    try:
        status = play(argv, prog)
        sys.stdout.flush()  # a closed pipe is found here, not in the interpreter's flush at exit
        return status
    except BrokenPipeError:
        return closed_pipe()  # the reader of the output has gone: a quiet end
    except KeyboardInterrupt:
        # A stopped session saves no record and sends no mail: say so, without a traceback.
        print(f"{prog or Path(sys.argv[0]).name}: interrupted; the session was not recorded", file=sys.stderr)
        return 130


def play(argv, prog):
    parser = build_parser(prog)
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    settle_options(args, parser)
    out = args.out
    graph_file = out / "live_graph.png"

    progress = None

    def spun(number):
        if progress is not None:
            progress.advance(f"last number {number}")

    table = Tablehand.setup(
        seed=args.seed,
        balance=args.balance,
        clock=time if args.real_time else Tablehand.VirtualClock(),
        window=args.window,
        spin_time=args.spin_time,
        poll=args.poll,
        light_polls=args.light,
        casinos=limited_casinos(args.casino, args.table, args.currency, args.candidates),
        out_dir=out,
        placement=args.placement,
        on_spin=spun,
        max_loss=args.max_loss,
    )
    if not args.real_time:
        Quadshift.time = table.clock  # the session's sleeps and timings on the table's virtual clock
    Live_Graph.output_path = graph_file
    Live_Graph.goal, Live_Graph.max_loss, Live_Graph.currency = args.goal, args.max_loss, args.currency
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
        f"{'real' if args.real_time else 'virtual'} clock, betting window {args.window:g} s",
        flush=True,
    )
    spins = expected_spins(args, base_unit)
    # The count goes on past the expected number when the session runs longer.
    total = max(1, round(spins)) if spins else None
    # Short, so that at 80 columns the line keeps the label, the count, both times and the last number.
    progress = Progress(total, f"spins ({total} expected)" if total else "spins",
                        delay=0.0 if args.real_time else 1.0)
    started = time.perf_counter()
    try:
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
    finally:
        progress.finish()
    wall = time.perf_counter() - started

    record = table.records[-1]
    disagree = table.mismatches or money_differs(record[6], table.committed)
    if disagree:
        # Said first, before any figure: the session's own report is not to be trusted.
        print(f"{parser.prog}: error: the table's books ({table.committed} {args.currency}) do not back the "
              f"session's final balance ({record[6]} {args.currency}); {len(table.mismatches)} "
              "difference(s) seen during the session", file=sys.stderr, flush=True)
    print(f"Outcome: {record[7]}")
    books = f"the table's own books: {table.committed}"
    # A session waits for the result of its last stake, so the layout is empty here. Were it
    # not, the books (which count such a stake as taken) would still agree: this is the one word of it.
    if table.layout:
        books += f", of which {sum(table.layout.values())} still on the layout for a spin the session did not wait for"
    print(f"Final balance: {record[6]} {args.currency} ({books})")
    if table.mismatches:
        print(f"Balance differences seen by the table: {len(table.mismatches)}")
    print(f"Spins: {len(table.spins)}")
    print(f"Duration: {record[8]} at the table, {wall:.1f} s to run")
    print(f"Session: {table.session_ids[-1]}")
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
    return 1 if disagree else 0


def money_differs(balance, books):
    return books is not None and Tablehand.money(balance) != books


if __name__ == "__main__":
    sys.exit(main())
