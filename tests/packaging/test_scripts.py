"""What the test scripts run: the whole suite, or only the tests named, and the sdist they build."""

import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LIB = ROOT / "scripts" / "lib.sh"


@pytest.fixture
def project(tmp_path):
    """A checkout's pytest settings over a tiny tree: a test in tests/ and test
    files elsewhere that only a path on the command line may bring in."""
    (tmp_path / "pyproject.toml").write_bytes((ROOT / "pyproject.toml").read_bytes())
    for path in ["tests/group/test_kept.py", "build/test_built.py", "bench/test_bench.py"]:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("def test_it():\n    pass\n")
    return tmp_path


def collected(project, *args):
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--collect-only", "-q", *args],
                          cwd=project, capture_output=True, text=True, timeout=120)
    return proc.returncode, [line for line in proc.stdout.splitlines() if "::" in line]


SUITE = ["tests/group/test_kept.py::test_it"]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), SUITE),
        (("-x", "--tb=short"), SUITE),
        # An option's value is not a path.
        (("-k", "it"), SUITE),
        (("tests/group/test_kept.py",), SUITE),
        (("-x", "./tests/group/test_kept.py::test_it"), SUITE),
        (("tests",), SUITE),
        # Beyond tests/ only what is named, and all of it.
        (("build/test_built.py",), ["build/test_built.py::test_it"]),
        (("bench", "tests"), ["bench/test_bench.py::test_it", *SUITE]),
    ],
)
def test_named_tests_replace_the_suite(project, args, expected):
    assert collected(project, *args) == (0, expected)


def test_a_misspelt_mark_is_an_error(project):
    (project / "tests" / "group" / "test_marked.py").write_text(
        "import pytest\n\n\n@pytest.mark.slwo\ndef test_marked():\n    pass\n")
    status, _ = collected(project)
    assert status != 0


def workers(*args, env=None, nproc=None):
    """What pytest_workers adds for args, with the environment and, if given, nproc's answer."""
    env = {k: v for k, v in os.environ.items() if k != "QUADSHIFT_TEST_WORKERS"} | (env or {})
    fake = "nproc() { echo %d; }; " % nproc if nproc is not None else ""
    return subprocess.run(
        ["bash", "-c", fake + 'source "$0"; pytest_workers "$@"; printf "%s\\n" "${parallel[@]}"', str(LIB), *args],
        capture_output=True, text=True, env=env,
    )


@pytest.mark.parametrize(
    "nproc, expected",
    [(15, "7"), (16, "8"), (64, "8"), (4, "2"), (2, "2"), (1, "2")],
)
def test_workers_are_half_the_cores_up_to_8(nproc, expected):
    proc = workers("-q", nproc=nproc)
    assert (proc.returncode, proc.stdout.split()) == (0, ["-n", expected, "--dist", "worksteal"]), proc.stderr


@pytest.mark.parametrize(
    "setting, expected",
    [("3", ["-n", "3", "--dist", "worksteal"]), ("auto", ["-n", "auto", "--dist", "worksteal"]), ("0", []),
     ("", ["-n", "7", "--dist", "worksteal"])],  # empty is unset: the default
)
def test_the_environment_sets_the_workers(setting, expected):
    proc = workers("tests/native/test_round.py", env={"QUADSHIFT_TEST_WORKERS": setting}, nproc=15)
    assert (proc.returncode, proc.stdout.split()) == (0, expected), proc.stderr


@pytest.mark.parametrize(
    "args",
    [("-n", "2"), ("-n2",), ("-nauto",), ("-nlogical",), ("--numprocesses=4",), ("--numprocesses", "4"),
     ("--dist=load",), ("-p", "no:xdist"), ("-pno:xdist",), ("-q", "--pdb"), ("--trace",)],
)
def test_arguments_that_choose_get_nothing_added(args):
    proc = workers(*args, env={"QUADSHIFT_TEST_WORKERS": "5"})
    assert (proc.returncode, proc.stdout.split()) == (0, []), proc.stderr


@pytest.mark.parametrize("args", [("-p", "no:cacheprovider"), ("-k", "no:xdist")])
def test_other_options_keep_the_workers(args):
    proc = workers(*args, env={"QUADSHIFT_TEST_WORKERS": "5"})
    assert proc.stdout.split() == ["-n", "5", "--dist", "worksteal"]


