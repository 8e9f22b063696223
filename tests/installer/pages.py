"""The installer's page where a host keeps it: the built module and the sample
page side by side, the line a registration adds, and start-ups of fresh
interpreters beside them, as the host runs them."""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from interp import HOST_DIR, subprocess_env

_FOUND = importlib.util.find_spec("Add_strategy_Quadshift")
assert _FOUND is not None, "the Add_strategy_Quadshift module is not built or not on the path"
BUILT = Path(_FOUND.origin)
SAMPLE = HOST_DIR / "sample_page" / "index.html"
ANCHOR = '<option value="Cascade">Cascade</option> '
OPTION = '<option value="Quadshift">Quadshift</option>'
OPTION_LINE = " " * 44 + OPTION + "\n"


def registered(text):
    """The page after one registration: the option line right under the anchor."""
    lines = text.splitlines(keepends=True)
    i = next(i for i, line in enumerate(lines) if ANCHOR in line)
    return "".join(lines[:i + 1] + [OPTION_LINE] + lines[i + 1:])


# A root process passes every permission check; these capabilities are what
# let it, so without them a file's mode bits count as for its owner.
OVERRIDES = "-dac_override,-dac_read_search,-fowner"


def as_owner():
    """The command prefix that runs a program with the page owner's rights only."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv (util-linux): root's permission override cannot be dropped")
    return ["setpriv", f"--bounding-set={OVERRIDES}", "--"]


def start(site, code="import Add_strategy_Quadshift", *, owner=False, **popen):
    """Starts an interpreter beside the module copy in site, as the host does."""
    cmd = (as_owner() if owner else []) + [sys.executable, "-c", code]
    return subprocess.Popen(cmd, env=subprocess_env([site]), cwd=site, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)


def run(site, code="import Add_strategy_Quadshift", **kw):
    proc = start(site, code, **kw)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return out, err


def temporaries(directory):
    """The rewrite's temporary files in directory (it makes '.<page>.XXXXXXXX.tmp')."""
    return sorted(p.name for p in directory.iterdir() if p.name.startswith(".") and p.name.endswith(".tmp"))


def names(directory):
    return sorted(p.name for p in directory.iterdir())
