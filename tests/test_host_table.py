"""The simulated table: its spin cycle, chips, layout and books, and live sessions played on it."""

import email
import random
import sqlite3
from decimal import Decimal

import pytest

import squares_model
import Tablehand
from host_doubles import Log, RecordingRandom
from Tablehand import SimulatedTable, TableError, VirtualClock, money

GAME = ("Northgate", "European Roulette")
MULTIPLIER = [0, 0, 1, 1, 2, 4, 8]


class FixedWheel:
    """Lands on the given numbers first, then on those of a seeded wheel."""

    def __init__(self, numbers, seed=0):
        self.numbers, self.rest = list(numbers), random.Random(seed)

    def randint(self, a, b):
        return self.numbers.pop(0) if self.numbers else self.rest.randint(a, b)


class LayoutWatch:
    """A Live_Graph whose window notes the table's layout at every update."""

    def __init__(self, table):
        self.table, self.seen = table, []

    def LiveGraph(self, *args):
        watch = self

        class Window:
            def update_graph(self, label, spins, balances, stake):
                watch.seen.append((dict(watch.table.layout), stake))

            def keep_alive(self):
                pass

            def run(self):
                watch.ran = True

        return Window()


def new_table(**options):
    options = {"seed": 1, "quiet": True, **options}
    return Tablehand.setup(**options)


def finish_window(table):
    table.clock.sleep(table.window)
    assert table.bet_time_closed(*GAME)
    table.clock.sleep(table.spin_time)
    assert table.bet_time_closed(*GAME)


# --- live sessions on the table ---------------------------------------------------


@pytest.mark.parametrize("lose_first", [0, 6])
@pytest.mark.parametrize(
    "currency, base_unit",
    [("USD", 0.1), ("USD", 0.5), ("USD", 1), ("EUR", 0.2), ("GBP", 0.05), ("GBP", 0.01)],
)
@pytest.mark.parametrize("seed", range(4))
def test_layout_holds_the_ladder_stakes_and_books_agree(qs, tmp_path, seed, currency, base_unit, lose_first):
    table = new_table(seed=seed, balance=300, out_dir=tmp_path)
    table.rng = FixedWheel([0] * lose_first, seed)
    watch = LayoutWatch(table)
    qs.time, qs.Tablehand, qs.Live_Graph = table.clock, Tablehand, watch
    log = Log()
    qs.random = RecordingRandom(log)
    random.seed(seed)
    qs.Quadshift_Strategy(*GAME, currency, base_unit, 300, 30 * base_unit, 250, None, "p@example.com", 1, True)

    draws = [e[-1] for e in log.of("random.sample")]
    passes = watch.seen[1:-1]  # the first update opens the window, the last closes the session
    numbers = [n for n, _, _ in table.spins]
    # One bet per window, each settled before the next; the session may stop
    # right after a bet, when the balance left could not cover that stake again.
    assert len(passes) - len(numbers) in (0, 1)
    assert table.layout == (passes[-1][0] if len(passes) > len(numbers) else {})
    numbers.append(None)
    level, sublevel, recoveries = 2, 0, 0
    for (layout, stake), number in zip(passes, numbers):
        if (level, sublevel) == (2, 0):
            squares = draws.pop(0)
        bet = squares[: 5 if sublevel else level]
        assert sorted(layout) == sorted(bet)
        if sublevel:
            recoveries += 1
            per_square = money(stake) / 5
        else:
            per_square = money(base_unit) * MULTIPLIER[level]
        assert [layout[s] for s in bet] == [per_square] * len(bet)
        assert sum(layout.values()) == money(stake)
        won = number in squares_model.winning_results(squares, level)
        if level == 6:
            level, sublevel = 5, 1
        elif sublevel == 0:
            level = 2 if won else level + 1
        elif won:
            level, sublevel = 2, 0
    assert not draws
    assert recoveries >= (1 if lose_first else 0)
    record = table.records[-1]
    assert table.committed == money(record[6])
    assert table.mismatches == [] and table.shortfalls == []
    assert watch.ran


def test_table_reports_a_balance_that_differs(qs, tmp_path):
    # 0.15 cannot be made from these chips: the table lays 0.1 and its books drift.
    table = new_table(balance=100, out_dir=tmp_path)
    qs.time, qs.Tablehand = table.clock, Tablehand
    random.seed(3)
    qs.Quadshift_Strategy(*GAME, "USD", 0.15, 100, 2, 50, None, "p@example.com", 1, False)
    assert table.shortfalls
    assert table.mismatches
    assert table.committed != money(table.records[-1][6])


# --- the spin cycle ------------------------------------------------------------


