"""Quadshift_Strategy against scripted hosts, call for call with the reference model."""

import datetime
import math
import random
from decimal import Decimal
from fractions import Fraction

import pytest

import live_model
from host_answers import note_text
from host_doubles import LOSE, WIN, Host, HostFault, Pass, ScriptExhausted, results_for, spin_passes
from differential import outcome, typed
from model import too_small_message

ARGS = dict(
    casino="Northgate",
    table="European Roulette",
    currency="USD",
    base_unit=1,
    initial_balance=100,
    goal=10,
    max_loss=50,
    center=None,
    to_addr="player@example.com",
    version=2,
    liveStats=True,
)


def assert_same_log(native, model):
    for i, (a, b) in enumerate(zip(native, model)):
        assert typed(a) == typed(b), f"call {i}: module {a!r}, model {b!r}"
    assert len(native) == len(model), f"module made {len(native)} calls, model {len(model)}"


def play(qs, make_host, seed=0, rebind=None, dress=None, **overrides):
    """Plays one session with the module and with the model; both must agree.

    rebind, when given, changes the module's namespace and the model's alike
    once the host is bound. dress(host), when given, returns the names to bind
    over the host's in the namespace and the arguments to pass, for each
    side's host."""

    def dressed(host, ns):
        if rebind:
            rebind(ns)
        bindings, extra = dress(host) if dress else ({}, {})
        for name, value in bindings.items():
            setattr(ns, name, value)
        return {**ARGS, **overrides, **extra}

    random.seed(seed)
    native_host = make_host()
    native_host.bind(qs)
    args = dressed(native_host, qs)
    native = outcome(lambda: qs.Quadshift_Strategy(**args))
    native_state = random.getstate()

    random.seed(seed)
    model_host = make_host()
    ns = live_model.namespace(model_host)
    args = dressed(model_host, ns)
    model = outcome(lambda: live_model.quadshift_strategy(ns, *args.values()))
    assert native == model
    assert_same_log(native_host.log, model_host.log)
    assert native_state == random.getstate()
    return native_host, native


def record_of(host):
    (entry,) = host.log.of("Tablehand.save_data")
    return entry[1]


# --- whole sessions, many seeds --------------------------------------------

AMOUNTS = [
    pytest.param(dict(base_unit=1, initial_balance=100, goal=10, max_loss=50), id="ints"),
    pytest.param(dict(base_unit=0.5, initial_balance=100.0, goal=15, max_loss=60), id="mixed"),
    pytest.param(dict(base_unit=0.1, initial_balance=50.123, goal=5.555, max_loss=30.25), id="floats"),
    pytest.param(dict(base_unit=2, initial_balance=500, goal=40.0, max_loss=300), id="int-unit-float-goal"),
    pytest.param(dict(base_unit=0.125, initial_balance=80, goal=6, max_loss=70), id="sub-cent-unit"),
]


@pytest.mark.parametrize("live_stats", [True, False])
@pytest.mark.parametrize("amounts", AMOUNTS)
@pytest.mark.parametrize("seed", range(10))
def test_sessions_match_model(qs, seed, amounts, live_stats):
    results = results_for(seed)
    host, native = play(
        qs,
        lambda: Host(spin_passes(results, random.Random(seed), idle=2)),
        seed=seed,
        liveStats=live_stats,
        **amounts,
    )
    assert native == ("returned", typed(None))
    assert record_of(host)[7] in ("Won", "Lost", "Tied", "Table Limit")
    # The table closes betting a pass or more after each bet: the session
    # still reads the result of its last stake before it closes.
    names = host.log.names()
    last = {name: len(names) - 1 - names[::-1].index(name) for name in names}
    assert last.get("Tablehand.find_best_combination", -1) < last["Tablehand.result_check"] < last["Tablehand.save_data"]


RECOVERY_PLANS = [
    pytest.param(lambda amount: "Old way", id="old-way"),
    pytest.param(lambda amount: ([1, 0], [0, 3]), id="plan"),
    pytest.param(lambda amount: ((0.5, 0.1, 0), [2, 0, 1]), id="plan-zero-chip"),
]


