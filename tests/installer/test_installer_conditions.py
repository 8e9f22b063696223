"""The page edit under real conditions: a user without root's permission
override, start-ups killed part-way, start-ups racing each other.

The start-ups run in fresh interpreters beside a copy of the built module, as
the host runs them.
"""
import builtins
import errno
import os
import random
import stat
import subprocess
import time

import pytest

from installer_model import FUNCTIONS, MODEL, X
from pages import ANCHOR, BUILT, OPTION, SAMPLE, names, registered, run, start, temporaries

SANITIZED = bool(os.environ.get("QUADSHIFT_SANITIZED"))

# ---------------------------------------------------------------------------
# A page without its owner's write bit.

@pytest.mark.parametrize("mode", [0o444, 0o440, 0o400, 0o555])
def test_read_only_page_is_registered_by_its_owner(site, mode):
    page = site / "index.html"
    page.chmod(mode)
    assert run(site, owner=True) == ("", "")
    assert page.read_text() == registered(SAMPLE.read_text())
    assert stat.S_IMODE(page.stat().st_mode) == mode
    assert names(site) == sorted([BUILT.name, "index.html"])


def test_read_only_page_with_each_function(site, tmp_path):
    before = b"  A\n  T\n  B\n  C\n  D\n"
    pages = {fn: site / f"{fn}.html" for fn in FUNCTIONS}
    for fn, page in pages.items():
        page.write_bytes(before)
        page.chmod(0o444)
    calls = "".join(f"m.{fn}({str(page)!r}, {X!r}, 'T')\n" for fn, page in pages.items())
    assert run(site, "import Add_strategy_Quadshift as m\n" + calls, owner=True) == ("", "")
    for fn, page in pages.items():
        model = tmp_path / f"{fn}.model"
        model.write_bytes(before)
        MODEL[fn](str(model), X, "T")
        assert page.read_bytes() == model.read_bytes(), fn
        assert stat.S_IMODE(page.stat().st_mode) == 0o444
    assert temporaries(site) == []


def test_directory_without_write_permission_names_the_page(site):
    # the new page cannot be made beside the old one: the message names the
    # page, since the temporary file never came to exist
    page = site / "index.html"
    site.chmod(0o555)
    try:
        out, _ = run(site, owner=True)
    finally:
        site.chmod(0o755)
    assert out == f"An error occurred: [Errno 13] Permission denied: {str(page)!r}\n"
    assert page.read_bytes() == SAMPLE.read_bytes()
    assert names(site) == sorted([BUILT.name, "index.html"])


class Refusing:
    """Makes one step of the rewrite fail as the system reports it: naming the file it was given."""

    def __init__(self, monkeypatch, step):
        self.step = step
        if step == "open":
            real = builtins.open

            def refuse_write(path, mode="r", *args):
                if "w" in mode:
                    raise PermissionError(errno.EACCES, "Permission denied", path)
                return real(path, mode, *args)
            monkeypatch.setattr(builtins, "open", refuse_write)
        elif step == "replace":
            def refuse(src, dst, **kw):
                raise OSError(errno.EXDEV, "Invalid cross-device link", src, None, dst)
            monkeypatch.setattr(os, "replace", refuse)
        else:
            def refuse(path, *args, **kw):
                raise PermissionError(errno.EPERM, "Operation not permitted", path)
            monkeypatch.setattr(os, step, refuse)


@pytest.mark.parametrize("step, message", [
    ("open", "[Errno 13] Permission denied"),
    ("chmod", "[Errno 1] Operation not permitted"),
    ("replace", "[Errno 18] Invalid cross-device link"),
], ids=["write", "chmod", "replace"])
@pytest.mark.parametrize("func", FUNCTIONS)
def test_failing_step_names_the_page(installer, tmp_path, monkeypatch, capsys, func, step, message):
    page = tmp_path / "index.html"
    page.write_bytes(b"A\nT\nB\nC\nD\n")
    Refusing(monkeypatch, step)
    getattr(installer, func)(str(page), X, "T")
    monkeypatch.undo()
    assert capsys.readouterr().out == f"An error occurred: {message}: {str(page)!r}\n"
    assert page.read_bytes() == b"A\nT\nB\nC\nD\n"
    assert names(tmp_path) == ["index.html"]


# ---------------------------------------------------------------------------
# What a killed start-up leaves, and start-ups at the same moment.

# Names a rewrite of index.html may have made; a start-up removes them.
LEFT_BEHIND = [".index.html.k1ll_3d0.tmp", ".index.html.abcdefgh.tmp", ".index.html.__init__.tmp"]
# Look alike but are no temporary file of that page: kept.
NOT_OURS = [".index.html.tmp", ".index.html.abcdefghi.tmp", ".index.html.abcdefg.tmp", ".index.html.ABCDEFGH.tmp",
            ".index.html.abc-efgh.tmp", "index.html.abcdefgh.tmp", ".index.htm.abcdefgh.tmp",
            ".index.html.abcdefgh.tmp~", ".scripts.js.abcdefgh.tmp"]


@pytest.mark.parametrize("already", [False, True], ids=["fresh-page", "registered-page"])
def test_start_up_removes_what_killed_rewrites_left(site, already):
    page = site / "index.html"
    if already:
        page.write_text(registered(SAMPLE.read_text()))
    for name in LEFT_BEHIND + NOT_OURS:
        (site / name).write_text("<html>part of a page")
    (site / ".index.html.dirxxxxx.tmp").mkdir()  # a directory is not a file a rewrite made
    (site / ".index.html.linkxxxx.tmp").symlink_to(page)
    assert run(site) == ("", "")
    assert page.read_text() == registered(SAMPLE.read_text())
    assert names(site) == sorted([BUILT.name, "index.html", ".index.html.dirxxxxx.tmp", ".index.html.linkxxxx.tmp"]
                                 + NOT_OURS)


