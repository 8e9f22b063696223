"""The `quadshift` command line.

    quadshift odds   exact odds of base units, beside the simulator's estimate
    quadshift sweep  exact odds over a grid of goals and loss limits (PNG, CSV)
    quadshift demo   a live session against the simulated table

Every error is one line on stderr and a non-zero exit status.
"""

import argparse
import contextlib
import csv
import io
import importlib.util
import math
import random
import sys
from pathlib import Path

from quadshift_cli.support import CliError, Progress, amount, grid, host_directory, odds_module, quadshift_module, use_host

SESSIONS = 10000  # what one Quadshift_Percentage call plays
Z95 = 1.959963984540054


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise CliError(f"{self.prog}: {message}")


def wilson_interval(successes, n, z=Z95):
    """95% score interval of a binomial share; sound near 0 and 1 too."""
    p = successes / n
    denom = 1 + z * z / n
    centre = (p + z * z / (2 * n)) / denom
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denom
    return max(0.0, centre - half), min(1.0, centre + half)


def eligible(base_unit, balance, goal, max_loss):
    # The base unit search of Quadshift skips base units above any amount.
    return base_unit <= goal and base_unit <= balance and base_unit <= max_loss


def format_amount(x):
    # repr keeps 1 and 1.0 apart: the rules may treat them differently.
    return repr(x)


# --- odds ---------------------------------------------------------------


def run_odds(args):
    exact = odds_module()
    rows = []
    progress = Progress(len(args.base_units), "exact odds")
    for bu in args.base_units:
        progress.step(f"(base unit {format_amount(bu)})")
        r = exact.exact_odds(bu, args.balance, args.goal, args.max_loss, live=args.live)
        rows.append({"base_unit": bu, "odds": r, "estimate": None})
    progress.finish()

    if not args.no_estimate:
        qs = quadshift_module(args.host_dir)
        if args.seed is not None:
            random.seed(args.seed)
        progress = Progress(len(rows), f"simulating {SESSIONS} sessions per base unit")
        for row in rows:
            progress.step(f"(base unit {format_amount(row['base_unit'])})")
            pct = qs.Quadshift_Percentage(row["base_unit"], args.balance, args.goal, args.max_loss, None, True)
            row["estimate"] = round(pct * SESSIONS / 100)
        progress.finish()

    best = None
    for i, row in enumerate(rows):
        if eligible(row["base_unit"], args.balance, args.goal, args.max_loss):
            if best is None or row["odds"].probability > rows[best]["odds"].probability:
                best = i

    initial = round(args.balance, 2)
    header = ["base unit", "exact", "Monte Carlo (95% interval)", "exp. spins", "exp. loss", ""]
    table = []
    for i, row in enumerate(rows):
        r = row["odds"]
        if row["estimate"] is None:
            mc = "-"
        else:
            lo, hi = wilson_interval(row["estimate"], SESSIONS)
            mc = f"{100 * row['estimate'] / SESSIONS:.2f}% [{100 * lo:.2f}, {100 * hi:.2f}]"
        table.append([
            format_amount(row["base_unit"]),
            f"{100 * r.probability:.2f}%",
            mc,
            f"{r.expected_spins:.1f}",
            f"{initial - r.expected_final_balance:.2f}",
            "*" if i == best else "",
        ])
    widths = [max(len(line[c]) for line in [header] + table) for c in range(len(header))]
    for line in [header] + table:
        print("  ".join(cell.rjust(w) if c < 5 else cell for c, (cell, w) in enumerate(zip(line, widths))).rstrip())
    rules = "live rules" if args.live else "simulator rules"
    print(f"balance {format_amount(args.balance)}, goal {format_amount(args.goal)}, "
          f"loss limit {format_amount(args.max_loss)}; exact odds under the {rules}")
    if args.live and not args.no_estimate:
        print("the Monte Carlo column plays the simulator's rules, without the live rounding")
    if best is None:
        print("no base unit fits the goal, balance and loss limit")
    else:
        print("* best exact probability among the base units the search would try")
    return 0


# --- sweep --------------------------------------------------------------


