"""The simulated table: its spin cycle, chips, layout and books, and live sessions played on it."""

import datetime
import email
import email.policy
import os
import random
import sqlite3
import subprocess
import sys
import types
from decimal import Decimal

import pytest

import squares_model
import Tablehand
from interp import subprocess_env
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
    # One bet per window, each settled before the next, the last one too:
    # the session reads its result before it closes.
    assert len(passes) == len(numbers)
    assert table.layout == {} and table.staked == {}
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


RECORD = ["05/03/2025", "Northgate", "Quadshift", 1, 100, 7, 107, "Won", "00:01:05"]


def saved_rows(path):
    with sqlite3.connect(path) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute("SELECT * FROM sessions")]


def test_save_data_keeps_every_session_as_its_own_row(tmp_path):
    table = new_table(balance=100, out_dir=tmp_path, max_loss=50)
    table.rng = FixedWheel([9, 0])
    table.can_I_bet(*GAME)
    table.click_at_base_unit(*GAME, "USD", 1, 100, 100, 1)
    table.click_on_square(*GAME, 8)
    finish_window(table)  # 9 is on corner 8: 1 staked, 9 paid
    table.result_check(*GAME, 1)
    first = table.save_data(["05/03/2025", "Northgate", "Quadshift", 1, 100, 7, 108, "Won", "00:01:05"])
    second = table.save_data(["05/03/2025", "Northgate", "Quadshift", 1, 100, 7, 108, "Won", "00:01:05"])
    rows = saved_rows(tmp_path / "tablehand.sqlite")
    assert [r["session_id"] for r in rows] == [first, second] and first != second
    assert rows[0] == {
        "session_id": first, "recorded_at": rows[0]["recorded_at"], "date": "05/03/2025", "casino": "Northgate",
        "strategy": "Quadshift", "base_unit": 1.0, "initial_balance": 100.0, "goal": 7.0, "final_balance": 108.0,
        "outcome": "Won", "duration": "00:01:05", "table_name": "European Roulette", "currency": "USD",
        "max_loss": 50.0, "spins": 1, "staked": "1.00", "paid": "9.00", "table_balance": "108.00",
    }
    stamp = datetime.datetime.fromisoformat(rows[0]["recorded_at"])
    assert stamp.tzinfo is not None and abs(stamp - datetime.datetime.now(datetime.timezone.utc)).total_seconds() < 60
    assert (rows[1]["spins"], rows[1]["staked"]) == (0, "0")  # the spins of the first record are not counted again
    with pytest.raises(ValueError, match="9 items"):
        table.save_data(RECORD[:8])


def test_save_data_extends_a_database_of_an_older_table(tmp_path):
    path = tmp_path / "tablehand.sqlite"
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE sessions (date TEXT, casino TEXT, strategy TEXT, base_unit REAL,"
                   " initial_balance REAL, goal REAL, final_balance REAL, outcome TEXT, duration TEXT)")
        db.execute("INSERT INTO sessions VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", RECORD)
    db.close()
    session = new_table(balance=107, out_dir=tmp_path).save_data(RECORD)
    rows = saved_rows(path)
    assert [(r["date"], r["session_id"]) for r in rows] == [("05/03/2025", None), ("05/03/2025", session)]


def test_send_email_writes_a_message_to_the_outbox(tmp_path):
    table = new_table(out_dir=tmp_path)
    session = table.save_data(["05/03/2025", "Northgate", "Quadshift", 0.5, 100, 10, 61.5, "Lost", "00:12:00"])
    path = table.send_email(*GAME, "p@example.com", "Lost", "USD", 0.5, 100, 61.5, 10, "00:12:00", "Quadshift",
                            from_addr="tables@example.org")
    assert path.parent == tmp_path / "outbox" and session in path.name
    msg = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    assert (msg["From"], msg["To"]) == ("tables@example.org", "p@example.com")
    assert msg["Subject"] == "Quadshift session at Northgate: Lost" and msg["X-Session-Id"] == session
    body = msg.get_content()
    assert "Final balance: 61.5 USD" in body and "Duration: 00:12:00" in body and f"Session: {session}" in body


