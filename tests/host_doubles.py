"""Recording doubles of the host, the clock, the calendar and the shared generator.

Every call into a double is appended to one shared log, in call order, as a
tuple: the qualified operation name, then the positional arguments (lists
copied at the moment of the call, since the strategy keeps growing them),
then a dict of keyword arguments when there are any. Answers come from a
script, so a session can be played twice, once by the module and once by the
reference model, and the two logs compared entry by entry.

The log is also where a host fault is planted: `Host(fault=(operation, nth))`
makes the nth call of that operation (its qualified name, as logged) raise a
fresh HostFault once it is logged (a draw of the generator has then been made),
whichever double it is and whoever calls it: the module or the model.
"""

import datetime as _datetime
import random as _random
import types


class ScriptExhausted(Exception):
    """The scripted table has no more spins; ends sessions that would run on."""


class HostFault(Exception):
    """Raised by a double on request, to check that it arrives unchanged."""


def _snapshot(value):
    return list(value) if isinstance(value, list) else value


class Log(list):
    def __init__(self, fault=None):
        super().__init__()
        self.fault = fault  # (qualified operation, nth call counted from 1), or None
        self.raised = None  # the HostFault raised, once it is
        self._counts = {}

    def add(self, name, *args, **kwargs):
        entry = (name, *(_snapshot(a) for a in args))
        if kwargs:
            entry += (kwargs,)
        self.append(entry)
        if self.fault is not None and self.fault[0] == name:
            nth = self._counts[name] = self._counts.get(name, 0) + 1
            if nth == self.fault[1]:
                self.raised = HostFault(f"{name} failed at call {nth}")
                raise self.raised

    def names(self):
        return [e[0] for e in self]

    def of(self, name):
        return [e for e in self if e[0] == name]


class Pass:
    """Answers for one pass of the spin loop.

    bet: the answer of the first can_I_bet; closed: bet_time_closed;
    reopened: the can_I_bet that follows a true bet_time_closed; result: what
    result_check returns when both were true. A pass that begins with
    bet_time_closed (one that only waits for a result) never asks for bet.
    """

    __slots__ = ("bet", "closed", "reopened", "result")

    def __init__(self, bet, closed=False, reopened=False, result=None):
        self.bet, self.closed, self.reopened, self.result = bet, closed, reopened, result

    def __repr__(self):
        return f"Pass({self.bet}, {self.closed}, {self.reopened}, {self.result})"


def results_for(seed, n=3000):
    """n winning numbers of a table, the same for the same seed."""
    rng = _random.Random(seed)
    return [rng.randint(0, 36) for _ in range(n)]


def spin_passes(results, rng=None, idle=0):
    """Passes for a table that offers one bet per window and then its result.

    With rng, up to `idle` passes with nothing to report are put before each
    bet and before each result, as a real table answers while it waits.
    """
    passes = []

    def waits(kind):
        for _ in range(rng.randint(0, idle) if rng else 0):
            passes.append(Pass(False) if kind == "open" else Pass(False, True, False))

    for r in results:
        waits("open")
        passes.append(Pass(True))
        waits("closed")
        passes.append(Pass(False, True, True, r))
    return passes


def drawn_squares(log):
    """The squares of the latest draw, as the logged random.sample returned them."""
    return next(e[-1] for e in reversed(log) if e[0] == "random.sample")


def WIN(log):
    """A result that wins at any level: a number of the first drawn square."""
    return drawn_squares(log)[0] + 4


LOSE = 0  # no square covers 0


def greedy_chips(chips):
    """find_best_combination over a chip set: largest chips first, in cents."""
    cents = sorted((round(c * 100), c) for c in chips)[::-1]

    def combine(amount):
        left = round(amount * 100)
        out = {}
        for value, chip in cents:
            if value > 0 and left >= value:
                out[chip], left = divmod(left, value)
        return out

    return combine