@pytest.mark.parametrize("plan", RECOVERY_PLANS)
@pytest.mark.parametrize("casino", ["Stake_us", "Northgate"])
@pytest.mark.parametrize(
    "base_unit, lost_recoveries, level6",
    [
        (1, 0, LOSE),
        (1, 3, LOSE),
        (1, 1, WIN),
        (0.125, 0, WIN),  # difference_bet 0.375, rounded to 0.4
        (0.05, 2, WIN),  # 0.15 rounds down to 0.1
        (0.01, 1, WIN),  # difference_bet 0.03 stays unrounded
        (0.1, 4, LOSE),
    ],
)
def test_recovery_sessions_match_model(qs, plan, casino, base_unit, lost_recoveries, level6):
    script = [LOSE] * 4 + [level6] + [LOSE] * lost_recoveries + [WIN] + results_for(7, 500)
    host, native = play(
        qs,
        lambda: Host(spin_passes(script), plan=plan, limits=(500, 1000, 1500, 5000, 3000)),
        casino=casino,
        base_unit=base_unit,
        initial_balance=5000,
        goal=5,
        max_loss=4900,
    )
    assert native == ("returned", typed(None))
    per_spin = 1 if plan(1) == "Old way" else 2
    stakes = [e[5] for e in host.log.of("Tablehand.optimize_bet_placement")][::per_spin]
    # Each lost recovery spin stakes more, sized from the larger deficit.
    first = stakes[: 1 + lost_recoveries]
    assert len(first) == 1 + lost_recoveries and first == sorted(set(first))


def _spins(*results):
    return spin_passes(results)


SCRIPTED = {
    "goal-zero": (dict(goal=0), _spins(5)),
    "goal-negative": (dict(goal=-3.5), _spins(5)),
    "goal-rounds-to-zero": (dict(goal=0.004), _spins(5)),
    "max-loss-below-first-stake": (dict(max_loss=1.99), _spins(5)),
    "table-limit-at-level-4": (dict(), _spins(LOSE, LOSE, LOSE)),
    "loss-limit-before-table-limit": (dict(max_loss=12), _spins(LOSE, LOSE, LOSE)),
    "unit-above-corner-limit": (dict(base_unit=2), _spins(5)),
    "two-windows-without-result": (dict(), [Pass(True), Pass(True)] + _spins(*results_for(1, 300))),
    "result-before-any-bet": (dict(), [Pass(False, True, True, 14)] + _spins(*results_for(2, 300))),
    "closed-without-reopening": (dict(), [Pass(True), Pass(False, True, False), Pass(False, True, True, 3)] * 40),
    "recovery-result-before-recovery-stake": (
        dict(initial_balance=1000, max_loss=900),
        [Pass(True)] + [Pass(False, True, True, LOSE)] * 5 + [Pass(False, True, True, WIN)] + _spins(WIN, WIN, WIN),
    ),
    "level-6-won-then-recovery-won": (dict(goal=3), _spins(LOSE, LOSE, LOSE, LOSE, WIN, WIN)),
    "bool-and-odd-numbers": (dict(base_unit=True, initial_balance=100.005, goal=7), _spins(*results_for(3, 300))),
}


@pytest.mark.parametrize("live_stats", [True, False])
@pytest.mark.parametrize("name", SCRIPTED)
def test_scripted_sessions_match_model(qs, name, live_stats):
    overrides, passes = SCRIPTED[name]
    limits = (500, 250, 150, 1, 50) if "table-limit" in name or "corner" in name else (500, 250, 150, 100, 50)
    play(qs, lambda: Host(passes, limits=limits), liveStats=live_stats, **overrides)


# --- edge cases with their expected values -------------------------------------

@pytest.mark.parametrize(
    "overrides, passes, limits, outcome_, spins",
    [
        (dict(goal=0), _spins(5), 100, "Won", [0]),
        (dict(max_loss=1.99), _spins(5), 100, "Tied", [0]),
        (dict(base_unit=2), _spins(5), 1, "Tied", [0, 0]),  # drawn, recorded, refused before any click
        (dict(), _spins(LOSE, LOSE, LOSE), 1, "Table Limit", [0, 1, 2, 2]),
        (dict(max_loss=12), _spins(LOSE, LOSE, LOSE), 1, "Lost", [0, 1, 2, 2]),
        (dict(goal=7), _spins(WIN), 100, "Won", [0, 1]),  # 100 - 2 + 9 is exactly the goal
        (dict(goal=8, max_loss=4), _spins(LOSE, LOSE), 100, "Lost", [0, 1, 1]),
        # 95 - 3 is below 100 - 5 with the level-3 stake still on the table:
        # its result is read first, and a win plays on.
        (dict(max_loss=5), _spins(LOSE, LOSE), 100, "Lost", [0, 1, 2]),
        (dict(max_loss=5), _spins(LOSE, WIN, WIN), 100, "Won", [0, 1, 2, 3]),
    ],
)
def test_outcome_conditions(qs, overrides, passes, limits, outcome_, spins):
    host, _ = play(qs, lambda: Host(passes, limits=(500, 250, 150, limits, 50)), **overrides)
    record = record_of(host)
    assert record[7] == outcome_
    (mail,) = host.log.of("Tablehand.send_email")
    assert mail[4] == outcome_
    last_update = host.log.of("live_graph.update_graph")[-1]
    assert last_update[2] == spins


