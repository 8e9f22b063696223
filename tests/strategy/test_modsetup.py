"""The Quadshift module's surface: loading, argument binding, name lookup, tracebacks."""
import builtins
import ctypes
import os
import sys
import textwrap
import traceback
import types
from pathlib import Path

import pytest

import Quadshift
from interp import HOST_DIR, MODULE_DIR, run_python, vectorcall

FUNCTIONS = {
    "nearest_multiple_of_4": ["base_unit", "value"],
    "winning_results": ["permuted_squares", "level"],
    "Quadshift_Strategy": [
        "casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "center", "to_addr",
        "version", "liveStats",
    ],
    "Quadshift_Simulator": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Quadshift_Percentage": ["base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"],
    "Quadshift_Optimal_Base_Unit": ["casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"],
}


def test_namespace_order_and_bindings():
    names = [n for n in vars(Quadshift) if not n.startswith("__")]
    assert names == ["Tablehand", "time", "random", "datetime", "math", "Live_Graph", *FUNCTIONS]
    import datetime, math, random, time
    import Live_Graph, Tablehand

    assert Quadshift.Tablehand is Tablehand and Quadshift.Live_Graph is Live_Graph
    assert Quadshift.time is time and Quadshift.random is random and Quadshift.math is math
    assert Quadshift.datetime is datetime.datetime


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_objects(name):
    fn = getattr(Quadshift, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__name__ == name
    assert fn.__module__ == "Quadshift"
    assert fn.__doc__ is None
    assert fn.__self__ is Quadshift


def count_msg(name, given):
    n = len(FUNCTIONS[name])
    return f"{name}() takes exactly {n} positional arguments ({given} given)"


def binding_cases():
    sim = "Quadshift_Simulator"
    cases = [
        (sim, (1, 2, 3), {}, count_msg(sim, 3)),
        (sim, (1, 2, 3, 4, 5), {}, count_msg(sim, 5)),
        (sim, (1, 2), {"max_loss": 1}, count_msg(sim, 2)),
        (sim, (1, 2, 3, 4), {"base_unit": 1}, f"{sim}() got multiple values for keyword argument 'base_unit'"),
        (sim, (1, 2, 3, 4), {"zz": 1}, f"{sim}() got an unexpected keyword argument 'zz'"),
        (sim, (1, 2, 3), {"zz": 1}, count_msg(sim, 3)),
        # leftovers are judged in call order
        (sim, (1, 2, 3, 4), {"zz": 1, "base_unit": 1}, f"{sim}() got an unexpected keyword argument 'zz'"),
        (sim, (1, 2, 3, 4), {"goal": 1, "zz": 1}, f"{sim}() got multiple values for keyword argument 'goal'"),
        (sim, (), {"goal": 1, "max_loss": 1, "initial_balance": 1, "base_unit": 1, "extra": 2},
         f"{sim}() got an unexpected keyword argument 'extra'"),
        # a wrong-case keyword names no parameter
        (sim, (1,), {"Initial_balance": 1, "goal": 1, "max_loss": 1}, count_msg(sim, 1)),
        ("Quadshift_Percentage", (1, 2, 3, 4, 5), {}, count_msg("Quadshift_Percentage", 5)),
        ("Quadshift_Optimal_Base_Unit", (), {}, count_msg("Quadshift_Optimal_Base_Unit", 0)),
        ("Quadshift_Strategy", tuple(range(12)), {}, count_msg("Quadshift_Strategy", 12)),
        ("Quadshift_Strategy", tuple(range(10)), {"livestats": 1}, count_msg("Quadshift_Strategy", 10)),
        ("nearest_multiple_of_4", (1,), {}, count_msg("nearest_multiple_of_4", 1)),
        ("winning_results", (), {"level": 2}, count_msg("winning_results", 0)),
        ("winning_results", ([1] * 6, 2), {"permuted_squares": 1},
         "winning_results() got multiple values for keyword argument 'permuted_squares'"),
    ]
    return [pytest.param(*c, id=f"{c[0]}-{i}") for i, c in enumerate(cases)]


@pytest.mark.parametrize("name, args, kwargs, message", binding_cases())
def test_argument_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(Quadshift, name)(*args, **kwargs)
    assert str(info.value) == message
    # the refusing function adds its own traceback entry
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"Quadshift.{name}"


class Key(str):
    """A keyword that is equal to, but not the same object as, the parameter name."""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((3, 9), {}),
        ((), {"value": 9, "base_unit": 3}),
        ((3,), {"value": 9}),
        ((), {Key("base_unit"): 3, Key("value"): 9}),
    ],
)
def test_accepted_bindings(args, kwargs):
    assert Quadshift.nearest_multiple_of_4(*args, **kwargs) == 12


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 100, 0, 100), {}),
        ((), {"max_loss": 100, "goal": 0, "base_unit": 1, "initial_balance": 100}),
        ((1, 100), {"goal": 0, "max_loss": 100}),
    ],
)
def test_simulator_accepts_positions_and_keywords(args, kwargs):
    # a goal of 0 is reached before any spin
    assert Quadshift.Quadshift_Simulator(*args, **kwargs) == "yes"


