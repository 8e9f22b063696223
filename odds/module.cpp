// The Quadshift_odds module: exact odds of the simulated session, beside the
// Quadshift module and independent of its namespace.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/pyref.hpp"
#include "odds/exact.hpp"

using pyref::Ref;
using pyref::steal;

namespace {

struct State {
  PyObject* odds_type;  // the result's struct sequence type
};

State* get_state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Ints beyond this leave the range where rounding to cents is exact in
// doubles (the same bound refuses floats, when their session rounds them).
constexpr long long kIntLimit = 1LL << 44;

bool to_amount(PyObject* o, const char* name, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v > kIntLimit || v < -kIntLimit) {
      PyErr_Format(PyExc_ValueError, "%s is too large to compute exactly (beyond 2**44)", name);
      return false;
    }
    out = static_cast<double>(v);
    return true;
  }
  // bool and other subclasses may carry arithmetic of their own.
  PyErr_Format(PyExc_TypeError, "%s must be an int or a float, not %.200s", name, Py_TYPE(o)->tp_name);
  return false;
}

// Releases the interpreter lock for its lifetime; check_signals takes it
// back for a moment to run the signal handlers, and throws if one raised.
class WithoutGil {
 public:
  WithoutGil() : saved_(PyEval_SaveThread()) {}
  ~WithoutGil() {
    if (saved_) PyEval_RestoreThread(saved_);
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  void check_signals() {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
    if (PyErr_CheckSignals() < 0) throw pyref::PyErrOccurred{};
    saved_ = PyEval_SaveThread();
  }

 private:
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
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    constexpr long long kExact = 1LL << 53;
    const double inf = std::numeric_limits<double>::infinity();
    if (overflow > 0 || v > kExact)
      out = inf;
    else if (overflow < 0 || v < -kExact)
      out = -inf;
    else
      out = static_cast<double>(v);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "table_limit must be an int, a float or None, not %.200s", Py_TYPE(o)->tp_name);
  return false;
}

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

PyStructSequence_Desc kOddsDesc = {
    "Quadshift_odds.Odds",
    "Exact odds of a simulated session.",
    kFields,
    7,
};

PyObject* make_result(PyObject* type, const odds::Result& r) {
  Ref res = steal(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
  if (!res) return nullptr;
  const double floats[4] = {r.probability, r.expected_spins, r.expected_final_balance, r.expected_staked};
  for (int i = 0; i < 4; ++i) {
    PyObject* f = PyFloat_FromDouble(floats[i]);
    if (!f) return nullptr;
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
    if (!p || PyDict_SetItemString(outcomes.get(), kOutcomeNames[k], p.get()) < 0) return nullptr;
  }
  PyStructSequence_SetItem(res.get(), 6, outcomes.release());
  return res.release();
}

PyObject* exact_odds(PyObject* module, PyObject* args, PyObject* kwargs) {
  return pyref::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"base_unit", "initial_balance", "goal", "max_loss", "live",
                                     "table_limit", "max_states", "max_recovery", nullptr};
    PyObject* amounts[4];
    int live = 0;
    PyObject* table_limit = Py_None;
    Py_ssize_t max_states = 200000, max_recovery = 2000;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$pOnn:exact_odds", const_cast<char**>(keywords),
                                     &amounts[0], &amounts[1], &amounts[2], &amounts[3], &live, &table_limit,
                                     &max_states, &max_recovery))
      return nullptr;
    odds::Params p{};
    double* slots[4] = {&p.base_unit, &p.initial_balance, &p.goal, &p.max_loss};
    for (int i = 0; i < 4; ++i)
      if (!to_amount(amounts[i], keywords[i], *slots[i])) return nullptr;
    if (max_states < 1 || max_recovery < 1) {
      PyErr_SetString(PyExc_ValueError, "max_states and max_recovery must be at least 1");
      return nullptr;
    }
    p.live = live != 0;
    if (!to_table_limit(table_limit, p.table_limit)) return nullptr;
    if (table_limit != Py_None && !p.live) {
      PyErr_SetString(PyExc_ValueError, "table_limit applies to live play only (live=True)");
      return nullptr;
    }
    p.max_states = static_cast<std::size_t>(max_states);
    p.max_recovery = static_cast<std::size_t>(max_recovery);

    try {
      odds::validate(p);
      odds::Result r;
      {
        // The calculation touches no interpreter object: other threads run
        // meanwhile, and signals are checked between pieces of work.
        WithoutGil unlocked;
        auto last = std::chrono::steady_clock::now();
        p.poll = [&unlocked, &last] {
          const auto now = std::chrono::steady_clock::now();
          if (now - last < std::chrono::milliseconds(20)) return;
          last = now;
          unlocked.check_signals();
        };
        r = odds::exact_odds(p);
      }
      return make_result(get_state(module)->odds_type, r);
    } catch (const odds::Refused& e) {
      PyErr_SetString(PyExc_ValueError, e.message.c_str());
      return nullptr;
    }
  });
}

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
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  State* st = get_state(module);
  st->odds_type = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kOddsDesc));
  if (!st->odds_type) return -1;
  return PyModule_AddObjectRef(module, "Odds", st->odds_type);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  State* st = get_state(module);
  if (st) Py_VISIT(st->odds_type);
  return 0;
}

int clear_module(PyObject* module) {
  State* st = get_state(module);
  if (st) Py_CLEAR(st->odds_type);
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit_Quadshift_odds() { return PyModuleDef_Init(&kModule); }
