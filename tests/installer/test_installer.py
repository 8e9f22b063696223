"""The installer's three functions against a pure-Python model of their rules."""
import builtins
import os
import sys
import threading
import traceback
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import installer_model
from installer_model import FUNCTIONS, MODEL, X
from interp import vectorcall



@pytest.fixture(params=["native", "model"])
def impl(request, installer):
    """Looks a function up in the module or in the model."""
    if request.param == "native":
        return lambda name: getattr(installer, name)
    return MODEL.__getitem__


def native_text(text):
    """Bytes that a text written with "\\n" line ends has on this platform."""
    return text.replace("\n", os.linesep).encode()


# ---------------------------------------------------------------------------
# The table of file fixtures: the page before, the call, the bytes after (None:
# untouched) and the lines printed. "{path}" in a printed line is the file's path.

NOT_FOUND = "Target line '{}' not found in file. Code not added."


def case(id, before, func, code, target, after, printed=(), calls=1):
    return pytest.param(before, func, code, target, after, list(printed), calls, id=id)


CASES = [
    case("after-line", b"A\nT\nB\n", "add_code_after_line", X, "T", "A\nT\nX\nB\n"),
    case("anchor-last-no-newline", b"A\nT", "add_code_after_line", X, "T", "A\nT\nX\n"),
    case("anchor-last-with-newline", b"A\nT\n", "add_code_after_line", X, "T", "A\nT\nX\n"),
    case("several-anchors-first-only", b"T1\nT2\nT3\n", "add_code_after_line", X, "T", "T1\nX\nT2\nT3\n"),
    case("anchor-inside-longer-line", b"A\n    <b>T</b> tail\nB\n", "add_code_after_line", X, "<b>T</b>",
         "A\n    <b>T</b> tail\nX\nB\n"),
    case("anchor-case-sensitive", b"a\nt\n", "add_code_after_line", X, "T", None, [NOT_FOUND.format("T")]),
    case("anchor-spans-newline", b"T\nU\n", "add_code_after_line", X, "T\nU", None, [NOT_FOUND.format("T\nU")]),
    case("anchor-with-its-newline", b"A\nT\nB\n", "add_code_after_line", X, "T\n", "A\nT\nX\nB\n"),
    case("empty-anchor", b"A\nB\n", "add_code_after_line", X, "", "A\nX\nB\n"),
    case("empty-file", b"", "add_code_after_line", X, "", None, [NOT_FOUND.format("")]),
    case("no-anchor", b"A\nB\n", "add_code_after_line", X, "T", None, [NOT_FOUND.format("T")]),
    case("missing-file", None, "add_code_after_line", X, "T", None,
         ["An error occurred: [Errno 2] No such file or directory: {path!r}"]),
    case("crlf", b"A\r\nT\r\nB\r\n", "add_code_after_line", X, "T", "A\nT\nX\nB\n"),
    case("lone-cr", b"A\rT\rB", "add_code_after_line", X, "T", "A\nT\nX\nB"),
    case("code-without-breaks", b"A\nT\nB\n", "add_code_after_line", "X", "T", "A\nTXB\n"),
    case("two-calls", b"A\nT\nB\n", "add_code_after_line", X, "T", "A\nT\nX\nX\nB\n", calls=2),
    case("non-text-anchor", b"A\n", "add_code_after_line", X, 5, None,
         ["An error occurred: 'in <string>' requires string as left operand, not int"]),
    case("non-text-anchor-empty-file", b"", "add_code_after_line", X, 5, None, [NOT_FOUND.format(5)]),
    # add_code_after_two_lines
    case("two-lines", b"A\nT\nB\nC\n", "add_code_after_two_lines", "X\n", "T", "A\nT\nB\nX\nC\n"),
    case("two-lines-anchor-last", b"A\nT\n", "add_code_after_two_lines", "X\n", "T", "A\nT\nX\n"),
    case("two-lines-next-is-last-no-newline", b"T\nB", "add_code_after_two_lines", "X\n", "T", "T\nBX\n"),
    case("two-lines-anchor-newline-kept", b"T", "add_code_after_two_lines", "X\n", "T", "TX\n"),
    case("two-lines-placed-line-not-tested", b"T1\nT2\nT3\n", "add_code_after_two_lines", "X\n", "T",
         "T1\nT2\nX\nT3\n"),
    case("two-lines-crlf", b"T\r\nB\r\nC\r\n", "add_code_after_two_lines", "X\n", "T", "T\nB\nX\nC\n"),
    case("two-lines-two-calls", b"A\nT\nB\nC\n", "add_code_after_two_lines", "X\n", "T", "A\nT\nB\nX\nX\nC\n",
         calls=2),
    case("two-lines-empty-file", b"", "add_code_after_two_lines", "X\n", "T", None, [NOT_FOUND.format("T")]),
    case("two-lines-missing-file", None, "add_code_after_two_lines", "X\n", "T", None,
         ["An error occurred: [Errno 2] No such file or directory: {path!r}"]),
    # add_code_after_three_lines
    case("three-lines", b"T\nB\nC\nD\nE\n", "add_code_after_three_lines", "X\n", "T", "T\nB\nC\nD\nX\nE\n"),
    case("three-lines-exactly-three-after", b"T\nB\nC\nD\n", "add_code_after_three_lines", "X\n", "T",
         "T\nB\nC\nD\nX\n"),
    case("three-lines-too-few", b"T\nB\nC\n", "add_code_after_three_lines", "X\n", "T", "T\nX\nB\nC\n"),
    case("three-lines-anchor-last", b"A\nT\n", "add_code_after_three_lines", "X\n", "T", "A\nT\nX\n"),
    case("three-lines-second-anchor", b"A\nT\nB\nT\nC\nD\n", "add_code_after_three_lines", "X\n", "T",
         "A\nT\nB\nT\nC\nX\nD\n"),
    case("three-lines-two-calls", b"T\nB\nC\nD\nE\n", "add_code_after_three_lines", "X\n", "T",
         "T\nB\nC\nD\nX\nX\nE\n", calls=2),
    case("three-lines-non-text-anchor", b"T\n", "add_code_after_three_lines", "X\n", None, None,
         ["An error occurred: 'in <string>' requires string as left operand, not NoneType"]),
]


