"""The native pieces of the fast path against the interpreter: the Mersenne
Twister and its integer draws against random.Random, and the native
round(x, 2) against the builtin round, bit for bit."""

import math
import random
import struct

import pytest

import _quadshift_selftest as st

SQUARES = [(1, 2), (7, 8), (13, 14), (19, 20), (25, 26), (31, 32)]


def c_state(gen):
    return gen.getstate()[1]


def replay(state, ops):
    """The ops run by random.Random itself from the same C state."""
    gen = random.Random()
    gen.setstate((3, state, None))
    out = []
    for name, arg in ops:
        if name == "bits":
            out.append(gen.getrandbits(arg))
        elif name == "below":
            out.append(gen._randbelow(arg))
        else:
            elements = [gen.choice(t) for t in SQUARES]
            out.append((elements, gen.sample(elements, len(elements))))
    return out, c_state(gen)


def mixed_ops(seed, count):
    rnd = random.Random(seed)
    kinds = [("bits", lambda: rnd.randint(1, 32)),
             ("below", lambda: rnd.choice([1, 2, 3, 4, 5, 6, 37, 1000, 2**31 - 1, 2**31, 2**32 - 1])),
             ("draw", lambda: 0)]
    ops = []
    for _ in range(count):
        name, arg = rnd.choice(kinds)
        ops.append((name, arg()))
    return ops


@pytest.mark.parametrize("advance", [0, 1, 623, 624, 625, 1247, 5000])
@pytest.mark.parametrize("seed", [0, 1, 2**32 + 5, "text seed"])
def test_draws_continue_the_stream(seed, advance):
    gen = random.Random(seed)
    for _ in range(advance):
        gen.getrandbits(32)
    state = c_state(gen)
    ops = mixed_ops(hash((str(seed), advance)) & 0xffff, 3000)
    assert st.draws(state, ops) == replay(state, ops)


def test_state_at_block_end_and_start():
    # index 624 (block used up: the next draw refills) and index 0.
    gen = random.Random(3)
    gen.getrandbits(19968)
    state = c_state(gen)
    assert state[624] == 624
    ops = [("bits", 32)] * 700
    assert st.draws(state, ops) == replay(state, ops)
    gen.getrandbits(32)
    gen.setstate((3, c_state(gen)[:624] + (0,), None))
    state = c_state(gen)
    assert st.draws(state, ops) == replay(state, ops)


def test_rejection_loops_consume_the_same_words():
    # _randbelow(1) takes getrandbits(1) until it is 0; _randbelow(4) uses 3
    # bits and rejects half; randint(0, 36) uses 6 bits and rejects 27/64.
    gen = random.Random(11)
    state = c_state(gen)
    for n in (1, 4, 37, 2**31 + 1):
        ops = [("below", n)] * 2000
        native, after = st.draws(state, ops)
        assert (native, after) == replay(state, ops)
        assert all(0 <= r < n for r in native)


def test_ladder_draw_matches_choice_and_sample():
    gen = random.Random(21)
    state = c_state(gen)
    ops = [("draw", 0)] * 500
    native, after = st.draws(state, ops)
    assert (native, after) == replay(state, ops)
    orders = {tuple(p) for _, p in native}
    assert len(orders) > 400  # the draws really vary
    assert all(sorted(p) == sorted(e) for e, p in native)


def bits_of(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize(
    "x",
    [0.0, -0.0, 0.005, -0.005, 0.125, 0.375, 0.625, -0.125, 2.675, 1.005, 0.285, 1.115, 100.125,
     -100.375, 0.004999999999999999, 0.015, 1e-300, -1e-300, 5e-324, 123456789.125, 2.0**44,
     -(2.0**44), 2.0**44 - 0.125, 17592186044415.875, 0.1 + 0.2, 1.2000000000000002, 99.995],
)
def test_round2_equals_builtin(x):
    assert bits_of(st.round2(x)) == bits_of(round(x, 2))


@pytest.mark.parametrize(
    "kind, start, count, seed",
    [
        # Every tie (x = odd / 8) with magnitude below 2^19, both
        # neighbours of each and both signs: 12.6 million values.
        ("ties", 0, 2**21, 0),
        # Ties far up, towards the end of the native range.
        ("ties", 2**45, 200_000, 0),
        ("ties", 2**46 - 200_000, 200_000, 0),
        # Values on and halfway between cents, with neighbours: 12 million.
        ("cents", 24, 500_000, 1),
        ("cents", 44, 500_000, 2),
        # Random magnitudes and random bit patterns.
        ("random", 0, 2_000_000, 3),
        ("bits", 0, 2_000_000, 4),
    ],
)
def test_round2_sweeps(kind, start, count, seed):
    checked, mismatched, first_bad = st.round2_sweep(kind, start, count, seed)
    assert checked > 0
    assert mismatched == 0, f"first mismatch at {first_bad!r}: builtin {round(first_bad, 2)!r}"


def test_round2_refuses_values_beyond_its_range():
    for x in (math.inf, math.nan, 2.0**44 * 1.5):
        with pytest.raises(ValueError):
            st.round2(x)
