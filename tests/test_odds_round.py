"""The native round(x, 1) of the live exact odds against the built-in, bit for bit."""

import math
import struct

import pytest

st = pytest.importorskip("_quadshift_selftest")


def bits_of(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize(
    "x",
    [0.0, -0.0, 0.05, -0.05, 0.15, 0.25, 0.35, 0.45, 0.75, -0.25, -0.75, 1.25, 2.675, 0.375, 0.125,
     0.04999999999999999, 0.05000000000000001, 0.25000000000000006, 0.24999999999999997, 1e-300, -1e-300,
     5e-324, 123456789.25, 123456789.75, 2.0**47, -(2.0**47), 2.0**47 - 0.25, 2.0**46 + 0.75, 0.1 + 0.2, 99.95],
)
def test_round1_equals_builtin(x):
    assert bits_of(st.round1(x)) == bits_of(round(x, 1))


@pytest.mark.parametrize(
    "kind, start, count, seed",
    [
        # Every tie (x = odd / 4) below 2^18 in magnitude, both neighbours
        # of each and both signs: 3.1 million values.
        ("ties", 0, 2**19, 0),
        # Ties towards the end of the native range.
        ("ties", 2**47, 100_000, 0),
        ("ties", 2**48 - 100_000, 100_000, 0),
        # Values on and halfway between tenths, with neighbours.
        ("cents", 24, 200_000, 1),
        ("cents", 46, 200_000, 2),
        # Random magnitudes and random bit patterns.
        ("random", 0, 500_000, 3),
        ("bits", 0, 500_000, 4),
    ],
)
def test_round1_sweeps(kind, start, count, seed):
    checked, mismatched, first_bad = st.round1_sweep(kind, start, count, seed)
    assert checked > 0
    assert mismatched == 0, f"first mismatch at {first_bad!r}: builtin {round(first_bad, 1)!r}"


def test_round1_refuses_values_beyond_its_range():
    for x in (math.inf, math.nan, 2.0**47 * 1.5):
        with pytest.raises(ValueError):
            st.round1(x)
