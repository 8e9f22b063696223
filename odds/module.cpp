// The Quadshift_odds module: exact odds of the simulated session, beside the
// Quadshift module and independent of its namespace.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/pyref.hpp"
#include "common/round.hpp"
#include "common/rules.hpp"
#include "odds/exact.hpp"

using pyref::Ref;
using pyref::steal;

namespace {

// One copy of this lives in each module object, so every interpreter that imports the module has
// types of its own. Both pointers are owned references, filled in by exec_module, reported to the
// collector by traverse_module and dropped by clear_module.
struct State {
  PyObject* odds_type;          // exact_odds' result, a struct sequence type
  PyObject* distribution_type;  // exact_distribution's result
};

// Gives null when the module's state has not been allocated, which is why traverse_module and
// clear_module test the result. The functions called from Python use it untested, since
// exec_module has filled the state by then.
State* get_state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Every int up to this magnitude is a double; from here on the interpreter's
// exact int arithmetic could part from the calculation's.
constexpr long long kIntLimit = 1LL << 53;

// An exact int as a double when its magnitude is at most kIntLimit; beyond
// that, beyond is the sign of the side it lies on and out is not set. False
// only with an error set.
bool int_to_double(PyObject* o, double& out, int& beyond) {
  // On overflow the call returns -1 with overflow set to the sign and no error raised, so -1 alone
  // proves nothing: it may be the value -1, an overflow or a failure, and only PyErr_Occurred
  // marks the failure.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // 2**53 gives beyond 0 and is converted, 2**53 + 1 gives 1, and 2**70, which does not fit a long
  // long, takes its 1 from overflow. Negative values mirror this with -1.
  beyond = overflow != 0 ? overflow : v > kIntLimit ? 1 : v < -kIntLimit ? -1 : 0;
  if (beyond == 0) out = static_cast<double>(v);
  return true;
}

bool to_amount(PyObject* o, const char* name, double& out) {
  // Floats pass without a range check, NaN and the infinities included; odds::validate sees them
  // later, in compute. The check is for the exact type, so a float subclass falls through to the
  // TypeError below.
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    int beyond = 0;
    // out is written only when beyond is 0, so the test that follows must look at beyond before it
    // reads out.
    if (!int_to_double(o, out, beyond)) return false;
    // 2**53 itself is refused too: a stake added to it is no longer exact.
    if (beyond != 0 || std::fabs(out) == static_cast<double>(kIntLimit)) {
      PyErr_Format(PyExc_ValueError, "%s is too large to compute exactly (2**53 or beyond)", name);
      return false;
    }
    return true;
  }
  // bool and other subclasses (numpy's float64 among them) may carry
  // arithmetic of their own.
  PyErr_Format(PyExc_TypeError, "%s must be exactly int or float, not %.200s", name, Py_TYPE(o)->tp_name);
  return false;
}

// Releases the interpreter lock for its lifetime; check_signals takes it
// back for a moment to run the signal handlers, and throws if one raised.
class WithoutGil {
 public:
  // Must be constructed by a thread that holds the interpreter lock. From here to the destructor
  // no Python object may be touched, except inside check_signals.
  WithoutGil() : saved_(PyEval_SaveThread()) {}
  ~WithoutGil() {
    if (saved_) PyEval_RestoreThread(saved_);
  }
  // A copy would hand the same thread state back twice, once from each destructor.
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  // The lock is released again before a handler's error is thrown: the
  // partly built chain is freed on the way out, which for millions of states
  // takes a while that other threads need not wait. The error stays with
  // this thread's state until the lock is taken back.
  void check_signals() {
    // saved_ is stale while the lock is held here and is renewed by the second PyEval_SaveThread,
    // so the destructor has a valid state to restore whether or not this function throws. CPython
    // runs signal handlers in the main thread only; in other threads the check finds nothing to
    // do.
    PyEval_RestoreThread(saved_);
    const bool raised = PyErr_CheckSignals() < 0;
    saved_ = PyEval_SaveThread();
    if (raised) throw pyref::PyErrOccurred{};
  }

 private:
  // The thread state to restore, which also carries a pending error from check_signals across the
  // time without the lock.
  PyThreadState* saved_;
};

// The table's largest stake per square: None for no limit. Any int is taken,
// those beyond every stake the chain can hold as infinities.
bool to_table_limit(PyObject* o, double& out) {
  if (o == Py_None) {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    // Unlike to_amount this accepts 2**53 itself, and larger ints become infinities instead of
    // errors: 10**400 gives beyond 1 and so +infinity, -10**400 gives -infinity.
    int beyond = 0;
    if (!int_to_double(o, out, beyond)) return false;
    if (beyond != 0) out = std::copysign(std::numeric_limits<double>::infinity(), beyond);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "table_limit must be exactly int, float or None, not %.200s", Py_TYPE(o)->tp_name);
  return false;
}

