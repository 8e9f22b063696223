"""The `quadshift` command line.

    quadshift odds   exact odds of base units, beside the simulator's estimate (--detail: one, whole)
    quadshift need   the loss limit or goal that gives a chance
    quadshift sweep  exact odds over a grid of goals and loss limits (CSV, heatmap)
    quadshift demo   a live session against the simulated table

A mistake in the input or the set-up is one line on stderr and exit status 2,
with nothing written; a fault of the program or the host shows its traceback.
"""

import argparse
import csv
import importlib.metadata
import json
import math
import random
import sys
import textwrap
from decimal import Decimal
from pathlib import Path

from quadshift_cli import check_host, distribution
from quadshift_cli.render import Column, output_console, print_table
from quadshift_cli.support import (HOST_ENV, CliError, HelpFormatter, Progress, add_table_options, amount,
                                   check_amounts, check_outputs, closed_pipe, eligible, flat, grid,
                                   imported, pick_table, positive, replacing, typed, use_host)

PROG = "quadshift"
SESSIONS = 10000  # what one Quadshift_Percentage call plays
Z95 = 1.959963984540054
SUB_CENT = "sub-cent base unit: the rounding to cents can create money, so these are not a player's odds"


class UsageError(CliError):
    """Bad input found by a parser; carries the program name of the (sub)command."""

    def __init__(self, prog, message):
        super().__init__(message)
        self.prog = prog


class Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        # A prefix is never taken for a whole option: --table must not become --table-limit.
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)

    def error(self, message):
        raise UsageError(self.prog, message)


def wilson_interval(successes, n, z=Z95):
    """95% score interval of a binomial share; sound near 0 and 1 too."""
    p = successes / n
    denom = 1 + z * z / n
    centre = (p + z * z / (2 * n)) / denom
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denom
    return max(0.0, centre - half), min(1.0, centre + half)


def sub_cent(base_unit):
    return round(base_unit, 2) != base_unit


def format_amount(x):
    # repr keeps 1 and 1.0 apart: the rules may treat them differently.
    return repr(x)


# --- odds ---------------------------------------------------------------


def _percent(x):
    return "" if x is None else f"{100 * x:.2f}%"


def _estimate_cell(row):
    if row["estimate"] is None:
        return ""
    return f"{_percent(row['estimate'])} [{100 * row['estimate_low']:.2f}, {100 * row['estimate_high']:.2f}]"


def _number(field, digits):
    return lambda r: "" if r[field] is None else f"{r[field]:.{digits}f}"


# Columns give way by rank when the console is narrow (see render): the
# notes go under the table first, the Monte Carlo interval next, then the
# outcomes that the others imply; the base unit, the exact figure, the
# expected loss and the best mark always stay.
ODDS_COLUMNS = [
    Column("base unit", lambda r: format_amount(r["base_unit"])),
    Column("exact", lambda r: "refused" if r["probability"] is None else _percent(r["probability"])),
    Column("Monte Carlo (95% interval)", _estimate_cell, rank=2, shown=lambda args: not args.no_estimate,
           gone="Monte Carlo: the 95% intervals are in a wider terminal, or in --csv and --json",
           shorter=Column("Monte Carlo", lambda r: _percent(r["estimate"]), rank=5,
                          gone="Monte Carlo: the estimates are in a wider terminal, or in --csv and --json")),
    Column("exp. spins", _number("expected_spins", 1), rank=7,
           shorter=Column("spins", _number("expected_spins", 1), rank=8)),
    Column("exp. loss", _number("expected_loss", 2)),
    # The other ends a live session's close names ("exact" is the chance of "Won").
    Column("Lost", lambda r: _percent(r["lost"]), rank=4, shown=lambda args: args.live),
    Column("Tied", lambda r: _percent(r["tied"]), rank=3, shown=lambda args: args.live),
    Column("Table Limit", lambda r: _percent(r["table_limit"]), rank=6, shown=lambda args: args.live),
    Column("", lambda r: "*" if r["best"] else "", justify="left"),
    Column("note", lambda r: r["note"], justify="left", rank=1, under=True),
]
# The fields of --json and --csv, in order: the table's, with full precision.
ODDS_FIELDS = ["base_unit", "probability", "estimate", "estimate_low", "estimate_high", "expected_spins",
               "expected_loss", "lost", "tied", "table_limit", "best", "note"]

