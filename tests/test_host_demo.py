"""The main job end to end: search, live session, record, mail, graph and registration."""

import sqlite3
import subprocess
import sys

from conftest import HOST_DIR, subprocess_env


def test_demo_plays_a_session_and_says_where_everything_went(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(HOST_DIR / "demo.py"), "--out", str(tmp_path), "--seed", "3", "--candidates", "2"],
        env=subprocess_env(),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(": ", 1) for line in proc.stdout.splitlines() if ": " in line and not line[0].isspace())
    assert lines["Outcome"] in ("Won", "Lost", "Tied", "Table Limit")
    assert int(lines["Spins"]) > 0
    assert lines["Record"] == str(tmp_path / "tablehand.sqlite")
    assert lines["Graph"] == str(tmp_path / "live_graph.png")
    with sqlite3.connect(tmp_path / "tablehand.sqlite") as db:
        ((outcome, final),) = db.execute("SELECT outcome, final_balance FROM sessions").fetchall()
    assert outcome == lines["Outcome"]
    assert lines["Final balance"].startswith(f"{final} USD")
    assert (tmp_path / "live_graph.png").read_bytes()[:4] == b"\x89PNG"
    mails = list((tmp_path / "outbox").glob("*.eml"))
    assert [str(m) for m in mails] == [lines["Mail"]]
    assert "Base unit" in lines and "% of simulated sessions" in lines["Base unit"]
    assert "Quadshift" in proc.stdout.split("Registering the Quadshift strategy", 1)[1]
