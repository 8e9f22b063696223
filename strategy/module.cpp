// The Quadshift module: multi-phase initialisation, the process-wide record,
// the namespace helpers and the argument binders of the six functions.
#include "common/args.hpp"
#include "common/pyref.hpp"
#include "strategy/analysis/fast/fast.hpp"
#include "strategy/constants.hpp"
#include "strategy/entry.hpp"
#include "strategy/frame.hpp"


#include <array>
#include <cstdint>

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace {

constexpr int kFuncCount = static_cast<int>(frame::Func::count);
constexpr const char* kTracebackFile = "strategy/module.cpp";

struct FuncInfo {
  const char* name;
  const char* qualified;  // the traceback entry's function name
  std::array<const char*, 11> params;
  int nparams;
};

constexpr std::array<FuncInfo, kFuncCount> kFuncs = {{
    {"nearest_multiple_of_4", "Quadshift.nearest_multiple_of_4", {"base_unit", "value"}, 2},
    {"winning_results", "Quadshift.winning_results", {"permuted_squares", "level"}, 2},
    {"Quadshift_Strategy",
     "Quadshift.Quadshift_Strategy",
     {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "center", "to_addr", "version",
      "liveStats"},
     11},
    {"Quadshift_Simulator", "Quadshift.Quadshift_Simulator", {"base_unit", "initial_balance", "goal", "max_loss"}, 4},
    {"Quadshift_Percentage",
     "Quadshift.Quadshift_Percentage",
     {"base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"},
     6},
    {"Quadshift_Optimal_Base_Unit",
     "Quadshift.Quadshift_Optimal_Base_Unit",
     {"casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"},
     7},
}};

// The process-wide record. The interpreter identifier is kept for the life
// of the process; everything else is filled by a successful load and emptied
// again when a load fails.
struct Record {
  bool has_interp = false;
  int64_t interp_id = 0;
  PyObject* module = nullptr;
  PyObject* round = nullptr;
  PyObject* range = nullptr;
  PyObject* max = nullptr;
  PyObject* print = nullptr;  // captured on first use, kept from then on
  std::array<PyObject*, kFuncCount> functions{};
  std::array<std::array<PyObject*, 11>, kFuncCount> param_names{};
};
Record g;

void clear_record() {
  consts::clear();
  for (auto& f : g.functions) Py_CLEAR(f);
  for (auto& names : g.param_names)
    for (auto& n : names) Py_CLEAR(n);
  Py_CLEAR(g.round);
  Py_CLEAR(g.range);
  Py_CLEAR(g.max);
  Py_CLEAR(g.module);
}

// Calls the body with the bound arguments; on failure adds the function's
// traceback entry, so argument errors carry it too.
template <frame::Func F>
PyObject* call_body(PyObject* const* a);

template <>
PyObject* call_body<frame::Func::nearest_multiple_of_4>(PyObject* const* a) {
  return betting::nearest_multiple_of_4_impl(a[0], a[1]);
}
template <>
PyObject* call_body<frame::Func::winning_results>(PyObject* const* a) {
  return betting::winning_results_impl(a[0], a[1]);
}
template <>
PyObject* call_body<frame::Func::strategy>(PyObject* const* a) {
  const live::StrategyArgs args{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]};
  return live::strategy_impl(args);
}
template <>
PyObject* call_body<frame::Func::simulator>(PyObject* const* a) {
  return analysis::simulator_impl(a[0], a[1], a[2], a[3]);
}
template <>
PyObject* call_body<frame::Func::percentage>(PyObject* const* a) {
  return analysis::percentage_impl(a[0], a[1], a[2], a[3], a[4], a[5]);
}
template <>
PyObject* call_body<frame::Func::optimal_base_unit>(PyObject* const* a) {
  return analysis::optimal_base_unit_impl(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

template <frame::Func F>
PyObject* binder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr int idx = static_cast<int>(F);
  const FuncInfo& info = kFuncs[idx];
  std::array<PyObject*, 11> bound{};
  PyObject* res = nullptr;
  if (pyargs::bind(info.name, g.param_names[idx].data(), info.nparams, args, nargs, kwnames, bound.data())) {
    res = pyref::guarded([&] { return call_body<F>(bound.data()); });
  }
  if (!res) _PyTraceback_Add(info.qualified, kTracebackFile, 0);
  return res;
}

#define QS_METHOD(F) \
  {kFuncs[static_cast<int>(F)].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(binder<F>)), METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef g_defs[kFuncCount] = {
    QS_METHOD(frame::Func::nearest_multiple_of_4), QS_METHOD(frame::Func::winning_results),
    QS_METHOD(frame::Func::strategy),              QS_METHOD(frame::Func::simulator),
    QS_METHOD(frame::Func::percentage),            QS_METHOD(frame::Func::optimal_base_unit),
};
#undef QS_METHOD

PyObject* qs_create(PyObject* spec, PyModuleDef*) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (!g.has_interp) {
    g.interp_id = id;
    g.has_interp = true;
  } else if (g.interp_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (g.module) return Py_NewRef(g.module);

  Ref name = steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  struct Copy {
    const char* from;
    const char* to;
    bool skip_none;
  };
  static constexpr Copy copies[] = {{"loader", "__loader__", false},
                                    {"origin", "__file__", false},
                                    {"parent", "__package__", false},
                                    {"submodule_search_locations", "__path__", true}};
  for (const Copy& c : copies) {
    Ref value = steal(PyObject_GetAttrString(spec, c.from));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      continue;
    }
    if (c.skip_none && value.get() == Py_None) continue;
    if (PyObject_SetAttrString(module.get(), c.to, value.get()) < 0) return nullptr;
  }
  return module.release();
}

