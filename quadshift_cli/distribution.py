"""The whole picture of one base unit, and the question the other way round.

    quadshift odds --detail   how a session ends, with what balance, after how many spins
    quadshift need            the loss limit (or goal) that gives a chance

Both take the base units and rules as `quadshift odds` does (odds_setting).
"""

import json
import sys
import textwrap
from pathlib import Path

from quadshift_cli import cli
from quadshift_cli.render import Column, output_console, print_table
from quadshift_cli.support import (CliError, Progress, add_table_options, check_outputs, imported, positive, replacing,
                                   typed)

# The shares of sessions at which the final balance and the session length are told.
BALANCE_QUANTILES = (0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99)
SPINS_QUANTILES = (0.5, 0.9, 0.99)
# Losses told by default, as shares of the loss limit (and a cent: any loss at all).
LOSS_SHARES = (0.25, 0.5, 0.75, 1)
# The cumulative sums of the final balances carry the rounding of many additions.
SLACK = 1e-12


def share(q):
    return f"{100 * q:g}%" + (" (median)" if q == 0.5 else "")


def balance_quantile(balances, q):
    """The smallest final balance b with P(final <= b) >= q; balances ascending (balance, probability)."""
    total = 0.0
    for balance, probability in balances:
        total += probability
        if total >= q - SLACK:
            return balance
    return balances[-1][0]


def signed(x):
    # Whole cents: the rules round every balance, so -0.00 never means a loss.
    return f"{round(x, 2) + 0.0:+.2f}"


def money(x):
    return f"{x:.2f}"


def loss_amounts(args):
    """The losses whose chance the view tells: those given, else a cent and shares of the loss limit."""
    if args.losses is not None:
        return list(dict.fromkeys(args.losses))
    return list(dict.fromkeys([0.01] + [round(s * args.max_loss, 2) for s in LOSS_SHARES if s * args.max_loss >= 0.01]))


def detail_unit(args):
    """The base unit of the detail view: the one given, else the best of the table's or the range."""
    if args.base_units is not None and len(args.base_units) > 1:
        raise CliError("argument --detail: shows one base unit; give --base-units with one, or none for the best")
    rows = cli.odds_rows(args)
    if len(rows) == 1:
        if rows[0]["probability"] is None:
            raise CliError(f"argument --base-units: {rows[0]['note']}")
        return rows[0]["base_unit"]
    best = [row for row in rows if row["best"]]
    if not best:
        raise CliError("argument --detail: no base unit fits the goal, balance and loss limit; give --base-units")
    return best[0]["base_unit"]


def detail(args):
    """The fields of the detail view, as a dict (also what --json prints)."""
    if args.csv:
        raise CliError("argument --csv: the detail view is a table or --json")
    if args.png is not None:
        check_outputs({"--png": args.png})
        pyplot_for(args.png)
    args.no_estimate = True  # the detail is exact; the estimate belongs to the comparison
    bu = detail_unit(args)
    exact = imported("Quadshift_odds", needs_host=False)
    try:
        d = exact.exact_distribution(bu, args.balance, args.goal, args.max_loss, live=args.live,
                                     table_limit=args.table_limit)
    except (ValueError, OverflowError) as e:
        raise CliError(f"base unit {cli.format_amount(bu)} is refused: {e}") from None
    start = round(args.balance, 2)
    balances = sorted(d.final_balances.items())
    outcomes = d.outcomes if args.live else {k: v for k, v in d.outcomes.items() if k != "Table Limit"}
    return {
        "base_unit": bu, "balance": args.balance, "goal": args.goal, "max_loss": args.max_loss,
        "rules": "live" if args.live else "simulator", "table_limit": args.table_limit,
        "table": None if args.table_choice is None else dict(zip(("casino", "table", "currency"), args.table_choice)),
        "probability": d.probability, "expected_spins": d.expected_spins,
        "expected_final_balance": d.expected_final_balance, "expected_loss": start - d.expected_final_balance,
        "outcomes": outcomes,
        "final_balance_quantiles": [{"q": q, "balance": balance_quantile(balances, q)} for q in BALANCE_QUANTILES],
        "loss_at_least": [{"amount": a, "probability": d.loss_probability(a)} for a in loss_amounts(args)],
        "spins_quantiles": [{"q": q, "spins": d.spins_quantile(q)} for q in SPINS_QUANTILES],
        "final_balances": [[b, p] for b, p in balances],
        "spins_survival": list(d.spins_survival),
        "note": cli.SUB_CENT if cli.sub_cent(bu) else "",
    }


