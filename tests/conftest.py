import ctypes
import os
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
    """The Quadshift module, with its namespace restored after the test."""
    saved = dict(Quadshift.__dict__)
    yield Quadshift
    ns = Quadshift.__dict__
    for key in list(ns):
        if key not in saved:
            delattr(Quadshift, key)
    for key, value in saved.items():
        if ns.get(key, object()) is not value:
            setattr(Quadshift, key, value)


def vectorcall(fn, args, kwnames):
    """Calls fn through the vectorcall protocol with an arbitrary kwnames tuple."""
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    keep = list(args)
    array = (ctypes.c_void_p * len(keep))(*[id(a) for a in keep])
    return api.PyObject_Vectorcall(fn, array, len(keep) - len(kwnames), kwnames)