def test_mails_of_the_same_second_each_get_their_own_file(tmp_path, monkeypatch):
    table = new_table(out_dir=tmp_path)
    # The wall clock stands still: every mail is sent in the same second.
    frozen = datetime.datetime(2025, 3, 5, 12, 0, 0, tzinfo=datetime.timezone.utc)
    monkeypatch.setattr(Tablehand, "_datetime", types.SimpleNamespace(
        datetime=types.SimpleNamespace(now=lambda tz=None: frozen), timezone=datetime.timezone))
    paths = [table.send_email(*GAME, "p@example.com", "Won", "USD", 1, 100, 110, 10, "00:01:00", "Quadshift",
                              from_addr="t@example.org") for _ in range(50)]
    assert len(set(paths)) == 50 and sorted((tmp_path / "outbox").iterdir()) == sorted(paths)


def test_abandoned_partial_mails_are_removed_and_live_ones_kept(tmp_path):
    outbox = tmp_path / "outbox"
    outbox.mkdir()
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    abandoned = outbox / f".x.eml.{int(dead.stdout)}.part"
    in_progress = outbox / f".y.eml.{os.getppid()}.part"  # a process that is running
    abandoned.write_text("half")
    in_progress.write_text("half")
    new_table(out_dir=tmp_path).send_email(*GAME, "p@example.com", "Won", "USD", 1, 100, 110, 10, "00:01:00",
                                           "Quadshift", from_addr="t@example.org")
    assert not abandoned.exists() and in_progress.exists()
    assert len(list(outbox.glob("*.eml"))) == 1


def test_a_failed_mail_leaves_no_file(tmp_path, monkeypatch):
    table = new_table(out_dir=tmp_path)

    def full(*args):
        raise OSError("disk full")

    monkeypatch.setattr(Tablehand.os, "fsync", full)
    with pytest.raises(OSError, match="disk full"):
        table.send_email(*GAME, "p@example.com", "Won", "USD", 1, 100, 110, 10, "00:01:00", "Quadshift",
                         from_addr="t@example.org")
    assert list((tmp_path / "outbox").iterdir()) == [] and table.mails == []


SESSIONS_CODE = """
import sys, Tablehand
table = Tablehand.setup(out_dir=sys.argv[1], balance=100, quiet=True)
for i in range(int(sys.argv[2])):
    table.save_data(["05/03/2025", "Northgate", "Quadshift", 1, 100, 7, 100, "Tied", "00:00:01"])
    table.send_email("Northgate", "European Roulette", "p@example.com", "Tied", "USD", 1, 100, 100, 7,
                     "00:00:01", "Quadshift", from_addr="t@example.org")
"""


def test_sessions_ending_together_lose_no_row_and_no_mail(tmp_path):
    # Several processes record and mail sessions at once, many in the same second.
    env = subprocess_env()
    procs = [subprocess.Popen([sys.executable, "-c", SESSIONS_CODE, str(tmp_path), "25"], env=env,
                              stderr=subprocess.PIPE, text=True) for _ in range(8)]
    errors = [p.communicate(timeout=120)[1] for p in procs]
    assert [p.returncode for p in procs] == [0] * 8, errors
    rows = saved_rows(tmp_path / "tablehand.sqlite")
    assert len(rows) == 200 and len({r["session_id"] for r in rows}) == 200
    mails = list((tmp_path / "outbox").iterdir())
    assert len(mails) == 200 and all(m.suffix == ".eml" for m in mails)
    ids = {email.message_from_bytes(m.read_bytes())["X-Session-Id"] for m in mails}
    assert ids == {r["session_id"] for r in rows}


# --- the betting window holds the longest placement ---------------------------------------


@pytest.mark.parametrize(
    "options, message",
    [
        ({"window": 0}, "window must be a number of seconds above 0, not 0"),
        ({"window": float("nan")}, "window must be"),
        ({"spin_time": -1}, "spin_time must be"),
        ({"poll": 0}, "poll must be"),
        ({"window": 0.5, "placement": 6.25}, "a betting window of 0.5 s is shorter than the longest bet placement"),
        ({"window": 6.7, "placement": 6.25, "poll": 0.25}, "give at least 6.8 s"),
    ],
)
def test_windows_that_cannot_hold_a_bet_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        SimulatedTable(**options)