def test_loss_limit_stop_is_lost_unless_the_balance_is_back_at_start(qs):
    # 100 - 2 = 98; the level-3 stake would leave 95, below 100 - 4.
    host, _ = play(qs, lambda: Host(_spins(LOSE, 5)), goal=50, max_loss=4)
    assert record_of(host)[6:8] == [98, "Lost"]
    host, _ = play(qs, lambda: Host(_spins(5)), goal=50, max_loss=1.5)
    assert record_of(host)[6:8] == [100, "Tied"]


def test_start_gate_mutes_once_and_speaks_twice(qs):
    host, _ = play(qs, lambda: Host(_spins(WIN), light=3), goal=5)
    names = host.log.names()
    gate = names[names.index("Tablehand.is_light") : names.index("Live_Graph.LiveGraph")]
    assert gate == [
        "Tablehand.is_light",
        "Tablehand.mute",
        "Tablehand.speak_message",
        "time.sleep",
        "Tablehand.speak_message",
        "Tablehand.is_light",
        "Tablehand.is_light",
        "Tablehand.is_light",
    ]
    assert host.log.of("time.sleep")[0] == ("time.sleep", 7)
    assert names[:2] == ["time.time", "Tablehand.max_bets"]


@pytest.mark.parametrize(
    "times, seconds", [((1000.0, 1059.9), 59), ((1000.0, 1000.0), 0), ((5.5, 3605.25), 3599)]
)
def test_duration_is_truncated_seconds(qs, times, seconds):
    host, _ = play(qs, lambda: Host(_spins(5), clock_times=times), goal=0)
    assert host.log.of("Tablehand.format_time") == [("Tablehand.format_time", seconds)]
    assert record_of(host)[8] == f"{seconds} s"


# Looked up by name at each use, first in the namespace: the duration's int
# and the draw's len(random_elements).
@pytest.mark.parametrize("name, replacement", [
    ("int", lambda seconds: -7),
    ("int", float),
    ("len", lambda seq: 5),
])
def test_int_and_len_are_looked_up_by_name(qs, name, replacement):
    def make():
        return Host(spin_passes(results_for(4), random.Random(4), idle=1), clock_times=(10.0, 75.5))

    random.seed(4)
    native_host = make()
    native_host.bind(qs)
    setattr(qs, name, replacement)
    native = outcome(lambda: qs.Quadshift_Strategy(**ARGS))
    native_state = random.getstate()
    random.seed(4)
    model_host = make()
    ns = live_model.namespace(model_host)
    setattr(ns, name, replacement)
    assert native == outcome(lambda: live_model.quadshift_strategy(ns, *ARGS.values()))
    assert_same_log(native_host.log, model_host.log)
    assert native_state == random.getstate()
    if name == "int":
        assert native_host.log.of("Tablehand.format_time") == [("Tablehand.format_time", replacement(65.5))]


@pytest.mark.parametrize("name", ["time", "Tablehand", "Live_Graph", "random", "winning_results",
                                  "nearest_multiple_of_4", "datetime"])
def test_missing_name_fails_at_its_first_use(qs, name):
    # The session reaches every name: graph, draw, results, a recovery stake, the close.
    host, native = play(qs, lambda: Host(_spins(*[LOSE] * 6, WIN)), rebind=lambda ns: delattr(ns, name),
                        initial_balance=1000, goal=1, max_loss=900)
    assert native == ("raised", "NameError", f"name '{name}' is not defined")


# --- evaluation order: look-ups before the arguments they are called with -------