# A cycle lost at every level stakes 2 + 3 + 8 + 20 + 48 base units.
LADDER_UNITS = 81
RANGE_ROWS = 12


def player_range(balance, goal, max_loss):
    """Base units a player would try without a table: round steps of a cent or more, up to the
    largest whose whole ladder fits the loss limit (and no more than the goal or the balance).

    Returns the base units and the words that say which they are."""
    top = min(max_loss / LADDER_UNITS, goal, balance)
    reason = f"whose whole ladder ({LADDER_UNITS} base units) fits the loss limit"
    if top < 0.01:
        top, reason = min(goal, balance, max_loss), "up to the goal, the balance and the loss limit"
    top = Decimal(repr(top))
    for step in (Decimal(m).scaleb(k) for k in range(-2, 13) for m in (1, 2, 5)):
        n = int(top // step)
        if n <= RANGE_ROWS:
            break
    if n == 0:
        raise CliError(f"argument --max-loss: no base unit of a cent or more fits a goal of {format_amount(goal)} "
                       f"and a loss limit of {format_amount(max_loss)}; give --base-units")
    units = [amount(format(step * i, "f")) for i in range(1, n + 1)]
    first, last = format_amount(units[0]), format_amount(units[-1])
    span = f"{first}" if n == 1 else f"{first} to {last} in steps of {format(step, 'f')}"
    return units, (f"base units {span}: a player's range, as no table is named",
                   f"the range: round steps up to the largest base unit {reason}; --casino, --table or "
                   "--currency take a table's own, --base-units any others")


def odds_setting(args, goal=None, max_loss=None):
    """Fills in the base units, the rules and the table limit, and says where they came from.

    A table named by --casino/--table/--currency lends its base units and its
    corner limit, and the odds follow live play unless --simulator says
    otherwise; with no table, the base units are a player's range, made for
    goal and max_loss (default: the session's own)."""
    goal = args.goal if goal is None else goal
    max_loss = args.max_loss if max_loss is None else max_loss
    check_amounts(args.balance, goal, max_loss)
    args.table_choice = None
    args.offered = None
    named = any(x is not None for x in (args.casino, args.table, args.currency))
    if named:
        host = imported("Tablehand", args.host_dir)
        args.table_choice = pick_table(host, args.casino, args.table, args.currency)
        casino, table, currency = args.table_choice
        args.offered = list(host.get_base_units(casino, table, currency))
        corner = host.max_bets(casino, table)[3]
        args.live = not args.simulator
        if args.live and args.table_limit is None:
            args.table_limit = corner
            args.limit_from = "the table's corner limit"
        where = f"{table} at {casino}, {currency}"
    elif args.simulator:
        raise CliError("argument --simulator: applies to a table named by --casino, --table or --currency")
    if args.table_limit is not None and not args.live:
        raise CliError("argument --table-limit: applies to live play, add --live")
    if args.base_units is not None:
        args.source = ("the base units given" + (f"; table: {where}" if named else ""), "")
    elif named:
        if not args.offered:
            raise CliError(f"argument --table: {where} offers no base unit")
        args.base_units = list(args.offered)
        args.source = (f"{where}: the table's base units", "")
    else:
        args.base_units, args.source = player_range(args.balance, goal, max_loss)


def rules_text(args):
    if not args.live:
        return "the simulator rules"
    rules = "the live rules"
    if args.table_limit is not None:
        limit = "the table's corner limit" if getattr(args, "limit_from", None) else "a table limit"
        rules += f" with {limit} of {format_amount(args.table_limit)} per square"
    return rules


def takes(args, bu):
    """Whether the best mark may go to this base unit: one the search would try and a table can take."""
    if sub_cent(bu) or not eligible(bu, args.balance, args.goal, args.max_loss):
        return False
    return args.offered is None or bu in args.offered


def odds_rows(args):
    """One dict per base unit with the fields of ODDS_FIELDS; a refused base unit keeps its row."""
    odds_setting(args)
    exact = imported("Quadshift_odds", needs_host=False)
    initial = round(args.balance, 2)
    rows = []
    with Progress(len(args.base_units), "exact odds") as progress:
        for bu in args.base_units:
            progress.step(f"base unit {format_amount(bu)}")
            row = dict.fromkeys(ODDS_FIELDS)
            row.update(base_unit=bu, best=False, note="")
            try:
                r = exact.exact_odds(bu, args.balance, args.goal, args.max_loss, live=args.live,
                                     table_limit=args.table_limit)
            except (ValueError, OverflowError) as e:
                row["note"] = f"refused: {e}"
            else:
                row.update(probability=r.probability, expected_spins=r.expected_spins,
                           expected_loss=initial - r.expected_final_balance, lost=r.outcomes["Lost"],
                           tied=r.outcomes["Tied"], table_limit=r.outcomes["Table Limit"])
                if sub_cent(bu):
                    row["note"] = SUB_CENT
                elif args.offered is not None and bu not in args.offered:
                    row["note"] = f"not offered at {args.table_choice[1]}"
            rows.append(row)
        # Raised inside the progress, so that its bar gives way to the error line.
        if all(row["probability"] is None for row in rows):
            notes = dict.fromkeys(row["note"].removeprefix("refused: ") for row in rows)
            raise CliError(f"argument --base-units: every base unit is refused: {'; '.join(notes)}")

    if not args.no_estimate:
        qs = imported("Quadshift", args.host_dir)
        if args.seed is not None:
            random.seed(args.seed)
        with Progress(len(rows), f"simulating {SESSIONS} sessions per base unit") as progress:
            for row in rows:
                progress.step(f"base unit {format_amount(row['base_unit'])}")
                if row["probability"] is None:
                    continue  # the simulator refuses what the exact odds refuse
                try:
                    pct = qs.Quadshift_Percentage(row["base_unit"], args.balance, args.goal, args.max_loss, None,
                                                  True)
                except (ValueError, OverflowError) as e:
                    raise CliError(f"base unit {format_amount(row['base_unit'])}: the estimate is refused: {e}; "
                                   "--no-estimate gives the exact odds alone") from None
                wins = round(pct * SESSIONS / 100)
                row["estimate"] = wins / SESSIONS
                row["estimate_low"], row["estimate_high"] = wilson_interval(wins, SESSIONS)

    best = None
    for row in rows:
        if row["probability"] is not None and takes(args, row["base_unit"]):
            if best is None or row["probability"] > best["probability"]:
                best = row
    if best is not None:
        best["best"] = True
    return rows


def print_odds_table(args, rows, console=None):
    console = console or output_console()
    say = console.print
    heading, explained = args.source
    say(heading)
    say(f"balance {format_amount(args.balance)}, goal +{format_amount(args.goal)}, loss limit "
        f"{format_amount(args.max_loss)}")
    say(f"exact odds under {rules_text(args)}")
    notes = print_table([c for c in ODDS_COLUMNS if c.shown(args)], rows, console)
    for note in notes:
        say(note)
    if args.live and not args.no_estimate:
        say("the Monte Carlo column plays the simulator's rules, without the live rounding")
    if any(row["best"] for row in rows):
        among = "the table's base units" if args.offered is not None else "the base units"
        say(f"* best exact probability among {among} the search would try"
            + ("; a sub-cent one is never best" if any(sub_cent(row["base_unit"]) for row in rows) else ""))
    else:
        say("no base unit fits the goal, balance and loss limit, among those a table can take")
    if explained:
        say(explained)


def run_odds(args):
    if args.detail:
        return distribution.run_detail(args)
    for option in ("png", "losses"):
        if getattr(args, option) is not None:
            raise CliError(f"argument --{option}: belongs to the detail view; add --detail")
    rows = odds_rows(args)
    if args.json:
        json.dump({"balance": args.balance, "goal": args.goal, "max_loss": args.max_loss,
                   "rules": "live" if args.live else "simulator", "table_limit": args.table_limit,
                   "table": None if args.table_choice is None else dict(zip(("casino", "table", "currency"),
                                                                            args.table_choice)),
                   "source": args.source[0], "base_units": rows}, sys.stdout, indent=2)
        print()
    elif args.csv:
        out = csv.DictWriter(sys.stdout, ODDS_FIELDS, lineterminator="\n")
        out.writeheader()
        out.writerows({k: "" if v is None else repr(v) if isinstance(v, float) else v for k, v in row.items()}
                      for row in rows)
    else:
        print_odds_table(args, rows)
    return 0


# --- sweep --------------------------------------------------------------

SWEEP_FIELDS = ["goal", "max_loss", "probability", "expected_spins", "expected_final_balance", "expected_loss",
                "expected_staked", "states", "note"]


def run_sweep(args):
    exact = imported("Quadshift_odds", needs_host=False)
    goals, losses = args.goals, args.max_losses
    for m in losses:
        check_amounts(args.balance, min(goals), m, option="--max-losses")
    # Every output is checked before the work: a bad path or a missing
    # plotting library fails with nothing written.
    check_outputs({"--csv": args.csv, "--png": args.png})
    if args.png is not None:
        plt = pyplot()
        suffix = Path(args.png).suffix.lower().lstrip(".")
        formats = plt.gcf().canvas.get_supported_filetypes()
        plt.close("all")
        if suffix not in formats:
            raise CliError(f"argument --png: {args.png} is not a picture format matplotlib writes "
                           f"({', '.join(sorted(formats))})")
    initial = round(args.balance, 2)
    cells = {}
    with Progress(len(goals) * len(losses), "exact odds over the grid") as progress:
        for g in goals:
            for m in losses:
                progress.step(f"goal {format_amount(g)}, loss limit {format_amount(m)}")
                try:
                    cells[g, m] = exact.exact_odds(args.base_unit, args.balance, g, m, live=args.live)
                except (ValueError, OverflowError) as e:
                    cells[g, m] = str(e)
    note = SUB_CENT if sub_cent(args.base_unit) else ""

    with replacing(args.csv, newline="") as f:
        out = csv.writer(f)
        out.writerow(SWEEP_FIELDS)
        for (g, m), r in cells.items():
            if isinstance(r, str):
                out.writerow([g, m, "", "", "", "", "", "", f"refused: {r}"])
            else:
                out.writerow([g, m, repr(r.probability), repr(r.expected_spins), repr(r.expected_final_balance),
                              repr(initial - r.expected_final_balance), repr(r.expected_staked), r.states, note])
    written = [args.csv]
    if args.png is not None:
        heatmap(args, goals, losses, cells)
        written.append(args.png)
    refused = sum(isinstance(r, str) for r in cells.values())
    print(f"wrote {' and '.join(written)}: {len(cells)} cells" + (f", {refused} refused" if refused else ""))
    if note:
        print(note)
    return 0


def pyplot():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CliError("argument --png: the heatmap needs matplotlib (pip install 'quadshift[plot]'); "
                       "without --png the CSV alone is written") from None
    return plt


# A cell stays legible down to this size; beyond it a panel stops growing and
# its labels and the figures in its cells are thinned instead.
CELL_INCHES = (0.55, 0.34)
MIN_PANEL, MAX_PANEL = (3.6, 2.8), (9.0, 11.0)
MARGIN = 1.6  # inches of a panel taken by its labels and colour bar
TITLE_POINTS = 11


def thinned(count, room):
    """Every how many items a label fits, for count items in room slots."""
    return max(1, math.ceil(count / max(1, room)))


def heatmap(args, goals, losses, cells):
    plt = pyplot()
    import numpy as np

    initial = round(args.balance, 2)
    probability = np.full((len(goals), len(losses)), np.nan)
    loss = np.full_like(probability, np.nan)
    for i, g in enumerate(goals):
        for j, m in enumerate(losses):
            r = cells[g, m]
            if not isinstance(r, str):
                probability[i, j] = 100 * r.probability
                loss[i, j] = initial - r.expected_final_balance
    width = min(MAX_PANEL[0], max(MIN_PANEL[0], MARGIN + CELL_INCHES[0] * len(losses)))
    height = min(MAX_PANEL[1], max(MIN_PANEL[1], 1.2 + CELL_INCHES[1] * len(goals)))
    fig, axes = plt.subplots(1, 2, figsize=(2 * width, height), dpi=110)
    # Labels as wide as the widest one, one every so many columns or rows so none overlap.
    widest = max(len(format_amount(m)) for m in losses)
    x_step = thinned(len(losses), (width - MARGIN) / max(0.35, 0.09 * widest))
    y_step = thinned(len(goals), (height - 1.2) / 0.2)
    readable = (width - MARGIN) / len(losses) >= 0.45 and (height - 1.2) / len(goals) >= 0.22
    finite = loss[~np.isnan(loss)]
    money = args.currency or "in the balance's currency"
    panels = [
        (axes[0], probability, "viridis", 0, 100, "chance to reach the goal (%)", "{:.0f}%", "chance (%)"),
        (axes[1], loss, "magma_r", min(0.0, finite.min(initial=0)), max(0.01, finite.max(initial=0)),
         "expected loss", "{:.2f}", f"expected loss ({money})"),
    ]
    for ax, z, colours, low, high, label, form, unit in panels:
        cmap = plt.get_cmap(colours).with_extremes(bad="lightgrey")
        im = ax.imshow(z, origin="lower", aspect="auto", cmap=cmap, vmin=low, vmax=high)
        ax.set_xticks(range(0, len(losses), x_step), [format_amount(m) for m in losses[::x_step]])
        ax.set_yticks(range(0, len(goals), y_step), [format_amount(g) for g in goals[::y_step]])
        ax.set_xlabel("loss limit")
        ax.set_ylabel("goal")
        ax.set_title(label, fontsize=10)
        if readable:
            middle = (low + high) / 2
            for i in range(len(goals)):
                for j in range(len(losses)):
                    if not math.isnan(z[i, j]):
                        dark = (z[i, j] < middle) == (colours == "viridis")
                        ax.text(j, i, form.format(z[i, j]), ha="center", va="center", fontsize=7,
                                color="white" if dark else "black")
        fig.colorbar(im, ax=ax, label=unit)
    rules = ", live rules" if args.live else ""
    notes = ["grey: refused"] if np.isnan(probability).any() else []
    if sub_cent(args.base_unit):
        notes.append("a sub-cent base unit: the rounding to cents can create money, these are not a player's odds")
    title = (f"Base unit {format_amount(args.base_unit)}, balance {format_amount(args.balance)}{rules}"
             + "".join(f"; {n}" for n in notes))
    # Wrapped to the figure's width (about 0.6 of the font size a character), so no edge cuts it.
    fig.suptitle(textwrap.fill(title, max(20, int(fig.get_figwidth() * 72 / (0.6 * TITLE_POINTS)))),
                 fontsize=TITLE_POINTS)
    fig.tight_layout()
    with replacing(args.png, "wb") as f:
        fig.savefig(f, format=Path(args.png).suffix.lower().lstrip("."))
    plt.close(fig)


# --- demo ---------------------------------------------------------------


DEMO_MISSING = ("the demo needs the stand-in host (Tablehand.py and Live_Graph.py: host/ of the repository), "
                "found neither beside this package nor under the working directory; give --host-dir DIR or set "
                f"{HOST_ENV}")
HOST_DIR_HELP = f"directory of the stand-in host modules (default: host/ of the checkout, or ${HOST_ENV})"


def demo_host(host_dir):
    """Makes the stand-in host importable for the demo, which plays on its simulated table."""
    try:
        use_host(host_dir)
    except CliError:
        if host_dir is not None:
            raise
        raise CliError(DEMO_MISSING) from None
    tablehand = imported("Tablehand", host_dir)
    if not callable(getattr(tablehand, "setup", None)):
        raise CliError(f"the demo plays on the stand-in host's simulated table, which {tablehand.__file__} does "
                       "not offer; give --host-dir with host/ of the repository")


def run_demo(args):
    helping = bool({"-h", "--help"} & set(args.demo_args))
    try:
        demo_host(args.host_dir)
    except CliError as e:
        if not helping:
            raise
        # The demo's own options need the host (its casinos); without it, ours and what is missing.
        print(f"usage: {PROG} demo [--host-dir HOST_DIR] [demo options]\n\n"
              f"  --host-dir HOST_DIR  {HOST_DIR_HELP}\n\n{e}")
        return 0
    from quadshift_cli import demo

    # The demo parses its own options, -h included, and reports its own bad
    # input as one line under our name.
    try:
        result = demo.main(list(args.demo_args), prog=f"{PROG} demo")
    except SystemExit as e:
        if isinstance(e.code, str):
            raise CliError(e.code) from None
        result = e.code
        if not result and helping:
            print(f"\nand of {PROG} demo itself:\n  --host-dir HOST_DIR   {HOST_DIR_HELP}")
    return result if isinstance(result, int) else 0


# --- parser -------------------------------------------------------------


def version():
    try:
        return importlib.metadata.version("quadshift")
    except importlib.metadata.PackageNotFoundError:
        return "unknown (not installed)"


def build_parser():
    parser = Parser(prog=PROG, description="Exact odds and demo sessions of the Quadshift strategy.",
                    formatter_class=HelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{odds,need,sweep,demo,check-host}",
                                parser_class=Parser)
    above0, amounts = typed(positive), typed(grid)
    lists = "a list (5,10,20 or 5 10 20) or an inclusive range start:stop:step"

    p = sub.add_parser("odds", help="exact odds of base units, beside the simulator's estimate",
                       formatter_class=HelpFormatter,
                       description="For each base unit: the exact probability of reaching the goal, the "
                                   "Monte Carlo estimate of Quadshift_Percentage (10000 sessions) with its "
                                   "95% interval, the expected spins and the expected loss. The base units are "
                                   "those of the table named by --casino/--table/--currency (whose corner limit "
                                   "and live rules then apply), else those given, else a player's range.")
    p.add_argument("--balance", type=above0, required=True, help="starting balance")
    p.add_argument("--goal", type=above0, required=True,
                   help="profit at which a session stops (it stops at the balance plus the goal)")
    p.add_argument("--max-loss", type=above0, required=True,
                   help="loss limit, at most the balance: no stake goes below the balance minus it")
    p.add_argument("--base-units", type=amounts, nargs="+", metavar="UNITS",
                   help=f"base units to compare: {lists} (default: the named table's, else a player's range: "
                        "round steps up to the largest whose whole ladder fits the loss limit)")
    add_table_options(p)
    p.add_argument("--seed", type=int, help="seed of the generator for the estimates (default: unseeded)")
    p.add_argument("--no-estimate", action="store_true",
                   help="exact odds only (needs no host modules, unless a table is named)")
    p.add_argument("--detail", action="store_true",
                   help="one base unit in full: how sessions end, their final balances, the chance of losing at "
                        "least some amounts and how long they last (the base unit given, else the best)")
    p.add_argument("--losses", type=amounts, nargs="+", metavar="AMOUNTS",
                   help="with --detail: the losses whose chance to tell (default: a cent and a quarter, half, "
                        "three quarters and all of the loss limit)")
    p.add_argument("--png", help="with --detail: a figure of the final balances and the session length, a PNG (or "
                                 "another format matplotlib writes)")
    form = p.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="the table's fields as JSON on stdout")
    form.add_argument("--csv", action="store_true", help="the table's fields as CSV on stdout")
    p.set_defaults(run=run_odds)

    distribution.register_need(sub, HelpFormatter, amounts, lists)

    p = sub.add_parser("sweep", help="exact odds over goals and loss limits, as a CSV and a heatmap",
                       formatter_class=HelpFormatter,
                       description="Exact probability of reaching the goal, and the expected values, over a "
                                   "grid of goals and loss limits: a CSV, and a heatmap with --png (which needs "
                                   f"matplotlib). Grids are {lists}.")
    p.add_argument("--base-unit", type=above0, required=True, help="base unit of the sessions")
    p.add_argument("--balance", type=above0, required=True, help="starting balance")
    p.add_argument("--goals", type=amounts, nargs="+", required=True, metavar="GOALS", help="goals")
    p.add_argument("--max-losses", type=amounts, nargs="+", required=True, metavar="LOSSES",
                   help="loss limits, each at most the balance")
    p.add_argument("--live", action="store_true", help="live play's rounding of the recovery stake")
    p.add_argument("--currency", help="currency of the amounts, named on the heatmap (default: none named)")
    p.add_argument("--csv", default="sweep.csv", help="table file")
    p.add_argument("--png", help="heatmap file, a PNG (or another format matplotlib writes); none by default")
    p.set_defaults(run=run_sweep)

    p = sub.add_parser("demo", help="a live session against the simulated table (its options: demo -h)",
                       add_help=False, formatter_class=HelpFormatter,
                       description="Runs the demo session of the stand-in host; every other argument, -h "
                                   "included, goes to it.")
    p.add_argument("--host-dir", help=HOST_DIR_HELP)
    p.set_defaults(run=run_demo, takes_extra=True)

    check_host.register(sub, HelpFormatter)
    return parser