@pytest.mark.parametrize("before, func, code, target, after, printed, calls", CASES)
def test_file_fixtures(impl, tmp_path, capsys, before, func, code, target, after, printed, calls):
    path = tmp_path / "page.html"
    if before is not None:
        path.write_bytes(before)
    fn = impl(func)
    for _ in range(calls):
        assert fn(str(path), code, target) is None
    if before is None:
        assert not path.exists(), "a missing file must not be created"
    else:
        assert path.read_bytes() == (before if after is None else native_text(after))
    out = capsys.readouterr().out
    assert out == "".join(p.format(path=str(path)) + "\n" for p in printed) * calls
    assert sorted(os.listdir(tmp_path)) == ([] if before is None else ["page.html"])


# ---------------------------------------------------------------------------
# Differential runs: random files, anchors and texts, native against model.

line_text = st.text(alphabet="abT \t<>", max_size=6)
ending = st.sampled_from(["\n", "\r\n", "\r", ""])
files = st.lists(st.tuples(line_text, ending), max_size=7).map(lambda ls: "".join(a + b for a, b in ls))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(content=files, target=st.text(alphabet="abT", max_size=2), code=st.sampled_from(["\nX\n", "X", "", "\n"]),
       func=st.sampled_from(FUNCTIONS), calls=st.integers(1, 2))
def test_random_files_match_the_model(installer, tmp_path_factory, capsys, content, target, code, func, calls):
    results = []
    for fn in (getattr(installer, func), MODEL[func]):
        path = tmp_path_factory.mktemp("diff") / "page.txt"
        path.write_bytes(content.encode())
        for _ in range(calls):
            fn(str(path), code, target)
        results.append((path.read_bytes(), capsys.readouterr().out))
    assert results[0] == results[1]


