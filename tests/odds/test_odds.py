"""The exact calculator of Quadshift_odds against the pure-Python chain model."""

import math
import random
import textwrap
import threading
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import Quadshift_odds
from interp import run_python
from odds_model import OUTCOMES, spin_chain

# Each case: base_unit, initial_balance, goal, max_loss; ints, floats and mixes.
CASES = [
    pytest.param((1, 100, 10, 50), id="int"),
    pytest.param((1.0, 100.0, 10.0, 50.0), id="int-valued-floats"),
    pytest.param((0.1, 100, 10, 50), id="float-unit"),
    pytest.param((0.25, 50, 10, 30), id="quarter"),
    pytest.param((0.5, 100, 10.5, 50), id="mixed"),
    pytest.param((2, 100.5, 20, 75.25), id="int-unit-float-amounts"),
    pytest.param((1, 100, 20, 100), id="int-long"),
    pytest.param((5, 100, 10, 50), id="big-unit"),
    pytest.param((0.05, 20, 2.5, 10), id="small-unit"),
    pytest.param((0.13, 17.77, 2.33, 8.21), id="odd-cents"),
    # The second recovery win lands on the checkpoint: a self-loop.
    pytest.param((1, 100, 1, 186), id="self-loop"),
    # Stakes of a few cents; the smallest round to 0 or 1 cent.
    pytest.param((0.004, 1, 0.05, 0.6), id="tiny-stakes"),
    pytest.param((0.1, 10, 0.1, 18.6), id="first-recovery-fits"),
    # Only the level-6 stake is a cent; a won level 6 lands on the checkpoint
    # and the recovery stake is 0, so lost recovery spins repeat unchanged.
    pytest.param((0.000105, 1, 0.01, 0.3), id="zero-recovery-stake"),
    pytest.param((0.0002, 1, 0.02, 0.1), id="cent-stakes"),
    pytest.param((3, 100, 7, 2), id="first-stake-fits"),
]


