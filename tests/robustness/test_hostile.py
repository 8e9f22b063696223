"""Hostile arguments: every public function called with arbitrary objects.

The result is always a value or an Exception (a crash takes the test run
down), and where the pure-Python models define the outcome the module gives
the same one: the same value and type, or the same exception type and
message, the same calls into the doubles and the same state of the shared
generator. Sessions are bounded by doubles that end them: a spin source
that runs dry and scripted hosts that run out of spins.
"""

import decimal
import fractions
import math
import os
import random
import sys
import tempfile
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import live_model
import model
import squares_model
from differential import outcome as outcome_of, sides
from installer_model import MODEL
from host_doubles import Host, ScriptExhausted, spin_passes

# CI runs a fixed set of examples; QUADSHIFT_HOSTILE_EXAMPLES=N hunts with N fresh ones.
HUNT = int(os.environ.get("QUADSHIFT_HOSTILE_EXAMPLES", "0"))
EXAMPLES = HUNT or (30 if os.environ.get("QUADSHIFT_SANITIZED") else 150)
hostile_settings = settings(max_examples=EXAMPLES, deadline=None, derandomize=not HUNT, database=None,
                            suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


# --- the hostile objects ----------------------------------------------------------

class OddError(Exception):
    pass


class Odd:
    """Base of the hostile objects: a stable repr, so messages compare across runs."""

    def __init__(self, tag=0):
        self.tag = tag

    def __repr__(self):
        return f"<{type(self).__name__} {self.tag}>"


def _raise(name):
    def method(self, *args):
        raise OddError(f"{name} of {self!r}")

    method.__name__ = name
    return method


DUNDERS = ["__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__bool__", "__round__", "__index__",
           "__len__", "__hash__", "__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
           "__truediv__", "__rtruediv__", "__neg__", "__float__", "__int__", "__getitem__", "__iter__",
           "__contains__", "__format__", "__ceil__"]

# One class per dunder that raises, the rest left as object's.
RAISING = [type(f"Raises{name.strip('_').title()}", (Odd,), {name: _raise(name)}) for name in DUNDERS]


class Truthless(Odd):
    """What odd comparisons return: its truth test raises."""

    __bool__ = _raise("__bool__")


class Selfish(Odd):
    """Arithmetic gives itself back, comparisons give odd objects, lengths and indexes look plausible."""

    def _self(self, *args):
        return self

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _self
    __neg__ = __round__ = __ceil__ = _self

    def _odd(self, other):
        return Truthless(self.tag)

    __lt__ = __le__ = __gt__ = __ge__ = _odd

    def __eq__(self, other):
        return self.tag % 2 == 0

    def __hash__(self):
        return self.tag

    def __bool__(self):
        return bool(self.tag % 3)

    def __index__(self):
        return self.tag % 7

    def __len__(self):
        return 6

    def __getitem__(self, i):
        return self


class BadLen(Odd):
    def __len__(self):
        return -1 if self.tag % 2 else 1 << 70

    def __getitem__(self, i):
        return i


class BadIndex(Odd):
    def __index__(self):
        return 2.5


class RoundsToText(float):
    def __round__(self, ndigits=None):
        return "rounded"

    def __repr__(self):
        return f"RoundsToText({float(self)!r})"


class SneakyInt(int):
    """An int whose sum is text."""

    def __add__(self, other):
        return "sum"

    __radd__ = __add__

    def __repr__(self):
        return f"SneakyInt({int(self)})"


class Shrinking(list):
    """A list that loses its last item each time an item is read."""

    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        if len(self) > 1:
            self.pop()
        return value

    def __repr__(self):
        return f"Shrinking({list(self)!r})"


class Growing(list):
    """A list that gains an item each time it is iterated, or an item is read."""

    def __iter__(self):
        self.append(len(self))
        return list.__iter__(self)

    def __getitem__(self, i):
        self.append(0)
        return list.__getitem__(self, i)

    def __repr__(self):
        return f"Growing({list(self)!r})"


tags = st.integers(0, 20)
odd_objects = st.one_of(
    *[st.builds(cls, tags) for cls in RAISING],
    st.builds(Selfish, tags), st.builds(Truthless, tags), st.builds(BadLen, tags), st.builds(BadIndex, tags),
    st.builds(RoundsToText, st.floats(-100, 100)), st.builds(SneakyInt, st.integers(-40, 40)),
)
numbers = st.one_of(
    st.integers(-50, 50), st.integers(-(1 << 80), 1 << 80), st.sampled_from([1 << 36, (1 << 40) + 1, 1 << 63]),
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([-0.0, 0.0, 5e-324, 0.005, 0.015, 2.675]),
    st.booleans(), st.builds(decimal.Decimal, st.integers(-100, 100)),
    st.builds(fractions.Fraction, st.integers(-100, 100), st.integers(1, 7)),
)
scalars = st.one_of(st.none(), numbers, st.text(max_size=4), st.binary(max_size=4), odd_objects)
hostile = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=7), st.tuples(inner, inner), st.builds(Shrinking, st.lists(inner, max_size=7)),
                            st.builds(Growing, st.lists(inner, max_size=7)), st.dictionaries(st.integers(0, 7), inner, max_size=3)),
    max_leaves=8,
)


