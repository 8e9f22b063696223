"""The exact distribution of a session's end: against its own figures, against
every path of tiny sessions enumerated with fractions, and against sessions
actually played."""

import math
import os
import random
import textwrap
import types

import pytest

import Quadshift_odds
from interp import run_python
from odds_model import every_path, replay_session
from live_sessions import paced_table, play, seed_of

# base_unit, initial_balance, goal, max_loss and keywords: ints, floats and
# mixes, both rules, table limits that bind.
SETS = [
    pytest.param((0.1, 100, 10, 50), {}, id="float-unit"),
    pytest.param((1, 100, 10, 50), {}, id="int"),
    pytest.param((0.5, 100, 10.5, 50), {}, id="mixed"),
    pytest.param((0.13, 17.77, 2.33, 8.21), {}, id="odd-cents"),
    pytest.param((1, 100, 1, 186), {}, id="self-loop"),
    pytest.param((0.000105, 1, 0.01, 0.3), {}, id="zero-recovery-stake"),
    pytest.param((0.125, 20, 2, 12), {"live": True}, id="live-rounding"),
    pytest.param((0.25, 50, 10, 30), {"live": True}, id="live"),
    pytest.param((1, 100, 10, 50), {"live": True, "table_limit": 2.5}, id="limit-level-5"),
    pytest.param((2, 100, 20, 60), {"live": True, "table_limit": 4}, id="lost-and-limited"),
    pytest.param((1, 100, 20, 60), {"live": True, "table_limit": 2}, id="tied"),
    pytest.param((0.1, 100, 10, 186), {"live": True, "table_limit": 1.5}, id="limit-recovery"),
    pytest.param((1, 100, 0, 50), {}, id="no-spin-won"),
    pytest.param((1, 100, 10, 1.99), {}, id="no-spin-lost"),
    pytest.param((1, 100, 10, 50), {"live": True, "table_limit": 0.5}, id="first-bet-barred"),
    # Its elimination's L reaches too wide to be kept for the final balances,
    # which then eliminate the transposed system anew.
    pytest.param((0.13, 60, 10, 40), {"live": True}, id="wide-reach"),
]

FINE_TAIL = 1e-17  # far enough that the sum of the survival is the mean length


@pytest.mark.parametrize("args, kwargs", SETS)
def test_distribution_agrees_with_its_own_figures(args, kwargs):
    d = Quadshift_odds.exact_distribution(*args, **kwargs, tail=FINE_TAIL)
    odds = Quadshift_odds.exact_odds(*args, **kwargs)
    assert d.odds == odds and type(d.odds) is Quadshift_odds.Odds
    assert (d.probability, d.expected_spins, d.expected_final_balance, d.expected_staked, d.states, d.paths,
            d.outcomes) == tuple(odds)
    finals = d.final_balances
    assert list(finals) == sorted(finals) and all(type(b) is float and p > 0 for b, p in finals.items())
    assert all(round(b, 2) == b for b in finals)
    assert math.fsum(finals.values()) == pytest.approx(1.0, abs=1e-12)
    mean = math.fsum(b * p for b, p in finals.items())
    assert mean == pytest.approx(odds.expected_final_balance, rel=1e-9)
    assert math.fsum(d.spins_survival) == pytest.approx(odds.expected_spins, rel=1e-9, abs=1e-12)
    start, target = round(args[1], 2), round(args[1], 2) + round(args[2], 2)
    won = math.fsum(p for b, p in finals.items() if b >= target)
    assert won == pytest.approx(odds.probability, abs=1e-12)
    # Tied ends back at the start; Lost and Table Limit share the rest.
    assert won == pytest.approx(odds.outcomes["Won"], abs=1e-12)
    tied = finals.get(float(start), 0.0) if start < target else 0.0
    assert tied == pytest.approx(odds.outcomes["Tied"], abs=1e-12)
    rest = math.fsum(p for b, p in finals.items() if b < target and b != start)
    assert rest == pytest.approx(odds.outcomes["Lost"] + odds.outcomes["Table Limit"], abs=1e-12)


