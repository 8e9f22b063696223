"""Host operations made to fail, one call at a time, in live play and in the base unit search.

One session that uses every operation of the host interface (start gate,
live graph, every placement way, the close) is recorded once; then for each
operation, at its first and at its last call, a run of the same session has
that call raise a fresh HostFault (planted through the doubles' log, see
host_doubles). Calls in the middle of a ladder and of a long session fail
the same way. The fault must reach the caller as the very object raised,
with its message, no chained context and one traceback entry of the
module's function between the caller and the host; the host sees no call
after the failing one, exactly as the reference model stops, and the shared
generator is left where the model leaves it. What the faults leak is
checked in test_refleaks.
"""

import random
import types

import pytest

import live_model
import model
from differential import typed
from host_answers import note_text
from host_doubles import (EVERY_OPERATION_ARGS, EVERY_OPERATION_SEED, LOSE, WIN, Host, HostFault,
                          every_operation_host, fault_points, results_for, spin_passes)


NORTHGATE = dict(casino="Northgate", table="European Roulette", currency="USD", base_unit=1, initial_balance=100,
                 goal=10, max_loss=50, center=None, to_addr="player@example.com", version=2, liveStats=True)

# name: (arguments, host with a fault, seed)
SESSIONS = {
    "every operation": (EVERY_OPERATION_ARGS, every_operation_host, EVERY_OPERATION_SEED),
    "ladder": (dict(NORTHGATE, initial_balance=1000, max_loss=500, goal=1),
               lambda fault: Host(spin_passes([LOSE] * 6 + [WIN, WIN]), fault=fault), 0),
    "long": (NORTHGATE, lambda fault: Host(spin_passes(results_for(4)), fault=fault), 5),  # 14 square clicks
}


def make_host(session, fault=None):
    return SESSIONS[session][1](fault)


def run_native(qs, session, fault=None):
    args, _, seed = SESSIONS[session]
    host = make_host(session, fault)
    host.bind(qs)
    random.seed(seed)
    try:
        qs.Quadshift_Strategy(**args)
        error = None
    except HostFault as exc:
        error = exc
    return host, error, random.getstate()


def run_model(session, fault=None):
    args, _, seed = SESSIONS[session]
    host = make_host(session, fault)
    random.seed(seed)
    try:
        live_model.quadshift_strategy(live_model.namespace(host), *args.values())
        error = None
    except HostFault as exc:
        error = exc
    return host, error, random.getstate()


POINTS = fault_points(run_model("every operation")[0].log)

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
    host, error, _ = run_native(qs, "every operation")
    assert error is None
    assert host.log.of("Tablehand.save_data")[0][1][7] == "Won"
    assert fault_points(host.log) == POINTS


def traceback_frames(exc):
    frames, tb = [], exc.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    return frames


CASES = [("every operation", op, nth) for op, nth in POINTS] + [
    ("ladder", "Tablehand." + op, nth) for op, nth in (
        ("max_bets", 1), ("is_light", 1), ("result_check", 3), ("find_best_combination", 4), ("click_at_repeat", 2),
        ("click_at_double", 1), ("optimize_bet_placement", 1), ("format_time", 1), ("save_data", 1),
        ("send_email", 1))
] + [("long", "Tablehand.click_on_square", 7)]