# --- comparing outcomes -----------------------------------------------------------

def summary(value, depth=0):
    """A comparable picture of a value: exact type and repr, element by element."""
    if depth > 4:
        return "..."
    if isinstance(value, (list, tuple)) and type(value) in (list, tuple):
        return (type(value).__name__, [summary(v, depth + 1) for v in value])
    if type(value) is dict:
        return ("dict", [(summary(k, depth + 1), summary(v, depth + 1)) for k, v in value.items()])
    if type(value) in (int, float, str, bytes, bool, type(None), decimal.Decimal, fractions.Fraction) or isinstance(
            value, (Odd, RoundsToText, SneakyInt, Shrinking, Growing)):
        return (type(value).__name__, repr(value))
    return (type(value).__name__,)


def outcome(call):
    return outcome_of(call, summary)


def copy_arg(value):
    """A fresh copy of a generated argument, so both runs start from the same objects' state."""
    if isinstance(value, (Shrinking, Growing)):
        # list's own iteration: the copy must not change the original.
        return type(value)(copy_arg(v) for v in list.__iter__(value))
    if type(value) is list:
        return [copy_arg(v) for v in value]
    if type(value) is tuple:
        return tuple(copy_arg(v) for v in value)
    if type(value) is dict:
        return {k: copy_arg(v) for k, v in value.items()}
    return value


def agree(native, reference, seed=0):
    """native() and reference() from one seed: the same outcome and the same generator state after."""
    runs = sides(seed, native, model=reference, summarize=summary)
    assert runs["native"] == runs["model"]
    return runs["native"][0]


def agree_on_copies(native, reference, args, seed=0):
    """agree() with each side called on fresh copies of args."""
    return agree(lambda: native(*[copy_arg(a) for a in args]), lambda: reference(*[copy_arg(a) for a in args]), seed)


# --- the square helpers -------------------------------------------------------------

@hostile_settings
@given(base_unit=hostile, value=hostile)
def test_nearest_multiple_of_4(base_unit, value):
    import Quadshift

    agree_on_copies(Quadshift.nearest_multiple_of_4, squares_model.nearest_multiple_of_4, (base_unit, value))


@hostile_settings
@given(squares=hostile, level=hostile)
def test_winning_results(squares, level):
    import Quadshift

    agree_on_copies(Quadshift.winning_results, squares_model.winning_results, (squares, level))


@hostile_settings
@given(squares=st.lists(hostile, min_size=6, max_size=8).map(Shrinking) | st.lists(numbers, min_size=6, max_size=6),
       level=st.sampled_from([2, 3.0, 6, True, 7, "2"]) | hostile)
def test_winning_results_on_long_sequences(squares, level):
    import Quadshift

    agree_on_copies(Quadshift.winning_results, squares_model.winning_results, (squares, level))


# --- the simulator ------------------------------------------------------------------

class SpinsExhausted(Exception):
    pass


class Spins:
    """random for a session: the real draws, but a limited number of spins."""

    def __init__(self, limit=300):
        self.left = limit

    def choice(self, seq):
        return random.choice(seq)

    def sample(self, population, k):
        return random.sample(population, k)

    def randint(self, a, b):
        if self.left <= 0:
            raise SpinsExhausted("no more spins")
        self.left -= 1
        return random.randint(a, b)


def model_ns(**names):
    return types.SimpleNamespace(winning_results=squares_model.winning_results,
                                 nearest_multiple_of_4=squares_model.nearest_multiple_of_4, **names)


