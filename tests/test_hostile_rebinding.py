"""The simulator with the callables it uses rebound, shadowed or patched.

The native path runs only while its guards prove that the generator and the
helpers are the standard ones; each case below replaces one of them with an
equivalent that counts its calls (or with a different generator), in the
places a host could: the module namespace, the random module, the shared
instance, its class. The module must then give what the model gives, with
the same calls into the replacement and the same generator states after.
"""

import builtins
import contextlib
import math
import operator
import random
import sys
import types

import pytest

import model
import squares_model


class Counting:
    def __init__(self, func):
        self.func, self.calls = func, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.func(*args, **kwargs)


def on_instance(name):
    def rebind(qs, patch):
        original = getattr(random._inst, name)
        counter = Counting(original)
        patch.setattr(random._inst, name, counter, raising=False)
        return counter

    return rebind


def on_class(name):
    def rebind(qs, patch):
        original = getattr(random.Random, name)
        counter = Counting(lambda self, *a, **k: original(self, *a, **k))
        patch.setattr(random.Random, name, lambda self, *a, **k: counter(self, *a, **k))
        return counter

    return rebind


def on_module(name):
    def rebind(qs, patch):
        counter = Counting(getattr(random, name))
        patch.setattr(random, name, counter)
        return counter

    return rebind


def other_instance(name):
    def rebind(qs, patch):
        other = random.Random(99)
        patch.setattr(random, name, getattr(other, name))
        return types.SimpleNamespace(calls=0, state=other.getstate)

    return rebind


def in_namespace(name):
    def rebind(qs, patch):
        counter = Counting(getattr(squares_model, name))
        patch.setattr(qs, name, counter)
        return counter

    return rebind


def namespace_generator(make):
    def rebind(qs, patch):
        gen = make()
        patch.setattr(qs, "random", gen)
        return types.SimpleNamespace(calls=0, state=gen.getstate)

    return rebind


class Rigged(random.Random):
    def randint(self, a, b):
        return 0  # always loses


def patched_math(qs, patch):
    counter = Counting(math.ceil)
    patch.setattr(qs, "math", types.SimpleNamespace(ceil=counter))
    return counter


def patched_ceil(qs, patch):
    counter = Counting(math.ceil)
    patch.setattr(math, "ceil", counter)
    return counter


def namespace_len(qs, patch):
    # The ladder's random.sample(random_elements, len(random_elements)).
    counter = Counting(len)
    patch.setattr(qs, "len", counter, raising=False)
    return counter


REBINDINGS = {
    "instance randrange": on_instance("randrange"),
    "instance _randbelow": on_instance("_randbelow"),
    "instance getrandbits": on_instance("getrandbits"),
    # The module's own randint and choice are bound methods taken when it was
    # imported: these two change nothing, and must not seem to.
    "instance randint": on_instance("randint"),
    "class _randbelow": on_class("_randbelow"),
    "class randrange": on_class("randrange"),
    "class choice": on_class("choice"),
    "module randint": on_module("randint"),
    "module sample": on_module("sample"),
    "choice of another generator": other_instance("choice"),
    "randint of another generator": other_instance("randint"),
    "namespace Random instance": namespace_generator(lambda: random.Random(5)),
    "namespace Random subclass": namespace_generator(lambda: Rigged(5)),
    "namespace winning_results": in_namespace("winning_results"),
    "namespace nearest_multiple_of_4": in_namespace("nearest_multiple_of_4"),
    "namespace math": patched_math,
    "math.ceil": patched_ceil,
    "namespace len": namespace_len,
}

# Loss limits that let a session reach the recovery bet, which uses
# nearest_multiple_of_4 and math.ceil.
INERT = {"instance randint", "class choice"}

AMOUNTS = [
    (1, 100, 10, 90),
    (0.5, 100.0, 15, 60),
    (0.1, 50.123, 5.555, 30.25),
]


@pytest.mark.parametrize("amounts", AMOUNTS, ids=["ints", "mixed", "floats"])
@pytest.mark.parametrize("rebinding", REBINDINGS)
def test_simulator_follows_rebound_callables(qs, monkeypatch, rebinding, amounts):
    outcomes = []
    for run in ("native", "model"):
        with monkeypatch.context() as patch:
            counter = REBINDINGS[rebinding](qs, patch)
            random.seed(11)
            verdicts = []
            for _ in range(25):
                if run == "native":
                    verdicts.append(qs.Quadshift_Simulator(*amounts))
                else:
                    verdicts.append(model.simulator(*amounts, ns=qs))
            extra = counter.state() if hasattr(counter, "state") else None
            outcomes.append((verdicts, counter.calls, random.getstate(), extra))
    assert outcomes[0] == outcomes[1]
    # The replacement was really used (a count or another generator's draws).
    used = outcomes[0][1] > 0 or outcomes[0][3] is not None
    assert used == (rebinding not in INERT)


