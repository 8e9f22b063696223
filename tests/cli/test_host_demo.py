"""The main job end to end: search, live session, record, mail, graph and registration."""

import sqlite3
import subprocess
import sys
from decimal import Decimal

import pytest

import Tablehand
from interp import ROOT, subprocess_env
from quadshift_cli import demo


def test_demo_plays_a_session_and_says_where_everything_went(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "quadshift_cli.demo", "--out", str(tmp_path), "--seed", "3", "--candidates", "2"],
        env=subprocess_env([ROOT]),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(": ", 1) for line in proc.stdout.splitlines() if ": " in line and not line[0].isspace())
    assert lines["Outcome"] in ("Won", "Lost", "Tied", "Table Limit")
    assert int(lines["Spins"]) > 0
    assert lines["Record"] == str(tmp_path / "tablehand.sqlite")
    assert lines["Graph"] == str(tmp_path / "live_graph.png")
    with sqlite3.connect(tmp_path / "tablehand.sqlite") as db:
        ((session, outcome, final, spins),) = db.execute(
            "SELECT session_id, outcome, final_balance, spins FROM sessions").fetchall()
    assert (session, outcome, spins) == (lines["Session"], lines["Outcome"], int(lines["Spins"]))
    assert session in lines["Mail"]
    assert lines["Final balance"].startswith(f"{final} USD")
    assert (tmp_path / "live_graph.png").read_bytes()[:4] == b"\x89PNG"
    mails = list((tmp_path / "outbox").glob("*.eml"))
    assert [str(m) for m in mails] == [lines["Mail"]]
    assert "Base unit" in lines and "% of simulated sessions" in lines["Base unit"]
    assert "Quadshift" in proc.stdout.split("Registering the Quadshift strategy", 1)[1]


# --- bad input: one line, status 2, nothing written ---------------------------------------

