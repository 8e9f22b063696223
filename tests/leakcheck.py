"""Reference-leak hunting for the extension modules' functions.

As the interpreter's own refleak runs do: a call is warmed up (caches,
free lists, interned names settle), then run in a few rounds of many calls,
and after every round the garbage collector runs and three figures are
taken: the memory the allocator holds, the bytes traced by tracemalloc, and
the reference counts of the objects handed in. A leak shows as growth in
every round; noise comes and goes.

The allocator figure is the interpreter's allocated-block count, which only
its own allocator keeps; in the sanitizer run (PYTHONMALLOC=malloc) it is
the sanitizer allocator's count of bytes in use instead. Either is read once
the process's other threads have stopped running: the calculations free a
stopped or refused call's arrays on a thread of their own, which a busy
machine can keep waiting for many calls, and what it has yet to free is no
growth.
"""

import ctypes
import gc
import os
import sys
import threading
import time
import tracemalloc

SANITIZED = bool(os.environ.get("QUADSHIFT_SANITIZED"))

# Calls per round and rounds measured; the sanitizer run is several times
# slower per call, and a per-call leak shows in a few dozen calls as well.
CALLS = 20 if SANITIZED else 60
ROUNDS = 4
# Free lists and caches of the interpreter and of the test doubles fill over
# the first hundreds of calls of a live session. The warm-up runs before
# tracemalloc starts (it is several times slower with it); after the start a
# short one lets tracemalloc see the objects that the calls keep replacing.
WARMUP = 1000
TRACED_WARMUP = 50

# A per-call leak of one small object adds a block per call; the remaining
# warm-up drift stays below that. Traced bytes drift more (tracemalloc counts
# the replacement of every object it never saw allocated), so they guard
# against larger leaks per call. The sanitizer run's figures drift more
# still (its byte count includes the C library's and its own allocations),
# so there they guard against leaks of a list, a string or more per call and
# the normal run stays the precise check.
BLOCKS_PER_CALL = 0.5
ALLOCATED_BYTES_PER_CALL = 64
TRACED_BYTES_PER_CALL = 256 if SANITIZED else 64


def _sanitizer_bytes():
    try:
        getter = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return None
    getter.restype = ctypes.c_size_t
    return getter


_SANITIZER_BYTES = _sanitizer_bytes() if SANITIZED else None


def _others_running():
    """Whether another thread of this process is running or waiting for a core."""
    me = str(threading.get_native_id())
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return False
    for task in tasks:
        if task == me:
            continue
        # Read raw: a text file's decoding fills caches of the interpreter's
        # own over the first thousands of reads, which would read as growth.
        try:
            fd = os.open(f"/proc/self/task/{task}/stat", os.O_RDONLY)
            try:
                state = os.read(fd, 4096).rpartition(b")")[2].split()[0]
            finally:
                os.close(fd)
        except (OSError, IndexError):
            continue  # it has ended meanwhile
        if state in (b"R", b"D"):
            return True
    return False


def _wait_for_other_threads(timeout=10.0):
    # Idle twice a moment apart: a thread seen between two of its frees has
    # more to do. One that waits for the interpreter lock looks idle too, and
    # takes the lock while this one sleeps.
    deadline = time.monotonic() + timeout
    idle = 0
    while idle < 2 and time.monotonic() < deadline:
        idle = 0 if _others_running() else idle + 1
        time.sleep(0.001)


# The allocator figure's growth per call that counts as a leak.
ALLOCATED_PER_CALL = ALLOCATED_BYTES_PER_CALL if _SANITIZER_BYTES is not None else BLOCKS_PER_CALL


def allocated():
    """The allocator figure, read once the other threads are idle."""
    _wait_for_other_threads()
    if _SANITIZER_BYTES is not None:
        return _SANITIZER_BYTES()
    return sys.getallocatedblocks()


def _settle():
    # A second pass only when the first found garbage, whose finalizers may
    # have left more; one that found none left the heap as it was.
    if gc.collect():
        gc.collect()


def measure(call, *, calls=CALLS, rounds=ROUNDS, warmup=WARMUP, watch=()):
    """Runs call() in rounds; returns per-round deltas of the allocator, traced bytes and each watched refcount.

    The allocator and the reference counts are read in rounds without
    tracemalloc, whose own tables would count as allocator growth; the traced
    bytes in as many rounds after it has started.
    """
    for _ in range(warmup - 1):
        call()
    # Everything alive now is set aside from later collections, which then
    # look only at what the calls made: a full pass over the test process's
    # whole heap costs far more than the calls. A leaked object is never
    # garbage, frozen or not, and older garbage frozen with the rest stays
    # the same size in every reading; unfreezing hands it all back at the end.
    gc.collect(1)
    gc.freeze()
    try:
        # The last warm-up call replaces what the one before left behind (a
        # host bound for the next session, say), which, frozen, is never
        # collected: that happens before the first reading, not in a round.
        if warmup > 0:
            call()
        _settle()
        return _rounds(call, calls, rounds, warmup, watch)
    finally:
        gc.unfreeze()


def _rounds(call, calls, rounds, warmup, watch):
    deltas = {"allocated": [], "traced": [], "refs": []}
    alloc, refs = allocated(), [sys.getrefcount(o) for o in watch]
    for _ in range(rounds):
        for _ in range(calls):
            call()
        _settle()
        now_alloc, now_refs = allocated(), [sys.getrefcount(o) for o in watch]
        deltas["allocated"].append(now_alloc - alloc)
        deltas["refs"].append([n - r for n, r in zip(now_refs, refs)])
        alloc, refs = now_alloc, now_refs

    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        for _ in range(min(warmup, TRACED_WARMUP)):
            call()
        _settle()
        traced = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            for _ in range(calls):
                call()
            _settle()
            now_traced = tracemalloc.get_traced_memory()[0]
            deltas["traced"].append(now_traced - traced)
            traced = now_traced
    finally:
        if started:
            tracemalloc.stop()
    return deltas


def _verdict(deltas, calls):
    steady = {
        "allocated": all(d >= ALLOCATED_PER_CALL * calls for d in deltas["allocated"]),
        # The first round still carries tracemalloc's own start-up drift.
        "traced": all(d >= TRACED_BYTES_PER_CALL * calls for d in deltas["traced"][1:]),
    }
    return [k for k, v in steady.items() if v]


def assert_no_leak(call, *, calls=CALLS, rounds=ROUNDS, warmup=WARMUP, watch=(), attempts=3):
    """Fails when memory grows steadily, or a watched object keeps gaining references.

    Growth of memory alone is measured again, after the calls made so far as
    a further warm-up: a leak grows in every measurement, while the filling of
    a cache or a free list fades.
    """
    for _ in range(attempts):
        deltas = measure(call, calls=calls, rounds=rounds, warmup=warmup, watch=watch)
        grown = [repr(o)[:60] for i, o in enumerate(watch) if any(r[i] != 0 for r in deltas["refs"])]
        steady = _verdict(deltas, calls)
        if grown or not steady:
            break
    assert not steady and not grown, (
        f"steady growth over {rounds} rounds of {calls} calls: allocator {deltas['allocated']}, "
        f"traced bytes {deltas['traced']}, references gained by {grown}"
    )
    return deltas


def raising(call, exc_type):
    """call(), expected to raise exc_type; returns a function for assert_no_leak that checks it does."""

    def run():
        try:
            call()
        except exc_type:
            return
        raise AssertionError(f"{call} did not raise {exc_type.__name__}")

    return run