// The order is a contract: make_result fills the items by position, and the ODDS_FIELD entries of
// Distribution read them by the same index. A field added or moved here has to be followed in both
// places and in the count in kOddsDesc.
PyStructSequence_Field kFields[] = {
    {"probability", "probability that the session reaches its goal"},
    {"expected_spins", "expected number of spins of the session"},
    {"expected_final_balance", "expected balance at the end of the session"},
    {"expected_staked", "expected total of the stakes placed"},
    {"states", "number of checkpoint balances the session can start a cycle from"},
    {"paths", "number of cycle paths followed to build the chain"},
    {"outcomes", "probability of each outcome the session close names: Won, Lost, Tied, Table Limit"},
    {nullptr, nullptr},
};

// The session close's names, in the order of odds::Outcome.
constexpr const char* kOutcomeNames[odds::kOutcomes] = {"Won", "Lost", "Tied", "Table Limit"};

// The 7 is the number of fields visible as sequence items, which is the length of kFields without
// its null terminator.
PyStructSequence_Desc kOddsDesc = {
    "Quadshift_odds.Odds",
    "Exact odds of a simulated session.",
    kFields,
    7,
};

// Returns a new reference, or null with an error set. The result is owned by res until the end, so
// an early return frees it together with the items already placed; items not yet set are null,
// which its deallocation accepts.
PyObject* make_result(PyObject* type, const odds::Result& r) {
  Ref res = steal(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
  if (!res) return nullptr;
  const double floats[4] = {r.probability, r.expected_spins, r.expected_final_balance, r.expected_staked};
  for (int i = 0; i < 4; ++i) {
    PyObject* f = PyFloat_FromDouble(floats[i]);
    if (!f) return nullptr;
    // SetItem takes over the reference to f, so f must not be released here as well.
    PyStructSequence_SetItem(res.get(), i, f);
  }
  const std::size_t counts[2] = {r.states, r.paths};
  for (int i = 0; i < 2; ++i) {
    PyObject* n = PyLong_FromSize_t(counts[i]);
    if (!n) return nullptr;
    PyStructSequence_SetItem(res.get(), 4 + i, n);
  }
  Ref outcomes = steal(PyDict_New());
  if (!outcomes) return nullptr;
  for (std::size_t k = 0; k < odds::kOutcomes; ++k) {
    Ref p = steal(PyFloat_FromDouble(r.outcome[k]));
    // Unlike the struct sequence, a dict takes a reference of its own, so p keeps and drops its
    // own. Inserting in the order of odds::Outcome also fixes the order in which the dict is
    // iterated.
    if (!p || PyDict_SetItemString(outcomes.get(), kOutcomeNames[k], p.get()) < 0) return nullptr;
  }
  PyStructSequence_SetItem(res.get(), 6, outcomes.release());
  return res.release();
}

// A bound: any int of at least 1; one beyond every size is no bound at all.
bool to_bound(PyObject* o, const char* name, std::size_t& out) {
  if (!o) return true;  // not given: the default stands
  // Looser than the amounts: anything with __index__ will do, such as a bool or a numpy integer,
  // because only its integer value is used.
  if (!PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  // With no exception type given, the value is clamped to the range of Py_ssize_t: 10**30 becomes
  // the largest size and passes, -10**30 the smallest and is refused below. A true -1 is told from
  // a failed __index__ by PyErr_Occurred.
  const Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);  // clamped, never OverflowError
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 1) {
    PyErr_Format(PyExc_ValueError, "%s must be at least 1", name);
    return false;
  }
  out = static_cast<std::size_t>(v);
  return true;
}