class Tablehand(types.SimpleNamespace):
    """A scripted Tablehand: every operation of the host interface."""

    def __init__(
        self,
        log,
        passes=(),
        *,
        limits=(500, 250, 150, 100, 50),
        light=0,
        chips=(0.1, 0.5, 1, 5, 25, 100),
        combination=None,
        plan=None,
        base_units=(0.1, 0.5, 1),
    ):
        super().__init__()
        self._log = log
        self._passes = list(passes)
        self._pass = None
        self._closed_asked = False
        self._after_closed = False
        self._limits = list(limits)
        self._light = light
        self._combination = combination or greedy_chips(chips)
        self._plan = plan or (lambda amount: "Old way")
        self._base_units = list(base_units)

    def _call(self, name, *args, **kwargs):
        self._log.add("Tablehand." + name, *args, **kwargs)

    # table state
    def max_bets(self, casino, table):
        self._call("max_bets", casino, table)
        return list(self._limits)

    def is_light(self, casino, table):
        self._call("is_light", casino, table)
        if self._light > 0:
            self._light -= 1
            return True
        return False

    def _next_pass(self):
        if not self._passes:
            raise ScriptExhausted("no more spins")
        self._pass = self._passes.pop(0)
        self._closed_asked = False

    def can_I_bet(self, casino, table):
        self._call("can_I_bet", casino, table)
        if self._after_closed:
            self._after_closed = False
            return self._pass.reopened
        self._next_pass()
        return self._pass.bet

    def bet_time_closed(self, casino, table):
        self._call("bet_time_closed", casino, table)
        # A pass that only waits for a result starts here, its bet not asked.
        if self._pass is None or self._closed_asked:
            self._next_pass()
        self._closed_asked = True
        self._after_closed = bool(self._pass.closed)
        return self._pass.closed

    def result_check(self, casino, table, n):
        self._call("result_check", casino, table, n)
        result = self._pass.result
        return result(self._log) if callable(result) else result

    # sound
    def mute(self, casino, table):
        self._call("mute", casino, table)

    def speak_message(self):
        self._call("speak_message")

    # chips and clicks
    def find_best_combination(self, casino, table, currency, amount, version):
        self._call("find_best_combination", casino, table, currency, amount, version)
        return self._combination(amount)

    def click_at_base_unit(self, casino, table, currency, chip, balance, initial_balance, version):
        self._call("click_at_base_unit", casino, table, currency, chip, balance, initial_balance, version)

    def click_on_square(self, casino, table, square):
        self._call("click_on_square", casino, table, square)

    def click_at_repeat(self, casino, table, initial_balance, version):
        self._call("click_at_repeat", casino, table, initial_balance, version)

    def click_at_double(self, casino, table, initial_balance, version):
        self._call("click_at_double", casino, table, initial_balance, version)

    def optimize_bet_placement(self, casino, table, currency, squares, amount, version):
        self._call("optimize_bet_placement", casino, table, currency, squares, amount, version)
        return self._plan(amount)

    # reporting
    def format_time(self, seconds):
        self._call("format_time", seconds)
        return f"{seconds} s"

    def save_data(self, record):
        self._call("save_data", record)

    def send_email(self, *items, **kwargs):
        self._call("send_email", *items, **kwargs)

    def get_base_units(self, casino, table, currency):
        self._call("get_base_units", casino, table, currency)
        return list(self._base_units)


class _Graph:
    def __init__(self, log, owner, args):
        self._log, self._owner = log, owner
        log.add("Live_Graph.LiveGraph", *args)
        owner.update_lists = []

    def update_graph(self, label, spins, balances, stake):
        self._owner.update_lists.append((spins, balances))
        self._log.add("live_graph.update_graph", label, spins, balances, stake)

    def keep_alive(self):
        self._log.add("live_graph.keep_alive")

    def run(self):
        self._log.add("live_graph.run")


class LiveGraphModule(types.SimpleNamespace):
    """A Live_Graph module whose windows log every call."""

    def __init__(self, log):
        super().__init__()
        self.update_lists = []  # the list objects passed to update_graph, for identity checks
        self.LiveGraph = lambda *args: _Graph(log, self, args)


class Clock(types.SimpleNamespace):
    """time.time() and time.sleep(): scripted instants, sleeps add to the clock."""

    def __init__(self, log, start=1_000_000.0, times=()):
        super().__init__()
        self._log, self._now, self._times = log, start, list(times)

    def time(self):
        self._log.add("time.time")
        if self._times:
            self._now = self._times.pop(0)
        return self._now

    def sleep(self, seconds):
        self._log.add("time.sleep", seconds)
        self._now += seconds


