"""The folders of the C++ sources depend on each other in layers: no folder
includes a header of a folder that, directly or through others, includes one
of its own. A cycle means two subsystems that can only be read, changed and
tested together. Beyond that, the subsystems of the strategy module that
share only what lies below them (the ladder, the host interface) never
include each other at all: live play and the analysis each stand on their
own; and the exact odds share with the strategy only what both include from
common/.
"""

import re
from collections import defaultdict
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The folders of the C++ sources, as CMakeLists.txt lists them.
SOURCE_FOLDERS = tuple(re.search(r"^set\(QUADSHIFT_SOURCE_DIRS ([^)]*)\)$", (ROOT / "CMakeLists.txt").read_text(),
                                 re.MULTILINE).group(1).split())
# (a, b): nothing in folder a or below it includes a header of b or below it.
APART = [
    ("strategy/analysis", "strategy/live"),
    ("strategy/live", "strategy/analysis"),
    # What both stand on reaches into neither.
    *((low, high) for low in ("strategy/betting", "strategy/host")
      for high in ("strategy/analysis", "strategy/live", "strategy/host", "strategy/betting") if low != high),
    # The rules' numbers the odds apply live in common/.
    ("odds", "strategy"),
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_includes(root, folders=SOURCE_FOLDERS):
    """{folder: the other folders whose headers its sources include}, folders
    written relative to root, as the includes name them."""
    edges = defaultdict(set)
    for top in folders:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            folder = path.parent.relative_to(root).as_posix()
            edges[folder]
            for target in INCLUDE.findall(path.read_text()):
                included = Path(target).parent.as_posix()
                if included != folder:
                    edges[folder].add(included)
    return edges


def cycles(edges):
    """The groups of two or more folders that reach each other (the strongly
    connected components of the graph), each sorted, in sorted order."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(edges.get(node, ())):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(found)


def within(folder, top):
    return folder == top or folder.startswith(top + "/")


def reaching_across(edges, apart=APART):
    """The includes (folder, included folder) that break a rule of apart, sorted."""
    return sorted({(folder, target) for folder, targets in edges.items() for target in targets
                   for a, b in apart if within(folder, a) and within(target, b)})


def write_tree(root, files):
    """Sources {path: the headers it includes}, with a system include beside them."""
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{target}"\n' for target in includes) + "#include <vector>\n")


def test_no_include_cycle_between_source_folders():
    edges = folder_includes(ROOT)
    assert edges, "no sources found"
    assert cycles(edges) == [], {folder: sorted(targets) for folder, targets in edges.items()}


@pytest.mark.parametrize("files, expected", [
    ({"a/x.cpp": ["b/y.hpp"], "b/y.hpp": ["a/z.hpp"], "a/z.hpp": []}, [["a", "b"]]),
    ({"a/x.cpp": ["b/y.hpp"], "b/y.hpp": ["c/z.hpp"], "c/z.hpp": ["a/w.hpp"], "a/w.hpp": []}, [["a", "b", "c"]]),
    ({"a/x.cpp": ["b/y.hpp", "a/v.hpp"], "a/v.hpp": [], "b/y.hpp": ["c/z.hpp"], "c/z.hpp": []}, []),
    ({"a/x.cpp": ["a/b/y.hpp"], "a/b/y.hpp": ["a/w.hpp"], "a/w.hpp": []}, [["a", "a/b"]]),
], ids=["two folders", "three folders", "layers", "a folder and its subfolder"])
def test_the_check_finds_cycles(tmp_path, files, expected):
    write_tree(tmp_path, files)
    assert cycles(folder_includes(tmp_path, folders=("a", "b", "c"))) == expected


def test_subsystems_stay_apart():
    edges = folder_includes(ROOT)
    assert edges["strategy/analysis"] and edges["strategy/live"] and edges["odds"], "no strategy or odds sources found"
    assert reaching_across(edges) == []


@pytest.mark.parametrize("files, expected", [
    ({"strategy/analysis/x.cpp": ["strategy/live/y.hpp"], "strategy/live/y.hpp": []},
     [("strategy/analysis", "strategy/live")]),
    ({"strategy/analysis/fast/x.cpp": ["strategy/live/sub/y.hpp"], "strategy/live/sub/y.hpp": []},
     [("strategy/analysis/fast", "strategy/live/sub")]),
    ({"strategy/live/x.cpp": ["strategy/analysis/fast/y.hpp"], "strategy/analysis/fast/y.hpp": []},
     [("strategy/live", "strategy/analysis/fast")]),
    ({"strategy/host/x.cpp": ["strategy/live/y.hpp"], "strategy/live/y.hpp": []},
     [("strategy/host", "strategy/live")]),
    # Both may stand on the host interface, the ladder and the module's top;
    # a folder whose name only begins like a subsystem's is another folder.
    ({"strategy/live/x.cpp": ["strategy/host/h.hpp", "strategy/betting/l.hpp", "strategy/c.hpp"],
      "strategy/analysis/x.cpp": ["strategy/host/h.hpp", "strategy/livestock/y.hpp"],
      "strategy/host/h.hpp": ["strategy/c.hpp"], "strategy/betting/l.hpp": [], "strategy/c.hpp": [],
      "strategy/livestock/y.hpp": []}, []),
], ids=["analysis into live", "below both", "live into analysis", "host into live", "shared layers"])
def test_the_check_finds_subsystems_reaching_across(tmp_path, files, expected):
    write_tree(tmp_path, files)
    assert reaching_across(folder_includes(tmp_path, folders=("strategy",))) == expected


# --- Python imports -----------------------------------------------------------
# The same rule for the Python folders: the command, the stand-in host, the
# benchmarks, the tests and the documented minimal host. A module is known by
# the folder that holds it (a package by its directory); a folder that holds
# the name itself imports its own, as a script's directory comes first on the path.

import ast  # noqa: E402

PYTHON_FOLDERS = ("quadshift_cli", "host", "bench", "tests", "docs/minimal_host")


def python_modules(root, folders):
    """{top-level module name: the folders that provide it}."""
    providers = defaultdict(set)
    for top in folders:
        for path in (root / top).rglob("*.py"):
            providers[path.stem].add(top)
        if (root / top / "__init__.py").is_file():
            providers[Path(top).name].add(top)
    return providers


def imported_names(source):
    """The top-level names of the absolute imports in source, wherever they stand."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.partition(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.partition(".")[0])
    return names


def folder_imports(root, folders=PYTHON_FOLDERS):
    """{folder: the other folders whose modules its modules import}."""
    providers = python_modules(root, folders)
    edges = defaultdict(set)
    for top in folders:
        edges[top]
        for path in sorted((root / top).rglob("*.py")):
            for name in imported_names(path.read_text()):
                found = providers.get(name, set())
                edges[top].update(() if top in found else found)
    return edges


def test_no_import_cycle_between_python_folders():
    edges = folder_imports(ROOT)
    assert edges["tests"] and edges["bench"], "no imports found"
    assert cycles(edges) == [], {folder: sorted(targets) for folder, targets in edges.items()}


@pytest.mark.parametrize("files, expected", [
    ({"a/x.py": "import y\n", "b/y.py": "from a.z import f\n", "a/__init__.py": "", "a/z.py": ""}, [["a", "b"]]),
    ({"a/x.py": "def f():\n    import y\n", "b/y.py": "import x\n"}, [["a", "b"]]),
    ({"a/x.py": "import y\n", "b/y.py": "import z\n", "c/z.py": "from x import f\n"}, [["a", "b", "c"]]),
    ({"a/x.py": "import y, os\n", "b/y.py": "import z\n", "c/z.py": "import sys\n"}, []),
    # Each folder has its own y: neither imports the other's.
    ({"a/x.py": "import y\n", "a/y.py": "", "b/y.py": "import x\n", "b/x.py": ""}, []),
    ({"a/__init__.py": "", "a/x.py": "from . import y\nfrom .y import f\n", "a/y.py": "", "b/w.py": "import a.x\n"}, []),
], ids=["through a package", "inside a function", "three folders", "layers", "own modules first",
        "relative imports stay home"])
def test_the_import_check_finds_cycles(tmp_path, files, expected):
    for name, source in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source)
    assert cycles(folder_imports(tmp_path, folders=("a", "b", "c"))) == expected


