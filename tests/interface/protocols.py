"""The stubs read as data: their functions, and the host Protocols' methods
with the shape of the calls the modules make, for the checks of the stubs and
of quadshift check-host alike."""

import ast

from interp import ROOT

STUBS = ROOT / "stubs"
MINIMAL_HOST = ROOT / "docs" / "minimal_host"


def stub_tree(module):
    return ast.parse((STUBS / f"{module}-stubs" / "__init__.pyi").read_text())


def stub_functions(tree):
    """Module-level functions by name (the first of overloads)."""
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out.setdefault(node.name, node)
    return out


def protocol_methods(tree, cls):
    (node,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls]
    return {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}


QUADSHIFT_STUB = stub_tree("Quadshift")
TABLEHAND_OPS = protocol_methods(QUADSHIFT_STUB, "TablehandHost")
WINDOW_OPS = protocol_methods(QUADSHIFT_STUB, "LiveGraphWindow")
(OPEN_GRAPH,) = protocol_methods(QUADSHIFT_STUB, "LiveGraphHost").values()


def call_shape(fn):
    """(positional parameters, keyword-only parameters) of a stub method, without self."""
    positional = [a for a in fn.args.posonlyargs + fn.args.args if a.arg != "self"]
    return positional, fn.args.kwonlyargs
