# Types of the Quadshift module and of the host operations it calls.
#
# The module's functions carry no docstrings; docs/host-interface.md describes
# the host side in prose. Every amount is an int or a float, as the host passes
# it: ints stay exact, floats are rounded to cents as the interpreter's
# round(x, 2) does.
#
# TablehandHost, LiveGraphHost and LiveGraphWindow exist only for type
# checkers: import them under `if TYPE_CHECKING:` (or quote them) and check a
# host module with, for example, `_: TablehandHost = Tablehand`.

import math as math
import random as random
import time as time
from collections.abc import Iterable, Sequence
from datetime import datetime as datetime
from typing import Literal, Protocol, TypeAlias, overload, type_check_only

_Amount: TypeAlias = int | float
# What a simulated session ends with: goal reached, loss limit reached, or
# neither (only with a NaN among the amounts).
_Verdict: TypeAlias = Literal["yes", "no"] | None
# The outcome a live session reports through save_data and send_email.
_Outcome: TypeAlias = Literal["Won", "Lost", "Tied", "Table Limit"]

@type_check_only
class ChipCounts(Protocol):
    """A chip selection: items() yields (chip value, count) pairs that make up an amount."""

    def items(self) -> Iterable[tuple[_Amount, int]]: ...

@type_check_only
class TablehandHost(Protocol):
    """The operations of the host's Tablehand module that Quadshift calls.

    Every argument is passed by position (send_email's sender by keyword), so a
    host may name its parameters as it likes. A result typed `object` is
    either ignored or only tested for its truth value.
    """

    def max_bets(self, casino: str, table: str, /) -> Sequence[_Amount]:
        """The table's limits; item 3 is the largest stake on one corner."""
    def is_light(self, casino: str, table: str, /) -> object:
        """True while play must not start; polled until false."""
    def mute(self, casino: str, table: str, /) -> object:
        """Mutes the table (at most once per session, at the start gate)."""
    def speak_message(self, /) -> object:
        """Speaks a notice (twice per session at most, 7 seconds apart)."""
    def can_I_bet(self, casino: str, table: str, /) -> object:
        """True when bets may be placed now."""
    def bet_time_closed(self, casino: str, table: str, /) -> object:
        """True once betting has closed for the current spin."""
    def result_check(self, casino: str, table: str, attempt: int, /) -> int:
        """The winning number of the spin, 0 to 36 (attempt is always 1)."""
    def find_best_combination(
        self, casino: str, table: str, currency: str, amount: _Amount, version: object, /
    ) -> ChipCounts:
        """The chips that make up amount, as (chip value, count) pairs."""
    def click_at_base_unit(
        self,
        casino: str,
        table: str,
        currency: str,
        chip: _Amount,
        balance: _Amount,
        initial_balance: _Amount,
        version: object,
        /,
    ) -> object:
        """Selects that chip for the clicks that follow (balance: before this spin's stake)."""
    def click_on_square(self, casino: str, table: str, square: int, /) -> object:
        """Places one selected chip on the corner whose smallest number is square."""
    def click_at_repeat(self, casino: str, table: str, initial_balance: _Amount, version: object, /) -> object:
        """Places the previous spin's bets again."""
    def click_at_double(self, casino: str, table: str, initial_balance: _Amount, version: object, /) -> object:
        """Doubles every bet on the layout."""
    def optimize_bet_placement(
        self, casino: str, table: str, currency: str, squares: int, amount: _Amount, version: object, /
    ) -> Literal["Old way"] | tuple[Sequence[_Amount], Sequence[int]]:
        """How to lay amount over squares (always 5) corners.

        "Old way" for chip by chip, or a plan: chip values (0 for none) and,
        of the same length, how many doublings follow each chip.
        """
    def format_time(self, seconds: int, /) -> object:
        """The session's duration in whole seconds, as the host reports it."""
    def save_data(self, record: list[object], /) -> object:
        """Stores the session record of nine items.

        Date "dd/mm/yyyy", casino, "Quadshift", base unit, start balance,
        goal, final balance, outcome, and what format_time returned.
        """
    def send_email(
        self,
        casino: str,
        table: str,
        to_addr: str,
        result: _Outcome,
        currency: str,
        base_unit: _Amount,
        initial_balance: _Amount,
        balance: _Amount,
        goal: _Amount,
        total_time: object,
        strategy: str,
        /,
        *,
        from_addr: str,
    ) -> object:
        """Mails the session report; strategy is "Quadshift", total_time what format_time returned."""
    def get_base_units(self, casino: str, table: str, currency: str, /) -> Sequence[_Amount]:
        """The candidate base units of the table, in the host's order."""

@type_check_only
class LiveGraphWindow(Protocol):
    """The live statistics window that LiveGraphHost.LiveGraph returns."""

    def update_graph(self, label: str, spins: list[int], balances: list[_Amount], stake: _Amount, /) -> object:
        """New data: spin counts and balances of equal length, and the current stake."""
    def keep_alive(self, /) -> object:
        """Called after every update_graph."""
    def run(self, /) -> object:
        """Called once, as the last host call of the session; the session returns after it."""

@type_check_only
class LiveGraphHost(Protocol):
    """The host's Live_Graph module as Quadshift uses it."""

    def LiveGraph(self, title: str, strategy: str, icon: str, initial_balance: _Amount, /) -> LiveGraphWindow:
        """Opens the window ("Live Stats", "Quadshift", the icon's path, the start balance)."""

Tablehand: TablehandHost
Live_Graph: LiveGraphHost

@overload
def nearest_multiple_of_4(base_unit: int, value: _Amount) -> int: ...
@overload
def nearest_multiple_of_4(base_unit: float, value: _Amount) -> float: ...
@overload
def winning_results(permuted_squares: Sequence[int], level: Literal[2, 3, 4, 5, 6]) -> list[int]: ...
@overload
def winning_results(permuted_squares: Sequence[int], level: _Amount) -> list[int] | None: ...
def Quadshift_Strategy(
    casino: str,
    table: str,
    currency: str,
    base_unit: _Amount,
    initial_balance: _Amount,
    goal: _Amount,
    max_loss: _Amount,
    center: object,
    to_addr: str,
    version: object,
    liveStats: bool,
) -> None: ...
def Quadshift_Simulator(base_unit: _Amount, initial_balance: _Amount, goal: _Amount, max_loss: _Amount) -> _Verdict: ...
def Quadshift_Percentage(
    base_unit: _Amount,
    initial_balance: _Amount,
    goal: _Amount,
    max_loss: _Amount,
    username: object,
    already_checked: bool,
) -> float: ...
def Quadshift_Optimal_Base_Unit(
    casino: str,
    table: str,
    currency: str,
    initial_balance: _Amount,
    goal: _Amount,
    max_loss: _Amount,
    username: object,
) -> tuple[_Amount, float]: ...