def test_a_bet_is_granted_only_with_time_for_the_placement():
    table = new_table(window=10, poll=0.25, placement=6)
    table.can_I_bet(*GAME)  # the first window opens at the first poll, and its bet is granted
    finish_window(table)
    assert table.can_I_bet(*GAME)  # the result on show
    table.result_check(*GAME, 1)
    table.clock.sleep(10 - 6 - 0.25 + 0.01)  # the next poll leaves less than 6 s
    assert table.can_I_bet(*GAME) is False


class PlacementWatch:
    """Notes, for each bet the table grants, how long its clicks went on."""

    def __init__(self, table):
        self.table, self.granted, self.longest = table, None, 0.0
        grant = table.can_I_bet
        for name in ("click_at_base_unit", "click_on_square", "click_at_repeat", "click_at_double"):
            setattr(table, name, self.timed(getattr(table, name)))

        def can_I_bet(*args):
            before = table.bet_granted
            answer = grant(*args)
            if answer and table.bet_granted and not before:
                self.granted = table.clock.time()
            return answer

        table.can_I_bet = can_I_bet

    def timed(self, click):
        def clicked(*args):
            click(*args)
            # The strategy pauses after each click: the click's pause belongs to its placement.
            self.longest = max(self.longest, self.table.clock.time() - self.granted)

        return clicked


@pytest.mark.parametrize(
    "casino, table_name, currency, base_unit, goal, max_loss",
    [
        ("Northgate", "European Roulette", "USD", 0.1, 20, 150),
        ("Northgate", "European Roulette", "USD", 1, 40, 190),
        ("Stake_us", "Speed Roulette", "USD", 0.2, 30, 190),
        ("Northgate", "Low Stakes Roulette", "GBP", 0.01, 5, 100),
        ("Bluewater", "Lightning Table", "GBP", 0.05, 20, 150),
    ],
)
@pytest.mark.parametrize("seed", range(3))
def test_sessions_in_the_shortest_window_allowed_keep_the_books(qs, tmp_path, seed, casino, table_name, currency,
                                                                 base_unit, goal, max_loss):
    probe = SimulatedTable(quiet=True)
    placement = probe.longest_placement(casino, table_name, currency, base_unit, goal, max_loss)
    table = new_table(seed=seed, balance=200, out_dir=tmp_path, placement=placement, poll=0.25,
                      window=placement + 0.5, light_polls=0)
    table.rng = FixedWheel([0] * 7, seed)  # into the recovery bets at once
    watch = PlacementWatch(table)
    qs.time, qs.Tablehand = table.clock, Tablehand
    random.seed(seed)
    qs.Quadshift_Strategy(casino, table_name, currency, base_unit, 200, goal, max_loss, None, "p@example.com", 1,
                          False)
    assert table.mismatches == [] and table.committed == money(table.records[-1][6])
    assert 0 < watch.longest <= placement + 1e-9
    # Every window granted the strategy its bet: as many bets as spins, give or take the last.
    bets = sum(1 for _, staked, _ in table.spins if staked)
    assert len(table.spins) - bets <= 1


def test_on_spin_hears_every_result():
    heard = []
    table = new_table(on_spin=heard.append)
    table.rng = FixedWheel([5, 17])
    table.can_I_bet(*GAME)
    finish_window(table)
    table.result_check(*GAME, 1)
    finish_window(table)
    assert heard == [5, 17] == [n for n, _, _ in table.spins]


def test_module_operations_act_on_the_current_table():
    first = Tablehand.setup(light_polls=1)
    assert Tablehand.is_light(*GAME) is True
    second = Tablehand.setup()
    assert Tablehand.current() is second is not first
    assert Tablehand.is_light(*GAME) is False
    assert Tablehand.format_time(61) == "00:01:01"
