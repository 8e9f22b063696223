"""The installer's rewrite: all or nothing, the page's permission bits kept."""
import builtins
import errno
import os
import stat
import tempfile

import pytest

from installer_model import FUNCTIONS, MODEL, X

PAGE = b"<html>\n  A\n  T\n  B\n  C\n  D\n</html>\n"


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "index.html"
    path.write_bytes(PAGE)
    return path


def leftovers(directory):
    return sorted(os.listdir(directory))


def test_non_text_code_loses_nothing(installer, page, capsys):
    # the pieces before the bad one are written before writelines fails
    model_page = page.with_name("model.html")
    model_page.write_bytes(PAGE)
    MODEL["add_code_after_line"](str(model_page), 42, "T")
    assert model_page.read_bytes() != PAGE, "the in-place rewrite of the rules loses the page here"
    model_page.unlink()
    capsys.readouterr()

    for fn in FUNCTIONS:
        getattr(installer, fn)(str(page), 42, "T")
        assert page.read_bytes() == PAGE
        assert leftovers(page.parent) == ["index.html"]
    assert capsys.readouterr().out == "An error occurred: write() argument must be str, not int\n" * 3


class Disk:
    """Wraps open: files opened for writing fail after writing `budget` pieces."""

    def __init__(self, error, budget=2):
        self.error, self.budget, self.real, self.written = error, budget, builtins.open, []

    def __call__(self, path, mode="r", *args):
        f = self.real(path, mode, *args)
        if "w" not in mode:
            return f
        disk = self

        class Failing:
            def __enter__(self):
                f.__enter__()
                return self

            def __exit__(self, *exc):
                return f.__exit__(*exc)

            def writelines(self, pieces):
                for i, piece in enumerate(pieces):
                    if i == disk.budget:
                        f.flush()
                        disk.written.append(path)
                        raise disk.error
                    f.write(piece)
        return Failing()


@pytest.mark.parametrize("func", FUNCTIONS)
def test_full_disk_part_way(installer, page, monkeypatch, capsys, func):
    disk = Disk(OSError(errno.ENOSPC, "No space left on device"))
    monkeypatch.setattr(builtins, "open", disk)
    getattr(installer, func)(str(page), X, "T")
    monkeypatch.undo()
    assert disk.written, "the failure must come after some pieces were written"
    assert page.read_bytes() == PAGE
    assert leftovers(page.parent) == ["index.html"]
    assert capsys.readouterr().out == "An error occurred: [Errno 28] No space left on device\n"


def test_interrupt_part_way_propagates_and_cleans_up(installer, page, monkeypatch, capsys):
    monkeypatch.setattr(builtins, "open", Disk(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        installer.add_code_after_line(str(page), X, "T")
    monkeypatch.undo()
    assert page.read_bytes() == PAGE
    assert leftovers(page.parent) == ["index.html"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("owner, step", [(os, "replace"), (os, "chmod"), (os, "stat"), (tempfile, "mkstemp")],
                         ids=["replace", "chmod", "stat", "mkstemp"])
def test_failing_os_step_cleans_up(installer, page, monkeypatch, capsys, owner, step):
    def refuse(*args, **kwargs):
        raise PermissionError(errno.EACCES, "Permission denied")
    monkeypatch.setattr(owner, step, refuse)
    installer.add_code_after_line(str(page), X, "T")
    monkeypatch.undo()
    assert page.read_bytes() == PAGE
    assert leftovers(page.parent) == ["index.html"]
    assert capsys.readouterr().out == "An error occurred: [Errno 13] Permission denied\n"


@pytest.mark.parametrize("mode", [0o644, 0o600, 0o640, 0o604, 0o755])
def test_permission_bits_are_kept(installer, page, mode):
    page.chmod(mode)
    installer.add_code_after_line(str(page), X, "T")
    assert stat.S_IMODE(page.stat().st_mode) == mode
    assert page.read_bytes() == PAGE.replace(b"  T\n", b"  T\nX\n")
    assert leftovers(page.parent) == ["index.html"]


def test_success_replaces_the_file_in_one_step(installer, page):
    # the old file stays intact for anyone who still has it open
    with open(page, "rb") as held:
        installer.add_code_after_two_lines(str(page), "X\n", "T")
        assert held.read() == PAGE
    assert page.read_bytes() == PAGE.replace(b"  B\n", b"  B\nX\n")


def test_symbolic_link_keeps_pointing_at_the_page(installer, page, tmp_path):
    link = tmp_path / "link" / "index.html"
    link.parent.mkdir()
    link.symlink_to(page)
    installer.add_code_after_line(str(link), X, "T")
    assert link.is_symlink()
    assert page.read_bytes() == PAGE.replace(b"  T\n", b"  T\nX\n")
    assert leftovers(link.parent) == ["index.html"] and leftovers(tmp_path) == ["index.html", "link"]


@pytest.mark.parametrize("as_path", [os.fsencode, lambda p: p], ids=["bytes", "pathlike"])
def test_bytes_and_path_objects(installer, page, as_path):
    installer.add_code_after_line(as_path(page), X, "T")
    assert page.read_bytes() == PAGE.replace(b"  T\n", b"  T\nX\n")
    assert leftovers(page.parent) == ["index.html"]


def test_non_regular_file_is_written_as_named(installer, page, monkeypatch):
    # a device or pipe stays what it is: no temporary file, no replacement
    real_stat, real_open, opened = os.stat, builtins.open, []

    def device_stat(path, *args, **kwargs):
        st = real_stat(path, *args, **kwargs)
        return os.stat_result((stat.S_IFCHR | 0o666,) + tuple(st)[1:])

    def recording_open(*args):
        opened.append(args)
        return real_open(*args)
    monkeypatch.setattr(os, "stat", device_stat)
    monkeypatch.setattr(builtins, "open", recording_open)
    installer.add_code_after_line(str(page), X, "T")
    monkeypatch.undo()
    assert opened == [(str(page), "r"), (str(page), "w")]
    assert page.read_bytes() == PAGE.replace(b"  T\n", b"  T\nX\n")