@pytest.mark.parametrize("func", FUNCTIONS)
@pytest.mark.parametrize("content", [b"T\xff\xfe\n", b"\xe9T\n"], ids=["invalid-utf8", "latin1"])
def test_undecodable_files_match_the_model(installer, tmp_path, capsys, func, content):
    # what fails depends on the locale's encoding; both must agree on it
    outs = []
    for fn in (getattr(installer, func), MODEL[func]):
        path = tmp_path / f"{len(outs)}.txt"
        path.write_bytes(content)
        fn(str(path), "X\n", "T")
        outs.append(capsys.readouterr().out.replace(str(path), "<path>"))
    assert outs[0] == outs[1]
    assert outs[0].startswith("An error occurred: ") or outs[0] == ""


def test_file_descriptor_path_matches_the_model(installer, tmp_path, capsys):
    # reading through a descriptor closes it, so the rewrite cannot reuse it
    outs = []
    for fn in (installer.add_code_after_line, MODEL["add_code_after_line"]):
        path = tmp_path / f"{len(outs)}.txt"
        path.write_bytes(b"A\nT\n")
        fd = os.open(path, os.O_RDWR)
        fn(fd, X, "T")
        outs.append((capsys.readouterr().out, path.read_bytes()))
    assert outs[0] == outs[1] == ("An error occurred: [Errno 9] Bad file descriptor\n", b"A\nT\n")


# ---------------------------------------------------------------------------
# The module surface.

def test_function_objects(installer):
    for name in FUNCTIONS:
        fn = getattr(installer, name)
        assert isinstance(fn, types.BuiltinFunctionType)
        assert (fn.__name__, fn.__module__, fn.__doc__, fn.__self__) == (name, "Add_strategy_Quadshift", None,
                                                                           installer)


def count_msg(name, given):
    return f"{name}() takes exactly 3 positional arguments ({given} given)"


def binding_cases():
    cases = []
    for f in FUNCTIONS:
        cases += [
            (f, (), {}, count_msg(f, 0)),
            (f, ("p", "c"), {}, count_msg(f, 2)),
            (f, ("p", "c", "t", "x"), {}, count_msg(f, 4)),
            (f, ("p",), {"target_line": "t"}, count_msg(f, 1)),
            (f, ("p", "c", "t"), {"file_path": "p"}, f"{f}() got multiple values for keyword argument 'file_path'"),
            (f, ("p", "c", "t"), {"anchor": "t"}, f"{f}() got an unexpected keyword argument 'anchor'"),
            (f, ("p", "c"), {"anchor": "t"}, count_msg(f, 2)),
            (f, (), {"file_path": "p", "code_to_add": "c", "target_line": "t", "Target_line": "t"},
             f"{f}() got an unexpected keyword argument 'Target_line'"),
        ]
    return [pytest.param(*c, id=f"{c[0]}-{i % 8}") for i, c in enumerate(cases)]


@pytest.mark.parametrize("name, args, kwargs, message", binding_cases())
def test_argument_errors(installer, tmp_path, capsys, monkeypatch, name, args, kwargs, message):
    opened = []
    monkeypatch.setattr(builtins, "open", lambda *a: opened.append(a))
    with pytest.raises(TypeError) as info:
        getattr(installer, name)(*args, **kwargs)
    assert str(info.value) == message
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"Add_strategy_Quadshift.{name}"
    assert opened == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("func", FUNCTIONS)
def test_non_string_keyword_is_refused(installer, func):
    with pytest.raises(TypeError) as info:
        vectorcall(getattr(installer, func), ["p", "c", "t", 1], (7,))
    assert str(info.value) == f"{func}() keywords must be strings"


class Key(str):
    """A keyword equal to, but not the same object as, the parameter name."""


