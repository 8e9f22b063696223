"""The quadshift command run in this process, and its output read back."""

import io

from quadshift_cli import cli


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def console_of(width):
    from rich.console import Console

    return Console(file=io.StringIO(), width=width, force_terminal=True, color_system=None, highlight=False)


def rows_of(out):
    """Data rows of the table, keyed by base unit: the cells split on spaces."""
    return {cells[0]: cells for cells in map(str.split, out.splitlines()) if cells and cells[0][0].isdigit()}
