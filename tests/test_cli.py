"""The quadshift command line: its three subcommands and its errors."""

import csv
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import Quadshift
import Quadshift_odds
from conftest import ROOT, subprocess_env
from quadshift_cli import cli, support

ODDS = ["odds", "--balance", "100", "--goal", "10", "--max-loss", "50"]


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def table_rows(out):
    """The data rows of the odds table, split into cells, keyed by base unit."""
    rows = {}
    for line in out.splitlines()[1:]:
        cells = line.split()
        if cells and cells[0][0].isdigit():
            rows[cells[0]] = cells
    return rows


def test_odds_exact_columns(capsys):
    code, out, err = run(capsys, *ODDS, "--base-units", "0.1", "0.5", "1", "--no-estimate")
    assert code == 0 and err == ""
    rows = table_rows(out)
    assert list(rows) == ["0.1", "0.5", "1"]
    for text, unit in [("0.1", 0.1), ("0.5", 0.5), ("1", 1)]:
        r = Quadshift_odds.exact_odds(unit, 100, 10, 50)
        cells = rows[text]
        assert cells[1] == f"{100 * r.probability:.2f}%"
        assert cells[3] == f"{r.expected_spins:.1f}"
        assert cells[4] == f"{100 - r.expected_final_balance:.2f}"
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
    stars = [u for u, cells in table_rows(out).items() if cells[-1] == "*"]
    assert stars == ([marked] if marked else [])
    assert ("no base unit fits" in out) == (marked is None)


def test_odds_estimate_is_quadshift_percentage(capsys):
    code, out, err = run(capsys, *ODDS, "--base-units", "1", "2", "--seed", "7")
    assert code == 0
    random.seed(7)
    expected = [Quadshift.Quadshift_Percentage(u, 100, 10, 50, None, True) for u in (1, 2)]
    rows = table_rows(out)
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


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], "required: {odds,sweep,demo}"),
        (["roll"], "invalid choice"),
        (["odds", "--goal", "10", "--max-loss", "50", "--base-units", "1"], "--balance"),
        ([*ODDS, "--base-units", "x1", "--no-estimate"], "not a number: 'x1'"),
        ([*ODDS, "--base-units", "nan", "--no-estimate"], "not a finite number"),
        ([*ODDS, "--base-units", "0", "--no-estimate"], "base unit must be positive"),
        ([*ODDS, "--base-units", "0.0001", "--no-estimate"], "every stake rounds to 0"),
        ([*ODDS, "--base-units", "1", "--host-dir", "/nonexistent/dir"], "does not hold Tablehand.py"),
        (["odds", "--balance", "1e300", "--goal", "10", "--max-loss", "50", "--base-units", "1", "--no-estimate"],
         "too large"),
        (["sweep", "--base-unit", "1", "--balance", "100", "--goals", "5:1:1", "--max-losses", "10"],
         "start <= stop"),
        (["sweep", "--base-unit", "1", "--balance", "100", "--goals", "1:2:0", "--max-losses", "10"], "step above 0"),
        (["sweep", "--base-unit", "1", "--balance", "100", "--goals", "1:a:1", "--max-losses", "10"], "not a range"),
        (["sweep", "--base-unit", "1", "--balance", "100", "--goals", "0:1000:1", "--max-losses", "10"],
         "at most 200"),
        (["sweep", "--base-unit", "1", "--balance", "100", "--goals", "5", "--max-losses", "10", "--csv",
          "/nonexistent/dir/s.csv"], "no directory for /nonexistent/dir/s.csv"),
        (["demo", "--host-dir", "/nonexistent/dir"], "does not hold"),
    ],
)
def test_bad_input_is_one_line(capsys, argv, message):
    code, out, err = run(capsys, *argv)
    assert code != 0
    assert err.count("\n") == 1 and err.startswith("quadshift: error: ") and message in err
    assert "Traceback" not in err


def write_host(directory, demo=None):
    directory.mkdir()
    (directory / "Tablehand.py").write_text("")
    (directory / "Live_Graph.py").write_text("")
    if demo is not None:
        (directory / "demo.py").write_text(demo)
    return directory


def test_demo_calls_main_with_the_rest(tmp_path, capsys):
    host = write_host(tmp_path / "host", "import sys\ndef main(argv):\n    print('demo got', argv)\n    return 3\n")
    code, out, _ = run(capsys, "demo", "--host-dir", str(host), "--sessions", "2")
    assert code == 3 and "demo got ['--sessions', '2']" in out
    assert str(host) in sys.path
    sys.path.remove(str(host))


@pytest.mark.parametrize(
    "demo, argv, message",
    [
        (None, [], "needs the repository's host/ directory with demo.py"),
        ("x = 1\n", [], "has no main()"),
        ("def main(argv):\n    raise RuntimeError('table closed')\n", [], "RuntimeError: table closed"),
        # The demo's parser prints usage and an error line; only the error line stays.
        ("import argparse\ndef main(argv):\n    argparse.ArgumentParser(prog='demo').parse_args(argv)\n",
         ["--bogus"], "demo: error: unrecognized arguments: --bogus"),
        ("def main(argv):\n    raise SystemExit('no such table')\n", [], "quadshift: error: no such table"),
    ],
)
def test_demo_failures_are_one_line(tmp_path, capsys, demo, argv, message):
    host = write_host(tmp_path / "host", demo)
    code, _, err = run(capsys, "demo", "--host-dir", str(host), *argv)
    sys.path[:] = [p for p in sys.path if p != str(host)]
    assert code != 0 and err.count("\n") == 1 and message in err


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
    assert res.returncode == 0 and "Monte Carlo" in res.stdout and "%" in table_rows(res.stdout)["5"][2]
    # A copy of the package away from the tree finds no host: one line, exit 2.
    shutil.copytree(ROOT / "quadshift_cli", tmp_path / "pkg" / "quadshift_cli")
    res = command(*ODDS, "--base-units", "5", cwd=tmp_path, package_root=tmp_path / "pkg")
    assert res.returncode == 2 and res.stdout == "" and "Traceback" not in res.stderr
    assert res.stderr.splitlines() == [res.stderr.strip()] and "--host-dir" in res.stderr
    # Exact odds alone need no host.
    res = command(*ODDS, "--base-units", "5", "--no-estimate", cwd=tmp_path, package_root=tmp_path / "pkg")
    assert res.returncode == 0 and "5" in table_rows(res.stdout)


def test_progress_lines_without_a_terminal(capsys):
    p = support.Progress(3, "work", delay=0)
    for i in range(3):
        p.step(f"item {i}")
    p.finish()
    # One line a second at most: the loop above is quicker than that.
    assert capsys.readouterr().err.splitlines() == ["work: 1/3 item 0", "work: 3/3 done in 0.0 s"]


def test_progress_silent_when_quick(capsys):
    p = support.Progress(3, "work")
    for i in range(3):
        p.step()
    p.finish()
    assert capsys.readouterr().err == ""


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