@pytest.mark.parametrize("setting", ["many", "-1", "2.5", "8 --pdb"])
def test_a_bad_worker_count_is_refused(setting):
    proc = workers(env={"QUADSHIFT_TEST_WORKERS": setting})
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == f"error: QUADSHIFT_TEST_WORKERS must be a number of worker processes or auto, not '{setting}'\n"


# --- the sdist: the files git tracks, and nothing else ----------------------


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True)


@pytest.fixture
def checkout(tmp_path):
    """A small checkout of the project's build files, with files git does not track beside them."""
    repo = tmp_path / "checkout"
    (repo / "scripts").mkdir(parents=True)
    for name in ["pyproject.toml", "README.md", "requirements-dev.txt", "scripts/lib.sh", "scripts/wheel"]:
        (repo / name).write_bytes((ROOT / name).read_bytes())
    (repo / "scripts" / "wheel").chmod(0o755)
    (repo / "strategy").mkdir()
    (repo / "strategy" / "gone.cpp").write_text("// tracked, then deleted in the checkout\n")
    (repo / "strategy" / "kept.cpp").write_text("// tracked\n")
    git(repo, "init", "-q")
    git(repo, "add", ".")
    (repo / "strategy" / "gone.cpp").unlink()
    (repo / "stray.txt").write_text("not tracked\n")
    (repo / "strategy" / "stray.cpp").write_text("// not tracked\n")
    return repo


def test_sdist_holds_the_tracked_files_alone(checkout, tmp_path):
    out = tmp_path / "out"
    proc = subprocess.run([str(checkout / "scripts" / "wheel"), "--sdist", str(out)], capture_output=True,
                          text=True, timeout=300, env={**os.environ, "QUADSHIFT_VENV": sys.prefix})
    assert proc.returncode == 0, proc.stderr
    (sdist,) = out.glob("quadshift-*.tar.gz")
    with tarfile.open(sdist) as tar:
        members = {m.name.split("/", 1)[1] for m in tar.getmembers() if m.isfile()}
    assert members == {"PKG-INFO", "pyproject.toml", "README.md", "requirements-dev.txt", "scripts/lib.sh",
                       "scripts/wheel", "strategy/kept.cpp"}


def test_sdist_needs_a_git_checkout(checkout, tmp_path):
    shutil.rmtree(checkout / ".git")
    proc = subprocess.run([str(checkout / "scripts" / "wheel"), "--sdist", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=300, env={**os.environ, "QUADSHIFT_VENV": sys.prefix})
    assert proc.returncode == 1
    assert proc.stderr.endswith("is no git checkout: the sdist is made from the files git tracks\n")
    assert not list((tmp_path / "out").glob("*"))


# --- what the modules are rebuilt for -------------------------------------------


def build_inputs(root):
    return subprocess.run(["bash", "-c", 'source "$0"; build_inputs', str(root / "scripts" / "lib.sh")],
                          capture_output=True, text=True, env={**os.environ, "QUADSHIFT_VENV": sys.prefix})


@pytest.fixture
def build_files(tmp_path):
    """lib.sh beside a pyproject.toml that puts two packages in the wheel."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(LIB, tmp_path / "scripts" / "lib.sh")
    (tmp_path / "pyproject.toml").write_text('[tool.scikit-build]\nwheel.packages = ["tool", "stubs/tool-stubs"]\n')
    return tmp_path


def test_the_rebuild_follows_the_folders_the_build_files_name(build_files):
    (build_files / "CMakeLists.txt").write_text("project(x)\nset(QUADSHIFT_SOURCE_DIRS core plugins/extra)\n")
    proc = build_inputs(build_files)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["CMakeLists.txt", "pyproject.toml", "core", "plugins/extra", "tool",
                                   "stubs/tool-stubs"]


def test_the_rebuild_needs_the_folder_list(build_files):
    (build_files / "CMakeLists.txt").write_text("project(x)\n# set(QUADSHIFT_SOURCE_DIRS core)\n")
    proc = build_inputs(build_files)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == "error: CMakeLists.txt has no set(QUADSHIFT_SOURCE_DIRS ...) line\n"


def test_every_folder_of_cpp_files_is_rebuilt_for():
    proc = build_inputs(ROOT)
    assert proc.returncode == 0, proc.stderr
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files", "*.cpp", "*.hpp", "*.h"], capture_output=True,
                           text=True, check=True).stdout.split()
    # The self-test module's own source is rebuilt by its build tree on every run.
    folders = {name.split("/", 1)[0] for name in files if not name.startswith("tests/")}
    assert folders and folders <= set(proc.stdout.split())