def where(args):
    if args.table_choice is None:
        return ""
    casino, table, currency = args.table_choice
    return f" at {table} at {casino}, {currency}"


def print_detail(args, view, console=None):
    console = console or output_console()
    say = console.print
    start = round(args.balance, 2)
    say(f"base unit {cli.format_amount(view['base_unit'])}{where(args)}")
    say(f"balance {cli.format_amount(args.balance)}, goal +{cli.format_amount(args.goal)}, loss limit "
        f"{cli.format_amount(args.max_loss)}")
    say(f"exact odds under {cli.rules_text(args)}")
    if view["note"]:
        say(view["note"])
    say("")
    print_table([Column("how it ends", lambda r: r[0], justify="left"),
                 Column("chance", lambda r: cli._percent(r[1]))], list(view["outcomes"].items()), console)
    say(f"on average: a final balance of {money(view['expected_final_balance'])} "
        f"({signed(view['expected_final_balance'] - start)}) after {view['expected_spins']:.1f} spins")
    say("")
    print_table([Column("sessions ending at or below", lambda r: share(r["q"]), justify="left"),
                 Column("final balance", lambda r: money(r["balance"])),
                 Column("vs. start", lambda r: signed(r["balance"] - start))],
                view["final_balance_quantiles"], console)
    say("")
    print_table([Column("losing at least", lambda r: money(r["amount"]), justify="left"),
                 Column("chance", lambda r: cli._percent(r["probability"]))], view["loss_at_least"], console)
    say("")
    print_table([Column("sessions over within", lambda r: share(r["q"]), justify="left"),
                 Column("spins", lambda r: str(r["spins"]))], view["spins_quantiles"], console)


def run_detail(args):
    view = detail(args)
    # The figure first: a reader of the text that goes away early does not cost it.
    if args.png is not None:
        figure(args, view, args.png)
    if args.json:
        json.dump(view, sys.stdout, indent=2)
        print()
    else:
        print_detail(args, view)
        if args.png is not None:
            print(f"wrote {args.png}")
    return 0


# --- the figure -----------------------------------------------------------------


def pyplot_for(path):
    """pyplot, once the picture format of path is known to be one matplotlib writes."""
    plt = cli.pyplot()
    suffix = Path(path).suffix.lower().lstrip(".")
    fig = plt.figure()
    formats = fig.canvas.get_supported_filetypes()
    plt.close(fig)
    if suffix not in formats:
        raise CliError(f"argument --png: {path} is not a picture format matplotlib writes "
                       f"({', '.join(sorted(formats))})")
    return plt


