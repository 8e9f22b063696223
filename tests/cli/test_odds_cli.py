"""quadshift odds with live play's table limit: the outcome columns and fields."""

import json

import pytest

import Quadshift_odds
from commands import run

ODDS = ["odds", "--balance", "100", "--goal", "10", "--max-loss", "50", "--base-units", "0.1", "1", "--no-estimate"]
NAMES = ("Lost", "Tied", "Table Limit")


@pytest.mark.parametrize("limit, value", [("0.5", 0.5), ("3", 3), (None, None)])
def test_live_odds_show_the_outcomes(capsys, limit, value):
    code, out, err = run(capsys, *ODDS, "--live", *(["--table-limit", limit] if limit else []))
    assert code == 0 and err == ""
    lines = out.splitlines()
    header = next(line for line in lines if line.startswith("base unit"))
    assert header.split()[-5:] == ["loss", "Lost", "Tied", "Table", "Limit"]
    rows = {cells[0]: cells for cells in map(str.split, lines) if cells and cells[0][0].isdigit()}
    for text, unit in [("0.1", 0.1), ("1", 1)]:
        r = Quadshift_odds.exact_odds(unit, 100, 10, 50, live=True, table_limit=value)
        assert rows[text][1] == f"{100 * r.probability:.2f}%"
        assert rows[text][4:7] == [f"{100 * r.outcomes[name]:.2f}%" for name in NAMES]
    assert (f"with a table limit of {limit} per square" in out) == (limit is not None)
    assert "exact odds under the live rules" in lines[:3][-1]
    if limit == "0.5":
        # The first bet of 1 per square is already above the limit: the
        # session ends where it began, which the close names a tie.
        assert rows["1"][5] == "100.00%"


def test_outcome_fields_in_json(capsys):
    code, out, _ = run(capsys, *ODDS, "--live", "--table-limit", "3", "--json")
    assert code == 0
    data = json.loads(out)
    assert data["table_limit"] == 3
    for row in data["base_units"]:
        r = Quadshift_odds.exact_odds(row["base_unit"], 100, 10, 50, live=True, table_limit=3)
        assert [row["lost"], row["tied"], row["table_limit"]] == [r.outcomes[name] for name in NAMES]
        assert row["probability"] == r.outcomes["Won"]


def test_simulator_rules_show_no_outcome_columns(capsys):
    code, out, _ = run(capsys, *ODDS)
    assert code == 0 and "Lost" not in out and "Table Limit" not in out


def test_table_limit_needs_live(capsys):
    code, out, err = run(capsys, *ODDS, "--table-limit", "5")
    assert code == 2 and out == ""
    assert err.rstrip().endswith("argument --table-limit: applies to live play, add --live")
