"""The exact distribution of a session's end: against its own figures, against
every path of tiny sessions enumerated with fractions, and against sessions
actually played."""

import math
import random
import types

import pytest

import Quadshift_odds
from odds_model import every_path, replay_session

# base_unit, initial_balance, goal, max_loss and keywords: ints, floats and
# mixes, both rules, table limits that bind.
SETS = [
    pytest.param((0.1, 100, 10, 50), {}, id="float-unit"),
    pytest.param((1, 100, 10, 50), {}, id="int"),
    pytest.param((0.5, 100, 10.5, 50), {}, id="mixed"),
    pytest.param((0.13, 17.77, 2.33, 8.21), {}, id="odd-cents"),
    pytest.param((1, 100, 1, 186), {}, id="self-loop"),
    pytest.param((0.000105, 1, 0.01, 0.3), {}, id="zero-recovery-stake"),
    pytest.param((0.125, 20, 2, 12), {"live": True}, id="live-rounding"),
    pytest.param((0.25, 50, 10, 30), {"live": True}, id="live"),
    pytest.param((1, 100, 10, 50), {"live": True, "table_limit": 2.5}, id="limit-level-5"),
    pytest.param((2, 100, 20, 60), {"live": True, "table_limit": 4}, id="lost-and-limited"),
    pytest.param((1, 100, 20, 60), {"live": True, "table_limit": 2}, id="tied"),
    pytest.param((0.1, 100, 10, 186), {"live": True, "table_limit": 1.5}, id="limit-recovery"),
    pytest.param((1, 100, 0, 50), {}, id="no-spin-won"),
    pytest.param((1, 100, 10, 1.99), {}, id="no-spin-lost"),
    pytest.param((1, 100, 10, 50), {"live": True, "table_limit": 0.5}, id="first-bet-barred"),
]

FINE_TAIL = 1e-17  # far enough that the sum of the survival is the mean length


@pytest.mark.parametrize("args, kwargs", SETS)
def test_distribution_agrees_with_its_own_figures(args, kwargs):
    d = Quadshift_odds.exact_distribution(*args, **kwargs, tail=FINE_TAIL)
    odds = Quadshift_odds.exact_odds(*args, **kwargs)
    assert d.odds == odds and type(d.odds) is Quadshift_odds.Odds
    assert (d.probability, d.expected_spins, d.expected_final_balance, d.expected_staked, d.states, d.paths,
            d.outcomes) == tuple(odds)
    finals = d.final_balances
    assert list(finals) == sorted(finals) and all(type(b) is float and p > 0 for b, p in finals.items())
    assert all(round(b, 2) == b for b in finals)
    assert math.fsum(finals.values()) == pytest.approx(1.0, abs=1e-12)
    mean = math.fsum(b * p for b, p in finals.items())
    assert mean == pytest.approx(odds.expected_final_balance, rel=1e-9)
    assert math.fsum(d.spins_survival) == pytest.approx(odds.expected_spins, rel=1e-9, abs=1e-12)
    start, target = round(args[1], 2), round(args[1], 2) + round(args[2], 2)
    won = math.fsum(p for b, p in finals.items() if b >= target)
    assert won == pytest.approx(odds.probability, abs=1e-12)
    # Tied ends back at the start; Lost and Table Limit share the rest.
    assert won == pytest.approx(odds.outcomes["Won"], abs=1e-12)
    tied = finals.get(float(start), 0.0) if start < target else 0.0
    assert tied == pytest.approx(odds.outcomes["Tied"], abs=1e-12)
    rest = math.fsum(p for b, p in finals.items() if b < target and b != start)
    assert rest == pytest.approx(odds.outcomes["Lost"] + odds.outcomes["Table Limit"], abs=1e-12)


@pytest.mark.parametrize("args, kwargs", SETS)
def test_survival_runs_to_the_tail(args, kwargs):
    tail = 1e-6
    s = Quadshift_odds.exact_distribution(*args, **kwargs, tail=tail).spins_survival
    assert type(s) is tuple and s
    assert all(a >= b for a, b in zip(s, s[1:]))
    assert s[-1] < tail and all(x >= tail for x in s[:-1])
    fine = Quadshift_odds.exact_distribution(*args, **kwargs, tail=FINE_TAIL).spins_survival
    assert fine[: len(s)] == s  # the tail only says where to stop


def test_a_session_that_never_spins():
    d = Quadshift_odds.exact_distribution(1, 100, 10, 1.99)
    assert d.final_balances == {100.0: 1.0} and d.spins_survival == (0.0,)
    assert d.spins_quantile(0.5) == 0 and d.spins_quantile(1) == 0
    assert d.loss_probability(0) == 1.0 and d.loss_probability(0.01) == 0.0


@pytest.mark.parametrize("args, kwargs", SETS[:12])
def test_quantiles_and_losses_read_the_distribution(args, kwargs):
    d = Quadshift_odds.exact_distribution(*args, **kwargs)
    s = d.spins_survival
    for q in (0, 0.1, 0.5, 0.9, 0.99, 1 - 1e-6):
        n = d.spins_quantile(q)
        assert s[n] <= 1 - q and (n == 0 or s[n - 1] > 1 - q), q
    start = round(args[1], 2)
    finals = d.final_balances
    for amount in (0, 0.01, 1, 2.5, 10, round(args[3], 2), 1000):
        # In whole cents: 100 - 97.7 is 2.299999... in doubles.
        want = math.fsum(p for b, p in finals.items() if round(start * 100) - round(b * 100) >= round(amount * 100))
        assert d.loss_probability(amount) == pytest.approx(min(want, 1.0), abs=1e-15), amount
    assert d.loss_probability(-1000) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("args", [(0.1, 100, 10, 50), (0.13, 17.77, 2.33, 8.21)])