@pytest.mark.parametrize("session, operation, nth", CASES, ids=[f"{s}-{op}#{n}" for s, op, n in CASES])
def test_fault_arrives_unchanged(qs, session, operation, nth):
    host, error, state = run_native(qs, session, (operation, nth))
    assert error is not None and error is host.log.raised
    assert str(error) == f"{operation} failed at call {nth}"
    assert error.__context__ is None and error.__cause__ is None
    assert not hasattr(error, "__notes__")  # the host's own error, as it raised it

    frames = traceback_frames(error)
    names = [code.co_name for code in frames]
    assert names.count("Quadshift.Quadshift_Strategy") == 1
    entry = names.index("Quadshift.Quadshift_Strategy")
    assert names[entry - 1] == "run_native"  # the caller's frame, then the module's entry
    # then straight into the double that raised, down to the log that planted the fault
    assert frames[entry + 1:] and all(code.co_filename.endswith("host_doubles.py") for code in frames[entry + 1:])
    assert frames[-1].co_qualname == "Log.add"

    model_host, model_error, model_state = run_model(session, (operation, nth))
    assert model_error is model_host.log.raised and str(model_error) == str(error)
    assert host.log[-1][0] == operation  # the failing call is the last the host sees
    for i, (a, b) in enumerate(zip(host.log, model_host.log)):
        assert typed(a) == typed(b), f"call {i}: module {a!r}, model {b!r}"
    assert len(host.log) == len(model_host.log)
    assert state == model_state
    if operation not in ("Tablehand.save_data", "Tablehand.send_email", "live_graph.run"):
        assert not host.log.of("Tablehand.save_data") and not host.log.of("Tablehand.send_email")


@pytest.mark.parametrize("nth", [1])
def test_base_unit_search_host_fault(qs, capsys, nth):
    host = Host(fault=("Tablehand.get_base_units", nth))
    qs.Tablehand = host.Tablehand
    with pytest.raises(HostFault) as caught:
        qs.Quadshift_Optimal_Base_Unit("Stake_us", "Speed Roulette", "USD", 100, 10, 50, None)
    assert caught.value is host.log.raised
    assert caught.value.__context__ is None and not hasattr(caught.value, "__notes__")
    assert [code.co_name for code in traceback_frames(caught.value)].count("Quadshift.Quadshift_Optimal_Base_Unit") == 1
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"


# --- wrong answers: the interpreter's error, with a note naming the answer ------------

class Ambiguous:
    """An answer whose truth cannot be told, as an array's."""

    def __bool__(self):
        raise ValueError("the truth value of this answer is ambiguous")

    def __repr__(self):
        return "Ambiguous()"


class Unequal:
    """An answer that cannot be compared."""

    def __eq__(self, other):
        raise TypeError("this answer cannot be compared")

    __hash__ = None

    def __repr__(self):
        return "Unequal()"


def answering(operation, value, nth=1):
    """Dresses a host so that Tablehand.operation (logged as ever) answers
    value from its nth call on; LiveGraph for the window."""

    def dress(host):
        if operation == "LiveGraph":
            original, owner = host.Live_Graph.LiveGraph, host.Live_Graph
        else:
            original, owner = getattr(host.Tablehand, operation), host.Tablehand
        calls = [0]

        def answer(*args):
            result = original(*args)
            calls[0] += 1
            return value if calls[0] >= nth else result

        setattr(owner, operation, answer)
        return host

    return dress


RECOVERY = dict(NORTHGATE, initial_balance=1000, max_loss=500, goal=1)
LADDER_PASSES = spin_passes([LOSE] * 6 + [WIN] * 3)

