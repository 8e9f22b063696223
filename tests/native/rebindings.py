"""Every way a host could rebind, shadow or patch what the native path of the
analysis functions depends on, as one table of cases.

Each case is applied through a pytest MonkeyPatch (so that undoing it puts
everything back, dicts in their order) and returns a Probe: how often the
replacement was called, and the state of a generator other than the shared
one when the case binds one. The guards must notice every case and hand the
call to the generic path, whose outcome is then the model's.
"""

import abc
import builtins
import collections.abc
import contextlib
import math
import random
import sys
import threading
import types
from dataclasses import dataclass
from typing import Callable

import model
import squares_model


class Probe:
    """What a case lets the test see: the calls of its replacement, and the
    state of another generator when it binds one."""

    calls = 0

    def __init__(self, other=None):
        self.other = other  # that generator's getstate
        self.start = other() if other else None

    def seen(self):
        return self.calls, self.other() if self.other else None

    def reached(self):
        """The replacement was called, or the other generator drawn from; None
        when neither can show (a replaced value: then only the outcome can)."""
        if self.other is not None:
            return self.other() != self.start
        return None


class Counting(Probe):
    """Wraps a callable, counting the calls of the thread that set it up;
    behaves exactly like it otherwise. A replaced builtin is seen by every
    thread, and a test runner's own (a parallel worker's message thread)
    calls len and isinstance while a test runs."""

    def __init__(self, func):
        super().__init__()
        self.func = func
        self.thread = threading.get_ident()

    def __call__(self, *args, **kwargs):
        if threading.get_ident() == self.thread:
            self.calls += 1
        return self.func(*args, **kwargs)

    def reached(self):
        return self.calls > 0


def on_class(name):
    def rebind(qs, patch):
        original = getattr(random.Random, name)
        counter = Counting(original)
        patch.setattr(random.Random, name, lambda self, *a, **k: counter(self, *a, **k))
        return counter

    return rebind


def on_metaclass(name):
    """ABCMeta's own method, the one isinstance runs for random.sample's check
    isinstance(population, _Sequence)."""

    def rebind(qs, patch):
        counter = Counting(getattr(abc.ABCMeta, name))
        patch.setattr(abc.ABCMeta, name, lambda cls, instance: counter(cls, instance))
        return counter

    return rebind


def cold_abc_cache(qs, patch):
    """Sequence's cache emptied, so that the next isinstance check runs
    ABCMeta's __subclasscheck__ (which fills it again), wrapped."""
    counter = Counting(abc.ABCMeta.__subclasscheck__)
    patch.setattr(abc.ABCMeta, "__subclasscheck__", lambda cls, subclass: counter(cls, subclass))
    collections.abc.Sequence._abc_caches_clear()
    return counter


def on_instance(name):
    def rebind(qs, patch):
        counter = Counting(getattr(random._inst, name))
        # Through the instance dict, so that undoing removes the entry again.
        patch.setitem(vars(random._inst), name, counter)
        return counter

    return rebind


def on_module(name):
    def rebind(qs, patch):
        counter = Counting(getattr(random, name))
        patch.setattr(random, name, counter)
        return counter

    return rebind


def another_generators(name):
    def rebind(qs, patch):
        other = random.Random(99)
        patch.setattr(random, name, getattr(other, name))
        return Probe(other=other.getstate)

    return rebind


def bound_as_random(make):
    def rebind(qs, patch):
        gen = make()
        patch.setattr(qs, "random", gen)
        return Probe(other=gen.getstate)

    return rebind


class Rigged(random.Random):
    def randint(self, a, b):
        return 0  # always loses


def in_namespace(name, original):
    """Quadshift.name bound to a counting wrapper of original(qs)."""

    def rebind(qs, patch):
        counter = Counting(original(qs))
        patch.setattr(qs, name, counter, raising=False)
        return counter

    return rebind


def namespace_math(qs, patch):
    counter = Counting(math.ceil)
    patch.setattr(qs, "math", types.SimpleNamespace(ceil=counter))
    return counter


