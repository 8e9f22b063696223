"""quadshift odds --detail and quadshift need as a player reads them: the figures are those of
the exact distribution and searches, in any terminal width, as JSON, and as a figure."""

import json

import pytest

import Quadshift_odds
import Tablehand
from commands import console_of, rows_of, run
from quadshift_cli import cli, distribution

DETAIL = ["odds", "--balance", "250", "--goal", "100", "--max-loss", "200", "--detail"]
CORNER = Tablehand.max_bets("Northgate", "European Roulette")[3]
LIVE_AT_TABLE = {"live": True, "table_limit": CORNER}


def section(out, header):
    """The rows of the small table that starts with header: first cell (words until two spaces) to the rest."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header))
    rows = {}
    for line in lines[start + 1:]:
        if not line.strip() or not line.startswith(" ") and "  " not in line:
            break
        name, _, rest = line.partition("  ")
        rows[name.strip()] = rest.split()
    return rows


@pytest.fixture
def at_width(monkeypatch):
    def make(width):
        console = console_of(width)
        monkeypatch.setattr(distribution, "output_console", lambda: console)
        return console

    return make


# --- the detail view --------------------------------------------------------------


@pytest.mark.parametrize(
    "where, unit, rules",
    [
        # The best base unit of the table, under its live rules and corner limit.
        (["--casino", "Northgate"], 1, LIVE_AT_TABLE),
        (["--casino", "Northgate", "--base-units", "0.5", "--simulator"], 0.5, {}),
        (["--base-units", "0.3", "--live", "--table-limit", "5"], 0.3, {"live": True, "table_limit": 5}),
    ],
)
def test_the_detail_view_tells_the_exact_distribution(capsys, where, unit, rules):
    code, out, err = run(capsys, *DETAIL, *where)
    assert code == 0 and err == ""
    d = Quadshift_odds.exact_distribution(unit, 250, 100, 200, **rules)
    assert out.startswith(f"base unit {cli.format_amount(unit)}")
    ends = section(out, "how it ends")
    expected_ends = {k: v for k, v in d.outcomes.items() if rules.get("live") or k != "Table Limit"}
    assert ends == {k: [f"{100 * v:.2f}%"] for k, v in expected_ends.items()}
    assert f"a final balance of {d.expected_final_balance:.2f}" in out
    assert f"after {d.expected_spins:.1f} spins" in out

    balances = sorted(d.final_balances.items())
    for q, (balance, change) in zip(distribution.BALANCE_QUANTILES,
                                    section(out, "sessions ending at or below").values()):
        b = float(balance)
        # A quantile as defined: at least q of the sessions end at or below it, less than q below it.
        assert sum(p for x, p in balances if x <= b) >= q - 1e-12
        assert sum(p for x, p in balances if x < b) < q
        assert float(change) == pytest.approx(b - 250)
    losses = section(out, "losing at least")
    assert list(losses) == ["0.01", "50.00", "100.00", "150.00", "200.00"]
    for amount, (text,) in losses.items():
        assert text == f"{100 * d.loss_probability(float(amount)):.2f}%"
    spins = section(out, "sessions over within")
    assert spins == {"50% (median)": [str(d.spins_quantile(0.5))], "90%": [str(d.spins_quantile(0.9))],
                     "99%": [str(d.spins_quantile(0.99))]}


def test_losses_of_ones_own(capsys):
    code, out, _ = run(capsys, *DETAIL, "--base-units", "1", "--losses", "10,120.5", "10")
    assert code == 0
    d = Quadshift_odds.exact_distribution(1, 250, 100, 200)
    assert section(out, "losing at least") == {"10.00": [f"{100 * d.loss_probability(10):.2f}%"],
                                               "120.50": [f"{100 * d.loss_probability(120.5):.2f}%"]}


def test_the_detail_json_carries_the_whole_distribution(capsys):
    code, out, err = run(capsys, *DETAIL, "--casino", "Northgate", "--base-units", "0.5", "--json")
    assert code == 0 and err == ""
    view = json.loads(out)
    d = Quadshift_odds.exact_distribution(0.5, 250, 100, 200, **LIVE_AT_TABLE)
    assert view["base_unit"] == 0.5 and view["rules"] == "live" and view["table_limit"] == CORNER
    assert view["table"] == {"casino": "Northgate", "table": "European Roulette", "currency": "USD"}
    assert view["probability"] == d.probability and view["outcomes"] == d.outcomes
    assert view["final_balances"] == [[b, p] for b, p in sorted(d.final_balances.items())]
    assert view["spins_survival"] == list(d.spins_survival)
    assert view["expected_loss"] == pytest.approx(250 - d.expected_final_balance)
    assert [r["spins"] for r in view["spins_quantiles"]] == [d.spins_quantile(q) for q in (0.5, 0.9, 0.99)]
    assert [r["probability"] for r in view["loss_at_least"]] == [d.loss_probability(a) for a in
                                                                 (0.01, 50, 100, 150, 200)]


@pytest.mark.parametrize(
    "argv, message",
    [
        ([*DETAIL, "--base-units", "1", "2"], "argument --detail: shows one base unit"),
        ([*DETAIL, "--base-units", "1", "--csv"], "argument --csv: the detail view is a table or --json"),
        ([*DETAIL[:-1], "--base-units", "1", "--png", "x.png"], "argument --png: belongs to the detail view"),
        ([*DETAIL[:-1], "--losses", "5"], "argument --losses: belongs to the detail view"),
        ([*DETAIL, "--base-units", "0.0001"], "argument --base-units: every base unit is refused"),
        ([*DETAIL, "--base-units", "1", "--png", "x.nothing"], "argument --png: x.nothing is not a picture format"),
        ([*DETAIL, "--base-units", "1", "--png", "nowhere/x.png"], "argument --png: no directory for nowhere/x.png"),
        (["odds", "--balance", "100", "--goal", "10", "--max-loss", "150", "--detail"],
         "argument --max-loss: 150 is more than the balance 100"),
    ],
)
def test_the_detail_view_refuses_in_one_line(empty_dir, capsys, argv, message):
    code, out, err = run(capsys, *argv)
    assert code == 2 and out == "" and err.startswith(f"quadshift odds: error: {message}") and err.count("\n") == 1
    assert list(empty_dir.iterdir()) == []


@pytest.mark.parametrize("width", [60, 80, 120])
@pytest.mark.parametrize("extra", [["--casino", "Northgate"], ["--base-units", "0.001"]])
def test_the_detail_view_fits_the_console(capsys, at_width, width, extra):
    console = at_width(width)
    assert cli.main([*DETAIL, *extra]) == 0
    assert capsys.readouterr().err == ""
    out = console.file.getvalue()
    assert max(map(len, out.splitlines())) <= width and "…" not in out
    said = " ".join(out.split())
    # Every section whole, wrapped or not, and a sub-cent base unit says what its figures are.
    for header in ("how it ends", "sessions ending at or below", "losing at least", "sessions over within"):
        assert header in said
    assert (cli.SUB_CENT in said) == ("0.001" in extra)


# --- the figure ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def drawn():
    """The figure of a live session at a table limit, with the view it was drawn from."""
    pytest.importorskip("matplotlib")
    args = cli.parse([*DETAIL, "--base-units", "1", "--live", "--table-limit", "20"])
    view = distribution.detail(args)
    fig = distribution.draw(args, view)
    yield args, view, fig
    cli.pyplot().close(fig)


def test_the_figure_draws_the_final_balances(drawn):
    args, view, fig = drawn
    left = fig.axes[0]
    stems = left.collections[0].get_segments()
    assert [s[0][0] for s in stems] == [s[1][0] for s in stems] == [b for b, _ in view["final_balances"]]
    assert [s[1][1] for s in stems] == pytest.approx([100 * p for _, p in view["final_balances"]])
    assert all(s[0][1] == 0 for s in stems)
    marks = {line.get_label(): line.get_xdata()[0] for line in left.get_lines() if line.get_label()[0] != "_"}
    assert marks == {"start 250.00": 250, "goal 350.00": 350, "floor 50.00": 50}
    assert left.get_xlabel() == "final balance" and left.get_ylabel() == "chance (%)"


def test_the_figure_draws_the_session_length(drawn):
    args, view, fig = drawn
    right = fig.axes[1]
    survival, *quantiles = right.get_lines()
    assert list(survival.get_xdata()) == list(range(len(view["spins_survival"])))
    assert list(survival.get_ydata()) == pytest.approx([100 * s for s in view["spins_survival"]])
    assert [(line.get_xdata()[0], line.get_label()) for line in quantiles] == [
        (r["spins"], f"{distribution.share(r['q'])} over within {r['spins']} spins") for r in view["spins_quantiles"]]
    assert right.get_xlabel() == "spins" and right.get_ylabel() == "sessions lasting longer (%)"
    # The title inside the figure names the session and its rules.
    title = " ".join(fig.get_suptitle().split())
    assert title.startswith("Base unit 1, balance 250, goal +100, loss limit 200")
    assert "a table limit of 20 per square" in title
    assert fig.get_suptitle() and all(ax.get_title() for ax in fig.axes)


def test_the_figure_is_written_with_the_tables_currency(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "d.png"
    code, out, err = run(capsys, *DETAIL, "--casino", "Bluewater", "--png", str(png))
    assert code == 0 and err == "" and out.endswith(f"wrote {png}\n")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [p.name for p in tmp_path.iterdir()] == ["d.png"]  # no partial file left


def test_the_figure_labels_the_currency():
    pytest.importorskip("matplotlib")
    args = cli.parse([*DETAIL, "--casino", "Bluewater"])
    fig = distribution.draw(args, distribution.detail(args))
    try:
        assert fig.axes[0].get_xlabel() == "final balance (GBP)"
    finally:
        cli.pyplot().close(fig)


# --- need -----------------------------------------------------------------------------

NEED = ["need", "--balance", "250", "--chance", "0.5"]


@pytest.mark.parametrize("searched", ["max_loss", "goal"])
@pytest.mark.parametrize("where, rules", [(["--casino", "Northgate"], LIVE_AT_TABLE),
                                          (["--casino", "Northgate", "--simulator"], {})])
def test_need_answers_per_base_unit_of_the_table(capsys, searched, where, rules):
    given = ["--goal", "100"] if searched == "max_loss" else ["--max-loss", "200"]
    code, out, err = run(capsys, *NEED, *given, *where)
    assert code == 0 and err == ""
    rows = rows_of(out)
    offered = Tablehand.get_base_units("Northgate", "European Roulette", "USD")
    assert list(rows) == [cli.format_amount(u) for u in offered]
    for u in offered:
        if searched == "max_loss":
            found = Quadshift_odds.loss_limit_for(u, 250, 100, 0.5, **rules)
            r = Quadshift_odds.exact_odds(u, 250, 100, found, **rules)
        else:
            found = Quadshift_odds.goal_for(u, 250, 200, 0.5, **rules)
            r = Quadshift_odds.exact_odds(u, 250, found, 200, **rules)
        assert rows[cli.format_amount(u)][1:] == [f"{found:.2f}", f"{100 * r.probability:.2f}%",
                                                  f"{r.expected_spins:.1f}", f"{250 - r.expected_final_balance:.2f}"]
        assert r.probability >= 0.5
    heading = out.splitlines()[1]
    assert heading.endswith("the smallest loss limit for a chance of 50.00%" if searched == "max_loss" else
                            "the largest goal for a chance of 50.00%")


@pytest.mark.parametrize(
    "argv, cell, note",
    [
        (["--goal", "100", "--chance", "0.9"], "none up to the balance",
         "at most {p}, at a loss limit of the whole balance (250)"),
        (["--max-loss", "1", "--chance", "99%"], "none", "at most {p}, at a goal of a cent"),
    ],
)
def test_need_says_when_nothing_gives_the_chance(capsys, argv, cell, note):
    code, out, _ = run(capsys, "need", "--balance", "250", "--base-units", "1", *argv)
    assert code == 0
    if "--goal" in argv:
        best = Quadshift_odds.exact_odds(1, 250, 100, 250).probability
    else:
        best = Quadshift_odds.exact_odds(1, 250, 0.01, 1).probability
    assert best < float(argv[-1].rstrip("%")) / (100 if "%" in argv[-1] else 1)
    # The note beside the row or under the table, whatever the width.
    said = " ".join(out.split())
    assert " ".join(rows_of(out)["1"][1:]).startswith(cell) and note.format(p=f"{100 * best:.2f}%") in said


def test_need_json(capsys):
    code, out, err = run(capsys, *NEED, "--goal", "100", "--base-units", "0.5", "1", "--json")
    assert code == 0 and err == ""
    answer = json.loads(out)
    assert answer["searched"] == "max_loss" and answer["chance"] == 0.5 and answer["rules"] == "simulator"
    for row, u in zip(answer["base_units"], (0.5, 1)):
        found = Quadshift_odds.loss_limit_for(u, 250, 100, 0.5)
        r = Quadshift_odds.exact_odds(u, 250, 100, found)
        assert row["max_loss"] == found and row["goal"] == 100 and row["probability"] == r.probability


@pytest.mark.parametrize("width", [60, 80, 120])
@pytest.mark.parametrize("given", [["--goal", "100"], ["--max-loss", "200"]])
def test_need_fits_the_console(capsys, at_width, width, given):
    console = at_width(width)
    assert cli.main([*NEED, *given, "--base-units", "0.001", "0.5", "1", "--chance", "0.52"]) == 0
    out = console.file.getvalue()
    assert max(map(len, out.splitlines())) <= width and "…" not in out
    rows = rows_of(out)
    # The key figure whole, the sub-cent note under the table.
    assert rows["1"][1] != "" and f"0.001: {cli.SUB_CENT}" in " ".join(out.split())


@pytest.mark.parametrize(
    "argv, message",
    [
        ([*NEED, "--goal", "100", "--max-loss", "50"], "argument --max-loss: not allowed with argument --goal"),
        ([*NEED], "one of the arguments --goal --max-loss is required"),
        (["need", "--balance", "250", "--goal", "10", "--chance", "0"], "argument --chance: must be above 0"),
        (["need", "--balance", "250", "--goal", "10", "--chance", "101%"], "argument --chance: must be above 0"),
        (["need", "--balance", "250", "--goal", "10", "--chance", "half"], "argument --chance: not a chance: 'half'"),
        ([*NEED, "--max-loss", "300"], "argument --max-loss: 300 is more than the balance 250"),
        ([*NEED, "--goal", "-5"], "argument --goal: must be above 0, not -5"),
        ([*NEED, "--goal", "10", "--simulator"], "argument --simulator: applies to a table named"),
        ([*NEED, "--goal", "10", "--table-limit", "5"], "argument --table-limit: applies to live play, add --live"),
        ([*NEED, "--goal", "10", "--casino", "Nowhere"], "argument --casino: no casino 'Nowhere'"),
        ([*NEED, "--goal", "10", "--base-units", "0.0001"], "argument --base-units: every base unit is refused"),
    ],
)
def test_need_refuses_in_one_line(empty_dir, capsys, argv, message):
    code, out, err = run(capsys, *argv)
    assert code == 2 and out == "" and err.startswith(f"quadshift need: error: {message}") and err.count("\n") == 1
    assert list(empty_dir.iterdir()) == []
