"""Stand-in for the host application's Tablehand module: a simulated table.

The module-level operations are those the strategy calls; they act on the
current `SimulatedTable` (see `setup`). The table runs a spin cycle on a
clock (virtual by default, so a session takes seconds):

    betting window -> closing (stakes taken) -> spin -> result -> next window

and answers the strategy's polls so that it places one bet per window and
settles each result before the next bet:

- `can_I_bet` is true once per window for a bet, and true again after
  `bet_time_closed` has reported a finished spin, when the next window has
  opened with that spin's result on show;
- `bet_time_closed` is true from the closing until that result is read, and
  the next window opens when it reports the finished spin;
- `result_check` returns the winning number on show.

The layout keeps the chips on each corner: the selected chip goes where
`click_on_square` says, `click_at_repeat` puts the previous spin's bets on
again, `click_at_double` doubles everything. At closing the table takes the
stakes from its own balance; a winning corner pays 8 to 1. The table checks
its balance against the strategy's whenever the strategy reports it (a
chip selection reports the balance before the spin's stake, the saved record
the final one, with any stakes still on the layout counted as taken) and
keeps (and prints) every difference. Winning numbers come from the table's
own generator, never from the shared `random` one.
"""

import contextlib
import datetime as _datetime
import email.message
import email.utils
import functools
import math
import os
import random as _random
import sqlite3
import sys
import time as _time
import uuid
from decimal import ROUND_HALF_EVEN, Decimal
from pathlib import Path

# Chip values per currency (what the table's chip tray offers).
CHIP_SETS = {
    "USD": (0.1, 0.5, 1, 5, 10, 25, 100, 500),
    "EUR": (0.1, 0.2, 0.5, 1, 2, 5, 10, 25, 100, 500),
    "GBP": (0.01, 0.05, 0.25, 1, 5, 25, 100),
}

# Casinos, their tables (limits as max_bets reports them: straight, split,
# street, corner, six line, column/dozen, even chance) and the base units
# offered per currency.
CASINOS = {
    "Stake_us": {
        "Speed Roulette": {
            "limits": (50, 100, 150, 200, 300, 1000, 2000),
            "base_units": {"USD": (0.1, 0.2, 0.5, 1)},
        },
    },
    "Northgate": {
        "European Roulette": {
            "limits": (100, 200, 300, 400, 600, 2500, 5000),
            "base_units": {"USD": (0.1, 0.5, 1, 2), "EUR": (0.1, 0.2, 0.5, 1)},
        },
        "Low Stakes Roulette": {
            "limits": (5, 10, 15, 4, 30, 100, 200),
            "base_units": {"EUR": (0.1, 0.2), "GBP": (0.01, 0.05, 0.1)},
        },
    },
    "Bluewater": {
        "Lightning Table": {
            "limits": (25, 50, 75, 100, 150, 500, 1000),
            "base_units": {"GBP": (0.05, 0.1, 0.25, 0.5)},
        },
    },
}

CENT = Decimal("0.01")
CORNERS = frozenset(x for x in range(1, 33) if x % 3 != 0)

# The strategy's own pauses while it places a bet: after every click, repeat
# and double, and around each doubling of a chip plan (twice at Stake_us).
CLICK_PAUSE = 0.05
PLAN_DOUBLE_PAUSE = 0.5

# The session record: the nine items the strategy saves, then what the table
# knows of the session. Amounts of the table's books are exact decimal text.
RECORD_COLUMNS = (
    ("session_id", "TEXT"),
    ("recorded_at", "TEXT"),
    ("date", "TEXT"),
    ("casino", "TEXT"),
    ("strategy", "TEXT"),
    ("base_unit", "REAL"),
    ("initial_balance", "REAL"),
    ("goal", "REAL"),
    ("final_balance", "REAL"),
    ("outcome", "TEXT"),
    ("duration", "TEXT"),
    ("table_name", "TEXT"),
    ("currency", "TEXT"),
    ("max_loss", "REAL"),
    ("spins", "INTEGER"),
    ("staked", "TEXT"),
    ("paid", "TEXT"),
    ("table_balance", "TEXT"),
)


class TableError(Exception):
    """A click the table cannot take: outside the window, no chip, no such chip or corner."""


def money(value):
    """A host number as exact cents (floats by their shortest repr)."""
    exact = Decimal(repr(value)) if isinstance(value, float) else Decimal(value)
    return exact.quantize(CENT, rounding=ROUND_HALF_EVEN)


class VirtualClock:
    """time() and sleep() of a clock that moves only when slept on."""

    def __init__(self, start=None):
        self.now = _time.time() if start is None else float(start)

    def time(self):
        return self.now

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.now += seconds


