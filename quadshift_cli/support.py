"""Shared pieces of the command line: errors, numbers, outputs, progress and the host."""

import argparse
import contextlib
import importlib
import importlib.util
import math
import os
import signal
import sys
import tempfile
import time
from decimal import Decimal, InvalidOperation
from pathlib import Path

HOST_MODULES = ("Tablehand", "Live_Graph")
HOST_ENV = "QUADSHIFT_HOST_DIR"
# The stand-in host's casino of the main job, when a table is named without one.
DEFAULT_CASINO = "Northgate"

# Ranges are counted before they are built: a grid beyond this is a typing
# slip, and a huge bound must not cost time before it is refused.
MAX_GRID = 200
DIGITS = 15
# Amounts of money far beyond any table: cents stay exact in a float well past it.
MAX_AMOUNT = 10**12


class CliError(Exception):
    """A problem with the user's input or set-up, reported as one line."""


def amount(text):
    """An amount as the host would pass it: an int when written as one, else a float."""
    text = text.strip()
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise CliError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise CliError(f"not a finite number: {text!r}")
    return value


def positive(text):
    """An amount above 0 and at most MAX_AMOUNT."""
    value = amount(text)
    if not value > 0:
        raise CliError(f"must be above 0, not {text.strip()}")
    if value > MAX_AMOUNT:
        raise CliError(f"must be at most {MAX_AMOUNT:.0e}, not {text.strip()}")
    return value


def eligible(base_unit, balance, goal, max_loss):
    """Whether the base unit search of Quadshift tries this base unit, by the
    rule Quadshift_odds shares with it."""
    return imported("Quadshift_odds", needs_host=False).eligible(base_unit, balance, goal, max_loss)


def check_amounts(balance, goal, max_loss, option="--max-loss"):
    """The rule every command applies to a session's amounts, beyond each being above 0.

    A loss limit above the balance could not be paid: the session would stake
    money it does not have."""
    if max_loss > balance:
        raise CliError(f"argument {option}: {max_loss:g} is more than the balance {balance:g}")


def pick_table(host, casino, table, currency):
    """(casino, table, currency) of a named table, what is not named filled in from the host's list.

    The stand-in host lists its casinos (CASINOS): the casino defaults to the
    main job's, the table to the casino's first and the currency to the
    table's first. A host without such a list needs all three named."""
    casinos = getattr(host, "CASINOS", None)
    if not isinstance(casinos, dict):
        missing = [name for name, value in (("casino", casino), ("table", table), ("currency", currency))
                   if value is None]
        if missing:
            raise CliError(f"argument --{missing[0]}: the host lists no casinos and tables to take it from; "
                           "give --casino, --table and --currency")
        return casino, table, currency
    if casino is None:
        casino = DEFAULT_CASINO if DEFAULT_CASINO in casinos else next(iter(casinos))
    elif casino not in casinos:
        raise CliError(f"argument --casino: no casino {casino!r}; casinos: {', '.join(casinos)}")
    tables = casinos[casino]
    if table is None:
        table = next(iter(tables))
    elif table not in tables:
        raise CliError(f"argument --table: {casino} has no table {table!r}; its tables: {', '.join(tables)}")
    offered = tables[table]["base_units"]
    if currency is None:
        currency = next(iter(offered))
    elif currency not in offered:
        raise CliError(f"argument --currency: {table} at {casino} plays in {', '.join(offered)}, not {currency}")
    return casino, table, currency


def grid(text):
    """Amounts above 0: a list "a,b,c" or an inclusive range "start:stop:step"."""
    if ":" not in text:
        values = [positive(part) for part in text.split(",") if part.strip()]
        if not values:
            raise CliError(f"empty list of amounts: {text!r}")
        return values
    parts = text.split(":")
    if len(parts) != 3:
        raise CliError(f"a range is start:stop:step, not {text!r}")
    try:
        start, stop, step = (Decimal(p.strip()) for p in parts)
    except InvalidOperation:
        raise CliError(f"not a range of numbers: {text!r}") from None
    if not all(d.is_finite() for d in (start, stop, step)):
        raise CliError(f"not a range of finite numbers: {text!r}")
    # Judged by the exponents alone: arithmetic on 1e999999999 would overflow.
    if any(d and not -DIGITS <= d.adjusted() < DIGITS for d in (start, stop, step)):
        raise CliError(f"range {text!r}: its numbers must lie between 1e-{DIGITS} and 1e{DIGITS}")
    if step <= 0 or stop < start:
        raise CliError(f"a range needs start <= stop and a step above 0: {text!r}")
    if start <= 0:
        raise CliError(f"a range of amounts starts above 0, not at {parts[0].strip()}")
    # Counted by a product, never by a quotient that a tiny step would make huge.
    if stop > start and stop - start >= MAX_GRID * step:
        raise CliError(f"range {text!r} has more than {MAX_GRID} values")
    count = int((stop - start) / step) + 1 if stop > start else 1
    # Decimal steps keep 0.1 + 0.2 from drifting; the values then go back to
    # what the text would have given one by one.
    return [amount(str(start + i * step)) for i in range(count)]