class Fetching:
    """Stands for a host module, the generator or a graph window: every
    attribute taken from it is logged, so the log shows whether an operation
    was fetched before or after its arguments were formed. wrap maps an
    operation to a function applied to its results."""

    def __init__(self, log, name, inner, wrap=None):
        self._log, self._name, self._inner, self._wrap = log, name, inner, wrap or {}

    def __getattr__(self, attr):
        self._log.add(f"fetch {self._name}.{attr}")
        target = getattr(self._inner, attr)
        if attr not in self._wrap:
            return target
        return lambda *args: self._wrap[attr](target(*args))


class Reads(list):
    """A list whose item reads are logged."""

    def __init__(self, log, name, items):
        super().__init__(items)
        self._log, self._name = log, name

    def __getitem__(self, index):
        self._log.add(f"{self._name}[]", index)
        return super().__getitem__(index)


class Traced(float):
    """A money value whose roundings are logged; its arithmetic stays Traced."""

    def __new__(cls, value, log):
        self = super().__new__(cls, value)
        self.log = log
        return self

    def __round__(self, ndigits=None):
        self.log.add("round", float(self), ndigits)
        value = float.__round__(self, ndigits)
        return value if ndigits is None else Traced(value, self.log)


def _traced_operator(name):
    def operator(self, other):
        value = getattr(float, name)(self, other)
        return Traced(value, self.log) if isinstance(value, float) else value

    return operator


for _name in ("add", "radd", "sub", "rsub", "mul", "rmul", "truediv", "rtruediv"):
    setattr(Traced, f"__{_name}__", _traced_operator(f"__{_name}__"))


def logged(log, name, fn):
    def call(*args):
        log.add(name, *args)
        return fn(*args)

    return call


def int_fails(log):
    def call(value):
        log.add("int", value)
        raise HostFault("int failed")

    return call


def plan_reads(log):
    """The host's plan as two logged sequences; "Old way" passes as it is."""
    names = ("bets", "doubles")
    return lambda plan: plan if isinstance(plan, str) else tuple(Reads(log, n, p) for n, p in zip(names, plan))


def traced(make_int=lambda log: logged(log, "int", int)):
    """Everything the session looks up, reads or rounds, logged in the host's log."""

    def dress(host):
        log = host.log
        windows = {"LiveGraph": lambda window: Fetching(log, "live_graph", window)}
        bindings = dict(
            Tablehand=Fetching(log, "Tablehand", host.Tablehand, {"optimize_bet_placement": plan_reads(log)}),
            Live_Graph=Fetching(log, "Live_Graph", host.Live_Graph, windows),
            time=Fetching(log, "time", host.time),
            datetime=Fetching(log, "datetime", host.datetime),
            random=Fetching(log, "random", host.random, {"sample": lambda drawn: Reads(log, "permuted_squares", drawn)}),
            int=make_int(log),
            len=logged(log, "len", len),
        )
        return bindings, dict(base_unit=Traced(0.125, log), initial_balance=Traced(5000, log))

    return dress


# Levels 2 to 6, a won level 6, lost and won recoveries, then play on to the goal.
ORDER_SCRIPT = [LOSE] * 4 + [WIN] + [LOSE] * 2 + [WIN] + results_for(11, 400)


@pytest.mark.parametrize("plan", RECOVERY_PLANS)
@pytest.mark.parametrize("casino", ["Stake_us", "Northgate"])
def test_operations_are_fetched_before_their_arguments_are_formed(qs, plan, casino):
    # Tablehand.click_on_square(casino, table, permuted_squares[0]) fetches the
    # operation, then reads the square; likewise every rounding, conversion
    # and item read that forms an argument comes after the fetch.
    host, native = play(
        qs,
        lambda: Host(spin_passes(ORDER_SCRIPT), plan=plan, limits=(500, 1000, 1500, 5000, 3000)),
        dress=traced(),
        casino=casino,
        goal=2,
        max_loss=4900,
    )
    assert native == ("returned", typed(None))
    names = host.log.names()
    assert {"round", "len", "permuted_squares[]", "fetch live_graph.update_graph"} <= set(names)
    assert {"bets[]", "doubles[]"} & set(names) == (set() if plan(1) == "Old way" else {"bets[]", "doubles[]"})
    close = len(names) - 1 - names[::-1].index("time.time")
    assert names[close + 1 : close + 5] == [
        "fetch Tablehand.format_time", "int", "Tablehand.format_time", "fetch datetime.now"
    ]


