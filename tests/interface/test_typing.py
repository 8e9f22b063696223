"""The type stubs and the host interface they describe.

The stubs are checked against the built modules (stubtest, and the binders'
own parameter names, which stubtest cannot read from functions without a
text signature), the minimal host of docs/ under mypy --strict, and the
host Protocols against both the stand-in host and the calls Quadshift really
makes.
"""

import ast
import importlib
import inspect
import os
import pydoc
import random
import subprocess
import sys

import pytest

from host_doubles import LOSE, WIN, Host, spin_passes
from interp import HOST_DIR, ROOT
from protocols import (MINIMAL_HOST, OPEN_GRAPH, QUADSHIFT_STUB, TABLEHAND_OPS, WINDOW_OPS, call_shape, stub_functions,
                       stub_tree)

MODULES = ["Quadshift", "Add_strategy_Quadshift", "Quadshift_odds"]

# The checks run mypy, which tests typing and not memory: the sanitizer run
# leaves them to the normal one.
static = pytest.mark.skipif(bool(os.environ.get("QUADSHIFT_SANITIZED")), reason="static checks run unsanitized")


def aliases(tree):
    """The stub's type aliases (`_Name: TypeAlias = ...`) by name."""
    return {n.target.id: n.value for n in tree.body if isinstance(n, ast.AnnAssign) and n.value is not None}


def run_mypy(*args, cwd=ROOT, cache):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cache), "--no-error-summary", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


# --- the stubs against the built modules ------------------------------------


@static
def test_stubtest_finds_the_stubs_consistent(tmp_path):
    # Importing the installer edits the page under sys._MEIPASS: an empty
    # scratch directory here, so nothing outside the test is touched.
    code = (
        "import sys; sys._MEIPASS = sys.argv[1]; from mypy.stubtest import main; "
        "sys.argv[1:2] = []; sys.exit(main())"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path), *MODULES],
        env={**os.environ, "PYTHONPATH": str(HOST_DIR)},
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 3 modules" in proc.stdout


BINDERS = [
    pytest.param(module, name, [a.arg for a in fn.args.args], id=f"{module}.{name}")
    for module in ("Quadshift", "Add_strategy_Quadshift")
    for name, fn in stub_functions(stub_tree(module)).items()
]


@pytest.mark.parametrize("module, name, params", BINDERS)
def test_stub_parameters_are_the_binders(installer, module, name, params):
    fn = getattr(importlib.import_module(module), name)
    n = len(params)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly {n} positional arguments \({n + 1} given\)$"):
        fn(*[None] * (n + 1))
    for param in params:
        # Every stub name is one of the binder's parameters, in the stub's place.
        with pytest.raises(TypeError, match=rf"^{name}\(\) got multiple values for keyword argument '{param}'$"):
            fn(*[None] * n, **{param: None})
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly {n} positional arguments \({n - 1} given\)$"):
        fn(*[None] * (n - 1), **{params[0]: None})


@pytest.mark.parametrize("module, name, params", BINDERS)
def test_text_signature_is_the_stubs_and_the_binders(installer, module, name, params):
    fn = getattr(importlib.import_module(module), name)
    sig = inspect.signature(fn)
    # positional or keyword, none with a default, as the binder takes them
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        (p, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty) for p in params
    ]
    assert fn.__doc__ is None
    assert f"{name}({', '.join(params)})" in pydoc.render_doc(fn, renderer=pydoc.plaintext)
    # every name of the signature is taken by the binder: the one unknown
    # keyword is all that is left to refuse
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'unknown'$"):
        fn(**dict.fromkeys(sig.parameters), unknown=None)


# --- the minimal host of docs/ ----------------------------------------------


@static
def test_minimal_host_passes_strict_mypy(mypy_cache):
    proc = run_mypy("--strict", ".", cwd=MINIMAL_HOST, cache=mypy_cache)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# Each breaks the minimal host in one way a host developer could; mypy must say so.
