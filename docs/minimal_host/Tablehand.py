"""A minimal Tablehand to start a host from: one table that always takes a bet.

Every betting window gets exactly one bet and every spin is decided at once,
so Quadshift places a bet, reads a result, and so on until its session ends.
Replace each body with the real table's operation; keep the signatures.
"""

import random
from collections.abc import Sequence
from typing import Literal

Amount = int | float

# Limits of the table: straight, split, street, corner, six line, dozen, even chance.
LIMITS: list[Amount] = [100, 200, 300, 400, 600, 2500, 5000]
BASE_UNITS: list[Amount] = [0.1, 0.2, 0.5, 1]

_wheel = random.Random(0)  # the table's own wheel, seeded so that runs repeat; never the shared one
records: list[list[object]] = []
mails: list[tuple[object, ...]] = []


def max_bets(casino: str, table: str) -> list[Amount]:
    return LIMITS


def is_light(casino: str, table: str) -> bool:
    return False


def mute(casino: str, table: str) -> None:
    pass


def speak_message() -> None:
    pass


def can_I_bet(casino: str, table: str) -> bool:
    return True


def bet_time_closed(casino: str, table: str) -> bool:
    return True


def result_check(casino: str, table: str, attempt: int) -> int:
    return _wheel.randint(0, 36)


def find_best_combination(casino: str, table: str, currency: str, amount: Amount, version: object) -> dict[Amount, int]:
    return {amount: 1}  # one chip of exactly that value


def click_at_base_unit(
    casino: str,
    table: str,
    currency: str,
    chip: Amount,
    balance: Amount,
    initial_balance: Amount,
    version: object,
) -> None:
    pass


def click_on_square(casino: str, table: str, square: int) -> None:
    pass


def click_at_repeat(casino: str, table: str, initial_balance: Amount, version: object) -> None:
    pass


def click_at_double(casino: str, table: str, initial_balance: Amount, version: object) -> None:
    pass


def optimize_bet_placement(
    casino: str, table: str, currency: str, squares: int, amount: Amount, version: object
) -> Literal["Old way"] | tuple[Sequence[Amount], Sequence[int]]:
    return "Old way"


def format_time(seconds: int) -> str:
    minutes, secs = divmod(seconds, 60)
    return f"{minutes // 60:02d}:{minutes % 60:02d}:{secs:02d}"


def save_data(record: list[object]) -> None:
    records.append(record)


def send_email(
    casino: str,
    table: str,
    to_addr: str,
    result: str,
    currency: str,
    base_unit: Amount,
    initial_balance: Amount,
    balance: Amount,
    goal: Amount,
    total_time: object,
    strategy: str,
    *,
    from_addr: str,
) -> None:
    report = (casino, table, to_addr, result, currency, base_unit, initial_balance, balance, goal, total_time)
    mails.append((*report, strategy, from_addr))


def get_base_units(casino: str, table: str, currency: str) -> list[Amount]:
    return BASE_UNITS