@pytest.mark.parametrize("args, kwargs", SETS)
def test_survival_runs_to_the_tail(args, kwargs):
    tail = 1e-6
    s = Quadshift_odds.exact_distribution(*args, **kwargs, tail=tail).spins_survival
    assert type(s) is tuple and s
    assert all(a >= b for a, b in zip(s, s[1:]))
    assert s[-1] < tail and all(x >= tail for x in s[:-1])
    fine = Quadshift_odds.exact_distribution(*args, **kwargs, tail=FINE_TAIL).spins_survival
    assert fine[: len(s)] == s  # the tail only says where to stop


def test_a_session_that_never_spins():
    d = Quadshift_odds.exact_distribution(1, 100, 10, 1.99)
    assert d.final_balances == {100.0: 1.0} and d.spins_survival == (0.0,)
    assert d.spins_quantile(0.5) == 0 and d.spins_quantile(1) == 0
    assert d.loss_probability(0) == 1.0 and d.loss_probability(0.01) == 0.0


@pytest.mark.parametrize("args, kwargs", SETS[:12])
def test_quantiles_and_losses_read_the_distribution(args, kwargs):
    d = Quadshift_odds.exact_distribution(*args, **kwargs)
    s = d.spins_survival
    for q in (0, 0.1, 0.5, 0.9, 0.99, 1 - 1e-6):
        n = d.spins_quantile(q)
        assert s[n] <= 1 - q and (n == 0 or s[n - 1] > 1 - q), q
    start = round(args[1], 2)
    finals = d.final_balances
    for amount in (0, 0.01, 1, 2.5, 10, round(args[3], 2), 1000):
        # In whole cents: 100 - 97.7 is 2.299999... in doubles.
        want = math.fsum(p for b, p in finals.items() if round(start * 100) - round(b * 100) >= round(amount * 100))
        assert d.loss_probability(amount) == pytest.approx(min(want, 1.0), abs=1e-15), amount
    assert d.loss_probability(-1000) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("args", [(0.1, 100, 10, 50), (0.13, 17.77, 2.33, 8.21)])
def test_losses_are_counted_in_cents(args):
    d = Quadshift_odds.exact_distribution(*args)
    start = round(args[1], 2)
    # Some losses fall short of their cents in doubles (100 - 97.7 < 2.3)...
    assert any(start - b < round(start - b, 2) for b in d.final_balances if b < start)
    # ...yet each final balance is a loss of exactly its cents.
    for b, p in d.final_balances.items():
        amount = round(start - b, 2)
        assert d.loss_probability(amount) - d.loss_probability(amount + 0.01) == pytest.approx(p, rel=1e-9), b


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda d: d.spins_quantile(1.5), ValueError, "between 0 and 1"),
        (lambda d: d.spins_quantile(math.nan), ValueError, "between 0 and 1"),
        (lambda d: d.spins_quantile("0.5"), TypeError, "q must be"),
        (lambda d: d.spins_quantile(1), ValueError, "smaller tail"),
        (lambda d: d.loss_probability(math.inf), ValueError, "finite"),
        (lambda d: d.loss_probability(None), TypeError, "amount must be"),
    ],
)
def test_questions_refused(call, error, match):
    with pytest.raises(error, match=match):
        call(Quadshift_odds.exact_distribution(0.1, 100, 10, 50))


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"tail": 0}, ValueError, "tail"),
        ({"tail": -1e-9}, ValueError, "tail"),
        ({"tail": 1.5}, ValueError, "tail"),
        ({"tail": math.nan}, ValueError, "tail"),
        ({"tail": "small"}, TypeError, "tail"),
        ({"max_states": 10}, ValueError, "more than 10 checkpoint balances"),
        ({"table_limit": 5}, ValueError, "live play only"),
        ({"colour": 1}, TypeError, "colour"),
    ],
)
def test_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        Quadshift_odds.exact_distribution(0.1, 100, 10, 50, **kwargs)


