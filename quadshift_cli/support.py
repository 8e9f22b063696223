"""Shared pieces of the command line: errors, numbers, progress and the host."""

import importlib
import importlib.util
import math
import os
import sys
import time
from decimal import Decimal, InvalidOperation
from pathlib import Path

HOST_MODULES = ("Tablehand", "Live_Graph")
HOST_ENV = "QUADSHIFT_HOST_DIR"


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


def grid(text):
    """A list of amounts: "a,b,c" or an inclusive range "start:stop:step"."""
    if ":" not in text:
        values = [amount(part) for part in text.split(",") if part.strip()]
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
    if not all(d.is_finite() for d in (start, stop, step)) or step <= 0 or stop < start:
        raise CliError(f"a range needs start <= stop and a step above 0: {text!r}")
    count = int((stop - start) / step) + 1
    if count > 200:
        raise CliError(f"range {text!r} has {count} values; at most 200")
    # Decimal steps keep 0.1 + 0.2 from drifting; the values then go back to
    # what the text would have given one by one.
    return [amount(str(start + i * step)) for i in range(count)]


class Progress:
    """Progress of a loop on stderr, shown once the loop has run for a second.

    Drawn in place on a terminal; otherwise one line a second at most."""

    def __init__(self, total, label, stream=None, delay=1.0):
        self.total = total
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.start = time.monotonic()
        self.delay = delay
        self.done = 0
        self.shown = False
        self.last_line = -math.inf

    def step(self, note=""):
        """Announces the item about to be worked on."""
        now = time.monotonic()
        if now - self.start >= self.delay:
            text = f"{self.label}: {self.done + 1}/{self.total} {note}".rstrip()
            if self.tty:
                self.stream.write("\r\x1b[K" + text)
                self.stream.flush()
                self.shown = True
            elif now - self.last_line >= 1.0:
                print(text, file=self.stream, flush=True)
                self.last_line = now
                self.shown = True
        self.done += 1

    def finish(self):
        if not self.shown:
            return
        text = f"{self.label}: {self.total}/{self.total} done in {time.monotonic() - self.start:.1f} s"
        if self.tty:
            self.stream.write("\r\x1b[K" + text + "\n")
            self.stream.flush()
        else:
            print(text, file=self.stream, flush=True)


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
            raise CliError(f"{explicit} does not hold {' and '.join(n + '.py' for n in HOST_MODULES)}")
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
            f"give --host-dir (the repository's host/ directory) or set {HOST_ENV}"
        )
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))
    return directory


def quadshift_module(host_dir=None):
    """The Quadshift module, imported with the host modules it needs."""
    use_host(host_dir)
    try:
        return importlib.import_module("Quadshift")
    except ImportError as e:
        raise CliError(f"cannot import Quadshift: {e}") from None


def odds_module():
    try:
        return importlib.import_module("Quadshift_odds")
    except ImportError as e:
        raise CliError(f"cannot import Quadshift_odds: {e}") from None
