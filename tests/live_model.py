"""Reference model of one live session, written straight from the rules.

`quadshift_strategy(ns, ...)` plays a session as the module does: every name
the module looks up in its namespace (`Tablehand`, `Live_Graph`, `time`,
`random`, `datetime`, `winning_results`, `nearest_multiple_of_4`, and `len`
and `int` before the builtins) is taken from `ns` at the moment of use, with the same operands in the same order, so
from one state of the shared generator and one scripted host it makes the same
host calls, sleeps and draws as the module. `namespace(host)` builds such an
`ns` around a set of host doubles, with the reference square helpers.

It includes the two mended faults: a result read before any squares were
drawn, or in recovery before any recovery stake was set, moves nothing; and a
base unit whose every stake rounds to 0 is refused before anything else.
"""

import os
import types

import squares_model
from model import lookup, too_small_message

DEFAULT_FROM_ADDR = "quadshift@localhost"
FROM_ADDR_VARIABLE = "QUADSHIFT_FROM_ADDR"

SQUARES = [(1, 2), (7, 8), (13, 14), (19, 20), (25, 26), (31, 32)]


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


class _Unset:
    pass


UNSET = _Unset()


def quadshift_strategy(
    ns, casino, table, currency, base_unit, initial_balance, goal, max_loss, center, to_addr, version, liveStats
):
    if round(48 * base_unit, 2) == 0:
        raise ValueError(too_small_message(base_unit))

    start_time = ns.time.time()
    max_bets = ns.Tablehand.max_bets(casino, table)
    max_corner = max_bets[3]
    spin = 1
    spins = []
    balances = []
    level = 2
    initial_balance = round(initial_balance, 2)
    checkpoint_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    squares = SQUARES
    multiplier_levels = [0, 0, 1, 1, 2, 4, 8]
    sublevel = 0
    bet_amount = round(2 * base_unit, 2)
    difference_bet = UNSET
    permuted_squares = UNSET
    live_graph = UNSET

    mute_called = False
    message_told = False
    while ns.Tablehand.is_light(casino, table):
        if not mute_called:
            ns.Tablehand.mute(casino, table)
            mute_called = True
        if not message_told:
            ns.Tablehand.speak_message()
            ns.time.sleep(7)
            ns.Tablehand.speak_message()
            message_told = True

    def graph():
        if live_graph is UNSET:
            raise UnboundLocalError("local variable 'live_graph' referenced before assignment")
        return live_graph

    if liveStats:
        live_graph = ns.Live_Graph.LiveGraph("Live Stats", "Quadshift", "assets/Tablehand_logo.ico", initial_balance)
        live_graph.update_graph("Quadshift", [0], [initial_balance], 0)
        live_graph.keep_alive()

    def click(square):
        ns.Tablehand.click_on_square(casino, table, square)
        ns.time.sleep(0.05)

    def select(chip):
        ns.Tablehand.click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version)

    while balance - bet_amount >= initial_balance - max_loss and balance < initial_balance + goal:
        if ns.Tablehand.can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)

            if sublevel == 0:
                if level == 2:
                    random_elements = [ns.random.choice(t) for t in squares]
                    permuted_squares = ns.random.sample(random_elements, lookup(ns, "len")(random_elements))
                bet_amount = {2: 2, 3: 3, 4: 8, 5: 20, 6: 48}[level] * base_unit
                bet_amount = round(bet_amount, 2)
                if balance - bet_amount < initial_balance - max_loss:
                    break
                per_square = base_unit if level <= 3 else {4: 2, 5: 4, 6: 8}[level] * base_unit
                if per_square > max_corner:
                    break
                if level >= 3:
                    ns.Tablehand.click_at_repeat(casino, table, initial_balance, version)
                    ns.time.sleep(0.05)
                amount = round(base_unit, 2) if level <= 4 else round({5: 2, 6: 4}[level] * base_unit, 2)
                unit_counts_dict = ns.Tablehand.find_best_combination(casino, table, currency, amount, version)
                for item in unit_counts_dict.items():
                    base_unit_0, count = unpack2(item)
                    select(base_unit_0)
                    for click_no in range(count):
                        if level == 2:
                            click(permuted_squares[0])
                            click(permuted_squares[1])
                        else:
                            click(permuted_squares[level - 1])
                if level >= 4:
                    ns.Tablehand.click_at_double(casino, table, initial_balance, version)
                    ns.time.sleep(0.05)
            else:
                difference_bet = 0.25 * ns.nearest_multiple_of_4(base_unit, checkpoint_balance - balance)
                if difference_bet > 0.1:
                    difference_bet = round(difference_bet, 1)
                bet_amount = difference_bet * 5
                bet_amount = round(bet_amount, 2)
                if balance - bet_amount < initial_balance - max_loss:
                    break
                if round(difference_bet, 2) > max_corner:
                    break
                answer = ns.Tablehand.optimize_bet_placement(casino, table, currency, 5, round(bet_amount, 2), version)
                if answer == "Old way":
                    unit_counts_dict = ns.Tablehand.find_best_combination(
                        casino, table, currency, round(bet_amount / 5.0, 2), version
                    )
                    for item in unit_counts_dict.items():
                        base_unit_1, count = unpack2(item)
                        select(base_unit_1)
                        for nb in (0, 1, 2, 3, 4):
                            for click_no in range(count):
                                click(permuted_squares[nb])
                else:
                    bets, doubles = unpack2(
                        ns.Tablehand.optimize_bet_placement(casino, table, currency, 5, round(bet_amount, 2), version)
                    )
                    for i in range(len(bets)):
                        if bets[i] != 0:
                            select(bets[i])
                            for nb in (0, 1, 2, 3, 4):
                                click(permuted_squares[nb])
                        if doubles[i] != 0:
                            for j in range(doubles[i]):
                                if casino == "Stake_us":
                                    ns.time.sleep(0.5)
                                ns.Tablehand.click_at_double(casino, table, initial_balance, version)
                                ns.time.sleep(0.5)
            balance -= round(bet_amount, 2)
            balance = round(balance, 2)

            if liveStats:
                graph().update_graph("Quadshift", spins, balances, round(bet_amount, 2))
                graph().keep_alive()

        if ns.Tablehand.bet_time_closed(casino, table):
            if ns.Tablehand.can_I_bet(casino, table):
                spin = spin + 1
                result = ns.Tablehand.result_check(casino, table, 1)
                if permuted_squares is UNSET:
                    continue  # no bet was ever on the table
                if level == 6:
                    sublevel = 1
                    if result in ns.winning_results(permuted_squares, level):
                        balance = balance + (9 * base_unit) * multiplier_levels[level]
                        balance = round(balance, 2)
                    level = 5
                elif level <= 5 and sublevel == 0:
                    if result in ns.winning_results(permuted_squares, level):
                        balance = balance + (9 * base_unit) * multiplier_levels[level]
                        balance = round(balance, 2)
                        checkpoint_balance = balance
                        level = 2
                    else:
                        level = level + 1
                elif difference_bet is not UNSET:
                    if result in ns.winning_results(permuted_squares, level):
                        balance = balance + 9 * difference_bet
                        balance = round(balance, 2)
                        checkpoint_balance = balance
                        level = 2
                        sublevel = 0

    spins.append(spin - 1)
    balances.append(balance)
    if liveStats:
        graph().update_graph("Quadshift", spins, balances, 0)
        graph().keep_alive()

    if balance >= initial_balance + goal:
        result = "Won"
    elif balance - bet_amount < initial_balance - max_loss and balance != initial_balance:
        result = "Lost"
    elif balance == initial_balance:
        result = "Tied"
    else:
        result = "Table Limit"

    end_time = ns.time.time()
    total_time = ns.Tablehand.format_time(lookup(ns, "int")(end_time - start_time))
    current_date = ns.datetime.now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")
    ns.Tablehand.save_data(
        [formatted_date, casino, "Quadshift", base_unit, initial_balance, goal, balance, result, total_time]
    )
    ns.Tablehand.send_email(
        casino,
        table,
        to_addr,
        result,
        currency,
        base_unit,
        initial_balance,
        balance,
        goal,
        total_time,
        "Quadshift",
        from_addr=from_addr(),
    )
    if liveStats:
        graph().run()
    return None