def setting(target, name, value):
    """target.name = value, a replacement that is not equivalent."""

    def rebind(qs, patch):
        patch.setattr(target, name, value, raising=False)
        return Probe()

    return rebind


def counting(target, name, func=None):
    """target.name replaced by a counting wrapper of func (by default what it was)."""

    def rebind(qs, patch):
        counter = Counting(func if func is not None else getattr(target, name))
        patch.setattr(target, name, counter, raising=False)
        return counter

    return rebind


def dropping_count(qs, patch):
    patch.delitem(random.Random.sample.__kwdefaults__, "counts")
    return Probe()


def posing_as(method, func):
    """func's code, under the name and file of the method's own."""
    code = method.__code__
    return func.__code__.replace(co_name=code.co_name, co_qualname=code.co_qualname, co_filename=code.co_filename,
                                 co_firstlineno=code.co_firstlineno)


def _always_zero(self, n):
    return 0


def _last_item(self, seq):
    return seq[-1]


@dataclass(frozen=True)
class Rebinding:
    apply: Callable  # (qs, patch) -> Probe
    # The rules reach the replacement (it is called, or the generator bound
    # is drawn from), except in the functions named here.
    unreached: frozenset = frozenset()
    # It does what the original does, so no result nor state may change; a
    # case that is not equivalent must change something, or it proves nothing.
    equivalent: bool = True
    # These functions still play their sessions natively: the guards prove
    # the case harmless to them. Every other sends them all generic.
    stays_native: frozenset = frozenset()


SIMULATOR, PERCENTAGE = "simulator", "percentage"
EVERYWHERE = frozenset({SIMULATOR, PERCENTAGE})

REBINDINGS = {
    # The class's methods. The module's choice, sample and randint are bound
    # methods taken at import: replacing these three on the class changes
    # nothing the rules call, and must not seem to.
    "class choice": Rebinding(on_class("choice"), unreached=EVERYWHERE),
    "class sample": Rebinding(on_class("sample"), unreached=EVERYWHERE),
    "class randint": Rebinding(on_class("randint"), unreached=EVERYWHERE),
    "class randrange": Rebinding(on_class("randrange")),
    "class _randbelow": Rebinding(on_class("_randbelow")),
    "class getrandbits": Rebinding(on_class("getrandbits")),  # shadows the C base's
    # The shared instance's attributes; randint likewise is never read there.
    "instance randint": Rebinding(on_instance("randint"), unreached=EVERYWHERE),
    "instance randrange": Rebinding(on_instance("randrange")),
    "instance _randbelow": Rebinding(on_instance("_randbelow")),
    "instance getrandbits": Rebinding(on_instance("getrandbits")),
    # The random module's functions, and another generator's in their place.
    "module choice": Rebinding(on_module("choice")),
    "module sample": Rebinding(on_module("sample")),
    "module randint": Rebinding(on_module("randint")),
    "choice of another generator": Rebinding(another_generators("choice"), equivalent=False),
    "randint of another generator": Rebinding(another_generators("randint"), equivalent=False),
    # Quadshift's namespace.
    # An exact random.Random instance is drawn from natively, like the shared one.
    "namespace Random instance": Rebinding(bound_as_random(lambda: random.Random(5)), equivalent=False,
                                           stays_native=EVERYWHERE),
    "namespace Random subclass": Rebinding(bound_as_random(lambda: Rigged(5)), equivalent=False),
    "namespace winning_results": Rebinding(in_namespace("winning_results", lambda qs: squares_model.winning_results)),
    "namespace nearest_multiple_of_4": Rebinding(
        in_namespace("nearest_multiple_of_4", lambda qs: squares_model.nearest_multiple_of_4)),
    "namespace len": Rebinding(in_namespace("len", lambda qs: len)),  # random.sample(elements, len(elements))
    "namespace math": Rebinding(namespace_math),
    # Quadshift_Simulator never looks its own name up; the estimate does, on
    # every pass, and so calls the wrapper from its generic passes.
    "namespace Quadshift_Simulator": Rebinding(in_namespace("Quadshift_Simulator", lambda qs: qs.Quadshift_Simulator),
                                               unreached=frozenset({SIMULATOR}), stays_native=frozenset({SIMULATOR})),
    "math.ceil": Rebinding(counting(math, "ceil")),
    # random's choice, sample, randint, randrange and _randbelow are Python
    # functions: their globals, the builtins they call and their own code and
    # defaults are part of what the rules give.
    "random._index raising": Rebinding(setting(random, "_index", lambda x: 1 / 0), equivalent=False),
    "random._index": Rebinding(counting(random, "_index")),
    "random._ceil": Rebinding(counting(random, "_ceil")),
    "random._log": Rebinding(counting(random, "_log")),
    "random._Sequence": Rebinding(setting(random, "_Sequence", tuple), equivalent=False),
    "random shadows len": Rebinding(counting(random, "len", len)),
    # isinstance(population, _Sequence) in random.sample runs ABCMeta's
    # __instancecheck__, a Python function, which calls abc's _abc_instancecheck.
    "ABCMeta.__instancecheck__": Rebinding(on_metaclass("__instancecheck__")),
    "abc._abc_instancecheck": Rebinding(counting(abc, "_abc_instancecheck")),
    "ABCMeta.__subclasscheck__, cold cache": Rebinding(cold_abc_cache),
    "builtins.len": Rebinding(counting(builtins, "len")),
    "builtins.isinstance": Rebinding(counting(builtins, "isinstance")),
    "builtins.list": Rebinding(counting(builtins, "list")),
    "builtins.range": Rebinding(counting(builtins, "range")),
    "randrange.__defaults__": Rebinding(setting(random.Random.randrange, "__defaults__", (None, 2)),
                                        equivalent=False),
    "sample.__kwdefaults__": Rebinding(
        setting(random.Random.sample, "__kwdefaults__", {"counts": [2, 1, 1, 1, 1, 1]}), equivalent=False),
    "sample.__kwdefaults__ emptied": Rebinding(dropping_count, equivalent=False),
    "choice.__code__": Rebinding(setting(random.Random.choice, "__code__", posing_as(random.Random.choice, _last_item)),
                                 equivalent=False),
    "_randbelow.__code__": Rebinding(
        setting(random.Random._randbelow, "__code__", posing_as(random.Random._randbelow, _always_zero)),
        equivalent=False),
}


