"""Every host operation of a live session made to raise, in turn.

One session that uses every operation of the host interface (start gate,
live graph, every placement way, the close) is recorded once; then for each
operation, at its first and at its last call, a run of the same session has
that call raise a fresh exception. The exception must reach the caller as
the very object raised, with its message, no chained context and one
traceback entry of the module's function between the caller and the host;
the host sees no call after the failing one, exactly as the reference model
stops; and nothing is leaked on the way out.
"""

import gc
import random
import sys

import pytest

import leakcheck
import live_model
from host_doubles import LOSE, WIN, Host, spin_passes

ARGS = dict(casino="Stake_us", table="Speed Roulette", currency="USD", base_unit=1, initial_balance=1000, goal=1,
            max_loss=800, center=None, to_addr="player@example.com", version=2, liveStats=True)

# Levels 2 to 6 lost, a lost recovery laid chip by chip, then a won recovery
# laid by the host's plan (with doublings) that reaches the goal.
SCRIPT = [LOSE] * 6 + [WIN]


def plan_second_time():
    calls = [0]

    def plan(amount):
        calls[0] += 1
        return "Old way" if calls[0] == 1 else ([amount / 10, 0], [0, 1])

    return plan


class HostError(Exception):
    pass


class Faults:
    """Counts every call into the doubles by qualified name; one of them raises."""

    def __init__(self, target=None):
        self.target = target  # (qualified name, nth call counted from 1)
        self.counts = {}
        self.raised = None

    def hit(self, name):
        self.counts[name] = self.counts.get(name, 0) + 1
        if (name, self.counts[name]) == self.target:
            self.raised = HostError(f"{name} broke at call {self.counts[name]}")
            raise self.raised


class Proxy:
    """Stands for a double; each operation looked up on it reports to Faults first."""

    def __init__(self, prefix, inner, faults, wrap_results=()):
        self._prefix, self._inner, self._faults, self._wrap = prefix, inner, faults, wrap_results

    def __getattr__(self, attr):
        target = getattr(self._inner, attr)
        if not callable(target):
            return target
        name = f"{self._prefix}.{attr}"

        def operation(*args, **kwargs):
            self._faults.hit(name)
            result = target(*args, **kwargs)
            if attr in self._wrap:
                return Proxy(self._wrap[attr], result, self._faults)
            return result

        return operation


def faulty_host(faults):
    host = Host(spin_passes(SCRIPT), light=2, plan=plan_second_time())
    bound = {
        "Tablehand": Proxy("Tablehand", host.Tablehand, faults),
        "Live_Graph": Proxy("Live_Graph", host.Live_Graph, faults, {"LiveGraph": "live_graph"}),
        "time": Proxy("time", host.time, faults),
        "datetime": Proxy("datetime", host.datetime, faults),
        "random": Proxy("random", host.random, faults),
    }
    return host, bound


def bind(qs, bound):
    for name, value in bound.items():
        setattr(qs, name, value)


def namespace(bound):
    import squares_model
    import types

    return types.SimpleNamespace(winning_results=squares_model.winning_results,
                                 nearest_multiple_of_4=squares_model.nearest_multiple_of_4, **bound)


def run_native(qs, faults, seed=3):
    host, bound = faulty_host(faults)
    bind(qs, bound)
    random.seed(seed)
    try:
        qs.Quadshift_Strategy(**ARGS)
        error = None
    except HostError as exc:
        error = exc
    return host, error, random.getstate()


def run_model(faults, seed=3):
    host, bound = faulty_host(faults)
    random.seed(seed)
    try:
        live_model.quadshift_strategy(namespace(bound), *ARGS.values())
        error = None
    except HostError as exc:
        error = exc
    return host, error, random.getstate()


def fault_points():
    """(operation, nth) for the first and the last call of every operation of the clean session."""
    faults = Faults()
    host, bound = faulty_host(faults)
    random.seed(3)
    live_model.quadshift_strategy(namespace(bound), *ARGS.values())
    points = []
    for name, count in faults.counts.items():
        points += [(name, 1)] + ([(name, count)] if count > 1 else [])
    return points


POINTS = fault_points()

