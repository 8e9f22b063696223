"""The native pieces of the fast path against the interpreter: the Mersenne
Twister and its integer draws against random.Random, and the native
round(x, 2) against the builtin round, bit for bit."""

import math
import random
import struct

import pytest

import _quadshift_selftest as st
import model

SQUARES = [(1, 2), (7, 8), (13, 14), (19, 20), (25, 26), (31, 32)]

# The block refills this processor runs; the fast path takes the first.
KERNELS = st.kernels()
# Acceptance thresholds of the masks: _randbelow of 1, 2, 4; of 3, 6; of 5; of 37.
THRESHOLDS = [0x80000000, 0xC0000000, 0xA0000000, 0x94000000]
WORDS, AHEAD = 624, 64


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
        elif name == "spin":
            out.append(gen.randint(0, 36))
        else:
            elements = [gen.choice(t) for t in SQUARES]
            out.append((elements, gen.sample(elements, len(elements))))
    return out, c_state(gen)


def mixed_ops(seed, count):
    rnd = random.Random(seed)
    kinds = [("bits", lambda: rnd.randint(1, 32)),
             ("below", lambda: rnd.choice([1, 2, 3, 4, 5, 6, 37, 1000, 2**31 - 1, 2**31, 2**32 - 1])),
             ("spin", lambda: 0),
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


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize(
    "ops",
    [[("draw", 0)], [("spin", 0)], [("draw", 0), ("spin", 0)] * 3,
     # As the sessions go: each draw and spin reads on from where the last
     # one stopped, past the block's end into the next block's first words.
     [("draw", 1), ("spin", 1)] * 4, [("draw", 1), ("draw", 1), ("spin", 1), ("draw", 1)] * 3],
    ids=repr,
)
def test_draws_from_every_index_of_a_block(ops, kernel):
    # The masked draws read ahead across the block's end into the words of
    # the next block kept ready: start at each index, up to the used-up 624.
    gen = random.Random(17)
    state = c_state(gen)
    for index in range(625):
        start = state[:624] + (index,)
        assert st.draws(start, ops, kernel) == replay(start, ops), index


def reference_block(state, steps):
    """From random.Random itself: the state after steps refills, its tempered
    words and the next block's first ones, and the acceptance masks."""
    gen = random.Random()
    gen.setstate((3, state[:624] + (624,), None))
    for _ in range(steps):
        gen.getrandbits(32 * WORDS)
    after = c_state(gen)
    gen.setstate((3, after[:624] + (0,), None))
    words = [gen.getrandbits(32) for _ in range(WORDS + AHEAD)]
    masks = b"".join(sum(1 << i for i, w in enumerate(words) if w < t).to_bytes((WORDS + AHEAD) // 8 + 8, "little")
                     for t in THRESHOLDS)
    return after, tuple(words), masks


def tempered(y):
    y ^= y >> 11
    y ^= (y << 7) & 0x9D2C5680
    y ^= (y << 15) & 0xEFC60000
    return (y ^ (y >> 18)) & 0xFFFFFFFF


def untempered(y):
    """The state word that tempers to y."""
    y ^= y >> 18
    y ^= (y << 15) & 0xEFC60000
    x = y
    for _ in range(5):
        x = y ^ ((x << 7) & 0x9D2C5680)
    y = x
    for _ in range(3):
        x = y ^ (x >> 11)
    return x


def boundary_state():
    """A block whose tempered words, and the next block's first ones, are the
    thresholds and their neighbours, so that a mask comparing <= for < or
    one word off shows."""
    values = [v for t in THRESHOLDS for v in (t - 1, t, t + 1)]
    words = [untempered(values[i % len(values)]) for i in range(WORDS)]
    for i in range(AHEAD):
        # Word i of the next block: words[i + 397] ^ twist of words i, i + 1.
        y = (words[i] & 0x80000000) | (words[i + 1] & 0x7FFFFFFF)
        mixed = (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        words[i + 397] = untempered(values[(5 * i + 1) % len(values)]) ^ mixed
    assert all(tempered(untempered(v)) == v for v in values)
    return tuple(words) + (624,)


def block_states():
    """States from seeds, and extreme ones: words all 0 but one (the twist's
    far and near words), all ones, alternating bits, top bits all set, words
    at the thresholds."""
    yield "boundaries", boundary_state()
    yield "seed 0", c_state(random.Random(0))
    yield "seed 2**40", c_state(random.Random(2**40))
    yield "one bit", (0,) * 623 + (1, 624)
    yield "top bit", (0x80000000,) + (0,) * 623 + (624,)
    yield "ones", (0xFFFFFFFF,) * 624 + (624,)
    yield "alternating", tuple(0xAAAAAAAA if i % 2 else 0x55555555 for i in range(624)) + (624,)
    gen = random.Random(9)
    yield "random words", tuple(gen.getrandbits(32) for _ in range(624)) + (624,)


@pytest.mark.parametrize("name, state", list(block_states()), ids=lambda v: v if isinstance(v, str) else "")
def test_block_refills_agree(name, state):
    # Every refill this processor runs against the generator's own words, on
    # the same states, over several steps: state, words and masks.
    if name == "boundaries":
        words = reference_block(state, 0)[1]
        assert all(w in words for t in THRESHOLDS for w in (t - 1, t, t + 1))
        assert all(w in words[WORDS:] for t in THRESHOLDS for w in (t - 1, t))
    for steps in (0, 1, 2, 7):
        want = reference_block(state, steps)
        for kernel in KERNELS:
            assert st.block(state, kernel, steps) == want, (kernel, steps)


def test_portable_refill_is_always_there():
    assert KERNELS[-1] == "portable"
    assert len(set(KERNELS)) == len(KERNELS)
    assert set(KERNELS) <= {"avx512", "avx2", "portable"}


@pytest.mark.parametrize("kernel", KERNELS)
def test_mixed_draws_by_every_refill(kernel):
    gen = random.Random(23)
    state = c_state(gen)
    ops = mixed_ops(23, 5000)
    assert st.draws(state, ops, kernel) == replay(state, ops)


@pytest.mark.parametrize("args", [(0.1, 100, 10, 50), (1, 100, 10, 100), (0.05, 500, 50, 250), (2, 55.555, 7.777, 33.333)],
                         ids=repr)
def test_sessions_by_every_refill_agree(args):
    # Many sessions in a row, as an estimate plays them: the same verdicts and
    # the same generator state after, whichever refill made the words.
    state = c_state(random.Random(31))
    runs = {kernel: st.sessions(state, *args, 300, kernel) for kernel in KERNELS}
    yes, _, after = runs["portable"]
    assert 0 < yes < 300
    assert after != state
    for kernel, (k_yes, _, k_after) in runs.items():
        assert (k_yes, k_after) == (yes, after), kernel


def test_long_rejection_runs_in_the_masked_draws():
    # Words that _randbelow(1) and randint(0, 36) reject (top bit set) in a
    # run longer than the draws' look-ahead: the state words are chosen so
    # that the tempered words of the block all have their top bit set.
    gen = random.Random(5)
    words = []
    while len(words) < 624:
        w = gen.getrandbits(32)
        if tempered(w) >> 31:
            words.append(w)
    for index in (0, 300, 560, 620):
        start = tuple(words) + (index,)
        for ops in ([("draw", 0)], [("spin", 0)], [("below", 1)]):
            assert st.draws(start, ops) == replay(start, ops), (index, ops)


def test_ladder_draw_matches_choice_and_sample():
    gen = random.Random(21)
    state = c_state(gen)
    ops = [("draw", 0)] * 500
    native, after = st.draws(state, ops)
    assert (native, after) == replay(state, ops)
    orders = {tuple(p) for _, p in native}
    assert len(orders) > 400  # the draws really vary
    assert all(sorted(p) == sorted(e) for e, p in native)


def exact(x):
    """A value with its type, floats by their bits (so 0.0 differs from -0.0)."""
    return (type(x), struct.pack("<d", x) if isinstance(x, float) else x)


def model_session(state, args):
    """The pure-Python model's session from the same C state: the trace as the
    native session gives it (without the spin's result), verdict and state."""
    saved = random.getstate()
    random.setstate((3, state, None))
    try:
        trace = []
        verdict = model.simulator(*args, trace=trace)
        after = c_state(random)
    finally:
        random.setstate(saved)
    return [(lv, sub, bet, diff, bal, cp) for lv, sub, bet, diff, _, bal, cp in trace], verdict, after


# Settings whose sums of cents take each native branch: float and int base
# units, credits that are whole cents (0.1, 2.5) and that are not (0.125,
# 0.3, 0.005), int balances turning float at the first recovery bet, bools,
# negative units, zero balances of either sign.
SESSIONS = [
    (0.1, 100, 10, 50),
    (0.125, 50, 5, 20),
    (0.3, 30, 3, 30),
    (0.005, 5, 1, 4),
    (2.5, 100, 25, 100),
    (1, 100, 10, 100),
    (1, 100.5, 10.25, 49.999),
    (2, 55.555, 7.777, 33.333),
    (True, 20, 5, 10),
    (-1, 100, 10, 50),
    (-0.5, 20, 3, 5),
    (-0.125, 10, 2, 8),
    (0.5, 1, 10, 2),
    (0.5, 0.0, 1, 10),
    (0.5, -0.0, 1, 10),
    (0.25, -0.0, 0.5, 3),
    (0.002, 1, 0.5, 1),
    (-0.002, 1, 0.5, 1),
    # A zero first stake on a balance of -0.0: the balance stays -0.0.
    (0.002, -0.0, 0.5, 1),
]


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("args", SESSIONS, ids=repr)
def test_native_session_spin_by_spin(args, kernel):
    for seed in range(40):
        state = c_state(random.Random(seed))
        native = st.session(state, *args, kernel)
        trace, verdict, after = model_session(state, args)
        assert native is not None
        assert [tuple(map(exact, t)) for t in native[0]] == [tuple(map(exact, t)) for t in trace], seed
        assert (native[1], native[2]) == (verdict, after), seed
