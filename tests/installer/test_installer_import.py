"""Importing Add_strategy_Quadshift: the page edit, the lifecycle, once per process.

Each test copies the built module beside a page of our own and imports it in
a fresh interpreter, as the host does on start-up.
"""
import json
import shutil
import textwrap

import pytest

from interp import run_python
from pages import ANCHOR, BUILT, OPTION, OPTION_LINE, SAMPLE, registered

NOT_FOUND = f"Target line '{ANCHOR}' not found in file. Code not added."

# Logs the files opened below the test directory, for the child to report.
AUDIT = """
import sys
opened = []
def _hook(event, args, _root={root!r}):
    if event == "open" and isinstance(args[0], str) and args[0].startswith(_root):
        opened.append([args[0][len(_root):], args[1]])
sys.addaudithook(_hook)
"""

# Prints the module's public namespace as one JSON line.
REPORT = """
import json
_m = sys.modules["Add_strategy_Quadshift"]
print(json.dumps({
    "names": [k for k in vars(_m) if not k.startswith("__")],
    "os": _m.os is __import__("os"), "sys": _m.sys is sys,
    "code1": _m.code1, "base_path": _m.base_path, "html": _m.file_path_html, "js": _m.file_path_js,
    "file": _m.__file__, "opened": opened,
}))
"""

NAMES = ["os", "sys", "add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines", "code1",
         "base_path", "file_path_html", "file_path_js"]