def format_time(seconds):
    """A whole number of seconds as HH:MM:SS."""
    seconds = int(seconds)
    hours, rest = divmod(seconds, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours:02d}:{minutes:02d}:{secs:02d}"


class SimulatedTable:
    """One roulette table with its spin cycle, layout, chips and books."""

    def __init__(
        self,
        *,
        seed=None,
        balance=None,
        clock=None,
        window=15.0,
        spin_time=10.0,
        poll=0.25,
        light_polls=0,
        chip_sets=None,
        casinos=None,
        out_dir=None,
        quiet=False,
        placement=None,
        on_spin=None,
        max_loss=None,
    ):
        for name, value in (("window", window), ("spin_time", spin_time), ("poll", poll)):
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
                raise ValueError(f"{name} must be a number of seconds above 0, not {value!r}")
        # A bet is granted only with time left for the longest placement, so
        # the window must hold that placement and the polls that lead to it.
        if placement is not None and window < placement + 2 * poll:
            raise ValueError(
                f"a betting window of {window:g} s is shorter than the longest bet placement of {placement:g} s "
                f"and two polls of {poll:g} s; give at least {math.ceil(10 * (placement + 2 * poll)) / 10:g} s"
            )
        self.rng = _random.Random(seed)
        self.clock = clock if clock is not None else VirtualClock()
        self.window, self.spin_time, self.poll = window, spin_time, poll
        self.placement = placement
        self.on_spin = on_spin  # called with each spin's number, for progress
        self.max_loss = max_loss  # the loss limit the player set, which the strategy does not report
        self.light_polls = light_polls
        self.chip_sets = dict(CHIP_SETS if chip_sets is None else chip_sets)
        self.casinos = CASINOS if casinos is None else casinos
        self.out_dir = Path(out_dir) if out_dir is not None else None
        self.quiet = quiet

        self.balance = None if balance is None else money(balance)
        self.phase = "open"  # open -> spinning -> done -> open ...
        self.window_ends = None  # the first window opens at the first poll of the table
        self.result_at = None
        self.bet_granted = False  # can_I_bet has granted this window's bet
        self.pending = None  # a finished spin's number, shown until read
        self.shown = None
        self.layout = {}  # corner -> Decimal stake
        self.staked = {}  # what the spinning ball is deciding on
        self.previous = {}  # the bets of the last spin, for repeat
        self.selected = None
        self.spins = []  # (number, staked total, paid) per spin
        self.mismatches = []  # (spin, the strategy's balance, the table's)
        self.shortfalls = []  # amounts the chips could not make exactly
        self.notices = 0
        self.muted = False
        self.records = []
        self.mails = []
        self.game = None  # (casino, table) of the last poll
        self.currency = None  # of the last chip selected
        self.session_id = None  # of the record saved last, for the mail that follows it
        self.session_ids = []  # of every record saved
        self.spins_recorded = 0  # spins already counted in a saved record

    # --- the spin cycle ------------------------------------------------
    def _advance(self):
        now = self.clock.time()
        if self.window_ends is None:
            self.window_ends = now + self.window
        if self.phase == "open" and now >= self.window_ends:
            self._close()
            self.result_at = now + self.spin_time
        if self.phase == "spinning" and now >= self.result_at:
            self._land(self.rng.randint(0, 36))

    def _close(self):
        self.phase = "spinning"
        self.staked, self.layout = self.layout, {}
        if self.balance is not None:
            self.balance -= sum(self.staked.values(), Decimal(0))
        self.selected = None

    def _land(self, number):
        self.phase = "done"
        paid = Decimal(0)
        for corner, stake in self.staked.items():
            if number in (corner, corner + 1, corner + 3, corner + 4):
                paid += 9 * stake
        if self.balance is not None:
            self.balance += paid
        self.spins.append((number, sum(self.staked.values(), Decimal(0)), paid))
        self.previous, self.staked = self.staked, {}
        self.pending = self.shown = number
        if self.on_spin is not None:
            self.on_spin(number)

    def _open_window(self):
        self.phase = "open"
        self.window_ends = self.clock.time() + self.window
        self.bet_granted = False

    def _wait(self):
        self.clock.sleep(self.poll)
        self._advance()

    def is_light(self, casino, table):
        self.clock.sleep(self.poll)
        if self.light_polls > 0:
            self.light_polls -= 1
            return True
        return False

    def can_I_bet(self, casino, table):
        self.game = (casino, table)
        self._wait()
        if self.phase != "open":
            return False
        if self.pending is not None:
            return True  # the window reopened with the last result on show
        needed = min(self.window / 2, 3.0) if self.placement is None else self.placement
        if self.bet_granted or self.window_ends - self.clock.time() < needed:
            return False  # one bet per window, and only while there is time to click it
        self.bet_granted = True
        return True

    def bet_time_closed(self, casino, table):
        self.game = (casino, table)
        self._wait()
        if self.phase == "open":
            return self.pending is not None
        if self.phase == "done":
            self._open_window()
        return True

    def result_check(self, casino, table, attempt):
        self._advance()
        self.pending = None
        return self.shown

    # --- chips and clicks ----------------------------------------------
    def _chips(self, currency):
        try:
            return self.chip_sets[currency]
        except KeyError:
            raise TableError(f"no chips for currency {currency!r}") from None

    def _require_open(self, what):
        self._advance()
        if self.phase != "open":
            raise TableError(f"{what} while betting is closed")

    def _check_balance(self, balance, books=None):
        strategy = money(balance)
        if self.balance is None:
            self.balance = strategy
            return
        books = self.balance if books is None else books
        if strategy != books:
            self.mismatches.append((len(self.spins), strategy, books))
            if not self.quiet:
                print(f"Tablehand: the table's balance {books} differs from the strategy's {strategy}", file=sys.stderr)

    def find_best_combination(self, casino, table, currency, amount, version):
        chips = self._chips(currency)
        want = int(money(amount) / CENT)
        counts, made = _fewest_chips(tuple(int(money(c) / CENT) for c in chips), want)
        if made != want:
            self.shortfalls.append((amount, Decimal(made) * CENT))
        by_value = dict(zip((int(money(c) / CENT) for c in chips), chips))
        return {by_value[v]: n for v, n in sorted(counts.items(), reverse=True) if n}

    def optimize_bet_placement(self, casino, table, currency, squares, amount, version):
        chips = tuple(int(money(c) / CENT) for c in self._chips(currency))
        total = int(money(amount) / CENT)
        if squares <= 0 or total % squares:
            return "Old way"
        plan_cost, plan = _plan(chips, total // squares, squares)
        counts, made = _fewest_chips(chips, total // squares)
        if made != total // squares or plan is None:
            return "Old way"
        old_cost = squares * sum(counts.values()) + sum(1 for n in counts.values() if n)
        if plan_cost >= old_cost:
            return "Old way"
        by_value = dict(zip(chips, self._chips(currency)))
        return [by_value[b] if b else 0 for b, _ in plan], [d for _, d in plan]

    def longest_placement(self, casino, table, currency, base_unit, goal, max_loss):
        """Seconds the strategy pauses in the longest bet it can place in a session with these amounts.

        Levels 2 to 6 are counted exactly. A recovery stake per square lies
        below both the corner limit and a fifth of goal plus loss limit (it
        must be affordable while the goal is not reached): its chip-by-chip
        way is bounded by the most chips any such amount takes, its plan by
        the doublings that fit below it, each doubling with one chip more."""
        chips = tuple(int(money(c) / CENT) for c in self._chips(currency))
        corner = int(money(self.max_bets(casino, table)[3]) / CENT)

        def clicks(units):
            cents = int(money(units * base_unit) / CENT)
            return sum(_fewest_chips(chips, cents)[0].values()) if cents <= corner else None

        passes = []
        for squares, units, extra in ((2, 1, 0), (1, 1, 1), (1, 1, 2), (1, 2, 2), (1, 4, 2)):
            # repeat before and double after the new square's chips, from level 3 and 4 on
            n = clicks(units)
            if n is not None:
                passes.append((squares * n + extra) * CLICK_PAUSE)
        per_square = min(corner, int(money((goal + max_loss) / 5) / CENT))
        if per_square > 0:
            passes.append(5 * CLICK_PAUSE * _most_chips(chips, per_square))
            doublings = max(0, math.floor(math.log2(per_square / min(chips)))) if per_square >= min(chips) else 0
            pause = PLAN_DOUBLE_PAUSE * (2 if casino == "Stake_us" else 1)
            passes.append((doublings + 1) * 5 * CLICK_PAUSE + doublings * pause)
        return max(passes, default=0.0)

    def click_at_base_unit(self, casino, table, currency, chip, balance, initial_balance, version):
        self._require_open("chip selected")
        self._check_balance(balance)
        value = money(chip)
        if value not in {money(c) for c in self._chips(currency)}:
            raise TableError(f"no chip of {chip!r} {currency}")
        self.selected = value
        self.currency = currency

    def click_on_square(self, casino, table, square):
        self._require_open("corner clicked")
        if self.selected is None:
            raise TableError("corner clicked with no chip selected")
        if square not in CORNERS:
            raise TableError(f"{square!r} is not a corner")
        self.layout[square] = self.layout.get(square, Decimal(0)) + self.selected

    def click_at_repeat(self, casino, table, initial_balance, version):
        self._require_open("repeat")
        for corner, stake in self.previous.items():
            self.layout[corner] = self.layout.get(corner, Decimal(0)) + stake

    def click_at_double(self, casino, table, initial_balance, version):
        self._require_open("double")
        self.layout = {corner: 2 * stake for corner, stake in self.layout.items()}

    # --- limits, sound, reporting --------------------------------------
    def _table_entry(self, casino, table):
        try:
            return self.casinos[casino][table]
        except KeyError:
            raise ValueError(f"unknown table {table!r} at {casino!r}") from None

    def max_bets(self, casino, table):
        return list(self._table_entry(casino, table)["limits"])

    def get_base_units(self, casino, table, currency):
        units = self._table_entry(casino, table)["base_units"]
        if currency not in units:
            raise ValueError(f"{table!r} at {casino!r} does not play in {currency!r}")
        return list(units[currency])

    def mute(self, casino, table):
        self.muted = True

    def speak_message(self):
        self.notices += 1

    def _out(self):
        return self.out_dir if self.out_dir is not None else Path.cwd() / "out"

    @property
    def database(self):
        return self._out() / "tablehand.sqlite"

    @property
    def outbox(self):
        return self._out() / "outbox"

    @property
    def committed(self):
        """The balance less the stakes on the layout, which are the table's once betting closes."""
        return None if self.balance is None else self.balance - sum(self.layout.values(), Decimal(0))

    def save_data(self, record):
        if len(record) != 9:
            raise ValueError(f"a session record has 9 items, not {len(record)}")
        books = self.committed
        self._check_balance(record[6], books)
        spins = self.spins[self.spins_recorded:]
        session_id = uuid.uuid4().hex
        table_name = self.game[1] if self.game is not None else None
        row = [
            session_id,
            _datetime.datetime.now(_datetime.timezone.utc).isoformat(timespec="seconds"),
            *record,
            table_name,
            self.currency,
            self.max_loss,
            len(spins),
            str(sum((staked for _, staked, _ in spins), Decimal(0))),
            str(sum((paid for _, _, paid in spins), Decimal(0))),
            None if books is None else str(books),
        ]
        path = self.database
        path.parent.mkdir(parents=True, exist_ok=True)
        names = [name for name, _ in RECORD_COLUMNS]
        # Other sessions may write the same database: wait for their rows.
        db = sqlite3.connect(path, timeout=60)
        try:
            with db:
                db.execute(f"CREATE TABLE IF NOT EXISTS sessions ({', '.join(f'{n} {t}' for n, t in RECORD_COLUMNS)})")
                # A database from an older table gains the columns it lacks; its rows stay.
                have = {r[1] for r in db.execute("PRAGMA table_info(sessions)")}
                for name, kind in RECORD_COLUMNS:
                    if name not in have:
                        db.execute(f"ALTER TABLE sessions ADD COLUMN {name} {kind}")
                db.execute(f"INSERT INTO sessions ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})",
                           [_sql(v) for v in row])
        finally:
            db.close()
        self.spins_recorded = len(self.spins)
        self.session_id = session_id
        self.session_ids.append(session_id)
        self.records.append(list(record))
        return session_id

    def send_email(
        self,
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
        strategy,
        from_addr,
    ):
        session_id, self.session_id = self.session_id or uuid.uuid4().hex, None
        msg = email.message.EmailMessage()
        msg["From"] = from_addr
        msg["To"] = to_addr
        msg["Date"] = email.utils.formatdate(localtime=True)
        msg["Subject"] = f"{strategy} session at {casino}: {result}"
        msg["Message-ID"] = email.utils.make_msgid(idstring=session_id, domain="tablehand.local")
        msg["X-Session-Id"] = session_id
        msg.set_content(
            "\n".join(
                [
                    f"Strategy: {strategy}",
                    f"Casino: {casino}",
                    f"Table: {table}",
                    f"Outcome: {result}",
                    f"Base unit: {base_unit} {currency}",
                    f"Start balance: {initial_balance} {currency}",
                    f"Goal: {goal} {currency}",
                    f"Final balance: {balance} {currency}",
                    f"Duration: {total_time}",
                    f"Session: {session_id}",
                ]
            )
            + "\n"
        )
        outbox = self.outbox
        outbox.mkdir(parents=True, exist_ok=True)
        _remove_abandoned(outbox)
        # A unique name per mail, and the file in place only once complete.
        stamp = _datetime.datetime.now(_datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        path = outbox / f"{stamp}-{session_id}.eml"
        _write_new(path, bytes(msg))
        self.mails.append(path)
        return path


def _partial_name(path):
    return path.with_name(f".{path.name}.{os.getpid()}.part")


def _write_new(path, data):
    """Writes data to path through a temporary file beside it; a failure leaves neither."""
    partial = _partial_name(path)
    try:
        with open(partial, "xb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(partial, 0o644)
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise


def _remove_abandoned(directory):
    """Removes the temporary files of writers that no longer run, never those of a live one."""
    for partial in directory.glob(".*.part"):
        try:
            pid = int(partial.name.rsplit(".", 2)[-2])
        except ValueError:
            continue
        if pid == os.getpid() or _running(pid):
            continue
        with contextlib.suppress(OSError):
            partial.unlink()


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _sql(value):
    return value if isinstance(value, (str, int, float)) or value is None else str(value)


@functools.lru_cache(maxsize=4096)
def _fewest_chips(chips, amount):
    """The fewest chips making amount (all in cents), or the most they can make below it.

    Returns ({chip: count}, amount made). Large amounts take the largest chip
    until a small remainder is left, which is then made exactly.
    """
    top = max(chips)
    counts = {}
    bulk = max(0, (amount - 3 * top) // top)
    if bulk:
        counts[top] = bulk
    rest = amount - bulk * top
    best = [0] + [None] * rest  # best[v]: fewest chips for v
    last = [0] * (rest + 1)
    for v in range(1, rest + 1):
        for c in chips:
            if c <= v and best[v - c] is not None and (best[v] is None or best[v - c] + 1 < best[v]):
                best[v], last[v] = best[v - c] + 1, c
    made = max(v for v in range(rest + 1) if best[v] is not None)
    v = made
    while v:
        counts[last[v]] = counts.get(last[v], 0) + 1
        v -= last[v]
    return counts, made + bulk * top


@functools.lru_cache(maxsize=64)
def _most_chips(chips, limit):
    """The most chips that _fewest_chips lays for any amount up to limit (in cents)."""
    top = max(chips)
    small = min(limit, 4 * top)  # beyond it every further top chip adds one
    best = [0] + [None] * small
    for v in range(1, small + 1):
        for c in chips:
            if c <= v and best[v - c] is not None and (best[v] is None or best[v - c] + 1 < best[v]):
                best[v] = best[v - c] + 1
    most = max(b for b in best if b is not None)
    return most + max(0, (limit - 3 * top) // top)


def _plan(chips, value, squares):
    """The cheapest plan of (chip, doublings after it) laying value on each square.

    Each step places one chip on every square, then doubles the layout that
    many times. Cost counts clicks: a chip selection and one click per square
    for each chip, one click per doubling. Returns (cost, plan) or (inf, None).
    """
    chip_set = set(chips)
    place = squares + 1

    @functools.lru_cache(maxsize=None)
    def best(v):
        options = []
        if v in chip_set:
            options.append((place, ((v, 0),)))
        if v >= 2:
            for r in [0] + sorted(chip_set):
                if r < v and (v - r) % 2 == 0 and (v - r) // 2 >= 1:
                    cost, steps = best((v - r) // 2)
                    if steps is None:
                        continue
                    *head, (chip, doublings) = steps
                    plan = (*head, (chip, doublings + 1)) + (((r, 0),) if r else ())
                    options.append((cost + 1 + (place if r else 0), plan))
        return min(options, default=(float("inf"), None))

    return best(value)


# --- the module's operations, on the current table ---------------------
_table = None


def setup(**options):
    """Puts a new table in place (options as for SimulatedTable) and returns it."""
    global _table
    _table = SimulatedTable(**options)
    return _table


def current():
    """The table the module's operations act on."""
    if _table is None:
        setup()
    return _table


def _delegate(name):
    def operation(*args, **kwargs):
        return getattr(current(), name)(*args, **kwargs)

    operation.__name__ = name
    return operation


for _name in (
    "max_bets",
    "is_light",
    "mute",
    "speak_message",
    "can_I_bet",
    "bet_time_closed",
    "result_check",
    "find_best_combination",
    "click_at_base_unit",
    "click_on_square",
    "click_at_repeat",
    "click_at_double",
    "optimize_bet_placement",
    "save_data",
    "send_email",
    "get_base_units",
):
    globals()[_name] = _delegate(_name)
del _name