# Every operation that live play uses must be among the fault points.
OPERATIONS = {
    "Tablehand." + op for op in (
        "max_bets", "is_light", "mute", "speak_message", "can_I_bet", "bet_time_closed", "result_check",
        "find_best_combination", "click_at_base_unit", "click_on_square", "click_at_repeat", "click_at_double",
        "optimize_bet_placement", "format_time", "save_data", "send_email")
} | {"Live_Graph.LiveGraph", "live_graph.update_graph", "live_graph.keep_alive", "live_graph.run", "time.time",
     "time.sleep", "datetime.now", "random.choice", "random.sample"}


def test_the_session_uses_every_operation(qs):
    assert {name for name, _ in POINTS} == OPERATIONS
    host, error, _ = run_native(qs, Faults())
    assert error is None
    assert host.log.of("Tablehand.save_data")[0][1][7] == "Won"


def traceback_names(exc):
    names, tb = [], exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@pytest.mark.parametrize("operation, nth", POINTS, ids=[f"{op}#{n}" for op, n in POINTS])
def test_fault_arrives_unchanged(qs, operation, nth):
    faults = Faults((operation, nth))
    host, error, state = run_native(qs, faults)
    assert error is not None and error is faults.raised
    assert type(error) is HostError and str(error) == f"{operation} broke at call {nth}"
    assert error.__context__ is None and error.__cause__ is None

    names = traceback_names(error)
    assert names.count("Quadshift.Quadshift_Strategy") == 1
    entry = names.index("Quadshift.Quadshift_Strategy")
    assert names[entry - 1] == "run_native"  # the caller's frame, then the module's entry
    assert names[-2:] == ["operation", "hit"]  # down to the double that raised

    model_faults = Faults((operation, nth))
    model_host, model_error, model_state = run_model(model_faults)
    assert str(model_error) == str(error)
    assert host.log == model_host.log  # no host call after the failing one
    assert state == model_state
    if operation not in ("Tablehand.save_data", "Tablehand.send_email", "live_graph.run"):
        assert not host.log.of("Tablehand.save_data") and not host.log.of("Tablehand.send_email")


def test_arguments_keep_their_reference_counts(qs):
    saved = {name: getattr(qs, name) for name in ("Tablehand", "Live_Graph", "time", "datetime", "random")}
    args = {**ARGS, "casino": "".join(["Stake", "_us"]), "center": object(), "to_addr": object(),
            "initial_balance": float("1000.0"), "goal": float("1.0")}
    watched = [args[k] for k in ("casino", "center", "to_addr", "initial_balance", "goal")]
    before = [sys.getrefcount(o) for o in watched]
    for operation, nth in POINTS:
        bind(qs, faulty_host(Faults((operation, nth)))[1])
        try:
            qs.Quadshift_Strategy(**args)
        except HostError:
            pass
        else:
            raise AssertionError(f"{operation}#{nth} did not raise")
    bind(qs, saved)  # drops the last host, whose log holds the arguments
    gc.collect()  # a raised error and the Faults that keeps it form a cycle
    assert [sys.getrefcount(o) for o in watched] == before


def test_faults_leak_nothing(qs):
    """All fault points in turn, over and over: no steady growth."""
    turn = [0]

    def call():
        point = POINTS[turn[0] % len(POINTS)]
        turn[0] += 1
        bind(qs, faulty_host(Faults(point))[1])
        try:
            qs.Quadshift_Strategy(**ARGS)
        except HostError:
            return
        raise AssertionError(f"{point} did not raise")

    leakcheck.assert_no_leak(call, calls=len(POINTS), warmup=max(leakcheck.WARMUP // 2, len(POINTS)))


@pytest.mark.parametrize("nth", [1])
def test_base_unit_search_host_fault(qs, capsys, nth):
    faults = Faults(("Tablehand.get_base_units", nth))
    host = Host()
    qs.Tablehand = Proxy("Tablehand", host.Tablehand, faults)
    with pytest.raises(HostError) as caught:
        qs.Quadshift_Optimal_Base_Unit("Stake_us", "Speed Roulette", "USD", 100, 10, 50, None)
    assert caught.value is faults.raised
    assert caught.value.__context__ is None
    assert traceback_names(caught.value).count("Quadshift.Quadshift_Optimal_Base_Unit") == 1
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"
