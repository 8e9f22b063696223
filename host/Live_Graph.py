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
# The session's goal and loss limit, drawn as lines about the start balance,
# and its currency, on the balance axis; None: not shown.
goal = None
max_loss = None
currency = None

REFRESH_SECONDS = 1.0


class LiveGraph:
    def __init__(self, title, strategy, icon, initial_balance):
        global last_window
        self.title, self.strategy, self.icon = title, strategy, icon
        self.initial_balance = initial_balance
        self.path = Path(output_path) if output_path is not None else Path.cwd() / "out" / "live_graph.png"
        self.goal, self.max_loss, self.currency = goal, max_loss, currency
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
        fig = self.figure()
        self.path.parent.mkdir(parents=True, exist_ok=True)
        partial = self.path.with_name(self.path.name + ".part")
        fig.savefig(partial, format="png")
        os.replace(partial, self.path)
        self.draws += 1
        self._last_draw = _time.monotonic()

    def figure(self):
        """The picture of the session so far."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.ticker import MaxNLocator

        # Constrained layout keeps the legend outside the axes, below them, where it covers no line.
        fig = Figure(figsize=(8, 4.5), dpi=100, layout="constrained")
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        spins, balances = list(self.spins), [float(b) for b in self.balances]
        unit = f" {self.currency}" if self.currency else ""
        ax.step(spins, balances, where="post", color="tab:blue", label=self.label)
        # A step ends on the last point, which is the balance as it stands (at the close, the settled one).
        ax.plot(spins[-1:], balances[-1:], "o", color="tab:blue", markersize=5,
                label=f"{'final balance' if self.finished else 'balance'} {balances[-1]:g}{unit}")
        start = float(self.initial_balance)
        levels = [start, *balances]
        ax.axhline(start, color="grey", linestyle="--", linewidth=1, label=f"start {start:g}{unit}")
        if self.goal is not None:
            goal = float(self.goal)
            levels.append(start + goal)
            ax.axhline(start + goal, color="tab:green", linestyle=":", linewidth=1.5,
                       label=f"goal +{goal:g} ({start + goal:g}{unit})")
        if self.max_loss is not None:
            loss = float(self.max_loss)
            levels.append(start - loss)
            # The line is the floor the balance may not go below, not the loss limit itself.
            ax.axhline(start - loss, color="tab:red", linestyle=":", linewidth=1.5,
                       label=f"stop at {start - loss:g}{unit} (loss limit {loss:g})")
        # Whole spins from 0, at least one wide: a session with no spin yet still gets an axis.
        last = max(1, max(spins))
        ax.set_xlim(-0.02 * last, 1.02 * last)
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        low, high = min(levels), max(levels)
        pad = 0.06 * (high - low) if high > low else max(1.0, 0.05 * abs(high))
        ax.set_ylim(low - pad, high + pad)
        ax.set_xlabel("spins")
        ax.set_ylabel(f"balance ({self.currency})" if self.currency else "balance")
        state = "final" if self.finished else f"stake {self.stake}"
        ax.set_title(f"{self.title}: {self.strategy} ({state})")
        ax.grid(True, alpha=0.3)
        fig.legend(loc="outside lower center", ncols=3, fontsize="small", frameon=False)
        return fig
