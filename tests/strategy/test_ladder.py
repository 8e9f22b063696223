"""The stake ladder, seen through whole simulated sessions with scripted spins.

Every case runs against the module and against the model of tests/model.py;
the model looks names up in the Quadshift namespace, so both see the same
scripted `random` and the same recording wrappers.
"""

import pytest

from host_doubles import RecordingRandom

LOSE = 0  # 0 lies on no square
WIN = 1  # the first drawn square (1) is always bet


@pytest.fixture
def recorded(qs):
    """Records the arguments of winning_results and nearest_multiple_of_4 calls."""
    calls = {"levels": [], "deficits": []}
    winning, nearest = qs.winning_results, qs.nearest_multiple_of_4

    def winning_results(permuted_squares, level):
        calls["levels"].append(level)
        return winning(permuted_squares, level)

    def nearest_multiple_of_4(base_unit, value):
        calls["deficits"].append((base_unit, value))
        return nearest(base_unit, value)

    qs.winning_results = winning_results
    qs.nearest_multiple_of_4 = nearest_multiple_of_4
    return calls


def script(qs, spins):
    qs.random = RecordingRandom(spins=spins)
    return qs.random


def test_lost_ladder_then_recovery_sizing(qs, simulate, recorded):
    # Stakes 2, 3, 8, 20, 48 lose 81; recovery D = 81 stakes 105.0, lost;
    # D = 186 stakes 235.0 and its win ends the cycle 2 above the checkpoint.
    rnd = script(qs, [LOSE] * 6 + [WIN])
    assert simulate(1, 1000, 2, 1000) == "yes"
    assert rnd.spins() == 7
    assert recorded["levels"] == [2, 3, 4, 5, 6, 5, 5]
    assert recorded["deficits"] == [(1, 81), (1, 186.0)]


@pytest.mark.parametrize("goal", [3, 2.99])
def test_won_level_6_goes_to_recovery_and_keeps_checkpoint(qs, simulate, recorded, goal):
    # Levels 2 to 5 lost (33), level 6 won (48 staked, 72 credited): D = 9,
    # M = 12, stake 15.0; the won recovery ends 3 above the checkpoint.
    rnd = script(qs, [LOSE] * 4 + [31, WIN])
    assert simulate(1, 1000, goal, 1000) == "yes"
    assert rnd.spins() == 6
    assert recorded["levels"] == [2, 3, 4, 5, 6, 5]
    assert recorded["deficits"] == [(1, 9)]


def test_recovery_three_short_of_goal_plays_on(qs, simulate, recorded):
    # The same cycle with goal 3.01: one more spin, at level 2 with a fresh draw.
    rnd = script(qs, [LOSE] * 4 + [31, WIN, WIN])
    assert simulate(1, 1000, 3.01, 1000) == "yes"
    assert rnd.spins() == 7
    assert recorded["levels"] == [2, 3, 4, 5, 6, 5, 2]
    assert len(rnd.log.of("random.sample")) == 2


@pytest.mark.parametrize(
    "max_loss, spins, recovery_stakes",
    [
        (1, 0, 0),  # the first stake, 2, already breaks the limit
        (2, 1, 0),  # 98 - 2 < 98: the loop tests the stake just played
        (5, 2, 0),  # 95 - 3 < 95
        (12, 2, 0),  # level 4's 8 fails the affordability test, no spin
        (13, 3, 0),  # 87 - 8 < 87
        (32, 3, 0),  # level 5's 20 would leave 67 < 68
        (33, 4, 0),
        (81, 5, 0),  # lost ladder: 19 - 48 below the limit, no recovery stake
        (185, 5, 1),  # 48 still fits the test, the recovery stake 105 does not
        (186, 6, 1),
    ],
)
def test_stake_sequence_against_the_loss_limit(qs, simulate, recorded, max_loss, spins, recovery_stakes):
    rnd = script(qs, [LOSE] * spins)
    initial = 1000 if max_loss > 100 else 100
    assert simulate(1, initial, 1000, max_loss) == "no"
    assert rnd.spins() == spins
    assert len(recorded["deficits"]) == recovery_stakes


def test_draw_order_at_each_level_2_spin(qs, simulate):
    rnd = script(qs, [WIN, LOSE, WIN])
    # Won at level 2 (107), lost at level 2 with a new draw, won at level 3: 111.
    assert simulate(1, 100, 11, 100) == "yes"
    squares = [(1, 2), (7, 8), (13, 14), (19, 20), (25, 26), (31, 32)]
    drawn = [1, 7, 13, 19, 25, 31]
    draw = [("random.choice", t, t[0]) for t in squares] + [("random.sample", drawn, 6, drawn)]
    spin = [("random.randint", 0, 36, result) for result in (WIN, LOSE, WIN)]
    assert rnd.log == draw + spin[:1] + draw + spin[1:]


@pytest.mark.parametrize("drawn, error, message", [
    (None, TypeError, "'NoneType' object is not subscriptable"),  # None is a draw like any other
    ([25, 31], IndexError, "list index out of range"),
])
def test_the_draw_is_bet_as_sample_returned_it(qs, simulate, drawn, error, message):
    class Drawing(RecordingRandom):
        def sample(self, population, k):
            super().sample(population, k)
            return drawn

    qs.random = Drawing(spins=[LOSE])
    with pytest.raises(error, match=f"^{message}$"):
        simulate(1, 100, 10, 100)
    assert qs.random.spins() == 1  # raised where the first result is read against the draw


def test_random_is_fetched_at_each_call(qs, simulate):
    rnd = script(qs, [LOSE])
    simulate(1, 100, 10, 2)
    assert rnd.fetches == ["choice"] * 6 + ["sample", "randint"]


def test_rebinding_random_mid_run_is_seen_by_the_next_spin(qs, simulate):
    later = RecordingRandom(spins=[WIN])

    class Switching(RecordingRandom):
        def randint(self, a, b):
            qs.random = later
            return super().randint(a, b)

    qs.random = Switching(spins=[LOSE])
    assert simulate(1, 100, 4, 100) == "yes"  # lost 2, won 3 with the second double: 100 - 5 + 9
    assert later.log == [("random.randint", 0, 36, WIN)]


def test_difference_bet_is_not_rounded(qs, simulate, recorded):
    # base unit 0.125: stakes 0.25, 0.38, 1.0, 2.5, 6.0 (lost 10.13); D = 10.13
    # gives M = 10.5, difference_bet 2.625 unrounded, stake 13.12 and a win of
    # 23.625: 89.87 - 13.12 + 23.625 = 100.375 -> 100.38, goal 0.38 reached.
    rnd = script(qs, [LOSE] * 5 + [WIN])
    assert simulate(0.125, 100, 0.38, 100) == "yes"
    assert rnd.spins() == 6
    assert recorded["deficits"] == [(0.125, pytest.approx(10.13))]


def test_winning_results_rebound_to_none_raises_like_in(qs, simulate):
    script(qs, [LOSE])
    qs.winning_results = lambda permuted_squares, level: None
    with pytest.raises(TypeError, match="argument of type 'NoneType' is not iterable"):
        simulate(1, 100, 10, 100)
