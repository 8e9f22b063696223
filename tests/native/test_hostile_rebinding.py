"""The analysis functions with what their native path depends on rebound,
shadowed or patched, with dict keys whose comparison runs code, with hooks
set, and called from code with other builtins.

The native path runs only while its guards prove that the generator, the
helpers and what they read are the standard ones. Each case of the table in
rebindings.py replaces one of them, in the places a host could: the module
namespace, the random module, the shared instance, its class, the builtins,
the attributes of random's own functions. The module must then give what the
model gives, on its native entry and on its generic path alike, with the
same calls into the replacement and the same generator states after.
"""

import builtins
import contextlib
import json
import math
import random
import sys
import types

import pytest

import model
from differential import Generic, outcome, typed
from rebindings import HOOKS, PERCENTAGE, REBINDINGS, SIMULATOR, ModelNamespace, Probe, RandomCalls


def generic(call):
    """call, run with a profile hook set: the module then keeps to its generic path."""

    def run():
        old = sys.getprofile()
        sys.setprofile(lambda frame, event, arg: None)
        try:
            return call()
        finally:
            sys.setprofile(old)

    return run


def unsummarized(call):
    """call's outcome, unsummarized: summing it up reads builtins a case may have replaced."""
    return outcome(call, summarize=lambda value: value)


def follows(qs, monkeypatch, name, function, sides, seed):
    """Runs each side with the case `name` applied, from one seed, and checks
    that they agree and that the case mattered as it should. Only the call
    runs with the case applied, so that the calls counted are the rules'."""
    case = REBINDINGS[name]

    def run(call, apply):
        random.seed(seed)
        with monkeypatch.context() as patch:
            probe = apply(qs, patch) if apply else Probe()
            got = call()
        return (typed(got), random.getstate(), probe.seen()), probe.reached()

    (quiet, quiet_state, _), _ = run(sides["native"], None)
    runs = {side: run(call, case.apply) for side, call in sides.items()}
    assert runs["native"] == runs["model"]
    assert runs["generic"] == runs["model"]
    (got, state, _), reached = runs["native"]
    if reached is None:
        assert not case.equivalent, "a replacement that cannot show its use must change the outcome"
    else:
        assert reached == (function not in case.unreached)
    # An equivalent replacement changes nothing; any other must change something.
    assert ((got, state) == (quiet, quiet_state)) == case.equivalent


AMOUNTS = [
    (1, 100, 10, 90),
    (0.5, 100.0, 15, 60),
    (0.1, 50.123, 5.555, 30.25),
]
SESSIONS = tuple(range(25))  # iterated without calling range, which a case may count
# Loss limits that let a session reach the recovery bet, which uses
# nearest_multiple_of_4 and math.ceil; the estimate's sessions are short.
ESTIMATE = (1, 100, 2, 100, "u", True)


@pytest.mark.parametrize("amounts", AMOUNTS, ids=["ints", "mixed", "floats"])
@pytest.mark.parametrize("name", REBINDINGS)
def test_simulator_follows_rebindings(qs, monkeypatch, name, amounts):
    # Taken before the case applies: "namespace Quadshift_Simulator" rebinds it.
    simulate = qs.Quadshift_Simulator

    def sessions(sim):
        return lambda: [unsummarized(lambda: sim(*amounts)) for _ in SESSIONS]

    native = sessions(simulate)
    sides = {"native": native, "generic": generic(native),
             "model": sessions(lambda *args: model.simulator(*args, ns=qs))}
    follows(qs, monkeypatch, name, SIMULATOR, sides, 11)


# The model's own loop over the passes calls range.
@pytest.mark.parametrize("name", [name for name in REBINDINGS if name != "builtins.range"])
def test_estimate_follows_rebindings(qs, monkeypatch, name):
    estimate = qs.Quadshift_Percentage
    ns = ModelNamespace(qs)
    native = lambda: unsummarized(lambda: estimate(*ESTIMATE))  # noqa: E731
    sides = {"native": native, "generic": generic(native),
             "model": lambda: unsummarized(lambda: model.percentage(*ESTIMATE, ns=ns))}
    follows(qs, monkeypatch, name, PERCENTAGE, sides, 4)