// The arguments exact_odds and exact_distribution share, parsed.
bool to_params(PyObject* const amounts[4], int live, PyObject* table_limit, PyObject* max_states,
               PyObject* max_recovery, odds::Params& p) {
  // names, slots and the caller's amounts array run in parallel, so all three must keep this
  // order. The amounts are borrowed references and are not needed once this function returns, as p
  // receives plain doubles.
  static const char* const names[4] = {"base_unit", "initial_balance", "goal", "max_loss"};
  double* slots[4] = {&p.base_unit, &p.initial_balance, &p.goal, &p.max_loss};
  for (int i = 0; i < 4; ++i)
    if (!to_amount(amounts[i], names[i], *slots[i])) return false;
  // A bound that was not given arrives as null and leaves the default member value of Params in
  // place. table_limit is different: its callers start it at None, so it is never null.
  if (!to_bound(max_states, "max_states", p.max_states) || !to_bound(max_recovery, "max_recovery", p.max_recovery))
    return false;
  p.live = live != 0;
  if (!to_table_limit(table_limit, p.table_limit)) return false;
  // Any limit other than None is refused without live=True, even one no stake could reach, so that
  // a limit is not silently ignored.
  if (table_limit != Py_None && !p.live) {
    PyErr_SetString(PyExc_ValueError, "table_limit applies to live play only (live=True)");
    return false;
  }
  return true;
}

// Runs calc(p) on validated parameters without the interpreter lock: it
// touches no interpreter object, so other threads run meanwhile, and signals
// are checked between pieces of work. A refusal becomes ValueError (false).
template <class Calc, class Out>
bool compute(odds::Params& p, Calc calc, Out& out) {
  try {
    // Has to come before the lock is released, because validate needs the interpreter to write its
    // messages.
    odds::validate(p);
    // Declared inside the try block so that unwinding destroys it before a handler runs: both
    // catch clauses below, and any other exception on its way to the caller's pyref::guarded, find
    // the lock held again.
    WithoutGil unlocked;
    auto last = std::chrono::steady_clock::now();
    // The callback refers to two locals of this block, so it may be called only while calc runs,
    // although p outlives it. The phase it is told is ignored.
    p.poll = [&unlocked, &last](odds::Phase) {
      const auto now = std::chrono::steady_clock::now();
      // Taking the lock back may mean waiting for another thread, so it is done at most once in 20
      // milliseconds however often the calculation polls. A signal can therefore wait that long,
      // plus the time to the next poll.
      if (now - last < std::chrono::milliseconds(20)) return;
      last = now;
      unlocked.check_signals();
    };
    // out is assigned only when calc returns normally; after a false result the caller must not
    // read it.
    out = calc(p);
    return true;
  } catch (const pyref::PyErrOccurred&) {
    return false;  // a signal handler raised; the lock is back with its error
  } catch (const odds::Refused& e) {
    PyErr_SetString(PyExc_ValueError, e.message.c_str());
    return false;
  }
}

PyObject* exact_odds(PyObject* module, PyObject* args, PyObject* kwargs) {
  return pyref::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"base_unit", "initial_balance", "goal", "max_loss", "live",
                                     "table_limit", "max_states", "max_recovery", nullptr};
    PyObject* amounts[4];
    int live = 0;
    PyObject* table_limit = Py_None;
    PyObject *max_states = nullptr, *max_recovery = nullptr;
    // Four required arguments, by position or by name; those after $ by name only. The p code
    // writes a truth value into an int, so live must stay an int and not become a bool. The O
    // codes give borrowed references, kept alive by args and kwargs during the call, and leave the
    // variables of omitted arguments untouched.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$pOOO:exact_odds", const_cast<char**>(keywords),
                                     &amounts[0], &amounts[1], &amounts[2], &amounts[3], &live, &table_limit,
                                     &max_states, &max_recovery))
      return nullptr;
    // The braces zero the four amounts, which have no defaults, and keep the default values of the
    // other members.
    odds::Params p{};
    if (!to_params(amounts, live, table_limit, max_states, max_recovery, p)) return nullptr;
    odds::Result r;
    if (!compute(p, [](const odds::Params& q) { return odds::exact_odds(q); }, r)) return nullptr;
    return make_result(get_state(module)->odds_type, r);
  });
}

// --- exact_distribution's result ----------------------------------------------

struct DistributionObject {
  // The three object pointers below are owned references. make_distribution sets them once, and
  // only distribution_clear drops them, so a new object field needs a line in both and in
  // distribution_traverse.
  PyObject_HEAD
  PyObject* odds;            // the Odds exact_odds gives for the same arguments
  PyObject* final_balances;  // dict: final balance -> probability, ascending
  PyObject* spins_survival;  // tuple: P(length > n) for n = 0, 1, ...
  // Not visible from Python; loss_probability measures losses from it.
  double start;              // the start balance as the session rounds it
};

DistributionObject* as_distribution(PyObject* self) { return reinterpret_cast<DistributionObject*>(self); }

int distribution_traverse(PyObject* self, visitproc visit, void* arg) {
  DistributionObject* d = as_distribution(self);
  // An instance of a heap type owns a reference to its type, and the collector must see it to be
  // able to free a cycle that runs through the type.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(d->odds);
  Py_VISIT(d->final_balances);
  Py_VISIT(d->spins_survival);
  return 0;
}