# name: (operation, answer, nth call, session arguments, passes, error type, message)
WRONG_ANSWERS = {
    "max_bets-short": ("max_bets", [100, 200, 300], 1, NORTHGATE, LADDER_PASSES, "IndexError",
                       "list index out of range"),
    "max_bets-text-limit": ("max_bets", [100, 200, 300, "400"], 1, NORTHGATE, LADDER_PASSES, "TypeError",
                            "'>' not supported between instances of 'int' and 'str'"),
    "is_light": ("is_light", Ambiguous(), 1, NORTHGATE, LADDER_PASSES, "ValueError",
                 "the truth value of this answer is ambiguous"),
    "can_I_bet": ("can_I_bet", Ambiguous(), 3, NORTHGATE, LADDER_PASSES, "ValueError",
                  "the truth value of this answer is ambiguous"),
    "bet_time_closed": ("bet_time_closed", Ambiguous(), 2, NORTHGATE, LADDER_PASSES, "ValueError",
                        "the truth value of this answer is ambiguous"),
    "result_check": ("result_check", Unequal(), 1, NORTHGATE, LADDER_PASSES, "TypeError",
                     "this answer cannot be compared"),
    "find_best_combination-text": ("find_best_combination", "5 x 1", 1, NORTHGATE, LADDER_PASSES, "AttributeError",
                                   "'str' object has no attribute 'items'"),
    "find_best_combination-float-count": ("find_best_combination", {1: 1.0}, 2, NORTHGATE, LADDER_PASSES,
                                          "TypeError", "'float' object cannot be interpreted as an integer"),
    "find_best_combination-triple": ("find_best_combination", {1: 1}.keys(), 1, NORTHGATE, LADDER_PASSES,
                                     "AttributeError", "'dict_keys' object has no attribute 'items'"),
    "optimize_bet_placement-first": ("optimize_bet_placement", Unequal(), 1, RECOVERY, LADDER_PASSES, "TypeError",
                                     "this answer cannot be compared"),
    "optimize_bet_placement-text": ("optimize_bet_placement", "old way", 1, RECOVERY, LADDER_PASSES, "ValueError",
                                    "too many values to unpack (expected 2)"),
    "optimize_bet_placement-lengths": ("optimize_bet_placement", ([1, 1], [0]), 1, RECOVERY, LADDER_PASSES,
                                       "IndexError", "list index out of range"),
    "optimize_bet_placement-doublings": ("optimize_bet_placement", ([1], [0.5]), 1, RECOVERY, LADDER_PASSES,
                                         "TypeError", "'float' object cannot be interpreted as an integer"),
    "LiveGraph": ("LiveGraph", None, 1, NORTHGATE, LADDER_PASSES, "AttributeError",
                  "'NoneType' object has no attribute 'update_graph'"),
}


def play_wrong(qs, name):
    operation, value, nth, args, passes, _, _ = WRONG_ANSWERS[name]
    sides = []
    for side in ("native", "model"):
        host = answering(operation, value, nth)(Host(passes))
        random.seed(1)
        try:
            if side == "native":
                host.bind(qs)
                qs.Quadshift_Strategy(**args)
            else:
                live_model.quadshift_strategy(live_model.namespace(host), *args.values())
            error = None
        except Exception as exc:
            error = exc
        sides.append((host, error, random.getstate()))
    return sides


@pytest.mark.parametrize("name", WRONG_ANSWERS)
def test_wrong_answer_is_named_in_a_note(qs, name):
    operation, value, _, args, _, kind, message = WRONG_ANSWERS[name]
    (host, error, state), (model_host, model_error, model_state) = play_wrong(qs, name)
    assert type(error).__name__ == kind and str(error) == message
    qualified = ("Live_Graph." if operation == "LiveGraph" else "Tablehand.") + operation
    calls = [e for e in host.log if e[0] == qualified]
    assert error.__notes__ == [note_text(qualified, calls[-1][1:], value)]
    # The model names it alike, after the same calls; nothing is saved or mailed.
    assert type(model_error) is type(error) and str(model_error) == message
    assert model_error.__notes__ == error.__notes__
    assert host.log == model_host.log and state == model_state
    assert not host.log.of("Tablehand.save_data") and not host.log.of("Tablehand.send_email")
    # A traceback entry names the function and the operation, at the line of the use.
    tb = error.__traceback__
    entries = []
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    names = [e[0] for e in entries]
    entry = names.index("Quadshift.Quadshift_Strategy")
    use_name, use_file, use_line = entries[entry + 1]
    assert use_name == f"Quadshift.Quadshift_Strategy, using {qualified}"
    assert use_file in ("strategy/live/strategy.cpp", "strategy/host/host.cpp") and use_line > 0


def test_note_of_the_example(qs):
    host = answering("max_bets", [100, 200, 300])(Host(LADDER_PASSES))
    host.bind(qs)
    with pytest.raises(IndexError) as caught:
        qs.Quadshift_Strategy(**dict(NORTHGATE, table="T1"))
    assert str(caught.value) == "list index out of range"
    assert caught.value.__notes__ == [
        "while using the answer of Tablehand.max_bets('Northgate', 'T1'): [100, 200, 300]; "
        "item 3 must be the largest stake on one corner"]


