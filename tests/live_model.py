"""Reference model of one live session, written straight from the rules.

`quadshift_strategy(ns, ...)` plays a session as the module does. The stake
ladder is model.Ladder in its live form: the draws, the stakes of each
level, the recovery stake, the loss-limit test and the settling of a result
are the simulator's. What is live play's own is here: the host calls and
their order, how each stake is laid on the table within its corner limit,
and the close with its record and mail. Every name the module looks up in
its namespace (`Tablehand`, `Live_Graph`, `time`, `random`, `datetime`,
`winning_results`, `nearest_multiple_of_4`, and `len` and `int` before the
builtins; a name found nowhere is the module's NameError) is taken from
`ns` at the moment of use, with the same operands in the same order, so
from one state of the shared generator and one scripted host it makes the
same host calls, sleeps and draws as the module. `namespace(host)` builds
such an `ns` around a set of host doubles, with the reference square
helpers.

It includes the mended faults: a result read before any squares were drawn,
or in recovery before any recovery stake was set, moves nothing; a base unit
whose every stake rounds to 0 is refused before anything else; the spin loop
reads the result of its last stake before it ends; and a winning number that
is not one of the wheel's (`result in range(37)` false) is a misread, which
raises ValueError before anything else of its result pass.
"""

import os
import types

import squares_model
from host_answers import Answer
from model import MULTIPLIER_LEVELS, UNSET, Ladder, lookup, stakes_round_to_zero, too_small_message

DEFAULT_FROM_ADDR = "quadshift@localhost"
FROM_ADDR_VARIABLE = "QUADSHIFT_FROM_ADDR"

# The chips laid on each square from level 5 on, in base units; the layout
# is then doubled once, which makes the level's multiplier.
CHIP_FACTOR = {5: 2, 6: 4}
RECOVERY_SQUARES = (0, 1, 2, 3, 4)


def misread_message(result):
    return f"Tablehand.result_check returned {result!r}; expected the winning number, an int from 0 to 36"


def from_addr():
    return os.environ.get(FROM_ADDR_VARIABLE) or DEFAULT_FROM_ADDR


def namespace(host):
    ns = types.SimpleNamespace(
        winning_results=squares_model.winning_results,
        nearest_multiple_of_4=squares_model.nearest_multiple_of_4,
    )
    host.bind(ns)
    return ns


def unpack2(obj):
    """`a, b = obj` with the wording the module uses."""
    try:
        it = iter(obj)
    except TypeError:
        if not hasattr(type(obj), "__iter__") and not hasattr(type(obj), "__getitem__"):
            raise TypeError(f"cannot unpack non-iterable {type(obj).__name__} object") from None
        raise
    items = []
    for _ in range(2):
        try:
            items.append(next(it))
        except StopIteration:
            n = len(items)
            raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack") from None
    for _ in it:
        raise ValueError("too many values to unpack (expected 2)")
    return items


class Table:
    """The host calls of one session at one table, with the pauses that follow clicks."""

    def __init__(self, ns, casino, table, currency, version):
        self.ns, self.casino, self.table, self.currency, self.version = ns, casino, table, currency, version

    def host(self):
        return lookup(self.ns, "Tablehand")

    def asks(self, operation):
        """The truth of Tablehand.operation(casino, table)."""
        answer = getattr(self.host(), operation)(self.casino, self.table)
        return Answer("Tablehand." + operation, (self.casino, self.table), answer).truth()

    def answer(self, operation, form):
        """Tablehand.operation(*form()) as an Answer: the operation fetched, then its arguments formed."""
        fn = getattr(self.host(), operation)
        args = form()
        return Answer("Tablehand." + operation, args, fn(*args))

    def sleep(self, seconds):
        lookup(self.ns, "time").sleep(seconds)

    def click(self, squares, nb):  # the operation is fetched before the square is read
        self.host().click_on_square(self.casino, self.table, squares[nb])
        self.sleep(0.05)

    def select(self, chip, lad):
        self.host().click_at_base_unit(self.casino, self.table, self.currency, chip, lad.balance,
                                       lad.initial_balance, self.version)

    def double(self, lad, pause):
        self.host().click_at_double(self.casino, self.table, lad.initial_balance, self.version)
        self.sleep(pause)