# --- keys whose comparison runs code ---------------------------------------------

class Collider(str):
    """A key with the hash of `name` but equal to nothing: once armed, every
    read of `name` that meets it in its dict compares it, which runs `action`."""

    def __new__(cls, name, action):
        key = super().__new__(cls, f"<collides with {name}>")
        key.name_hash, key.action, key.armed = hash(name), action, False
        return key

    def __hash__(self):
        return self.name_hash

    def __eq__(self, other):
        if self.armed:
            self.action()
        return False


@contextlib.contextmanager
def colliding(d, name, action):
    """A Collider for `name` in d, ahead of name's own entry, so that every read
    of name meets it; d is restored afterwards, its order included."""
    items = list(d.items())
    # Built afresh, so that every use meets the same layout and as many
    # comparisons per read (a probe may pass a slot more than once).
    d.clear()
    d.update(items)
    key = Collider(name, action)
    present = name in d
    value = d.pop(name, None)
    d[key] = None  # where name was, or before it
    if present:
        d[name] = value
    key.armed = True
    try:
        yield key
    finally:
        key.armed = False
        d.clear()
        d.update(items)


def colliding_key(where, name):
    """A key colliding with `name` in one of the dicts that the rules read; its
    comparison draws from the shared generator and logs the draw."""

    def place(qs, log):
        d = {"namespace": vars(qs), "random": vars(random), "math": vars(math), "instance": vars(random._inst)}[where]
        return colliding(d, name, lambda: log.append(random.random()))

    return place


COLLIDERS = {
    "namespace random": colliding_key("namespace", "random"),
    "namespace winning_results": colliding_key("namespace", "winning_results"),
    "namespace len": colliding_key("namespace", "len"),
    "random choice": colliding_key("random", "choice"),
    "random randint": colliding_key("random", "randint"),
    "instance _randbelow": colliding_key("instance", "_randbelow"),
    "math ceil": colliding_key("math", "ceil"),
}


@pytest.mark.parametrize("amounts", AMOUNTS[:2], ids=["ints", "mixed"])
@pytest.mark.parametrize("collider", COLLIDERS)
def test_simulator_with_a_colliding_key(qs, collider, amounts):
    outcomes = []
    for run in ("native", "model"):
        log = []
        with COLLIDERS[collider](qs, log):
            random.seed(11)
            if run == "native":
                verdicts = [qs.Quadshift_Simulator(*amounts) for _ in range(10)]
            else:
                verdicts = [model.simulator(*amounts, ns=qs) for _ in range(10)]
            outcomes.append((verdicts, log, random.getstate()))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1], "the key was never compared"


def test_generator_dropped_by_a_key_comparison(qs):
    # The bound instance's only reference is the namespace entry, which the
    # comparison of a key in the instance's own dict rebinds.
    def run(simulate):
        inst = random.Random(1)
        key = Collider("choice", lambda: setattr(qs, "random", random))
        vars(inst)[key] = None
        key.armed = True
        qs.random = inst
        del inst
        random.seed(3)
        return simulate(1, 100, 10, 50), random.getstate()

    assert run(qs.Quadshift_Simulator) == run(lambda *a: model.simulator(*a, ns=qs))


class Units:
    def __init__(self, candidates):
        self.candidates = candidates

    def get_base_units(self, *args):
        return self.candidates


def test_search_with_a_colliding_key_between_estimates(qs, capsys):
    # Each look-up of Quadshift_Percentage between two estimates draws from the
    # shared generator: its state must be the interpreter's at that moment.
    own_estimate = qs.Quadshift_Percentage
    qs.Tablehand = Units([5, 4])

    class Through:
        """The namespace read through the module's own dict, with the model's estimate for the module's."""

        def __getattr__(self, name):
            value = vars(qs)[name]
            return model.percentage if value is own_estimate else value

    results = []
    for run in ("native", "model"):
        log = []
        with colliding(vars(qs), "Quadshift_Percentage", lambda: log.append(random.random())):
            random.seed(6)
            if run == "native":
                found = qs.Quadshift_Optimal_Base_Unit("c", "t", "u", 100, 10, 20, "user")
            else:
                found = model.optimal_base_unit("c", "t", "u", 100, 10, 20, "user", ns=Through())
            results.append((found, log, random.getstate()))
    capsys.readouterr()
    assert results[0] == results[1]
    assert results[0][1], "the key was never compared"


