"""Pure-Python model of the stake ladder and the offline analysis.

Written straight from the rules, with the same operand order and the same
calls into `random`, so that from one generator state it gives the same
verdicts and leaves the generator in the same state as the module; the live
model plays its sessions on the same Ladder. The module-level names it
reaches (`random`, `winning_results`, `nearest_multiple_of_4`, `len`,
`Quadshift_Simulator`, `Quadshift_Percentage`, `Tablehand`) are looked up on
`ns` (then the builtins), a namespace object, at each use, as the module
looks them up in its own namespace. By default `ns` holds the shared
`random` module and the model's own functions, so the model stands apart
from the module; pass the Quadshift module as `ns` to see its rebound names.
"""

import builtins
import random as _random_module

from host_answers import Answer
from squares_model import nearest_multiple_of_4, winning_results

SQUARES = [(1, 2), (7, 8), (13, 14), (19, 20), (25, 26), (31, 32)]
MULTIPLIER_LEVELS = [0, 0, 1, 1, 2, 4, 8]
STAKE_FACTOR = {2: 2, 3: 3, 4: 8, 5: 20, 6: 48}


class _Unset:
    def __repr__(self):
        return "UNSET"


# What a local holds before its first assignment: None is a value like any
# other, which a double's draw may well return.
UNSET = _Unset()


def unbound_local(name):
    return UnboundLocalError(f"local variable '{name}' referenced before assignment")


def lookup(ns, name):
    """A name as a module function body sees it: namespace, then builtins."""
    try:
        return getattr(ns, name)
    except AttributeError:
        pass
    try:
        return getattr(builtins, name)
    except AttributeError:
        raise NameError(f"name '{name}' is not defined") from None


class Ladder:
    """The ladder state and its operations; `ns` supplies the looked-up names."""

    def __init__(self, ns, base_unit, initial_balance, goal, max_loss):
        self.ns = ns
        self.base_unit = base_unit
        self.level = 2
        self.initial_balance = round(initial_balance, 2)
        self.checkpoint_balance = round(self.initial_balance, 2)
        self.balance = round(self.initial_balance, 2)
        self.max_loss = round(max_loss, 2)
        self.goal = round(goal, 2)
        self.sublevel = 0
        self.bet_amount = round(2 * base_unit, 2)
        self.difference_bet = None
        self.permuted_squares = UNSET
        self.random_elements = None
        self.has_difference_bet = False

    def keep_going(self):
        return (self.balance - self.bet_amount >= self.initial_balance - self.max_loss
                and self.balance < self.initial_balance + self.goal)

    def draw(self):
        self.random_elements = [lookup(self.ns, "random").choice(t) for t in SQUARES]
        self.permuted_squares = lookup(self.ns, "random").sample(self.random_elements,
                                                                 lookup(self.ns, "len")(self.random_elements))

    def set_stake(self, live=False):
        if self.sublevel == 0:
            self.bet_amount = round(STAKE_FACTOR[self.level] * self.base_unit, 2)
            return
        self.difference_bet = 0.25 * lookup(self.ns, "nearest_multiple_of_4")(
            self.base_unit, self.checkpoint_balance - self.balance)
        self.has_difference_bet = True
        if live and self.difference_bet > 0.1:
            self.difference_bet = round(self.difference_bet, 1)
        self.bet_amount = round(self.difference_bet * 5, 2)

    def affordable(self):
        return not (self.balance - self.bet_amount < self.initial_balance - self.max_loss)

    def place(self, live=False):
        if live:
            self.balance -= round(self.bet_amount, 2)
            self.balance = round(self.balance, 2)
        else:
            self.balance = round(self.balance - round(self.bet_amount, 2), 2)

    def staked(self):
        """Whether the state being settled was ever bet: a live table can report a
        result before the first draw, or in recovery before its first stake."""
        return self.permuted_squares is not UNSET and (self.sublevel == 0 or self.has_difference_bet)

    def settle(self, result, live=False):
        # Live play lets a result with nothing at stake for it move nothing.
        if live and not self.staked():
            return
        winning = lookup(self.ns, "winning_results")
        if self.permuted_squares is UNSET:
            raise unbound_local("permuted_squares")
        won = result in winning(self.permuted_squares, self.level)
        if self.level == 6:
            if won:
                self.balance = round(self.balance + 9 * self.base_unit * MULTIPLIER_LEVELS[self.level], 2)
            self.level = 5
            self.sublevel = 1
        elif self.level <= 5 and self.sublevel == 0:
            if won:
                self.balance = round(self.balance + (9 * self.base_unit) * MULTIPLIER_LEVELS[self.level], 2)
                self.checkpoint_balance = self.balance
                self.level = 2
            else:
                self.level = self.level + 1
        elif self.level == 5 and self.sublevel == 1:
            if won:
                if not self.has_difference_bet:
                    raise unbound_local("difference_bet")
                self.balance = round(self.balance + 9 * self.difference_bet, 2)
                self.checkpoint_balance = self.balance
                self.level = 2
                self.sublevel = 0