def big_page(size):
    """The sample page with comment lines after it, about size bytes in all."""
    text = SAMPLE.read_text()
    filler = "<!-- the rest of the host's page, line %07d -->\n"
    return text + "".join(filler % i for i in range(size // len(filler % 0)))


def put(page, text):
    page.write_text(text)
    page.chmod(0o644)


def test_killed_start_ups_leave_a_whole_page_and_the_next_cleans_up(site):
    page = site / "index.html"
    original = big_page(1 << 20 if SANITIZED else 4 << 20)
    done = registered(original)
    put(page, original)
    # aim the kills over the whole length of one start-up
    t0 = time.monotonic()
    run(site)
    length = time.monotonic() - t0
    rng = random.Random(15)
    rounds = 20 if SANITIZED else 100
    finished = 0
    for _ in range(rounds):
        put(page, original)
        proc = start(site)
        time.sleep(rng.uniform(0.2, 1.0) * length)
        proc.kill()
        proc.communicate()
        text = page.read_text()
        assert text in (original, done), "a killed start-up left a partial page"
        finished += text == done
    print(f"{rounds} start-ups killed, {finished} after replacing the page; "
          f"{len(temporaries(site))} temporary files beside it")
    put(page, original)
    assert run(site) == ("", "")
    assert page.read_text() == done
    assert temporaries(site) == []


@pytest.mark.parametrize("processes, rounds", [(2, 8 if SANITIZED else 40), (8, 2 if SANITIZED else 10)])
def test_start_ups_at_the_same_moment_register_once(site, processes, rounds):
    page = site / "index.html"
    original = big_page(1 << 20)
    done = registered(original)
    # each waits at a barrier (its standard input) once its interpreter is up,
    # and is let go within the time one edit takes, so that every step of one
    # meets every step of another in some round
    code = "import sys\nsys.stdin.read(1)\nimport Add_strategy_Quadshift"
    put(page, original)
    proc = start(site, code, stdin=subprocess.PIPE)
    time.sleep(0.2)
    t0 = time.monotonic()
    assert proc.communicate("go", timeout=120) == ("", "")
    length = time.monotonic() - t0
    rng = random.Random(processes)
    for _ in range(rounds):
        put(page, original)
        procs = [start(site, code, stdin=subprocess.PIPE) for _ in range(processes)]
        time.sleep(0.1)
        t0 = time.monotonic()
        for at, proc in sorted(((rng.uniform(0, length), p) for p in procs), key=lambda x: x[0]):
            time.sleep(max(0.0, t0 + at - time.monotonic()))
            proc.stdin.write("go")
            proc.stdin.flush()
        results = [proc.communicate(timeout=120) for proc in procs]
        assert [(p.returncode, r) for p, r in zip(procs, results)] == [(0, ("", ""))] * processes
        text = page.read_text()
        assert text.count(OPTION) == 1, "the line was lost or duplicated"
        assert text == done
        assert temporaries(site) == []


def test_page_in_use_keeps_its_lock_holder_undisturbed(site):
    # a rewrite held up at its write keeps its temporary file while another
    # start-up waits for the page; the waiting one then finds the line there
    page = site / "index.html"
    gate = site / "gate"
    slow = f"""
import builtins, os, sys, time
_real = builtins.open
def _open(path, mode="r", *a):
    f = _real(path, mode, *a)
    if "w" in mode:
        sys.stdout.write("writing\\n"); sys.stdout.flush()
        while not os.path.exists({str(gate)!r}):
            time.sleep(0.01)
    return f
builtins.open = _open
import Add_strategy_Quadshift
"""
    first = start(site, slow)
    assert first.stdout.readline() == "writing\n"
    assert len(temporaries(site)) == 1
    second = start(site)
    time.sleep(0.5)
    assert second.poll() is None, "the second start-up did not wait for the first"
    assert len(temporaries(site)) == 1
    gate.write_text("")
    assert first.communicate(timeout=60) == ("", "")
    assert second.communicate(timeout=60) == ("", "")
    gate.unlink()
    assert page.read_text() == registered(SAMPLE.read_text())
    assert temporaries(site) == []


UNDECODABLE = "An error occurred: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte\n"


@pytest.mark.parametrize("before, after, printed", [
    pytest.param(b"A\nT\n", b"A\nT\nY\n", "Target line '%s' not found in file. Code not added.\n" % ANCHOR,
                 id="not-found"),
    # the page the start-up could not read fails the same way inside print
    pytest.param(b"\xff\nT\n", b"\xff\nT\n", UNDECODABLE * 2, id="error"),
])
def test_start_up_whose_print_edits_the_page(site, before, after, printed):
    # the start-up's line is printed by a print the host rebound, which edits
    # the same page: it must not wait for the start-up's own lock
    page = site / "index.html"
    page.write_bytes(before)
    code = """
import builtins, sys
_print = builtins.print
def _edit_and_print(*args):
    builtins.print = _print
    sys.modules["Add_strategy_Quadshift"].add_code_after_line("index.html", "\\nY\\n", "T")
    _print(*args)
builtins.print = _edit_and_print
import Add_strategy_Quadshift
"""
    proc = start(site, code)
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the start-up waits on its own lock")
    assert (proc.returncode, out, err) == (0, printed, "")
    assert page.read_bytes() == after