@pytest.mark.parametrize("live_stats", [True, False])
def test_close_fetches_format_time_before_converting_the_duration(qs, live_stats):
    host, native = play(qs, lambda: Host(_spins(5)), dress=traced(int_fails), goal=0, liveStats=live_stats)
    assert native == ("raised", "HostFault", "int failed")
    assert host.log.names()[-3:] == ["time.time", "fetch Tablehand.format_time", "int"]


@pytest.mark.parametrize(
    "moment, text",
    [(datetime.datetime(2025, 3, 5, 23, 59), "05/03/2025"), (datetime.datetime(1999, 12, 31), "31/12/1999")],
)
def test_record_date_is_day_month_year(qs, moment, text):
    host, _ = play(qs, lambda: Host(_spins(5), moment=moment), goal=0)
    assert record_of(host)[0] == text


def test_record_and_mail_items(qs, monkeypatch):
    monkeypatch.delenv("QUADSHIFT_FROM_ADDR", raising=False)
    host, _ = play(qs, lambda: Host(_spins(WIN)), initial_balance=100.004, goal=6.996, max_loss=50.0)
    assert typed(record_of(host)) == typed(["05/03/2025", "Northgate", "Quadshift", 1, 100.0, 7.0, 107.0, "Won", "0 s"])
    (mail,) = host.log.of("Tablehand.send_email")
    assert typed(list(mail[1:])) == typed(
        ["Northgate", "European Roulette", "player@example.com", "Won", "USD", 1, 100.0, 107.0, 7.0, "0 s",
         "Quadshift", {"from_addr": "quadshift@localhost"}]
    )


def test_sender_address_from_environment(qs, monkeypatch):
    monkeypatch.setenv("QUADSHIFT_FROM_ADDR", "tables@example.org")
    host, _ = play(qs, lambda: Host(_spins(5)), goal=0)
    assert host.log.of("Tablehand.send_email")[0][-1] == {"from_addr": "tables@example.org"}
    monkeypatch.setenv("QUADSHIFT_FROM_ADDR", "")
    host, _ = play(qs, lambda: Host(_spins(5)), goal=0)
    assert host.log.of("Tablehand.send_email")[0][-1] == {"from_addr": "quadshift@localhost"}


def test_graph_gets_growing_lists_and_runs_last(qs):
    host, _ = play(qs, lambda: Host(_spins(LOSE, LOSE, WIN)), goal=3)
    updates = host.log.of("live_graph.update_graph")
    assert typed(updates[0]) == typed(("live_graph.update_graph", "Quadshift", [0], [100], 0))
    assert [u[4] for u in updates[1:]] == [2, 3, 8, 0]  # stakes of the passes, then 0 at the close
    assert typed(updates[-1][4]) == typed(0)
    assert updates[-1][2:4] == ([0, 1, 2, 3], [100, 98, 95, 105])
    lists = host.Live_Graph.update_lists[1:]
    assert all(spins is lists[0][0] and balances is lists[0][1] for spins, balances in lists)
    assert host.log[-1] == ("live_graph.run",)
    assert host.log[-2][0] == "Tablehand.send_email"


class CountingTruth:
    def __init__(self):
        self.tests = 0

    def __bool__(self):
        self.tests += 1
        return False


def test_no_graph_without_live_stats_and_flag_tested_at_each_use(qs):
    flag = CountingTruth()
    host, _ = play(qs, lambda: Host(_spins(LOSE, LOSE, WIN)), goal=3, liveStats=flag)
    assert not [n for n in host.log.names() if "raph" in n]
    # Twice per session (start and close, run) plus once per betting pass, for the model and the module.
    assert flag.tests == 2 * (3 + 3)


def test_level_two_clicks_follow_the_chip_counts(qs):
    host, _ = play(qs, lambda: Host(_spins(WIN), combination=lambda amount: {5: 2}), base_unit=10, goal=5)
    squares = host.log.of("random.sample")[0][-1]
    placement = [e for e in host.log if e[0] in ("Tablehand.click_at_base_unit", "Tablehand.click_on_square",
                                                 "time.sleep")]
    tab = ("Northgate", "European Roulette")
    assert placement == [
        ("Tablehand.click_at_base_unit", *tab, "USD", 5, 100, 100, 2),
        ("Tablehand.click_on_square", *tab, squares[0]),
        ("time.sleep", 0.05),
        ("Tablehand.click_on_square", *tab, squares[1]),
        ("time.sleep", 0.05),
        ("Tablehand.click_on_square", *tab, squares[0]),
        ("time.sleep", 0.05),
        ("Tablehand.click_on_square", *tab, squares[1]),
        ("time.sleep", 0.05),
    ]


