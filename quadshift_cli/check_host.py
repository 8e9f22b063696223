"""`quadshift check-host DIR`: does a host's Tablehand and Live_Graph offer what
the modules call, in the shape they call it?

The modules are imported from DIR alone and every operation is looked at,
never called: a real host clicks on a real table. One line per finding on
stdout; exit status 0 when there is none, 1 otherwise.
"""

import importlib.machinery
import importlib.util
import inspect
import sys
from pathlib import Path

from quadshift_cli.support import CliError

# Every operation the modules call, with the arguments they pass: positional
# ones by what they hold, then keywords. The host may name its parameters as
# it likes; only the positional count and the keywords matter.
TABLEHAND = [
    ("max_bets", ("casino", "table"), ()),
    ("is_light", ("casino", "table"), ()),
    ("mute", ("casino", "table"), ()),
    ("speak_message", (), ()),
    ("can_I_bet", ("casino", "table"), ()),
    ("bet_time_closed", ("casino", "table"), ()),
    ("result_check", ("casino", "table", "1"), ()),
    ("find_best_combination", ("casino", "table", "currency", "amount", "version"), ()),
    ("click_at_base_unit", ("casino", "table", "currency", "chip", "balance", "initial_balance", "version"), ()),
    ("click_on_square", ("casino", "table", "square"), ()),
    ("click_at_repeat", ("casino", "table", "initial_balance", "version"), ()),
    ("click_at_double", ("casino", "table", "initial_balance", "version"), ()),
    ("optimize_bet_placement", ("casino", "table", "currency", "5", "amount", "version"), ()),
    ("format_time", ("seconds",), ()),
    ("save_data", ("record",), ()),
    ("send_email", ("casino", "table", "to_addr", "result", "currency", "base_unit", "initial_balance", "balance",
                    "goal", "total_time", "strategy"), ("from_addr",)),
    ("get_base_units", ("casino", "table", "currency"), ()),
]
LIVE_GRAPH = [("LiveGraph", ("title", "strategy", "icon", "initial_balance"), ())]
# The operations of the window LiveGraph returns.
WINDOW = [
    ("update_graph", ("label", "spins", "balances", "stake"), ()),
    ("keep_alive", (), ()),
    ("run", (), ()),
]


def import_from(directory, name):
    """Module name from directory alone (never from elsewhere on the path)."""
    spec = importlib.machinery.PathFinder.find_spec(name, [str(directory)])
    if spec is None:
        raise LookupError(f"{name}: not found in {directory}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # Live_Graph may import Tablehand, as in the host
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def _call_text(name, positional, keywords):
    return f"{name}({', '.join([*positional, *(f'{k}=...' for k in keywords)])})"


def shape_finding(obj, positional, keywords, *, bound_self=False):
    """Why obj cannot be called with that many positional arguments and those
    keywords, or None when it can (or its signature cannot be read)."""
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None  # a callable without a readable signature is taken as it is
    args = [object()] * (len(positional) + bound_self)
    try:
        sig.bind(*args, **dict.fromkeys(keywords))
    except TypeError as e:
        return str(e)
    return None


def check_operations(owner, label, table, *, on_class=False):
    """Findings for the operations of table on owner (a module, or a class whose instances carry them)."""
    findings = []
    for name, positional, keywords in table:
        where = f"{label}.{name}"
        try:
            op = inspect.getattr_static(owner, name) if on_class else getattr(owner, name)
        except AttributeError:
            findings.append(f"{where}: missing")
            continue
        if on_class:
            if isinstance(op, (staticmethod, classmethod)):
                op = getattr(owner, name)
                bound_self = False
            else:
                bound_self = inspect.isfunction(op)
        else:
            bound_self = False
        if not callable(op):
            findings.append(f"{where}: not callable (it is of type {type(op).__name__})")
            continue
        why = shape_finding(op, positional, keywords, bound_self=bound_self)
        if why:
            findings.append(f"{where}: cannot be called as {_call_text(name, positional, keywords)}: {why}")
    return findings


def check_host(directory):
    """(findings, notes) for the host modules in directory."""
    findings, notes = [], []
    saved = {name: sys.modules.pop(name) for name in ("Tablehand", "Live_Graph") if name in sys.modules}
    # what the host's modules import beside them is found there, as in the host
    sys.path.insert(0, str(directory))
    try:
        modules = {}
        for name, table in (("Tablehand", TABLEHAND), ("Live_Graph", LIVE_GRAPH)):
            try:
                modules[name] = import_from(directory, name)
            except LookupError as e:
                findings.append(str(e))
                continue
            except Exception as e:  # noqa: BLE001 - whatever the host's import raises is the finding
                findings.append(f"{name}: importing it raises {type(e).__name__}: {e}")
                continue
            findings += check_operations(modules[name], name, table)
        graph = getattr(modules.get("Live_Graph"), "LiveGraph", None)
        if inspect.isclass(graph):
            findings += check_operations(graph, "Live_Graph.LiveGraph", WINDOW, on_class=True)
        elif callable(graph):
            notes.append("Live_Graph.LiveGraph is no class: the window it returns (update_graph, keep_alive, "
                         "run) is not checked, as that needs calling it")
    finally:
        sys.path.remove(str(directory))
        for name in ("Tablehand", "Live_Graph"):
            sys.modules.pop(name, None)
        sys.modules.update(saved)
    return findings, notes


def run_check_host(args):
    directory = Path(args.dir)
    if not directory.is_dir():
        raise CliError(f"{args.dir}: no such directory")
    findings, notes = check_host(directory.resolve())
    for note in notes:
        print(f"note: {note}", file=sys.stderr)
    for line in findings:
        print(line)
    if findings:
        return 1
    count = len(TABLEHAND) + len(LIVE_GRAPH) + (len(WINDOW) if not notes else 0)
    print(f"{args.dir}: all {count} operations the modules call are there, callable as they call them")
    return 0


def register(sub, formatter_class):
    p = sub.add_parser("check-host", help="check a host's Tablehand and Live_Graph without calling them",
                       formatter_class=formatter_class,
                       description="Imports Tablehand and Live_Graph from DIR and reports, one line each, "
                                   "every operation the modules call that is missing, not callable, or "
                                   "cannot take the arguments the modules pass. No operation is called. "
                                   "Exit status 0 when all hold, 1 otherwise.")
    p.add_argument("dir", metavar="DIR", help="directory holding the host's Tablehand and Live_Graph")
    p.set_defaults(run=run_check_host)
