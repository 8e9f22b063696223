"""The native path of the analysis functions against the generic path.

Each case runs a function twice from the same seed: once as the module is
loaded (native wherever its guards hold) and once with a `random.Random`
subclass instance bound as `Quadshift.random`, which draws the same stream
but fails the guard, so the generic path runs. Both must give the same
result (value and type) or the same exception, and leave their generator in
the same state.
"""

import random
import signal
import sys
import threading

import pytest

import Quadshift
import model
from differential import sides
from rebindings import Counting


@pytest.fixture(params=["tuples", "layout"])
def state_transfer(request, qs):
    """How the native path moves the generator state: through getstate and
    setstate (where the load could not confirm the generator's layout), or
    straight through the confirmed layout, which allocates nothing."""
    st = pytest.importorskip("_quadshift_selftest")
    st.state_by_tuples(qs, request.param == "tuples")
    yield request.param
    st.state_by_tuples(qs, False)


# Short sessions, so that the generic estimates stay cheap: ints, floats,
# mixtures, bool, negative base unit, amounts with more than two decimals.
PERCENTAGE_SETS = [
    ((2.5, 100, 10, 20, "u", True), 77),
    ((1, 100, 10, 50, "u", True), 3),
    ((5, 100, 10, 20, None, 1), 11),
    ((2, 55.555, 7.777, 33.333, "u", True), 12),
    ((True, 20, 5, 10, "u", True), 13),
    ((-1, 100, 10, 50, "u", True), 14),
    ((1.0, 100.5, 10.25, 49.999, "u", True), 15),
]


@pytest.mark.parametrize("args, seed", PERCENTAGE_SETS, ids=repr)
def test_percentage_native_equals_generic(qs, args, seed, state_transfer):
    runs = sides(seed, lambda: qs.Quadshift_Percentage(*args), generic=qs)
    assert runs["native"] == runs["generic"]
    assert runs["native"][0][1][0] == "float"


def test_percentage_native_equals_model(qs):
    args = (2.5, 100, 10, 20, "u", True)
    runs = sides(77, lambda: qs.Quadshift_Percentage(*args), model=lambda: model.percentage(*args))
    assert runs["native"] == runs["model"]


class Host:
    def __init__(self, base_units):
        self.base_units = base_units

    def get_base_units(self, *args):
        return self.base_units() if callable(self.base_units) else self.base_units


@pytest.mark.parametrize(
    "base_units, amounts",
    [
        ([5, 2.5, 0.0001, 1000], (100, 10, 20)),
        ((2, 5, 5.0, True, 3), (50, 5, 20)),
        ([10, 2.5], (100.0, 10.5, 20.25)),
    ],
    ids=repr,
)
def test_search_native_equals_generic(qs, base_units, amounts):
    qs.Tablehand = Host(base_units)
    args = ("c", "t", "u", *amounts, "user")
    runs = sides(21, lambda: qs.Quadshift_Optimal_Base_Unit(*args), generic=qs)
    assert runs["native"] == runs["generic"]
    random.seed(21)
    chosen = qs.Quadshift_Optimal_Base_Unit(*args)[0]
    assert any(chosen is b for b in base_units)


class DrawingFloat(float):
    """A candidate whose comparison draws from the shared generator."""

    def __le__(self, other):
        random.random()
        return float(self) <= other


def drawing_candidates():
    # Interpreter code drawing from the generator between the estimates: the
    # native path must have written its state back before each step.
    for b in (5, 2.5, 4):
        random.random()
        yield b


@pytest.mark.parametrize(
    "base_units",
    [drawing_candidates, [5, DrawingFloat(2.5), 4], [5, DrawingFloat(2.5), DrawingFloat(1e-5)]],
    ids=["generator", "drawing-compare", "drawing-ineligible"],
)
def test_search_writes_state_back_before_interpreter_code(qs, base_units):
    # The candidates draw from the shared generator itself, which a subclass
    # instance bound as Quadshift.random would not see: compare with the model.
    qs.Tablehand = Host(base_units)
    args = ("c", "t", "u", 100, 10, 20, "user")

    class Ns:
        Tablehand = qs.Tablehand
        Quadshift_Percentage = staticmethod(model.percentage)

    runs = sides(5, lambda: qs.Quadshift_Optimal_Base_Unit(*args), model=lambda: model.optimal_base_unit(*args, ns=Ns))
    assert runs["native"] == runs["model"]


