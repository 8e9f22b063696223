// The Quadshift module: multi-phase initialisation, the process-wide record,
// the namespace helpers and the argument binders of the six functions.
#include "common/cpython_private.hpp"
#include "common/modsetup.hpp"
#include "common/pyref.hpp"
#include "strategy/constants.hpp"
#include "strategy/definition.hpp"
#include "strategy/entry.hpp"
#include "strategy/modsetup.hpp"

#include <array>

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace {

// count stands last in Func, so its value is the number of functions before it, here 6.
constexpr int kFuncCount = static_cast<int>(quadshift::Func::count);
constexpr const char* kTracebackFile = "strategy/module.cpp";
constexpr std::size_t kMaxParams = 11;  // the room for the longest list below

using Function = modsetup::Function<kMaxParams>;

// The six functions in binding order, the order of quadshift::Func.
constexpr std::array<Function, kFuncCount> kFuncs = {{
    {"nearest_multiple_of_4", "Quadshift.nearest_multiple_of_4", {"base_unit", "value"}},
    {"winning_results", "Quadshift.winning_results", {"permuted_squares", "level"}},
    {"Quadshift_Strategy",
     "Quadshift.Quadshift_Strategy",
     {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "center", "to_addr", "version",
      "liveStats"}},
    {"Quadshift_Simulator", "Quadshift.Quadshift_Simulator", {"base_unit", "initial_balance", "goal", "max_loss"}},
    {"Quadshift_Percentage",
     "Quadshift.Quadshift_Percentage",
     {"base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"}},
    {"Quadshift_Optimal_Base_Unit",
     "Quadshift.Quadshift_Optimal_Base_Unit",
     {"casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"}},
}};

// The process-wide record: the set-up's (interpreter, module object), and
// what a successful load fills and a failed one empties again.
struct Record {
  modsetup::Record setup;
  // The builtins module's dict: names missing from the namespace are looked
  // up there, never in the builtins of whatever code called us.
  PyObject* builtins = nullptr;
  // Owned references taken at load. Replacing round in the builtins module afterwards does not
  // change what round2 calls.
  PyObject* round = nullptr;
  PyObject* range = nullptr;
  PyObject* max = nullptr;
  PyObject* len = nullptr;    // or null: only compared with what a look-up finds
  PyObject* print = nullptr;  // captured on first use, kept from then on
  std::array<PyObject*, kFuncCount> functions{};
  // Indexed by function, then by parameter position. Slots beyond a function's own parameters stay
  // null: nearest_multiple_of_4 fills 2 of its 11.
  std::array<std::array<PyObject*, kMaxParams>, kFuncCount> param_names{};
};
Record record;
// The counts of natively played sessions, beside the definition.
quadshift::Tally tally;

// Can follow a failure at any step of exec_body, since Py_CLEAR passes over slots that are still
// null. An owned reference added to what the load fills must be dropped here too.
void clear_record() {
  consts::clear();
  for (auto& f : record.functions) Py_CLEAR(f);
  for (auto& names : record.param_names)
    for (auto& n : names) Py_CLEAR(n);
  Py_CLEAR(record.round);
  Py_CLEAR(record.range);
  Py_CLEAR(record.max);
  Py_CLEAR(record.len);
  Py_CLEAR(record.builtins);
  analysis::release_standard();
}

// Calls the body with the bound arguments; on failure adds the function's
// traceback entry, so argument errors carry it too.
template <quadshift::Func F>
PyObject* call_body(PyObject* const* a);

// Each specialisation reads the bound arguments by position, so its indexes must agree with the
// parameter list of the same function in kFuncs.
template <>
PyObject* call_body<quadshift::Func::nearest_multiple_of_4>(PyObject* const* a) {
  return betting::nearest_multiple_of_4_impl(a[0], a[1]);
}
template <>
PyObject* call_body<quadshift::Func::winning_results>(PyObject* const* a) {
  return betting::winning_results_impl(a[0], a[1]);
}
template <>
PyObject* call_body<quadshift::Func::strategy>(PyObject* const* a) {
  // The values go in by position, from a[0] for casino to a[10] for liveStats. Reordering the list
  // in kFuncs without StrategyArgs would swap arguments silently, as all are object pointers.
  const live::StrategyArgs args{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]};
  return live::strategy_impl(args);
}
template <>
PyObject* call_body<quadshift::Func::simulator>(PyObject* const* a) {
  return analysis::simulator_impl(a[0], a[1], a[2], a[3]);
}
template <>
PyObject* call_body<quadshift::Func::percentage>(PyObject* const* a) {
  return analysis::percentage_impl(a[0], a[1], a[2], a[3], a[4], a[5]);
}
template <>
PyObject* call_body<quadshift::Func::optimal_base_unit>(PyObject* const* a) {
  return analysis::optimal_base_unit_impl(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

template <std::size_t I>
struct Binder {
  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return modsetup::call(kFuncs[I], record.param_names[I].data(), kTracebackFile, args, nargs, kwnames,
                         [](PyObject* const* bound) { return call_body<static_cast<quadshift::Func>(I)>(bound); });
  }
};

// The function objects keep pointers to these entries, so the array has static storage and must
// outlive them.
std::array<PyMethodDef, kFuncCount> method_defs = modsetup::method_defs<kFuncs, Binder>();

PyObject* qs_create(PyObject* spec, PyModuleDef*) { return modsetup::create(record.setup, spec); }

// Stores an owned reference in slot, or leaves slot untouched and returns false with an error
// pending.
bool fetch_builtin(PyObject* builtins, PyObject* key, PyObject*& slot) {
  PyObject* v = PyDict_GetItemWithError(builtins, key);
  if (!v) {
    // The look-up returns null both for an absent key and for an error of its own; only the absent
    // key becomes a NameError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return false;
  }
  slot = Py_NewRef(v);
  return true;
}

// Imports module `name` (absolutely, with the module's namespace as globals)
// and binds it, or its attribute `from` when given, under `bind_as`.
bool import_and_bind(PyObject* m, PyObject* name, PyObject* from, PyObject* bind_as) {
  // Stays null for a plain import. With `from` given, a non-empty list makes the import return the
  // named module itself, even for a dotted name, rather than its top package.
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
      // A missing attribute becomes ImportError, as in Python's own from-import; other errors pass
      // through unchanged.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", from);
      return false;
    }
  } else {
    value = std::move(imported);
  }
  // The dict takes its own reference, so value may be released on return.
  return PyDict_SetItem(PyModule_GetDict(m), bind_as, value.get()) == 0;
}

