"""The interpreter around the tests: where the checkout's parts are, fresh
interpreters that see the built modules and the stand-in host, and calls
through the vectorcall protocol with keyword names of one's own."""

import ctypes
import os
import subprocess
import sys
from pathlib import Path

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


def vectorcall(fn, args, kwnames):
    """Calls fn through the vectorcall protocol with an arbitrary kwnames tuple."""
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    keep = list(args)
    array = (ctypes.c_void_p * len(keep))(*[id(a) for a in keep])
    return api.PyObject_Vectorcall(fn, array, len(keep) - len(kwnames), kwnames)
