"""What the models add to an error raised while they use a host operation's answer.

Such an error is not the host's own: it gets a note (PEP 678) naming the
operation, its arguments, the answer and what the caller relies on, with its
type and message unchanged. An error raised by a host operation itself is
never inside a `use()` block and arrives bare. Only an Exception is noted.
"""

import contextlib

SHOWN_MAX = 300  # characters of each value shown in a note

RELIES = {
    "Tablehand.max_bets": "item 3 must be the largest stake on one corner",
    "Tablehand.is_light": "it must be a truth value: play does not start while it is true",
    "Tablehand.can_I_bet": "it must be a truth value: bets may be placed now",
    "Tablehand.bet_time_closed": "it must be a truth value: betting has closed for the current spin",
    "Tablehand.result_check": "it must be the winning number, an int from 0 to 36",
    "Tablehand.find_best_combination":
        "it must be a mapping whose items() are pairs (chip value, count) making up the amount, each count an int",
    "Tablehand.optimize_bet_placement":
        'it must be "Old way" or a pair of two sequences of equal length: the chips and the doublings after each, '
        "ints",
    "Tablehand.get_base_units": "it must be a non-empty list or tuple of candidate base units, numbers",
    "Live_Graph.LiveGraph": "it must be the live statistics window, with update_graph, keep_alive and run",
}


def shown(value):
    try:
        text = repr(value)
    except Exception:
        text = object.__repr__(value)
    return text if len(text) <= SHOWN_MAX else text[: SHOWN_MAX - 3] + "..."


def note_text(operation, args, value):
    listed = ", ".join([shown(a) for a in args])
    answer = shown(value)
    return f"while using the answer of {operation}({listed}): {answer}; {RELIES[operation]}"


class Answer:
    """The answer of `operation(*args)`: `value`, and `use()` to note what fails in using it."""

    def __init__(self, operation, args, value):
        self.operation, self.args, self.value = operation, args, value
        self._aside = None

    @contextlib.contextmanager
    def use(self):
        try:
            yield self.value
        except Exception as exc:
            if exc is not self._aside:
                exc.add_note(note_text(self.operation, self.args, self.value))
            raise

    @contextlib.contextmanager
    def aside(self):
        """Within use(): an error raised here is another's (an estimate's), never noted."""
        try:
            yield
        except BaseException as exc:
            self._aside = exc
            raise

    def iterate(self, iterable):
        """Items of iterable, a part of the answer; iter() and next() are uses of it, the loop body is not."""
        with self.use():
            it = iter(iterable)
        while True:
            with self.use():
                try:
                    item = next(it)
                except StopIteration:
                    return
            yield item

    def truth(self):
        with self.use():
            return bool(self.value)