// Serves both the collector and distribution_dealloc. Py_CLEAR sets each pointer to null before
// dropping the reference and skips null ones, so a second call does nothing.
int distribution_clear(PyObject* self) {
  DistributionObject* d = as_distribution(self);
  Py_CLEAR(d->odds);
  Py_CLEAR(d->final_balances);
  Py_CLEAR(d->spins_survival);
  return 0;
}

void distribution_dealloc(PyObject* self) {
  // The type is read first and released last: tp_free is looked up on it, and the instance's
  // reference may be the last one that keeps it alive. Untracking comes before the fields are
  // cleared, so that a collection set off by their release does not visit a half-dismantled
  // object.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  distribution_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The Odds fields, read through to the Odds held.
PyObject* odds_field(PyObject* self, void* index) {
  PyObject* odds = as_distribution(self)->odds;
  // GetItem lends its reference, while a getter must return a new one. The closure pointer is not
  // an address but the field's index, put there by ODDS_FIELD.
  return Py_NewRef(PyStructSequence_GetItem(odds, static_cast<Py_ssize_t>(reinterpret_cast<std::intptr_t>(index))));
}

// i is the position in kFields. It travels as a pointer-sized integer in the closure slot, so that
// one getter serves every field.
#define ODDS_FIELD(name, i) {name, odds_field, nullptr, nullptr, reinterpret_cast<void*>(std::intptr_t{i})}
PyGetSetDef kDistributionGetset[] = {
    ODDS_FIELD("probability", 0),
    ODDS_FIELD("expected_spins", 1),
    ODDS_FIELD("expected_final_balance", 2),
    ODDS_FIELD("expected_staked", 3),
    ODDS_FIELD("states", 4),
    ODDS_FIELD("paths", 5),
    ODDS_FIELD("outcomes", 6),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef ODDS_FIELD

// Read-only covers the attribute, not the object behind it: a caller can still change the
// final_balances dict in place, and loss_probability therefore checks what it finds there. The
// tuple cannot be changed that way.
PyMemberDef kDistributionMembers[] = {
    {"odds", Py_T_OBJECT_EX, offsetof(DistributionObject, odds), Py_READONLY,
     "the Odds exact_odds gives for the same arguments"},
    {"final_balances", Py_T_OBJECT_EX, offsetof(DistributionObject, final_balances), Py_READONLY,
     "dict from each final balance a session can end with to its probability"},
    {"spins_survival", Py_T_OBJECT_EX, offsetof(DistributionObject, spins_survival), Py_READONLY,
     "item n: the probability that a session plays more than n spins"},
    {nullptr, 0, 0, 0, nullptr},
};

// An int or a float, as a double; anything else is a TypeError.
bool to_number(PyObject* o, const char* name, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  // Looser than to_amount: an int above 2**53 is rounded to the nearest double, and only one
  // beyond the range of a double fails, with OverflowError. Since -1.0 is also the error value, it
  // counts as a failure only with an error set.
  if (PyLong_CheckExact(o)) {
    out = PyLong_AsDouble(o);
    return !(out == -1.0 && PyErr_Occurred());
  }
  PyErr_Format(PyExc_TypeError, "%s must be exactly int or float, not %.200s", name, Py_TYPE(o)->tp_name);
  return false;
}

PyObject* distribution_spins_quantile(PyObject* self, PyObject* arg) {
  return pyref::guarded([&]() -> PyObject* {
    double q;
    if (!to_number(arg, "q", q)) return nullptr;
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused too.
    if (!(q >= 0.0 && q <= 1.0)) {
      PyErr_SetString(PyExc_ValueError, "q must lie between 0 and 1");
      return nullptr;
    }
    // The smallest n with P(length <= n) >= q, that is P(length > n) <= 1 - q
    // (exact for q of a half and more, where the tail matters).
    const double beyond = 1.0 - q;
    // For items (1.0, 0.6, 0.3) and q = 0.5, beyond is 0.5 and the first item not above it is at
    // index 2, so the answer is 2 spins. q = 0 gives 0 at once, while q = 1 needs an item of
    // exactly 0 and otherwise ends in the ValueError. The unchecked reads rely on
    // make_distribution having put only floats in the tuple.
    PyObject* survival = as_distribution(self)->spins_survival;
    const Py_ssize_t len = PyTuple_GET_SIZE(survival);
    for (Py_ssize_t n = 0; n < len; ++n)
      if (PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(survival, n)) <= beyond) return PyLong_FromSsize_t(n);
    PyErr_SetString(PyExc_ValueError,
                    "the quantile lies beyond the spins computed; ask exact_distribution for a smaller tail");
    return nullptr;
  });
}

// Balances of a session are whole cents (the rules round every one), so the
// comparison is made in cents, free of the doubles' decimal errors.
double cents(double x) { return std::nearbyint(x * 100.0); }

PyObject* distribution_loss_probability(PyObject* self, PyObject* arg) {
  return pyref::guarded([&]() -> PyObject* {
    double amount;
    if (!to_number(arg, "amount", amount)) return nullptr;
    if (!std::isfinite(amount)) {
      PyErr_SetString(PyExc_ValueError, "amount must be finite");
      return nullptr;
    }
    DistributionObject* d = as_distribution(self);
    // In doubles 10.0 - 9.9 is slightly less than 0.1, so a loss of exactly ten cents would be
    // missed; in cents it is 1000 - 990 >= 10. A negative amount is allowed and also counts
    // sessions that end up to that much above the start.
    const double start = cents(d->start);
    const double at_least = cents(amount);
    double total = 0.0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next lends its references and needs the dict unchanged during the loop, which holds
    // because nothing in the body runs Python code unless the loop is being left.
    while (PyDict_Next(d->final_balances, &pos, &key, &value)) {
      if (!PyFloat_CheckExact(key) || !PyFloat_CheckExact(value)) {
        PyErr_SetString(PyExc_TypeError, "final_balances holds something other than floats");
        return nullptr;
      }
      if (start - cents(PyFloat_AS_DOUBLE(key)) >= at_least) total += PyFloat_AS_DOUBLE(value);
    }
    // Adding many rounded probabilities can come out a little above 1, hence the cap.
    return PyFloat_FromDouble(std::min(total, 1.0));
  });
}

PyMethodDef kDistributionMethods[] = {
    {"spins_quantile", distribution_spins_quantile, METH_O,
     "spins_quantile($self, q, /)\n--\n\n"
     "The smallest number of spins n that a session lasts at most with\n"
     "probability q or more (0.5: the median)."},
    {"loss_probability", distribution_loss_probability, METH_O,
     "loss_probability($self, amount, /)\n--\n\n"
     "The probability that a session ends at least amount (to the cent) below\n"
     "its start balance."},
    {nullptr, nullptr, 0, nullptr},
};

// Shows only the sizes of the dict and the tuple, so the text stays short however many balances
// and spins they hold.
PyObject* distribution_repr(PyObject* self) {
  DistributionObject* d = as_distribution(self);
  return PyUnicode_FromFormat("Quadshift_odds.Distribution(%R, final_balances=<%zd balances>, "
                              "spins_survival=<%zd items>)",
                              d->odds, PyDict_GET_SIZE(d->final_balances), PyTuple_GET_SIZE(d->spins_survival));
}

PyType_Slot kDistributionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(distribution_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(distribution_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(distribution_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(distribution_repr)},
    {Py_tp_getset, kDistributionGetset},
    {Py_tp_members, kDistributionMembers},
    {Py_tp_methods, kDistributionMethods},
    {Py_tp_doc, const_cast<char*>("The exact distribution of a simulated session's end.")},
    {0, nullptr},
};

// Calling the type from Python raises TypeError, so instances come only from make_distribution,
// with every field filled in. The collector flag is what makes the traverse and clear slots
// necessary.
PyType_Spec kDistributionSpec = {
    "Quadshift_odds.Distribution",
    sizeof(DistributionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kDistributionSlots,
};

// The parts are built first and the object last, so that each failure before that point only has
// to drop the Refs, and nothing after the allocation can fail.
PyObject* make_distribution(const State* st, const odds::Distribution& r) {
  Ref odds = steal(make_result(st->odds_type, r.odds));
  if (!odds) return nullptr;
  Ref finals = steal(PyDict_New());
  if (!finals) return nullptr;
  // A dict keeps insertion order, so the ascending order of the vector carries over. Each balance
  // has to occur once in the vector: a repeated key would replace the earlier probability instead
  // of adding to it.
  for (const auto& [balance, prob] : r.final_balances) {
    Ref key = steal(PyFloat_FromDouble(balance));
    if (!key) return nullptr;
    Ref value = steal(PyFloat_FromDouble(prob));
    if (!value || PyDict_SetItem(finals.get(), key.get(), value.get()) < 0) return nullptr;
  }
  Ref survival = steal(PyTuple_New(static_cast<Py_ssize_t>(r.spins_survival.size())));
  if (!survival) return nullptr;
  for (std::size_t n = 0; n < r.spins_survival.size(); ++n) {
    PyObject* f = PyFloat_FromDouble(r.spins_survival[n]);
    if (!f) return nullptr;
    // The macro takes over the reference and does not release what was in the slot, which is right
    // only for a new tuple whose slots are still null.
    PyTuple_SET_ITEM(survival.get(), static_cast<Py_ssize_t>(n), f);
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(st->distribution_type);
  // tp_alloc zeroes the fields and takes the reference to the type that distribution_dealloc gives
  // back.
  Ref res = steal(type->tp_alloc(type, 0));
  if (!res) return nullptr;
  DistributionObject* d = as_distribution(res.get());
  d->odds = odds.release();
  d->final_balances = finals.release();
  d->spins_survival = survival.release();
  d->start = r.start;
  return res.release();
}

PyObject* exact_distribution(PyObject* module, PyObject* args, PyObject* kwargs) {
  return pyref::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"base_unit", "initial_balance", "goal", "max_loss", "live", "table_limit",
                                     "max_states", "max_recovery", "tail", "max_spins", nullptr};
    PyObject* amounts[4];
    int live = 0;
    PyObject* table_limit = Py_None;
    PyObject* tail_obj = nullptr;
    PyObject* max_spins = nullptr;
    PyObject *max_states = nullptr, *max_recovery = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$pOOOOO:exact_distribution", const_cast<char**>(keywords),
                                     &amounts[0], &amounts[1], &amounts[2], &amounts[3], &live, &table_limit,
                                     &max_states, &max_recovery, &tail_obj, &max_spins))
      return nullptr;
    odds::Params p{};
    if (!to_params(amounts, live, table_limit, max_states, max_recovery, p)) return nullptr;
    if (!to_bound(max_spins, "max_spins", p.max_spins)) return nullptr;
    // The default is repeated in the signature text in kMethods, so the two have to change
    // together. tail_obj stays null when the argument is not given; an explicit None is a
    // TypeError.
    double tail = 1e-9;
    if (tail_obj) {
      if (!to_number(tail_obj, "tail", tail)) return nullptr;
      if (!(tail > 0.0 && tail <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "tail must be above 0 and at most 1");
        return nullptr;
      }
    }
    odds::Distribution r;
    if (!compute(p, [tail](const odds::Params& q) { return odds::exact_distribution(q, tail); }, r)) return nullptr;
    return make_distribution(get_state(module), r);
  });
}