def test_each_level_repeats_adds_its_square_and_doubles(qs):
    script = _spins(LOSE, LOSE, LOSE, LOSE, LOSE, WIN)
    host, _ = play(qs, lambda: Host(script), initial_balance=1000, max_loss=500, goal=1)
    sq = host.log.of("random.sample")[0][-1]
    shown = {"Tablehand.click_at_repeat": "repeat", "Tablehand.click_at_double": "double",
             "Tablehand.click_at_base_unit": "chip", "Tablehand.find_best_combination": "amount"}
    steps = []
    for e in host.log:
        if e[0] == "Tablehand.click_on_square":
            steps.append(e[-1])
        elif e[0] == "Tablehand.find_best_combination":
            steps.append(("amount", e[4]))
        elif e[0] in shown:
            steps.append(shown[e[0]])
        elif e[0] == "Tablehand.optimize_bet_placement":
            break
    assert steps == [
        ("amount", 1), "chip", sq[0], sq[1],
        "repeat", ("amount", 1), "chip", sq[2],
        "repeat", ("amount", 1), "chip", sq[3], "double",
        "repeat", ("amount", 2), "chip", sq[4], sq[4], "double",
        "repeat", ("amount", 4), "chip", sq[5], sq[5], sq[5], sq[5], "double",
    ]


def test_empty_combination_still_takes_the_stake(qs):
    host, _ = play(qs, lambda: Host(_spins(LOSE, WIN), combination=lambda amount: {}), goal=3)
    assert not host.log.of("Tablehand.click_at_base_unit")
    assert host.log.of("live_graph.update_graph")[-1][3] == [100, 98, 104]


@pytest.mark.parametrize(
    "base_unit, total, per_square",
    [(0.125, 2.0, 0.4), (0.05, 0.5, 0.1), (0.01, 0.15, 0.03)],
)
def test_recovery_stake_after_won_level_six(qs, base_unit, total, per_square):
    script = _spins(LOSE, LOSE, LOSE, LOSE, WIN, WIN, WIN)
    host, _ = play(qs, lambda: Host(script), base_unit=base_unit, goal=0.01, max_loss=50)
    (optimize,) = host.log.of("Tablehand.optimize_bet_placement")
    assert optimize[4:6] == (5, total)
    assert host.log.of("Tablehand.find_best_combination")[5][4] == per_square
    # The won recovery credits nine times the rounded per-square stake.
    updates = host.log.of("live_graph.update_graph")
    recovery = next(i for i, u in enumerate(updates) if u[4] == total and i > 5)
    before, after = updates[recovery][3][-1], updates[recovery + 1][3][-1]
    assert after == round(round(before - total, 2) + 9 * per_square, 2)


@pytest.mark.parametrize("casino, pauses", [("Northgate", [0.5]), ("Stake_us", [0.5, 0.5])])
def test_plan_way_clicks_and_pauses(qs, casino, pauses):
    script = _spins(LOSE, LOSE, LOSE, LOSE, LOSE, WIN)
    host, _ = play(qs, lambda: Host(script, plan=lambda amount: ([1, 0], [0, 3])), casino=casino,
                   initial_balance=1000, max_loss=500, goal=1)
    calls = host.log.names()
    start = calls.index("Tablehand.optimize_bet_placement")
    assert calls[start + 1] == "Tablehand.optimize_bet_placement"
    tail = host.log[start + 2 : start + 2 + 1 + 10 + 3 * (1 + len(pauses))]
    assert tail[0][0] == "Tablehand.click_at_base_unit" and tail[0][4] == 1
    squares = host.log.of("random.sample")[0][-1]
    assert [e[-1] for e in tail[1:11:2]] == squares[:5]
    doubling = [("time.sleep", 0.5)] * (len(pauses) - 1) + [("Tablehand.click_at_double", casino,
                                                              "European Roulette", 1000, 2), ("time.sleep", 0.5)]
    assert tail[11:] == doubling * 3