class Calendar:
    """Stands for the class datetime: now() is a fixed local moment."""

    def __init__(self, log, moment=_datetime.datetime(2025, 3, 5, 21, 30)):
        self._log, self._moment = log, moment

    def now(self):
        self._log.add("datetime.now")
        return self._moment


class RecordingRandom:
    """The shared random module as the strategy sees it, with every draw logged.

    choice, sample and randint go into `log` (a Log of their own unless one is
    shared with the other doubles) as ("random.<name>", *arguments, value),
    and each fetch of one of them is noted in `fetches`, so a test can tell a
    name looked up at every call from one fetched once. `spins` scripts what
    randint returns (running out is an AssertionError); with it, or with
    `scripted_draws`, choice takes the first item and sample keeps the
    population's order, which draws the squares 1, 7, 13, 19, 25, 31 in that
    order. Everything unscripted, other names included, is the shared
    generator's, so two runs from one seed can be compared log and state.
    """

    _RECORDED = ("choice", "sample", "randint")

    def __init__(self, log=None, *, spins=None, scripted_draws=False):
        self.log = Log() if log is None else log
        self.fetches = []
        self._spins = iter(spins) if spins is not None else None
        self._scripted_draws = scripted_draws or spins is not None

    def __getattribute__(self, name):
        if name in RecordingRandom._RECORDED:
            object.__getattribute__(self, "fetches").append(name)
        return object.__getattribute__(self, name)

    def __getattr__(self, name):
        return getattr(_random, name)

    def choice(self, seq):
        value = seq[0] if self._scripted_draws else _random.choice(seq)
        self.log.add("random.choice", seq, value)
        return value

    def sample(self, population, k):
        value = list(population)[:k] if self._scripted_draws else _random.sample(population, k)
        self.log.add("random.sample", population, k, value)
        return value

    def randint(self, a, b):
        if self._spins is None:
            value = _random.randint(a, b)
        else:
            try:
                value = next(self._spins)
            except StopIteration:
                raise AssertionError("more spins than scripted") from None
        self.log.add("random.randint", a, b, value)
        return value

    def spins(self):
        """How many spins were drawn."""
        return len(self.log.of("random.randint"))


class Host:
    """One set of doubles sharing one log, ready to bind into a namespace."""

    def __init__(self, passes=(), *, clock_times=(), moment=None, fault=None, **table_options):
        self.log = Log(fault)
        self.Tablehand = Tablehand(self.log, passes, **table_options)
        self.Live_Graph = LiveGraphModule(self.log)
        self.time = Clock(self.log, times=clock_times)
        self.datetime = Calendar(self.log, *(() if moment is None else (moment,)))
        self.random = RecordingRandom(self.log)

    def bind(self, namespace):
        for name in ("Tablehand", "Live_Graph", "time", "datetime", "random"):
            setattr(namespace, name, getattr(self, name))


def fault_points(log):
    """(operation, nth) for the first and the last call of every operation in a clean session's log."""
    counts = {}
    for name in log.names():
        counts[name] = counts.get(name, 0) + 1
    return [point for name, count in counts.items() for point in [(name, 1)] + ([(name, count)] if count > 1 else [])]


def _plan_second_time():
    calls = [0]

    def plan(amount):
        calls[0] += 1
        return "Old way" if calls[0] == 1 else ([amount / 10, 0], [0, 1])

    return plan


# A session that makes every call of the host interface live play uses: the
# start gate, the live graph, levels 2 to 6 lost, a lost recovery laid chip by
# chip, then a won recovery laid by the host's plan (with doublings) that
# reaches the goal. Played from random.seed(EVERY_OPERATION_SEED).
EVERY_OPERATION_ARGS = dict(casino="Stake_us", table="Speed Roulette", currency="USD", base_unit=1,
                            initial_balance=1000, goal=1, max_loss=800, center=None, to_addr="player@example.com",
                            version=2, liveStats=True)
EVERY_OPERATION_SEED = 3


def every_operation_host(fault=None):
    return Host(spin_passes([LOSE] * 6 + [WIN]), light=2, plan=_plan_second_time(), fault=fault)