// loss_limit_for and goal_for: three amounts (the one searched for left
// out), the probability asked for and exact_odds' keywords.
template <class Search>
PyObject* search(PyObject* args, PyObject* kwargs, const char* format, const char* searched, bool zero_allowed,
                 Search run) {
  static const char* loss_keywords[] = {"base_unit", "initial_balance", "goal", "probability", "live",
                                        "table_limit", "max_states", "max_recovery", nullptr};
  static const char* goal_keywords[] = {"base_unit", "initial_balance", "max_loss", "probability", "live",
                                        "table_limit", "max_states", "max_recovery", nullptr};
  // The name of the searched amount selects the keyword table and the place of the zero below; any
  // name but "goal" means a search for the loss limit.
  const bool for_goal = std::strcmp(searched, "goal") == 0;
  PyObject* given[3];
  PyObject* probability_obj;
  int live = 0;
  PyObject* table_limit = Py_None;
  PyObject *max_states = nullptr, *max_recovery = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(for_goal ? goal_keywords : loss_keywords),
                                   &given[0], &given[1], &given[2], &probability_obj, &live, &table_limit, &max_states,
                                   &max_recovery))
    return nullptr;
  // The searched amount starts at 0; the search sets it.
  PyObject* zero = PyLong_FromLong(0);
  // Back in the order to_params expects. In a goal search given[2] is max_loss, so the zero goes
  // to index 2 and given[2] to index 3; in a loss limit search given[2] is the goal and the zero
  // goes last.
  PyObject* amounts[4] = {given[0], given[1], for_goal ? zero : given[2], for_goal ? given[2] : zero};
  odds::Params p{};
  const bool ok = to_params(amounts, live, table_limit, max_states, max_recovery, p);
  // Can be dropped before ok is looked at, because to_params has copied the amounts into p and
  // keeps no reference.
  Py_DECREF(zero);
  if (!ok) return nullptr;
  double probability;
  if (!to_number(probability_obj, "probability", probability)) return nullptr;
  // NaN fails either form of the test. A probability of 0 makes sense only for the loss limit,
  // where the smallest limit is wanted; every goal would satisfy it, so no largest one could be
  // named.
  if (!((zero_allowed ? probability >= 0.0 : probability > 0.0) && probability <= 1.0)) {
    PyErr_SetString(PyExc_ValueError, zero_allowed ? "probability must lie between 0 and 1"
                                                   : "probability must be above 0 and at most 1");
    return nullptr;
  }
  std::optional<double> found;
  if (!compute(p, [&](const odds::Params& q) { return run(q, probability); }, found)) return nullptr;
  // An empty result means that the search finished and found no amount, which is an answer and not
  // an error; refusals have already left as ValueError above.
  if (!found) Py_RETURN_NONE;
  return PyFloat_FromDouble(*found);
}