@pytest.mark.parametrize("args, kwargs", [
    ((), {"target_line": "T", "file_path": None, "code_to_add": X}),
    ((None,), {"code_to_add": X, "target_line": "T"}),
    ((), {Key("file_path"): None, Key("code_to_add"): X, Key("target_line"): "T"}),
])
@pytest.mark.parametrize("func", FUNCTIONS)
def test_keywords_bind(installer, tmp_path, func, args, kwargs):
    path = tmp_path / "p.txt"
    path.write_text("T\nB\n")
    for key in list(kwargs):
        if key == "file_path":
            kwargs[key] = str(path)
    args = tuple(str(path) if a is None else a for a in args)
    getattr(installer, func)(*args, **kwargs)
    assert path.read_text() != "T\nB\n"


@pytest.mark.parametrize("func", FUNCTIONS)
def test_repeated_keyword_binds_its_first_occurrence(installer, tmp_path, func):
    # Possible only through the C-level protocol: the repeat is not examined.
    pages = []
    for name, call in [("plain", lambda p: getattr(installer, func)(p, X, target_line="T")),
                       ("repeated", lambda p: vectorcall(getattr(installer, func), [p, X, "T", "B"],
                                                         ("target_line", "target_line")))]:
        path = tmp_path / f"{name}.txt"
        path.write_text("T\nB\nC\n")
        call(str(path))
        pages.append(path.read_text())
    assert pages[0] == pages[1] != "T\nB\nC\n"


# ---------------------------------------------------------------------------
# Names, the with protocol and what passes through.

class Recorder:
    """A stand-in for open: records the calls, then opens for real."""

    def __init__(self):
        self.calls = []
        self.real = builtins.open

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.real(*args, **kwargs)


def test_open_is_called_with_two_positional_arguments(installer, tmp_path, monkeypatch):
    path = tmp_path / "page.html"
    path.write_text("A\nT\n")
    rec = Recorder()
    monkeypatch.setattr(builtins, "open", rec)
    installer.add_code_after_line(str(path), X, "T")
    (read_args, read_kw), (write_args, write_kw) = rec.calls
    assert read_args == (str(path), "r") and read_kw == {}
    # the new text goes to a file beside the page, in text mode
    assert write_args[1] == "w" and write_kw == {} and os.path.dirname(write_args[0]) == str(tmp_path)
    assert path.read_text() == "A\nT\nX\n"


def test_names_are_looked_up_in_the_module_first(installer, tmp_path, monkeypatch):
    printed = []
    monkeypatch.setattr(installer, "print", printed.append, raising=False)
    installer.add_code_after_line(str(tmp_path / "none"), X, "T")
    assert printed == [f"An error occurred: [Errno 2] No such file or directory: {str(tmp_path / 'none')!r}"]
    monkeypatch.delattr(installer, "print")
    monkeypatch.setattr(installer, "open", lambda *a: 1 / 0, raising=False)
    monkeypatch.setattr(builtins, "print", printed.append)
    installer.add_code_after_line("p", X, "T")
    assert printed[-1] == "An error occurred: division by zero"


class Mapping:
    """What exec allows as __builtins__ besides a dict: any mapping."""

    def __init__(self, names):
        self.names = names

    def __getitem__(self, name):
        return self.names[name]


def other_builtins(calls):
    """The real builtins with an open and a print that only record their calls."""
    def recorder(name):
        return lambda *args, **kwargs: calls.append(name)
    return {**vars(builtins), "open": recorder("open"), "print": recorder("print")}


@pytest.mark.parametrize("caller", [
    lambda calls: {},
    other_builtins,
    lambda calls: Mapping(other_builtins(calls)),
], ids=["empty", "other-open-and-print", "mapping"])
@pytest.mark.parametrize("func", FUNCTIONS)
def test_called_from_code_with_other_builtins(installer, tmp_path, capsys, func, caller):
    # open and print are found as by a function of a module's top level: in
    # the module, then in the builtins module, never in the caller's builtins.
    outcome = {}
    for side, fn in [("native", getattr(installer, func)), ("model", MODEL[func])]:
        (tmp_path / side).mkdir()
        page = tmp_path / side / "page.html"
        page.write_bytes(b"A\nT\nB\nC\nD\n")
        calls = []
        scope = {"__builtins__": caller(calls), "f": fn, "page": str(page), "missing": str(tmp_path / side / "none")}
        exec("f(page, 'X\\n', 'T')\nf(missing, 'X\\n', 'T')", scope)
        printed = capsys.readouterr().out.replace(str(tmp_path / side), "<dir>")
        outcome[side] = page.read_bytes(), printed, calls
    assert outcome["native"] == outcome["model"]
    edited, printed, calls = outcome["native"]
    assert b"X" in edited and calls == []
    assert printed == "An error occurred: [Errno 2] No such file or directory: '<dir>/none'\n"


