"""A host script that drives every function of the three modules against the minimal host.

Run it as `python docs/minimal_host/play.py`: its own directory comes first on
sys.path, so `import Quadshift` finds this directory's Tablehand and Live_Graph.
"""

import random
import sys
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING

import Live_Graph
import Tablehand

import Quadshift
import Quadshift_odds

if TYPE_CHECKING:
    from Quadshift import LiveGraphHost, TablehandHost

    # The host modules offer every operation Quadshift calls, as it calls them.
    _table: TablehandHost = Tablehand
    _graph: LiveGraphHost = Live_Graph

CASINO, TABLE, CURRENCY = "Northgate", "European Roulette", "USD"
PAGE = '<select id="strategy">\n    <option value="Cascade">Cascade</option> \n</select>\n'


def analyse() -> int | float:
    block: int = Quadshift.nearest_multiple_of_4(1, 9)
    cents: float = Quadshift.nearest_multiple_of_4(0.1, 0.9)
    numbers: list[int] = Quadshift.winning_results([1, 8, 13, 20, 25, 32], 2)
    print("helpers:", block, cents, numbers)

    verdict = Quadshift.Quadshift_Simulator(0.1, 100, 10, 50)
    if verdict is not None:
        print("one simulated session:", verdict.upper())
    percentage: float = Quadshift.Quadshift_Percentage(0.1, 100, 10, 50, "player", True)
    print(f"estimated success: {percentage:.2f}%")
    base_unit, best = Quadshift.Quadshift_Optimal_Base_Unit(CASINO, TABLE, CURRENCY, 100, 10, 50, "player")
    print(f"best base unit: {base_unit} ({best:.2f}%)")

    odds = Quadshift_odds.exact_odds(base_unit, 100, 10, 50)
    live = Quadshift_odds.exact_odds(base_unit, 100, 10, 50, live=True, max_states=10_000, max_recovery=500)
    print(f"exact success: {odds.probability:.2%} (live rounding {live.probability:.2%}),", odds.states, "states")
    return base_unit


def play(base_unit: int | float) -> None:
    Quadshift.Quadshift_Strategy(
        casino=CASINO,
        table=TABLE,
        currency=CURRENCY,
        base_unit=base_unit,
        initial_balance=100,
        goal=1,
        max_loss=50,
        center=None,
        to_addr="player@example.com",
        version=1,
        liveStats=True,
    )
    record = Tablehand.records[-1]
    print("session:", record[7], "final balance", record[6], "after", record[8])


def register() -> None:
    # A packaged host keeps its pages under sys._MEIPASS; a scratch copy stands in for them.
    with tempfile.TemporaryDirectory() as pages:
        page = Path(pages, "index.html")
        page.write_text(PAGE)
        setattr(sys, "_MEIPASS", pages)
        try:
            import Add_strategy_Quadshift
        finally:
            delattr(sys, "_MEIPASS")
        for edit in (
            Add_strategy_Quadshift.add_code_after_line,
            Add_strategy_Quadshift.add_code_after_two_lines,
            Add_strategy_Quadshift.add_code_after_three_lines,
        ):
            edit(page, "<!-- edited -->\n", "<select")
        lines = page.read_text().splitlines()
        print("page:", Path(Add_strategy_Quadshift.file_path_html).name, len(lines), "lines,",
              sum("Quadshift" in line for line in lines), "Quadshift option")


def main() -> None:
    random.seed(1)
    base_unit = analyse()
    play(1)
    register()
    print("done with base unit", base_unit)


if __name__ == "__main__":
    main()