PyObject* loss_limit_for(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyref::guarded([&]() -> PyObject* {
    // The format matches the one in exact_odds, with the probability as the fourth required
    // argument. The name after the colon is what argument errors show.
    return search(args, kwargs, "OOOO|$pOOO:loss_limit_for", "max_loss", true,
                  [](const odds::Params& p, double probability) { return odds::loss_limit_for(p, probability); });
  });
}

PyObject* goal_for(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyref::guarded([&]() -> PyObject* {
    return search(args, kwargs, "OOOO|$pOOO:goal_for", "goal", false,
                  [](const odds::Params& p, double probability) { return odds::goal_for(p, probability); });
  });
}

// round(kTopStakeFactor * x, 2) == 0 for an exact int or float, as the
// interpreter gives it: an int's product is an int, so only 0 is dead; a
// float's product is the same double here, and one beyond the native
// rounding's range (or not finite) never rounds to 0.
bool dead_number(PyObject* x) {
  if (PyLong_CheckExact(x)) return pyref::truth(PyObject_Not(x));
  const double top = static_cast<double>(betting::rules::kTopStakeFactor) * PyFloat_AS_DOUBLE(x);
  // The range test has to come first, since the native rounding is meant only for values within
  // its limit. It is also false for NaN, so neither NaN nor an infinity reaches the rounding or
  // counts as dead.
  return std::fabs(top) <= decimal::kLimit<2> && decimal::round<2>(top) == 0.0;
}

