"""Reference leaks: every public function, on its success and error paths, in rounds.

Each case builds a call (with fresh argument objects to watch) and
`leakcheck.assert_no_leak` runs it many times after a warm-up; any steady
growth of allocated blocks, traced memory or the arguments' reference counts
fails. Load paths that run once per process are checked in a child
interpreter, where a failed load can be repeated.
"""

import contextlib
import ctypes
import random
import sys
import textwrap
import threading
from fractions import Fraction

import pytest

import leakcheck
from interp import run_python
from host_doubles import (EVERY_OPERATION_ARGS, EVERY_OPERATION_SEED, LOSE, WIN, Host, HostFault, Pass,
                          ScriptExhausted, every_operation_host, fault_points, spin_passes)


class Sink:
    """A standard output that keeps nothing, so printing functions do not grow a buffer."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def quiet():
    with contextlib.redirect_stdout(Sink()):
        yield


def fresh(value):
    """An equal number that is a new object (small ints stay the shared immortal ones)."""
    return type(value)(str(value)) if isinstance(value, float) else value + (1 << 70) - (1 << 70)


class Opaque:
    pass


def raises(exc_type, func, *args, **kwargs):
    return leakcheck.raising(lambda: func(*args, **kwargs), exc_type)


def no_leak(call, watch=(), **kwargs):
    leakcheck.assert_no_leak(call, watch=watch, **kwargs)


# --- the measurement itself --------------------------------------------------

def test_what_another_thread_is_still_freeing_is_no_growth():
    # The calculations free a stopped or refused call's arrays on a thread of
    # their own, which a busy machine can keep waiting for many calls; read
    # meanwhile, the figure counts what that thread has yet to free. Here a
    # thread keeps a few thousand objects while it sorts outside the
    # interpreter lock, and frees them when done.
    libc = ctypes.CDLL(None)
    count, width = 1 << 20, 16
    keys = bytearray(random.Random(7).randbytes(count * width))
    keys[width - 1::width] = bytes(count)  # every key ends inside its own slot
    keys = (ctypes.c_char * len(keys)).from_buffer(keys)
    strcmp = ctypes.cast(libc.strcmp, ctypes.c_void_p)

    def many():  # strings: no collection runs while they are made
        return [f"{i:040}" for i in range(5000)]

    before = leakcheck.allocated()
    kept = many()
    one = leakcheck.allocated() - before
    del kept
    started = threading.Event()

    def sort_then_free():
        kept = many()
        started.set()
        libc.qsort(keys, ctypes.c_size_t(count), ctypes.c_size_t(width), strcmp)
        del kept

    worker = threading.Thread(target=sort_then_free)
    before = leakcheck.allocated()
    worker.start()
    started.wait()
    grown = leakcheck.allocated() - before
    worker.join()
    assert grown < one / 2, (grown, one)


def test_threads_that_wait_are_no_growth():
    # A library may keep a pool of waiting threads (a numerical one keeps one
    # a core): looking at each of them before every reading adds nothing.
    release = threading.Event()
    pool = [threading.Thread(target=release.wait) for _ in range(16)]
    for t in pool:
        t.start()
    try:
        leakcheck.assert_no_leak(lambda: None, calls=5, warmup=20)
    finally:
        release.set()
        for t in pool:
            t.join()


# --- the two square helpers -------------------------------------------------

class BadIndex:
    """A sequence whose items cannot be added to an int."""

    def __getitem__(self, i):
        return Opaque()


SQUARE_CASES = [
    ("nearest ints", lambda q, a: q.nearest_multiple_of_4(a[0], 81), None),
    ("nearest floats", lambda q, a: q.nearest_multiple_of_4(a[1], a[2]), None),
    ("nearest by keyword", lambda q, a: q.nearest_multiple_of_4(value=a[2], base_unit=a[1]), None),
    ("nearest zero unit", lambda q, a: q.nearest_multiple_of_4(0, a[2]), ZeroDivisionError),
    ("nearest nan", lambda q, a: q.nearest_multiple_of_4(a[1], float("nan")), ValueError),
    ("nearest inf", lambda q, a: q.nearest_multiple_of_4(a[1], float("inf")), OverflowError),
    ("nearest str", lambda q, a: q.nearest_multiple_of_4(a[1], "9"), TypeError),
    ("winning list", lambda q, a: q.winning_results([1, 8, 13, 20, 25, a[0]], 6), None),
    ("winning none", lambda q, a: q.winning_results((1, 8, 13, 20, 25, a[0]), a[1]), None),
    ("winning short", lambda q, a: q.winning_results([1, 8, 13, 20, a[0]], 2), IndexError),
    ("winning unhashable", lambda q, a: q.winning_results([1, 8, 13, 20, 25, a[0]], [2]), TypeError),
    ("winning bad items", lambda q, a: q.winning_results(BadIndex(), 2), TypeError),
]


@pytest.mark.parametrize("name, call, error", SQUARE_CASES, ids=[c[0] for c in SQUARE_CASES])
def test_square_helpers(qs, name, call, error):
    args = (fresh(32), fresh(0.1), fresh(0.9))
    run = (lambda: call(qs, args)) if error is None else leakcheck.raising(lambda: call(qs, args), error)
    no_leak(run, watch=args)


def test_nearest_after_math_was_deleted(qs):
    del qs.math
    args = (fresh(0.1), fresh(0.9))
    no_leak(raises(NameError, qs.nearest_multiple_of_4, *args), watch=args)


# --- argument errors, one table for all six functions -----------------------

ARITY = {
    "nearest_multiple_of_4": 2,
    "winning_results": 2,
    "Quadshift_Strategy": 11,
    "Quadshift_Simulator": 4,
    "Quadshift_Percentage": 6,
    "Quadshift_Optimal_Base_Unit": 7,
}
BINDINGS = [
    ("too few", lambda n, x: ((x,) * (n - 1), {})),
    ("too many", lambda n, x: ((x,) * (n + 1), {})),
    ("unknown keyword", lambda n, x: ((x,) * n, {"surplus": x})),
    ("repeated", lambda n, x: ((x,) * n, {"base_unit": x})),
    ("missing after keyword", lambda n, x: ((x,), {"nothing": x})),
]


@pytest.mark.parametrize("binding", BINDINGS, ids=[b[0] for b in BINDINGS])
@pytest.mark.parametrize("name", ARITY)
def test_argument_errors(qs, name, binding):
    func = getattr(qs, name)
    arg = fresh(0.25)
    args, kwargs = binding[1](ARITY[name], arg)
    no_leak(raises(TypeError, func, *args, **kwargs), watch=(arg,))


def test_non_string_keyword(qs):
    arg = fresh(0.25)
    kwargs = {1: arg}
    no_leak(leakcheck.raising(lambda: qs.Quadshift_Simulator(arg, arg, arg, arg, **kwargs), TypeError),
            watch=(arg,))


# --- the simulator -----------------------------------------------------------

class Unit(float):
    """A float subclass: sends the simulator down its generic path."""


SIMULATOR_CASES = [
    ("native ints", (1, 100, 10, 50), None),
    ("native floats", (0.5, 100.0, 15.5, 60.25), None),
    ("generic subclass", (Unit(0.5), 100.0, 15.5, 60.25), None),
    ("no spin, goal reached", (1, 100, 0, 50), None),
    ("no spin, limit", (1, 100, 10, 1), None),
    ("nan goal", (1, 100, float("nan"), 50), None),
    ("str amount", (1, "100", 10, 50), TypeError),
    ("zero stakes", (0.0001, 100, 10, 50), ValueError),
    ("generic fractions", (Fraction(1, 2), Fraction(100), Fraction(10), Fraction(50)), None),
    ("fraction zero stakes", (Fraction(1, 10000), Fraction(100), Fraction(10), Fraction(50)), ValueError),
]


@pytest.mark.parametrize("name, args, error", SIMULATOR_CASES, ids=[c[0] for c in SIMULATOR_CASES])
def test_simulator(qs, name, args, error):
    args = tuple(fresh(a) if type(a) in (int, float) else a for a in args)
    if error is None:
        no_leak(lambda: qs.Quadshift_Simulator(*args), watch=args)
    else:
        no_leak(raises(error, qs.Quadshift_Simulator, *args), watch=args)


class Spins:
    """random for the simulator: the real draws, with the spin from a script."""

    def __init__(self, real, spins):
        self.real, self.spins = real, spins
        self.choice, self.sample = real.choice, real.sample

    def randint(self, a, b):
        return next(self.spins)


def endless(*numbers):
    while True:
        yield from numbers


@pytest.mark.parametrize(
    "name, rebind, error",
    [
        ("random deleted", lambda q: delattr(q, "random"), NameError),
        ("winning_results deleted", lambda q: delattr(q, "winning_results"), NameError),
        ("nearest deleted at recovery", lambda q: (setattr(q, "random", Spins(q.random, endless(0))),
                                                   delattr(q, "nearest_multiple_of_4")), NameError),
        ("spin raises", lambda q: setattr(q, "random", Spins(q.random, iter(()))), RuntimeError),
        ("zero unit reaches recovery", None, ZeroDivisionError),
    ],
)
def test_simulator_errors_from_the_namespace(qs, name, rebind, error):
    args = (fresh(1), fresh(1000), fresh(10), fresh(500))
    if rebind is None:
        args = (0,) + args[1:]
        qs.random = Spins(qs.random, endless(0))
    else:
        rebind(qs)
    # A generator that runs dry raises StopIteration inside randint, which the
    # interpreter turns into RuntimeError only inside generators; here it stays.
    expected = StopIteration if error is RuntimeError else error
    no_leak(raises(expected, qs.Quadshift_Simulator, *args), watch=args)


# --- the estimate and the search ---------------------------------------------

def test_percentage_native(qs, quiet):
    args = (fresh(1), fresh(100), fresh(10), fresh(50), Opaque(), fresh(1))
    no_leak(lambda: qs.Quadshift_Percentage(*args), watch=args, calls=8, rounds=3, warmup=5)


class Truth:
    """A flag whose truth test is false, or raises a new exc_type each time."""

    def __init__(self, exc_type=None):
        self.exc_type = exc_type

    def __bool__(self):
        if self.exc_type:
            raise self.exc_type("no truth")
        return False


class Answers:
    """A simulator double: 'yes' on some passes, raising on one if asked."""

    def __init__(self, fail_at=None):
        self.fail_at, self.n = fail_at, 0

    def __call__(self, *args):
        self.n += 1
        if self.n == self.fail_at:
            raise KeyError("pass failed")
        return "yes" if self.n % 3 else "no"


@pytest.mark.parametrize(
    "name, setup, flag, error",
    [
        ("generic, printing", lambda q: setattr(q, "Quadshift_Simulator", Answers()), Truth(), None),
        ("generic, silent", lambda q: setattr(q, "Quadshift_Simulator", Answers()), True, None),
        ("truth test raises", lambda q: None, Truth(ZeroDivisionError), ZeroDivisionError),
        ("pass 5000 raises", lambda q: setattr(q, "Quadshift_Simulator", Answers(5000)), True, KeyError),
        ("simulator deleted", lambda q: delattr(q, "Quadshift_Simulator"), True, NameError),
    ],
)
def test_percentage(qs, quiet, name, setup, flag, error):
    args = (fresh(0.5), fresh(100.0), fresh(10.0), fresh(50.0), Opaque())
    setup(qs)

    def call():
        if isinstance(qs.__dict__.get("Quadshift_Simulator"), Answers):
            qs.Quadshift_Simulator.n = 0
        return qs.Quadshift_Percentage(*args, flag)

    no_leak(call if error is None else leakcheck.raising(call, error), watch=args + (flag,),
            calls=8, rounds=3, warmup=5)


class BaseUnits:
    def __init__(self, answer, units=()):
        self.answer, self.units = answer, units

    def get_base_units(self, casino, table, currency):
        return self.answer(self.units)


# Each answer is built from the candidates 0.1 and 0.5, fresh objects to watch.
@pytest.mark.parametrize(
    "name, answer, estimate, error",
    [
        ("picks a candidate", lambda u: [*u, 1, 500], lambda *a: float(a[0] * 10), None),
        ("ties keep the first", lambda u: list(u), lambda *a: 1.0, None),
        ("tuple, none eligible", lambda u: (600, 700), None, None),
        ("empty list", lambda u: [], None, ValueError),
        ("generator", lambda u: (x for x in u), lambda *a: 1.0, TypeError),
        ("uncomparable", lambda u: [*u, "x"], lambda *a: 1.0, TypeError),
        ("host raises", lambda u: (_ for _ in ()).throw(HostFault("no units")), None, HostFault),
        ("estimate raises", lambda u: list(u), lambda *a: {}[a], KeyError),
    ],
)
def test_optimal_base_unit(qs, quiet, name, answer, estimate, error):
    units = (fresh(0.1), fresh(0.5))
    qs.Tablehand = BaseUnits(answer, units)
    if estimate is not None:
        qs.Quadshift_Percentage = estimate
    args = ("Northgate", "European Roulette", "USD", fresh(100.0), fresh(10.0), fresh(50.0), Opaque())
    call = lambda: qs.Quadshift_Optimal_Base_Unit(*args)  # noqa: E731
    no_leak(call if error is None else leakcheck.raising(call, error), watch=args + units)


@pytest.mark.parametrize("missing", ["Tablehand", "Quadshift_Percentage"])
def test_optimal_base_unit_after_a_name_was_deleted(qs, quiet, missing):
    qs.Tablehand = BaseUnits(lambda u: [0.1, 0.5])
    qs.Quadshift_Percentage = lambda *a: 1.0
    delattr(qs, missing)
    args = ("Northgate", "European Roulette", "USD", fresh(100.0), fresh(10.0), fresh(50.0), Opaque())
    no_leak(raises(NameError, qs.Quadshift_Optimal_Base_Unit, *args), watch=args)


def test_optimal_base_unit_with_real_estimates(qs, quiet):
    qs.Tablehand = BaseUnits(lambda u: [1, 2])
    args = ("Northgate", "European Roulette", "USD", fresh(100), fresh(10), fresh(50), Opaque())
    no_leak(lambda: qs.Quadshift_Optimal_Base_Unit(*args), watch=args, calls=leakcheck.CALLS // 3, rounds=3,
            warmup=10)


# --- live play ----------------------------------------------------------------

LIVE = dict(casino="Northgate", table="European Roulette", currency="USD", base_unit=1, initial_balance=1000,
            goal=1, max_loss=500, center=None, to_addr="player@example.com", version=2, liveStats=True)

# Six lost levels, a lost and a won recovery spin, then a won level 2: every
# placement way and the close.
FULL = [LOSE] * 7 + [WIN, WIN]


def plan_every_other():
    n = [0]

    def plan(amount):
        n[0] += 1
        return "Old way" if n[0] <= 2 else ([amount / 5, 0], [0, 0])

    return plan


SESSIONS = [
    ("won at once", dict(), lambda: Host(spin_passes([WIN]))),
    ("full ladder and recovery", dict(), lambda: Host(spin_passes(FULL), light=2, plan=plan_every_other())),
    ("no live stats", dict(liveStats=False), lambda: Host(spin_passes(FULL))),
    ("never entered", dict(max_loss=1), lambda: Host(())),
    ("table limit", dict(), lambda: Host(spin_passes([LOSE] * 3), limits=(5, 5, 5, 1, 5))),
    ("lost", dict(initial_balance=100, max_loss=20, goal=50), lambda: Host(spin_passes([LOSE] * 5))),
    ("float amounts", dict(base_unit=0.1, initial_balance=50.123, goal=0.5),
     lambda: Host(spin_passes([LOSE, LOSE, WIN, WIN]))),
]


def session(qs, make_host, **args):
    def call():
        make_host().bind(qs)
        return qs.Quadshift_Strategy(**args)

    return call


@pytest.mark.parametrize("name, overrides, make_host", SESSIONS, ids=[s[0] for s in SESSIONS])
def test_live_sessions(qs, name, overrides, make_host):
    args = {**LIVE, **overrides}
    args.update(casino="".join(["North", "gate"]), center=Opaque(), to_addr=Opaque(),
                initial_balance=fresh(args["initial_balance"]), goal=fresh(args["goal"]))
    watch = (args["casino"], args["center"], args["to_addr"], args["initial_balance"], args["goal"])
    no_leak(session(qs, make_host, **args), watch=watch)


@pytest.mark.parametrize(
    "name, make_host, error",
    [
        ("host raises mid-placement", lambda: Host(spin_passes(FULL), fault=("Tablehand.click_on_square", 9)),
         HostFault),
        ("host raises in the close", lambda: Host(spin_passes([WIN]), fault=("Tablehand.send_email", 1)), HostFault),
        ("script runs out", lambda: Host(spin_passes([LOSE])), ScriptExhausted),
        # A result read before any draw moves nothing; the session goes on.
        ("result before any draw", lambda: Host([Pass(False, True, True, 5)]), ScriptExhausted),
        ("malformed chips", lambda: Host(spin_passes([LOSE]), combination=lambda a: {5: 1.5}), TypeError),
        ("malformed plan", lambda: Host(spin_passes(FULL), plan=lambda a: ([1],)), ValueError),
    ],
)
def test_live_errors(qs, name, make_host, error):
    args = {**LIVE, "casino": "".join(["North", "gate"]), "center": Opaque(), "initial_balance": fresh(1000)}
    if name == "script runs out":
        args.update(goal=100)
    watch = (args["casino"], args["center"], args["initial_balance"])
    no_leak(leakcheck.raising(session(qs, make_host, **args), error), watch=watch)


@pytest.mark.parametrize("initial_balance, goal", [(1000, 1), (1000.0, 1.0)], ids=["ints", "floats"])
def test_every_host_fault(qs, initial_balance, goal):
    """The first and the last call of every operation live play makes, failing in turn: nothing is kept."""
    clean = every_operation_host()
    clean.bind(qs)
    random.seed(EVERY_OPERATION_SEED)
    qs.Quadshift_Strategy(**EVERY_OPERATION_ARGS)
    points = fault_points(clean.log)
    args = {**EVERY_OPERATION_ARGS, "casino": "".join(["Stake", "_us"]), "center": Opaque(), "to_addr": Opaque(),
            "initial_balance": fresh(initial_balance), "goal": fresh(goal)}
    turn = [0]

    def call():
        point = points[turn[0] % len(points)]
        turn[0] += 1
        every_operation_host(point).bind(qs)
        try:
            qs.Quadshift_Strategy(**args)
        except HostFault:
            return
        raise AssertionError(f"{point} did not raise")

    watch = (args["casino"], args["center"], args["to_addr"], args["initial_balance"], args["goal"])
    no_leak(call, watch=watch, calls=len(points), warmup=max(leakcheck.WARMUP // 2, len(points)))


@pytest.mark.parametrize(
    "missing", ["time", "Tablehand", "Live_Graph", "random", "winning_results", "nearest_multiple_of_4", "datetime"]
)
def test_live_after_a_name_was_deleted(qs, missing):
    args = {**LIVE, "center": Opaque(), "initial_balance": fresh(1000)}

    def call():
        Host(spin_passes(FULL), plan=plan_every_other()).bind(qs)
        qs.__dict__.pop(missing, None)
        return qs.Quadshift_Strategy(**args)

    no_leak(leakcheck.raising(call, NameError), watch=(args["center"], args["initial_balance"]))


# --- the installer's functions ------------------------------------------------

PAGE = "<select>\n  <option>Cascade</option> \n</select>\n"
INSTALLER_CASES = [
    ("inserted", "page", "Cascade</option> ", str),
    ("anchor absent", "page", "Martingale", str),
    ("missing file", "missing", "Cascade", str),
    ("anchor not text", "page", 7, str),
    ("path not text", None, "Cascade", str),
    ("write fails part-way", "page", "Cascade</option> ", list),  # the code is a list: the rewrite stops at it
]


@pytest.mark.parametrize("func", ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"])
@pytest.mark.parametrize("name, path, anchor, code_type", INSTALLER_CASES, ids=[c[0] for c in INSTALLER_CASES])
def test_installer_functions(installer, quiet, tmp_path, func, name, path, anchor, code_type):
    page = tmp_path / "index.html"
    target = {"page": str(page), "missing": str(tmp_path / "absent.html"), None: None}[path]
    text = "".join(["\n", " " * 4, "<option>Quadshift</option>\n"])
    code = text if code_type is str else [text]
    if isinstance(anchor, str):
        anchor = "".join(list(anchor))  # built at run time: a literal is shared with the code object
    function = getattr(installer, func)

    def call():
        page.write_text(PAGE)
        return function(target, code, anchor)

    no_leak(call, watch=(text, code, anchor), warmup=200)
    assert not (tmp_path / "absent.html").exists()


@pytest.mark.parametrize("binding", BINDINGS[:3], ids=[b[0] for b in BINDINGS[:3]])
def test_installer_argument_errors(installer, binding):
    arg = fresh(0.25)
    args, kwargs = binding[1](3, arg)
    no_leak(raises(TypeError, installer.add_code_after_line, *args, **kwargs), watch=(arg,))


# --- the exact odds -------------------------------------------------------------

Quadshift_odds = pytest.importorskip("Quadshift_odds")

# The exact odds keep no cache and fill no free list from call to call: their
# figures after a few warm-up calls are those after a thousand, while one call
# of the larger cases takes tens of milliseconds.
ODDS_WARMUP = 20


@pytest.mark.parametrize(
    "name, args, kwargs, error",
    [
        ("ints", (1, 100, 10, 50), {}, None),
        ("floats live", (0.5, 50.0, 5.0, 20.0), {"live": True}, None),
        ("not a number", ("1", 100, 10, 50), {}, TypeError),
        ("bool", (True, 100, 10, 50), {}, TypeError),
        ("huge int", (1 << 80, 100, 10, 50), {}, ValueError),
        ("bounds", (1, 100, 10, 50), {"max_states": 0}, ValueError),
        ("too many states", (0.01, 1000, 100, 900), {"max_states": 3}, ValueError),
        ("unknown keyword", (1, 100, 10, 50), {"surplus": 1}, TypeError),
        ("live with a table limit", (0.37, 100.5, 10.25, 50.75), {"live": True, "table_limit": 3.7}, None),
        ("table limit without live", (0.37, 100.5, 10.25, 50.75), {"table_limit": 3.7}, ValueError),
    ],
)
def test_exact_odds(name, args, kwargs, error):
    args = tuple(fresh(a) if type(a) in (int, float) else a for a in args)
    kwargs = {k: fresh(v) if type(v) in (int, float) else v for k, v in kwargs.items()}
    call = lambda: Quadshift_odds.exact_odds(*args, **kwargs)  # noqa: E731
    no_leak(call if error is None else leakcheck.raising(call, error), watch=args + tuple(kwargs.values()),
            calls=max(4, leakcheck.CALLS // 4), warmup=ODDS_WARMUP)


@pytest.mark.parametrize(
    "name, args, kwargs, error",
    [
        ("floats", (0.5, 50.0, 5.0, 20.0), {"tail": 1e-6}, None),
        ("live with a table limit", (0.37, 100.5, 10.25, 50.75), {"live": True, "table_limit": 3.7}, None),
        ("bad tail", (1, 100, 10, 50), {"tail": 0.0}, ValueError),
        ("too many states", (0.01, 1000, 100, 900), {"max_states": 3}, ValueError),
    ],
)
def test_exact_distribution(name, args, kwargs, error):
    args = tuple(fresh(a) if type(a) in (int, float) else a for a in args)
    kwargs = {k: fresh(v) if type(v) in (int, float) else v for k, v in kwargs.items()}
    call = lambda: Quadshift_odds.exact_distribution(*args, **kwargs)  # noqa: E731
    no_leak(call if error is None else leakcheck.raising(call, error), watch=args + tuple(kwargs.values()),
            calls=max(4, leakcheck.CALLS // 4), warmup=ODDS_WARMUP)


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("loss_limit_for", (0.5, 50.0, 5.0, 0.6), None),
        ("loss_limit_for", (0.5, 50.0, 5.0, 1.5), ValueError),
        ("goal_for", (0.5, 50.0, 20.0, 0.6), None),
        ("goal_for", (0.5, 50.0, "20", 0.6), TypeError),
    ],
)
def test_searches(name, args, error):
    args = tuple(fresh(a) if type(a) in (int, float) else a for a in args)
    call = lambda: getattr(Quadshift_odds, name)(*args)  # noqa: E731
    no_leak(call if error is None else leakcheck.raising(call, error), watch=args, calls=max(4, leakcheck.CALLS // 4),
            warmup=ODDS_WARMUP)


@pytest.mark.parametrize("method, arg, error", [("spins_quantile", 0.9, None), ("spins_quantile", 2.0, ValueError),
                                                ("loss_probability", 5.25, None), ("loss_probability", "5", TypeError)])
def test_distribution_questions(method, arg, error):
    d = Quadshift_odds.exact_distribution(0.5, 50, 5, 20)
    arg = fresh(arg) if type(arg) is float else arg
    call = lambda: getattr(d, method)(arg)  # noqa: E731
    no_leak(call if error is None else leakcheck.raising(call, error), watch=(arg, d))


# --- loads that fail, repeated in a child interpreter ---------------------------

def run_child(body):
    proc = run_python(textwrap.dedent(body), timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_failed_strategy_loads_release_the_module():
    out = run_child("""
        import importlib.abc, sys
        import leakcheck

        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "Live_Graph":
                    raise ModuleNotFoundError("No module named 'Live_Graph'", name=name)

        sys.meta_path.insert(0, Block())

        def load():
            try:
                import Quadshift
            except ModuleNotFoundError:
                assert "Quadshift" not in sys.modules
                return
            raise AssertionError("the load did not fail")

        leakcheck.assert_no_leak(load)
        sys.meta_path.pop(0)
        import Quadshift
        print(sorted(k for k in vars(Quadshift) if not k.startswith("__"))[:2])
    """)
    assert out.strip() == "['Live_Graph', 'Quadshift_Optimal_Base_Unit']"


def test_failed_installer_loads_release_the_module(tmp_path):
    out = run_child(f"""
        import os.path, sys
        import leakcheck

        sys._MEIPASS = {str(tmp_path)!r}
        real = os.path.abspath

        def broken(p):
            raise OSError("abspath broke")

        def load():
            os.path.abspath = broken
            try:
                import Add_strategy_Quadshift
            except OSError:
                assert "Add_strategy_Quadshift" not in sys.modules
                return
            finally:
                os.path.abspath = real
            raise AssertionError("the load did not fail")

        leakcheck.assert_no_leak(load)
        import Add_strategy_Quadshift
        print(Add_strategy_Quadshift.base_path)
    """)
    assert out.splitlines()[-1] == str(tmp_path)


# --- the checker itself ---------------------------------------------------------

def leak(make):
    return lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(make()))


@pytest.mark.parametrize(
    "name, make_call, leaks",
    [
        ("clean", lambda arg: (lambda: [arg, float(arg)]), False),
        # The sanitizer run's byte count is too coarse for one float a call.
        pytest.param("leaked float", lambda arg: leak(lambda: float(len(sys.argv)) + 0.5), True,
                     marks=pytest.mark.skipif(leakcheck.SANITIZED, reason="below the sanitizer run's threshold")),
        ("leaked string", lambda arg: leak(lambda: "x" * (200 + len(sys.argv))), True),
        ("leaked reference", lambda arg: (lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(arg))), True),
        ("growing list", lambda arg, kept=[]: (lambda: kept.append([arg])), True),
    ],
)
def test_the_checker_tells_leaks_from_noise(name, make_call, leaks):
    arg = fresh(0.75)
    call = make_call(arg)
    if leaks:
        with pytest.raises(AssertionError, match="steady growth"):
            leakcheck.assert_no_leak(call, watch=(arg,), warmup=20)
    else:
        leakcheck.assert_no_leak(call, watch=(arg,), warmup=20)