@hostile_settings
@given(args=st.tuples(hostile, hostile, hostile, hostile))
def test_simulator_with_hostile_amounts(qs, args):
    def native(*a):
        qs.random = Spins()
        return qs.Quadshift_Simulator(*a)

    def reference(*a):
        return model.simulator(*a, ns=model_ns(random=Spins()))

    agree_on_copies(native, reference, args)


# Amounts in the range where sessions end soon, with the values at the edges
# of the native path's guards and of the rounding.
units = st.one_of(st.floats(0.01, 50), st.integers(1, 50), st.sampled_from([0.125, 0.05, 0.1, 0.0002, 1 << 36]))


@st.composite
def session_amounts(draw):
    base_unit = draw(units)
    scale = float(base_unit)
    initial_balance = draw(st.one_of(st.floats(0, 1000 * scale), st.integers(0, 1 << 40), st.sampled_from(
        [-0.0, float("nan"), 1 << 36, (1 << 36) + 1, 2.675])))
    goal = draw(st.one_of(st.floats(-10 * scale, 60 * scale), st.integers(-5, 60), st.sampled_from(
        [float("nan"), float("inf"), -0.0, 0.004])))
    max_loss = draw(st.one_of(st.floats(-10 * scale, 300 * scale), st.integers(-5, 300), st.sampled_from(
        [float("nan"), -0.0, 0.005])))
    # Ints and floats side by side decide the native path's type tracking.
    return base_unit, initial_balance, goal, max_loss


@hostile_settings
@given(amounts=session_amounts(), seed=st.integers(0, 2**32 - 1))
def test_simulator_native_path_matches_model(amounts, seed):
    import Quadshift

    agree_on_copies(Quadshift.Quadshift_Simulator, model.simulator, amounts, seed=seed)


# --- the estimate and the search ----------------------------------------------------

answers = st.lists(st.one_of(st.sampled_from(["yes", "no", None, "Yes", True]), hostile), min_size=1, max_size=5)


@hostile_settings
@given(answers=answers, username=hostile, already_checked=hostile)
def test_percentage_with_hostile_answers(qs, capsys, answers, username, already_checked):
    def cycle():
        n = [0]

        def simulate(*args):
            n[0] += 1
            return answers[n[0] % len(answers)]

        return simulate

    def native(*a):
        qs.Quadshift_Simulator = cycle()
        return qs.Quadshift_Percentage(*a)

    def reference(*a):
        return model.percentage(*a, ns=types.SimpleNamespace(Quadshift_Simulator=cycle()))

    agree_on_copies(native, reference, (1, 100, 10, 50, username, already_checked))
    out = capsys.readouterr().out.splitlines()
    assert len(out) in (0, 2) and out[:1] == out[1:]


class Units:
    def __init__(self, candidates):
        self.candidates = candidates

    def get_base_units(self, casino, table, currency):
        return self.candidates


@hostile_settings
@given(candidates=hostile, estimates=st.lists(hostile, min_size=1, max_size=4), amounts=st.tuples(hostile, hostile, hostile))
def test_optimal_base_unit_with_hostile_candidates(qs, capsys, candidates, estimates, amounts):
    def estimate():
        n = [0]

        def percentage(*args):
            n[0] += 1
            return estimates[n[0] % len(estimates)]

        return percentage

    def native(cands, *a):
        qs.Tablehand, qs.Quadshift_Percentage = Units(cands), estimate()
        return qs.Quadshift_Optimal_Base_Unit("c", "t", "USD", *a, None)

    def reference(cands, *a):
        ns = types.SimpleNamespace(Tablehand=Units(cands), Quadshift_Percentage=estimate())
        return model.optimal_base_unit("c", "t", "USD", *a, None, ns=ns)

    agree_on_copies(native, reference, (candidates, *amounts))
    capsys.readouterr()


# --- live play ----------------------------------------------------------------------

LIVE = dict(casino="Northgate", table="European Roulette", currency="USD", base_unit=1, initial_balance=100,
            goal=10, max_loss=50, center=None, to_addr="player@example.com", version=2, liveStats=True)
results = st.lists(st.integers(0, 36), min_size=1, max_size=12)


@hostile_settings
@given(name=st.sampled_from(["base_unit", "initial_balance", "goal", "max_loss", "casino", "currency", "version",
                             "liveStats", "to_addr", "center"]), value=hostile, spins=results,
       seed=st.integers(0, 1000))
