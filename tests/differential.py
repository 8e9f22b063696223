"""Running the sides of a differential test from one seed.

A side is one way to play the same call: the module as loaded (native
wherever its guards hold), the module with a Generic bound as its `random`
(the generic path), or a pure-Python model. Each side starts from the same
generator state, and what it did is compared as a whole: its outcome (value
and type, or the exception's type, message and notes) and the state of the
generator it drew from afterwards.
"""

import random
import re


class Generic(random.Random):
    """The same stream as random.Random; as a subclass it fails the native
    path's guard, so the module draws through the generic path."""


def typed(value):
    """A value with the types of all its parts, so 1 and 1.0 compare unequal."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    return (type(value).__name__, repr(value))


# A note shows a host's answer by its repr, which may hold an address: two
# runs made the same object when only the address differs (an allocator that
# does not hand a freed block straight back, as under the sanitizers).
_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def outcome(call, summarize=typed):
    """What call() did, in a form that compares: its summarized result, or the
    type and message of the Exception it raised, and its notes when it has any
    (object addresses in them blanked)."""
    try:
        return ("returned", summarize(call()))
    except Exception as exc:  # the outcome itself is what is compared
        notes = getattr(exc, "__notes__", None)
        notes = tuple(_ADDRESS.sub(" at 0x...", note) for note in notes) if notes else ()
        return ("raised", type(exc).__name__, str(exc)) + ((notes,) if notes else ())


def sides(seed, native, *, generic=None, model=None, summarize=typed):
    """From `seed`, each side's (outcome, generator state after) by name.

    "native" runs native() on the shared generator; "generic", when
    `generic` names the module, runs native() again with a Generic seeded
    alike bound as the module's random; "model" runs model() on the shared
    generator. Every call must build its own arguments if a run can change
    them."""
    random.seed(seed)
    runs = {"native": (outcome(native, summarize), random.getstate())}
    if generic is not None:
        gen = Generic(seed)
        generic.random = gen
        try:
            runs["generic"] = (outcome(native, summarize), gen.getstate())
        finally:
            generic.random = random
    if model is not None:
        random.seed(seed)
        runs["model"] = (outcome(model, summarize), random.getstate())
    return runs