def run_child(site, body, *, with_report=False, **env):
    root = str(site.parent) + "/"
    code = AUDIT.format(root=root) + textwrap.dedent(body) + (REPORT if with_report else "")
    proc = run_python(code, extra_paths=[site], cwd=site.parent, **env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def report(line):
    return json.loads(line)


def test_sample_page_has_the_anchor_line():
    lines = SAMPLE.read_text().splitlines(keepends=True)
    assert [line for line in lines if ANCHOR in line] == [" " * 44 + ANCHOR + "\n"]
    assert OPTION not in SAMPLE.read_text()


# A loader given a relative origin, as a host's own import code may do.
RELATIVE_LOAD = f"""
import importlib.machinery, importlib.util
_origin = "site/{BUILT.name}"
_where = importlib.machinery.ModuleSpec("Add_strategy_Quadshift",
    importlib.machinery.ExtensionFileLoader("Add_strategy_Quadshift", _origin), origin=_origin)
_mod = importlib.util.module_from_spec(_where)
sys.modules[_where.name] = _mod
_where.loader.exec_module(_mod)
"""


@pytest.mark.parametrize("load, file", [
    ("import Add_strategy_Quadshift", "site/" + BUILT.name),
    (RELATIVE_LOAD, "site/" + BUILT.name),
], ids=["import", "relative-origin"])
def test_import_registers_beside_the_module_file(site, load, file):
    out = run_child(site, load, with_report=True)
    assert len(out) == 1, "the body prints nothing on success"
    r = report(out[0])
    assert r["names"] == NAMES and r["os"] and r["sys"]
    assert r["code1"] == "\n" + OPTION_LINE
    assert r["file"] in (file, str(site.parent / file))
    assert r["base_path"] == str(site)
    assert (r["html"], r["js"]) == (str(site / "index.html"), str(site / "scripts.js"))
    assert (site / "index.html").read_text() == registered(SAMPLE.read_text())
    # the page is read (once to see it is not yet registered), a new one written beside it
    reads = [o for o in r["opened"] if o[1] == "r"]
    writes = [o for o in r["opened"] if o[1] == "w"]
    assert reads == [["site/index.html", "r"]] * 2
    assert len(writes) == 1 and writes[0][0].startswith("site/")
    assert sorted(p.name for p in site.iterdir()) == sorted([BUILT.name, "index.html"])


def test_packaged_executable_uses_meipass(site, tmp_path):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    shutil.copyfile(SAMPLE, bundle / "index.html")
    out = run_child(site, f"""
        import os.path
        sys._MEIPASS = {str(bundle)!r}
        _real, abspath_calls = os.path.abspath, []
        os.path.abspath = lambda p: abspath_calls.append(p) or _real(p)
        import Add_strategy_Quadshift
        os.path.abspath = _real
        print(abspath_calls[:1] == [Add_strategy_Quadshift.__file__])
    """, with_report=True)
    # the default is computed even when it is not used
    assert out[0] == "True"
    r = report(out[1])
    assert r["base_path"] == str(bundle)
    assert r["html"] == str(bundle / "index.html")
    assert (bundle / "index.html").read_text() == registered(SAMPLE.read_text())
    assert (site / "index.html").read_bytes() == SAMPLE.read_bytes()


def test_body_runs_once_per_process(site):
    out = run_child(site, """
        import importlib
        import Add_strategy_Quadshift as first
        after_first = len(opened)
        del sys.modules["Add_strategy_Quadshift"]
        import Add_strategy_Quadshift as second
        third = importlib.reload(second)
        print(first is second is third, len(opened) == after_first)
    """)
    assert out == ["True True"]
    assert (site / "index.html").read_text() == registered(SAMPLE.read_text())


def test_second_process_leaves_the_page_alone(site):
    page = site / "index.html"
    assert run_child(site, "import Add_strategy_Quadshift") == []
    once = page.read_bytes()
    before = page.stat()
    out = run_child(site, "import Add_strategy_Quadshift", with_report=True)
    assert len(out) == 1
    after = page.stat()
    assert page.read_bytes() == once == registered(SAMPLE.read_text()).encode()
    # not rewritten at all: the same file, untouched
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert all(mode == "r" for _, mode in report(out[0])["opened"])


def test_page_registered_elsewhere_is_left_alone(site):
    page = site / "index.html"
    text = SAMPLE.read_text().replace("</select>", "    " + OPTION + "\n" + " " * 40 + "</select>")
    page.write_text(text)
    assert run_child(site, "import Add_strategy_Quadshift") == []
    assert page.read_text() == text


def test_the_functions_still_insert_every_time(site):
    # only the start-up looks for the option line; the functions are general tools
    out = run_child(site, """
        import Add_strategy_Quadshift as m
        m.add_code_after_line(m.file_path_html, m.code1, '<option value="Cascade">Cascade</option> ')
    """)
    assert out == []
    lines = (site / "index.html").read_text().splitlines(keepends=True)
    i = next(i for i, line in enumerate(lines) if ANCHOR in line)
    assert lines[i + 1:i + 3] == [OPTION_LINE, OPTION_LINE]


def test_cascade_line_without_trailing_blank_is_not_found(site):
    page = site / "index.html"
    text = SAMPLE.read_text().replace(ANCHOR + "\n", ANCHOR.rstrip(" ") + "\n")
    assert ANCHOR not in text
    page.write_text(text)
    out = run_child(site, "import Add_strategy_Quadshift", with_report=True)
    assert out[0] == NOT_FOUND
    assert report(out[1])["names"] == NAMES
    assert page.read_text() == text


def test_missing_page_is_reported_and_scripts_js_untouched(site):
    (site / "index.html").unlink()
    js = site / "scripts.js"
    js.write_bytes(b"// the host's scripts\n")
    before = js.stat()
    out = run_child(site, "import Add_strategy_Quadshift", with_report=True)
    assert out[0] == f"An error occurred: [Errno 2] No such file or directory: {str(site / 'index.html')!r}"
    r = report(out[1])
    assert r["names"] == NAMES and r["js"] == str(js)
    assert not (site / "index.html").exists()
    assert js.read_bytes() == b"// the host's scripts\n" and js.stat().st_mtime_ns == before.st_mtime_ns
    assert not [o for o in r["opened"] if o[0].endswith("scripts.js")]


def test_undecodable_page_is_reported_once(site):
    page = site / "index.html"
    page.write_bytes(b"\xff" + SAMPLE.read_bytes())
    out = run_child(site, "import Add_strategy_Quadshift", PYTHONUTF8="1")
    assert out == ["An error occurred: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"]
    assert page.read_bytes() == b"\xff" + SAMPLE.read_bytes()


def test_failed_body_is_run_again_by_the_next_import(site):
    out = run_child(site, """
        import os.path, traceback
        _real = os.path.abspath
        def _broken(p):
            raise OSError("abspath broke")
        os.path.abspath = _broken
        try:
            import Add_strategy_Quadshift
        except OSError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print(e, "init Add_strategy_Quadshift" in names, "Add_strategy_Quadshift" in sys.modules)
        print(len(opened))
        os.path.abspath = _real
        import Add_strategy_Quadshift
    """, with_report=True)
    assert out[:2] == ["abspath broke True False", "0"]
    assert report(out[2])["names"] == NAMES
    assert (site / "index.html").read_text() == registered(SAMPLE.read_text())


@pytest.mark.parametrize("caller", ["{}", "_other", "_Mapping(_other)"], ids=["empty", "other-names", "mapping"])
def test_body_run_from_code_with_other_builtins(site, caller):
    # The body is a module's top level: its names are the module's and the
    # builtins module's, whatever builtins the code that runs the loader has.
    out = run_child(site, f"""
        import builtins, importlib.util, _imp
        calls = []
        def _recorder(name):
            def call(*args):
                calls.append(name)
                return getattr(builtins, name)(*args)
            return call
        _other = {{**vars(builtins), **{{n: _recorder(n) for n in ("getattr", "open", "print")}}}}
        class _Mapping:
            def __init__(self, names):
                self.names = names
            def __getitem__(self, name):
                return self.names[name]
        _load = "m = _imp.create_dynamic(importlib.util.find_spec('Add_strategy_Quadshift'))\\n_imp.exec_dynamic(m)"
        exec(_load, {{"__builtins__": {caller}, "_imp": _imp, "importlib": importlib}})
        sys.modules["Add_strategy_Quadshift"] = _imp.create_dynamic(importlib.util.find_spec("Add_strategy_Quadshift"))
        print(calls)
    """, with_report=True)
    assert out[0] == "[]"
    r = report(out[1])
    assert r["names"] == NAMES and r["base_path"] == str(site)
    assert (site / "index.html").read_text() == registered(SAMPLE.read_text())


def test_module_without_file_fails_and_a_new_import_starts_over(site):
    out = run_child(site, """
        import importlib.util, traceback
        where = importlib.util.find_spec("Add_strategy_Quadshift")
        partial = importlib.util.module_from_spec(where)
        del partial.__file__
        try:
            where.loader.exec_module(partial)
        except NameError as e:
            print(e, [f.name for f in traceback.extract_tb(e.__traceback__)][-1], len(opened))
        import Add_strategy_Quadshift
        print(Add_strategy_Quadshift is not partial)
    """, with_report=True)
    assert out[:2] == ["name '__file__' is not defined init Add_strategy_Quadshift 0", "True"]
    assert report(out[2])["base_path"] == str(site)
    assert (site / "index.html").read_text() == registered(SAMPLE.read_text())


def test_exec_on_another_module_object_is_refused(site):
    out = run_child(site, """
        import importlib.util
        where = importlib.util.find_spec("Add_strategy_Quadshift")
        a = importlib.util.module_from_spec(where)
        b = importlib.util.module_from_spec(where)
        print(a is not b)
        where.loader.exec_module(a)
        try:
            where.loader.exec_module(b)
        except RuntimeError as e:
            print(e)
        where.loader.exec_module(a)
        print(importlib.util.module_from_spec(where) is a, hasattr(b, "code1"))
    """)
    assert out == [
        "True",
        "Module 'Add_strategy_Quadshift' has already been imported. Re-initialisation is not supported.",
        "True False",
    ]
    assert (site / "index.html").read_text() == registered(SAMPLE.read_text())


SUBINTERP_MESSAGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize("first", ["main", "sub"])
def test_second_interpreter_is_refused(site, first):
    sub_import = ("import sys\nsys.path.insert(0, {site!r})\n"
                  "try:\n    import Add_strategy_Quadshift\n"
                  "except ImportError as e:\n    print(type(e).__name__, e)\n").format(site=str(site))
    if first == "main":
        body = f"""
            import _xxsubinterpreters as interpreters
            import Add_strategy_Quadshift
            sub = interpreters.create(isolated=False)
            interpreters.run_string(sub, {sub_import!r})
        """
    else:
        body = f"""
            import _xxsubinterpreters as interpreters
            sub = interpreters.create(isolated=False)
            interpreters.run_string(sub, {sub_import!r})
            interpreters.destroy(sub)
            try:
                import Add_strategy_Quadshift
            except ImportError as e:
                print(type(e).__name__, e)
        """
    assert run_child(site, body) == [f"ImportError {SUBINTERP_MESSAGE}"]
    assert (site / "index.html").read_text() == registered(SAMPLE.read_text())


def test_registration_demo(tmp_path, capsys):
    import register_demo

    added = register_demo.show_registration(tmp_path / "demo")
    assert added == [OPTION_LINE.rstrip("\n")]
    out = capsys.readouterr().out
    assert f"added:   {OPTION}" in out and "removed" not in out
    assert (tmp_path / "demo" / "index.html").read_text() == registered(SAMPLE.read_text())