def test_live_session_with_a_hostile_argument(qs, name, value, spins, seed):
    args = {**LIVE, name: value}

    def native(**a):
        host = Host(spin_passes(spins))
        host.bind(qs)
        native.log = host.log
        return qs.Quadshift_Strategy(**a)

    def reference(**a):
        host = Host(spin_passes(spins))
        reference.log = host.log
        return live_model.quadshift_strategy(live_model.namespace(host), *a.values())

    agree(lambda: native(**copy_arg(args)), lambda: reference(**copy_arg(args)), seed)
    assert [summary(e) for e in native.log] == [summary(e) for e in reference.log]


@hostile_settings
@given(limits=hostile, combination=hostile, plan=hostile, spins=results)
def test_live_session_with_hostile_host_answers(qs, limits, combination, plan, spins):
    def make():
        return Host(spin_passes(spins), limits=(), combination=lambda amount: copy_arg(combination),
                    plan=lambda amount: copy_arg(plan))

    def native():
        host = make()
        host.Tablehand._limits = copy_arg(limits)
        host.Tablehand.max_bets = lambda casino, table: host.Tablehand._limits
        host.bind(qs)
        native.log = host.log
        return qs.Quadshift_Strategy(**{**LIVE, "initial_balance": 1000, "max_loss": 900})

    def reference():
        host = make()
        host.Tablehand._limits = copy_arg(limits)
        host.Tablehand.max_bets = lambda casino, table: host.Tablehand._limits
        reference.log = host.log
        return live_model.quadshift_strategy(live_model.namespace(host),
                                             *{**LIVE, "initial_balance": 1000, "max_loss": 900}.values())

    agree(native, reference, 5)
    assert [summary(e) for e in native.log] == [summary(e) for e in reference.log]


# --- the installer's functions ------------------------------------------------------

PAGE = "<select>\n  <option>Cascade</option> \n</select>\n"


# An int path, or anything with a working __index__, is a file descriptor:
# reading it would close one of the test run's own files.
paths = hostile.filter(lambda v: not isinstance(v, (int, Selfish)))


