# Shared set-up for the project's commands: find CPython 3.12, keep a virtual
# environment with the tools, and (re)install the extension modules only when
# their sources changed, so a second run with nothing changed is quick.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUADSHIFT_VENV:-$ROOT/.venv}"

find_python() {
  local cand
  for cand in "${PYTHON:-}" "$(command -v python3.12 2>/dev/null || true)"; do
    if [ -n "$cand" ] && "$cand" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      echo "$cand"; return 0
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    prefix="$(pyenv prefix 3.12 2>/dev/null || true)"
    if [ -n "$prefix" ] && [ -x "$prefix/bin/python3.12" ]; then
      echo "$prefix/bin/python3.12"; return 0
    fi
  fi
  echo "error: CPython 3.12 not found; set PYTHON to a python3.12 executable, put python3.12 on PATH, or install it with pyenv" >&2
  return 1
}

hash_of() { cat "$@" 2>/dev/null | sha256sum | cut -d' ' -f1; }

ensure_venv() {
  local py
  if [ ! -x "$VENV/bin/python" ]; then
    py="$(find_python)"
    echo "creating virtual environment in $VENV with $py" >&2
    "$py" -m venv "$VENV"
  fi
  local want have=""
  want="$(hash_of "$ROOT/requirements-dev.txt")"
  [ -f "$VENV/.requirements-hash" ] && have="$(cat "$VENV/.requirements-hash")"
  if [ "$want" != "$have" ]; then
    "$VENV/bin/python" -m pip install -q --upgrade pip >&2
    "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt" >&2
    echo "$want" > "$VENV/.requirements-hash"
  fi
}

# Headless Chromium for the browser check of the installer's page: Debian's
# package, installed when missing where apt-get can (as root). Elsewhere, or
# when the install fails, that one test says why it is skipped.
ensure_chromium() {
  command -v chromium >/dev/null 2>&1 && return 0
  { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; } || return 0
  echo "installing chromium for the browser check" >&2
  local log
  log="$(mktemp)"
  if ! { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends chromium; } >"$log" 2>&1; then
    tail -n 5 "$log" >&2
    echo "warning: chromium could not be installed; the browser check will be skipped" >&2
  fi
  rm -f "$log"
}

# What the installed modules are built from, relative to ROOT: the two build
# files, the source folders CMakeLists.txt lists (QUADSHIFT_SOURCE_DIRS) and
# the Python packages pyproject.toml puts in the wheel.
build_inputs() {
  local dirs
  dirs="$(sed -n 's/^set(QUADSHIFT_SOURCE_DIRS \([^)]*\))$/\1/p' "$ROOT/CMakeLists.txt")"
  if [ -z "$dirs" ]; then
    echo "error: CMakeLists.txt has no set(QUADSHIFT_SOURCE_DIRS ...) line" >&2
    return 1
  fi
  echo CMakeLists.txt pyproject.toml $dirs
  "$VENV/bin/python" -c 'import sys, tomllib
print(*tomllib.load(open(sys.argv[1], "rb"))["tool"]["scikit-build"]["wheel"]["packages"])' "$ROOT/pyproject.toml"
}

# Builds and installs the modules into the venv (build tree kept under build/).
# Extra arguments go to pip, for example -Ccmake.define.QUADSHIFT_SANITIZE=ON.
install_modules() {
  local want have="" stamp="$VENV/.modules-hash" inputs d
  inputs="$(build_inputs)"
  local srcs=()
  for d in $inputs; do
    [ -e "$ROOT/$d" ] && srcs+=("$d")
  done
  want="$( (cd "$ROOT" && find "${srcs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.txt' -o -name '*.toml' -o -name '*.py' -o -name '*.pyi' -o -name '*.map' \) | sort | xargs sha256sum; echo "$*") | sha256sum | cut -d' ' -f1)"
  [ -f "$stamp" ] && have="$(cat "$stamp")"
  if [ "$want" != "$have" ]; then
    echo "building the extension modules" >&2
    # The self-test module is never installed; the option is set explicitly
    # because a kept build tree remembers it.
    "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps -Ccmake.define.QUADSHIFT_SELFTEST=OFF "$@" "$ROOT" >&2
    echo "$want" > "$stamp"
  fi
}

# Builds the test-only self-test module straight through CMake into
# build/selftest-NAME, never into the venv, and prints that directory for
# PYTHONPATH. Ninja rebuilds only what changed. Extra arguments go to the
# first configure, for example -DQUADSHIFT_SANITIZE=ON.
build_selftest() {
  local name="$1"; shift
  local dir="$ROOT/build/selftest-$name"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    "$VENV/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUADSHIFT_SELFTEST=ON \
      -DPython_EXECUTABLE="$VENV/bin/python" "$@" >/dev/null
  fi
  "$VENV/bin/cmake" --build "$dir" --target _quadshift_selftest >/dev/null
  echo "$dir"
}

# pytest-xdist's options for the suite: QUADSHIFT_TEST_WORKERS worker
# processes (a count, "auto" for one per core, 0 for none), by default half the
# cores, 2 to 8, as the machines are shared. Arguments that choose for
# themselves (-n, --numprocesses, --dist, -p no:xdist, --pdb, --trace) get
# nothing added. Sets the array `parallel`.
pytest_workers() {
  parallel=()
  local arg prev=""
  for arg in "$@"; do
    case "$arg" in
      -n* | --numprocesses | --numprocesses=* | --dist | --dist=* | -pno:xdist | --pdb | --trace) return 0 ;;
      no:xdist) [ "$prev" = -p ] && return 0 ;;
    esac
    prev="$arg"
  done
  local n="${QUADSHIFT_TEST_WORKERS:-}"
  if [ -z "$n" ]; then
    n=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
    [ "$n" -gt 8 ] && n=8
    [ "$n" -lt 2 ] && n=2
  fi
  case "$n" in
    auto | [0-9] | [0-9][0-9] | [0-9][0-9][0-9]) ;;
    *) echo "error: QUADSHIFT_TEST_WORKERS must be a number of worker processes or auto, not '$n'" >&2; return 1 ;;
  esac
  # Work stealing keeps every worker busy to the end of a suite whose tests
  # take from milliseconds to many seconds.
  [ "$n" = 0 ] || parallel=(-n "$n" --dist worksteal)
}