def wait_for_light(t):
    """The start gate: while the table is lit, mute it once and say why, twice."""
    mute_called = False
    message_told = False
    while t.asks("is_light"):
        if not mute_called:
            t.host().mute(t.casino, t.table)
            mute_called = True
        if not message_told:
            t.host().speak_message()
            t.sleep(7)
            t.host().speak_message()
            message_told = True


def lay_chips(t, lad, chips, squares, clicks):
    """Selects each chip of the host's combination and clicks it `count` times
    per square as clicks(count) lays them; reading the answer is noted, the
    clicks are the host's own."""
    with chips.use():
        items = chips.value.items()
    for item in chips.iterate(items):
        with chips.use():
            chip, count = unpack2(item)
        t.select(chip, lad)
        clicks(count)


def lay_ladder_stake(t, lad, max_bets, max_corner):
    """Lays a level's stake: the repeat button for the squares already bet, chips
    on the new square (both squares at level 2), the layout doubled from level 4
    on. False: a square's stake is over the corner limit, nothing is laid."""
    level, base_unit, squares = lad.level, lad.base_unit, lad.permuted_squares
    per_square = base_unit if level <= 3 else MULTIPLIER_LEVELS[level] * base_unit
    with max_bets.use():
        over = bool(per_square > max_corner)
    if over:
        return False
    if level >= 3:
        t.host().click_at_repeat(t.casino, t.table, lad.initial_balance, t.version)
        t.sleep(0.05)
    chips = t.answer("find_best_combination", lambda: (
        t.casino, t.table, t.currency,
        round(base_unit, 2) if level <= 4 else round(CHIP_FACTOR[level] * base_unit, 2), t.version))

    def clicks(count):
        with chips.use():
            times = range(count)
        for click_no in times:
            if level == 2:
                t.click(squares, 0)
                t.click(squares, 1)
            else:
                t.click(squares, level - 1)

    lay_chips(t, lad, chips, squares, clicks)
    if level >= 4:
        t.double(lad, 0.05)
    return True


def lay_recovery_stake(t, lad, max_bets, max_corner):
    """Lays the recovery stake on five squares, chip by chip or by the host's plan.
    False: a square's stake is over the corner limit, nothing is laid."""
    per_square = round(lad.difference_bet, 2)
    with max_bets.use():
        over = bool(per_square > max_corner)
    if over:
        return False
    squares = lad.permuted_squares

    def placement():
        return t.answer("optimize_bet_placement",
                        lambda: (t.casino, t.table, t.currency, 5, round(lad.bet_amount, 2), t.version))

    # A plan other than "Old way" is asked for a second time, and that answer
    # is the one laid: the host sees both calls.
    first = placement()
    with first.use():
        old_way = bool(first.value == "Old way")
    if old_way:
        chips = t.answer("find_best_combination",
                         lambda: (t.casino, t.table, t.currency, round(lad.bet_amount / 5.0, 2), t.version))

        def clicks(count):
            for nb in RECOVERY_SQUARES:
                with chips.use():
                    times = range(count)
                for click_no in times:
                    t.click(squares, nb)

        lay_chips(t, lad, chips, squares, clicks)
    else:
        plan = placement()
        with plan.use():
            bets, doubles = unpack2(plan.value)
        length = lookup(t.ns, "len")
        with plan.use():
            indexes = range(length(bets))
        # bets[i] and doubles[i] are read at each use, as the host's sequences may answer anew.
        for i in indexes:
            with plan.use():
                chip_placed = bool(bets[i] != 0)
            if chip_placed:
                select = t.host().click_at_base_unit
                with plan.use():
                    chip = bets[i]
                select(t.casino, t.table, t.currency, chip, lad.balance, lad.initial_balance, t.version)
                for nb in RECOVERY_SQUARES:
                    t.click(squares, nb)
            with plan.use():
                doubled = bool(doubles[i] != 0)
            if doubled:
                with plan.use():
                    times = range(doubles[i])
                for j in times:
                    if t.casino == "Stake_us":
                        t.sleep(0.5)
                    t.double(lad, 0.5)
    return True


