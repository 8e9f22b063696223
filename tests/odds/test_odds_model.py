"""Checks of the exact-odds model (tests/odds_model.py) against sums over whole sessions."""

import pytest

from odds_model import spin_chain, tree_probability


# A session that always ends within a few spins: the tree of all its win/loss
# sequences is small enough to sum outright.
@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 0.01, 2),
        (1, 100, 5, 10),
        (1, 100, 3, 33),
        (0.5, 20, 2, 6.5),
        (2, 50, 30, 20),
        # Every stake down to the first recovery spin fits exactly.
        (0.1, 10, 0.1, 18.6),
    ],
)
def test_model_matches_the_sum_over_all_sessions(args):
    total, unfinished = tree_probability(*args)
    assert not unfinished, "sessions longer than the tree's depth"
    assert spin_chain(*args)[0] == pytest.approx(float(total), rel=1e-12, abs=1e-15)


def test_model_first_spin_decides():
    # One affordable spin: a win (8 of 37) ends at 107, a loss at 98.
    p, spins, final, staked = spin_chain(1, 100, 0.01, 2)
    assert p == pytest.approx(8 / 37)
    assert spins == pytest.approx(1.0)
    assert final == pytest.approx(8 / 37 * 107 + 29 / 37 * 98)
    assert staked == pytest.approx(2.0)