class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        return iter(self._items)

    def __repr__(self):
        return f"Items({self._items!r})"


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(combination=lambda a: Items([(5,)])), "ValueError: need more than 1 value to unpack"),
        (dict(combination=lambda a: Items([()])), "ValueError: need more than 0 values to unpack"),
        (dict(combination=lambda a: Items([(5, 1, 2)])), "ValueError: too many values to unpack (expected 2)"),
        (dict(combination=lambda a: {5: 1.5}), "TypeError: 'float' object cannot be interpreted as an integer"),
        (dict(combination=lambda a: Items([7])), "TypeError: cannot unpack non-iterable int object"),
    ],
)
def test_malformed_chip_answers(qs, options, message):
    host, native = play(qs, lambda: Host(_spins(LOSE), **options))
    assert ": ".join(native[1:3]) == message
    # The type and message are the interpreter's; the note names the answer.
    (call,) = host.log.of("Tablehand.find_best_combination")
    answer = options["combination"](1)
    assert native[3] == (note_text("Tablehand.find_best_combination", call[1:], answer),)


@pytest.mark.parametrize(
    "plan, message",
    [
        (lambda a: ([1], [0], [1]), "ValueError: too many values to unpack (expected 2)"),
        (lambda a: ([1],), "ValueError: need more than 1 value to unpack"),
        (lambda a: None, "TypeError: cannot unpack non-iterable NoneType object"),
        (lambda a: ([1, 1], [0]), "IndexError: list index out of range"),
        (lambda a: ([1], [0.5]), "TypeError: 'float' object cannot be interpreted as an integer"),
    ],
)
def test_malformed_plans(qs, plan, message):
    script = _spins(LOSE, LOSE, LOSE, LOSE, LOSE, WIN)
    host, native = play(qs, lambda: Host(script, plan=plan), initial_balance=1000, max_loss=500)
    assert ": ".join(native[1:3]) == message
    call = host.log.of("Tablehand.optimize_bet_placement")[-1]
    assert native[3] == (note_text("Tablehand.optimize_bet_placement", call[1:], plan(call[5])),)


@pytest.mark.parametrize("base_unit", [0, 0.0, 0.0001, -0.0001, False])
def test_base_unit_with_zero_stakes_is_refused_first(qs, base_unit):
    host = Host(_spins(5))
    host.bind(qs)
    state = random.getstate()
    with pytest.raises(ValueError) as caught:
        qs.Quadshift_Strategy(**{**ARGS, "base_unit": base_unit})
    assert str(caught.value) == too_small_message(base_unit)
    assert host.log == [] and random.getstate() == state
    play(qs, lambda: Host(_spins(5)), base_unit=base_unit)


def test_smallest_accepted_base_unit_plays(qs):
    # round(48 * 0.0002, 2) is 0.01: the level-6 stake moves the balance.
    _, native = play(qs, lambda: Host(spin_passes(results_for(9))), base_unit=0.0002, goal=0.02, max_loss=0.05)
    assert native[:2] != ("raised", "ValueError")


def test_script_end_is_an_error_like_any_host_error(qs):
    _, native = play(qs, lambda: Host(_spins(LOSE)), initial_balance=1000, max_loss=900)
    assert native[:2] == ("raised", ScriptExhausted.__name__)


def test_two_betting_windows_without_a_result_draw_and_stake_twice(qs):
    passes = [Pass(True), Pass(True), Pass(False, True, True, LOSE)] + _spins(WIN)
    host, _ = play(qs, lambda: Host(passes), goal=1)
    names = host.log.names()
    first_result = names.index("Tablehand.result_check")
    assert names[:first_result].count("random.sample") == 2
    second_pass = host.log.of("live_graph.update_graph")[2]
    assert second_pass[2:] == ([0, 0], [100, 98], 2)


def test_result_before_any_bet_is_counted_but_settles_nothing(qs):
    passes = [Pass(False, True, True, 14)] + _spins(WIN)
    host, _ = play(qs, lambda: Host(passes), goal=1)
    first_bet = host.log.of("live_graph.update_graph")[1]
    assert first_bet[2:] == ([1], [100], 2)  # the spin counts, the balance and level are untouched
    assert record_of(host)[6:8] == [107, "Won"]


# Passes of a table still deciding the spin: betting closed later, the
# ball then still spinning.
STILL_SPINNING = [Pass(False), Pass(False, True, False)]
LADDER_LOST = _spins(LOSE, LOSE, LOSE, LOSE, LOSE)  # levels 2 to 6, then a recovery stake