def test_arguments_as_exact_odds():
    by_name = Quadshift_odds.exact_distribution(max_loss=50, goal=10.5, initial_balance=100, base_unit=0.5, tail=1e-3)
    assert by_name.odds == Quadshift_odds.exact_odds(0.5, 100, 10.5, 50)
    with pytest.raises(TypeError, match="base_unit must be exactly int or float, not bool"):
        Quadshift_odds.exact_distribution(True, 100, 10, 50)
    with pytest.raises(TypeError):
        Quadshift_odds.exact_distribution(0.5, 100, 10, 50, 1e-3)  # tail is keyword-only


def test_result_type():
    d = Quadshift_odds.exact_distribution(1, 100, 10, 50)
    assert type(d) is Quadshift_odds.Distribution
    assert repr(d).startswith("Quadshift_odds.Distribution(Quadshift_odds.Odds(probability=")
    with pytest.raises(TypeError):
        Quadshift_odds.Distribution()
    with pytest.raises(AttributeError):
        d.final_balances = {}


# --- every path of tiny sessions -----------------------------------------------

# Sessions whose every path ends within a few dozen spins, with several
# checkpoint balances; both rules, table limits among them.
TINY = [
    pytest.param((1, 100, 10, 50), {}, id="int"),
    pytest.param((1, 100, 10, 50), {"live": True}, id="int-live"),
    pytest.param((1, 100, 20, 60), {"live": True, "table_limit": 2}, id="tied"),
    pytest.param((2, 100, 20, 60), {"live": True, "table_limit": 4}, id="lost-and-limited"),
    pytest.param((0.13, 17.77, 2.33, 8.21), {}, id="odd-cents"),
    pytest.param((0.3, 30, 2, 12), {"live": True}, id="float-live"),
    pytest.param((0.5, 20, 3, 10), {"live": True, "table_limit": 1}, id="float-limited"),
]


@pytest.mark.parametrize("args, kwargs", TINY)
def test_every_path_enumerated(args, kwargs):
    leaves = every_path(*args, **kwargs)
    finals, lengths = {}, {}
    for (balance, spins), p in leaves.items():
        finals[balance] = finals.get(balance, 0) + p
        lengths[spins] = lengths.get(spins, 0) + p
    assert sum(finals.values()) == 1
    d = Quadshift_odds.exact_distribution(*args, **kwargs, tail=FINE_TAIL)
    assert list(d.final_balances) == sorted(finals)
    for balance, p in finals.items():
        assert d.final_balances[balance] == pytest.approx(float(p), rel=1e-12), balance
    survival = [float(sum(p for n, p in lengths.items() if n > k)) for k in range(max(lengths) + 1)]
    got = d.spins_survival
    assert len(got) <= len(survival) and got[-1] < FINE_TAIL <= got[-2]
    assert got == pytest.approx(survival[: len(got)], rel=1e-12, abs=1e-300)


# --- sessions actually played ----------------------------------------------------

def simulated_sessions(qs, args, sessions, seed):
    """Plays sessions with Quadshift_Simulator, its spins from a generator of
    the test's own; returns (final balance, spins) per session. The simulator
    gives only its verdict: the spins are its randint calls, and the final
    balance is its win/loss sequence (what winning_results said of each
    spin) replayed by the ladder model, whose verdict must be the same."""
    rng = random.Random(seed)
    last, wins = [None], []

    def randint(a, b):
        last[0] = rng.randint(a, b)
        return last[0]

    real = qs.winning_results

    def winning_results(squares, level):
        won = real(squares, level)
        wins.append(last[0] in won)
        return won

    qs.random = types.SimpleNamespace(randint=randint, choice=rng.choice, sample=rng.sample)
    qs.winning_results = winning_results
    played = []
    for _ in range(sessions):
        wins.clear()
        verdict = qs.Quadshift_Simulator(*args)
        replayed, balance = replay_session(*args, wins)
        assert replayed == verdict
        played.append((balance, len(wins)))
    return played