def test_losses_are_counted_in_cents(args):
    d = Quadshift_odds.exact_distribution(*args)
    start = round(args[1], 2)
    # Some losses fall short of their cents in doubles (100 - 97.7 < 2.3)...
    assert any(start - b < round(start - b, 2) for b in d.final_balances if b < start)
    # ...yet each final balance is a loss of exactly its cents.
    for b, p in d.final_balances.items():
        amount = round(start - b, 2)
        assert d.loss_probability(amount) - d.loss_probability(amount + 0.01) == pytest.approx(p, rel=1e-9), b


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda d: d.spins_quantile(1.5), ValueError, "between 0 and 1"),
        (lambda d: d.spins_quantile(math.nan), ValueError, "between 0 and 1"),
        (lambda d: d.spins_quantile("0.5"), TypeError, "q must be"),
        (lambda d: d.spins_quantile(1), ValueError, "smaller tail"),
        (lambda d: d.loss_probability(math.inf), ValueError, "finite"),
        (lambda d: d.loss_probability(None), TypeError, "amount must be"),
    ],
)
def test_questions_refused(call, error, match):
    with pytest.raises(error, match=match):
        call(Quadshift_odds.exact_distribution(0.1, 100, 10, 50))


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"tail": 0}, ValueError, "tail"),
        ({"tail": -1e-9}, ValueError, "tail"),
        ({"tail": 1.5}, ValueError, "tail"),
        ({"tail": math.nan}, ValueError, "tail"),
        ({"tail": "small"}, TypeError, "tail"),
        ({"max_states": 10}, ValueError, "more than 10 checkpoint balances"),
        ({"table_limit": 5}, ValueError, "live play only"),
        ({"colour": 1}, TypeError, "colour"),
    ],
)
def test_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        Quadshift_odds.exact_distribution(0.1, 100, 10, 50, **kwargs)


def test_arguments_as_exact_odds():
    by_name = Quadshift_odds.exact_distribution(max_loss=50, goal=10.5, initial_balance=100, base_unit=0.5, tail=1e-3)
    assert by_name.odds == Quadshift_odds.exact_odds(0.5, 100, 10.5, 50)
    with pytest.raises(TypeError, match="base_unit must be an int or a float, not bool"):
        Quadshift_odds.exact_distribution(True, 100, 10, 50)
    with pytest.raises(TypeError):
        Quadshift_odds.exact_distribution(0.5, 100, 10, 50, 1e-3)  # tail is keyword-only


def test_result_type():
    d = Quadshift_odds.exact_distribution(1, 100, 10, 50)
    assert type(d) is Quadshift_odds.Distribution
    assert repr(d).startswith("Quadshift_odds.Distribution(Quadshift_odds.Odds(probability=")
    with pytest.raises(TypeError):
        Quadshift_odds.Distribution()
    with pytest.raises(AttributeError):
        d.final_balances = {}


# --- every path of tiny sessions -----------------------------------------------

# Sessions whose every path ends within a few dozen spins, with several
# checkpoint balances; both rules, table limits among them.
TINY = [
    pytest.param((1, 100, 10, 50), {}, id="int"),
    pytest.param((1, 100, 10, 50), {"live": True}, id="int-live"),
    pytest.param((1, 100, 20, 60), {"live": True, "table_limit": 2}, id="tied"),
    pytest.param((2, 100, 20, 60), {"live": True, "table_limit": 4}, id="lost-and-limited"),
    pytest.param((0.13, 17.77, 2.33, 8.21), {}, id="odd-cents"),
    pytest.param((0.3, 30, 2, 12), {"live": True}, id="float-live"),
    pytest.param((0.5, 20, 3, 10), {"live": True, "table_limit": 1}, id="float-limited"),
]


@pytest.mark.parametrize("args, kwargs", TINY)
def test_every_path_enumerated(args, kwargs):
    leaves = every_path(*args, **kwargs)
    finals, lengths = {}, {}
    for (balance, spins), p in leaves.items():
        finals[balance] = finals.get(balance, 0) + p
        lengths[spins] = lengths.get(spins, 0) + p
    assert sum(finals.values()) == 1
    d = Quadshift_odds.exact_distribution(*args, **kwargs, tail=FINE_TAIL)
    assert list(d.final_balances) == sorted(finals)
    for balance, p in finals.items():
        assert d.final_balances[balance] == pytest.approx(float(p), rel=1e-12), balance
    survival = [float(sum(p for n, p in lengths.items() if n > k)) for k in range(max(lengths) + 1)]
    got = d.spins_survival
    assert len(got) <= len(survival) and got[-1] < FINE_TAIL <= got[-2]
    assert got == pytest.approx(survival[: len(got)], rel=1e-12, abs=1e-300)