BREAKAGES = [
    pytest.param("Tablehand.py", "def get_base_units(", "def get_base_unit(", "get_base_units", id="missing-op"),
    pytest.param(
        "Tablehand.py",
        "def click_on_square(casino: str, table: str, square: int)",
        "def click_on_square(casino: str, table: str, square: int, chip: int)",
        "click_on_square",
        id="extra-parameter",
    ),
    pytest.param(
        "Tablehand.py",
        "def result_check(casino: str, table: str, attempt: int) -> int:",
        "def result_check(casino: str, table: str, attempt: int) -> str:",
        "result_check",
        id="wrong-result",
    ),
    pytest.param("Tablehand.py", "    *,\n    from_addr: str,", "    sender: str,", "send_email", id="no-from-addr"),
    pytest.param("Live_Graph.py", "def run(self)", "def run(self, final: bool)", "LiveGraph", id="window-arity"),
    pytest.param("play.py", "(0.1, 100, 10, 50)\n", '(0.1, 100, 10, "50")\n', "Quadshift_Simulator", id="str-amount"),
    pytest.param("play.py", '"player", True)', '"player")', "Quadshift_Percentage", id="missing-argument"),
]


@static
@pytest.mark.parametrize("path, old, new, named", BREAKAGES)
def test_strict_mypy_catches_a_broken_host(tmp_path, mypy_cache, path, old, new, named):
    for f in MINIMAL_HOST.glob("*.py"):
        (tmp_path / f.name).write_text(f.read_text())
    text = (tmp_path / path).read_text()
    assert text.count(old) == 1
    (tmp_path / path).write_text(text.replace(old, new))
    proc = run_mypy("--strict", ".", cwd=tmp_path, cache=mypy_cache)
    assert proc.returncode == 1 and named in proc.stdout, proc.stdout + proc.stderr


