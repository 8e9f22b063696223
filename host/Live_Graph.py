"""Stand-in for the host application's Live_Graph module.

`LiveGraph` is the live statistics window. Here it draws the balance curve
headless (matplotlib's Agg backend) into a PNG file: `keep_alive` refreshes
the file at most once a second, `run` draws the final picture. The file goes
to `output_path` (a module setting), by default out/live_graph.png under the
current directory.
"""

import os
import time as _time
from pathlib import Path

output_path = None  # where the graph is drawn; None: out/live_graph.png
last_window = None  # the window most recently opened, for whoever wants its file

REFRESH_SECONDS = 1.0


class LiveGraph:
    def __init__(self, title, strategy, icon, initial_balance):
        global last_window
        self.title, self.strategy, self.icon = title, strategy, icon
        self.initial_balance = initial_balance
        self.path = Path(output_path) if output_path is not None else Path.cwd() / "out" / "live_graph.png"
        self.label = strategy
        self.spins, self.balances, self.stake = [0], [initial_balance], 0
        self.updates = 0
        self.draws = 0
        self.finished = False
        self._last_draw = None
        last_window = self

    def update_graph(self, label, spins, balances, stake):
        if len(spins) != len(balances):
            raise ValueError(f"{len(spins)} spin counts but {len(balances)} balances")
        self.label = label
        self.spins, self.balances, self.stake = list(spins), list(balances), stake
        self.updates += 1

    def keep_alive(self):
        now = _time.monotonic()
        if self._last_draw is None or now - self._last_draw >= REFRESH_SECONDS:
            self._draw()

    def run(self):
        self.finished = True
        self._draw()

    def _draw(self):
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        fig = Figure(figsize=(8, 4.5), dpi=100)
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        ax.step(self.spins, [float(b) for b in self.balances], where="post", color="tab:blue", label=self.label)
        ax.axhline(float(self.initial_balance), color="grey", linestyle="--", linewidth=1, label="start balance")
        ax.set_xlabel("spins")
        ax.set_ylabel("balance")
        state = "final" if self.finished else f"stake {self.stake}"
        ax.set_title(f"{self.title}: {self.strategy} ({state})")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="best")
        self.path.parent.mkdir(parents=True, exist_ok=True)
        partial = self.path.with_name(self.path.name + ".part")
        fig.savefig(partial, format="png")
        os.replace(partial, self.path)
        self.draws += 1
        self._last_draw = _time.monotonic()