@pytest.mark.parametrize(
    "overrides, corner, passes, results, outcome_, final",
    [
        # 95 - 3 is below 100 - 5 while the level-3 stake is on the table.
        (dict(max_loss=5), 100, [Pass(True), Pass(False, True, True, LOSE), Pass(True), *STILL_SPINNING,
                                 Pass(False, True, True, LOSE)], 2, "Lost", 95),
        # Its win plays on, to the goal.
        (dict(max_loss=5), 100, [Pass(True), Pass(False, True, True, LOSE), Pass(True), *STILL_SPINNING,
                                 Pass(False, True, True, WIN), *_spins(WIN)], 3, "Won", 111),
        # A second window without a result: its larger recovery stake breaks
        # the loss limit, then the corner limit; the first is still read.
        (dict(initial_balance=1000, goal=1, max_loss=300), 100,
         [*LADDER_LOST, Pass(True), Pass(True), *STILL_SPINNING, Pass(False, True, True, LOSE)], 6, "Lost", 814.0),
        (dict(initial_balance=1000, goal=1, max_loss=900), 30,
         [*LADDER_LOST, Pass(True), Pass(True), *STILL_SPINNING, Pass(False, True, True, LOSE)], 6, "Table Limit",
         814.0),
    ],
    ids=["loss-limit", "loss-limit-then-won", "refused-recovery", "recovery-over-corner-limit"],
)
def test_last_stake_is_read_before_the_close(qs, overrides, corner, passes, results, outcome_, final):
    host, _ = play(qs, lambda: Host(passes, limits=(500, 250, 150, corner, 50)), **overrides)
    assert record_of(host)[6:8] == [final, outcome_]
    names = host.log.names()
    assert names.count("Tablehand.result_check") == results
    # After the last stake only the polls for its result, then the close.
    stakes = [i for i, e in enumerate(host.log) if e[0] == "live_graph.update_graph" and e[4] != 0]
    tail = names[stakes[-1] + 2 :]
    read = tail.index("Tablehand.result_check")
    assert set(tail[:read]) == {"Tablehand.bet_time_closed", "Tablehand.can_I_bet"}
    assert tail[read + 1 :] == ["live_graph.update_graph", "live_graph.keep_alive", "time.time",
                                "Tablehand.format_time", "datetime.now", "Tablehand.save_data",
                                "Tablehand.send_email", "live_graph.run"]


# --- what result_check answers ------------------------------------------------------

class Seventeen(int):
    pass


class Number:
    """Equal to one wheel number only, by its own __eq__."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return other == self.value

    __hash__ = None

    def __repr__(self):
        return f"Number({self.value})"


MISREADS = ["17", 37, -1, None, math.nan, 3.5, 36.5, b"\x11", [17], Number(40)]
WHEEL_EQUALS = [(Seventeen(17), 17), (True, 1), (False, 0), (17.0, 17), (-0.0, 0), (Fraction(34, 2), 17),
                (Decimal("17.00"), 17), (Number(17), 17)]


@pytest.mark.parametrize("first", [False, True], ids=["after-a-bet", "before-any-bet"])
@pytest.mark.parametrize("answer", MISREADS, ids=repr)
def test_misread_winning_number_stops_the_session(qs, answer, first):
    passes = [Pass(False, True, True, answer)] if first else [Pass(True), Pass(False, True, True, answer)]
    host, native = play(qs, lambda: Host(passes + _spins(WIN)))
    message = f"Tablehand.result_check returned {answer!r}; expected the winning number, an int from 0 to 36"
    assert native == ("raised", "ValueError", message)
    # Nothing of the result pass after the answer, nothing saved or mailed.
    assert host.log[-1][0] == "Tablehand.result_check"
    assert not host.log.of("Tablehand.save_data") and not host.log.of("Tablehand.send_email")


@pytest.mark.parametrize("answer, number", WHEEL_EQUALS, ids=repr)
def test_answer_equal_to_a_wheel_number_settles_as_that_number(qs, answer, number):
    def script(result):
        return [Pass(True), Pass(False, True, True, result), *_spins(*results_for(6, 300))]

    host, _ = play(qs, lambda: Host(script(answer)), goal=5)
    plain, _ = play(qs, lambda: Host(script(number)), goal=5)
    assert record_of(host) == record_of(plain)
    assert len(host.log) == len(plain.log)