@pytest.mark.parametrize("rebinding", ["instance _randbelow", "module randint", "namespace winning_results"])
def test_percentage_follows_rebound_callables(qs, monkeypatch, rebinding):
    outcomes = []
    for run in ("native", "model"):
        with monkeypatch.context() as patch:
            counter = REBINDINGS[rebinding](qs, patch)
            random.seed(4)
            if run == "native":
                value = qs.Quadshift_Percentage(1, 100, 10, 50, None, True)
            else:
                value = model.percentage(1, 100, 10, 50, None, True, ns=qs,
                                         simulate=lambda *a: model.simulator(*a, ns=qs))
            outcomes.append((value, counter.calls, random.getstate()))
    assert outcomes[0] == outcomes[1]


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


# --- what the standard generator's methods read ---------------------------------

def patched(target, name, value):
    def patch_it(patch):
        patch.setattr(target, name, value, raising=False)

    return patch_it


def counted(target, name):
    def patch_it(patch):
        counter = Counting(getattr(target, name))
        patch.setattr(target, name, counter, raising=False)
        return counter

    return patch_it


def shadowing(target, name, value):
    def patch_it(patch):
        counter = Counting(value)
        patch.setattr(target, name, counter, raising=False)
        return counter

    return patch_it


def posing_as(method, func):
    """func's code, under the name and file of the method's own."""
    code = method.__code__
    return func.__code__.replace(co_name=code.co_name, co_qualname=code.co_qualname, co_filename=code.co_filename,
                                 co_firstlineno=code.co_firstlineno)


def _always_zero(self, n):
    return 0


def _last_item(self, seq):
    return seq[-1]


# random's choice, sample, randint, randrange and _randbelow are Python
# functions: their globals, the builtins they call and their own code and
# defaults are part of what the rules give.
DEPENDENCIES = {
    "random._index raising": patched(random, "_index", lambda x: 1 / 0),
    "random._index": counted(random, "_index"),
    "random._ceil": counted(random, "_ceil"),
    "random._log": counted(random, "_log"),
    "random._Sequence": patched(random, "_Sequence", tuple),
    "random shadows len": shadowing(random, "len", len),
    "builtins.len": counted(builtins, "len"),
    "builtins.isinstance": counted(builtins, "isinstance"),
    "builtins.list": counted(builtins, "list"),
    "builtins.range": counted(builtins, "range"),
    "randrange.__defaults__": patched(random.Random.randrange, "__defaults__", (None, 2)),
    "sample.__kwdefaults__": patched(random.Random.sample, "__kwdefaults__", {"counts": [2, 1, 1, 1, 1, 1]}),
    "sample.__kwdefaults__ emptied": lambda patch: patch.delitem(random.Random.sample.__kwdefaults__, "counts"),
    "choice.__code__": patched(random.Random.choice, "__code__", posing_as(random.Random.choice, _last_item)),
    "_randbelow.__code__": patched(random.Random._randbelow, "__code__",
                                   posing_as(random.Random._randbelow, _always_zero)),
}


def outcome_of(call):
    try:
        return ("returned", call())
    except Exception as exc:
        return ("raised", type(exc).__name__, str(exc))


@pytest.mark.parametrize("amounts", AMOUNTS[:2], ids=["ints", "mixed"])
@pytest.mark.parametrize("dependency", DEPENDENCIES)
def test_simulator_follows_what_random_reads(qs, monkeypatch, dependency, amounts):
    outcomes = []
    for run in ("native", "model"):
        with monkeypatch.context() as patch:
            counter = DEPENDENCIES[dependency](patch)
            random.seed(12)
            if run == "native":
                got = [outcome_of(lambda: qs.Quadshift_Simulator(*amounts)) for _ in range(10)]
            else:
                got = [outcome_of(lambda: model.simulator(*amounts, ns=qs)) for _ in range(10)]
            outcomes.append((got, counter.calls if counter else None, random.getstate()))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] != 0


# --- hooks that see the calls of the rules -----------------------------------------

class RandomCalls:
    """Counts the starts of random.py's functions seen by a hook."""

    def __init__(self):
        self.count = 0

    def profile(self, frame, event, arg):
        if event == "call" and frame.f_code.co_filename == random.__file__:
            self.count += 1

    def trace(self, frame, event, arg):
        self.profile(frame, event, arg)
        return None

    def started(self, code, offset):
        if code.co_filename == random.__file__:
            self.count += 1


@contextlib.contextmanager
def profiling(calls):
    sys.setprofile(calls.profile)
    try:
        yield
    finally:
        sys.setprofile(None)


@contextlib.contextmanager
def tracing(calls):
    sys.settrace(calls.trace)
    try:
        yield
    finally:
        sys.settrace(None)


@contextlib.contextmanager
def monitoring(calls):
    mon = sys.monitoring
    tool = mon.PROFILER_ID
    mon.use_tool_id(tool, "quadshift-test")
    try:
        mon.register_callback(tool, mon.events.PY_START, calls.started)
        mon.set_events(tool, mon.events.PY_START)
        yield
    finally:
        mon.set_events(tool, 0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)


HOOKS = {"profile": profiling, "trace": tracing, "monitoring": monitoring}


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