def test_spin_cycle_offers_one_bet_per_window_and_the_result_before_the_next():
    table = new_table(window=15, spin_time=10, poll=0.25)
    table.rng = FixedWheel([17])
    assert table.can_I_bet(*GAME) is True
    assert table.can_I_bet(*GAME) is False  # the window's bet was granted
    assert table.bet_time_closed(*GAME) is False
    table.clock.sleep(15)
    assert table.bet_time_closed(*GAME) is True  # closed, ball spinning
    assert table.can_I_bet(*GAME) is False
    table.clock.sleep(10)
    assert table.can_I_bet(*GAME) is False  # the result is out, but not yet reported
    assert table.bet_time_closed(*GAME) is True  # ... now it is, and the next window opens
    assert table.can_I_bet(*GAME) is True
    assert table.result_check(*GAME, 1) == 17
    assert table.bet_time_closed(*GAME) is False
    assert table.can_I_bet(*GAME) is True  # the new window's bet
    assert table.can_I_bet(*GAME) is False


def test_no_bet_granted_too_late_in_a_window():
    table = new_table(window=15, poll=0.25)
    table.can_I_bet(*GAME)
    finish_window(table)
    assert table.can_I_bet(*GAME)  # with the result on show
    table.result_check(*GAME, 1)
    table.clock.sleep(12.5)
    assert table.can_I_bet(*GAME) is False


def test_start_light_and_sound():
    table = new_table(light_polls=2)
    assert [table.is_light(*GAME) for _ in range(3)] == [True, True, False]
    table.mute(*GAME)
    table.speak_message()
    table.speak_message()
    assert table.muted and table.notices == 2


# --- layout, chips and payouts ---------------------------------------------------------


def test_chips_repeat_double_and_payout():
    table = new_table(balance=100)
    table.rng = FixedWheel([9, 0])
    table.can_I_bet(*GAME)
    table.click_at_base_unit(*GAME, "USD", 1, 100, 100, 1)
    table.click_on_square(*GAME, 8)
    table.click_at_base_unit(*GAME, "USD", 0.5, 100, 100, 1)
    table.click_on_square(*GAME, 13)
    table.click_on_square(*GAME, 13)
    assert table.layout == {8: Decimal("1.00"), 13: Decimal("1.00")}
    finish_window(table)  # 9 is on corner 8: 1 back plus 8
    assert table.balance == Decimal("107.00")
    assert table.result_check(*GAME, 1) == 9
    table.can_I_bet(*GAME)
    table.click_at_repeat(*GAME, 100, 1)
    table.click_at_base_unit(*GAME, "USD", 0.1, 107, 100, 1)
    table.click_on_square(*GAME, 20)
    table.click_at_double(*GAME, 100, 1)
    assert table.layout == {8: Decimal("2.00"), 13: Decimal("2.00"), 20: Decimal("0.20")}
    finish_window(table)
    assert table.balance == Decimal("102.80")
    assert table.spins == [(9, Decimal("2.00"), Decimal("9.00")), (0, Decimal("4.20"), Decimal("0"))]
    assert table.mismatches == []


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda t: t.click_on_square(*GAME, 1), "no chip selected"),
        (lambda t: t.click_at_base_unit(*GAME, "USD", 0.25, 100, 100, 1), "no chip of 0.25"),
        (lambda t: t.click_at_base_unit(*GAME, "JPY", 1, 100, 100, 1), "no chips for currency"),
        (lambda t: (t.click_at_base_unit(*GAME, "USD", 1, 100, 100, 1), t.click_on_square(*GAME, 3)),
         "3 is not a corner"),
        (lambda t: (t.clock.sleep(20), t.click_at_repeat(*GAME, 100, 1)), "repeat while betting is closed"),
    ],
)
def test_clicks_the_table_refuses(action, message):
    table = new_table(balance=100)
    table.can_I_bet(*GAME)
    with pytest.raises(TableError, match=message):
        action(table)


@pytest.mark.parametrize(
    "currency, amount, chips",
    [
        ("USD", 0.4, {0.1: 4}),
        ("USD", 2.6, {1: 2, 0.5: 1, 0.1: 1}),
        ("USD", 21, {10: 2, 1: 1}),
        ("USD", 0, {}),
        ("EUR", 0.4, {0.2: 2}),
        ("EUR", 0.7, {0.5: 1, 0.2: 1}),
        ("GBP", 0.3, {0.25: 1, 0.05: 1}),
        ("GBP", 0.03, {0.01: 3}),
    ],
)
def test_find_best_combination_makes_the_amount_with_fewest_chips(currency, amount, chips):
    table = new_table()
    got = table.find_best_combination(*GAME, currency, amount, 1)
    assert got == chips
    assert list(got) == sorted(got, reverse=True)
    assert table.shortfalls == []