def run_sweep(args):
    exact = odds_module()
    goals, losses = args.goals, args.max_losses
    # A missing plotting library or a bad output path fails before the work.
    pyplot()
    for path in (args.csv, args.png):
        if not Path(path).resolve().parent.is_dir():
            raise CliError(f"no directory for {path}")
    cells = {}
    progress = Progress(len(goals) * len(losses), "exact odds over the grid")
    for g in goals:
        for m in losses:
            progress.step(f"(goal {format_amount(g)}, loss limit {format_amount(m)})")
            try:
                cells[g, m] = exact.exact_odds(args.base_unit, args.balance, g, m, live=args.live)
            except ValueError as e:
                cells[g, m] = str(e)
    progress.finish()

    with open(args.csv, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["goal", "max_loss", "probability", "expected_spins", "expected_final_balance",
                      "expected_staked", "states", "note"])
        for (g, m), r in cells.items():
            if isinstance(r, str):
                out.writerow([g, m, "", "", "", "", "", r])
            else:
                out.writerow([g, m, repr(r.probability), repr(r.expected_spins), repr(r.expected_final_balance),
                              repr(r.expected_staked), r.states, ""])
    heatmap(args, goals, losses, cells)
    refused = sum(isinstance(r, str) for r in cells.values())
    print(f"wrote {args.csv} and {args.png}: {len(cells)} cells" + (f", {refused} refused" if refused else ""))
    return 0


def pyplot():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CliError("the heatmap needs matplotlib (pip install matplotlib)") from None
    return plt


def heatmap(args, goals, losses, cells):
    plt = pyplot()
    import numpy as np

    z = np.full((len(goals), len(losses)), np.nan)
    for i, g in enumerate(goals):
        for j, m in enumerate(losses):
            r = cells[g, m]
            if not isinstance(r, str):
                z[i, j] = 100 * r.probability
    fig, ax = plt.subplots(figsize=(1.2 + 0.62 * len(losses), 1.4 + 0.42 * len(goals)), dpi=110)
    cmap = plt.get_cmap("viridis").with_extremes(bad="lightgrey")
    im = ax.imshow(z, origin="lower", aspect="auto", cmap=cmap, vmin=0, vmax=100)
    ax.set_xticks(range(len(losses)), [format_amount(m) for m in losses])
    ax.set_yticks(range(len(goals)), [format_amount(g) for g in goals])
    ax.set_xlabel("loss limit")
    ax.set_ylabel("goal")
    rules = ", live rules" if args.live else ""
    ax.set_title(f"Chance to reach the goal (base unit {format_amount(args.base_unit)}, "
                 f"balance {format_amount(args.balance)}{rules})", fontsize=10)
    if len(goals) * len(losses) <= 400:
        for i in range(len(goals)):
            for j in range(len(losses)):
                if not math.isnan(z[i, j]):
                    ax.text(j, i, f"{z[i, j]:.0f}", ha="center", va="center", fontsize=7,
                            color="white" if z[i, j] < 60 else "black")
    fig.colorbar(im, ax=ax, label="probability (%)")
    fig.tight_layout()
    fig.savefig(args.png)
    plt.close(fig)


# --- demo ---------------------------------------------------------------


def demo_file(host_dir):
    directory = host_directory(host_dir)
    if directory is None:
        spec = importlib.util.find_spec("Tablehand")
        if spec is not None and spec.origin:
            directory = Path(spec.origin).parent
    if directory is None or not (directory / "demo.py").is_file():
        raise CliError("the demo needs the repository's host/ directory with demo.py; give --host-dir")
    return directory / "demo.py"