def balance_bins(finals, count=6):
    """The final balances cut into about `count` runs of similar chance:
    (highest balance of the run, exact chance of the run)."""
    bins, run, total = [], 0.0, 0.0
    for balance, p in finals.items():
        run += p
        total += p
        if total >= (len(bins) + 1) / count or balance == max(finals):
            bins.append((balance, run))
            run = 0.0
    return bins


def agreement(d, played, quantiles=(0.5, 0.9, 0.99)):
    """Rows of (figure, exact, observed, standard error) comparing the
    distribution with sessions played: each bin of final balances, and the
    chance of lasting at most n spins on both sides of each quantile n."""
    sessions = len(played)
    balances = sorted(b for b, _ in played)
    spins = sorted(n for _, n in played)
    rows = []

    def row(name, p, hits):
        rows.append((name, p, hits / sessions, math.sqrt(p * (1 - p) / sessions)))

    low = -math.inf
    for high, p in balance_bins(d.final_balances):
        row(f"balance in ({low:g}, {high:g}]", p, sum(low < b <= high for b in balances))
        low = high
    survival = d.spins_survival
    for q in quantiles:
        n = d.spins_quantile(q)
        for k in sorted({max(n - 1, 0), n}):
            row(f"{q:.0%} quantile: spins <= {k}", 1 - survival[k], sum(s <= k for s in spins))
    return rows


def assert_agrees(rows):
    for name, exact, observed, se in rows:
        assert abs(observed - exact) <= 4 * se + 1e-12, f"{name}: exact {exact:.5f}, played {observed:.5f}, se {se:.5f}"


# Simulator sets: ints, floats and mixes, short and long sessions, odd cents.
PLAYED_SIM = [
    (1, 100, 10, 50),
    (0.5, 100, 10.5, 50),
    (0.25, 50, 10, 30),
    (0.13, 17.77, 2.33, 8.21),
    (2, 100, 20, 60),
    (0.2, 20, 1.4, 10),
    (1, 100, 5, 186),
    (0.75, 60, 6, 30),
    (0.05, 5, 1.1, 4.05),
    (3, 100, 21, 243),
]


@pytest.mark.parametrize("args", PLAYED_SIM, ids=repr)
def test_simulated_sessions_agree(qs, args):
    d = Quadshift_odds.exact_distribution(*args)
    assert_agrees(agreement(d, simulated_sessions(qs, args, 3000, hash(args) & 0xFFFFFFFF)))


def test_the_check_tells_the_rules_apart(qs):
    # Live play rounds this set's recovery stake of 0.15 to 0.1: its
    # distribution is not that of the simulator's sessions, and the check says so.
    args = (0.05, 10, 1, 6)
    played = simulated_sessions(qs, args, 1500, 7)
    assert_agrees(agreement(Quadshift_odds.exact_distribution(*args), played))
    with pytest.raises(AssertionError, match="exact"):
        assert_agrees(agreement(Quadshift_odds.exact_distribution(*args, live=True), played))


# --- interruptible in every phase --------------------------------------------------

SANITIZED = bool(os.environ.get("QUADSHIFT_SANITIZED"))
# A large live chain: each phase of the calculation takes tens of milliseconds
# or more (about a second in all).
LARGE = (0.13, 700, 150, 600)


def test_every_phase_polls():
    st = pytest.importorskip("_quadshift_selftest")
    gaps = st.poll_gaps(*map(float, LARGE), True, 1e-6)
    longest = 0.6 if SANITIZED else 0.25  # each phase polls every few milliseconds of its work
    for phase in ("build", "order", "eliminate", "final balances", "length"):
        polls, gap = gaps[phase]
        assert polls >= 2 and gap < longest, (phase, gaps)
    assert gaps["back-substitute"][1] < longest and gaps["end"][1] < longest, gaps


