"""`quadshift check-host DIR` on our hosts, on broken copies, and against the stubs."""

import shutil
import subprocess
import sys

import pytest

from interp import HOST_DIR, subprocess_env
from protocols import MINIMAL_HOST, OPEN_GRAPH, TABLEHAND_OPS, WINDOW_OPS, call_shape
from quadshift_cli import check_host, cli

OPERATIONS = len(TABLEHAND_OPS) + 1 + len(WINDOW_OPS)


def check(capsys, directory):
    status = cli.main(["check-host", str(directory)])
    out, err = capsys.readouterr()
    return status, out.splitlines(), err


@pytest.fixture
def minimal(tmp_path):
    """A copy of the minimal host, to break."""
    copy = tmp_path / "host"
    shutil.copytree(MINIMAL_HOST, copy)
    return copy


def edit(directory, name, old, new):
    path = directory / name
    text = path.read_text()
    assert text.count(old) == 1, old
    path.write_text(text.replace(old, new))


@pytest.mark.parametrize("directory", [HOST_DIR, MINIMAL_HOST], ids=["stand-in", "minimal"])
def test_our_hosts_hold(capsys, directory):
    status, out, err = check(capsys, directory)
    assert (status, err) == (0, "")
    assert out == [f"{directory}: all {OPERATIONS} operations the modules call are there, callable as they call them"]


# (file, text, its replacement, the findings)
BREAKAGES = [
    pytest.param("Tablehand.py", "def get_base_units(", "def get_base_unit(",
                 ["Tablehand.get_base_units: missing"], id="missing"),
    pytest.param("Tablehand.py", "def mute(casino: str, table: str) -> None:\n    pass\n",
                 "mute = 'muted'\n", ["Tablehand.mute: not callable (it is of type str)"], id="not-callable"),
    pytest.param("Tablehand.py", "def click_on_square(casino: str, table: str, square: int)",
                 "def click_on_square(casino: str, table: str, square: int, chip: int)",
                 ["Tablehand.click_on_square: cannot be called as click_on_square(casino, table, square): "
                  "missing a required argument: 'chip'"], id="extra-parameter"),
    pytest.param("Tablehand.py", "def result_check(casino: str, table: str, attempt: int)",
                 "def result_check(casino: str, table: str)",
                 ["Tablehand.result_check: cannot be called as result_check(casino, table, 1): "
                  "too many positional arguments"], id="too-few-parameters"),
    pytest.param("Tablehand.py", "    *,\n    from_addr: str,\n", "",
                 ["Tablehand.send_email: cannot be called as send_email(casino, table, to_addr, result, currency, "
                  "base_unit, initial_balance, balance, goal, total_time, strategy, from_addr=...): "
                  "got an unexpected keyword argument 'from_addr'"], id="no-from-addr"),
    pytest.param("Live_Graph.py", "def run(self)", "def run(self, final: bool)",
                 ["Live_Graph.LiveGraph.run: cannot be called as run(): missing a required argument: 'final'"],
                 id="window-arity"),
    pytest.param("Live_Graph.py", "def keep_alive(self)", "def keep_alive_now(self)",
                 ["Live_Graph.LiveGraph.keep_alive: missing"], id="window-missing"),
    pytest.param("Live_Graph.py", "class LiveGraph", "class Graph", ["Live_Graph.LiveGraph: missing"],
                 id="no-window"),
    pytest.param("Tablehand.py", "import random\n", "import random\nraise RuntimeError('no table on screen')\n",
                 ["Tablehand: importing it raises RuntimeError: no table on screen"], id="import-fails"),
]


@pytest.mark.parametrize("name, old, new, findings", BREAKAGES)
def test_broken_host_is_named(capsys, minimal, name, old, new, findings):
    edit(minimal, name, old, new)
    assert check(capsys, minimal) == (1, findings, "")


def test_every_finding_is_a_line(capsys, minimal):
    for name, old, new, _ in [p.values for p in BREAKAGES[:3]]:
        edit(minimal, name, old, new)
    status, out, _ = check(capsys, minimal)
    assert status == 1
    # in the order the operations are listed, one line each
    assert out == [*BREAKAGES[1].values[3], *BREAKAGES[2].values[3], *BREAKAGES[0].values[3]]