// The search's rule on exact ints and floats, whose comparisons and rounding
// run no caller's code: the same answer Quadshift's search gives them.
PyObject* eligible(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyref::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"base_unit", "initial_balance", "goal", "max_loss", nullptr};
    PyObject* a[4];
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:eligible", const_cast<char**>(keywords), &a[0], &a[1], &a[2],
                                     &a[3]))
      return nullptr;
    // This check has to stay ahead of the rule: dead_number reads anything that is not an exact
    // int as a float without looking.
    for (int i = 0; i < 4; ++i) {
      if (!PyLong_CheckExact(a[i]) && !PyFloat_CheckExact(a[i])) {
        PyErr_Format(PyExc_TypeError, "%s must be exactly int or float, not %.200s", keywords[i],
                     Py_TYPE(a[i])->tp_name);
        return nullptr;
      }
    }
    auto at_most = [](PyObject* x, PyObject* bound) {
      // The interpreter compares an int with a float by exact value, so nothing is converted to a
      // double first: 2**53 + 1 <= 2.0**53 is false here, while after a conversion both sides
      // would be equal. A NaN on either side gives false.
      return pyref::truth(PyObject_RichCompareBool(x, bound, Py_LE));
    };
    return PyBool_FromLong(betting::rules::eligible(a[0], a[1], a[2], a[3], at_most, dead_number));
  });
}