def flat(lists):
    """The values of an option given as several lists (spaces) or one (commas)."""
    values = [v for part in lists for v in part]
    if len(values) > MAX_GRID:
        raise CliError(f"{len(values)} values; at most {MAX_GRID}")
    return values


# The status a shell reports for a command ended by a closed pipe (128 + SIGPIPE).
PIPE_STATUS = 128 + signal.SIGPIPE


def closed_pipe():
    """Ends quietly once the reader of stdout has gone: what is still buffered, and every
    later write (the interpreter's own flush at exit too), goes nowhere. Returns the status."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass  # a stdout without a file descriptor (a test's capture) has nothing to redirect
    finally:
        os.close(devnull)
    return PIPE_STATUS


# --- parsing ------------------------------------------------------------------


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows the default of every option that has one, and nothing for those that do not."""

    def _get_help_string(self, action):
        text = action.help or ""
        if action.default in (None, False, argparse.SUPPRESS) or action.required or "%(default)" in text:
            return text
        return text + " (default: %(default)s)"


def typed(fn):
    # argparse reports a failing type by the function's name; a CliError
    # carries a better message, so it goes out unchanged.
    def convert(text):
        try:
            return fn(text)
        except CliError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    convert.__name__ = fn.__name__
    return convert


def add_table_options(parser):
    """The options that name a table and set the rules, alike for every command that takes them."""
    parser.add_argument("--casino", help=f"casino of the table whose base units and corner limit to use "
                                         f"(default with --table or --currency: {DEFAULT_CASINO})")
    parser.add_argument("--table", help="table of the casino (default: its first)")
    parser.add_argument("--currency", help="currency of the table (default: the first it plays in)")
    parser.add_argument("--live", action="store_true",
                        help="live play's rounding of the recovery stake (the default when a table is named)")
    parser.add_argument("--simulator", action="store_true",
                        help="with a table named: the simulator's rules instead of live play's")
    parser.add_argument("--table-limit", type=typed(positive), metavar="AMOUNT",
                        help="live play: the table's largest stake per square (default: the named table's "
                             "corner limit, else no limit)")
    parser.add_argument("--host-dir", help=f"directory of the stand-in host modules, or of a host of one's own "
                                           f"(default: host/ of the checkout, or ${HOST_ENV})")


# --- outputs ------------------------------------------------------------------


def check_outputs(outputs):
    """Refuses, before any work, an output that could not be written.

    outputs maps an option name to its path (None when not asked for)."""
    seen = {}
    for option, path in outputs.items():
        if path is None:
            continue
        target = Path(path)
        resolved = target.resolve()
        if resolved in seen:
            raise CliError(f"argument {option}: {path} is also the file of {seen[resolved]}")
        seen[resolved] = option
        if target.is_dir():
            raise CliError(f"argument {option}: {path} is a directory")
        if not resolved.parent.is_dir():
            raise CliError(f"argument {option}: no directory for {path}")
        # A real probe: permissions alone do not tell (root, read-only mounts, /proc).
        try:
            fd, probe = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=resolved.parent)
            os.close(fd)
            os.unlink(probe)
        except OSError as e:
            raise CliError(f"argument {option}: cannot write {path}: {e.strerror}") from None


@contextlib.contextmanager
def replacing(path, mode="w", **open_args):
    """A file object whose content replaces path only once fully written.

    The content goes to a temporary file beside path; a failure removes it
    and leaves path as it was."""
    path = Path(path)
    fd, partial = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=path.resolve().parent)
    try:
        with os.fdopen(fd, mode, **open_args) as f:
            yield f
            f.flush()
        os.chmod(partial, 0o666 & ~current_umask())
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# --- progress -----------------------------------------------------------------