def _namespace(ns):
    return ns if ns is not None else _Default


def too_small_message(base_unit):
    return f"base unit {base_unit!r} is too small: every stake rounds to 0"


def stakes_round_to_zero(base_unit):
    """The dead-base-unit test: the top stake, hence every stake, rounds to 0."""
    return round(STAKE_FACTOR[6] * base_unit, 2) == 0


def simulator(base_unit, initial_balance, goal, max_loss, ns=None, trace=None):
    """Quadshift_Simulator; `trace`, when a list, receives one ladder snapshot per spin."""
    ns = _namespace(ns)
    lad = Ladder(ns, base_unit, initial_balance, goal, max_loss)
    first = True
    while lad.keep_going():
        if first:
            first = False
            # A base unit whose every stake rounds to 0 would never end the run.
            if base_unit != 0 and stakes_round_to_zero(base_unit):
                raise ValueError(too_small_message(base_unit))
        if lad.level == 2:
            lad.draw()
        lad.set_stake()
        if not lad.affordable():
            break
        lad.place()
        result = lookup(ns, "random").randint(0, 36)
        state = (lad.level, lad.sublevel, lad.bet_amount, lad.difference_bet if lad.sublevel else None)
        lad.settle(result)
        if trace is not None:
            trace.append(state + (result, lad.balance, lad.checkpoint_balance))
    if lad.balance >= lad.initial_balance + lad.goal:
        return "yes"
    elif lad.balance - lad.bet_amount < lad.initial_balance - lad.max_loss:
        return "no"
    else:
        return None


def percentage(base_unit, initial_balance, goal, max_loss, username, already_checked, ns=None, simulate=None):
    """Quadshift_Percentage; the simulator is looked up on `ns` on every pass unless `simulate` is given."""
    ns = _namespace(ns)
    if not already_checked:
        print("Please wait while calculating the probability ...")
    result = 0
    repetition = 10000
    for i in range(repetition):
        sim = simulate if simulate is not None else lookup(ns, "Quadshift_Simulator")
        result += sim(base_unit, initial_balance, goal, max_loss) == "yes"
    return result * 100 / repetition


def optimal_base_unit(casino, table, currency, initial_balance, goal, max_loss, username, ns=None,
                      estimate=None):
    """Quadshift_Optimal_Base_Unit; estimates go through `estimate` or the namespace's Quadshift_Percentage."""
    ns = _namespace(ns)
    print("Please wait while calculating the optimal base unit ...")
    already_checked = True
    percentages = []
    base_units = lookup(ns, "Tablehand").get_base_units(casino, table, currency)
    # What fails from here on fails in using the host's answer, but for an estimate.
    answer = Answer("Tablehand.get_base_units", (casino, table, currency), base_units)
    with answer.use():
        for base_unit in base_units:
            if (base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss
                    and not stakes_round_to_zero(base_unit)):
                with answer.aside():
                    est = estimate if estimate is not None else lookup(ns, "Quadshift_Percentage")
                    percentages.append(est(base_unit, initial_balance, goal, max_loss, username, already_checked))
            else:
                percentages.append(0.0)
        max_percentage = max(percentages)
        index = percentages.index(max_percentage)
        return (base_units[index], max_percentage)


class _Default:
    """The namespace used when none is given: the model's own functions."""

    random = _random_module
    winning_results = staticmethod(winning_results)
    nearest_multiple_of_4 = staticmethod(nearest_multiple_of_4)
    Quadshift_Simulator = staticmethod(simulator)
    Quadshift_Percentage = staticmethod(percentage)

