"""Tables that fit the console: columns give way by rank instead of being cut.

A column that does not fit is never squeezed into an ellipsis: when the line
is too long, columns give way in the order of their rank, each taking its
narrower form if it has one, else leaving the table. A column of notes goes
under the table instead, one line per row that has one, wrapped to the width.
"""

from dataclasses import dataclass, field
from typing import Callable

# A pipe or a file gets whole lines, never wrapped to a guessed width.
PIPE_WIDTH = 1000
GAP = 2  # spaces between two columns: the padding of one cell on each side


@dataclass
class Column:
    """One column: its header, its cell text per row, and how it gives way.

    rank: when the line is too long, columns give way by rank, lowest first;
    None: never. shorter: the narrower form taken when this one gives way
    (with its own rank); without one the column leaves the table. under: the
    column goes under the table rather than leaving it. gone: a line said
    under the table once this form has given way (say, where the full figures
    are)."""

    header: str
    cell: Callable[[dict], str]
    justify: str = "right"
    rank: int | None = None
    shorter: "Column | None" = None
    under: bool = False
    gone: str = ""
    shown: Callable[[object], bool] = field(default=lambda args: True)


def output_console():
    """The console of the command's own output (stdout)."""
    from rich.console import Console

    class Output(Console):
        def on_broken_pipe(self):
            # Left to the command, which ends quietly with its own status.
            raise BrokenPipeError

    console = Output(highlight=False, soft_wrap=False)
    if not console.is_terminal:
        console.width = PIPE_WIDTH
    return console


def cell_width(text):
    from rich.cells import cell_len

    return cell_len(text)


def line_width(columns, cells):
    """Width of the table's lines: the widest cell of each column, GAP spaces between columns."""
    if not columns:
        return 0
    return sum(max(cell_width(c.header), *(cell_width(row[i]) for row in cells)) for i, c in
               enumerate(columns)) + GAP * (len(columns) - 1)


def fit(columns, rows, width):
    """The columns that fit in width, with the cells of each row, and what went under the table.

    Returns (columns, cells, under, gone): cells[r][i] is row r's text in
    columns[i]; under lists (column, texts) of the columns moved under the
    table; gone the lines of the forms that gave way."""
    shown = list(columns)
    under, gone = [], {}
    root = {id(c): id(c) for c in shown}  # each form to the column it stands for

    def texts(column):
        return [column.cell(row) for row in rows]

    cells_of = {id(c): texts(c) for c in shown}
    # Empty columns say nothing: they are left out whatever the width.
    shown = [c for c in shown if c.header or any(cells_of[id(c)])]
    shown = [c for c in shown if not (c.under and not any(cells_of[id(c)]))]

    def current():
        return [[cells_of[id(c)][r] for c in shown] for r in range(len(rows))]

    while line_width(shown, current()) > width:
        candidates = [c for c in shown if c.rank is not None]
        if not candidates:
            break  # nothing more can give way: the console wraps or cuts what is left
        column = min(candidates, key=lambda c: c.rank)
        i = shown.index(column)
        if column.gone:
            gone[root[id(column)]] = column.gone  # what a narrower form says replaces what a wider one said
        if column.shorter is not None:
            root[id(column.shorter)] = root[id(column)]
            shown[i] = column.shorter
            cells_of[id(column.shorter)] = texts(column.shorter)
        else:
            del shown[i]
            if column.under:
                under.append((column, cells_of[id(column)]))
    return shown, current(), under, list(gone.values())


def print_table(columns, rows, console=None, key=None):
    """Prints the rows as a table fitted to the console's width; returns the lines said under it.

    key: the text naming a row in a note moved under the table (default: its
    first column's cell)."""
    from rich.table import Table

    console = console or output_console()
    shown, cells, under, gone = fit(columns, rows, console.width)
    table = Table(box=None, pad_edge=False, padding=(0, GAP // 2), show_edge=False, header_style="")
    for c in shown:
        table.add_column(c.header, justify=c.justify, no_wrap=True)
    for line in cells:
        table.add_row(*line)
    with console.capture() as captured:
        console.print(table, soft_wrap=True)
    # Cells are padded to the widest in their column; a line keeps no padding at its end.
    console.file.write("".join(line.rstrip() + "\n" for line in captured.get().splitlines()))
    name = key or columns[0].cell
    notes = []
    for column, texts in under:
        for row, text in zip(rows, texts):
            if text:
                notes.append(f"{name(row)}: {text}")
    return notes + gone

