"""The quadshift command line: its three subcommands and its errors."""

import csv
import json
import math
import io
import random
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import Quadshift
import Quadshift_odds
from commands import rows_of, run
from interp import ROOT, run_python, subprocess_env
from quadshift_cli import cli, support

ODDS = ["odds", "--balance", "100", "--goal", "10", "--max-loss", "50"]


def test_odds_exact_columns(capsys):
    code, out, err = run(capsys, *ODDS, "--base-units", "0.1", "0.5", "1", "--no-estimate")
    assert code == 0 and err == ""
    rows = rows_of(out)
    assert list(rows) == ["0.1", "0.5", "1"]
    for text, unit in [("0.1", 0.1), ("0.5", 0.5), ("1", 1)]:
        r = Quadshift_odds.exact_odds(unit, 100, 10, 50)
        cells = rows[text]
        assert cells[1] == f"{100 * r.probability:.2f}%"
        assert cells[2] == f"{r.expected_spins:.1f}"
        assert cells[3] == f"{100 - r.expected_final_balance:.2f}"
    assert "Monte Carlo" not in out
    # 0.1 has the best exact probability (72.52% against 71.67% and 69.19%).
    assert [u for u, cells in rows.items() if cells[-1] == "*"] == ["0.1"]


@pytest.mark.parametrize(
    "units, marked",
    [
        # 20 is above the goal: never tried by the search, so never marked.
        (["20", "1"], "1"),
        # Equal odds: the first in the order given wins, as in the search.
        (["1", "1.0"], "1"),
        # Nothing fits: nothing is marked.
        (["60", "70"], None),
    ],
)
def test_odds_marks_the_best_the_search_would_try(capsys, units, marked):
    code, out, _ = run(capsys, *ODDS, "--base-units", *units, "--no-estimate")
    assert code == 0
    stars = [u for u, cells in rows_of(out).items() if cells[-1] == "*"]
    assert stars == ([marked] if marked else [])
    assert ("no base unit fits" in out) == (marked is None)


def test_odds_estimate_is_quadshift_percentage(capsys):
    code, out, err = run(capsys, *ODDS, "--base-units", "1", "2", "--seed", "7")
    assert code == 0
    random.seed(7)
    expected = [Quadshift.Quadshift_Percentage(u, 100, 10, 50, None, True) for u in (1, 2)]
    rows = rows_of(out)
    for text, pct in zip(["1", "2"], expected):
        cells = rows[text]
        assert cells[2] == f"{pct:.2f}%"
        lo, hi = float(cells[3].strip("[,")), float(cells[4].strip("]"))
        assert lo < pct < hi and 1.5 < hi - lo < 2.0  # about 1.96 standard errors each way


def test_wilson_interval():
    lo, hi = cli.wilson_interval(5000, 10000)
    assert lo == pytest.approx(0.5 - 0.0098, abs=1e-4) and hi == pytest.approx(0.5 + 0.0098, abs=1e-4)
    assert cli.wilson_interval(0, 10000)[0] == 0.0 and 0 < cli.wilson_interval(0, 10000)[1] < 0.001
    assert cli.wilson_interval(10000, 10000)[1] == 1.0


@pytest.mark.parametrize(
    "text, values",
    [
        ("5:50:15", [5, 20, 35, 50]),
        ("0.1:0.3:0.1", [0.1, 0.2, 0.3]),
        ("1,2.5, 4", [1, 2.5, 4]),
        ("7", [7]),
    ],
)
def test_grid(text, values):
    got = support.grid(text)
    assert got == values and [type(v) for v in got] == [type(v) for v in values]