@pytest.mark.parametrize("amount", [1234.5, 7777.7, 50000.3])
def test_large_amounts_are_made_exactly(amount):
    table = new_table()
    got = table.find_best_combination(*GAME, "USD", amount, 1)
    assert sum(money(c) * n for c, n in got.items()) == money(amount)


def test_an_amount_the_chips_cannot_make_is_noted():
    table = new_table()
    assert table.find_best_combination(*GAME, "USD", 0.05, 1) == {}
    assert table.shortfalls == [(0.05, Decimal("0.00"))]


def apply_plan(bets, doubles):
    value = Decimal(0)
    for b, d in zip(bets, doubles):
        value = (value + money(b)) * 2**d
    return value


@pytest.mark.parametrize("currency", ["USD", "EUR", "GBP"])
def test_plans_lay_the_exact_amount_in_fewer_clicks(currency):
    table = new_table()
    planned = 0
    for cents in range(1, 2001, 7):
        per_square = Decimal(cents) / 100
        answer = table.optimize_bet_placement(*GAME, currency, 5, float(per_square * 5), 1)
        if answer == "Old way":
            continue
        planned += 1
        bets, doubles = answer
        assert len(bets) == len(doubles)
        assert apply_plan(bets, doubles) == per_square
        clicks = sum(6 for b in bets if b) + sum(doubles)
        old = table.find_best_combination(*GAME, currency, float(per_square), 1)
        assert clicks < 5 * sum(old.values()) + len(old)
    assert planned > 10


@pytest.mark.parametrize(
    "amount, answer",
    [(2.0, ([0.1], [2])), (0.5, "Old way"), (2.5, "Old way"), (0.12, "Old way"), (4.0, ([0.1], [3]))],
)
def test_optimize_bet_placement_cases(amount, answer):
    assert new_table().optimize_bet_placement(*GAME, "USD", 5, amount, 1) == answer


# --- limits, times, reports ---------------------------------------------------------


def test_limits_and_base_units():
    table = new_table()
    assert table.max_bets(*GAME)[3] == 400
    assert table.get_base_units(*GAME, "EUR") == [0.1, 0.2, 0.5, 1]
    with pytest.raises(ValueError, match="does not play in 'GBP'"):
        table.get_base_units(*GAME, "GBP")
    with pytest.raises(ValueError, match="unknown table"):
        table.max_bets("Northgate", "Craps")


@pytest.mark.parametrize("seconds, text", [(0, "00:00:00"), (59, "00:00:59"), (3725, "01:02:05"),
                                           (360000, "100:00:00")])
def test_format_time(seconds, text):
    assert Tablehand.format_time(seconds) == text


def test_virtual_clock_moves_only_when_slept_on():
    clock = VirtualClock(start=100)
    clock.sleep(0.05)
    clock.sleep(7)
    assert clock.time() == pytest.approx(107.05)
    with pytest.raises(ValueError):
        clock.sleep(-1)


def test_save_data_appends_to_the_database(tmp_path):
    table = new_table(balance=107, out_dir=tmp_path)
    record = ["05/03/2025", "Northgate", "Quadshift", 1, 100, 7, 107, "Won", "00:01:05"]
    table.save_data(record)
    table.save_data(record)
    with sqlite3.connect(tmp_path / "tablehand.sqlite") as db:
        rows = db.execute("SELECT * FROM sessions").fetchall()
    assert rows == [("05/03/2025", "Northgate", "Quadshift", 1.0, 100.0, 7.0, 107.0, "Won", "00:01:05")] * 2
    with pytest.raises(ValueError, match="9 items"):
        table.save_data(record[:8])


def test_send_email_writes_a_message_to_the_outbox(tmp_path):
    table = new_table(out_dir=tmp_path)
    path = table.send_email(*GAME, "p@example.com", "Lost", "USD", 0.5, 100, 61.5, 10, "00:12:00", "Quadshift",
                            from_addr="tables@example.org")
    assert path.parent == tmp_path / "outbox"
    msg = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    assert (msg["From"], msg["To"]) == ("tables@example.org", "p@example.com")
    assert msg["Subject"] == "Quadshift session at Northgate: Lost"
    body = msg.get_content()
    assert "Final balance: 61.5 USD" in body and "Duration: 00:12:00" in body


def test_module_operations_act_on_the_current_table():
    first = Tablehand.setup(light_polls=1)
    assert Tablehand.is_light(*GAME) is True
    second = Tablehand.setup()
    assert Tablehand.current() is second is not first
    assert Tablehand.is_light(*GAME) is False
    assert Tablehand.format_time(61) == "00:01:01"