@hostile_settings
@given(func=st.sampled_from(["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]),
       code=hostile | st.text(max_size=6), target=hostile | st.sampled_from(["Cascade", "", "<select>\n"]),
       path_kind=st.sampled_from(["page", "missing", "hostile"]), path=paths)
def test_installer_functions(installer, capsys, func, code, target, path_kind, path):
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as d:
        # Relative hostile paths then name files of this scratch directory only.
        os.chdir(d)
        try:
            page = os.path.join(d, "index.html")
            file_path = {"page": page, "missing": os.path.join(d, "absent"), "hostile": path}[path_kind]
            runs = []
            for impl in (getattr(installer, func), MODEL[func]):
                with open(page, "w") as f:
                    f.write(PAGE)
                result = outcome(lambda: impl(file_path, code, target))
                with open(page) as f:
                    runs.append((result, capsys.readouterr().out.replace(d, "<dir>"), f.read()))
        finally:
            os.chdir(here)
        (got, got_out, got_page), (want, want_out, want_page) = runs
        assert (got, got_out) == (want, want_out)
        # The model rewrites in place, so a failed write leaves it a part of
        # the page; the module writes the new page whole or not at all.
        failed = want_out.startswith("An error occurred")
        assert got_page == want_page or (failed and got_page == PAGE)
        assert not os.path.exists(os.path.join(d, "absent"))


# --- the exact odds -----------------------------------------------------------------

@hostile_settings
@given(args=st.tuples(hostile, hostile, hostile, hostile), live=hostile)
def test_exact_odds_answers_or_refuses(args, live):
    Quadshift_odds = pytest.importorskip("Quadshift_odds")
    try:
        result = Quadshift_odds.exact_odds(*args, live=live, max_states=2000, max_recovery=200)
    except (TypeError, ValueError, OddError, OverflowError, ZeroDivisionError) as exc:
        assert str(exc)
    else:
        assert 0.0 <= result.probability <= 1.0 and result.states >= 1


@hostile_settings
@given(args=st.tuples(hostile, hostile, hostile, hostile), live=hostile,
       tail=st.sampled_from([1e-3, 1e-9, 1, 0, -1.0, float("nan"), "1e-9", None, True]))
def test_exact_distribution_answers_or_refuses(args, live, tail):
    Quadshift_odds = pytest.importorskip("Quadshift_odds")
    try:
        result = Quadshift_odds.exact_distribution(*args, live=live, max_states=2000, max_recovery=200, tail=tail)
    except (TypeError, ValueError, OddError, OverflowError, ZeroDivisionError) as exc:
        assert str(exc)
    else:
        assert math.fsum(result.final_balances.values()) == pytest.approx(1.0, abs=1e-9)
        assert result.spins_survival[-1] < tail


# --- operands that record what is done to them ---------------------------------------

class Rec:
    """A number that logs every operation made on it, so two runs can be compared step by step."""

    def __init__(self, value, log):
        self.v, self.log = value, log

    def __repr__(self):
        return f"Rec({self.v!r})"


def _recorded(name, fn):
    def method(self, *args):
        plain = [a.v if isinstance(a, Rec) else a for a in args]
        self.log.append((name, repr(self.v), repr(plain)))
        r = fn(self.v, *plain)
        return Rec(r, self.log) if type(r) in (int, float) else r

    method.__name__ = name
    return method


for _name, _fn in {
    "__add__": lambda a, b: a + b, "__radd__": lambda a, b: b + a, "__sub__": lambda a, b: a - b,
    "__rsub__": lambda a, b: b - a, "__mul__": lambda a, b: a * b, "__rmul__": lambda a, b: b * a,
    "__truediv__": lambda a, b: a / b, "__rtruediv__": lambda a, b: b / a, "__neg__": lambda a: -a,
    "__lt__": lambda a, b: a < b, "__le__": lambda a, b: a <= b, "__gt__": lambda a, b: a > b,
    "__ge__": lambda a, b: a >= b, "__eq__": lambda a, b: a == b, "__ne__": lambda a, b: a != b,
    "__round__": lambda a, n=None: round(a, n), "__ceil__": lambda a: -int(-a // 1), "__bool__": bool,
    "__hash__": hash, "__float__": float, "__int__": int,
}.items():
    setattr(Rec, _name, _recorded(_name, _fn))


plain_amounts = st.tuples(st.sampled_from([1, 0.5, 0.1, 0.125, 2]), st.sampled_from([100, 50.5, 1000]),
                          st.sampled_from([10, 5.25, 1, 0, -1]), st.sampled_from([50, 20.75, 1, 500]))


def recorded(amounts, which, log):
    return tuple(Rec(a, log) if i in which else a for i, a in enumerate(amounts))


@hostile_settings
@given(amounts=plain_amounts, which=st.sets(st.integers(0, 3), min_size=1), seed=st.integers(0, 1000))
def test_simulator_operations_on_recorded_amounts(qs, amounts, which, seed):
    logs = []

    def run(simulate, ns_for):
        log = []
        logs.append(log)
        return lambda: simulate(*recorded(amounts, which, log), ns_for())

    def native(*a):
        *args, ns = a
        qs.random = ns
        return qs.Quadshift_Simulator(*args)

    def reference(*a):
        *args, ns = a
        return model.simulator(*args, ns=model_ns(random=ns))

    agree(run(native, Spins), run(reference, Spins), seed)
    assert logs[0] == logs[1]


@hostile_settings
@given(base_unit=st.sampled_from([1, 0.5, 0.1, 0.01, 3]), value=st.sampled_from([9, 81, 0.28, 1.2, -0.9, 0]),
       which=st.sets(st.integers(0, 1), min_size=1))
def test_nearest_operations_on_recorded_operands(base_unit, value, which):
    import Quadshift

    logs = [[], []]
    got = outcome(lambda: Quadshift.nearest_multiple_of_4(*recorded((base_unit, value), which, logs[0])))
    want = outcome(lambda: squares_model.nearest_multiple_of_4(*recorded((base_unit, value), which, logs[1])))
    assert got == want and logs[0] == logs[1]


@hostile_settings
@given(amounts=plain_amounts, which=st.sets(st.integers(0, 3), min_size=1), spins=results)
def test_live_operations_on_recorded_amounts(qs, amounts, which, spins):
    names = ("base_unit", "initial_balance", "goal", "max_loss")
    logs = []

    def args_with(log):
        return {**LIVE, **dict(zip(names, recorded(amounts, which, log)))}

    def native():
        log = []
        logs.append(log)
        host = Host(spin_passes(spins))
        host.bind(qs)
        return qs.Quadshift_Strategy(**args_with(log))

    def reference():
        log = []
        logs.append(log)
        host = Host(spin_passes(spins))
        return live_model.quadshift_strategy(live_model.namespace(host), *args_with(log).values())

    agree(native, reference, 1)
    assert logs[0] == logs[1]