def test_sweep_writes_csv_and_png(tmp_path, capsys):
    png, table = tmp_path / "s.png", tmp_path / "s.csv"
    code, out, _ = run(capsys, "sweep", "--base-unit", "0.5", "--balance", "100", "--goals", "5:15:5",
                         "--max-losses", "20,40.5", "--png", str(png), "--csv", str(table))
    assert code == 0 and "6 cells" in out
    rows = list(csv.DictReader(table.open()))
    assert [(r["goal"], r["max_loss"]) for r in rows] == [(g, m) for g in ("5", "10", "15") for m in ("20", "40.5")]
    for r in rows:
        exact = Quadshift_odds.exact_odds(0.5, 100, int(r["goal"]), float(r["max_loss"]) if "." in r["max_loss"]
                                          else int(r["max_loss"]))
        assert float(r["probability"]) == exact.probability
        assert int(r["states"]) == exact.states and r["note"] == ""
    import matplotlib.image

    image = matplotlib.image.imread(png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and image.shape[0] > 100 and image.shape[1] > 100


def test_sweep_live_differs(tmp_path, capsys):
    tables = []
    for extra in ([], ["--live"]):
        table = tmp_path / f"s{len(tables)}.csv"
        code, _, _ = run(capsys, "sweep", "--base-unit", "0.125", "--balance", "20", "--goals", "2",
                         "--max-losses", "12", "--png", str(tmp_path / "s.png"), "--csv", str(table), *extra)
        assert code == 0
        tables.append(next(csv.DictReader(table.open())))
    assert tables[0]["expected_final_balance"] != tables[1]["expected_final_balance"]


SWEEP = ["sweep", "--base-unit", "1", "--balance", "100"]


@pytest.mark.parametrize(
    "argv, prog, message",
    [
        ([], "quadshift", "the following arguments are required: {odds,need,sweep,demo,check-host}"),
        (["roll"], "quadshift", "invalid choice: 'roll'"),
        (["odds", "--goal", "10", "--max-loss", "50", "--base-units", "1"], "quadshift odds",
         "the following arguments are required: --balance"),
        ([*ODDS, "--base-units", "x1", "--no-estimate"], "quadshift odds", "argument --base-units: not a number: 'x1'"),
        ([*ODDS, "--base-units", "nan", "--no-estimate"], "quadshift odds", "not a finite number: 'nan'"),
        ([*ODDS, "--base-units", "0", "--no-estimate"], "quadshift odds", "argument --base-units: must be above 0, not 0"),
        ([*ODDS, "--base-units", *["1"] * 201, "--no-estimate"], "quadshift odds",
         "argument --base-units: 201 values; at most 200"),
        (["odds", "--balance", "-100", "--goal", "10", "--max-loss", "50", "--base-units", "1"], "quadshift odds",
         "argument --balance: must be above 0, not -100"),
        (["odds", "--balance", "100", "--goal", "0", "--max-loss", "50", "--base-units", "1"], "quadshift odds",
         "argument --goal: must be above 0, not 0"),
        (["odds", "--balance", "100", "--goal", "10", "--max-loss", "inf", "--base-units", "1"], "quadshift odds",
         "argument --max-loss: not a finite number: 'inf'"),
        ([*ODDS, "--base-units", "1", "--seed", "x"], "quadshift odds", "argument --seed: invalid int value: 'x'"),
        ([*ODDS, "--base-units", "1", "--json", "--csv"], "quadshift odds",
         "argument --csv: not allowed with argument --json"),
        ([*ODDS, "--base-units", "1", "--bogus"], "quadshift odds", "unrecognized arguments: --bogus"),
        ([*ODDS, "--base-units", "1", "--host-dir", "/nonexistent/dir"], "quadshift odds",
         "argument --host-dir: /nonexistent/dir does not hold Tablehand.py"),
        (["odds", "--balance", "1e300", "--goal", "10", "--max-loss", "50", "--base-units", "1", "--no-estimate"],
         "quadshift odds", "argument --balance: must be at most 1e+12, not 1e300"),
        # Every base unit refused by the exact odds: nothing left to show.
        ([*ODDS, "--base-units", "0.0001", "--no-estimate"], "quadshift odds",
         "every base unit is refused: base unit 0.0001 is too small: every stake rounds to 0"),
        (["odds", "--balance", "100", "--goal", "1e9", "--max-loss", "50", "--base-units", "0.1,0.2"],
         "quadshift odds", "every base unit is refused: more than 200000 checkpoint balances can occur"),
        ([*SWEEP, "--goals", "5:1:1", "--max-losses", "10"], "quadshift sweep", "start <= stop"),
        ([*SWEEP, "--goals", "1:2:0", "--max-losses", "10"], "quadshift sweep", "step above 0"),
        ([*SWEEP, "--goals", "1:a:1", "--max-losses", "10"], "quadshift sweep", "not a range of numbers"),
        ([*SWEEP, "--goals", "0:10:1", "--max-losses", "10"], "quadshift sweep", "starts above 0, not at 0"),
        ([*SWEEP, "--goals", "1:1000:1", "--max-losses", "10"], "quadshift sweep", "has more than 200 values"),
        # Refused by their exponents, before any arithmetic on a million digits.
        ([*SWEEP, "--goals", "0:1E+999999:1", "--max-losses", "10"], "quadshift sweep", "between 1e-15 and 1e15"),
        ([*SWEEP, "--goals", "1:1e999999999:1", "--max-losses", "10"], "quadshift sweep", "between 1e-15 and 1e15"),
        ([*SWEEP, "--goals", "1:2:1e-999999999", "--max-losses", "10"], "quadshift sweep", "between 1e-15 and 1e15"),
        ([*SWEEP, "--goals", "5", "--max-losses", "10,0"], "quadshift sweep", "argument --max-losses: must be above 0"),
        ([*SWEEP, "--goals", "5", "--max-losses", "10", "--csv", "/nonexistent/dir/s.csv"], "quadshift sweep",
         "argument --csv: no directory for /nonexistent/dir/s.csv"),
        ([*SWEEP, "--goals", "5", "--max-losses", "10", "--csv", "."], "quadshift sweep",
         "argument --csv: . is a directory"),
        ([*SWEEP, "--goals", "5", "--max-losses", "10", "--csv", "/proc/s.csv"], "quadshift sweep",
         "argument --csv: cannot write /proc/s.csv"),
        ([*SWEEP, "--goals", "5", "--max-losses", "10", "--png", "out.xyz", "--csv", "c.csv"], "quadshift sweep",
         "argument --png: out.xyz is not a picture format matplotlib writes"),
        ([*SWEEP, "--goals", "5", "--max-losses", "10", "--png", "same.png", "--csv", "same.png"], "quadshift sweep",
         "argument --png: same.png is also the file of --csv"),
        (["demo", "--host-dir", "/nonexistent/dir"], "quadshift demo", "argument --host-dir: /nonexistent/dir does not hold"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(empty_dir, capsys, argv, prog, message):
    code, out, err = run(capsys, *argv)
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith(f"{prog}: error: ") and message in err, err
    assert err.count("quadshift") == 1 + message.count("quadshift")  # the program's name once
    assert list(empty_dir.iterdir()) == []


# What the machine refuses is the user's to mend: one line. Any other exception is a
# fault of the program and must reach the interpreter whole, whatever its type.
@pytest.mark.parametrize(
    "error, one_line",
    [
        (PermissionError(13, "Permission denied", "sweep.csv"), "[Errno 13] Permission denied: 'sweep.csv'"),
        (MemoryError("cannot allocate the chain"), "cannot allocate the chain"),
        (KeyError("base_units"), None),
        (AttributeError("'NoneType' object has no attribute 'probability'"), None),
        (ValueError("math domain error"), None),
        (TypeError("unsupported operand type(s)"), None),
        (ZeroDivisionError("float division by zero"), None),
    ],
    ids=lambda x: type(x).__name__ if isinstance(x, BaseException) else "",
)
def test_only_the_users_mistakes_are_one_line(capsys, monkeypatch, error, one_line):
    def planted(*args):
        raise error

    monkeypatch.setattr(cli, "player_range", planted)
    argv = [*ODDS, "--no-estimate"]
    if one_line is None:
        with pytest.raises(type(error)) as raised:
            cli.main(argv)
        assert raised.value is error
        assert capsys.readouterr().err == ""
    else:
        code, out, err = run(capsys, *argv)
        assert (code, out, err) == (2, "", f"quadshift odds: error: {one_line}\n")


def test_a_fault_shows_its_traceback(tmp_path):
    code = ("import sys\nfrom quadshift_cli import cli\n"
            "def planted(*args):\n    return {}['base_units']\n"
            "cli.player_range = planted\n"
            "sys.exit(cli.main(['odds', '--balance', '100', '--goal', '10', '--max-loss', '50', '--no-estimate']))\n")
    res = run_python(code, extra_paths=[ROOT], cwd=tmp_path)
    assert res.returncode == 1 and res.stdout == ""
    assert res.stderr.startswith("Traceback (most recent call last):\n")
    assert "in planted" in res.stderr and res.stderr.endswith("KeyError: 'base_units'\n")


@pytest.fixture
def planted_demo(monkeypatch):
    """Replaces the demo's main by body(argv, prog); returns the calls it got."""
    from quadshift_cli import demo

    calls = []

    def plant(body):
        def main(argv, prog=None):
            calls.append((argv, prog))
            return body(argv, prog)

        monkeypatch.setattr(demo, "main", main)
        return calls

    return plant


def demo_returns_3(argv, prog):
    print("demo got", argv)
    return 3


def demo_exits_with_words(argv, prog):
    raise SystemExit("no such table")


def demo_says_its_own_error(argv, prog):
    # The demo is given the program name to put on its one error line, and its status is ours.
    print(f"{prog}: error: argument --x: bad", file=sys.stderr)
    return 2


@pytest.mark.parametrize(
    "body, code, out, err",
    [
        (demo_returns_3, 3, "demo got ['--x', '1']\n", ""),
        (demo_exits_with_words, 2, "", "quadshift demo: error: no such table\n"),
        (demo_says_its_own_error, 2, "", "quadshift demo: error: argument --x: bad\n"),
    ],
)
def test_demo_gets_the_rest_and_its_status_is_ours(capsys, planted_demo, body, code, out, err):
    calls = planted_demo(body)
    assert run(capsys, "demo", "--x", "1") == (code, out, err)
    assert calls == [(["--x", "1"], "quadshift demo")]


def test_a_fault_of_the_demo_reaches_the_interpreter(capsys, planted_demo):
    def faulty(argv, prog):
        raise RuntimeError("table closed")

    planted_demo(faulty)
    with pytest.raises(RuntimeError, match="^table closed$"):
        cli.main(["demo"])
    assert capsys.readouterr().err == ""


def test_an_estimate_the_module_refuses_is_one_line(capsys, monkeypatch):
    def refused(*args):
        raise ValueError("base_unit is too large")

    monkeypatch.setattr(Quadshift, "Quadshift_Percentage", refused)
    code, out, err = run(capsys, *ODDS, "--base-units", "1")
    assert (code, out) == (2, "")
    assert err == ("quadshift odds: error: base unit 1: the estimate is refused: base_unit is too large; "
                   "--no-estimate gives the exact odds alone\n")


def command(*argv, cwd, package_root):
    """Runs the command in a fresh interpreter that sees only the built modules and the package."""
    env = subprocess_env()
    env["PYTHONPATH"] = f"{package_root}:{Path(Quadshift.__file__).parent}:{Path(Quadshift_odds.__file__).parent}"
    env.pop(support.HOST_ENV, None)
    return subprocess.run([sys.executable, "-m", "quadshift_cli", *argv], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


def test_host_found_beside_the_package_or_refused(tmp_path):
    # From the source tree the host is found beside the package.
    res = command(*ODDS, "--base-units", "5", "--seed", "1", cwd=tmp_path, package_root=ROOT)
    assert res.returncode == 0 and "Monte Carlo" in res.stdout and "%" in rows_of(res.stdout)["5"][2]
    # A copy of the package away from the tree finds no host: one line, exit 2.
    shutil.copytree(ROOT / "quadshift_cli", tmp_path / "pkg" / "quadshift_cli")
    res = command(*ODDS, "--base-units", "5", cwd=tmp_path, package_root=tmp_path / "pkg")
    assert res.returncode == 2 and res.stdout == "" and "Traceback" not in res.stderr
    assert res.stderr.splitlines() == [res.stderr.strip()] and "--host-dir" in res.stderr
    # Exact odds alone need no host.
    res = command(*ODDS, "--base-units", "5", "--no-estimate", cwd=tmp_path, package_root=tmp_path / "pkg")
    assert res.returncode == 0 and "5" in rows_of(res.stdout)


def progress_console():
    from rich.console import Console

    return Console(file=io.StringIO(), force_terminal=True, width=150, color_system=None)


def test_progress_shows_count_and_time_left():
    console = progress_console()
    clock = [0.0]
    p = support.Progress(4, "work", delay=1.0, console=console)
    p.start = 0.0
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(support.time, "monotonic", lambda: clock[0])
        for i in range(4):
            clock[0] += 1.0  # one second an item: shown from the first step on
            p.step(f"item {i}")
            if i == 2:
                p.bar.refresh()
                shown = console.file.getvalue().splitlines()[-1]
        p.finish()
    assert "work" in shown and "2/4" in shown and "item 2" in shown and "left" in shown
    assert "4/4" in [line for line in console.file.getvalue().splitlines() if "work" in line][-1]


def test_progress_counts_items_done():
    console = progress_console()
    p = support.Progress(5, "spins", delay=0, console=console)
    p.advance("last 17")
    p.bar.refresh()
    shown = [line for line in console.file.getvalue().splitlines() if "spins" in line][-1]
    p.finish()
    assert "1/5" in shown and "last 17" in shown


def test_progress_silent_when_quick():
    console = progress_console()
    p = support.Progress(3, "work", console=console)
    for _ in range(3):
        p.step()
    p.finish()
    assert console.file.getvalue() == ""


def test_progress_gives_way_to_an_error():
    from rich.console import Console

    console = Console(file=io.StringIO(), force_terminal=False, width=150, color_system=None)
    with pytest.raises(support.CliError):
        with support.Progress(3, "work", delay=0, console=console) as p:
            p.step("item 0")
            raise support.CliError("refused")
    assert console.file.getvalue() == ""


def test_refusal_after_shown_progress_is_one_line(empty_dir, capsys, monkeypatch):
    # A slow machine shows the bar before every base unit is refused.
    monkeypatch.setattr(support.Progress.__init__, "__defaults__", (None, 0.0, None))
    code, out, err = run(capsys, *ODDS, "--base-units", "0.0001", "0.00001", "--no-estimate")
    assert code == 2 and out == ""
    assert err == ("quadshift odds: error: argument --base-units: every base unit is refused: "
                   "base unit 0.0001 is too small: every stake rounds to 0; "
                   "base unit 1e-05 is too small: every stake rounds to 0\n"), err


def test_demo_plays_the_repository_session(tmp_path):
    res = command("demo", "--base-unit", "0.5", "--no-register", "--no-live-stats", "--out", str(tmp_path / "out"),
                  cwd=tmp_path, package_root=ROOT)
    assert res.returncode == 0, res.stderr
    assert "Base unit: 0.5 (given)" in res.stdout
    assert any(line.split(": ", 1)[-1] in {"Won", "Lost", "Tied", "Table Limit"}
               for line in res.stdout.splitlines() if line.startswith("Outcome:"))


def test_installed_console_script(tmp_path):
    script = Path(sys.executable).parent / "quadshift"
    if not script.exists():
        pytest.skip("the console script is installed with the wheel, not by a development build")
    res = subprocess.run([str(script), *ODDS, "--base-units", "1", "--no-estimate"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and "69.19%" in res.stdout
    res = subprocess.run([str(script), "odds", "--balance", "lots"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 2 and res.stderr.count("\n") == 1 and "Traceback" not in res.stderr


# --- conventions of a Python command line ------------------------------------------


def test_version(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["--version"])
    out = capsys.readouterr().out
    assert e.value.code == 0 and out.startswith("quadshift ") and out.split()[1][0].isdigit()


@pytest.mark.parametrize(
    "argv, shown",
    [
        ([], ["odds", "sweep", "demo", "--version"]),
        (["odds"], ["95% interval", "(default: unseeded)", "a list (5,10,20 or 5 10 20)"]),
        (["sweep"], ["(default: sweep.csv)", "needs matplotlib", "start:stop:step"]),
        # The demo's own options, not the wrapper's.
        (["demo"], ["usage: quadshift demo", "--base-unit", "--window", "(default: 7)", "--host-dir"]),
    ],
)
def test_help_shows_the_options_and_their_defaults(capsys, argv, shown):
    code = None
    try:
        code = cli.main([*argv, "--help"])
    except SystemExit as e:
        code = e.code
    out = capsys.readouterr().out
    assert code == 0
    for text in shown:
        assert text in " ".join(out.split()), text
    assert "%%" not in out


@pytest.mark.parametrize(
    "spellings",
    [
        [["--base-units", "0.1", "0.5", "1"], ["--base-units", "0.1,0.5,1"], ["--base-units", "0.1,0.5", "1"]],
        [["--base-units", "0.5", "1.0", "1.5"], ["--base-units", "0.5:1.5:0.5"]],
    ],
)
def test_odds_takes_lists_with_commas_spaces_or_ranges(capsys, spellings):
    outs = [run(capsys, *ODDS, *spelling, "--no-estimate")[1] for spelling in spellings]
    assert len(rows_of(outs[0])) == 3 and outs.count(outs[0]) == len(outs)


def test_sweep_takes_lists_with_commas_or_spaces(tmp_path, capsys):
    tables = []
    for goals in (["5", "10"], ["5,10"], ["5:10:5"]):
        path = tmp_path / f"s{len(tables)}.csv"
        code, _, _ = run(capsys, *SWEEP, "--goals", *goals, "--max-losses", "20", "30", "--csv", str(path))
        assert code == 0
        tables.append(path.read_text())
    assert tables.count(tables[0]) == 3 and tables[0].count("\n") == 5


@pytest.mark.parametrize("form", ["--json", "--csv"])
def test_odds_machine_readable_output_has_the_table_fields(capsys, form):
    units = ["0.0001", "0.5", "1", "60"]
    code, table, _ = run(capsys, *ODDS, "--base-units", *units, "--seed", "5")
    code2, out, _ = run(capsys, *ODDS, "--base-units", *units, "--seed", "5", form)
    assert code == code2 == 0
    if form == "--json":
        doc = json.loads(out)
        assert (doc["balance"], doc["goal"], doc["max_loss"], doc["rules"]) == (100, 10, 50, "simulator")
        rows = doc["base_units"]
    else:
        rows = list(csv.DictReader(io.StringIO(out)))
        assert list(rows[0]) == cli.ODDS_FIELDS
    assert [str(r["base_unit"]) for r in rows] == units
    shown = rows_of(table)
    for r in rows:
        cells = shown[str(r["base_unit"])]
        if r["probability"] in (None, ""):
            assert cells[1] == "refused" and "refused:" in r["note"]
            continue
        assert cells[1] == f"{100 * float(r['probability']):.2f}%"
        assert cells[2] == f"{100 * float(r['estimate']):.2f}%"
        assert cells[3] == f"[{100 * float(r['estimate_low']):.2f},"
        assert cells[5] == f"{float(r['expected_spins']):.1f}" and cells[6] == f"{float(r['expected_loss']):.2f}"
        assert (cells[-1] == "*") == (r["best"] in (True, "True"))
    exact = Quadshift_odds.exact_odds(0.5, 100, 10, 50)
    assert float(rows[1]["probability"]) == exact.probability
    assert float(rows[1]["expected_loss"]) == 100 - exact.expected_final_balance


def test_odds_refused_base_unit_keeps_the_other_rows(capsys):
    code, out, err = run(capsys, *ODDS, "--base-units", "0.0001", "0.1", "--seed", "2")
    assert code == 0 and err == ""
    rows = rows_of(out)
    line = next(line for line in out.splitlines() if line.split()[0] == "0.0001")
    assert rows["0.0001"][1] == "refused" and "every stake rounds to 0" in line
    assert rows["0.1"][1] == "72.52%" and rows["0.1"][-1] == "*"


def test_odds_marks_sub_cent_base_units(capsys):
    code, out, _ = run(capsys, *ODDS, "--base-units", "0.001", "0.1", "--no-estimate")
    assert code == 0
    line = next(line for line in out.splitlines() if line.split()[0] == "0.001")
    # Cent rounding creates money here: the expected final balance is above the start.
    assert Quadshift_odds.exact_odds(0.001, 100, 10, 50).expected_final_balance > 100
    assert "sub-cent base unit" in line and "not a player's odds" in line
    assert "sub-cent" not in next(line for line in out.splitlines() if line.split()[0] == "0.1")


@pytest.mark.parametrize("units, eligible", [
    ([0.0001, 0.0002, 0.001, 0.1], [0.0002, 0.001, 0.1]),
    ([20, 10, 10.5, 50, 60, 100, 101], [10, 10.5]),
    ([0.00005, 0.01], [0.01]),
])
def test_odds_takes_the_search_eligibility_rule(qs, units, eligible):
    tried = []
    qs.Tablehand = type("Host", (), {"get_base_units": staticmethod(lambda *a: list(units))})
    qs.Quadshift_Percentage = lambda bu, *rest: tried.append(bu) or 50.0
    qs.Quadshift_Optimal_Base_Unit("c", "t", "USD", 100, 10.5, 50, None)
    assert tried == eligible
    assert [bu for bu in units if cli.eligible(bu, 100, 10.5, 50)] == eligible


# --- sweep outputs --------------------------------------------------------------------


def test_sweep_writes_its_csv_without_matplotlib(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib now fails
    table = tmp_path / "s.csv"
    code, out, _ = run(capsys, *SWEEP, "--goals", "5", "--max-losses", "20", "--csv", str(table))
    assert code == 0 and out == f"wrote {table}: 1 cells\n"
    row = next(csv.DictReader(table.open()))
    exact = Quadshift_odds.exact_odds(1, 100, 5, 20)
    assert float(row["expected_loss"]) == 100 - exact.expected_final_balance
    table.unlink()
    code, _, err = run(capsys, *SWEEP, "--goals", "5", "--max-losses", "20", "--csv", str(table),
                       "--png", str(tmp_path / "s.png"))
    assert code == 2 and "the heatmap needs matplotlib" in err and list(tmp_path.iterdir()) == []


def test_a_failed_write_leaves_the_old_file_and_no_part(tmp_path, capsys, monkeypatch):
    table = tmp_path / "s.csv"
    table.write_text("old\n")
    real = cli.csv.writer

    def failing(f):
        w = real(f)
        rows = []

        class Writer:
            def writerow(self, row):
                rows.append(row)
                if len(rows) == 3:
                    raise OSError("disk full")
                w.writerow(row)

        return Writer()

    monkeypatch.setattr(cli.csv, "writer", failing)
    code, _, err = run(capsys, *SWEEP, "--goals", "5,10,15", "--max-losses", "20", "--csv", str(table))
    assert code == 2 and "disk full" in err
    assert table.read_text() == "old\n" and list(tmp_path.iterdir()) == [table]


@pytest.mark.parametrize("goals, losses", [(1, 1), (10, 10), (200, 40), (3, 200)])
def test_heatmap_stays_readable_at_any_size(tmp_path, monkeypatch, goals, losses):
    import matplotlib.pyplot as plt

    figures = []
    monkeypatch.setattr(plt, "close", lambda fig=None: figures.append(fig))
    args = cli.parse([*SWEEP, "--goals", f"1:{goals}:1", "--max-losses", f"1:{losses}:1",
                      "--png", str(tmp_path / "h.png"), "--csv", str(tmp_path / "h.csv")])
    cells = {(g, m): Quadshift_odds.exact_odds(1, 100, g, m) for g in args.goals for m in args.max_losses}
    cli.heatmap(args, args.goals, args.max_losses, cells)
    fig = figures[-1]
    width, height = fig.get_size_inches()
    assert 2 * cli.MIN_PANEL[0] <= width <= 2 * cli.MAX_PANEL[0] and cli.MIN_PANEL[1] <= height <= cli.MAX_PANEL[1]
    probability, loss = fig.axes[:2]  # the colour bars come after the panels
    assert probability.get_title() == "chance to reach the goal (%)" and loss.get_title() == "expected loss"
    for ax in (probability, loss):
        # No more labels than fit, every one of them a grid value.
        xlabels = [t.get_text() for t in ax.get_xticklabels()]
        ylabels = [t.get_text() for t in ax.get_yticklabels()]
        assert 1 <= len(xlabels) <= 30 and 1 <= len(ylabels) <= 55
        assert set(xlabels) <= {str(m) for m in args.max_losses} and set(ylabels) <= {str(g) for g in args.goals}
        texts = [t.get_text() for t in ax.texts]
        assert len(texts) in (0, goals * losses)
    if goals * losses <= 100:
        g, m = args.goals[-1], args.max_losses[-1]
        assert f"{100 - cells[g, m].expected_final_balance:.2f}" in [t.get_text() for t in loss.texts]
    image = (tmp_path / "h.png").read_bytes()
    assert image[:8] == b"\x89PNG\r\n\x1a\n" and not list(tmp_path.glob("*.part"))


def readme_examples():
    """The README's command lines marked "$ ", each with the output shown under it."""
    lines = (ROOT / "README.md").read_text().splitlines()
    examples = []
    for i, line in enumerate(lines):
        if line.startswith("    $ "):
            shown = []
            for after in lines[i + 1:]:
                # An output's own empty lines stay in it; the block ends at the first unindented text.
                if after and not after.startswith("    ") or after.startswith("    $ "):
                    break
                shown.append(after[4:])
            while shown and not shown[-1]:
                shown.pop()
            examples.append((line[6:], shown))
    return examples


def same_line(got, shown):
    """Equal, or equal but for the last digits of full-precision numbers (the solve's own rounding)."""
    if got == shown:
        return True
    a, b = got.split(","), shown.split(",")
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x != y:
            try:
                if not math.isclose(float(x), float(y), rel_tol=1e-12):
                    return False
            except ValueError:
                return False
    return True


def test_readme_examples_run_as_written(tmp_path):
    examples = readme_examples()
    assert len(examples) >= 5
    (tmp_path / "docs").mkdir()
    env = subprocess_env()
    env["PYTHONPATH"] = f"{ROOT}:{env['PYTHONPATH']}"
    # The README's reader has played a session (scripts/main) before querying its record.
    examples.insert(0, (".venv/bin/quadshift demo --no-register --no-live-stats", []))
    for text, shown in examples:
        argv = shlex.split(text)
        program = {".venv/bin/quadshift": [sys.executable, "-m", "quadshift_cli"],
                   ".venv/bin/python": [sys.executable]}[argv[0]]
        res = subprocess.run([*program, *argv[1:]], cwd=tmp_path, env=env, capture_output=True, text=True,
                             timeout=300)
        assert res.returncode == 0, (text, res.stderr)
        if shown:
            got = res.stdout.splitlines()
            assert len(got) == len(shown) and all(map(same_line, got, shown)), (text, got)
    assert (tmp_path / "out" / "tablehand.sqlite").is_file() and (tmp_path / "docs" / "sweep.png").is_file()


def test_heatmap_of_a_sub_cent_base_unit_says_so(tmp_path, capsys, monkeypatch):
    import matplotlib.pyplot as plt

    titles = []
    monkeypatch.setattr(plt, "close", lambda fig=None: titles.append(getattr(fig, "_suptitle", None)))
    code, out, _ = run(capsys, "sweep", "--base-unit", "0.005", "--balance", "100", "--goals", "5", "--max-losses",
                       "20", "--png", str(tmp_path / "h.png"), "--csv", str(tmp_path / "h.csv"))
    assert code == 0 and "sub-cent base unit" in out
    assert "sub-cent base unit" in titles[-1].get_text()
    assert "sub-cent base unit" in next(csv.DictReader((tmp_path / "h.csv").open()))["note"]


@pytest.mark.parametrize("currency, unit", [(None, "expected loss (in the balance's currency)"),
                                            ("EUR", "expected loss (EUR)")])
def test_heatmap_title_fits_and_colour_bars_say_their_unit(tmp_path, monkeypatch, currency, unit):
    import matplotlib.pyplot as plt

    figures = []
    monkeypatch.setattr(plt, "close", lambda fig=None: figures.append(fig))
    # A sub-cent base unit has the longest title: its note says these are not a player's odds.
    args = cli.parse(["sweep", "--base-unit", "0.005", "--balance", "100", "--goals", "5", "--max-losses", "20",
                      "--png", str(tmp_path / "h.png"), "--csv", str(tmp_path / "h.csv"),
                      *(["--currency", currency] if currency else [])])
    cells = {(5, 20): Quadshift_odds.exact_odds(0.005, 100, 5, 20)}
    cli.heatmap(args, args.goals, args.max_losses, cells)
    fig = figures[-1]
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    title = fig._suptitle
    box, whole = title.get_window_extent(renderer), fig.bbox
    assert whole.x0 <= box.x0 and box.x1 <= whole.x1 and box.y1 <= whole.y1
    assert "not a player's odds" in title.get_text()
    bars = fig.axes[2:]
    assert [bar.get_ylabel() for bar in bars] == ["chance (%)", unit]


def progress_line(width, description, note, total=12, done=5, seconds=13.0):
    """The progress line shown after done items of total, one every so many seconds."""
    from rich.console import Console

    console = Console(file=io.StringIO(), force_terminal=True, width=width, color_system=None)
    times = [0.0]
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(support.time, "monotonic", lambda: times[0])
        p = support.Progress(total, description, delay=0, console=console)
        for _ in range(done):
            times[0] += seconds
            p.advance(note)
        p.bar.refresh()
        lines = [line for line in console.file.getvalue().replace("\r", "\n").splitlines() if line.strip()]
        p.abandon()
    return lines[-1]


@pytest.mark.parametrize("width", [60, 80, 120])
@pytest.mark.parametrize(
    "description, note, whole_from",
    [
        ("exact odds over the grid", "goal 0.005, loss limit 10.25", 120),
        # The main job's line: whole at 80 columns, the last number included.
        ("spins (47 expected)", "last number 17", 80),
    ],
)
def test_progress_keeps_its_count_and_times_at_any_width(width, description, note, whole_from):
    import re

    line = progress_line(width, description, note)
    plain = re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]", "", line)
    assert len(plain.rstrip()) <= width
    # Elapsed and left are labelled, so neither reads as the other: 65 s for 5 items, 7 to go.
    assert re.search(r" 5/12 elapsed 0:01:05 left 0:01:[0-5]\d", plain), plain
    assert plain.startswith(description[:support.LABEL_HEAD - 1])  # the head, less the ellipsis of a cut
    if width >= whole_from:
        assert plain.startswith(description) and plain.rstrip().endswith(note), plain


def test_progress_ends_on_the_count_reached():
    # The session ended before the expected number of spins: the bar agrees with the summary.
    from rich.console import Console

    console = Console(file=io.StringIO(), force_terminal=False, width=120, color_system=None)
    p = support.Progress(47, "spins (about 47 expected)", delay=0, console=console)
    for _ in range(46):
        p.advance("last number 3")
    p.finish()
    assert "46/46" in console.file.getvalue() and "47" not in console.file.getvalue().replace("about 47", "")