def parse(argv):
    parser = build_parser()
    # The demo's own options go to it unread.
    args, extra = parser.parse_known_args(argv)
    if extra and not getattr(args, "takes_extra", False):
        raise UsageError(f"{PROG} {args.command}", "unrecognized arguments: " + " ".join(extra))
    args.demo_args = extra
    for name in ("base_units", "goals", "max_losses", "losses"):
        if getattr(args, name, None) is not None:
            try:
                setattr(args, name, flat(getattr(args, name)))
            except CliError as e:
                raise UsageError(f"{PROG} {args.command}", f"argument --{name.replace('_', '-')}: {e}") from None
    return args


def main(argv=None):
    prog = PROG
    try:
        args = parse(argv)
        prog = f"{PROG} {args.command}"
        status = args.run(args)
        sys.stdout.flush()  # a closed pipe is found here, not in the interpreter's flush at exit
        return status
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return closed_pipe()
    except UsageError as e:
        prog, message = e.prog, str(e)
    except CliError as e:
        message = str(e)
    except (OSError, MemoryError) as e:
        # What the machine refused (a file, a folder, memory) is the user's to mend. Anything
        # else is a fault of ours or of the host: its traceback goes out whole, to be reported.
        message = str(e) or type(e).__name__
    print(f"{prog}: error: " + " ".join(message.split()), file=sys.stderr)
    return 2
