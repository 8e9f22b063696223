"""Quadshift_Percentage, mostly with a rebound simulator; module and model alike."""

import builtins
import random

import pytest

import Quadshift
import model

LINE = "Please wait while calculating the probability ...\n"


class Counting:
    """A simulator double: answers from a function of the pass number, logs the calls."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(len(self.calls))


@pytest.mark.parametrize(
    "answer, expected",
    [
        (lambda n: "yes", 100.0),
        (lambda n: "no", 0.0),
        (lambda n: "yes" if n == 1 else "no", 0.01),
        (lambda n: "yes" if n % 270 == 0 else None, 0.37),
        (lambda n: "yes" if n <= 5000 else "no", 50.0),
        (lambda n: "yes" if n <= 523 else "no", 5.23),
        (lambda n: ["Yes", "yes ", True, b"yes", None, "no"][n % 6], 0.0),
    ],
)
def test_counts_answers_equal_to_yes(qs, percentage, answer, expected):
    sim = Counting(answer)
    qs.Quadshift_Simulator = sim
    got = percentage(0.1, 100, 10, 50, "u", True)
    assert type(got) is float and got == expected
    assert len(sim.calls) == 10000
    assert all(c == ((0.1, 100, 10, 50), {}) for c in sim.calls)


def test_arguments_are_passed_on_unchanged(qs, percentage):
    marker = object()
    sim = Counting(lambda n: "no")
    qs.Quadshift_Simulator = sim
    percentage(marker, "ib", None, [], object(), True)
    args, kwargs = sim.calls[0]
    assert args[0] is marker and args[1:3] == ("ib", None) and args[3] == [] and kwargs == {}


def test_comparison_result_is_added_in_place(qs, percentage):
    # The count adds whatever == returns: here 2 per pass.
    class Weird:
        def __eq__(self, other):
            return 2

    qs.Quadshift_Simulator = lambda *a: Weird()
    assert percentage(1, 1, 1, 1, None, True) == 200.0


def test_simulator_is_looked_up_on_every_pass(qs, percentage):
    def first(*args):
        qs.Quadshift_Simulator = lambda *a: "no"
        return "yes"

    qs.Quadshift_Simulator = first
    assert percentage(1, 100, 10, 50, "u", True) == 0.01


def test_simulator_from_builtins_when_not_in_namespace(qs, percentage, monkeypatch):
    del qs.Quadshift_Simulator
    monkeypatch.setattr(builtins, "Quadshift_Simulator", lambda *a: "yes", raising=False)
    assert percentage(1, 100, 10, 50, "u", True) == 100.0


def test_missing_simulator_is_a_name_error(qs, percentage):
    del qs.Quadshift_Simulator
    with pytest.raises(NameError, match="^name 'Quadshift_Simulator' is not defined$"):
        percentage(1, 100, 10, 50, "u", True)


def test_raise_on_5000th_pass_propagates(qs, percentage, capsys):
    class Boom(Exception):
        pass

    def answer(n):
        if n == 5000:
            raise Boom("pass 5000")
        return "yes"

    sim = Counting(answer)
    qs.Quadshift_Simulator = sim
    with pytest.raises(Boom, match="pass 5000"):
        percentage(1, 100, 10, 50, "u", False)
    assert len(sim.calls) == 5000
    assert capsys.readouterr().out == LINE  # the line printed stays printed


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value

    def __repr__(self):
        # Test ids come from it, and parallel workers must all name a test alike.
        return f"Truthy({self.value!r})"


@pytest.mark.parametrize(
    "already_checked, printed",
    [(True, False), (1, False), ("x", False), (Truthy(True), False),
     (False, True), (None, True), (0, True), ("", True), (Truthy(False), True)],
    ids=repr,
)
def test_progress_line_once_before_first_simulation(qs, percentage, capsys, already_checked, printed):
    seen_before_first = []

    def sim(*args):
        if not seen_before_first:
            seen_before_first.append(capsys.readouterr().out)
        return "no"

    qs.Quadshift_Simulator = sim
    percentage(1, 100, 10, 50, None, already_checked)
    assert seen_before_first == [LINE if printed else ""]
    assert capsys.readouterr().out == ""


def test_failing_truth_test_stops_before_anything(qs, percentage, capsys):
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    sim = Counting(lambda n: "yes")
    qs.Quadshift_Simulator = sim
    with pytest.raises(RuntimeError, match="no truth"):
        percentage(1, 100, 10, 50, "u", Bad())
    assert sim.calls == [] and capsys.readouterr().out == ""


def test_failing_print_raises(qs, percentage, monkeypatch):
    # The module captures print on its first line; make sure it writes to a
    # stream that fails.
    class Broken:
        def write(self, text):
            raise OSError("stdout gone")

        def flush(self):
            pass

    qs.Quadshift_Simulator = Counting(lambda n: "no")
    monkeypatch.setattr("sys.stdout", Broken())
    with pytest.raises(OSError, match="stdout gone"):
        percentage(1, 100, 10, 50, "u", False)
    assert qs.Quadshift_Simulator.calls == []


class Real(float):
    """A float that only the generic path takes."""


@pytest.mark.parametrize("base_unit", [2.5, Real(2.5)])
def test_real_simulator_matches_model(qs, base_unit):
    # Large base unit, short sessions: a full estimate in well under a second,
    # compared with the model's own simulator from the same seed.
    args = (base_unit, 100, 10, 20, "u", True)
    random.seed(77)
    native = Quadshift.Quadshift_Percentage(*args)
    native_state = random.getstate()
    random.seed(77)
    ref = model.percentage(*args)
    assert native == ref and 0.0 < native < 100.0
    assert native_state == random.getstate()


def test_seeded_random_simulator_matches_model(qs):
    # A cheap simulator that draws from the shared generator: both give the
    # same count and leave the same state.
    qs.Quadshift_Simulator = lambda *a: "yes" if random.random() < 0.3 else "no"
    random.seed(9)
    native = qs.Quadshift_Percentage(1, 100, 10, 50, "u", True)
    state = random.getstate()
    random.seed(9)
    assert model.percentage(1, 100, 10, 50, "u", True, ns=qs) == native
    assert random.getstate() == state


def test_vanishing_base_unit_raises_on_the_first_pass(percentage):
    with pytest.raises(ValueError, match=r"^base unit 0\.0001 is too small: every stake rounds to 0$"):
        percentage(0.0001, 100, 10, 50, "u", True)
