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


@pytest.mark.parametrize(
    "goal, max_loss, currency, lines, ylabel",
    [
        (10, 40, "EUR", {"start balance": 100, "goal 110 EUR": 110, "loss limit 60 EUR": 60}, "balance (EUR)"),
        (None, None, None, {"start balance": 100}, "balance"),
    ],
)
def test_graph_shows_goal_loss_limit_and_currency(tmp_path, monkeypatch, goal, max_loss, currency, lines, ylabel):
    monkeypatch.setattr(Live_Graph, "output_path", tmp_path / "graph.png")
    monkeypatch.setattr(Live_Graph, "goal", goal)
    monkeypatch.setattr(Live_Graph, "max_loss", max_loss)
    monkeypatch.setattr(Live_Graph, "currency", currency)
    w = Live_Graph.LiveGraph("Live Stats", "Quadshift", "assets/Tablehand_logo.ico", 100)
    w.update_graph("Quadshift", [0, 1], [100, 98], 2)
    (ax,) = w.figure().axes
    drawn = {line.get_label(): line.get_ydata()[0] for line in ax.get_lines() if line.get_label() != "Quadshift"}
    assert drawn == lines and ax.get_ylabel() == ylabel
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Quadshift", *lines]