def test_non_string_keyword_is_refused():
    with pytest.raises(TypeError) as info:
        vectorcall(Quadshift.nearest_multiple_of_4, [1, 2, 3], ("value", 7))
    assert str(info.value) == "nearest_multiple_of_4() keywords must be strings"


def unexpected(key):
    return f"nearest_multiple_of_4() got an unexpected keyword argument '{key}'"


# Through the C-level protocol a keyword can come twice: a parameter takes its
# first occurrence and the repeat, naming a parameter taken from the keywords,
# is not examined; the first other leftover decides the error.
@pytest.mark.parametrize("args, kwnames, expected", [
    ([3, 9], ("value",), 12),
    ([3, 9, 30], ("value", "value"), 12),
    ([9, 3, 30], ("value", "base_unit", "value"), 12),
    ([3, 9, 30], ("value", Key("value")), 12),
    ([3, 9, 30], (Key("value"), "value"), 12),
    ([3, 9, 30, 1], ("value", "value", "zz"), unexpected("zz")),
    ([3, 9, 1, 30], ("value", "zz", "value"), unexpected("zz")),
    ([3, 9, 30, 1], ("value", "value", "base_unit"),
     "nearest_multiple_of_4() got multiple values for keyword argument 'base_unit'"),
    ([3, 9, 30, 1], ("value", "value", 7), "nearest_multiple_of_4() keywords must be strings"),
    ([3, 9, 30], ("zz", "zz"), "nearest_multiple_of_4() takes exactly 2 positional arguments (1 given)"),
])
def test_vectorcall_keywords(args, kwnames, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            vectorcall(Quadshift.nearest_multiple_of_4, args, kwnames)
        assert str(info.value) == expected
    else:
        assert vectorcall(Quadshift.nearest_multiple_of_4, args, kwnames) == expected


def test_arguments_are_not_checked_on_entry():
    # a wrong type fails only where the body first uses it
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \*: 'int' and 'NoneType'"):
        Quadshift.nearest_multiple_of_4(None, 1)


class FakeMath:
    def __init__(self):
        self.calls = []

    def ceil(self, x):
        self.calls.append(x)
        return 5


def test_rebound_math_is_seen_by_the_next_call(qs):
    fake = FakeMath()
    qs.math = fake
    assert qs.nearest_multiple_of_4(1, 9) == 20
    assert fake.calls == [2.25]


def test_deleted_name_raises_name_error(qs):
    del qs.math
    with pytest.raises(NameError) as info:
        qs.nearest_multiple_of_4(1, 9)
    assert str(info.value) == "name 'math' is not defined"
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Quadshift.nearest_multiple_of_4"


def test_deleted_name_falls_back_to_builtins(qs, monkeypatch):
    fake = FakeMath()
    del qs.math
    monkeypatch.setattr(builtins, "math", fake, raising=False)
    assert qs.nearest_multiple_of_4(1, 9) == 20
    assert fake.calls == [2.25]


def test_round_is_captured_at_load(monkeypatch):
    monkeypatch.setattr(builtins, "round", lambda *a: "rebound")
    assert Quadshift.nearest_multiple_of_4(1, 9) == 12


def test_body_errors_carry_the_function_entry():
    with pytest.raises(ZeroDivisionError) as info:
        Quadshift.nearest_multiple_of_4(0, 1)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "Quadshift.nearest_multiple_of_4"
    assert names.count("Quadshift.nearest_multiple_of_4") == 1


def script(body):
    return textwrap.dedent(body)


def test_second_import_and_reload_keep_the_module():
    proc = run_python(script("""
        import importlib, sys
        import Quadshift
        first = Quadshift
        Quadshift.marker = 1
        del sys.modules["Quadshift"]
        import Quadshift
        assert Quadshift is first, "new module object"
        fn = Quadshift.Quadshift_Simulator
        again = importlib.reload(Quadshift)
        assert again is first and Quadshift.marker == 1 and Quadshift.Quadshift_Simulator is fn
        print("ok")
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


def test_missing_host_fails_the_load_and_a_later_load_succeeds(tmp_path):
    # only the built module is on the path, not the host
    proc = run_python(script(f"""
        import sys, traceback
        sys.path[:] = [p for p in sys.path if p != {str(HOST_DIR)!r}]
        try:
            import Quadshift
        except ModuleNotFoundError as e:
            print(type(e).__name__, e)
            print([f.name for f in traceback.extract_tb(e.__traceback__)][-1])
        print("Quadshift" in sys.modules)
        sys.path.insert(0, {str(HOST_DIR)!r})
        import Quadshift
        print(Quadshift.Quadshift_Simulator.__module__)
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ModuleNotFoundError No module named 'Tablehand'",
        "init Quadshift",
        "False",
        "Quadshift",
    ]


def test_failure_after_partial_imports_gives_a_fresh_module_next_time(tmp_path):
    # Tablehand imports, Live_Graph fails on the first attempt only
    (tmp_path / "Tablehand.py").write_text("")
    (tmp_path / "Live_Graph.py").write_text(
        "import builtins\n"
        "if not getattr(builtins, '_lg_ok', False):\n"
        "    builtins._lg_ok = True\n"
        "    raise RuntimeError('graph broken')\n"
    )
    proc = run_python(script(f"""
        import sys
        sys.path[:] = [{str(tmp_path)!r}] + [p for p in sys.path if p != {str(HOST_DIR)!r}]
        try:
            import Quadshift
        except RuntimeError as e:
            print("first:", e)
        sys.modules.pop("Live_Graph", None)
        import Quadshift
        print([n for n in vars(Quadshift) if not n.startswith("__")][:6])
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "first: graph broken",
        "['Tablehand', 'time', 'random', 'datetime', 'math', 'Live_Graph']",
    ]


def test_missing_from_import_name():
    proc = run_python(script("""
        import sys, types
        import Tablehand, Live_Graph  # the host may need the real module itself
        fake = types.ModuleType("datetime")
        sys.modules["datetime"] = fake
        try:
            import Quadshift
        except ImportError as e:
            print(type(e).__name__, e)
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ImportError cannot import name datetime\n"


def test_missing_builtin_fails_the_load():
    proc = run_python(script("""
        import builtins
        del builtins.max
        try:
            import Quadshift
        except NameError as e:
            print(e)
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "name 'max' is not defined\n"


@pytest.mark.parametrize("caller", ["{}", "{'__import__': None, 'round': None, 'range': None, 'max': None}"],
                         ids=["empty", "other-names"])
def test_load_from_code_with_other_builtins(caller):
    # The load is a module's top level: what it takes from the builtins is the
    # builtins module's, whatever builtins the code running the loader has.
    proc = run_python(script(f"""
        import _imp, importlib.util
        load = "m = _imp.create_dynamic(importlib.util.find_spec('Quadshift'))\\n_imp.exec_dynamic(m)"
        scope = {{"__builtins__": {caller}, "_imp": _imp, "importlib": importlib}}
        exec(load, scope)
        print(scope["m"].nearest_multiple_of_4(1, 9), scope["m"].winning_results([1, 7, 13, 19, 25, 31], 2))
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "12 [1, 2, 4, 5, 7, 8, 10, 11]\n"


def test_exec_on_another_module_object_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(Quadshift)
    assert definition
    # the module's own object: nothing happens
    assert api.PyModule_ExecDef(Quadshift, definition) == 0
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType("Quadshift"), definition)
    assert str(info.value) == "Module 'Quadshift' has already been imported. Re-initialisation is not supported."


SUBINTERP_MESSAGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."


SUB_IMPORT = "try:\n    import Quadshift\nexcept ImportError as e:\n    print(type(e).__name__, e)\n"


def test_second_interpreter_is_refused():
    proc = run_python(script(f"""
        import _xxsubinterpreters as interpreters
        import Quadshift
        sub = interpreters.create(isolated=False)
        interpreters.run_string(sub, {SUB_IMPORT!r})
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"ImportError {SUBINTERP_MESSAGE}\n"


def test_first_interpreter_stays_recorded_after_it_ends():
    proc = run_python(script("""
        import _xxsubinterpreters as interpreters
        sub = interpreters.create(isolated=False)
        interpreters.run_string(sub, 'import Quadshift')
        interpreters.destroy(sub)
        try:
            import Quadshift
        except ImportError as e:
            print(type(e).__name__, e)
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"ImportError {SUBINTERP_MESSAGE}\n"


def test_entry_whose_result_and_error_disagree():
    # Sanitized builds have assertions on, so the check at every entry runs
    # there and stops the process; elsewhere the interpreter reports it.
    proc = run_python("import _quadshift_selftest as st; st.silent_failure()")
    if os.environ.get("QUADSHIFT_SANITIZED"):
        assert proc.returncode != 0
        assert "result and error indicator disagree" in proc.stderr
    else:
        assert proc.returncode == 1
        assert "SystemError" in proc.stderr


@pytest.mark.parametrize("how, passed", [
    ("checked", Ellipsis), ("truth", True), ("check", None), ("require", True), ("attempt", True),
])
def test_error_carried_by_exception_arrives_untouched(how, passed):
    import _quadshift_selftest as st

    # The same object comes back, with its note and without a frame added
    # or its context replaced by the C++ that carried it.
    exc = LookupError("from the interpreter")
    exc.add_note("a note")
    with pytest.raises(LookupError) as caught:
        st.carried_error(exc, how)
    assert caught.value is exc
    assert exc.__notes__ == ["a note"] and exc.__context__ is None and exc.__cause__ is None
    assert traceback.extract_tb(exc.__traceback__)[-1].name == test_error_carried_by_exception_arrives_untouched.__name__
    assert st.carried_error(None, how) == passed


def test_self_test_module_is_not_installed_beside_the_modules():
    import _quadshift_selftest

    assert Path(_quadshift_selftest.__file__).resolve().parent != MODULE_DIR
    assert not list(MODULE_DIR.glob("_quadshift_selftest*"))
