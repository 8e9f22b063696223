"""Pure-Python model of the exact odds.

The model is a Markov chain over the whole state of the simulator between
two spins (level, sublevel, balance, checkpoint and the stake the loop test
sees), built with the interpreter's own arithmetic straight from the rules:
ints stay ints where the rules keep them, and states of equal value but
different type stay apart. It knows nothing of checkpoint cycles, so it checks
the native calculator's cycle paths and its double arithmetic independently.
The chain is solved densely with numpy, which limits it to small sessions.
"""

import math
from fractions import Fraction

import numpy as np

MULTIPLIER_LEVELS = [0, 0, 1, 1, 2, 4, 8]
STAKE_FACTOR = {2: 2, 3: 3, 4: 8, 5: 20, 6: 48}


def nearest_multiple_of_4(base_unit, value):
    unit_block = 4 * base_unit
    return round(math.ceil(value / unit_block) * unit_block, 2)


def win_chance(level):
    return Fraction(4 * level, 37)


def _key(*values):
    return tuple((type(v), v) for v in values)


OUTCOMES = ("Won", "Lost", "Tied", "Table Limit")


def spin_chain(base_unit, initial_balance, goal, max_loss, live=False, max_states=6000, table_limit=None,
               outcomes=False):
    """Returns (probability, expected spins, expected final balance, expected staked);
    with outcomes, also the probability of each outcome the live close names.
    table_limit (live play only) is the table's largest stake per square."""
    initial_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    bet_amount = round(2 * base_unit, 2)

    def keep_going(balance, bet_amount):
        return balance - bet_amount >= initial_balance - max_loss and balance < initial_balance + goal

    def verdict(balance):
        return balance >= initial_balance + goal

    def close(balance, bet_amount):
        if balance >= initial_balance + goal:
            return "Won"
        if balance - bet_amount < initial_balance - max_loss and balance != initial_balance:
            return "Lost"
        if balance == initial_balance:
            return "Tied"
        return "Table Limit"

    def barred(level, sublevel, difference_bet):
        if not live or table_limit is None:
            return False
        if sublevel:
            return round(difference_bet, 2) > table_limit
        return (base_unit if level <= 3 else {4: 2, 5: 4, 6: 8}[level] * base_unit) > table_limit

    start = (2, 0, balance, balance, bet_amount)
    index = {_key(*start): 0}
    states = [start]
    rows = []  # per state: (terminal balance or None, spins, staked, [(target, prob)], outcome)

    def intern(state):
        k = _key(*state)
        if k not in index:
            if len(states) >= max_states:
                raise RuntimeError("model chain too large")
            index[k] = len(states)
            states.append(state)
        return index[k]

    i = 0
    while i < len(states):
        level, sublevel, balance, checkpoint, bet_amount = states[i]
        i += 1
        if not keep_going(balance, bet_amount):
            rows.append((balance, 0, 0, [], close(balance, bet_amount)))
            continue
        if sublevel == 0:
            bet_amount = round(STAKE_FACTOR[level] * base_unit, 2)
        else:
            difference_bet = 0.25 * nearest_multiple_of_4(base_unit, checkpoint - balance)
            if live and difference_bet > 0.1:
                difference_bet = round(difference_bet, 1)
            bet_amount = round(difference_bet * 5, 2)
        if balance - bet_amount < initial_balance - max_loss or barred(
            level, sublevel, difference_bet if sublevel else None
        ):
            # The refused stake ends the run; the verdict sees it.
            rows.append((balance, 0, 0, [], close(balance, bet_amount)))
            continue
        staked = round(bet_amount, 2)
        balance = round(balance - staked, 2)
        p = win_chance(level)
        if level == 6:
            won = round(balance + 9 * base_unit * MULTIPLIER_LEVELS[level], 2)
            out = [((5, 1, won, checkpoint, bet_amount), p), ((5, 1, balance, checkpoint, bet_amount), 1 - p)]
        elif sublevel == 0:
            won = round(balance + (9 * base_unit) * MULTIPLIER_LEVELS[level], 2)
            out = [((2, 0, won, won, bet_amount), p), ((level + 1, 0, balance, checkpoint, bet_amount), 1 - p)]
        else:
            won = round(balance + 9 * difference_bet, 2)
            out = [((2, 0, won, won, bet_amount), p), ((5, 1, balance, checkpoint, bet_amount), 1 - p)]
        rows.append((None, 1, staked, [(intern(s), float(q)) for s, q in out], None))

    n = len(states)
    a = np.eye(n)
    b = np.zeros((n, 4 + len(OUTCOMES)))
    for s, (final, spins, staked, out, ending) in enumerate(rows):
        for t, q in out:
            a[s, t] -= q
        if final is None:
            b[s, 1], b[s, 3] = spins, staked
        else:
            b[s, 0], b[s, 2] = (1.0 if verdict(final) else 0.0), final
            b[s, 4 + OUTCOMES.index(ending)] = 1.0
    x = np.linalg.solve(a, b)
    figures = tuple(float(v) for v in x[0, :4])
    if outcomes:
        return figures, {name: float(v) for name, v in zip(OUTCOMES, x[0, 4:])}
    return figures