def test_missing_open_is_a_name_error_reported(impl, monkeypatch, capsys):
    monkeypatch.delattr(builtins, "open")
    impl("add_code_after_three_lines")("p", X, "T")
    assert capsys.readouterr().out == "An error occurred: name 'open' is not defined\n"


class FakeFile:
    """A context manager whose reads, writes and exit are scripted."""

    def __init__(self, log, lines=(), read_error=None, write_error=None, suppress=False):
        self.log, self.lines, self.read_error, self.write_error, self.suppress = (
            log, list(lines), read_error, write_error, suppress)

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, tp, value, tb):
        self.log.append(("exit", tp))
        return self.suppress

    def readlines(self):
        if self.read_error:
            raise self.read_error
        return self.lines

    def writelines(self, pieces):
        self.log.append(("write", list(pieces)))
        if self.write_error:
            raise self.write_error


def test_base_exceptions_pass_through_after_exit(installer, monkeypatch, capsys):
    log = []
    monkeypatch.setattr(builtins, "open", lambda *a: FakeFile(log, read_error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt) as info:
        installer.add_code_after_line("p", X, "T")
    assert log == ["enter", ("exit", KeyboardInterrupt)]
    assert capsys.readouterr().out == ""
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["Add_strategy_Quadshift.add_code_after_line", "readlines"]


def test_exit_that_suppresses_leaves_lines_unbound(impl, monkeypatch, capsys):
    log = []
    monkeypatch.setattr(builtins, "open", lambda *a: FakeFile(log, read_error=OSError("gone"), suppress=True))
    impl("add_code_after_two_lines")("p", X, "T")
    assert log == ["enter", ("exit", OSError)]
    assert capsys.readouterr().out == (
        "An error occurred: cannot access local variable 'lines' where it is not associated with a value\n")


class EnterOnly:
    def __enter__(self):
        return self


@pytest.mark.parametrize("manager, message", [
    (object(), "'object' object does not support the context manager protocol"),
    (EnterOnly(), "'EnterOnly' object does not support the context manager protocol (missed __exit__ method)"),
    (types.SimpleNamespace(__enter__=lambda: None), "'types.SimpleNamespace' object does not support the context "
                                                    "manager protocol"),
])
def test_open_result_without_context_protocol(impl, monkeypatch, capsys, manager, message):
    monkeypatch.setattr(builtins, "open", lambda *a: manager)
    impl("add_code_after_line")("p", X, "T")
    assert capsys.readouterr().out == f"An error occurred: {message}\n"


def test_failing_print_in_the_handler_propagates_chained(installer, monkeypatch):
    def bad_print(*a):
        raise ValueError("no console")
    monkeypatch.setattr(builtins, "print", bad_print)
    with pytest.raises(ValueError) as info:
        installer.add_code_after_line("/nonexistent/dir/page", X, "T")
    assert isinstance(info.value.__context__, FileNotFoundError)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["Add_strategy_Quadshift.add_code_after_line", "bad_print"]


def test_failing_print_of_not_found_is_reported(impl, tmp_path, monkeypatch, capsys):
    # the not-found line is printed inside the guarded block
    path = tmp_path / "p.txt"
    path.write_text("A\n")
    calls = []

    def flaky_print(text):
        calls.append(text)
        if len(calls) == 1:
            raise ValueError("first print fails")
        sys.stdout.write(text + "\n")
    monkeypatch.setattr(builtins, "print", flaky_print)
    impl("add_code_after_line")(str(path), X, "T")
    assert calls == [NOT_FOUND.format("T"), "An error occurred: first print fails"]


class Shout:
    def __format__(self, format_spec):
        return "SHOUT"

    def __str__(self):
        return "quiet"


def test_messages_use_format(impl, tmp_path, capsys):
    path = tmp_path / "empty.txt"
    path.write_text("")
    impl("add_code_after_line")(str(path), X, Shout())
    assert capsys.readouterr().out == NOT_FOUND.format("SHOUT") + "\n"


# ---------------------------------------------------------------------------
# Re-entry: the caller's print or open may edit the same page again.

def within(seconds, fn, *args):
    """Runs fn in a thread; fails if it is still running after seconds (it waits on itself)."""
    failure = []

    def run():
        try:
            fn(*args)
        except BaseException as e:  # noqa: BLE001  (handed to the test's thread)
            failure.append(e)
    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "the edit is still waiting after %ss: it waits on its own lock" % seconds
    if failure:
        raise failure[0]


# (which name is rebound, on which of its calls it edits, the outer call's
# code and target, the page after, what was printed)
REENTRY = [
    pytest.param("print", 1, X, "missing", "A\nT\nY\nB\n", [NOT_FOUND.format("missing")], id="print-not-found"),
    pytest.param("print", 1, X, 5, "A\nT\nY\nB\n",
                 ["An error occurred: 'in <string>' requires string as left operand, not int"], id="print-error"),
    # the edit made while the page is opened for reading is read back
    pytest.param("open", 1, X, "T", "A\nT\nX\nY\nB\n", [], id="open-to-read"),
    # and the one made while the new text is opened for writing is replaced
    pytest.param("open", 2, X, "T", "A\nT\nX\nB\n", [], id="open-to-write"),
]


@pytest.mark.parametrize("name, on_call, code, target, after, printed", REENTRY)
@pytest.mark.parametrize("side", ["native", "model"])
def test_caller_code_that_edits_the_same_page(installer, tmp_path, monkeypatch, side, name, on_call, code, target,
                                              after, printed):
    path = tmp_path / "page.html"
    path.write_text("A\nT\nB\n")
    fn = installer.add_code_after_line if side == "native" else MODEL["add_code_after_line"]
    # the namespace the function looks print and open up in before the builtins
    namespace = installer if side == "native" else installer_model
    real = {"print": builtins.print, "open": builtins.open}
    calls, seen = [], []

    def rebound(*args):
        calls.append(args)
        if name == "print":
            seen.append(args[0])
        if len(calls) == on_call:
            fn(str(path), "\nY\n", "T")
        return real[name](*args)
    monkeypatch.setattr(namespace, name, rebound, raising=False)
    within(10, fn, str(path), code, target)
    assert path.read_text() == after
    assert seen == printed


def test_another_thread_waits_for_the_page(installer, tmp_path, monkeypatch):
    # only the thread that holds the page's lock goes on under it: another
    # thread's edit waits, and then reads the first one's page
    path = tmp_path / "page.html"
    path.write_text("A\nT\nB\n")
    holding, go, opened = threading.Event(), threading.Event(), []
    real = builtins.open

    def held_open(*args):
        opened.append((threading.current_thread().name, args[1]))
        if threading.current_thread().name == "first" and not holding.is_set():
            holding.set()
            go.wait(10)
        return real(*args)
    monkeypatch.setattr(installer, "open", held_open, raising=False)
    first = threading.Thread(target=installer.add_code_after_line, args=(str(path), "\nX\n", "T"), name="first")
    second = threading.Thread(target=installer.add_code_after_line, args=(str(path), "\nY\n", "T"), name="second")
    first.start()
    assert holding.wait(10)
    second.start()
    second.join(0.3)
    assert second.is_alive() and opened == [("first", "r")], "the second edit did not wait for the page"
    go.set()
    first.join(10)
    second.join(10)
    assert not first.is_alive() and not second.is_alive()
    assert opened == [("first", "r"), ("first", "w"), ("second", "r"), ("second", "w")]
    assert path.read_text() == "A\nT\nY\nX\nB\n"
