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

import pytest

import live_model
from conftest import typed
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
    assert caught.value.__context__ is None
    assert [code.co_name for code in traceback_frames(caught.value)].count("Quadshift.Quadshift_Optimal_Base_Unit") == 1
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"
