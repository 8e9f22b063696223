"""loss_limit_for and goal_for: the exact odds asked the other way round."""

import math
import random

import pytest

import Quadshift_odds


def chance(base_unit, initial_balance, goal, max_loss, **kwargs):
    return Quadshift_odds.exact_odds(base_unit, initial_balance, goal, max_loss, **kwargs).probability


def random_sets(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        base_unit = rng.choice([1, 2, 0.5, 0.25, 0.1, 0.13, 0.37])
        balance = rng.choice([50, 100, 100.5, 75.25])
        kwargs = rng.choice([{}, {"live": True}, {"live": True, "table_limit": 4 * base_unit}])
        yield base_unit, balance, kwargs, rng


# The search over cents relies on the chance of the goal never falling as the
# loss limit grows and never rising as the goal grows.
@pytest.mark.parametrize("seed", range(4))
def test_chance_is_monotone_in_both_amounts(seed):
    for base_unit, balance, kwargs, rng in random_sets(seed, 5):
        goal = rng.choice([1, 5, 10.5, 20])
        limits = sorted({round(rng.uniform(0, balance), 2) for _ in range(12)} | {0.0, float(balance)})
        chances = [chance(base_unit, balance, goal, m, **kwargs) for m in limits]
        for (m1, p1), (m2, p2) in zip(zip(limits, chances), zip(limits[1:], chances[1:])):
            assert p2 >= p1 - 1e-12, (base_unit, balance, goal, kwargs, m1, m2)
        max_loss = rng.choice([10, 30, 50.5])
        goals = sorted({round(rng.uniform(0.01, 40), 2) for _ in range(12)})
        chances = [chance(base_unit, balance, g, max_loss, **kwargs) for g in goals]
        for (g1, p1), (g2, p2) in zip(zip(goals, chances), zip(goals[1:], chances[1:])):
            assert p2 <= p1 + 1e-12, (base_unit, balance, max_loss, kwargs, g1, g2)


@pytest.mark.parametrize("seed", range(4))
def test_loss_limit_is_the_smallest_cent(seed):
    for base_unit, balance, kwargs, rng in random_sets(100 + seed, 4):
        goal = rng.choice([1, 5, 10.5, 20])
        target = rng.uniform(0.05, 0.95)
        found = Quadshift_odds.loss_limit_for(base_unit, balance, goal, target, **kwargs)
        case = (base_unit, balance, goal, target, kwargs)
        if found is None:
            assert chance(base_unit, balance, goal, balance, **kwargs) < target, case
            continue
        assert type(found) is float and round(found, 2) == found and 0 <= found <= balance, case
        assert chance(base_unit, balance, goal, found, **kwargs) >= target, case
        if found > 0:
            assert chance(base_unit, balance, goal, round(found - 0.01, 2), **kwargs) < target, case


@pytest.mark.parametrize("seed", range(4))
def test_goal_is_the_largest_cent(seed):
    for base_unit, balance, kwargs, rng in random_sets(200 + seed, 4):
        max_loss = rng.choice([10, 30, 50.5])
        target = rng.uniform(0.05, 0.95)
        found = Quadshift_odds.goal_for(base_unit, balance, max_loss, target, **kwargs)
        case = (base_unit, balance, max_loss, target, kwargs)
        if found is None:
            assert chance(base_unit, balance, 0.01, max_loss, **kwargs) < target, case
            continue
        assert type(found) is float and round(found, 2) == found and found >= 0.01, case
        assert chance(base_unit, balance, found, max_loss, **kwargs) >= target, case
        assert chance(base_unit, balance, round(found + 0.01, 2), max_loss, **kwargs) < target, case


@pytest.mark.parametrize(
    "call, want",
    [
        # A goal already reached needs no loss limit at all.
        (lambda: Quadshift_odds.loss_limit_for(1, 100, 0, 1), 0.0),
        (lambda: Quadshift_odds.loss_limit_for(1, 100, 10, 0), 0.0),
        # Certainty of a real goal is out of reach.
        (lambda: Quadshift_odds.loss_limit_for(1, 100, 10, 1), None),
        (lambda: Quadshift_odds.goal_for(1, 100, 50, 1), None),
        # Only the first stake fits below 2.01: one spin, won 8 times in 37.
        (lambda: Quadshift_odds.loss_limit_for(1, 100, 7, 8 / 37), 2.0),
        (lambda: Quadshift_odds.goal_for(1, 100, 2, 8 / 37), 7.0),
        (lambda: Quadshift_odds.goal_for(1, 100, 2, 8 / 37 + 1e-9), None),
    ],
)
def test_edges(call, want):
    assert call() == want


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: Quadshift_odds.loss_limit_for(1, 100, 10, 1.5), ValueError, "probability must lie between 0 and 1"),
        (lambda: Quadshift_odds.loss_limit_for(1, 100, 10, math.nan), ValueError, "probability"),
        (lambda: Quadshift_odds.goal_for(1, 100, 50, 0), ValueError, "probability must be above 0"),
        (lambda: Quadshift_odds.goal_for(1, 100, 50, "0.5"), TypeError, "probability must be"),
        (lambda: Quadshift_odds.loss_limit_for(True, 100, 10, 0.5), TypeError, "base_unit"),
        (lambda: Quadshift_odds.goal_for(1, 100, None, 0.5), TypeError, "max_loss"),
        (lambda: Quadshift_odds.loss_limit_for(1, 100, 10, 0.5, table_limit=3), ValueError, "live play only"),
        (lambda: Quadshift_odds.loss_limit_for(0.1, 100, 10, 0.5, max_states=5), ValueError, "checkpoint balances"),
        (lambda: Quadshift_odds.goal_for(1, 100, 50, 0.5, colour=1), TypeError, "colour"),
        (lambda: Quadshift_odds.goal_for(1, 100, 50), TypeError, "probability"),
    ],
)
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_keywords_reach_the_odds():
    # The table limit of 2.5 bars level 5 and caps the chance below a half.
    assert Quadshift_odds.loss_limit_for(1, 100, 10, 0.4, live=True, table_limit=2.5) == 13.0
    assert Quadshift_odds.loss_limit_for(1, 100, 10, 0.5, live=True, table_limit=2.5) is None
    assert Quadshift_odds.loss_limit_for(1, 100, 10, 0.5) == 28.0
    by_name = Quadshift_odds.goal_for(base_unit=0.5, initial_balance=100, max_loss=50, probability=0.6)
    assert by_name == Quadshift_odds.goal_for(0.5, 100, 50, 0.6)
