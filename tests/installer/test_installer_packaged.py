"""A real packaged host: the installer inside an executable that PyInstaller
built, with the host's page bundled as data.

PyInstaller comes with the test tools (requirements-dev.txt), so this runs
wherever the suite does; it is skipped only where PyInstaller could not be
installed.
"""
import importlib.util
import os
import subprocess
import sys

import pytest

from pages import SAMPLE, names, registered, temporaries

HOST = """\
import sys
import Add_strategy_Quadshift as m
print(getattr(sys, "frozen", False), m.base_path == sys._MEIPASS, m.__file__.startswith(sys._MEIPASS), m.file_path_html)
"""


def pyinstaller_missing():
    if importlib.util.find_spec("PyInstaller") is not None:
        return None
    return "PyInstaller is not installed here (scripts/test installs it from requirements-dev.txt)"


def packaging_env():
    # The build must take the installed modules, as a host's build would, and
    # our child-process settings (paths to the build tree) must not leak in.
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


@pytest.fixture(scope="module")
def packaged_host(tmp_path_factory):
    reason = pyinstaller_missing()
    if reason:
        pytest.skip(reason)
    work = tmp_path_factory.mktemp("packaged")
    (work / "tinyhost.py").write_text(HOST)
    (work / "index.html").write_bytes(SAMPLE.read_bytes())
    found = importlib.util.find_spec("Add_strategy_Quadshift")
    cmd = [sys.executable, "-m", "PyInstaller", "--onedir", "--noconfirm", "--log-level", "WARN",
           "--distpath", str(work / "dist"), "--workpath", str(work / "build"), "--specpath", str(work),
           "--paths", os.path.dirname(found.origin),
           "--add-data", f"{work / 'index.html'}{os.pathsep}.", str(work / "tinyhost.py")]
    proc = subprocess.run(cmd, cwd=work, env=packaging_env(), capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    exe = work / "dist" / "tinyhost" / "tinyhost"
    assert exe.is_file()
    return exe


def run_packaged(exe):
    proc = subprocess.run([str(exe)], cwd=exe.parent.parent, env=packaging_env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_packaged_host_registers_its_bundled_page_once(packaged_host):
    first = run_packaged(packaged_host)
    assert len(first) == 1, first
    frozen, at_meipass, bundled_module, page = first[0].split(" ", 3)
    assert (frozen, at_meipass, bundled_module) == ("True", "True", "True")
    bundled = packaged_host.parent / "_internal" / "index.html"
    assert page == str(bundled)
    assert bundled.read_text() == registered(SAMPLE.read_text())
    # a second start of the same installed folder finds the line there
    assert run_packaged(packaged_host) == first
    assert bundled.read_text() == registered(SAMPLE.read_text())
    assert temporaries(bundled.parent) == []
    assert "index.html" in names(bundled.parent)