// The order matters: the constants come first because the later steps take their names from them,
// and the functions come before the Loaded record that borrows them. Each object goes into the
// record as soon as it exists, so that clear_record can find it after a failure further on.
bool exec_body(PyObject* m) {
  // Constants and captured builtins.
  if (!consts::build()) return false;
  const consts::Constants& c = consts::constants();
  for (int f = 0; f < kFuncCount; ++f) {
    for (Py_ssize_t p = 0; p < kFuncs[f].arity(); ++p) {
      if (!(record.param_names[f][p] = PyUnicode_InternFromString(kFuncs[f].params[p]))) return false;
    }
  }
  record.builtins = modsetup::builtins_dict();
  PyObject* builtins = record.builtins;
  if (!builtins) return false;
  if (!fetch_builtin(builtins, c.str_round, record.round) || !fetch_builtin(builtins, c.str_range, record.range) ||
      !fetch_builtin(builtins, c.str_max, record.max))
    return false;
  // Unlike round, range and max, len may be absent: a missing key leaves null and the load goes
  // on, and only an error in the look-up itself stops it.
  record.len = Py_XNewRef(PyDict_GetItemWithError(builtins, c.str_len));
  if (!record.len && PyErr_Occurred()) return false;

  // The imports, in this order.
  if (!import_and_bind(m, c.str_Tablehand, nullptr, c.str_Tablehand) ||
      !import_and_bind(m, c.str_time, nullptr, c.str_time) || !import_and_bind(m, c.str_random, nullptr, c.str_random) ||
      !import_and_bind(m, c.str_datetime, c.str_datetime, c.str_datetime) ||
      !import_and_bind(m, c.str_math, nullptr, c.str_math) ||
      !import_and_bind(m, c.str_Live_Graph, nullptr, c.str_Live_Graph))
    return false;

  // The functions, in this order.
  for (int f = 0; f < kFuncCount; ++f) {
    // The module is passed as the functions' self, and the last argument becomes their __module__.
    // The new reference belongs to the record.
    PyObject* fn = PyCFunction_NewEx(&method_defs[f], m, c.str_Quadshift);
    if (!fn) return false;
    record.functions[f] = fn;
    // The namespace gets a reference of its own, so rebinding the name there later leaves
    // own_function returning the original object.
    if (PyModule_AddObjectRef(m, kFuncs[f].name, fn) < 0) return false;
  }
  // Filled only after the loop, since own_function would return null for a function not yet
  // created.
  const quadshift::Loaded loaded = {
      PyModule_GetDict(m),
      record.builtins,
      record.round,
      record.len,
      quadshift::own_function(quadshift::Func::simulator),
      quadshift::own_function(quadshift::Func::winning_results),
      quadshift::own_function(quadshift::Func::nearest_multiple_of_4),
      &tally,
  };
  return analysis::capture_standard(loaded);
}