class ModelNamespace:
    """Quadshift's namespace as the model's estimate reads it: the module's own
    simulator stands for the model's; whatever is rebound is used as found."""

    def __init__(self, qs):
        # Built before a case is applied, so that `own` is the module's.
        self.__dict__.update(qs=qs, own=qs.Quadshift_Simulator, simulator=lambda *args: model.simulator(*args, ns=qs))

    def __getattr__(self, name):
        value = getattr(self.__dict__["qs"], name)
        return self.__dict__["simulator"] if value is self.__dict__["own"] else value


# The hooks that see the calls of the rules, which the native path does not
# make: each sends a call generic.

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


@contextlib.contextmanager
def freed_monitoring(calls, local=False):
    """A monitoring tool whose id was freed again: freeing clears only its name,
    so its callback and its events, global or local to randint's code, stay."""
    mon = sys.monitoring
    tool = mon.OPTIMIZER_ID
    code = random.Random.randint.__code__
    mon.use_tool_id(tool, "quadshift-test")
    mon.register_callback(tool, mon.events.PY_START, calls.started)
    if local:
        mon.set_local_events(tool, code, mon.events.PY_START)
    else:
        mon.set_events(tool, mon.events.PY_START)
    mon.free_tool_id(tool)
    try:
        yield
    finally:
        mon.use_tool_id(tool, "quadshift-test")
        mon.set_events(tool, 0)
        mon.set_local_events(tool, code, 0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)


HOOKS = {"profile": profiling, "trace": tracing, "monitoring": monitoring,
         "freed monitoring tool": freed_monitoring,
         "freed tool's local events": lambda calls: freed_monitoring(calls, local=True)}