def show(window, *args, stake):
    """window.update_graph(*args, stake()), then keep_alive(); fetching a method is a use of the window."""
    with window.use():
        update = window.value.update_graph
    update(*args, stake())
    with window.use():
        keep_alive = window.value.keep_alive
    keep_alive()


def session_result(lad):
    if lad.balance >= lad.initial_balance + lad.goal:
        return "Won"
    elif lad.balance - lad.bet_amount < lad.initial_balance - lad.max_loss and lad.balance != lad.initial_balance:
        return "Lost"
    elif lad.balance == lad.initial_balance:
        return "Tied"
    else:
        return "Table Limit"


def quadshift_strategy(
    ns, casino, table, currency, base_unit, initial_balance, goal, max_loss, center, to_addr, version, liveStats
):
    if stakes_round_to_zero(base_unit):
        raise ValueError(too_small_message(base_unit))

    t = Table(ns, casino, table, currency, version)
    start_time = lookup(ns, "time").time()
    max_bets = Answer("Tablehand.max_bets", (casino, table), t.host().max_bets(casino, table))
    with max_bets.use():
        max_corner = max_bets.value[3]
    spin = 1
    spins = []
    balances = []
    lad = Ladder(ns, base_unit, initial_balance, goal, max_loss)
    live_graph = UNSET

    wait_for_light(t)

    def graph():
        if live_graph is UNSET:
            raise UnboundLocalError("local variable 'live_graph' referenced before assignment")
        return live_graph

    if liveStats:
        opening = ("Live Stats", "Quadshift", "assets/Tablehand_logo.ico", lad.initial_balance)
        live_graph = Answer("Live_Graph.LiveGraph", opening, lookup(ns, "Live_Graph").LiveGraph(*opening))
        show(live_graph, "Quadshift", [0], [lad.initial_balance], stake=lambda: 0)

    # The loop never closes with its own stake unsettled: once the condition
    # fails, or a placement test ended betting, the passes only wait for the
    # result of a stake still on the table, then the condition is tested anew.
    betting_ended = False
    stake_unread = False
    while True:
        go = not betting_ended and bool(lad.keep_going())
        if not go and not stake_unread:
            break
        if go and t.asks("can_I_bet"):
            spins.append(spin - 1)
            balances.append(lad.balance)
            if lad.sublevel == 0 and lad.level == 2:
                lad.draw()
            lad.set_stake(live=True)
            if not lad.affordable():
                betting_ended = True
                continue
            lay = lay_ladder_stake if lad.sublevel == 0 else lay_recovery_stake
            if not lay(t, lad, max_bets, max_corner):
                betting_ended = True
                continue
            lad.place(live=True)
            stake_unread = True

            if liveStats:
                show(graph(), "Quadshift", spins, balances, stake=lambda: round(lad.bet_amount, 2))

        if t.asks("bet_time_closed"):
            if t.asks("can_I_bet"):
                spin = spin + 1
                read = t.answer("result_check", lambda: (casino, table, 1))
                with read.use():
                    on_wheel = read.value in range(37)
                if not on_wheel:
                    raise ValueError(misread_message(read.value))
                result = read.value
                stake_unread = False
                lad.settle(result, live=True)

    spins.append(spin - 1)
    balances.append(lad.balance)
    if liveStats:
        show(graph(), "Quadshift", spins, balances, stake=lambda: 0)

    result = session_result(lad)
    end_time = lookup(ns, "time").time()
    total_time = t.host().format_time(lookup(ns, "int")(end_time - start_time))
    current_date = lookup(ns, "datetime").now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")
    t.host().save_data(
        [formatted_date, casino, "Quadshift", base_unit, lad.initial_balance, lad.goal, lad.balance, result,
         total_time]
    )
    t.host().send_email(
        casino,
        table,
        to_addr,
        result,
        currency,
        base_unit,
        lad.initial_balance,
        lad.balance,
        lad.goal,
        total_time,
        "Quadshift",
        from_addr=from_addr(),
    )
    if liveStats:
        window = graph()
        with window.use():
            run = window.value.run
        run()
    return None