int qs_exec(PyObject* m) {
  return modsetup::exec(record.setup, m, "Quadshift", kTracebackFile, exec_body, clear_record);
}

// The import system runs the create slot first and then the exec slot; the zero entry ends the
// list.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(qs_create)},
    {Py_mod_exec, reinterpret_cast<void*>(qs_exec)},
    {0, nullptr},
};

// Empty because exec_body creates the function objects itself and keeps them in the record for
// own_function.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// The 0 is the size of per-module state: the state lives in the process-wide record instead, and
// multi-phase initialisation does not accept a negative size.
quadshift::Definition definition = {
    {PyModuleDef_HEAD_INIT, "Quadshift", nullptr, 0, no_methods, slots, nullptr, nullptr, nullptr},
    &tally,
};

}  // namespace

namespace quadshift {

PyObject* module_dict() { return record.setup.module ? PyModule_GetDict(record.setup.module) : nullptr; }

PyObject* builtins_dict() { return record.builtins; }

// The module's dict is fetched anew each time, so a name rebound there after the load is found
// before the builtin of the same name.
PyObject* lookup(PyObject* name) { return modsetup::lookup(module_dict(), record.builtins, name); }

PyObject* builtin_round() { return record.round; }
PyObject* builtin_range() { return record.range; }
PyObject* builtin_max() { return record.max; }
PyObject* builtin_len() { return record.len; }

// Null until the load has created that function, and again after clear_record.
PyObject* own_function(Func f) { return record.functions[static_cast<int>(f)]; }

void add_traceback_entry(Func f) { cpython::add_traceback(kFuncs[static_cast<int>(f)].qualified, kTracebackFile, 0); }

bool print_line(PyObject* text) {
  if (!record.print) {
    PyObject* builtins = builtins_dict();
    if (!builtins) {
      PyErr_SetString(PyExc_SystemError, "Quadshift is not loaded");
      return false;
    }
    // A failed capture leaves the slot null, so the next line of output tries again. After a
    // success, a replacement of print in the builtins module is no longer noticed.
    if (!fetch_builtin(builtins, consts::constants().str_print, record.print)) return false;
  }
  Ref printer = borrow(record.print);
  Ref res = steal(PyObject_CallOneArg(printer.get(), text));
  return static_cast<bool>(res);
}

// Follows Python's round on floats, so 2.675, stored slightly below that value, gives 2.67.
PyObject* round2(PyObject* x) { return round_to(x, consts::constants().int2); }

// Needs a completed load, because the captured round is null before it.
PyObject* round_to(PyObject* x, PyObject* ndigits) {
  PyObject* args[] = {x, ndigits};
  return PyObject_Vectorcall(record.round, args, 2, nullptr);
}

}  // namespace quadshift

// Returns the definition and not a module; the import system then creates and fills the module
// through the slots. The name must be PyInit_ followed by the module's name.
PyMODINIT_FUNC PyInit_Quadshift(void) { return PyModuleDef_Init(&definition.def); }