# The interpreter's private names (functions, structs, fields' types) are read
# in one header, which pins the versions they were checked on.
PRIVATE_HEADER = "common/cpython_private.hpp"
PRIVATE_NAME = re.compile(r"\b_Py[A-Za-z]\w*")


def private_uses(root, folders=SOURCE_FOLDERS):
    """(path, name) of each private interpreter name outside PRIVATE_HEADER, sorted."""
    return sorted({(path.relative_to(root).as_posix(), name)
                   for top in folders for path in (root / top).rglob("*")
                   if path.suffix in (".cpp", ".hpp", ".h") and path.relative_to(root).as_posix() != PRIVATE_HEADER
                   for name in PRIVATE_NAME.findall(path.read_text())})


def test_private_interpreter_details_are_read_in_one_header():
    assert (ROOT / PRIVATE_HEADER).is_file()
    assert private_uses(ROOT) == []


def test_the_check_finds_private_calls(tmp_path):
    for name, text in {
        "common/cpython_private.hpp": "inline PyObject* type_lookup(PyTypeObject* t, PyObject* n) { return _PyType_Lookup(t, n); }\n",
        "installer/x.cpp": "PyObject* d = _PyType_Lookup(Py_TYPE(o), name);\n_PyTraceback_Add(f, file, 0);\n",
        "strategy/y.cpp": "PyObject* d = cpython::type_lookup(Py_TYPE(o), name);  // Py_TYPE is public\n",
    }.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    assert private_uses(tmp_path, folders=("common", "installer", "strategy")) == [
        ("installer/x.cpp", "_PyTraceback_Add"), ("installer/x.cpp", "_PyType_Lookup")]
