"""The native round(x, 1) of the exact odds and round(x, 2) of the fast path,
one template, against the built-in, bit for bit."""

import math
import struct

import pytest

st = pytest.importorskip("_quadshift_selftest")

NATIVE = {1: st.round1, 2: st.round2}
SWEEP = {1: st.round1_sweep, 2: st.round2_sweep}
# Largest magnitude each rounds natively: 10^digits * x stays below 2^51.
LIMIT = {1: 2.0**47, 2: 2.0**44}


def bits_of(x):
    return struct.pack("<d", x)


VALUES = {
    1: [0.0, -0.0, 0.05, -0.05, 0.15, 0.25, 0.35, 0.45, 0.75, -0.25, -0.75, 1.25, 2.675, 0.375, 0.125,
        0.04999999999999999, 0.05000000000000001, 0.25000000000000006, 0.24999999999999997, 1e-300, -1e-300,
        5e-324, 123456789.25, 123456789.75, 2.0**47, -(2.0**47), 2.0**47 - 0.25, 2.0**46 + 0.75, 0.1 + 0.2,
        99.95],
    2: [0.0, -0.0, 0.005, -0.005, 0.125, 0.375, 0.625, -0.125, 2.675, 1.005, 0.285, 1.115, 100.125,
        -100.375, 0.004999999999999999, 0.015, 1e-300, -1e-300, 5e-324, 123456789.125, 2.0**44,
        -(2.0**44), 2.0**44 - 0.125, 17592186044415.875, 0.1 + 0.2, 1.2000000000000002, 99.995],
}


@pytest.mark.parametrize("digits, x", [(d, x) for d, xs in VALUES.items() for x in xs])
def test_equals_builtin(digits, x):
    assert bits_of(NATIVE[digits](x)) == bits_of(round(x, digits))


@pytest.mark.parametrize(
    "digits, kind, start, count, seed",
    [
        # Every tie (x = odd / 4) below 2^18 in magnitude, both neighbours
        # of each and both signs: 3.1 million values.
        (1, "ties", 0, 2**19, 0),
        # Ties towards the end of the native range.
        (1, "ties", 2**47, 100_000, 0),
        (1, "ties", 2**48 - 100_000, 100_000, 0),
        # Values on and halfway between tenths, with neighbours.
        (1, "cents", 24, 200_000, 1),
        (1, "cents", 46, 200_000, 2),
        # Random magnitudes and random bit patterns.
        (1, "random", 0, 500_000, 3),
        (1, "bits", 0, 500_000, 4),
        # Every tie (x = odd / 8) with magnitude below 2^19, both
        # neighbours of each and both signs: 12.6 million values.
        (2, "ties", 0, 2**21, 0),
        # Ties far up, towards the end of the native range.
        (2, "ties", 2**45, 200_000, 0),
        (2, "ties", 2**46 - 200_000, 200_000, 0),
        # Values on and halfway between cents, with neighbours: 12 million.
        (2, "cents", 24, 500_000, 1),
        (2, "cents", 44, 500_000, 2),
        # Random magnitudes and random bit patterns.
        (2, "random", 0, 2_000_000, 3),
        (2, "bits", 0, 2_000_000, 4),
    ],
)
def test_sweeps(digits, kind, start, count, seed):
    checked, mismatched, first_bad = SWEEP[digits](kind, start, count, seed)
    assert checked > 0
    assert mismatched == 0, f"first mismatch at {first_bad!r}: builtin {round(first_bad, digits)!r}"


@pytest.mark.parametrize("digits", sorted(NATIVE))
@pytest.mark.parametrize("x", [math.inf, -math.inf, math.nan, 1.5, -1.5], ids=["inf", "-inf", "nan", "1.5 limit",
                                                                               "-1.5 limit"])
def test_refuses_values_beyond_its_range(digits, x):
    value = x * LIMIT[digits] if abs(x) == 1.5 else x
    with pytest.raises(ValueError):
        NATIVE[digits](value)


@pytest.mark.parametrize("digits", sorted(NATIVE))
def test_rounds_up_to_its_limit(digits):
    # The limit itself is inside the range; the next double above it is not.
    assert NATIVE[digits](LIMIT[digits]) == LIMIT[digits]
    with pytest.raises(ValueError):
        NATIVE[digits](math.nextafter(LIMIT[digits], math.inf))