def test_minimal_host_plays_every_function(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(MINIMAL_HOST / "play.py")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert "helpers: 12 1.2 [1, 2, 4, 5, 8, 9, 11, 12]" in proc.stdout
    assert "page: index.html 6 lines, 1 Quadshift option" in proc.stdout
    assert "session: Won final balance 104" in proc.stdout
    assert not list(tmp_path.iterdir())  # everything it wrote went to its scratch page


def test_host_interface_page_shows_the_minimal_host():
    page = (ROOT / "docs" / "host-interface.md").read_text()
    for name in ("Tablehand.py", "Live_Graph.py"):
        assert (MINIMAL_HOST / name).read_text() in page
    for op in [*TABLEHAND_OPS, *WINDOW_OPS, OPEN_GRAPH.name]:
        assert f"`{op}`" in page


def test_host_interface_page_shows_how_to_call_the_modules(installer):
    page = (ROOT / "docs" / "host-interface.md").read_text()
    import Quadshift
    for name, fn in stub_functions(QUADSHIFT_STUB).items():
        # every function with its parameters in order, as inspect shows them
        assert f"`{name}{inspect.signature(getattr(Quadshift, name))}`" in page, name
    for param in inspect.signature(Quadshift.Quadshift_Strategy).parameters:
        assert f"\n| `{param}` | " in page, param
    assert f"`add_code_after_line{inspect.signature(installer.add_code_after_line)}`" in page
    import Quadshift_odds
    for name, fn in vars(Quadshift_odds).items():
        if inspect.isbuiltin(fn):
            assert f"`{name}{inspect.signature(fn)}`" in page, f"Quadshift_odds.{name} is not shown with its parameters"
    assert "quadshift check-host DIR" in page and "mypy --strict ." in page
    # the check comes first, before anything about the operations
    assert page.index("## Check a host first") < page.index("## The rules that hold for every operation")


# --- the Protocols against the stand-in host and the real calls -------------


def _signature(obj):
    """The signature of a host operation; a bare (*args, **kwargs) forwarder is
    followed to the operation of the stand-in's current table."""
    sig = inspect.signature(obj)
    kinds = {p.kind for p in sig.parameters.values()}
    if kinds == {inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD}:
        import Tablehand

        return inspect.signature(getattr(Tablehand.current(), obj.__name__))
    return sig


def _bind(sig, stub):
    positional, keywords = call_shape(stub)
    sig.bind(*[object()] * len(positional), **{k.arg: object() for k in keywords})


def test_standin_host_offers_every_operation_as_called(tmp_path, monkeypatch):
    import Live_Graph
    import Tablehand

    for name, stub in TABLEHAND_OPS.items():
        op = getattr(Tablehand, name)
        assert callable(op), name
        _bind(_signature(op), stub)
    _bind(inspect.signature(Live_Graph.LiveGraph), OPEN_GRAPH)
    monkeypatch.chdir(tmp_path)  # a window draws under the working directory
    window = Live_Graph.LiveGraph("Live Stats", "Quadshift", "icon.ico", 100)
    for name, stub in WINDOW_OPS.items():
        _bind(inspect.signature(getattr(window, name)), stub)


def _fits(value, ann, names):
    """Whether value is of the stub annotation ann (ints and floats exactly, bool neither)."""
    if isinstance(ann, ast.BinOp) and isinstance(ann.op, ast.BitOr):
        return _fits(value, ann.left, names) or _fits(value, ann.right, names)
    if isinstance(ann, ast.Constant):
        return value is ann.value or (isinstance(value, str) and value == ann.value)
    if isinstance(ann, ast.Subscript):
        head = ann.value.id
        items = ann.slice.elts if isinstance(ann.slice, ast.Tuple) else [ann.slice]
        if head == "Literal":
            return any(_fits(value, item, names) for item in items)
        if head == "list":
            return type(value) is list and all(_fits(v, items[0], names) for v in value)
        raise AssertionError(f"no check for {ast.unparse(ann)}")
    if ann.id in names:
        return _fits(value, names[ann.id], names)
    simple = {"str": str, "int": int, "float": float, "bool": bool}
    return ann.id == "object" or type(value) is simple[ann.id]


def _check_call(stub, args, kwargs):
    positional, keywords = call_shape(stub)
    names = aliases(QUADSHIFT_STUB)
    assert len(args) == len(positional), (stub.name, args)
    assert sorted(kwargs) == sorted(k.arg for k in keywords), (stub.name, kwargs)
    for a, value in zip(positional, args):
        assert _fits(value, a.annotation, names), (stub.name, a.arg, value)
    for k in keywords:
        assert _fits(kwargs[k.arg], k.annotation, names), (stub.name, k.arg, kwargs[k.arg])


def test_protocols_describe_the_calls_quadshift_makes(qs, capsys):
    # A session that waits at the start gate, plays every level, a recovery by
    # the host's plan and the live graph; then a base-unit search.
    script = [LOSE] * 6 + [WIN] + [random.Random(7).randint(0, 36) for _ in range(500)]
    host = Host(spin_passes(script), light=2, plan=lambda amount: ([1, 0], [0, 3]), limits=(500, 1000, 1500, 5000))
    host.bind(qs)
    random.seed(3)
    qs.Quadshift_Strategy(
        "Northgate", "European Roulette", "USD", 1, 5000, 5, 4900, None, "player@example.com", 2, True
    )
    # The search's estimates make no host call: they draw from the real
    # generator, natively, rather than log every draw of their 10000 sessions
    # a base unit through the double, which takes a minute.
    qs.random = random
    searched_from = len(host.log)
    qs.Quadshift_Optimal_Base_Unit("Northgate", "European Roulette", "USD", 100, 10, 50, "player")
    assert host.log.names()[searched_from:] == ["Tablehand.get_base_units"]
    # The lists the log holds are copies taken at each call, as the host saw them.
    seen = set()
    for entry in host.log:
        name, rest = entry[0], list(entry[1:])
        kwargs = rest.pop() if rest and isinstance(rest[-1], dict) else {}
        module, _, op = name.partition(".")
        if module == "Tablehand":
            _check_call(TABLEHAND_OPS[op], rest, kwargs)
        elif module == "live_graph":
            _check_call(WINDOW_OPS[op], rest, kwargs)
        elif name == "Live_Graph.LiveGraph":
            _check_call(OPEN_GRAPH, rest, kwargs)
        else:
            continue
        seen.add(op)
    assert seen == {*TABLEHAND_OPS, *WINDOW_OPS, OPEN_GRAPH.name}