def draw(args, view):
    """The figure: the final balances' chances (left) and the share of sessions still playing by spin (right)."""
    plt = cli.pyplot()
    start = round(args.balance, 2)
    unit = args.table_choice[2] if args.table_choice else (getattr(args, "currency", None) or "")
    money_label = f" ({unit})" if unit else ""
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.4), dpi=110)
    balances = [b for b, _ in view["final_balances"]]
    chances = [100 * p for _, p in view["final_balances"]]
    left.vlines(balances, 0, chances, color="tab:blue", linewidth=1.2, label="chance of a final balance")
    left.plot(balances, chances, "o", color="tab:blue", markersize=2.5)
    for x, colour, label in ((start, "grey", f"start {money(start)}"),
                             (round(start + args.goal, 2), "tab:green", f"goal {money(start + args.goal)}"),
                             (round(start - args.max_loss, 2), "tab:red", f"floor {money(start - args.max_loss)}")):
        left.axvline(x, color=colour, linestyle="--", linewidth=1, label=label)
    left.set_xlabel(f"final balance{money_label}")
    left.set_ylabel("chance (%)")
    left.set_ylim(bottom=0)
    left.set_title("final balance", fontsize=10)
    left.legend(fontsize=7, loc="upper center")

    survival = [100 * s for s in view["spins_survival"]]
    right.step(range(len(survival)), survival, where="post", color="tab:purple", label="sessions still playing")
    for q, colour in zip(SPINS_QUANTILES, ("tab:orange", "tab:brown", "black")):
        n = next(r["spins"] for r in view["spins_quantiles"] if r["q"] == q)
        right.axvline(n, color=colour, linestyle=":", linewidth=1, label=f"{share(q)} over within {n} spins")
    right.set_xlabel("spins")
    right.set_ylabel("sessions lasting longer (%)")
    right.set_ylim(0, 100)
    right.set_xlim(0, max(1, next(r["spins"] for r in view["spins_quantiles"] if r["q"] == SPINS_QUANTILES[-1]) * 1.3))
    right.set_title("session length", fontsize=10)
    right.legend(fontsize=7, loc="upper right")

    rules = cli.rules_text(args)
    title = (f"Base unit {cli.format_amount(view['base_unit'])}, balance {cli.format_amount(args.balance)}, goal "
             f"+{cli.format_amount(args.goal)}, loss limit {cli.format_amount(args.max_loss)}: {rules}"
             + (f"; {view['note']}" if view["note"] else ""))
    fig.suptitle(textwrap.fill(title, max(20, int(fig.get_figwidth() * 72 / (0.6 * cli.TITLE_POINTS)))),
                 fontsize=cli.TITLE_POINTS)
    fig.tight_layout()
    return fig


def figure(args, view, path):
    plt = cli.pyplot()
    fig = draw(args, view)
    try:
        with replacing(path, "wb") as f:
            fig.savefig(f, format=Path(path).suffix.lower().lstrip("."))
    finally:
        plt.close(fig)


# --- need -------------------------------------------------------------------------


def chance(text):
    """A chance above 0 and at most 1, as a share (0.5) or a percentage (50%)."""
    text = text.strip()
    percent = text.endswith("%")
    try:
        value = float(text.removesuffix("%"))
    except ValueError:
        raise CliError(f"not a chance: {text!r} (a share like 0.5, or 50%)") from None
    if percent:
        value /= 100
    if not 0 < value <= 1:
        raise CliError(f"must be above 0 and at most 1 (or 100%), not {text}")
    return value


NEED_FIELDS = ["base_unit", "max_loss", "goal", "probability", "expected_spins", "expected_loss", "note"]


def need_rows(args):
    """One dict per base unit: the amount searched for (None when none gives the chance) and the odds at it."""
    searched = "max_loss" if args.max_loss is None else "goal"
    given = args.goal if searched == "max_loss" else args.max_loss
    # The range is made for a loss limit up to the balance, or a goal as large as it.
    if searched == "max_loss":
        cli.odds_setting(args, max_loss=args.balance)
    else:
        cli.odds_setting(args, goal=args.balance)
    args.searched = searched
    exact = imported("Quadshift_odds", needs_host=False)
    start = round(args.balance, 2)
    keywords = {"live": args.live, "table_limit": args.table_limit}
    rows = []
    with Progress(len(args.base_units), f"searching the {'loss limit' if searched == 'max_loss' else 'goal'}") \
            as progress:
        for bu in args.base_units:
            progress.step(f"base unit {cli.format_amount(bu)}")
            row = dict.fromkeys(NEED_FIELDS)
            row.update(base_unit=bu, note="")
            row["goal" if searched == "max_loss" else "max_loss"] = given
            try:
                if searched == "max_loss":
                    found = exact.loss_limit_for(bu, args.balance, args.goal, args.chance, **keywords)
                    at = (bu, args.balance, args.goal, found if found is not None else args.balance)
                else:
                    found = exact.goal_for(bu, args.balance, args.max_loss, args.chance, **keywords)
                    at = (bu, args.balance, found if found is not None else 0.01, args.max_loss)
                r = exact.exact_odds(*at, **keywords)
            except (ValueError, OverflowError) as e:
                row["note"] = f"refused: {e}"
                rows.append(row)
                continue
            row[searched] = found
            if found is None:
                if searched == "max_loss":
                    row["note"] = (f"at most {cli._percent(r.probability)}, at a loss limit of the whole "
                                   f"balance ({cli.format_amount(args.balance)})")
                else:
                    row["note"] = f"at most {cli._percent(r.probability)}, at a goal of a cent"
            else:
                row.update(probability=r.probability, expected_spins=r.expected_spins,
                           expected_loss=start - r.expected_final_balance)
                if cli.sub_cent(bu):
                    row["note"] = cli.SUB_CENT
                elif args.offered is not None and bu not in args.offered:
                    row["note"] = f"not offered at {args.table_choice[1]}"
            rows.append(row)
        if all(row["note"].startswith("refused: ") for row in rows):
            notes = dict.fromkeys(row["note"].removeprefix("refused: ") for row in rows)
            raise CliError(f"argument --base-units: every base unit is refused: {'; '.join(notes)}")
    return rows