def test_a_signal_stops_every_phase_promptly():
    # Signals at spread fractions of the whole call land in its successive
    # phases; each stops it within a few polls, and a thread counting
    # meanwhile is never held up for long, not even while the partly built
    # chain is freed.
    proc = run_python(textwrap.dedent(f"""
        import signal, threading, time
        import Quadshift_odds

        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop

        def call():
            Quadshift_odds.exact_distribution(*{LARGE!r}, live=True, tail=1e-6)

        signal.signal(signal.SIGALRM, stop)
        whole = []
        for _ in range(2):  # the first call also faults its memory in
            start = time.perf_counter()
            call()
            whole.append(time.perf_counter() - start)
        whole = min(whole)
        for fraction in (0.05, 0.25, 0.45, 0.65, 0.85):
            # A call that ends before its signal ran faster than the ones
            # timed (a busy machine's pace changes): time it, try again.
            for _ in range(4):
                done, last, stall = threading.Event(), [time.perf_counter()], [0.0]

                def watch():
                    while not done.is_set():
                        now = time.perf_counter()
                        stall[0] = max(stall[0], now - last[0])
                        last[0] = now
                        time.sleep(0.001)

                watcher = threading.Thread(target=watch)
                watcher.start()
                signal.setitimer(signal.ITIMER_REAL, fraction * whole)
                start, took = time.perf_counter(), None
                try:
                    call()
                    took = time.perf_counter() - start
                    signal.setitimer(signal.ITIMER_REAL, 0)
                except Stop:
                    if took is None:
                        print("stopped", time.perf_counter() - start - fraction * whole, stall[0])
                done.set()
                watcher.join()
                if took is None:
                    break
                whole = min(whole, took)
            else:
                print("finished", 0, 0)
    """), timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = [line.split() for line in proc.stdout.splitlines()]
    assert sum(word == "stopped" for word, _, _ in lines) >= 4, proc.stdout
    # Generous for a loaded machine: a phase that never polls, or a chain
    # freed under the lock, costs a large part of the call.
    late_limit, stall_limit = (1.5, 0.9) if SANITIZED else (0.5, 0.3)
    for word, late, stall in lines:
        assert word == "finished" or (float(late) < late_limit and float(stall) < stall_limit), proc.stdout


@pytest.mark.parametrize("phase", ["build", "order", "eliminate", "back-substitute", "final balances", "length"])
def test_a_stopped_calculation_returns_at_once(phase):
    # Stopped as a raising signal handler stops it, the calculation hands its
    # large arrays to another thread to release: releasing them here would
    # take several milliseconds on this chain and far more on larger ones.
    st = pytest.importorskip("_quadshift_selftest")
    limit = 0.02 if SANITIZED else 0.003
    returns = []
    for _ in range(5):  # more tries for a loaded machine; releasing here is slow every time
        gaps = st.poll_gaps(*map(float, LARGE), True, 1e-6, phase)
        assert "end" not in gaps and gaps[phase][0] == 2, gaps
        returns.append(gaps["return"][1])
        if returns[-1] < limit:
            break
    assert min(returns) < limit, returns


def test_the_releasing_thread_takes_no_signal():
    # A signal the process is sent must reach the interpreter's own thread,
    # not the one that releases a stopped calculation's arrays.
    proc = run_python(textwrap.dedent(f"""
        import os, signal
        import _quadshift_selftest as st

        st.poll_gaps(*map(float, {LARGE!r}), True, 1e-6, "length")
        main = str(os.getpid())
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{{task}}/status") as f:
                blocked = int(next(l for l in f if l.startswith("SigBlk:")).split()[1], 16)
            print(task == main, all(blocked >> (s - 1) & 1 for s in (signal.SIGINT, signal.SIGTERM, signal.SIGALRM)))
    """))
    assert proc.returncode == 0, proc.stderr
    threads = [line.split() for line in proc.stdout.splitlines()]
    assert ["True", "False"] in threads and ["False", "True"] in threads, proc.stdout
    assert all(blocked == "True" for main, blocked in threads if main == "False"), proc.stdout


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine keeps released memory resident")
def test_a_forked_child_releases_what_its_stopped_calculations_give_back():
    # The releasing thread is not copied by a fork: the child needs one of its
    # own, or the arrays of every calculation stopped there stay resident.
    proc = run_python(textwrap.dedent(f"""
        import os, time
        import _quadshift_selftest as st

        def stopped():
            st.poll_gaps(*map(float, {LARGE!r}), True, 1e-6, "length")

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        stopped()  # the parent's releasing thread is running
        pid = os.fork()
        if pid == 0:
            stopped()
            before = resident()
            for _ in range(6):
                stopped()
            for _ in range(100):  # the release runs beside this thread
                if resident() - before < 2**24:
                    break
                time.sleep(0.05)
            print(resident() - before, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
    """), timeout=300)
    assert proc.returncode == 0, proc.stderr
    # Each stopped calculation gives back some 48 MiB.
    assert int(proc.stdout) < 2**24, proc.stdout


def test_a_session_that_lasts_too_long_is_refused():
    # Stakes of a cent or none at all: the survival falls below 1e-15 only
    # after some 48000 spins.
    with pytest.raises(ValueError, match="^a session can last more than 1000 spins with a chance above tail; "
                                         "raise max_spins or tail$"):
        Quadshift_odds.exact_distribution(0.000105, 1, 0.01, 0.3, tail=1e-15, max_spins=1000)
    d = Quadshift_odds.exact_distribution(0.000105, 1, 0.01, 0.3, tail=1e-15, max_spins=10**5)
    assert 1000 < len(d.spins_survival) <= 10**5 + 1


def test_a_dead_base_unit_that_spins_is_refused():
    with pytest.raises(ValueError, match=r"^base unit 0\.0001 is too small: every stake rounds to 0$"):
        Quadshift_odds.exact_distribution(0.0001, 100, 10, 50)


def live_sessions(qs, args, limit, sessions, seed):
    """Plays live sessions with Quadshift_Strategy on the paced table; returns
    (final balance as saved, spins) per session."""
    closes = play(qs, paced_table(seed, limit), args, sessions, seed)
    assert not any(close.unread for close in closes), "a session closed with its stake unread"
    return [(close.balance, close.spins) for close in closes]


# Live sets, most with a table limit that binds: ints, floats and mixes.
PLAYED_LIVE = [
    ((1, 100, 10, 50), 2.5),
    ((1, 100, 20, 60), 2),
    ((0.1, 50, 5, 40), 0.3),
    ((0.05, 20, 2.5, 10), 0.3),
    ((0.25, 50, 10, 30), 1.3),
    ((0.13, 17.77, 2.33, 8.21), 0.5),
    ((0.2, 20, 1.4, 10), 0.4),
    ((2, 100, 20, 60), 4),
    ((0.75, 60, 6, 30), 2.9),
    ((0.5, 100, 10, 50), None),
    ((0.125, 20, 2, 12), None),
]


@pytest.mark.parametrize("args, limit", PLAYED_LIVE, ids=repr)
def test_live_sessions_agree(qs, args, limit):
    d = Quadshift_odds.exact_distribution(*args, live=True, table_limit=limit)
    assert_agrees(agreement(d, live_sessions(qs, args, limit, 3000, seed_of(args, limit))))


def test_played_sets_cover_the_kinds():
    assert len(PLAYED_SIM) + len(PLAYED_LIVE) >= 20
    limited = [(args, limit) for args, limit in PLAYED_LIVE if limit is not None]
    assert len(limited) >= 5
    for args, limit in limited:
        assert Quadshift_odds.exact_odds(*args, live=True, table_limit=limit).outcomes["Table Limit"] > 0.01


# Chains long enough for most nodes to move as their neighbours do: by
# places (live), or by every fifth (the simulator's whole units).
STEPPED = [
    pytest.param((0.05, 100, 10, 50), {}, id="runs-by-five"),
    pytest.param((0.05, 100, 10, 50), {"live": True}, id="runs-live"),
    pytest.param((0.02, 100, 10, 50), {"live": True, "table_limit": 1.5}, id="runs-limited"),
]


@pytest.mark.parametrize("args, kwargs", [s for s in SETS if s.values[0][2] > 0 and s.values[0][3] > 2] + STEPPED)
def test_every_way_of_stepping_agrees(args, kwargs):
    # Through the dense ring by runs of nodes that move alike or node by
    # node, or through lists of arrivals: the same sums in other orders.
    st = pytest.importorskip("_quadshift_selftest")
    args = (*map(float, args), kwargs.get("live", False), float(kwargs.get("table_limit", math.inf)), 1e-12)
    runs, nodes, sparse = (st.survival(*args, ring) for ring in ("runs", "nodes", "sparse"))
    assert len(runs) == len(nodes) == len(sparse)
    assert runs == pytest.approx(sparse, rel=1e-12, abs=1e-300)
    assert nodes == pytest.approx(sparse, rel=1e-12, abs=1e-300)
    chosen = Quadshift_odds.exact_distribution(*args[:4], live=args[4], tail=1e-12,
                                               **({} if math.isinf(args[5]) else {"table_limit": args[5]}))
    assert chosen.spins_survival in (runs, nodes)


@pytest.mark.parametrize("args, kwargs", STEPPED)
def test_long_chains_step_by_runs(args, kwargs):
    st = pytest.importorskip("_quadshift_selftest")
    ring = (*map(float, args), kwargs.get("live", False), float(kwargs.get("table_limit", math.inf)), 1e-9)
    runs, nodes = st.survival(*ring, "runs"), st.survival(*ring, "nodes")
    assert runs != nodes  # the sums differ in their last bits: the test can tell which ran
    assert Quadshift_odds.exact_distribution(*args, **kwargs).spins_survival == runs


@pytest.mark.parametrize("args, kwargs", STEPPED)
def test_the_plain_and_wide_builds_step_alike(args, kwargs):
    # The runs' kernel is built plain and for wider instructions, chosen by
    # the processor: both must give the very same bits, or results would
    # depend on the machine.
    st = pytest.importorskip("_quadshift_selftest")
    ring = (*map(float, args), kwargs.get("live", False), float(kwargs.get("table_limit", math.inf)), 1e-9)
    assert st.survival(*ring, "runs-plain") == st.survival(*ring, "runs")


def stepped_by_hand(start, hops, groups, spins):
    """The mass in flight after each spin, pushed node by node through a
    dict of arrivals: each node's hops carry its mass on, its groups say how
    much of it is in flight for how long."""
    arrivals, in_flight, alive = {0: {start: 1.0}}, {0: 1.0}, []
    for t in range(spins):
        in_flight.pop(t, None)
        for node, mass in sorted(arrivals.pop(t, {}).items()):
            for delay, p in groups[node]:
                in_flight[t + delay] = in_flight.get(t + delay, 0.0) + mass * p
            for to, delay, p in hops[node]:
                at = arrivals.setdefault(t + delay, {})
                at[to] = at.get(to, 0.0) + mass * p
        alive.append(sum(in_flight.values()))
    return alive


def chain_of(nodes, moves, ends, odd=None):
    """A chain where node i moves by `moves` (offset, delay, prob) while the
    target is a node and ends by `ends` (delay, prob); `odd` maps a node to
    other ends of its own. Groups add up each node's mass per delay."""
    hops, groups = [], []
    for i in range(nodes):
        mine = [(i + o, d, p) for o, d, p in moves if 0 <= i + o < nodes]
        lost = [(d, p) for o, d, p in moves if not 0 <= i + o < nodes]
        per = {}
        for d, p in [(d, p) for _, d, p in mine] + lost + list((odd or {}).get(i, ends)):
            per[d] = per.get(d, 0.0) + p
        hops.append(sorted(mine, key=lambda h: (h[1], h[0])))
        groups.append(sorted(per.items()))
    return hops, groups


HAND_CHAINS = [
    # Node 6 moves as its neighbours do but ends later: its own run.
    pytest.param(0, *chain_of(12, [(1, 1, 0.5)], [(2, 0.5)], {6: [(3, 0.5)]}), id="ends-differ"),
    pytest.param(0, *chain_of(13, [(5, 1, 0.3), (-5, 2, 0.2)], [(1, 0.5)]), id="ragged-by-five"),
    pytest.param(0, *chain_of(8, [(0, 2, 0.4), (1, 1, 0.3)], [(3, 0.3)]), id="hop-to-itself"),
    pytest.param(2, *chain_of(6, [(1, 1, 0.5), (-1, 1, 0.25)], [(1, 0.25)]), id="two-slots"),
    pytest.param(0, [[]], [[(1, 1.0)]], id="one-node"),
    pytest.param(1, [[(0, 1, 0.5)], [(1, 2, 0.5)]], [[(1, 1.0)], [(2, 1.0)]], id="two-nodes"),
    pytest.param(130, *chain_of(200, [(1, 1, 0.45), (-2, 3, 0.45)], [(2, 0.1)]), id="long-run-from-the-middle"),
    pytest.param(0, *chain_of(40, [(1, 1, 0.5), (3, 20, 0.25)], [(20, 0.25)]), id="24-slots"),
    pytest.param(0, *chain_of(40, [(1, 1, 0.5), (3, 30, 0.25)], [(30, 0.25)]), id="32-slots"),
    pytest.param(0, *chain_of(40, [(1, 1, 0.5), (3, 39, 0.25)], [(39, 0.25)]), id="past-the-lanes"),
] + [
    # The longest delay at either side of each width of the per-node rows.
    pytest.param(0, *chain_of(40, [(1, 1, 0.5), (3, d, 0.25)], [(d, 0.25)]), id=f"longest-{d}")
    for d in (4, 5, 8, 9, 12, 13, 16, 17, 24, 25, 32, 33)
]


@pytest.mark.parametrize("start, hops, groups", HAND_CHAINS)
def test_hand_built_chains_step_as_pushed_by_hand(start, hops, groups):
    st = pytest.importorskip("_quadshift_selftest")
    want = stepped_by_hand(start, hops, groups, 60)
    runs = st.step_chain(start, hops, groups, 60, "runs")
    assert runs == pytest.approx(want, rel=1e-12, abs=1e-300)
    assert st.step_chain(start, hops, groups, 60, "nodes") == pytest.approx(want, rel=1e-12, abs=1e-300)
    assert st.step_chain(start, hops, groups, 60, "runs-plain") == runs


def blocks_of(lengths):
    """Blocks of nodes that move alike, each block with chances of its own,
    and two last nodes whose hops leave the chain: a run each, so
    len(lengths) + 2 runs of sum(lengths) + 2 nodes."""
    nodes = sum(lengths) + 2
    hops, groups = [], []
    for b, length in enumerate(lengths + [1, 1]):
        on, far = 0.3 - 0.01 * b, 0.3 + 0.01 * b
        for _ in range(length):
            i = len(hops)
            hops.append([(i + o, 1, p) for o, p in ((1, on), (2, far)) if i + o < nodes])
            groups.append([(1, on + far), (2, 1 - on - far)])
    return hops, groups


@pytest.mark.parametrize("lengths, by_runs", [
    pytest.param([5] * 6 + [4] * 2, True, id="ten-runs-of-forty"),  # four nodes a run: they pay
    pytest.param([5] * 5 + [4] * 3, False, id="ten-runs-of-39"),  # just short of it
])
def test_runs_are_chosen_exactly_where_they_pay(lengths, by_runs):
    st = pytest.importorskip("_quadshift_selftest")
    hops, groups = blocks_of(lengths)
    runs, nodes = (st.step_chain(0, hops, groups, 60, how) for how in ("runs", "nodes"))
    assert runs != nodes  # the two orders of sums differ, so the test tells which ran
    assert st.step_chain(0, hops, groups, 60, "chosen") == (runs if by_runs else nodes)


def test_a_ring_must_be_named():
    st = pytest.importorskip("_quadshift_selftest")
    with pytest.raises(ValueError, match="ring must be"):
        st.survival(0.1, 100.0, 10.0, 50.0, False, math.inf, 1e-9, "dense")