def replay_session(base_unit, initial_balance, goal, max_loss, outcomes):
    """Plays the simulator's rules with a scripted win/loss per spin; returns the
    verdict and the balance, or None when the script runs out first."""
    initial_balance = round(initial_balance, 2)
    balance = checkpoint = round(initial_balance, 2)
    max_loss, goal = round(max_loss, 2), round(goal, 2)
    level, sublevel, bet_amount = 2, 0, round(2 * base_unit, 2)
    outcomes = iter(outcomes)
    while balance - bet_amount >= initial_balance - max_loss and balance < initial_balance + goal:
        if sublevel == 0:
            bet_amount = round(STAKE_FACTOR[level] * base_unit, 2)
        else:
            difference_bet = 0.25 * nearest_multiple_of_4(base_unit, checkpoint - balance)
            bet_amount = round(difference_bet * 5, 2)
        if balance - bet_amount < initial_balance - max_loss:
            break
        balance = round(balance - round(bet_amount, 2), 2)
        won = next(outcomes, None)
        if won is None:
            return None
        if level == 6:
            if won:
                balance = round(balance + 9 * base_unit * MULTIPLIER_LEVELS[level], 2)
            level, sublevel = 5, 1
        elif sublevel == 0:
            if won:
                balance = round(balance + (9 * base_unit) * MULTIPLIER_LEVELS[level], 2)
                checkpoint, level = balance, 2
            else:
                level += 1
        elif won:
            balance = round(balance + 9 * difference_bet, 2)
            checkpoint, level, sublevel = balance, 2, 0
    return ("yes" if balance >= initial_balance + goal else "no"), balance


def tree_probability(base_unit, initial_balance, goal, max_loss, depth=24):
    """Sums the probability of every win/loss sequence that ends the session
    within depth spins, each sequence replayed by replay_session; a lower
    bound that is exact when every session ends within depth spins."""
    total = Fraction(0)
    unfinished = []

    def walk(prefix, prob):
        nonlocal total
        res = replay_session(base_unit, initial_balance, goal, max_loss, prefix)
        if res is not None:
            if res[0] == "yes":
                total += prob
            return
        if len(prefix) == depth:
            unfinished.append(prefix)
            return
        level = _level_after(base_unit, initial_balance, goal, max_loss, prefix)
        p = win_chance(level)
        walk(prefix + [True], prob * p)
        walk(prefix + [False], prob * (1 - p))

    walk([], Fraction(1))
    return total, unfinished


def _level_after(base_unit, initial_balance, goal, max_loss, prefix):
    """The number of squares bet on the spin after prefix (5 in recovery)."""
    level, sublevel = 2, 0
    for won in prefix:
        if level == 6:
            level, sublevel = 5, 1
        elif sublevel == 0:
            level = 2 if won else level + 1
        elif won:
            level, sublevel = 2, 0
    return level


def every_path(base_unit, initial_balance, goal, max_loss, live=False, table_limit=None, max_paths=20000,
               max_spins=400):
    """Every win/loss sequence of a session, played with the interpreter's own
    arithmetic (the simulator's rules; with live, live play's rounding of the
    recovery stake and its table-limit test), with its exact probability.
    Returns {(final balance, spins): Fraction}; raises when the session has
    more than max_paths paths (a recovery that repeats for ever has
    infinitely many) or a path longer than max_spins."""
    initial_balance = round(initial_balance, 2)
    max_loss, goal = round(max_loss, 2), round(goal, 2)
    floor, target = initial_balance - max_loss, initial_balance + goal
    leaves = {}
    # Each item: probability, spins, level, sublevel, balance, checkpoint, bet_amount.
    stack = [(Fraction(1), 0, 2, 0, round(initial_balance, 2), round(initial_balance, 2), round(2 * base_unit, 2))]
    while stack:
        prob, spins, level, sublevel, balance, checkpoint, bet_amount = stack.pop()
        ended = not (balance - bet_amount >= floor and balance < target)
        if not ended:
            difference_bet = None
            if sublevel == 0:
                bet_amount = round(STAKE_FACTOR[level] * base_unit, 2)
                per_square = MULTIPLIER_LEVELS[level] * base_unit
            else:
                difference_bet = 0.25 * nearest_multiple_of_4(base_unit, checkpoint - balance)
                if live and difference_bet > 0.1:
                    difference_bet = round(difference_bet, 1)
                bet_amount = round(difference_bet * 5, 2)
                per_square = round(difference_bet, 2)
            barred = live and table_limit is not None and per_square > table_limit
            ended = balance - bet_amount < floor or barred
        if ended:
            key = (balance, spins)
            leaves[key] = leaves.get(key, 0) + prob
            if len(leaves) > max_paths:
                raise RuntimeError("too many paths")
            continue
        if spins == max_spins:
            raise RuntimeError("a path too long")
        balance = round(balance - round(bet_amount, 2), 2)
        p = win_chance(level)
        if level == 6:
            won = round(balance + 9 * base_unit * MULTIPLIER_LEVELS[level], 2)
            nexts = [(p, 5, 1, won, checkpoint), (1 - p, 5, 1, balance, checkpoint)]
        elif sublevel == 0:
            won = round(balance + (9 * base_unit) * MULTIPLIER_LEVELS[level], 2)
            nexts = [(p, 2, 0, won, won), (1 - p, level + 1, 0, balance, checkpoint)]
        else:
            won = round(balance + 9 * difference_bet, 2)
            nexts = [(p, 2, 0, won, won), (1 - p, 5, 1, balance, checkpoint)]
        for q, lv, sub, bal, cp in nexts:
            stack.append((prob * q, spins + 1, lv, sub, bal, cp, bet_amount))
    return leaves
