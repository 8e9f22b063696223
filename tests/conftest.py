import ctypes
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOST_DIR = ROOT / "host"
TESTS_DIR = ROOT / "tests"

# The stand-in host modules must be importable before Quadshift loads.
if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))
# Modules of other groups still import the installer's tests by name.
if str(TESTS_DIR / "installer") not in sys.path:
    sys.path.insert(0, str(TESTS_DIR / "installer"))

import Quadshift  # noqa: E402

MODULE_DIR = Path(Quadshift.__file__).resolve().parent


def subprocess_env(extra_paths=(), **overrides):
    """Environment for a child interpreter that sees the built modules and the host."""
    env = dict(os.environ)
    paths = [str(p) for p in extra_paths] + [str(MODULE_DIR), str(HOST_DIR), str(TESTS_DIR)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(overrides)
    return env


def run_python(code, *, extra_paths=(), cwd=None, timeout=120, **env_overrides):
    """Runs code in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", code],
        env=subprocess_env(extra_paths, **env_overrides),
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def empty_dir(tmp_path, monkeypatch):
    """The working directory, empty: a command given bad input must leave it so."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def qs():
    """The Quadshift module, with its namespace restored after the test, in its
    order too: a name deleted and bound again would otherwise come last."""
    saved = dict(Quadshift.__dict__)
    yield Quadshift
    ns = Quadshift.__dict__
    if list(ns) != list(saved) or any(ns[key] is not value for key, value in saved.items()):
        ns.clear()
        ns.update(saved)


def vectorcall(fn, args, kwnames):
    """Calls fn through the vectorcall protocol with an arbitrary kwnames tuple."""
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    keep = list(args)
    array = (ctypes.c_void_p * len(keep))(*[id(a) for a in keep])
    return api.PyObject_Vectorcall(fn, array, len(keep) - len(kwnames), kwnames)


def typed(value):
    """A value with the types of all its parts, so 1 and 1.0 compare unequal."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    return (type(value).__name__, repr(value))


# A note shows a host's answer by its repr, which may hold an address: two
# runs made the same object when only the address differs (an allocator that
# does not hand a freed block straight back, as under the sanitizers).
_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def outcome(call, summarize=typed):
    """What call() did, in a form that compares: its summarized result, or the
    type and message of the Exception it raised, and its notes when it has any
    (object addresses in them blanked)."""
    try:
        return ("returned", summarize(call()))
    except Exception as exc:  # the outcome itself is what is compared
        notes = getattr(exc, "__notes__", None)
        notes = tuple(_ADDRESS.sub(" at 0x...", note) for note in notes) if notes else ()
        return ("raised", type(exc).__name__, str(exc)) + ((notes,) if notes else ())


class Backend:
    """The analysis functions of one side: the module's, or the model's seeing
    the module's namespace."""

    def __init__(self, side, qs):
        self.side = side
        if side == "native":
            self.simulator = qs.Quadshift_Simulator
            self.percentage = qs.Quadshift_Percentage
            self.optimal_base_unit = qs.Quadshift_Optimal_Base_Unit
        else:
            import model

            self.simulator = lambda *args: model.simulator(*args, ns=qs)
            self.percentage = lambda *args: model.percentage(*args, ns=qs)
            self.optimal_base_unit = lambda *args: model.optimal_base_unit(*args, ns=qs)


@pytest.fixture(params=["native", "model"])
def backend(request, qs):
    """Runs a test once against the module and once against the model."""
    return Backend(request.param, qs)
