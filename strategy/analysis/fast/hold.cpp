// The hold of the generator's state and the session driver (see hold.hpp).
#include "strategy/analysis/fast/hold.hpp"

#include <cassert>
#include <cstring>
#include <optional>

#include "strategy/analysis/fast/guards.hpp"
#include "strategy/analysis/fast/session.hpp"
#include "strategy/constants.hpp"
#include "strategy/definition.hpp"

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace fast {

// Spins between two checks for signals, about a millisecond: a check writes
// the state back, checks the guards and takes the state again (a few
// microseconds through the generator's layout), so this keeps it well
// under 0.5% of a long estimate.
constexpr uint64_t kSpinsPerCheck = uint64_t{1} << 18;

// The shared generator's state, held natively between an acquire and the
// matching release. The destructor writes back on error paths, keeping the
// pending exception.
class Hold {
 public:
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // Checks the guards and, when they hold, takes the state of the generator
  // they resolve to. Nothing may be held already.
  Path acquire(bool with_simulator);
  // Writes the state back if held: the proof that nothing is held, or none
  // with the error set. When the state cannot even be built (memory), it
  // stays held, for a retry.
  std::optional<Released> release();
  bool held() const { return static_cast<bool>(instance_); }
  Mt19937& mt() { return mt_; }

 private:
  pyref::Ref instance_;
  pyref::Ref setstate_;
  Mt19937 mt_;
};

namespace {

using consts::constants;

bool read_state(PyObject* instance, Mt19937& mt) {
  Ref st = steal(PyObject_CallOneArg(getstate_method(), instance));
  if (!st) return false;
  if (!PyTuple_Check(st.get()) || PyTuple_GET_SIZE(st.get()) != Mt19937::kWords + 1) {
    PyErr_SetString(PyExc_SystemError, "unexpected generator state");
    return false;
  }
  for (int i = 0; i < Mt19937::kWords; ++i) {
    const unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(st.get(), i));
    if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    mt.state[i] = static_cast<uint32_t>(w);
  }
  const long index = PyLong_AsLong(PyTuple_GET_ITEM(st.get(), Mt19937::kWords));
  if (index == -1 && PyErr_Occurred()) return false;
  mt.index = static_cast<int>(index);
  return true;
}

PyObject* state_tuple(const Mt19937& mt) {
  Ref st = steal(PyTuple_New(Mt19937::kWords + 1));
  if (!st) return nullptr;
  for (int i = 0; i < Mt19937::kWords; ++i) {
    PyObject* w = PyLong_FromUnsignedLong(mt.state[i]);
    if (!w) return nullptr;
    PyTuple_SET_ITEM(st.get(), i, w);
  }
  PyObject* index = PyLong_FromLong(mt.index);
  if (!index) return nullptr;
  PyTuple_SET_ITEM(st.get(), Mt19937::kWords, index);
  return st.release();
}

}  // namespace

Hold::~Hold() {
  if (!instance_) return;
  PyObject* exc = PyErr_GetRaisedException();
  if (!release()) PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(exc);
}

Path Hold::acquire(bool with_simulator) {
  assert(!instance_);
  PyObject* found = nullptr;
  const Path path = check(with_simulator, &found);
  if (path != Path::native) return path;
  // Own both first: reading the state runs no interpreter code, but the
  // references must not depend on the namespace entry staying put.
  Ref instance = borrow(found);
  Ref setstate = borrow(setstate_method());
  if (const cpython::RandomObject* r = state_layout(found)) {
    std::memcpy(mt_.state, r->state, sizeof mt_.state);
    mt_.index = r->index;
  } else if (!read_state(found, mt_)) {
    return Path::error;
  }
  mt_.loaded();
  instance_ = std::move(instance);
  setstate_ = std::move(setstate);
  return Path::native;
}

std::optional<Released> Hold::release() {
  if (!instance_) return Released();
  if (cpython::RandomObject* r = state_layout(instance_.get())) {
    // What the C setstate does with the tuple, without the tuple.
    std::memcpy(r->state, mt_.state, sizeof r->state);
    r->index = mt_.index;
  } else {
    // The state goes first: if it cannot be built, the native copy stays
    // for a later attempt (the destructor's, at the latest).
    Ref st = steal(state_tuple(mt_));
    if (!st) return std::nullopt;
    PyObject* args[] = {instance_.get(), st.get()};
    Ref res = steal(PyObject_Vectorcall(setstate_.get(), args, 2, nullptr));
    if (!res) {
      instance_.reset();
      setstate_.reset();
      return std::nullopt;
    }
  }
  // Dropping the references can run code: only once nothing is held.
  Ref instance = std::move(instance_);
  Ref setstate = std::move(setstate_);
  return Released();
}

namespace {

// An argument as a machine number, if it is an exact int, bool or float;
// ints are taken only where they convert exactly.
bool as_number(PyObject* o, Number& out) {
  if (PyFloat_CheckExact(o)) {
    out = {PyFloat_AS_DOUBLE(o), false};
    return true;
  }
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    if (v > (1LL << 52) || v < -(1LL << 52)) return false;
    out = {static_cast<double>(v), true};
    return true;
  }
  return false;
}

bool plan_from(PyObject* const* session, Plan& p) {
  Number v[4];
  for (int k = 0; k < 4; ++k)
    if (!as_number(session[k], v[k])) return false;
  return make_plan(v[0], v[1], v[2], v[3], p);
}

PyObject* number_object(Money x) {
  return x.is_int ? PyLong_FromLongLong(static_cast<long long>(x.value)) : PyFloat_FromDouble(x.value);
}