def test_missing_modules_are_findings(capsys, tmp_path):
    assert check(capsys, tmp_path) == (1, [f"Tablehand: not found in {tmp_path}", f"Live_Graph: not found in {tmp_path}"],
                                       "")


def test_modules_come_from_the_directory_alone(capsys, minimal):
    # the stand-in host is importable in this process: it must not stand in
    # for a Tablehand the directory lacks, nor stay replaced afterwards
    import Tablehand
    (minimal / "Tablehand.py").unlink()
    status, out, _ = check(capsys, minimal)
    assert (status, out) == (1, [f"Tablehand: not found in {minimal}"])
    assert sys.modules["Tablehand"] is Tablehand


def test_host_modules_import_what_lies_beside_them(capsys, minimal):
    (minimal / "table_driver.py").write_text("LIMITS = [100, 200, 300, 400]\n")
    edit(minimal, "Tablehand.py", "import random\n", "import random\n\nimport table_driver\n")
    status, out, _ = check(capsys, minimal)
    assert (status, len(out)) == (0, 1)
    assert str(minimal) not in sys.path


def test_factory_window_is_noted_not_checked(capsys, minimal):
    edit(minimal, "Live_Graph.py", "class LiveGraph", "class _Window")
    (minimal / "Live_Graph.py").write_text((minimal / "Live_Graph.py").read_text() +
                                           "\n\ndef LiveGraph(title, strategy, icon, initial_balance):\n"
                                           "    return _Window(title, strategy, icon, initial_balance)\n")
    status, out, err = check(capsys, minimal)
    assert status == 0 and out[0].endswith(f"all {OPERATIONS - len(WINDOW_OPS)} operations the modules call are "
                                           "there, callable as they call them")
    assert "LiveGraph is no class" in err


def stub_host(directory, mark):
    """Modules with the stubs' operations whose every call leaves a mark."""
    def op(name, fn, indent="", first=()):
        positional, keywords = call_shape(fn)
        params = [*first, *(a.arg for a in positional)] + (["*", *(k.arg for k in keywords)] if keywords else [])
        return (f"{indent}def {name}({', '.join(params)}):\n"
                f"{indent}    open({str(mark)!r}, 'a').write({name!r})\n")
    (directory / "Tablehand.py").write_text("".join(op(name, fn) for name, fn in TABLEHAND_OPS.items()))
    (directory / "Live_Graph.py").write_text(
        "class LiveGraph:\n" + op("__init__", OPEN_GRAPH, "    ", ["self"]) +
        "".join(op(name, fn, "    ", ["self"]) for name, fn in WINDOW_OPS.items()))


def test_host_shaped_as_the_stubs_holds_and_nothing_is_called(tmp_path):
    # the command's table of calls is the stubs' Protocols, and it only looks
    mark = tmp_path / "called"
    stub_host(tmp_path, mark)
    proc = subprocess.run([sys.executable, "-m", "quadshift_cli", "check-host", str(tmp_path)], capture_output=True,
                          text=True, timeout=120, env=subprocess_env())
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout
    assert proc.stdout.endswith(f"all {OPERATIONS} operations the modules call are there, callable as they call them\n")
    assert not mark.exists()


@pytest.mark.parametrize("table, ops", [(check_host.TABLEHAND, TABLEHAND_OPS), (check_host.WINDOW, WINDOW_OPS),
                                        (check_host.LIVE_GRAPH, {OPEN_GRAPH.name: OPEN_GRAPH})],
                         ids=["Tablehand", "window", "Live_Graph"])
def test_calls_are_those_of_the_stubs(table, ops):
    shapes = {name: (len(call_shape(fn)[0]), tuple(k.arg for k in call_shape(fn)[1])) for name, fn in ops.items()}
    assert {name: (len(positional), keywords) for name, positional, keywords in table} == shapes


def test_directory_must_exist(capsys, tmp_path):
    status, out, err = check(capsys, tmp_path / "none")
    assert (status, out) == (2, [])
    assert err == f"quadshift check-host: error: {tmp_path / 'none'}: no such directory\n"