class Progress:
    """Progress of a loop on stderr, with a count, the time elapsed and the time left.

    Nothing shows until the loop has run for `delay` seconds, so quick work
    stays silent. Drawn with rich: live on a terminal, and as one final line
    otherwise."""

    def __init__(self, total, label, stream=None, delay=1.0, console=None):
        self.total = total
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.console = console
        self.start = time.monotonic()
        self.delay = delay
        self.done = 0
        self.bar = None
        self.task = None

    def _show(self):
        from rich.console import Console
        from rich.progress import Progress as Bar

        console = self.console or Console(file=self.stream, highlight=False)
        self.bar = Bar(_line_column(console), console=console, get_time=lambda: time.monotonic())
        self.bar.start()
        # The elapsed time and the rate count from the start of the loop.
        self.task = self.bar.add_task(self.label, total=self.total, completed=self.done, note="")
        self.bar.tasks[0].start_time = self.bar.get_time() - (time.monotonic() - self.start)

    def step(self, note=""):
        """Announces the item about to be worked on."""
        self._update(note)
        self.done += 1

    def advance(self, note=""):
        """Counts an item just done."""
        self.done += 1
        self._update(note)

    def _update(self, note):
        if self.bar is None and time.monotonic() - self.start >= self.delay:
            self._show()
        if self.bar is not None:
            self.bar.update(self.task, completed=self.done, note=note)

    def abandon(self):
        """Takes the bar away without a final line: an error that ends the
        loop is then the only thing left on stderr."""
        if self.bar is not None:
            # The live display alone: Progress.stop() would end a stream that
            # is no terminal with an empty line.
            self.bar.live.transient = True
            self.bar.live.stop()
            self.bar = None

    def finish(self):
        if self.bar is not None:
            # The count reached is the total: an estimate (the expected spins of a
            # session) gives way to it, above or below.
            self.bar.update(self.task, total=self.done, completed=self.done, note="done")
            self.bar.stop()
            self.bar = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.finish()
        else:
            self.abandon()
        return False


BAR_WIDTH = (10, 40)  # narrowest and widest bar
LABEL_HEAD = 12  # characters of a description kept before the note gets any room


def _line_column(console):
    """The progress line as one column laid out to the console's width: the count and the
    labelled times are never cut; the bar, the description and the note share what is left."""
    from rich.cells import cell_len
    from rich.progress import ProgressColumn, TimeElapsedColumn, TimeRemainingColumn
    from rich.progress_bar import ProgressBar
    from rich.table import Table
    from rich.text import Text

    elapsed, remaining = TimeElapsedColumn(), TimeRemainingColumn()

    class Line(ProgressColumn):
        def render(self, task):
            done = int(task.completed)
            count = str(done) if task.total is None else f"{done}/{int(task.total)}"
            fixed = f"{count} elapsed {elapsed.render(task).plain} left {remaining.render(task).plain}"
            text, note = task.description, task.fields.get("note", "")
            room = console.width - cell_len(fixed) - 3  # a space between each two of the four parts
            low, high = BAR_WIDTH
            bar = low if room >= low else max(0, room)
            left = room - bar
            # The head of the description, then the note whole, then the rest of the description.
            text_width = min(cell_len(text), LABEL_HEAD, left)
            note_width = min(cell_len(note), left - text_width)
            text_width += min(cell_len(text) - text_width, left - text_width - note_width)
            bar += max(0, min(high - bar, left - text_width - note_width))
            grid = Table.grid(padding=(0, 1))
            cells = []
            for width, cell in ((text_width, Text(text)), (bar, ProgressBar(task.total, task.completed, width=bar)),
                                (cell_len(fixed), Text(fixed)), (note_width, Text(note))):
                if width > 0:
                    grid.add_column(width=width, no_wrap=True, overflow="ellipsis")
                    cells.append(cell)
            grid.add_row(*cells)
            return grid

    return Line()


# --- the host -----------------------------------------------------------------


def _has_host(directory):
    return all((directory / f"{name}.py").is_file() for name in HOST_MODULES)


def host_directory(explicit=None):
    """The directory of the stand-in host modules, or None.

    Looked for in the --host-dir option, then the QUADSHIFT_HOST_DIR
    variable, then host/ of the source tree this package sits in, then host/
    under the working directory."""
    if explicit is not None:
        directory = Path(explicit)
        if not _has_host(directory):
            raise CliError(
                f"argument --host-dir: {explicit} does not hold {' and '.join(n + '.py' for n in HOST_MODULES)}")
        return directory.resolve()
    candidates = []
    if os.environ.get(HOST_ENV):
        candidates.append(Path(os.environ[HOST_ENV]))
    candidates.append(Path(__file__).resolve().parent.parent / "host")
    candidates.append(Path.cwd() / "host")
    for directory in candidates:
        if _has_host(directory):
            return directory.resolve()
    return None


def use_host(explicit=None):
    """Makes the host modules importable; returns the host directory used (None when already importable)."""
    if explicit is None and all(importlib.util.find_spec(name) is not None for name in HOST_MODULES):
        return None
    directory = host_directory(explicit)
    if directory is None:
        raise CliError(
            "the host modules Tablehand and Live_Graph are not importable; "
            f"give --host-dir (the repository's host/ directory) or set {HOST_ENV}; the exact odds alone "
            "(--no-estimate, with no table named) need no host"
        )
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))
    return directory


def imported(name, host_dir=None, needs_host=True):
    """Module name imported, with the host modules made importable first when it needs them
    (Tablehand and Quadshift do: the stand-in's unless --host-dir names another host)."""
    if needs_host:
        use_host(host_dir)
    try:
        return importlib.import_module(name)
    except ImportError as e:
        raise CliError(f"cannot import {name}: {e}") from None