@pytest.mark.parametrize(
    "argv, message",
    [
        (["--balance", "-10"], "argument --balance: must be above 0, not -10"),
        (["--balance", "nan"], "argument --balance: not a finite number: 'nan'"),
        (["--balance", "inf"], "argument --balance: not a finite number: 'inf'"),
        (["--balance", "lots"], "argument --balance: not a number: 'lots'"),
        (["--base-unit", "nan"], "argument --base-unit: not a finite number: 'nan'"),
        (["--base-unit", "-1"], "argument --base-unit: must be above 0, not -1"),
        (["--base-unit", "0"], "argument --base-unit: must be above 0, not 0"),
        (["--base-unit", "0.3"], "argument --base-unit: 0.3 is not offered at European Roulette in USD; "
                                 "offered: 0.1, 0.5, 1, 2"),
        (["--base-unit", "2", "--goal", "1"], "argument --base-unit: 2 is more than the goal"),
        (["--goal", "0"], "argument --goal: must be above 0, not 0"),
        (["--goal", "0.05"], "argument --goal: none of the base units compared (0.1, 0.5, 1) fits a goal of 0.05"),
        (["--max-loss", "300"], "argument --max-loss: 300 is more than the balance 200"),
        # Sessions too long to search or play: refused at once rather than left to run for hours.
        (["--balance", "1e9", "--goal", "1e9", "--max-loss", "1e9"],
         "argument --goal: a goal and loss limit of 1e+09 and 1e+09 are more than 1e+06 base units of 0.1"),
        (["--balance", "30000", "--goal", "30000", "--max-loss", "30000"],
         "argument --goal: the search for the best base unit cannot be sized for 0.1 (more than 200000"),
        (["--balance", "20000", "--goal", "20000", "--max-loss", "20000"],
         "argument --goal: the search for the best base unit would play about"),
        (["--casino", "Nowhere"], "argument --casino: no casino 'Nowhere'; casinos: Stake_us, Northgate, Bluewater"),
        (["--table", "Craps"], "argument --table: Northgate has no table 'Craps'; its tables: European Roulette, "
                               "Low Stakes Roulette"),
        (["--casino", "Bluewater", "--table", "Lightning Table", "--currency", "USD"],
         "argument --currency: Lightning Table at Bluewater plays in GBP, not USD"),
        (["--currency", "GBP"], "argument --currency: European Roulette at Northgate plays in USD, EUR, not GBP"),
        (["--candidates", "0"], "argument --candidates: must be at least 1, not 0"),
        (["--light", "-1"], "argument --light: must be at least 0, not -1"),
        (["--window", "0"], "argument --window: must be above 0, not 0"),
        # A window the longest placement of the session does not fit in: its bets could not be placed.
        (["--window", "0.5"], "argument --window: 0.5 s is shorter than the longest bet placement of this session"),
        (["--real-time", "--window", "5"], "argument --window: 5 s is shorter than the longest bet placement"),
        (["--spin-time", "-2"], "argument --spin-time: must be above 0, not -2"),
        (["--seed", "x"], "argument --seed: invalid int value: 'x'"),
        (["--out", "/proc/nope"], "argument --out: cannot write in /proc/nope"),
        (["--bogus"], "unrecognized arguments: --bogus"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(empty_dir, capsys, argv, message):
    with pytest.raises(SystemExit) as e:
        demo.main([*argv, "--out", str(empty_dir / "out")] if "--out" not in argv else argv, prog="scripts/main")
    out, err = capsys.readouterr()
    assert e.value.code == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith(f"scripts/main: error: {message}"), err
    assert list(empty_dir.iterdir()) == []


@pytest.fixture
def in_process(qs, monkeypatch):
    """demo.main run in this process, with the globals it sets restored afterwards."""
    import Live_Graph

    for name in ("output_path", "goal", "max_loss", "currency", "last_window"):
        monkeypatch.setattr(Live_Graph, name, getattr(Live_Graph, name))
    yield demo


@pytest.mark.parametrize(
    "argv, table, currency",
    [
        # The casino alone picks its table, and the table its currency.
        (["--casino", "Bluewater"], "Lightning Table", "GBP"),
        (["--casino", "Bluewater", "--table", "Lightning Table"], "Lightning Table", "GBP"),
        (["--casino", "Northgate", "--table", "Low Stakes Roulette"], "Low Stakes Roulette", "EUR"),
        (["--currency", "EUR"], "European Roulette", "EUR"),
    ],
)
def test_the_casino_and_table_pick_their_own_defaults(in_process, tmp_path, capsys, argv, table, currency):
    code = demo.main([*argv, "--no-register", "--no-live-stats", "--max-loss", "100", "--out", str(tmp_path)])
    out = capsys.readouterr().out
    assert code == 0
    assert out.startswith(f"Table: {table} at ")
    assert f"Final balance: " in out and f" {currency} (the table's own books" in out


def test_books_that_disagree_fail_the_job_and_say_so_first(in_process, tmp_path, capsys, monkeypatch):
    # Without a 0.1 chip the table cannot lay the stakes of base unit 0.1: its books drift from the strategy's.
    monkeypatch.setitem(Tablehand.CHIP_SETS, "USD", (0.5, 1, 5, 10, 25, 100, 500))
    code = demo.main(["--base-unit", "0.1", "--no-register", "--no-live-stats", "--out", str(tmp_path)], prog="demo")
    out, err = capsys.readouterr()
    assert code == 1
    first = [line for line in err.splitlines() if not line.startswith("Tablehand:")][0]
    assert first.startswith("demo: error: the table's books (") and "do not back the session's final" in first
    assert "Balance differences seen by the table" in out


@pytest.mark.parametrize("left", [False, True], ids=["settled", "left on the layout"])
def test_a_stake_left_on_the_layout_is_named(in_process, tmp_path, capsys, left):
    # A session waits for its last stake's result; were a stake left, the books (which count it
    # as taken) would agree, and the report's one word of it is the final balance line.
    played = in_process.Quadshift.Quadshift_Strategy

    def session(*args):
        played(*args)
        if left:
            table = Tablehand.current()
            table.layout[(1, 2, 4, 5)] = Decimal(1)
            table.balance += 1

    in_process.Quadshift.Quadshift_Strategy = session
    code = demo.main(["--base-unit", "0.5", "--no-register", "--no-live-stats", "--out", str(tmp_path)])
    lines = dict(line.split(": ", 1) for line in capsys.readouterr().out.splitlines() if ": " in line)
    books = Tablehand.current().committed
    note = ", of which 1 still on the layout for a spin the session did not wait for" if left else ""
    assert code == 0 and lines["Final balance"].endswith(f" USD (the table's own books: {books}{note})")


def test_progress_counts_the_spins_against_the_expected_number(in_process, tmp_path, capsys, monkeypatch):
    seen = {}

    class Recorder:
        def __init__(self, total, label, delay=1.0):
            seen.update(total=total, label=label, steps=0)

        def advance(self, note=""):
            seen["steps"] += 1

        def finish(self):
            seen["finished"] = True

    monkeypatch.setattr(demo, "Progress", Recorder)
    import Quadshift_odds

    assert demo.main(["--base-unit", "0.5", "--no-register", "--no-live-stats", "--out", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    expected = Quadshift_odds.exact_odds(0.5, 200.0, 20.0, 150.0, live=True).expected_spins
    assert seen["total"] == round(expected) and seen["label"] == f"spins ({round(expected)} expected)"
    assert seen["steps"] == int(dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)["Spins"])
    assert seen["finished"]


def test_an_interrupted_session_says_so_in_one_line(in_process, tmp_path, capsys):
    def interrupted(*args):
        raise KeyboardInterrupt

    in_process.Quadshift.Quadshift_Strategy = interrupted
    code = demo.main(["--base-unit", "0.5", "--no-register", "--out", str(tmp_path)], prog="demo")
    err = capsys.readouterr().err
    assert code == 130 and err == "demo: interrupted; the session was not recorded\n"
    assert not (tmp_path / "tablehand.sqlite").exists()
