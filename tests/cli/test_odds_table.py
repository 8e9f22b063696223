"""quadshift odds as a player reads it: which base units, which rules, the best mark, any terminal width."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import Quadshift
import Quadshift_odds
import Tablehand
from commands import console_of, rows_of, run
from interp import ROOT, subprocess_env
from quadshift_cli import cli, render, support

PLAYER = ["odds", "--balance", "250", "--goal", "100", "--max-loss", "200", "--no-estimate"]


def starred(out):
    return [unit for unit, cells in rows_of(out).items() if cells[-1] == "*"]


# --- which base units, which rules ------------------------------------------------


@pytest.mark.parametrize(
    "where, casino, table, currency",
    [
        (["--casino", "Northgate"], "Northgate", "European Roulette", "USD"),
        (["--table", "European Roulette"], "Northgate", "European Roulette", "USD"),
        (["--casino", "Bluewater"], "Bluewater", "Lightning Table", "GBP"),
        (["--table", "Low Stakes Roulette", "--currency", "GBP"], "Northgate", "Low Stakes Roulette", "GBP"),
    ],
)
def test_a_named_table_lends_its_base_units_and_corner_limit(capsys, where, casino, table, currency):
    code, out, err = run(capsys, *PLAYER, *where)
    assert code == 0 and err == ""
    offered = Tablehand.get_base_units(casino, table, currency)
    corner = Tablehand.max_bets(casino, table)[3]
    rows = rows_of(out)
    assert list(rows) == [cli.format_amount(u) for u in offered]
    heading = out.splitlines()[:3]
    assert heading[0] == f"{table} at {casino}, {currency}: the table's base units"
    assert heading[2] == f"exact odds under the live rules with the table's corner limit of {corner} per square"
    results = {u: Quadshift_odds.exact_odds(u, 250, 100, 200, live=True, table_limit=corner) for u in offered}
    for u, r in results.items():
        assert rows[cli.format_amount(u)][1] == f"{100 * r.probability:.2f}%"
    fitting = [u for u in offered if cli.eligible(u, 250, 100, 200)]
    best = max(fitting, key=lambda u: results[u].probability)
    assert starred(out) == [cli.format_amount(best)]


def test_the_table_of_the_question_marks_1(capsys):
    # 250 to play, 100 to win, 200 to lose, at the main job's table: of 0.1, 0.5, 1 and 2, 1 is best.
    code, out, _ = run(capsys, *PLAYER, "--casino", "Northgate")
    assert code == 0 and starred(out) == ["1"] and rows_of(out)["1"][1] == "50.50%"


def test_the_simulator_rules_at_a_named_table(capsys):
    code, out, _ = run(capsys, *PLAYER, "--casino", "Northgate", "--simulator")
    assert code == 0
    assert out.splitlines()[2] == "exact odds under the simulator rules"
    assert "Table Limit" not in out
    r = Quadshift_odds.exact_odds(0.5, 250, 100, 200)
    assert rows_of(out)["0.5"][1] == f"{100 * r.probability:.2f}%"


def test_without_a_table_a_players_range(capsys):
    code, out, _ = run(capsys, *PLAYER)
    assert code == 0
    expected = [0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.4]
    assert list(rows_of(out)) == [repr(u) for u in expected]
    assert out.splitlines()[0] == "base units 0.2 to 2.4 in steps of 0.2: a player's range, as no table is named"
    assert out.splitlines()[2] == "exact odds under the simulator rules"
    assert "whole ladder (81 base units) fits the loss limit" in out
    assert starred(out) == ["2.4"] and rows_of(out)["2.4"][1] == "51.91%"


@pytest.mark.parametrize(
    "balance, goal, max_loss, units",
    [
        (100, 10, 50, [0.05 * i for i in range(1, 13)]),
        # The whole ladder fits no base unit of a cent: steps up to the goal.
        (1, 0.05, 0.5, [0.01, 0.02, 0.03, 0.04, 0.05]),
        (10**6, 10**5, 10**5, [100 * i for i in range(1, 13)]),
    ],
)
def test_player_range(balance, goal, max_loss, units):
    got, _ = cli.player_range(balance, goal, max_loss)
    assert got == pytest.approx(units) and len(got) <= cli.RANGE_ROWS
    assert not any(cli.sub_cent(u) for u in got)
    assert all(cli.eligible(u, balance, goal, max_loss) for u in got)


def test_a_range_of_nothing_is_refused(capsys):
    code, out, err = run(capsys, "odds", "--balance", "1", "--goal", "0.005", "--max-loss", "0.5", "--no-estimate")
    assert code == 2 and out == ""
    assert err == ("quadshift odds: error: argument --max-loss: no base unit of a cent or more fits a goal of "
                   "0.005 and a loss limit of 0.5; give --base-units\n")


@pytest.mark.parametrize(
    "argv, live, limit, best, passed_over",
    [
        # A sub-cent base unit is never best, whatever its figures (its rounding creates money).
        (["--base-units", "0.001", "0.1", "--live"], True, None, "0.1", 0.001),
        (["--base-units", "0.001", "0.1"], False, None, "0.1", 0.001),
        # At a table, only what it offers: 0.6 is not offered at European Roulette.
        (["--base-units", "0.6", "0.1", "--casino", "Northgate"], True, 400, "0.1", 0.6),
    ],
)
def test_best_mark_only_on_base_units_a_table_takes(capsys, argv, live, limit, best, passed_over):
    code, out, _ = run(capsys, "odds", "--balance", "100", "--goal", "10", "--max-loss", "50", "--no-estimate", *argv)
    assert code == 0 and starred(out) == [best]
    # The row passed over is the better one by its figures.
    chance = [Quadshift_odds.exact_odds(u, 100, 10, 50, live=live, table_limit=limit).probability
              for u in (passed_over, float(best))]
    assert chance[0] > chance[1]
    assert ("not offered at European Roulette" in out) == (limit is not None)


def test_json_says_the_table_and_rules(capsys):
    code, out, _ = run(capsys, *PLAYER, "--casino", "Northgate", "--json")
    assert code == 0
    doc = json.loads(out)
    assert doc["table"] == {"casino": "Northgate", "table": "European Roulette", "currency": "USD"}
    assert (doc["rules"], doc["table_limit"]) == ("live", 400)
    assert [r["base_unit"] for r in doc["base_units"]] == Tablehand.get_base_units("Northgate", "European Roulette",
                                                                                   "USD")


def test_a_host_of_ones_own_names_the_whole_table(tmp_path):
    host = tmp_path / "myhost"
    host.mkdir()
    (host / "Tablehand.py").write_text(
        "def get_base_units(casino, table, currency):\n    return [0.5, 1]\n"
        "def max_bets(casino, table):\n    return [10, 20, 30, 5, 50, 100, 200]\n")
    (host / "Live_Graph.py").write_text("")
    env = subprocess_env()
    env["PYTHONPATH"] = f"{ROOT}:{Path(Quadshift_odds.__file__).parent}"
    env.pop(support.HOST_ENV, None)
    argv = [sys.executable, "-m", "quadshift_cli", *PLAYER, "--host-dir", str(host)]
    res = subprocess.run([*argv, "--casino", "Home", "--table", "Kitchen", "--currency", "EUR"], env=env,
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[0] == "Kitchen at Home, EUR: the table's base units"
    assert "corner limit of 5 per square" in res.stdout and list(rows_of(res.stdout)) == ["0.5", "1"]
    res = subprocess.run([*argv, "--casino", "Home"], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 2 and res.stdout == ""
    assert res.stderr == ("quadshift odds: error: argument --table: the host lists no casinos and tables to take "
                          "it from; give --casino, --table and --currency\n")


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--casino", "Nowhere"], "argument --casino: no casino 'Nowhere'; casinos: Stake_us, Northgate, Bluewater"),
        (["--table", "Craps"], "argument --table: Northgate has no table 'Craps'"),
        (["--casino", "Bluewater", "--currency", "USD"],
         "argument --currency: Lightning Table at Bluewater plays in GBP, not USD"),
        (["--simulator"], "argument --simulator: applies to a table named by --casino, --table or --currency"),
        (["--casino", "Northgate", "--simulator", "--table-limit", "5"],
         "argument --table-limit: applies to live play, add --live"),
    ],
)
def test_a_table_that_cannot_be_named_is_one_line(capsys, argv, message):
    code, out, err = run(capsys, *PLAYER, *argv)
    assert code == 2 and out == "" and err.count("\n") == 1
    assert err.startswith(f"quadshift odds: error: {message}"), err


# --- any terminal width ---------------------------------------------------------


CASES = {
    # Live rules at a table, with the Monte Carlo column: the widest table.
    "estimate": ["odds", "--balance", "100", "--goal", "10", "--max-loss", "50", "--casino", "Northgate",
                 "--base-units", "0.5", "1", "2", "--seed", "3"],
    # A refused row, a sub-cent row with its long note, a row the table does not offer.
    "notes": ["odds", "--balance", "100", "--goal", "10", "--max-loss", "50", "--casino", "Northgate",
              "--base-units", "0.0001", "0.001", "0.1", "0.3", "1", "--no-estimate"],
}


@pytest.mark.parametrize("width", [60, 80, 120])
@pytest.mark.parametrize("case", list(CASES))
def test_the_odds_table_fits_the_console(monkeypatch, capsys, width, case):
    console = console_of(width)
    monkeypatch.setattr(cli, "output_console", lambda: console)
    assert cli.main(CASES[case]) == 0
    assert capsys.readouterr().err == ""
    out = console.file.getvalue()
    lines = out.splitlines()
    assert max(map(len, lines)) <= width and "…" not in out
    rows = rows_of(out)
    args = cli.parse(CASES[case])
    limit = Tablehand.max_bets("Northgate", "European Roulette")[3]
    for unit in args.base_units:
        cells = rows[cli.format_amount(unit)]
        try:
            r = Quadshift_odds.exact_odds(unit, 100, 10, 50, live=True, table_limit=limit)
        except ValueError:
            assert cells[1] == "refused"
            continue
        # The key figures whole: the exact chance and the expected loss.
        assert cells[1] == f"{100 * r.probability:.2f}%"
        assert f"{100 - r.expected_final_balance:.2f}" in cells
    assert starred(out) == (["0.5"] if case == "estimate" else ["0.1"])  # 71.67% and 72.52%
    said = " ".join(out.split())
    if case == "notes":
        # Long notes go under the table, whole.
        assert f"0.001: {cli.SUB_CENT}" in said and "0.3: not offered at European Roulette" in said
        assert "0.0001: refused: base unit 0.0001 is too small" in said
    header = next(line for line in lines if line.startswith("base unit"))
    if width == 120:
        assert "Monte Carlo (95% interval)" in header or case == "notes"
        assert "Tied" in header and "Lost" in header
    if case == "estimate" and width < 120:
        assert "Monte Carlo: the" in said  # where the figures that gave way are


def test_a_pipe_gets_whole_lines(capsys):
    code, out, _ = run(capsys, *CASES["notes"])
    assert code == 0
    sub_cent = next(line for line in out.splitlines() if line.split()[0] == "0.001")
    assert sub_cent.endswith(cli.SUB_CENT)  # the note in its column, on its row


def column(header, text, **how):
    return render.Column(header, lambda row: text, **how)


@pytest.fixture
def columns():
    """Four columns of 10 cells each: the first never gives way, the second shortens, the third
    drops, the fourth goes under the table."""
    return [
        column("key", "k" * 10),
        column("wide", "w" * 10, rank=2, gone="wide: elsewhere", shorter=column("w", "w" * 4, rank=4)),
        column("other", "o" * 10, rank=3),
        column("note", "n" * 10, rank=1, under=True),
    ]


@pytest.mark.parametrize(
    "width, headers, under, gone",
    [
        (46, ["key", "wide", "other", "note"], [], []),
        (45, ["key", "wide", "other"], ["note"], []),
        (33, ["key", "w", "other"], ["note"], ["wide: elsewhere"]),
        (27, ["key", "w"], ["note"], ["wide: elsewhere"]),
        (15, ["key"], ["note"], ["wide: elsewhere"]),
        # Nothing more can give way: the key stays, even if too wide.
        (5, ["key"], ["note"], ["wide: elsewhere"]),
    ],
)
def test_columns_give_way_by_rank(columns, width, headers, under, gone):
    shown, cells, moved, said = render.fit(columns, [{}], width)
    assert [c.header for c in shown] == headers
    assert [c.header for c, _ in moved] == under and said == gone
    assert render.line_width(shown, cells) <= width or headers == ["key"]