// The functions take three arguments, as METH_KEYWORDS calls them, and the cast through void (*)()
// fits them into the table's two-argument type. The defaults in the signature texts are plain
// text, so they must be kept in step with those in Params and in exact_distribution.
PyMethodDef kMethods[] = {
    {"exact_odds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exact_odds)),
     METH_VARARGS | METH_KEYWORDS,
     "exact_odds(base_unit, initial_balance, goal, max_loss, *, live=False, table_limit=None, max_states=200000,"
     " max_recovery=2000)\n"
     "--\n\n"
     "Exact odds of one Quadshift_Simulator session with these arguments (ints\n"
     "and floats alike): the probability of reaching the goal, the expected\n"
     "spins, final balance and total staked, and the probability of each\n"
     "outcome the session close names (outcomes). Every path of every betting\n"
     "cycle is followed with the simulator's own arithmetic and the chain over\n"
     "the checkpoint balances is solved directly; nothing is sampled. live=True\n"
     "applies live play's rounding of the recovery stake, and table_limit (the\n"
     "table's largest stake per square, None for none) its table-limit test.\n"
     "Inputs beyond the bounds (max_states checkpoint balances, max_recovery\n"
     "recovery spins played in a cycle) or that no exact answer exists for\n"
     "raise ValueError. The interpreter lock is released during the\n"
     "calculation; signals stop it."},
    {"exact_distribution", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exact_distribution)),
     METH_VARARGS | METH_KEYWORDS,
     "exact_distribution(base_unit, initial_balance, goal, max_loss, *, live=False, table_limit=None,"
     " max_states=200000, max_recovery=2000, tail=1e-09, max_spins=1000000)\n"
     "--\n\n"
     "The whole distribution of one Quadshift_Simulator session's end, with the\n"
     "same arguments, checks and bounds as exact_odds: everything exact_odds\n"
     "gives, the probability of each final balance (final_balances) and of a\n"
     "session lasting more than n spins (spins_survival, from n = 0 until the\n"
     "first value below tail, refused beyond max_spins). spins_quantile(q) and\n"
     "loss_probability(amount) answer from them."},
    {"loss_limit_for", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loss_limit_for)),
     METH_VARARGS | METH_KEYWORDS,
     "loss_limit_for(base_unit, initial_balance, goal, probability, *, live=False, table_limit=None,"
     " max_states=200000, max_recovery=2000)\n"
     "--\n\n"
     "The smallest loss limit, to the cent, at which the exact chance of the\n"
     "goal reaches probability; None when no loss limit up to the start balance\n"
     "does. Refuses what exact_odds refuses on the way."},
    {"goal_for", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(goal_for)), METH_VARARGS | METH_KEYWORDS,
     "goal_for(base_unit, initial_balance, max_loss, probability, *, live=False, table_limit=None,"
     " max_states=200000, max_recovery=2000)\n"
     "--\n\n"
     "The largest goal, to the cent, at which the exact chance of the goal\n"
     "stays at or above probability; None when no goal of a cent or more\n"
     "does. Refuses what exact_odds refuses on the way."},
    {"eligible", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(eligible)), METH_VARARGS | METH_KEYWORDS,
     "eligible(base_unit, initial_balance, goal, max_loss)\n"
     "--\n\n"
     "Whether Quadshift_Optimal_Base_Unit estimates this base unit with these\n"
     "amounts (exactly ints and floats): one at most the goal, the initial\n"
     "balance and the loss limit, whose largest stake does not round to 0.\n"
     "The others get 0.0 without a session played."},
    {nullptr, nullptr, 0, nullptr},
};

// AddObjectRef takes a reference of its own, so the state keeps the one it got at creation, and
// results can still be made after a caller deletes the module attribute. On failure the types made
// so far stay in the state, where clear_module releases them.
int exec_module(PyObject* module) {
  State* st = get_state(module);
  st->odds_type = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kOddsDesc));
  if (!st->odds_type) return -1;
  if (PyModule_AddObjectRef(module, "Odds", st->odds_type) < 0) return -1;
  st->distribution_type = PyType_FromModuleAndSpec(module, &kDistributionSpec, nullptr);
  if (!st->distribution_type) return -1;
  return PyModule_AddObjectRef(module, "Distribution", st->distribution_type);
}

// Reports the references the state owns, so a PyObject* added to State needs a line here and in
// clear_module.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  State* st = get_state(module);
  if (st) {
    Py_VISIT(st->odds_type);
    Py_VISIT(st->distribution_type);
  }
  return 0;
}

// May run twice, once from the collector and once from free_module; Py_CLEAR leaves null behind,
// which makes the second run harmless.
int clear_module(PyObject* module) {
  State* st = get_state(module);
  if (st) {
    Py_CLEAR(st->odds_type);
    Py_CLEAR(st->distribution_type);
  }
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// The second slot promises that the module works in interpreters that each have a lock of their
// own. That holds only as long as Python objects are kept in State and not in globals, which two
// interpreters could then use at once.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The state size makes the interpreter allocate one zeroed State for each module object, so the
// pointers are null until exec_module sets them.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "Quadshift_odds",
    "Exact odds of the Quadshift ladder as played by its simulator.",
    sizeof(State),
    kMethods,
    kSlots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

// Multi-phase initialisation: this only hands over the definition. The interpreter creates the
// module object from it and then runs exec_module, once for each module object.
PyMODINIT_FUNC PyInit_Quadshift_odds() { return PyModuleDef_Init(&kModule); }