def assert_odds_match(native, model):
    for got, want in zip(native[:4], model):
        assert got == pytest.approx(want, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("args", CASES)
@pytest.mark.parametrize("live", [False, True], ids=["sim", "live"])
def test_matches_model(args, live):
    assert_odds_match(Quadshift_odds.exact_odds(*args, live=live), spin_chain(*args, live=live))


# Recovery stakes whose one-decimal rounding moves them: 0.375 -> 0.4 and
# 0.15 -> 0.1, so live and simulated odds differ.
@pytest.mark.parametrize("args", [(0.125, 20, 2, 12), (0.05, 10, 1, 6)])
def test_live_rounding_changes_the_odds(args):
    sim = Quadshift_odds.exact_odds(*args)
    live = Quadshift_odds.exact_odds(*args, live=True)
    assert_odds_match(live, spin_chain(*args, live=True))
    assert live.expected_final_balance != pytest.approx(sim.expected_final_balance, rel=1e-9)


@pytest.mark.parametrize(
    "args, probability, final",
    [
        # The loop is never entered: a goal at or below 0, or one that rounds to 0.
        ((1, 100, 0, 50), 1.0, 100),
        ((1, 100, -5, 50), 1.0, 100),
        ((0.1, 100, 0.004, 50), 1.0, 100),
        # max_loss below the first stake of 2.
        ((1, 100, 10, 1.99), 0.0, 100),
    ],
)
def test_sessions_without_a_spin(args, probability, final):
    r = Quadshift_odds.exact_odds(*args)
    assert (r.probability, r.expected_spins, r.expected_final_balance, r.expected_staked) == (probability, 0, final, 0)


def test_one_spin_session_exactly():
    # Only the first stake fits: a win (8 of 37) reaches the goal at 107.
    r = Quadshift_odds.exact_odds(1, 100, 0.01, 2)
    assert r.probability == pytest.approx(8 / 37, rel=1e-15)
    assert r.expected_spins == pytest.approx(1.0, rel=1e-15)
    assert r.expected_final_balance == pytest.approx(8 / 37 * 107 + 29 / 37 * 98, rel=1e-15)
    assert (r.states, r.paths) == (1, 2)


def test_result_fields():
    r = Quadshift_odds.exact_odds(0.1, 100, 10, 50)
    assert type(r) is Quadshift_odds.Odds
    assert [type(v) for v in r] == [float] * 4 + [int] * 2 + [dict]
    assert list(r.outcomes) == ["Won", "Lost", "Tied", "Table Limit"]
    assert r.outcomes["Won"] == r.probability and r.outcomes["Table Limit"] == 0
    assert 0 < r.probability < 1 and r.expected_spins > 1 and r.states > 1 and r.paths > r.states
    assert r == Quadshift_odds.exact_odds(0.1, 100.0, 10.0, 50.0)


@pytest.mark.parametrize("args", [(1, 100, 10, 50), (0.1, 100, 10, 50), (0.05, 20, 2.5, 10)])
def test_wald_identity(args):
    # The mean final balance falls short of the start by 1/37 of the mean stake.
    r = Quadshift_odds.exact_odds(*args)
    assert r.expected_final_balance - round(args[1], 2) == pytest.approx(-r.expected_staked / 37, rel=1e-8)


def test_leaves_the_generator_alone():
    random.seed(5)
    before = random.getstate()
    Quadshift_odds.exact_odds(0.1, 100, 10, 50)
    assert random.getstate() == before


class IntLike(int):
    pass


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        ((float("nan"), 100, 10, 50), {}, ValueError, "finite"),
        ((1, math.inf, 10, 50), {}, ValueError, "finite"),
        ((1, 100, -math.inf, 50), {}, ValueError, "finite"),
        ((0, 100, 10, 50), {}, ValueError, "positive"),
        ((-1, 100, 10, 50), {}, ValueError, "positive"),
        # The strategy's own message for a dead base unit.
        ((0.0001, 100, 10, 50), {}, ValueError, r"^base unit 0\.0001 is too small: every stake rounds to 0$"),
        ((True, 100, 10, 50), {}, TypeError, "base_unit must be exactly int or float, not bool"),
        ((1, "100", 10, 50), {}, TypeError, "initial_balance must be exactly int or float, not str"),
        ((1, 100, np.float64(10), 50), {}, TypeError, "goal must be exactly int or float, not numpy.float64"),
        ((1, 100, Decimal(10), 50), {}, TypeError, "goal .* not decimal.Decimal"),
        ((1, 100, 10, Fraction(50)), {}, TypeError, "max_loss .* not Fraction"),
        ((IntLike(1), 100, 10, 50), {}, TypeError, "not IntLike"),
        ((1, 10**20, 10, 50), {}, ValueError, "initial_balance is too large"),
        ((1, 2**53, 10, 50), {}, ValueError, r"initial_balance is too large to compute exactly \(2\*\*53 or beyond\)"),
        ((1, 100, 10, -(2**53)), {}, ValueError, "max_loss is too large"),
        # Whole amounts below 2**53 are exact, but not once they add up past it.
        ((1, 2**52, 2**52, 50), {}, ValueError, "too far from the start balance"),
        ((15 * 10**13, 2**52, 10, 2**52), {}, ValueError, "base unit is too large"),
        ((0.1, 2.0**45, 10, 50), {}, ValueError, "too large to round"),
        ((0.1, 100, 10, 50), {"max_states": 10}, ValueError,
         "^more than 10 checkpoint balances can occur; raise max_states$"),
        ((1, 100, 1, 186), {"max_recovery": 1}, ValueError, "more than 1 recovery spins; raise max_recovery$"),
        ((1, 100, 10, 50), {"max_states": 0}, ValueError, "^max_states must be at least 1$"),
        ((1, 100, 10, 50), {"max_recovery": -(2**70)}, ValueError, "^max_recovery must be at least 1$"),
        ((1, 100, 10, 50), {"max_states": "5"}, TypeError, "max_states must be an int, not str"),
        ((1, 100, 10), {}, TypeError, "missing required argument 'max_loss'"),
        ((1, 100, 10, 50, True), {}, TypeError, "at most 4"),
        ((1, 100, 10, 50), {"colour": 1}, TypeError, "colour"),
        ((1e15, 1e16, 10, 1e17), {}, ValueError, "too large to round"),
        ((1, 100, 10, 50), {"table_limit": 5}, ValueError, r"table_limit applies to live play only \(live=True\)"),
        ((1, 100, 10, 50), {"table_limit": "5", "live": True}, TypeError,
         "table_limit must be exactly int, float or None, not str"),
        ((1, 100, 10, 50), {"table_limit": True, "live": True}, TypeError, "not bool"),
    ],
)
def test_refusals(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        Quadshift_odds.exact_odds(*args, **kwargs)


def test_bounds_admit_what_they_state():
    states = Quadshift_odds.exact_odds(0.1, 100, 10, 50).states
    assert Quadshift_odds.exact_odds(0.1, 100, 10, 50, max_states=states).states == states
    with pytest.raises(ValueError):
        Quadshift_odds.exact_odds(0.1, 100, 10, 50, max_states=states - 1)


# Each case: arguments and the table's largest stake per square; the limit
# bars levels from 4 on, or 5 on, or only some recovery stakes.
LIMITED = [
    pytest.param((1, 100, 10, 50), 1, id="int-level-4"),
    pytest.param((1, 100, 10, 50), 2.5, id="level-5"),
    pytest.param((1, 100, 10, 186), 8, id="int-recovery"),
    pytest.param((0.1, 100, 10, 50), 0.5, id="float-level-5"),
    pytest.param((0.1, 100, 10, 50), 0.8, id="float-recovery"),
    pytest.param((0.25, 50, 10, 30), 1.3, id="quarter-recovery"),
    pytest.param((0.05, 20, 2.5, 10), 0.3, id="small-unit-recovery"),
    pytest.param((0.13, 17.77, 2.33, 8.21), 0.5, id="odd-cents"),
    pytest.param((1, 100, 1, 186), 8, id="short-goal-recovery"),
    # A session back at its start when the limit stops it is tied.
    pytest.param((1, 100, 20, 60), 2, id="tied"),
    # Both the loss limit and the table limit end sessions.
    pytest.param((2, 100, 20, 60), 4, id="lost-and-limited"),
    pytest.param((0.5, 100, 20, 60), 5.0, id="lost-and-limited-float"),
    pytest.param((1, 100, 10, 50), 0.5, id="first-bet-barred"),
    pytest.param((1, 100, 10, 50), -(2**60), id="huge-negative-int"),
]


@pytest.mark.parametrize("args, limit", LIMITED)
def test_table_limit_matches_model(args, limit):
    r = Quadshift_odds.exact_odds(*args, live=True, table_limit=limit)
    figures, outcomes = spin_chain(*args, live=True, table_limit=limit, outcomes=True)
    assert_odds_match(r, figures)
    assert list(r.outcomes) == list(OUTCOMES)
    for name in OUTCOMES:
        assert r.outcomes[name] == pytest.approx(outcomes[name], rel=1e-9, abs=1e-12), name
    assert sum(r.outcomes.values()) == pytest.approx(1.0, abs=1e-12)
    assert r.outcomes["Won"] == r.probability


@pytest.mark.parametrize("args", CASES[:8])
def test_outcomes_without_a_limit_match_model(args):
    r = Quadshift_odds.exact_odds(*args, live=True)
    figures, outcomes = spin_chain(*args, live=True, outcomes=True)
    for name in OUTCOMES:
        assert r.outcomes[name] == pytest.approx(outcomes[name], rel=1e-9, abs=1e-12), name
    assert r.outcomes["Table Limit"] == 0


def test_table_limits_that_never_bind():
    args = (0.1, 100, 10, 50)
    free = Quadshift_odds.exact_odds(*args, live=True)
    for limit in (None, math.inf, math.nan, 10**30, 2**53, 2**53 + 1, 1000):
        assert Quadshift_odds.exact_odds(*args, live=True, table_limit=limit) == free
    barred = Quadshift_odds.exact_odds(*args, live=True, table_limit=0.09)
    assert barred.outcomes == {"Won": 0.0, "Lost": 0.0, "Tied": 1.0, "Table Limit": 0.0}
    # Ints below every stake, however far, bar the first one as well.
    for limit in (-(2**53), -(2**53 + 1), -(10**30)):
        assert Quadshift_odds.exact_odds(*args, live=True, table_limit=limit) == barred


@pytest.mark.parametrize("start", [2**44 - 100, 2**44 + 1, 2**50 + 3, 2**53 - 200, float(2**52)])
def test_whole_amounts_are_exact_up_to_2_to_the_53(start):
    # Whole stakes keep every amount whole, ints or floats: far from 0 the
    # session is the same, only offset; the model computes it with the
    # interpreter's own ints.
    far = Quadshift_odds.exact_odds(1, start, 10, 50)
    near = Quadshift_odds.exact_odds(1, 100, 10, 50)
    assert far.probability == near.probability == 0.6919436293064555
    assert (far.expected_spins, far.states, far.paths) == (near.expected_spins, near.states, near.paths)
    assert far.probability == pytest.approx(spin_chain(1, start, 10, 50)[0], rel=1e-12)
    assert Quadshift_odds.exact_odds(1, start, -1, 50).expected_final_balance == start


@pytest.mark.parametrize(
    "args, kwargs, probability, outcome",
    [
        # Every stake of 0.0001 rounds to 0, but these sessions never spin:
        # the goal is reached, or the loss limit is below the first stake.
        ((0.0001, 100, 0, 50), {}, 1.0, "Won"),
        ((0.0001, 100, 10, -1), {}, 0.0, "Tied"),
        ((0.0001, 100, 10, -1), {"live": True}, 0.0, "Tied"),
    ],
)
def test_dead_base_unit_without_a_spin_is_answered(args, kwargs, probability, outcome):
    r = Quadshift_odds.exact_odds(*args, **kwargs)
    assert r.probability == probability and r.expected_spins == 0 and r.outcomes[outcome] == 1.0
    d = Quadshift_odds.exact_distribution(*args, **kwargs)
    assert d.final_balances == {100.0: 1.0}


def test_bounds_beyond_every_size_are_no_bound():
    want = Quadshift_odds.exact_odds(0.1, 100, 10, 50)
    assert Quadshift_odds.exact_odds(0.1, 100, 10, 50, max_states=2**70, max_recovery=2**64) == want


def test_max_recovery_counts_the_spins_played():
    # The longest cycle from 100 plays three recovery spins; a fourth stake
    # is computed but does not fit, and is not a spin.
    args = (1, 100, 10, 250)
    answer = Quadshift_odds.exact_odds(*args, max_recovery=3)
    assert answer == Quadshift_odds.exact_odds(*args, max_recovery=4)
    assert_odds_match(answer, spin_chain(*args))
    with pytest.raises(ValueError, match="needs more than 2 recovery spins"):
        Quadshift_odds.exact_odds(*args, max_recovery=2)


def test_keywords():
    by_position = Quadshift_odds.exact_odds(0.5, 100, 10.5, 50)
    by_name = Quadshift_odds.exact_odds(max_loss=50, goal=10.5, initial_balance=100, base_unit=0.5)
    assert by_name == by_position


# --- eligible: the base unit search's rule -------------------------------------


def estimated_by_the_search(qs, base_unit, initial_balance, goal, max_loss):
    """Whether Quadshift's base unit search estimates base_unit (an offer of one)."""
    estimated = []
    qs.Tablehand = type("Host", (), {"get_base_units": staticmethod(lambda *a: [base_unit])})
    qs.Quadshift_Percentage = lambda bu, *rest: estimated.append(bu) or 50.0
    qs.Quadshift_Optimal_Base_Unit("c", "t", "USD", initial_balance, goal, max_loss, None)
    return estimated == [base_unit]


@pytest.mark.parametrize("args, expected", [
    ((10, 100, 10, 50), True),  # at the goal
    ((10.0, 100, 10, 50), True),
    ((10.000000000000002, 100, 10, 50), False),
    ((5, 4, 10, 50), False),  # above the balance
    ((5, 100, 10, 4.99), False),  # above the loss limit
    ((-1, 100, 10, 50), True),  # a negative stake still moves the balance
    ((2**60, 2**61, 2**60, 2**62), True),  # ints beyond the doubles' exact range
    ((2**53 + 1, 2**60, float(2**53), 2**60), False),  # compared exactly, not as doubles
    ((0, 100, 10, 50), False),  # every stake rounds to 0
    ((0.0, 100, 10, 50), False),
    ((-0.0, 100, 10, 50), False),
    ((-0.0001, 100, 10, 50), False),
    ((1e-300, 100, 10, 50), False),
    ((0.0001041666666666666, 100, 10, 50), False),  # 48 * it rounds down to 0.0
    ((0.00010416666666666667, 100, 10, 50), True),  # 48 * it is 0.005, a shade above in binary
    ((1e300, 1e308, 1e301, 1e302), True),  # beyond the native rounding's range
    ((math.inf, 100, math.inf, math.inf), False),
    ((math.inf, math.inf, math.inf, math.inf), True),
    ((math.nan, 100, 10, 50), False),
    ((0.1, 100, math.nan, 50), False),
])
def test_eligible_is_the_search_rule(qs, args, expected):
    assert Quadshift_odds.eligible(*args) is expected
    assert estimated_by_the_search(qs, *args) is expected


@pytest.mark.parametrize("args, kwargs, match", [
    ((True, 100, 10, 50), {}, "base_unit must be exactly int or float, not bool"),
    ((1, "100", 10, 50), {}, "initial_balance must be exactly int or float, not str"),
    ((1, 100, Decimal(10), 50), {}, "goal must be exactly int or float, not decimal.Decimal"),
    ((1, 100, 10, IntLike(50)), {}, "max_loss must be exactly int or float, not IntLike"),
    ((1, 100, 10), {}, "missing required argument 'max_loss'"),
    ((1, 100, 10, 50, 5), {}, "at most 4"),
])
def test_eligible_refusals(args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        Quadshift_odds.eligible(*args, **kwargs)


def test_eligible_keywords():
    assert Quadshift_odds.eligible(max_loss=50, goal=10, initial_balance=100, base_unit=0.1) is True
    assert Quadshift_odds.eligible(0.1, 100, goal=0.05, max_loss=50) is False


def test_chains_reaching_far_are_solved():
    # Gains of a cycle reach thousands of states up while live rounding sets
    # checkpoints a few states back: a band solve of it would need 500 MB.
    args = (5.37, 1000, 100, 500)
    r = Quadshift_odds.exact_odds(*args, live=True, max_states=10**6)
    assert r.states > 10000
    # An independent sparse solve gives 0.7283393 (10^7 live sessions:
    # 0.728203, standard error 0.000141).
    assert r.probability == pytest.approx(0.7283393, abs=1e-7)
    assert r.expected_final_balance - 1000 == pytest.approx(-r.expected_staked / 37, rel=1e-9)


# About four seconds of work, most of it in the solve.
LONG_CALL = "Quadshift_odds.exact_odds(5.37, 5000, 500, 2500, live=True, max_states=10**6)"


def test_a_signal_stops_a_long_calculation():
    proc = run_python(textwrap.dedent(f"""
        import signal, time
        import Quadshift_odds

        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop

        signal.signal(signal.SIGALRM, stop)
        for delay in (0.05, 0.4):  # while the chain is built, and while it is solved
            signal.setitimer(signal.ITIMER_REAL, delay)
            start = time.perf_counter()
            try:
                {LONG_CALL}
            except Stop:
                print("stopped", time.perf_counter() - start - delay)
            else:
                print("finished", time.perf_counter() - start)
        print(Quadshift_odds.exact_odds(0.1, 100, 10, 50).states)
    """), timeout=300)
    assert proc.returncode == 0, proc.stderr
    *stops, states = proc.stdout.split("\n")[:-1]
    for line in stops:
        word, late = line.split()
        assert word == "stopped" and float(late) < 0.5, proc.stdout
    assert states == "100"


def test_other_threads_run_during_a_calculation():
    count = 0
    done = threading.Event()

    def counter():
        nonlocal count
        while not done.is_set():
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        while count == 0:
            time.sleep(0.001)
        before = count
        r = Quadshift_odds.exact_odds(0.01, 2000, 500, 1500, live=True, max_states=10**6)
        during = count - before
    finally:
        done.set()
        thread.join()
    assert r.states > 100000
    assert during > 10000