class Unprintable(list):
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize("answer, shown", [
    (Unprintable([1, 2]), None),  # object.__repr__: the type and address
    (["x"] * 1000, str(["x"] * 1000)[:297] + "..."),
])
def test_note_shows_any_answer_briefly(qs, answer, shown):
    host = answering("max_bets", answer)(Host(LADDER_PASSES))
    host.bind(qs)
    with pytest.raises(Exception) as caught:
        qs.Quadshift_Strategy(**NORTHGATE)
    (note,) = caught.value.__notes__
    value = note.split(": ", 1)[1].rsplit("; ", 1)[0]
    assert value == (object.__repr__(answer) if shown is None else shown)
    assert note == note_text("Tablehand.max_bets", ("Northgate", "European Roulette"), answer)


class HostsOwn(list):
    """A host's answer whose own reads raise an error the host defines."""

    def __getitem__(self, index):
        raise HostFault("the host's list failed")


def test_error_of_the_answers_own_code_is_noted_but_not_an_interrupt(qs):
    host = answering("max_bets", HostsOwn([1, 2, 3, 4]))(Host(LADDER_PASSES))
    host.bind(qs)
    with pytest.raises(HostFault) as caught:
        qs.Quadshift_Strategy(**NORTHGATE)
    assert str(caught.value) == "the host's list failed" and len(caught.value.__notes__) == 1

    class Interrupting(list):
        def __getitem__(self, index):
            raise KeyboardInterrupt

    host = answering("max_bets", Interrupting([1, 2, 3, 4]))(Host(LADDER_PASSES))
    host.bind(qs)
    with pytest.raises(KeyboardInterrupt) as caught:
        qs.Quadshift_Strategy(**NORTHGATE)
    assert not hasattr(caught.value, "__notes__")


@pytest.mark.parametrize("answer, kind, message", [
    ([], "ValueError", "max() iterable argument is empty"),
    ([0.1, "big"], "TypeError", "'<=' not supported between instances of 'str' and 'int'"),
    (None, "TypeError", "'NoneType' object is not iterable"),
])
def test_base_unit_search_wrong_answer_is_named(qs, answer, kind, message):
    host = answering("get_base_units", answer)(Host())
    qs.Tablehand = host.Tablehand
    with pytest.raises(Exception) as caught:
        qs.Quadshift_Optimal_Base_Unit("Stake_us", "Speed Roulette", "USD", 100, 10, 50, None)
    error = caught.value
    assert type(error).__name__ == kind and str(error) == message
    assert error.__notes__ == [note_text("Tablehand.get_base_units", ("Stake_us", "Speed Roulette", "USD"), answer)]
    names = [code.co_name for code in traceback_frames(error)]
    entry = names.index("Quadshift.Quadshift_Optimal_Base_Unit")
    assert names[entry + 1] == "Quadshift.Quadshift_Optimal_Base_Unit, using Tablehand.get_base_units"
    # The model names it alike.
    model_host = answering("get_base_units", answer)(Host())
    ns = types.SimpleNamespace(Tablehand=model_host.Tablehand)
    with pytest.raises(Exception) as model_caught:
        model.optimal_base_unit("Stake_us", "Speed Roulette", "USD", 100, 10, 50, None, ns=ns,
                                estimate=lambda *args: 1.0)
    assert str(model_caught.value) == message and model_caught.value.__notes__ == error.__notes__


def test_estimate_error_in_the_search_is_not_the_answers(qs):
    def estimate(*args):
        raise HostFault("estimate failed")

    qs.Tablehand = Host(base_units=(0.1, 0.5)).Tablehand
    qs.Quadshift_Percentage = estimate
    with pytest.raises(HostFault) as caught:
        qs.Quadshift_Optimal_Base_Unit("Stake_us", "Speed Roulette", "USD", 100, 10, 50, None)
    assert not hasattr(caught.value, "__notes__")
    del qs.Quadshift_Percentage
    with pytest.raises(NameError) as caught:
        qs.Quadshift_Optimal_Base_Unit("Stake_us", "Speed Roulette", "USD", 100, 10, 50, None)
    assert not hasattr(caught.value, "__notes__")
