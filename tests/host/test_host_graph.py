"""The stand-in live graph: a headless PNG of the balance curve."""

import pytest

import Live_Graph

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def window(tmp_path, monkeypatch):
    monkeypatch.setattr(Live_Graph, "output_path", tmp_path / "graph.png")
    clock = [1000.0]
    monkeypatch.setattr(Live_Graph._time, "monotonic", lambda: clock[0])
    w = Live_Graph.LiveGraph("Live Stats", "Quadshift", "assets/Tablehand_logo.ico", 100)
    w.clock = clock
    return w


def test_keep_alive_redraws_at_most_once_a_second(window):
    window.update_graph("Quadshift", [0], [100], 0)
    window.keep_alive()
    assert window.path.read_bytes().startswith(PNG_MAGIC)
    for step in (0.3, 0.3, 0.3):
        window.clock[0] += step
        window.update_graph("Quadshift", [0, 1], [100, 98], 2)
        window.keep_alive()
    assert window.draws == 1
    window.clock[0] += 0.2
    window.keep_alive()
    assert window.draws == 2


def test_run_draws_the_final_picture(window):
    window.update_graph("Quadshift", [0, 1, 2], [100, 98, 107], 0)
    window.run()
    assert window.finished and window.draws == 1
    assert window.path.read_bytes().startswith(PNG_MAGIC)
    assert Live_Graph.last_window is window
    assert not list(window.path.parent.glob("*.part"))


def test_update_needs_one_balance_per_spin_count(window):
    with pytest.raises(ValueError, match="2 spin counts but 1 balances"):
        window.update_graph("Quadshift", [0, 1], [100], 0)


@pytest.fixture
def session_window(tmp_path, monkeypatch):
    """A window for a session with a goal, a loss limit and a currency, as the main job sets them."""

    def make(balance=100, goal=None, max_loss=None, currency=None):
        monkeypatch.setattr(Live_Graph, "output_path", tmp_path / "graph.png")
        monkeypatch.setattr(Live_Graph, "goal", goal)
        monkeypatch.setattr(Live_Graph, "max_loss", max_loss)
        monkeypatch.setattr(Live_Graph, "currency", currency)
        return Live_Graph.LiveGraph("Live Stats", "Quadshift", "assets/Tablehand_logo.ico", balance)

    return make


@pytest.mark.parametrize(
    "balance, goal, max_loss, currency, lines, ylabel",
    [
        # The red line is the floor: the balance at which the loss limit stops the session.
        (100, 10, 40, "EUR", {"start 100 EUR": 100, "goal +10 (110 EUR)": 110, "stop at 60 EUR (loss limit 40)": 60},
         "balance (EUR)"),
        (200, 20, 150, "USD", {"start 200 USD": 200, "goal +20 (220 USD)": 220,
                               "stop at 50 USD (loss limit 150)": 50}, "balance (USD)"),
        (100, None, None, None, {"start 100": 100}, "balance"),
    ],
)
def test_graph_shows_goal_floor_and_currency(session_window, balance, goal, max_loss, currency, lines, ylabel):
    w = session_window(balance, goal, max_loss, currency)
    w.update_graph("Quadshift", [0, 1], [balance, balance - 2], 2)
    fig = w.figure()
    (ax,) = fig.axes
    drawn = {line.get_label(): line.get_ydata()[0] for line in ax.get_lines()[2:]}
    assert drawn == lines and ax.get_ylabel() == ylabel
    (legend,) = fig.legends
    unit = f" {currency}" if currency else ""
    assert [t.get_text() for t in legend.get_texts()] == ["Quadshift", f"balance {balance - 2}{unit}", *lines]


def boxes_overlap(a, b):
    return a.x0 < b.x1 and b.x0 < a.x1 and a.y0 < b.y1 and b.y0 < a.y1


@pytest.mark.parametrize(
    "balance, goal, max_loss, spins, balances",
    [
        # Goal and floor close together: a legend inside the axes would cover a line.
        (100, 50, 30, [0, 1, 2, 3, 3], [100, 98, 95, 104, 148]),
        (200, 20, 150, list(range(12)) + [11], [200, 198, 195, 187, 167, 119, 134, 132, 129, 121, 101, 53, 53]),
        (100, 10, 40, [0, 0], [100, 100]),
    ],
)
def test_legend_and_title_cover_nothing_and_fit(session_window, balance, goal, max_loss, spins, balances):
    w = session_window(balance, goal, max_loss, "USD")
    w.update_graph("Quadshift", spins, balances, 0)
    w.run()
    fig = w.figure()
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    (ax,) = fig.axes
    (legend,) = fig.legends
    box = legend.get_window_extent(renderer)
    # No line, and nothing of the axes where the lines are drawn, lies under the legend.
    assert not boxes_overlap(box, ax.get_window_extent(renderer))
    for line in ax.get_lines():
        assert not boxes_overlap(box, line.get_window_extent(renderer))
    whole = fig.bbox
    for text in (ax.title, *legend.get_texts(), ax.xaxis.label, ax.yaxis.label):
        extent = text.get_window_extent(renderer)
        assert whole.x0 <= extent.x0 and extent.x1 <= whole.x1 and whole.y0 <= extent.y0 and extent.y1 <= whole.y1
    # Every line within the axis limits: the goal, the floor and the whole curve are seen.
    low, high = ax.get_ylim()
    assert low < min(balance - max_loss, *balances) and max(balance + goal, *balances) < high


def test_the_settled_balance_is_the_last_point(session_window):
    w = session_window(200, 20, 150, "USD")
    # The close appends the balance settled by the last spin, at that spin's count.
    w.update_graph("Quadshift", [0, 1, 2, 2], [200, 198, 195, 222], 0)
    w.run()
    (ax,) = w.figure().axes
    curve, last = ax.get_lines()[:2]
    assert (curve.get_xdata()[-1], curve.get_ydata()[-1]) == (2, 222)
    assert list(last.get_xdata()) == [2] and list(last.get_ydata()) == [222.0] and last.get_marker() == "o"
    assert last.get_label() == "final balance 222 USD"
    assert ax.get_xlim()[1] > 2  # the point is inside the axes, not on their edge


def test_a_session_with_no_spin_has_a_sensible_axis(session_window):
    w = session_window(100, 10, 40, "USD")
    w.run()  # interrupted before any spin: the start point alone
    fig = w.figure()
    fig.canvas.draw()
    (ax,) = fig.axes
    low, high = ax.get_xlim()
    assert low <= 0 and high >= 1
    ticks = [t for t in ax.get_xticks() if low <= t <= high]
    assert ticks and all(float(t).is_integer() for t in ticks)  # whole spins only
    assert ax.get_ylim()[0] < 60 and ax.get_ylim()[1] > 110
    assert [list(line.get_xdata()) for line in ax.get_lines()[1:2]] == [[0]]  # the start is drawn, as a point