bool fetch_builtin(PyObject* builtins, PyObject* key, PyObject*& slot) {
  PyObject* v = PyDict_GetItemWithError(builtins, key);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return false;
  }
  slot = Py_NewRef(v);
  return true;
}

// Imports module `name` (absolutely, with the module's namespace as globals)
// and binds it, or its attribute `from` when given, under `bind_as`.
bool import_and_bind(PyObject* m, PyObject* name, PyObject* from, PyObject* bind_as) {
  Ref fromlist;
  if (from) {
    fromlist = steal(PyTuple_Pack(1, from));
    if (!fromlist) return false;
  }
  Ref imported = steal(PyImport_ImportModuleLevelObject(name, PyModule_GetDict(m), nullptr, fromlist.get(), 0));
  if (!imported) return false;
  Ref value;
  if (from) {
    value = steal(PyObject_GetAttr(imported.get(), from));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", from);
      return false;
    }
  } else {
    value = std::move(imported);
  }
  return PyDict_SetItem(PyModule_GetDict(m), bind_as, value.get()) == 0;
}

bool exec_body(PyObject* m) {
  // Constants and captured builtins.
  if (!consts::build() || !fast::probe_interpreter()) return false;
  const consts::Constants& c = consts::get();
  for (int f = 0; f < kFuncCount; ++f) {
    for (int p = 0; p < kFuncs[f].nparams; ++p) {
      if (!(g.param_names[f][p] = PyUnicode_InternFromString(kFuncs[f].params[p]))) return false;
    }
  }
  PyObject* builtins = PyEval_GetBuiltins();
  if (!builtins) return false;
  if (!fetch_builtin(builtins, c.str_round, g.round) || !fetch_builtin(builtins, c.str_range, g.range) ||
      !fetch_builtin(builtins, c.str_max, g.max))
    return false;

  // The imports, in this order.
  if (!import_and_bind(m, c.str_Tablehand, nullptr, c.str_Tablehand) ||
      !import_and_bind(m, c.str_time, nullptr, c.str_time) || !import_and_bind(m, c.str_random, nullptr, c.str_random) ||
      !import_and_bind(m, c.str_datetime, c.str_datetime, c.str_datetime) ||
      !import_and_bind(m, c.str_math, nullptr, c.str_math) ||
      !import_and_bind(m, c.str_Live_Graph, nullptr, c.str_Live_Graph))
    return false;

  // The functions, in this order.
  for (int f = 0; f < kFuncCount; ++f) {
    PyObject* fn = PyCFunction_NewEx(&g_defs[f], m, c.str_Quadshift);
    if (!fn) return false;
    g.functions[f] = fn;
    if (PyModule_AddObjectRef(m, kFuncs[f].name, fn) < 0) return false;
  }
  return true;
}

int qs_exec(PyObject* m) {
  if (g.module) {
    if (g.module == m) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'Quadshift' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  g.module = Py_NewRef(m);
  bool ok = false;
  try {
    ok = exec_body(m);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal error while loading Quadshift");
  }
  if (!ok) {
    _PyTraceback_Add("init Quadshift", kTracebackFile, 0);
    // Releasing the record can run arbitrary code; keep the error across it.
    PyObject* exc = PyErr_GetRaisedException();
    clear_record();
    PyErr_SetRaisedException(exc);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(qs_create)},
    {Py_mod_exec, reinterpret_cast<void*>(qs_exec)},
    {0, nullptr},
};

PyMethodDef g_no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "Quadshift", nullptr, 0, g_no_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

namespace frame {

PyObject* module_dict() { return g.module ? PyModule_GetDict(g.module) : nullptr; }

PyObject* lookup(PyObject* name) {
  if (PyObject* d = module_dict()) {
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    PyObject* v = PyDict_GetItemWithError(builtins, name);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

PyObject* builtin_round() { return g.round; }
PyObject* builtin_range() { return g.range; }
PyObject* builtin_max() { return g.max; }

PyObject* own_function(Func f) { return g.functions[static_cast<int>(f)]; }

bool print_line(PyObject* text) {
  if (!g.print) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (!builtins || !fetch_builtin(builtins, consts::get().str_print, g.print)) return false;
  }
  Ref printer = borrow(g.print);
  Ref res = steal(PyObject_CallOneArg(printer.get(), text));
  return static_cast<bool>(res);
}

PyObject* round2(PyObject* x) { return round_to(x, consts::get().int2); }

PyObject* round_to(PyObject* x, PyObject* ndigits) {
  PyObject* args[] = {x, ndigits};
  return PyObject_Vectorcall(g.round, args, 2, nullptr);
}

}  // namespace frame

PyMODINIT_FUNC PyInit_Quadshift(void) { return PyModuleDef_Init(&g_def); }