def test_progress_line_drawing_from_generator(qs, monkeypatch):
    # print runs before the state is read, so its draws come first.
    class Out:
        def write(self, text):
            random.random()
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Out())
    args = (2.5, 100, 10, 20, "u", False)
    runs = sides(8, lambda: qs.Quadshift_Percentage(*args), model=lambda: model.percentage(*args))
    assert runs["native"] == runs["model"]


def timer_signals(handler, interval):
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    return old


def stop_timer(old):
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    signal.signal(signal.SIGALRM, old)


needs_alarm = pytest.mark.skipif(
    not hasattr(signal, "setitimer") or threading.current_thread() is not threading.main_thread(),
    reason="needs interval timers on the main thread",
)


@needs_alarm
@pytest.mark.parametrize("act", ["nothing", "rebind-winning-results"])
def test_signal_handlers_run_and_change_nothing(qs, act, state_transfer):
    # Handlers that return normally run in the middle of the native passes;
    # one that rebinds a guarded name mid-session sends the rest of the work
    # down the generic path. Either way the outcome is that of a quiet run.
    args = (0.1, 100, 10, 50, "u", True)
    random.seed(40)
    expected = qs.Quadshift_Percentage(*args)
    expected_state = random.getstate()
    fired = []
    spy = Counting(qs.winning_results)

    def handler(signum, frame):
        fired.append(signum)
        if act != "nothing":
            qs.winning_results = spy

    old = timer_signals(handler, 0.002)
    try:
        random.seed(40)
        got = qs.Quadshift_Percentage(*args)
    finally:
        stop_timer(old)
    assert fired
    assert got == expected
    assert random.getstate() == expected_state
    if act != "nothing":
        assert spy.calls > 0


@needs_alarm
def test_interrupt_leaves_generator_after_the_draws_made(qs, state_transfer):
    class Stop(Exception):
        pass

    def handler(signum, frame):
        # One interruption only: a second alarm could land in the test's own
        # code after the call has already been stopped.
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        raise Stop

    random.seed(50)
    start = random.getstate()
    old = timer_signals(handler, 0.005)
    try:
        with pytest.raises(Stop):
            qs.Quadshift_Percentage(0.05, 1000, 500, 900, "u", True)
    finally:
        stop_timer(old)
    after = random.getstate()
    assert after != start
    # The state lies on the seed's own stream: some whole number of 624-word
    # blocks on (getrandbits(19968) takes exactly one block), same words.
    probe = random.Random(50)
    for _ in range(100_000):
        if probe.getstate()[1][:624] == after[1][:624]:
            break
        probe.getrandbits(19968)
    else:
        pytest.fail("the interrupted state is not on the seed's stream")
    assert 0 <= after[1][624] <= 624


def test_failed_allocation_leaves_generator_after_the_draws_made(qs, state_transfer):
    # One allocation fails, at each position in turn: while the state is read
    # (nothing drawn yet), while it is written back, or nowhere at all.
    testcapi = pytest.importorskip("_testcapi")
    args = (1, 100, 10, 50)
    random.seed(9)
    start = random.getstate()
    expected = model.simulator(*args)
    after = random.getstate()
    seen = set()
    for k in range(5000):
        random.seed(9)
        testcapi.set_nomemory(k, k + 1)
        try:
            got = qs.Quadshift_Simulator(*args)
        except MemoryError:
            got = MemoryError
        finally:
            testcapi.remove_mem_hooks()
        state = random.getstate()
        if got is MemoryError:
            assert state in (start, after), f"allocation {k}"
            seen.add(state == after)
        else:
            assert (got, state) == (expected, after)
            break
    else:
        pytest.fail("no allocation-free run")
    if state_transfer == "tuples":
        # Some failures came after the draws, at the write-back.
        assert True in seen
    else:
        # Writing the state back through its layout cannot fail.
        assert seen == {False}
