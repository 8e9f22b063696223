"""The sparse elimination of the exact odds against a dense solve, on random chains."""

import random

import numpy as np
import pytest

st = pytest.importorskip("_quadshift_selftest")


def random_chain(rng, n, far, near, far_side, fill):
    """A chain over n states keyed by balance, shuffled: each state moves up
    to `far` places to one side and `near` places to the other; `fill` is the
    share of the row's mass that stays in the chain."""
    keys = [rng.uniform(0, 1000) for _ in range(n)]
    by_key = sorted(range(n), key=keys.__getitem__)
    rows = []
    for rank, s in enumerate(by_key):
        targets = {}
        for reach, count in ((far, 3), (near, 1)):
            for _ in range(count):
                step = rng.randint(1, reach) * (far_side if reach == far else -far_side)
                t = rank + step
                if 0 <= t < n:
                    targets[by_key[t]] = targets.get(by_key[t], 0.0) + rng.random()
        if rng.random() < 0.1:
            targets[s] = targets.get(s, 0.0) + rng.random()  # a self-loop
        total = sum(targets.values())
        scale = fill * rng.uniform(0.5, 1.0) / total if total else 0.0
        rows.append((s, [(t, p * scale) for t, p in targets.items()]))
    rows.sort()
    return keys, [row for _, row in rows]


def dense(keys, rows, rhs, w):
    n = len(keys)
    a = np.eye(n)
    for s, row in enumerate(rows):
        for t, p in row:
            a[s, t] -= p
    return np.linalg.solve(a, np.array(rhs).reshape(n, w))


@pytest.mark.parametrize(
    "n, far, near, far_side, fill",
    [
        (300, 60, 3, 1, 0.95),  # gains far up, live rounding a little down
        (300, 60, 3, -1, 0.95),  # the mirror image: the other orientation
        (200, 40, 40, 1, 0.9),  # far both ways: fill everywhere
        (400, 100, 1, 1, 0.999),  # nearly closed: long sessions
        (150, 10, 1, 1, 0.0),  # nothing but absorption
    ],
)
@pytest.mark.parametrize("seed", range(3))
def test_matches_dense_solve(n, far, near, far_side, fill, seed):
    rng = random.Random(seed * 1000 + n)
    keys, rows = random_chain(rng, n, far, near, far_side, fill)
    w = 3
    rhs = [rng.uniform(-5, 5) for _ in range(n * w)]
    want = dense(keys, rows, rhs, w)
    for start in (0, n // 2, n - 1):
        got = st.solve_chain(keys, rows, rhs, w, start)
        assert got == pytest.approx(list(want[start]), rel=1e-9, abs=1e-9)


def test_a_chain_that_never_ends_is_refused():
    # Two states that pass the session back and forth for ever.
    with pytest.raises(ValueError, match="never end"):
        st.solve_chain([1.0, 2.0, 3.0], [[(1, 1.0)], [(0, 1.0)], []], [0.0] * 3, 1, 2)


def test_one_state():
    assert st.solve_chain([5.0], [[(0, 0.5)]], [1.0, 2.0], 2, 0) == pytest.approx([2.0, 4.0])