PyObject* int_list(const int (&items)[6]) {
  Ref list = steal(PyList_New(6));
  if (!list) return nullptr;
  for (int k = 0; k < 6; ++k) {
    PyObject* item = PyLong_FromLong(items[k]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), k, item);
  }
  return list.release();
}

bool set_from(Ref& slot, PyObject* value) {
  if (!value) return false;
  slot = steal(value);
  return true;
}

PyObject* verdict_object(Verdict v) {
  if (v == Verdict::yes) return Py_NewRef(constants().str_yes);
  if (v == Verdict::no) return Py_NewRef(constants().str_no);
  Py_RETURN_NONE;
}

// What one session needs besides the hold: its plan and arguments, whether
// it is a pass of an estimate, the generic remainder, and the spins left
// until the next signal check (shared by the sessions of an estimate).
struct Run {
  const Plan& plan;
  PyObject* const* session;
  bool with_simulator;
  const Remainder& generic;
  uint64_t budget = kSpinsPerCheck;
};

// How a session ended: natively with its verdict, or handed over to the
// generic path with its answer (and whether the guards still held then).
struct Ended {
  Path path;  // native, generic (handed over) or error
  Verdict verdict = Verdict::none;
  Ref answer;
  bool guards_hold = true;
};

// Finishes a session on interpreter objects from the state reached natively,
// at the loop test, exactly as the generic simulator goes on from there.
PyObject* finish_generic(const Released& released, const Run& run, const Session& s) {
  PyObject* const* session = run.session;
  betting::Ladder lad;
  if (!pyref::attempt([&] { lad.start(session[0], session[1], session[2], session[3]); })) return nullptr;
  lad.level = s.level;
  lad.sublevel = s.sublevel;
  if (!set_from(lad.checkpoint_balance, number_object(s.checkpoint_balance)) ||
      !set_from(lad.balance, number_object(s.balance)) || !set_from(lad.bet_amount, number_object(s.bet_amount)))
    return nullptr;
  if (s.has_difference_bet && !set_from(lad.difference_bet, PyFloat_FromDouble(s.difference_bet))) return nullptr;
  if (s.has_draw) {
    int random_elements[6], permuted_squares[6];
    s.squares(random_elements, permuted_squares);
    if (!set_from(lad.random_elements, int_list(random_elements)) ||
        !set_from(lad.permuted_squares, int_list(permuted_squares)))
      return nullptr;
  }
  return run.generic.play_out(released, lad);
}

// Lets pending signals run their handlers (and a scheduled collection its
// finalizers) with nothing held.
bool check_signals(const Released&) { return PyErr_CheckSignals() == 0; }

// Plays passes from passes.played on, natively while the guards hold, with
// the loop built for the refill's processor level; a session that leaves
// the native range, or meets a failed guard at a signal check, is finished
// on through the generic ladder, and the run ends there (the hand-over ran
// interpreter code). A run that ends natively has the verdict of its last
// session.
Ended play_sessions(Hold& hold, Run& run, Passes& passes) {
  Session s(run.plan);
  Ended end{Path::native};
  const PassesLoop loop = passes_loop(hold.mt().kernels());
  for (;;) {
    const Stop stop = loop(hold.mt(), run.plan, s, passes, run.budget);
    if (stop == Stop::done) {
      end.verdict = verdict(run.plan, s);
      return end;
    }
    std::optional<Released> released = hold.release();
    if (!released) return {Path::error};
    if (stop == Stop::paused) {
      run.budget = kSpinsPerCheck;
      if (!check_signals(*released)) return {Path::error};
      const Path again = hold.acquire(run.with_simulator);
      if (again == Path::error) return {Path::error};
      if (again == Path::native) continue;
      end.guards_hold = false;
    }
    // Out of the native range, or a guard failed: the rest goes generic.
    end.path = Path::generic;
    end.answer = steal(finish_generic(*released, run, s));
    if (!end.answer) return {Path::error};
    return end;
  }
}

}  // namespace

int simulator(PyObject* const* session, const Remainder& generic, Ref& out) {
  Plan plan;
  if (!plan_from(session, plan)) return 0;
  Hold hold;
  const Path path = hold.acquire(false);
  if (path != Path::native) return path == Path::error ? -1 : 0;
  Run run{plan, session, false, generic};
  Passes one{0, 1, 0};
  Ended end = play_sessions(hold, run, one);
  if (end.path == Path::error || !hold.release()) return -1;
  if (end.path == Path::native) {
    ++tally().simulator_sessions;
    end.answer = steal(verdict_object(end.verdict));
  }
  out = std::move(end.answer);
  return out ? 1 : -1;
}

bool passes(PyObject* const* session, long total, const Remainder& generic, Ref& count) {
  Passes done{0, total, 0};
  Plan plan;
  Hold hold;
  if (plan_from(session, plan)) {
    Path go = hold.acquire(true);
    if (go == Path::error) return false;
    Run run{plan, session, true, generic};
    while (go == Path::native && done.played < total) {
      const long before = done.played;
      Ended end = play_sessions(hold, run, done);
      if (end.path == Path::error) return false;
      tally().estimate_sessions += static_cast<uint64_t>(done.played - before);
      if (end.path == Path::generic) {
        const int is_yes = PyObject_RichCompareBool(end.answer.get(), constants().str_yes, Py_EQ);
        if (is_yes < 0) return false;
        done.yes += is_yes;
        ++done.played;
        // The hand-over ran interpreter code: look at the guards afresh.
        go = end.guards_hold ? hold.acquire(true) : Path::generic;
        if (go == Path::error) return false;
      }
    }
  }
  std::optional<Released> released = hold.release();
  if (!released) return false;
  count = steal(PyLong_FromLong(done.yes));
  if (!count) return false;
  return done.played == total || generic.passes(*released, done.played, total, count, session);
}

}  // namespace fast