# --- hooks that see the calls of the rules -----------------------------------------

@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("function", ["Quadshift_Simulator", "Quadshift_Percentage"])
def test_hooks_see_the_calls_of_the_rules(qs, hook, function):
    args = (5, 100, 10, 20, "u", True) if function == "Quadshift_Percentage" else (1, 100, 10, 50)
    runs = []
    for run in ("native", "model"):
        calls = RandomCalls()
        random.seed(21)
        with HOOKS[hook](calls):
            if run == "native":
                got = getattr(qs, function)(*args)
            elif function == "Quadshift_Simulator":
                got = model.simulator(*args, ns=qs)
            else:
                got = model.percentage(*args, simulate=lambda *a: model.simulator(*a, ns=qs))
        runs.append((got, calls.count, random.getstate()))
    assert runs[0] == runs[1]
    assert runs[0][1] > 0


# --- a caller whose builtins are not a dict -------------------------------------

class BuiltinsMapping:
    """What exec allows as __builtins__: any mapping, here one reading the real builtins."""

    def __getitem__(self, name):
        return getattr(builtins, name)


CALLS = {
    "simulator": ("Quadshift_Simulator(1, 100, 10, 50)", lambda: model.simulator(1, 100, 10, 50)),
    "percentage": ("Quadshift_Percentage(5, 100, 10, 20, 'u', True)",
                   lambda: model.percentage(5, 100, 10, 20, "u", True)),
    "search": ("Quadshift_Optimal_Base_Unit('c', 't', 'u', 100, 10, 20, 'user')",
               lambda: model.optimal_base_unit("c", "t", "u", 100, 10, 20, "user", ns=types.SimpleNamespace(
                   Tablehand=Units([5, 2.5]), Quadshift_Percentage=model.percentage))),
}


@pytest.mark.parametrize("caller_builtins", [BuiltinsMapping, dict], ids=["mapping", "empty dict"])
@pytest.mark.parametrize("call", CALLS)
def test_called_from_code_with_other_builtins(qs, capsys, call, caller_builtins):
    # The module's names are its own namespace's and the builtins module's,
    # whatever the caller's frame uses: the guards must not read the caller's
    # mapping as a dict, and len, int or print must not be missing because the
    # caller's builtins lack them.
    qs.Tablehand = Units([5, 2.5])
    qs.Quadshift_Percentage(5, 100, 10, 20, "u", False)  # the first print happens here
    capsys.readouterr()
    code, reference = CALLS[call]
    results = []
    random.seed(8)
    scope = {"__builtins__": caller_builtins(), "qs": qs}
    exec(f"found = qs.{code}", scope)
    results.append((scope["found"], capsys.readouterr().out, random.getstate()))
    random.seed(8)
    results.append((reference(), capsys.readouterr().out, random.getstate()))
    assert results[0] == results[1]


# --- replaced before the module loaded ---------------------------------------------

