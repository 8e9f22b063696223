"""Shows Add_strategy_Quadshift registering the strategy in a host page.

The built module is copied beside a copy of the sample page and imported in a
fresh interpreter, as the host would on start-up; the lines the import added to
the page are then printed.
"""
import difflib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SAMPLE_PAGE = Path(__file__).resolve().parent / "sample_page" / "index.html"
MODULE = "Add_strategy_Quadshift"

# The copy in workdir must win over any installed one: it goes first on the path.
IMPORT_CODE = f"import sys; sys.path.insert(0, sys.argv[1]); import {MODULE}"


def built_module_file():
    found = importlib.util.find_spec(MODULE)
    if found is None or not found.origin:
        raise RuntimeError(f"the {MODULE} module is not built or not on the path")
    return Path(found.origin)


def show_registration(workdir):
    """Registers the strategy in a copy of the sample page in workdir.

    Prints the installer's own output and the lines added to the page, and
    returns the added lines (without line ends).
    """
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    module_file = built_module_file()
    shutil.copy2(module_file, workdir / module_file.name)
    page = workdir / "index.html"
    shutil.copyfile(SAMPLE_PAGE, page)
    before = page.read_text().splitlines()

    # The installer needs none of the host's modules: a plain environment.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run(
        [sys.executable, "-c", IMPORT_CODE, str(workdir)],
        cwd=workdir, env=env, capture_output=True, text=True, timeout=60,
    )
    print(f"Registering the Quadshift strategy in {page}")
    for line in proc.stdout.splitlines():
        print(f"  installer says: {line}")
    if proc.returncode != 0:
        print(f"  the import failed:\n{proc.stderr}")
        return []

    after = page.read_text().splitlines()
    added = [d[2:] for d in difflib.ndiff(before, after) if d.startswith("+ ")]
    removed = [d[2:] for d in difflib.ndiff(before, after) if d.startswith("- ")]
    if not added and not removed:
        print("  the page is unchanged")
    for line in added:
        print(f"  added:   {line.strip()}")
    for line in removed:
        print(f"  removed: {line.strip()}")
    return added


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        show_registration(tmp)
