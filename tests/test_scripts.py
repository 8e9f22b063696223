"""What the test scripts hand to pytest: the whole suite, or only the tests named."""

import subprocess
from pathlib import Path

import pytest

LIB = Path(__file__).resolve().parent.parent / "scripts" / "lib.sh"


def targets(*args):
    out = subprocess.run(
        ["bash", "-c", 'source "$0"; suite_targets "$@"; printf "%s\\n" "${targets[@]}"', str(LIB), *args],
        capture_output=True, text=True, check=True,
    ).stdout
    return out.split()


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), ["tests"]),
        (("-q", "-x"), ["tests"]),
        # An option's value is not a path.
        (("-k", "installer"), ["tests"]),
        (("tests/test_round.py",), []),
        (("-q", "./tests/test_live.py::test_missing_name_fails_at_its_first_use"), []),
        (("tests",), []),
        (("other/test_x.py",), ["tests"]),
        (("testsuite",), ["tests"]),
    ],
)
def test_named_tests_replace_the_suite(args, expected):
    assert targets(*args) == expected