# What a host could wrap before it imports the strategy: the builtins that the
# rules call (round through the module, the others through random's methods)
# and the globals of random that those methods read. Each stood there when the
# module loaded, so identity with what was captured then proves nothing.
HALF_UP_ROUND = """
import decimal
def replacement(x, ndigits=None):
    calls[0] += 1
    q = decimal.Decimal(1).scaleb(-(ndigits or 0))
    r = float(decimal.Decimal(repr(x)).quantize(q, rounding=decimal.ROUND_HALF_UP))
    return r if ndigits is not None or isinstance(x, float) else int(r)
"""
COUNTING = """
original = getattr(target, name)
def replacement(*args, **kwargs):
    calls[0] += 1
    return original(*args, **kwargs)
"""
# A class standing in for collections.abc.Sequence whose check is Python code.
COUNTING_SEQUENCE = """
import collections.abc
class Meta(type(collections.abc.Sequence)):
    def __instancecheck__(cls, instance):
        calls[0] += 1
        return super().__instancecheck__(instance)
class replacement(collections.abc.Sequence, metaclass=Meta):
    pass
replacement.register(list)
"""
BEFORE_LOAD = {
    "half-up round": ("builtins", "round", HALF_UP_ROUND, (0.05, 10.005, 1.005, 5.005)),
    "round": ("builtins", "round", COUNTING, (0.1, 50.123, 5.555, 30.25)),
    "len": ("builtins", "len", COUNTING, (1, 100, 10, 50)),
    "isinstance": ("builtins", "isinstance", COUNTING, (1, 100, 10, 50)),
    "list": ("builtins", "list", COUNTING, (1, 100, 10, 50)),
    "range": ("builtins", "range", COUNTING, (1, 100, 10, 50)),
    "random._index": ("random", "_index", COUNTING, (1, 100, 10, 50)),
    "random._ceil": ("random", "_ceil", COUNTING, (1, 100, 10, 50)),
    "random._log": ("random", "_log", COUNTING, (1, 100, 10, 50)),
    "random._Sequence": ("random", "_Sequence", COUNTING_SEQUENCE, (1, 100, 10, 50)),
    "math.ceil": ("math", "ceil", COUNTING, (1, 100, 10, 100)),
}
BEFORE_LOAD_RUN = """
import builtins, json, math, random
import Live_Graph, Tablehand  # the host's modules come first; only the module's load meets the replacement
from differential import Generic
calls = [0]
target, name = {{"builtins": builtins, "random": random, "math": math}}[{where!r}], {name!r}
saved = getattr(target, name)
{replacement}
setattr(target, name, replacement)
import Quadshift

def run(gen):
    Quadshift.random = gen
    calls[0] = 0
    try:
        got = [repr(Quadshift.Quadshift_Simulator(*{args!r})) for _ in range(20)]
    except Exception as exc:
        got = repr(exc)
    return got, calls[0], gen.getstate()

random.seed(5)
native = run(random)
generic = run(Generic(5))
setattr(target, name, saved)
print(json.dumps({{"same": native == generic, "native": native[:2], "generic": generic[:2]}}))
"""


@pytest.mark.parametrize("case", BEFORE_LOAD)
def test_replaced_before_the_module_loaded(case):
    # The module's own generic path (a Random subclass bound as random) is the
    # reference here: the module can load only once per process.
    from interp import run_python

    where, name, replacement, args = BEFORE_LOAD[case]
    proc = run_python(BEFORE_LOAD_RUN.format(where=where, name=name, replacement=replacement, args=args))
    assert proc.returncode == 0, proc.stderr
    runs = json.loads(proc.stdout)
    assert runs["same"], runs
    assert runs["generic"][1] > 0, "the rules never reached the replacement"


# --- the recursion limit close above the caller ------------------------------------

def with_frames_left(frames, call):
    """call()'s outcome with the recursion limit `frames` Python frames above
    this one (the rules' deepest call is randint -> randrange -> _randbelow)."""
    depth, f = 0, sys._getframe()
    while f is not None:
        depth, f = depth + 1, f.f_back
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + frames)
    try:
        return outcome(call)
    finally:
        sys.setrecursionlimit(old)


@pytest.mark.parametrize("function, args", [("Quadshift_Simulator", (1, 100, 10, 50)),
                                            ("Quadshift_Percentage", (5, 100, 10, 20, "u", True))],
                         ids=["simulator", "percentage"])
def test_recursion_limit_just_above_the_caller(qs, function, args):
    call = getattr(qs, function)
    runs = {}
    for side in ("native", "generic"):
        outcomes = []
        for frames in range(1, 9):
            gen = random.Random(17) if side == "native" else Generic(17)
            if side == "native":
                random.setstate(gen.getstate())
                gen = random
            qs.random = gen
            try:
                outcomes.append((with_frames_left(frames, lambda: call(*args)), gen.getstate()))
            finally:
                qs.random = random
        runs[side] = outcomes
    assert runs["native"] == runs["generic"]
    raised = [o for (o, _) in runs["generic"] if o[0] == "raised"]
    assert raised and raised[0][1] == "RecursionError", "no limit was close enough to matter"
    assert runs["generic"][-1][0][0] == "returned", "no limit was far enough to let the call run"