def run_demo(args):
    path = demo_file(args.host_dir)
    use_host(str(path.parent))
    spec = importlib.util.spec_from_file_location("quadshift_demo", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    entry = getattr(module, "main", None)
    if not callable(entry):
        raise CliError(f"{path.name} has no main() to run")
    # The demo's own parser reports bad options as usage plus an error line
    # and exits; only that error line is kept, as the one line of ours.
    captured = io.StringIO()
    try:
        with contextlib.redirect_stderr(captured):
            result = entry(list(args.demo_args))
    except SystemExit as e:
        lines = [line for line in captured.getvalue().splitlines() if line.strip()]
        if e.code in (None, 0):
            sys.stderr.write(captured.getvalue())
            return 0
        if isinstance(e.code, str):
            raise CliError(e.code) from None
        raise CliError(lines[-1] if lines else f"the demo stopped with status {e.code}") from None
    sys.stderr.write(captured.getvalue())
    return result if isinstance(result, int) else 0


# --- parser -------------------------------------------------------------


def _typed(fn):
    # argparse reports a failing type by the function's name; a CliError
    # carries a better message, so it goes out unchanged.
    def convert(text):
        try:
            return fn(text)
        except CliError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    convert.__name__ = fn.__name__
    return convert


def build_parser():
    parser = Parser(prog="quadshift", description="Exact odds and demo sessions of the Quadshift strategy.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{odds,sweep,demo}")
    num, nums = _typed(amount), _typed(grid)

    p = sub.add_parser("odds", help="exact odds of base units, beside the simulator's estimate",
                       description="For each base unit: the exact probability of reaching the goal, the "
                                   "Monte Carlo estimate of Quadshift_Percentage (10000 sessions) with its "
                                   "95%% interval, the expected spins and the expected loss.")
    p.add_argument("--balance", type=num, required=True, help="starting balance")
    p.add_argument("--goal", type=num, required=True, help="profit goal")
    p.add_argument("--max-loss", type=num, required=True, help="loss limit")
    p.add_argument("--base-units", type=num, nargs="+", required=True, metavar="UNIT", help="base units to compare")
    p.add_argument("--seed", type=int, help="seed of the generator for the estimates")
    p.add_argument("--no-estimate", action="store_true", help="exact odds only (needs no host modules)")
    p.add_argument("--live", action="store_true", help="live play's rounding of the recovery stake")
    p.add_argument("--host-dir", help="directory of the stand-in host modules")
    p.set_defaults(run=run_odds)

    p = sub.add_parser("sweep", help="exact odds over goals and loss limits, as a heatmap and CSV",
                       description="Exact probability of reaching the goal over a grid of goals and loss "
                                   "limits. Grids are lists (5,10,20) or inclusive ranges (5:50:5).")
    p.add_argument("--base-unit", type=num, required=True)
    p.add_argument("--balance", type=num, required=True, help="starting balance")
    p.add_argument("--goals", type=nums, required=True, help="goals, a list or start:stop:step")
    p.add_argument("--max-losses", type=nums, required=True, help="loss limits, a list or start:stop:step")
    p.add_argument("--live", action="store_true", help="live play's rounding of the recovery stake")
    p.add_argument("--png", default="sweep.png", help="heatmap file (default sweep.png)")
    p.add_argument("--csv", default="sweep.csv", help="table file (default sweep.csv)")
    p.set_defaults(run=run_sweep)

    p = sub.add_parser("demo", help="a live session against the simulated table",
                       description="Runs the demo session of the stand-in host; every other argument "
                                   "goes to it.")
    p.add_argument("--host-dir", help="directory of the stand-in host modules and demo.py")
    p.set_defaults(run=run_demo, takes_extra=True)
    return parser


def main(argv=None):
    parser = build_parser()
    try:
        # The demo's own options go to it unread.
        args, extra = parser.parse_known_args(argv)
        if extra and not getattr(args, "takes_extra", False):
            parser.error("unrecognized arguments: " + " ".join(extra))
        args.demo_args = extra
        return args.run(args)
    except KeyboardInterrupt:
        print("quadshift: interrupted", file=sys.stderr)
        return 130
    except CliError as e:
        message = str(e)
    except (ValueError, TypeError, OverflowError, OSError, MemoryError) as e:
        message = str(e) or type(e).__name__
    except Exception as e:  # noqa: BLE001 - the promise is one line, whatever failed
        message = f"{type(e).__name__}: {e}"
    print("quadshift: error: " + " ".join(message.split()), file=sys.stderr)
    return 2
