"""Rules every command keeps alike: the same refusals of bad settings, whole option names only,
and a quiet end when the reader of the output goes away."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import Quadshift
import Quadshift_odds
from interp import HOST_DIR, ROOT, subprocess_env
from quadshift_cli import cli, demo, support

ODDS = ["odds", "--balance", "100", "--goal", "10", "--max-loss", "50", "--no-estimate"]


def quadshift(*argv):
    """Status of the quadshift command run in this process."""
    try:
        code = cli.main(list(argv))
    except SystemExit as e:
        code = e.code
    return code


def scripts_main(*argv):
    try:
        return demo.main(list(argv), prog="scripts/main")
    except SystemExit as e:
        return e.code


COMMANDS = {
    "odds": lambda balance, goal, loss: quadshift("odds", "--balance", balance, "--goal", goal, "--max-loss", loss,
                                                  "--no-estimate"),
    "odds --detail": lambda balance, goal, loss: quadshift("odds", "--balance", balance, "--goal", goal, "--max-loss",
                                                           loss, "--detail", "--base-units", "1"),
    "sweep": lambda balance, goal, loss: quadshift("sweep", "--base-unit", "1", "--balance", balance, "--goals", goal,
                                                   "--max-losses", loss),
    "demo": lambda balance, goal, loss: quadshift("demo", "--balance", balance, "--goal", goal, "--max-loss", loss),
    "scripts/main": lambda balance, goal, loss: scripts_main("--balance", balance, "--goal", goal, "--max-loss", loss),
}
PROGS = {"odds": "quadshift odds", "odds --detail": "quadshift odds", "sweep": "quadshift sweep", "demo": "quadshift demo", "scripts/main": "scripts/main"}


@pytest.mark.parametrize("command", list(COMMANDS))
@pytest.mark.parametrize(
    "balance, goal, loss, message",
    [
        ("100", "10", "500", "argument --max-loss{s}: 500 is more than the balance 100"),
        ("100", "0", "50", "argument --goal{s}: must be above 0, not 0"),
        ("100", "-5", "50", "argument --goal{s}: must be above 0, not -5"),
        ("0", "10", "50", "argument --balance: must be above 0, not 0"),
        ("100", "10", "nan", "argument --max-loss{s}: not a finite number: 'nan'"),
    ],
)
def test_bad_settings_are_refused_alike(empty_dir, capsys, command, balance, goal, loss, message):
    code = COMMANDS[command](balance, goal, loss)
    out, err = capsys.readouterr()
    message = message.format(s="es" if command == "sweep" and "loss" in message else
                             "s" if command == "sweep" and "goal" in message else "")
    assert code == 2 and out == ""
    assert err == f"{PROGS[command]}: error: {message}\n"
    assert list(empty_dir.iterdir()) == []


@pytest.mark.parametrize("command", ["odds", "scripts/main"])
@pytest.mark.parametrize(
    "where, message",
    [
        (["--casino", "Nowhere"], "argument --casino: no casino 'Nowhere'; casinos: Stake_us, Northgate, Bluewater"),
        (["--table", "Craps"], "argument --table: Northgate has no table 'Craps'; its tables: European Roulette, "
                               "Low Stakes Roulette"),
        (["--casino", "Bluewater", "--currency", "USD"],
         "argument --currency: Lightning Table at Bluewater plays in GBP, not USD"),
        (["--currency", "XYZ"], "argument --currency: European Roulette at Northgate plays in USD, EUR, not XYZ"),
    ],
)
def test_a_table_is_named_alike(empty_dir, capsys, command, where, message):
    if command == "odds":
        code = quadshift(*ODDS, *where)
    else:
        code = scripts_main(*where)
    out, err = capsys.readouterr()
    assert code == 2 and out == "" and err == f"{PROGS[command]}: error: {message}\n"
    assert list(empty_dir.iterdir()) == []


@pytest.mark.parametrize(
    "argv, message",
    [
        # The prefix of --table-limit is the whole option --table, never the other.
        ([*ODDS, "--table-lim", "5", "--live"], "unrecognized arguments: --table-lim 5"),
        ([*ODDS, "--no-estimat"], "unrecognized arguments: --no-estimat"),
        (["odds", "--balance", "100", "--goal", "10", "--max-los", "50"],
         "the following arguments are required: --max-loss"),
        ([*ODDS, "--base-unit", "1"], "unrecognized arguments: --base-unit 1"),
        (["sweep", "--base-unit", "1", "--balance", "100", "--goal", "5", "--max-losses", "10"],
         "the following arguments are required: --goals"),
        (["demo", "--host", str(HOST_DIR)], "unrecognized arguments: --host"),
    ],
)
def test_an_option_is_only_its_whole_name(empty_dir, capsys, argv, message):
    code = quadshift(*argv)
    out, err = capsys.readouterr()
    assert code == 2 and out == "" and err.count("\n") == 1 and message in err, err


def test_scripts_main_takes_whole_names_only(empty_dir, capsys):
    assert scripts_main("--base", "1") == 2
    assert capsys.readouterr().err == "scripts/main: error: unrecognized arguments: --base 1\n"


def test_table_is_its_own_option(capsys):
    code = quadshift(*ODDS, "--table", "European Roulette")
    out, err = capsys.readouterr()
    assert code == 0 and err == "" and out.startswith("European Roulette at Northgate, USD")


def command_env():
    env = subprocess_env()
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(HOST_DIR), os.path.dirname(Quadshift.__file__),
                                         os.path.dirname(Quadshift_odds.__file__)])
    return env


@pytest.mark.parametrize(
    "argv",
    [
        ["-m", "quadshift_cli", *ODDS],
        ["-m", "quadshift_cli", *ODDS, "--csv"],
        ["-m", "quadshift_cli", *ODDS, "--detail"],
        ["-m", "quadshift_cli", "need", "--balance", "100", "--goal", "10", "--chance", "0.5"],
        ["-m", "quadshift_cli", "sweep", "--base-unit", "1", "--balance", "100", "--goals", "5", "--max-losses",
         "10", "--csv", "{out}/s.csv"],
        ["-m", "quadshift_cli", "demo", "--no-register", "--out", "{out}"],
        # The demo alone, as scripts/main runs it.
        ["-m", "quadshift_cli.demo", "--no-register", "--out", "{out}"],
    ],
)
def test_a_closed_pipe_ends_quietly(tmp_path, argv):
    reader, writer = os.pipe()
    os.close(reader)  # the reader has gone before the first line is written
    try:
        res = subprocess.run([sys.executable, *(a.format(out=tmp_path) for a in argv)], stdout=writer,
                             stderr=subprocess.PIPE, text=True, env=command_env(), cwd=tmp_path, timeout=300)
    finally:
        os.close(writer)
    assert res.returncode == support.PIPE_STATUS and res.stderr == ""


# --- paths, help and set-up as documented ---------------------------------------------


def test_scripts_main_writes_under_the_callers_directory(tmp_path):
    # scripts/main itself, on a stand-in for its set-up library: the checkout is elsewhere.
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    (checkout / "host").symlink_to(HOST_DIR)
    main = checkout / "scripts" / "main"
    main.write_text((ROOT / "scripts" / "main").read_text())
    main.chmod(0o755)
    venv = Path(sys.executable).parent.parent
    (checkout / "scripts" / "lib.sh").write_text(
        f'ROOT="{checkout}"\nVENV="{venv}"\nensure_venv() {{ :; }}\ninstall_modules() {{ :; }}\n')
    caller = tmp_path / "caller"
    caller.mkdir()
    (caller / "Tablehand.py").write_text("raise SystemExit('the caller\\'s own Tablehand.py was imported')\n")
    res = subprocess.run([str(main), "--base-unit", "0.5", "--no-register", "--no-live-stats", "--out", "results"],
                         cwd=caller, env=command_env(), capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    assert (caller / "results" / "tablehand.sqlite").is_file()
    assert f"Record: {caller / 'results' / 'tablehand.sqlite'}" in res.stdout.splitlines()
    assert not (checkout / "results").exists()


def outside_a_checkout(tmp_path, *argv):
    """The command from a copy of its package with no host anywhere near it."""
    shutil.copytree(ROOT / "quadshift_cli", tmp_path / "pkg" / "quadshift_cli")
    env = subprocess_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "pkg"), os.path.dirname(Quadshift.__file__),
                                         os.path.dirname(Quadshift_odds.__file__)])
    env.pop(support.HOST_ENV, None)
    return subprocess.run([sys.executable, "-m", "quadshift_cli", *argv], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)


def test_demo_help_outside_a_checkout_names_what_is_missing(tmp_path):
    res = outside_a_checkout(tmp_path, "demo", "-h")
    assert res.returncode == 0 and res.stderr == ""
    said = " ".join(res.stdout.split())
    assert "--host-dir HOST_DIR" in said and support.HOST_ENV in said
    assert "the stand-in host (Tablehand.py and Live_Graph.py" in said


@pytest.mark.parametrize(
    "argv, missing",
    [
        (["demo"], "the demo needs the stand-in host (Tablehand.py and Live_Graph.py"),
        ([*ODDS[:-1], "--base-units", "1"], "the host modules Tablehand and Live_Graph are not importable"),
        ([*ODDS, "--casino", "Northgate"], "the host modules Tablehand and Live_Graph are not importable"),
    ],
)
def test_outside_a_checkout_one_line_names_the_missing_piece(tmp_path, argv, missing):
    res = outside_a_checkout(tmp_path, *argv)
    assert res.returncode == 2 and res.stdout == "" and res.stderr.count("\n") == 1
    assert missing in res.stderr and "--host-dir" in res.stderr and support.HOST_ENV in res.stderr


def test_demo_on_a_host_without_the_simulated_table_is_one_line(tmp_path):
    own = tmp_path / "own"
    own.mkdir()
    for name in ("Tablehand", "Live_Graph"):
        (own / f"{name}.py").write_text("")
    res = outside_a_checkout(tmp_path, "demo", "--host-dir", str(own))
    assert (res.returncode, res.stdout) == (2, "")
    assert res.stderr == (f"quadshift demo: error: the demo plays on the stand-in host's simulated table, which "
                          f"{own / 'Tablehand.py'} does not offer; give --host-dir with host/ of the repository\n")


def variables_read():
    """Every environment variable the commands (quadshift, scripts/main) and the session read."""
    names = set()
    for path in [*(ROOT / "quadshift_cli").glob("*.py"), *HOST_DIR.glob("*.py")]:
        text = path.read_text()
        names |= set(re.findall(r"environ(?:\.get)?[\[(]\s*[\"']([A-Z][A-Z0-9_]*)", text))
        names |= set(re.findall(r"_ENV = \"([A-Z][A-Z0-9_]*)\"", text))
    for path in (ROOT / "strategy").rglob("*.cpp"):
        text = path.read_text()
        names |= set(re.findall(r"getenv\(\"([A-Z][A-Z0-9_]*)\"\)", text))
        names |= set(re.findall(r"Variable = \"([A-Z][A-Z0-9_]*)\"", text))
    # scripts/main sources lib.sh: what either assigns is theirs, not the caller's.
    shell = "\n".join((ROOT / "scripts" / name).read_text() for name in ("main", "lib.sh"))
    assigned = set(re.findall(r"(?:^|\s)(?:local\s+)?([A-Z][A-Z0-9_]*)=", shell, re.M))
    names |= set(re.findall(r"\$\{?([A-Z][A-Z0-9_]*)", shell)) - assigned - {"BASH_SOURCE"}
    return names


def test_the_readme_names_every_environment_variable():
    names = variables_read()
    assert {support.HOST_ENV, "QUADSHIFT_FROM_ADDR", "PYTHON", "QUADSHIFT_VENV"} <= names
    readme = (ROOT / "README.md").read_text()
    assert [name for name in sorted(names) if f"`{name}`" not in readme] == []