def _found(searched):
    none = "none up to the balance" if searched == "max_loss" else "none"

    def cell(row):
        if row["note"].startswith("refused: "):
            return "refused"
        return none if row[searched] is None else money(row[searched])

    return cell


def need_columns(searched):
    return [
        Column("base unit", lambda r: cli.format_amount(r["base_unit"])),
        Column("smallest loss limit" if searched == "max_loss" else "largest goal", _found(searched),
               shorter=Column("loss limit" if searched == "max_loss" else "goal", _found(searched), rank=9)),
        Column("chance", lambda r: cli._percent(r["probability"])),
        Column("exp. spins", cli._number("expected_spins", 1), rank=7,
               shorter=Column("spins", cli._number("expected_spins", 1), rank=8)),
        Column("exp. loss", cli._number("expected_loss", 2), rank=6),
        Column("note", lambda r: r["note"], justify="left", rank=1, under=True),
    ]


def print_need(args, rows, console=None):
    console = console or output_console()
    say = console.print
    say(args.source[0])
    if args.searched == "max_loss":
        say(f"balance {cli.format_amount(args.balance)}, goal +{cli.format_amount(args.goal)}: the smallest loss "
            f"limit for a chance of {cli._percent(args.chance)}")
    else:
        say(f"balance {cli.format_amount(args.balance)}, loss limit {cli.format_amount(args.max_loss)}: the "
            f"largest goal for a chance of {cli._percent(args.chance)}")
    say(f"exact odds under {cli.rules_text(args)}")
    for note in print_table(need_columns(args.searched), rows, console):
        say(note)
    if args.source[1]:
        say(args.source[1])


def run_need(args):
    rows = need_rows(args)
    if args.json:
        json.dump({"balance": args.balance, "goal": args.goal, "max_loss": args.max_loss, "chance": args.chance,
                   "searched": args.searched, "rules": "live" if args.live else "simulator",
                   "table_limit": args.table_limit,
                   "table": None if args.table_choice is None else dict(zip(("casino", "table", "currency"),
                                                                            args.table_choice)),
                   "source": args.source[0], "base_units": rows}, sys.stdout, indent=2)
        print()
    else:
        print_need(args, rows)
    return 0


def register_need(sub, formatter, amounts, lists):
    above0 = typed(positive)
    p = sub.add_parser("need", help="the loss limit (or goal) that gives a chance of reaching the goal",
                       formatter_class=formatter,
                       description="For each base unit: the smallest loss limit, to the cent, at which the exact "
                                   "chance of reaching the goal is at least --chance (with --goal), or the "
                                   "largest goal that keeps it (with --max-loss), and the odds there. The base "
                                   "units and rules are chosen as by quadshift odds.")
    p.add_argument("--balance", type=above0, required=True, help="starting balance")
    searched = p.add_mutually_exclusive_group(required=True)
    searched.add_argument("--goal", type=above0, help="profit at which a session stops: find the loss limit")
    searched.add_argument("--max-loss", type=above0, help="loss limit, at most the balance: find the goal")
    p.add_argument("--chance", type=typed(chance), required=True,
                   help="the chance of reaching the goal wanted: a share (0.5) or a percentage (50%%)")
    p.add_argument("--base-units", type=amounts, nargs="+", metavar="UNITS",
                   help=f"base units: {lists} (default: the named table's, else a player's range)")
    add_table_options(p)
    p.add_argument("--json", action="store_true", help="the table's fields as JSON on stdout")
    p.set_defaults(run=run_need)
