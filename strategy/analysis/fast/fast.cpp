#include "strategy/analysis/fast/fast.hpp"

#include <array>
#include <cstring>

#include "common/cpython_private.hpp"

#include "strategy/analysis/fast/session.hpp"
#include "strategy/analysis/fast/tally.hpp"
#include "strategy/analysis/generic.hpp"
#include "strategy/betting/ladder.hpp"
#include "strategy/constants.hpp"
#include "strategy/frame.hpp"

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace fast {
namespace {

// Spins between two checks for signals, about a millisecond: a check writes
// the state back, checks the guards and takes the state again (a few
// microseconds through the generator's layout), so this keeps it well
// under 0.5% of a long estimate.
constexpr uint64_t kSpinsPerCheck = uint64_t{1} << 18;

constexpr const char* kRandomQualnames[] = {"Random.choice", "Random.sample", "Random.randint",
                                            "Random.randrange", "Random._randbelow_with_getrandbits"};
constexpr int kMethodCount = 5;  // consts' random_method, in this order
constexpr int kGlobalCount = 4;   // see global_names
constexpr int kBuiltinCount = 4;  // see builtin_names
constexpr int kToolCount = 6;     // sys.monitoring's tool ids
// The Python frames and the C recursion units that the rules' deepest call
// takes from where a function of ours runs (randint -> randrange ->
// _randbelow, getrandbits under it; sample's isinstance check), with room to
// spare: below them the rules could meet RecursionError, so only the generic
// path may run.
constexpr int kPythonFramesNeeded = 8;
constexpr int kCUnitsNeeded = 32;
// The source of ABCMeta.__instancecheck__ as the interpreter's abc module
// defines it: its bytecode is compared with that of this text.
constexpr const char* kInstancecheckSource =
    "def __instancecheck__(cls, instance):\n    return _abc_instancecheck(cls, instance)\n";

const consts::Constants& names() { return consts::get(); }

// The module globals and the builtins that random's methods read on the
// draws the ladder makes (the other names they use lie on paths it never takes).
std::array<PyObject*, kGlobalCount> global_names() {
  const consts::Constants& c = names();
  return {c.str__index, c.str__ceil, c.str__log, c.str__Sequence};
}
std::array<PyObject*, kBuiltinCount> builtin_names() {
  const consts::Constants& c = names();
  return {c.str_len, c.str_isinstance, c.str_list, c.str_range};
}
}  // namespace

bool plain_keys(PyObject* d) {
  // Only a dict's keys table can be read here.
  if (!PyDict_Check(d)) return false;
  // A dict that once held another key keeps the kind for any keys: scan it.
  if (cpython::layouts().keys_kind && cpython::keys_kind(d) != 0) return true;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key)) return false;
  return true;
}

namespace {

// name's entry in d (borrowed), or null without an error when it is missing
// or when d holds a key whose comparison could run code (so that the rules
// would run it too, and the native path does not apply).
PyObject* read(PyObject* d, PyObject* name) {
  if (!plain_keys(d)) return nullptr;
  return PyDict_GetItemWithError(d, name);
}

// The namespace entry for name (module, then builtins), borrowed; null
// without an error when it is missing or unreadable as above.
PyObject* peek(PyObject* name) {
  PyObject* d = frame::module_dict();
  if (d) {
    if (!plain_keys(d)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (v || PyErr_Occurred()) return v;
  }
  PyObject* builtins = frame::builtins_dict();
  return builtins ? read(builtins, name) : nullptr;
}

bool text_is(PyObject* s, const char* text) {
  return s && PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, text) == 0;
}

// f is random.py's own function `qualname`, defined with the globals g.
bool standard_function(PyObject* f, const char* qualname, PyObject* g) {
  if (!f || !PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != g) return false;
  PyObject* code = cpython::function_code(f);
  if (!text_is(cpython::function_qualname(f), qualname) || !text_is(cpython::code_qualname(code), qualname))
    return false;
  PyObject* file = read(g, names().str___file__);
  PyObject* filename = cpython::code_filename(code);
  return file && PyUnicode_Check(filename) && PyUnicode_Compare(file, filename) == 0;
}

// f is the interpreter's own C function `name` of the built-in module
// `module`: its method entry is one of that module's table, and it is bound
// to that module. Neither can be made from Python code, so a wrapper
// installed before our load fails this where an identity check would not.
bool genuine_cfunction(PyObject* f, const char* module, const char* name) {
  if (!f || !PyCFunction_CheckExact(f)) return false;
  PyObject* owner = PyCFunction_GET_SELF(f);
  if (!owner || !PyModule_CheckExact(owner)) return false;
  PyModuleDef* def = PyModule_GetDef(owner);
  if (!def || !def->m_name || std::strcmp(def->m_name, module) != 0 || !def->m_methods) return false;
  const PyMethodDef* entry = cpython::cfunction_entry(f);
  for (const PyMethodDef* m = def->m_methods; m->ml_name; ++m)
    if (m == entry) return std::strcmp(m->ml_name, name) == 0;
  return false;
}

// d is a method of the C base class named `name`.
bool base_method(PyObject* d, PyTypeObject* base, const char* name) {
  if (!d || !Py_IS_TYPE(d, &PyMethodDescr_Type)) return false;
  return cpython::descriptor_type(d) == base && std::strcmp(cpython::descriptor_name(d), name) == 0;
}

// What the standard generator's methods are and what they read, captured at
// load (owned): the native path runs only while every piece is in place.
struct Standard {
  PyObject* Random;  // random.Random
  PyObject* base;    // its C base, _random.Random
  PyObject* functions[kMethodCount];
  PyObject* code[kMethodCount];
  PyObject* defaults[kMethodCount];     // or null
  PyObject* kwdefaults[kMethodCount];   // or null; the dict itself
  PyObject* kwdefaults_was[kMethodCount];  // a copy of its entries
  PyObject* globals;   // random's namespace, the methods' globals
  PyObject* builtins;  // the methods' builtins
  PyObject* global_values[kGlobalCount];
  PyObject* builtin_values[kBuiltinCount];
  PyObject* getrandbits;  // the C base's methods
  PyObject* getstate;
  PyObject* setstate;
  PyObject* ceil;        // math.ceil
  PyObject* get_events;  // sys.monitoring.get_events
  PyObject* tool_ids[kToolCount];
  // When _Sequence is an ABC: its metaclass, the __instancecheck__ that
  // isinstance finds there, its code, its globals and the _abc C functions.
  PyObject* sequence_meta;
  PyObject* instancecheck;
  PyObject* instancecheck_code;
  PyObject* abc_globals;
  PyObject* abc_instancecheck;
  PyObject* abc_get_dump;
  PyObject* probe_list;  // an empty list, for the check of the ABC's cache
};
Standard std_{};

PyObject** standard_slots() { return reinterpret_cast<PyObject**>(&std_); }
constexpr size_t kStandardSlots = sizeof(Standard) / sizeof(PyObject*);

void clear_standard() {
  PyObject** slots = standard_slots();
  for (size_t i = 0; i < kStandardSlots; ++i) Py_CLEAR(slots[i]);
}

// slot = d[name], owned; 1, 0 when missing or d unreadable, -1 error.
int take(PyObject*& slot, PyObject* d, PyObject* name) {
  PyObject* v = read(d, name);
  if (!v) return PyErr_Occurred() ? -1 : 0;
  slot = Py_NewRef(v);
  return 1;
}

// The live dict holds exactly the entries of the copy, the same objects.
bool same_entries(PyObject* live, PyObject* copy) {
  if (!plain_keys(live) || PyDict_GET_SIZE(live) != PyDict_GET_SIZE(copy)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(copy, &pos, &key, &value))
    if (PyDict_GetItemWithError(live, key) != value) return false;
  return true;
}

// The bytecode of f's code is that of source's one function.
int same_bytecode(PyObject* code, const char* source) {
  Ref module = steal(Py_CompileString(source, "<reference>", Py_file_input));
  if (!module) return -1;
  PyObject* reference = nullptr;
  Ref consts = steal(PyObject_GetAttrString(module.get(), "co_consts"));
  if (!consts) return -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i)
    if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), i))) reference = PyTuple_GET_ITEM(consts.get(), i);
  if (!reference) return 0;
  Ref got = steal(cpython::code_bytes(code));
  Ref want = steal(cpython::code_bytes(reference));
  if (!got || !want) return -1;
  if (cpython::code_argcount(code) != cpython::code_argcount(reference) ||
      cpython::code_flags(code) != cpython::code_flags(reference))
    return 0;
  const int same_code = PyObject_RichCompareBool(got.get(), want.get(), Py_EQ);
  if (same_code <= 0) return same_code;
  return PyObject_RichCompareBool(cpython::code_names(code), cpython::code_names(reference), Py_EQ);
}

// random.sample's isinstance(population, _Sequence). For an exact type the
// interpreter decides it without running code; for an ABC it runs the
// metaclass's __instancecheck__, which must then be abc's own, calling the
// _abc module's C function. 1 captured (or nothing to capture), 0 not
// standard, -1 error.
int capture_sequence_check(Standard& s) {
  PyObject* seq = s.global_values[3];
  if (!PyType_Check(seq)) return 0;
  if (PyType_CheckExact(seq)) return 1;
  auto* meta = Py_TYPE(seq);
  if (meta->tp_getattro != PyType_Type.tp_getattro) return 0;
  PyObject* check = cpython::type_lookup(meta, names().str___instancecheck__);
  if (!check || !PyFunction_Check(check) || cpython::function_closure(check)) return 0;
  PyObject* code = cpython::function_code(check);
  const int same = same_bytecode(code, kInstancecheckSource);
  if (same <= 0) return same;
  PyObject* g = PyFunction_GET_GLOBALS(check);
  if (!PyDict_CheckExact(g) || !plain_keys(g)) return 0;
  PyObject* c_check = PyDict_GetItemWithError(g, names().str__abc_instancecheck);
  if (!c_check) return PyErr_Occurred() ? -1 : 0;
  if (!genuine_cfunction(c_check, "_abc", "_abc_instancecheck")) return 0;
  s.sequence_meta = Py_NewRef(reinterpret_cast<PyObject*>(meta));
  s.instancecheck = Py_NewRef(check);
  s.instancecheck_code = Py_NewRef(code);
  s.abc_globals = Py_NewRef(g);
  s.abc_instancecheck = Py_NewRef(c_check);
  s.abc_get_dump = PyObject_GetAttrString(PyCFunction_GET_SELF(c_check), "_get_dump");
  if (!s.abc_get_dump) return -1;
  if (!genuine_cfunction(s.abc_get_dump, "_abc", "_get_dump")) return 0;
  s.probe_list = PyList_New(0);
  return s.probe_list ? 1 : -1;
}

// An ABC answers from its cache once it has answered for list; a cold cache
// would make the rules run its __subclasscheck__ (genuine here, and caching
// its answer), which the native path does not. The load asks once, so that
// sessions start native; the answer is always True for the standard ABC.
int warm_sequence_check(Standard& s) {
  if (!s.sequence_meta || cpython::profile_or_trace(PyThreadState_Get())) return 1;
  const int is = PyObject_IsInstance(s.probe_list, s.global_values[3]);
  return is < 0 ? -1 : 1;
}

// Fills std_ from the namespace just loaded: 1 when random, its class and
// math are the standard ones, 0 when not (std_ is left empty), -1 error.
int capture_standard() {
  Standard& s = std_;
  PyObject* ns = frame::module_dict();
  PyObject* random = ns ? read(ns, names().str_random) : nullptr;
  if (!random) return PyErr_Occurred() ? -1 : 0;
  if (!PyModule_CheckExact(random)) return 0;
  PyObject* g = PyModule_GetDict(random);
  int got = take(s.Random, g, names().str_Random);
  if (got <= 0) return got;
  if (!PyType_Check(s.Random)) return 0;
  auto* type = reinterpret_cast<PyTypeObject*>(s.Random);
  PyTypeObject* base = type->tp_base;
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !base || std::strcmp(base->tp_name, "_random.Random") != 0 ||
      !type->tp_mro || PyTuple_GET_SIZE(type->tp_mro) != 3)
    return 0;
  s.base = Py_NewRef(reinterpret_cast<PyObject*>(base));
  s.globals = Py_NewRef(g);

  Ref type_dict = steal(PyType_GetDict(type));
  Ref base_dict = steal(PyType_GetDict(base));
  if (!type_dict || !base_dict) return -1;
  for (int k = 0; k < kMethodCount; ++k) {
    got = take(s.functions[k], type_dict.get(), names().random_method[k]);
    if (got <= 0) return got;
    if (!standard_function(s.functions[k], kRandomQualnames[k], g)) return PyErr_Occurred() ? -1 : 0;
    PyObject* fn = s.functions[k];
    s.code[k] = Py_NewRef(cpython::function_code(fn));
    s.defaults[k] = Py_XNewRef(cpython::function_defaults(fn));
    PyObject* kwdefaults = cpython::function_kwdefaults(fn);
    if (kwdefaults) {
      if (!PyDict_CheckExact(kwdefaults) || !plain_keys(kwdefaults)) return 0;
      s.kwdefaults[k] = Py_NewRef(kwdefaults);
      s.kwdefaults_was[k] = PyDict_Copy(kwdefaults);
      if (!s.kwdefaults_was[k]) return -1;
    }
    if (k == 0) s.builtins = Py_NewRef(cpython::function_builtins(fn));
    if (cpython::function_builtins(fn) != s.builtins) return 0;
  }
  for (int i = 0; i < kGlobalCount; ++i)
    if ((got = take(s.global_values[i], g, global_names()[i])) <= 0) return got;
  for (int i = 0; i < kBuiltinCount; ++i)
    if ((got = take(s.builtin_values[i], s.builtins, builtin_names()[i])) <= 0) return got;
  // What stood there at load may already have been a host's wrapper: each
  // must be the interpreter's own (see global_names and builtin_names).
  if (!genuine_cfunction(s.global_values[0], "_operator", "index") ||
      !genuine_cfunction(s.global_values[1], "math", "ceil") || !genuine_cfunction(s.global_values[2], "math", "log") ||
      !genuine_cfunction(s.builtin_values[0], "builtins", "len") ||
      !genuine_cfunction(s.builtin_values[1], "builtins", "isinstance") ||
      s.builtin_values[2] != reinterpret_cast<PyObject*>(&PyList_Type) ||
      s.builtin_values[3] != reinterpret_cast<PyObject*>(&PyRange_Type) ||
      !genuine_cfunction(frame::builtin_round(), "builtins", "round") ||
      (frame::builtin_len() && !genuine_cfunction(frame::builtin_len(), "builtins", "len")))
    return 0;
  if ((got = capture_sequence_check(s)) <= 0) return got;
  if ((got = take(s.getrandbits, base_dict.get(), names().str_getrandbits)) <= 0 ||
      (got = take(s.getstate, base_dict.get(), names().str_getstate)) <= 0 ||
      (got = take(s.setstate, base_dict.get(), names().str_setstate)) <= 0)
    return got;
  if (!base_method(s.getrandbits, base, "getrandbits") || !base_method(s.getstate, base, "getstate") ||
      !base_method(s.setstate, base, "setstate"))
    return 0;

  // math.ceil: the C function of the module math.
  PyObject* math = read(ns, names().str_math);
  if (!math) return PyErr_Occurred() ? -1 : 0;
  if (!PyModule_CheckExact(math)) return 0;
  if ((got = take(s.ceil, PyModule_GetDict(math), names().str_ceil)) <= 0) return got;
  if (!genuine_cfunction(s.ceil, "math", "ceil")) return 0;

  PyObject* monitoring = PySys_GetObject("monitoring");
  if (!monitoring) return PyErr_Occurred() ? -1 : 0;
  s.get_events = PyObject_GetAttr(monitoring, names().str_get_events);
  if (!s.get_events) return -1;
  if (!genuine_cfunction(s.get_events, "sys.monitoring", "get_events")) return 0;
  for (int id = 0; id < kToolCount; ++id)
    if (!(s.tool_ids[id] = PyLong_FromLong(id))) return -1;
  return warm_sequence_check(s);
}

// A profile or trace function, or a monitoring tool, would see the calls that
// the rules make and the native path does not: 1 one is there, 0, -1 error.
// A tool is seen by its events, global or local to the code the rules run,
// not by its name: freeing a tool id clears only the name.
int hooks_active() {
  PyThreadState* ts = PyThreadState_Get();
  if (cpython::profile_or_trace(ts)) return 1;
  for (PyObject* id : std_.tool_ids) {
    Ref events = steal(PyObject_CallOneArg(std_.get_events, id));
    if (!events) return -1;
    const long set = PyLong_AsLong(events.get());
    if (set == -1 && PyErr_Occurred()) return -1;
    if (set != 0) return 1;
  }
  for (PyObject* code : std_.code)
    if (cpython::local_events_on(code)) return 1;
  if (std_.instancecheck_code && cpython::local_events_on(std_.instancecheck_code)) return 1;
  return 0;
}

// Below this depth the rules could raise RecursionError.
bool depth_left() {
  const PyThreadState* ts = PyThreadState_Get();
  return cpython::python_frames_left(ts) >= kPythonFramesNeeded && cpython::c_units_left(ts) >= kCUnitsNeeded;
}

// A class whose hash and equality are the interpreter's defaults for
// classes: comparing it with list, as the ABC's cache lookup does, runs no code.
bool plain_class(PyObject* o) {
  PyTypeObject* meta = Py_TYPE(o);
  return PyType_Check(o) && meta->tp_hash == PyType_Type.tp_hash && meta->tp_richcompare == PyType_Type.tp_richcompare;
}

// isinstance(population, _Sequence) on an exact list gives True and runs no
// interpreter code: 1, 0 (it would run code, or not give True), -1 error.
int sequence_check_inert() {
  const Standard& s = std_;
  PyObject* seq = s.global_values[3];
  if (PyType_CheckExact(seq)) return PyType_IsSubtype(&PyList_Type, reinterpret_cast<PyTypeObject*>(seq));
  auto* meta = Py_TYPE(seq);
  if (reinterpret_cast<PyObject*>(meta) != s.sequence_meta || meta->tp_getattro != PyType_Type.tp_getattro) return 0;
  // The method isinstance finds, abc's own, still reading _abc's C function.
  PyObject* check = cpython::type_lookup(meta, names().str___instancecheck__);
  if (check != s.instancecheck || cpython::function_code(check) != s.instancecheck_code ||
      PyFunction_GET_GLOBALS(check) != s.abc_globals || !plain_keys(s.abc_globals))
    return 0;
  if (PyDict_GetItemWithError(s.abc_globals, names().str__abc_instancecheck) != s.abc_instancecheck)
    return PyErr_Occurred() ? -1 : 0;
  // The C function reads cls._abc_impl through plain attribute access...
  if (cpython::type_lookup(meta, names().str__abc_impl)) return 0;
  PyObject* impl = cpython::type_lookup(reinterpret_cast<PyTypeObject*>(seq), names().str__abc_impl);
  if (!impl || Py_TYPE(impl)->tp_descr_get || std::strcmp(Py_TYPE(impl)->tp_name, "_abc._abc_data") != 0) return 0;
  // ... and answers True from its cache when list is there and no entry
  // met on the way can run code when compared.
  Ref dump = steal(PyObject_CallOneArg(s.abc_get_dump, seq));
  if (!dump) return -1;
  if (!PyTuple_CheckExact(dump.get()) || PyTuple_GET_SIZE(dump.get()) != 4) return 0;
  PyObject* cache = PyTuple_GET_ITEM(dump.get(), 1);
  if (!PyAnySet_CheckExact(cache)) return 0;
  Ref it = steal(PyObject_GetIter(cache));
  if (!it) return -1;
  bool has_list = false;
  while (PyObject* entry = PyIter_Next(it.get())) {
    Ref ref = steal(entry);
    if (!PyWeakref_CheckRefExact(entry)) return 0;
    PyObject* target = PyWeakref_GetObject(entry);
    if (target == Py_None) continue;  // a dead entry compares by identity
    if (!plain_class(target)) return 0;
    has_list |= target == reinterpret_cast<PyObject*>(&PyList_Type);
  }
  if (PyErr_Occurred()) return -1;
  return has_list;
}

struct Generator {
  PyObject* instance = nullptr;  // borrowed from the namespace
};

// f is still the captured method k: its code, defaults and keyword defaults.
bool method_intact(PyObject* f, int k) {
  const Standard& s = std_;
  if (f != s.functions[k]) return false;
  if (cpython::function_code(f) != s.code[k] || cpython::function_defaults(f) != s.defaults[k] ||
      cpython::function_kwdefaults(f) != s.kwdefaults[k])
    return false;
  return !s.kwdefaults[k] || same_entries(s.kwdefaults[k], s.kwdefaults_was[k]);
}

// Resolves Quadshift.random to the one random.Random instance whose choice,
// sample and randint it offers, with the class's methods, what they read and
// the C generator's methods as captured at load, and nothing of theirs
// shadowed on the instance. 1 found, 0 a guard failed, -1 error.
int find_generator(Generator& out) {
  const Standard& s = std_;
  PyObject* random = peek(names().str_random);
  if (!random) return PyErr_Occurred() ? -1 : 0;

  PyObject* instance = nullptr;
  if (PyModule_CheckExact(random)) {
    PyObject* d = PyModule_GetDict(random);
    if (!plain_keys(d)) return 0;
    for (int k = 0; k < 3; ++k) {
      PyObject* m = PyDict_GetItemWithError(d, names().random_method[k]);
      if (!m) return PyErr_Occurred() ? -1 : 0;
      if (!PyMethod_Check(m) || PyMethod_GET_FUNCTION(m) != s.functions[k]) return 0;
      if (instance && PyMethod_GET_SELF(m) != instance) return 0;
      instance = PyMethod_GET_SELF(m);
    }
  } else {
    instance = random;
  }

  auto* type = Py_TYPE(instance);
  if (reinterpret_cast<PyObject*>(type) != s.Random || type->tp_getattro != PyObject_GenericGetAttr ||
      reinterpret_cast<PyObject*>(type->tp_base) != s.base || !type->tp_mro || PyTuple_GET_SIZE(type->tp_mro) != 3 ||
      PyTuple_GET_ITEM(type->tp_mro, 1) != s.base)
    return 0;
  Ref type_dict = steal(PyType_GetDict(type));
  Ref base_dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(s.base)));
  if (!type_dict || !base_dict) return -1;
  if (!plain_keys(type_dict.get()) || !plain_keys(base_dict.get())) return 0;
  for (int k = 0; k < kMethodCount; ++k) {
    PyObject* f = PyDict_GetItemWithError(type_dict.get(), names().random_method[k]);
    if (!method_intact(f, k)) return PyErr_Occurred() ? -1 : 0;
  }
  if (PyDict_Contains(type_dict.get(), names().str_getrandbits) != 0) return PyErr_Occurred() ? -1 : 0;
  if (PyDict_GetItemWithError(base_dict.get(), names().str_getrandbits) != s.getrandbits ||
      PyDict_GetItemWithError(base_dict.get(), names().str_getstate) != s.getstate ||
      PyDict_GetItemWithError(base_dict.get(), names().str_setstate) != s.setstate)
    return PyErr_Occurred() ? -1 : 0;

  // What the methods read: their globals, and builtins that no global shadows.
  if (!plain_keys(s.globals) || !plain_keys(s.builtins)) return 0;
  for (int i = 0; i < kGlobalCount; ++i)
    if (PyDict_GetItemWithError(s.globals, global_names()[i]) != s.global_values[i]) return PyErr_Occurred() ? -1 : 0;
  for (int i = 0; i < kBuiltinCount; ++i) {
    const int shadowed = PyDict_Contains(s.globals, builtin_names()[i]);
    if (shadowed != 0) return shadowed < 0 ? -1 : 0;
    if (PyDict_GetItemWithError(s.builtins, builtin_names()[i]) != s.builtin_values[i]) return PyErr_Occurred() ? -1 : 0;
  }
  const int sequence = sequence_check_inert();
  if (sequence <= 0) return sequence;

  // Nothing of the above shadowed on the instance.
  Ref inst_dict = steal(PyObject_GenericGetDict(instance, nullptr));
  if (!inst_dict) return -1;
  if (!PyDict_CheckExact(inst_dict.get()) || !plain_keys(inst_dict.get())) return 0;
  const auto& methods = names().random_method;
  for (PyObject* name : {methods[0], methods[1], methods[2], methods[3], methods[4], names().str_getrandbits}) {
    const int has = PyDict_Contains(inst_dict.get(), name);
    if (has != 0) return has < 0 ? -1 : 0;
  }
  out.instance = instance;
  return 1;
}

// No hook is active, winning_results, nearest_multiple_of_4 and
// (with_simulator) Quadshift_Simulator are our own functions, len is the
// builtin and math.ceil the standard one. 1, 0 or -1.
int names_hold(bool with_simulator) {
  if (!std_.Random || !depth_left()) return 0;
  const int hooks = hooks_active();
  if (hooks != 0) return hooks < 0 ? -1 : 0;
  PyObject* wr = peek(names().str_winning_results);
  if (wr != frame::own_function(frame::Func::winning_results)) return PyErr_Occurred() ? -1 : 0;
  PyObject* nm = peek(names().str_nearest_multiple_of_4);
  if (nm != frame::own_function(frame::Func::nearest_multiple_of_4)) return PyErr_Occurred() ? -1 : 0;
  if (with_simulator) {
    PyObject* sim = peek(names().str_Quadshift_Simulator);
    if (sim != frame::own_function(frame::Func::simulator)) return PyErr_Occurred() ? -1 : 0;
  }
  PyObject* len = peek(names().str_len);
  if (!len || len != frame::builtin_len()) return PyErr_Occurred() ? -1 : 0;
  PyObject* math = peek(names().str_math);
  if (!math) return PyErr_Occurred() ? -1 : 0;
  if (!PyModule_CheckExact(math)) return 0;
  PyObject* ceil = read(PyModule_GetDict(math), names().str_ceil);
  return ceil == std_.ceil ? 1 : PyErr_Occurred() ? -1 : 0;
}

bool read_state(const Generator& gen, Mt19937& mt) {
  Ref st = steal(PyObject_CallOneArg(std_.getstate, gen.instance));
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
  mt.loaded();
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

// Finishes a session on interpreter objects from the state reached natively,
// at the loop test, exactly as the generic simulator goes on from there.
PyObject* finish_generic(PyObject* const* session, const Session& s) {
  betting::Ladder lad;
  if (!lad.start(session[0], session[1], session[2], session[3])) return nullptr;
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
  return analysis::play_out(lad, false);
}

PyObject* verdict_object(Verdict v) {
  if (v == Verdict::yes) return Py_NewRef(names().str_yes);
  if (v == Verdict::no) return Py_NewRef(names().str_no);
  Py_RETURN_NONE;
}

// Lets pending signals run their handlers with the state written back, then
// takes the state again if the guards still hold: 1 go on natively, 0 a
// guard fails now (nothing held), -1 error (a handler raised).
int check_signals(Hold& hold, bool with_simulator) {
  if (!hold.release()) return -1;
  if (PyErr_CheckSignals() < 0) return -1;
  const int names = names_hold(with_simulator);
  if (names <= 0) return names;
  return hold.acquire();
}

// Plays one session to its end: natively while the guards hold, else on
// through the generic ladder. *answer is set to a new reference ("yes",
// "no" or None) when the session left the native path, else to null with
// *v the native verdict. *still_native tells whether the guards still hold.
bool play_session(Hold& hold, const Plan& plan, PyObject* const* session, bool with_simulator, uint64_t& budget,
                  Verdict* v, PyObject** answer, bool* still_native) {
  Session s(plan);
  *answer = nullptr;
  *still_native = true;
  for (;;) {
    const Stop stop = play(hold.mt(), plan, s, budget);
    if (stop == Stop::done) {
      *v = verdict(plan, s);
      return true;
    }
    if (stop == Stop::paused) {
      budget = kSpinsPerCheck;
      const int go = check_signals(hold, with_simulator);
      if (go < 0) return false;
      if (go) continue;
      *still_native = false;
    }
    // Out of the native range, or a guard failed: the rest goes generic.
    if (!hold.release()) return false;
    *answer = finish_generic(session, s);
    return *answer != nullptr;
  }
}

}  // namespace

Tally tally;

bool capture() {
  // The probes first: capturing reads dicts, and the hold the generator.
  Ref random_module = steal(PyImport_GetModule(names().str__random));
  if (!random_module && PyErr_Occurred()) return false;
  Ref random_type;
  if (random_module) {
    random_type = steal(PyObject_GetAttr(random_module.get(), names().str_Random));
    if (!random_type) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
    }
  }
  if (!cpython::probe_layouts(random_type.get())) return false;
  const int got = capture_standard();
  if (got <= 0) clear_standard();
  return got >= 0;
}

void release_capture() { clear_standard(); }

Hold::~Hold() {
  if (!instance_) return;
  PyObject* exc = PyErr_GetRaisedException();
  if (!release()) PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(exc);
}

namespace {

// The instance's C generator is the one whose layout the load confirmed: its
// state moves without building the 625 ints of getstate and setstate.
cpython::RandomObject* by_layout(PyObject* instance) {
  if (!std_.base || cpython::layouts().random_type != std_.base || tally.state_by_tuples) return nullptr;
  if (!PyObject_TypeCheck(instance, reinterpret_cast<PyTypeObject*>(std_.base))) return nullptr;
  return reinterpret_cast<cpython::RandomObject*>(instance);
}

}  // namespace

int Hold::acquire() {
  Generator gen;
  const int found = find_generator(gen);
  if (found <= 0) {
    if (found == 0 && !release()) return -1;
    return found;
  }
  if (instance_.get() == gen.instance) return 1;
  if (!release()) return -1;
  // Own both first: reading the state runs no interpreter code, but the
  // references must not depend on the namespace entry staying put.
  Ref instance = borrow(gen.instance);
  Ref setstate = borrow(std_.setstate);
  if (const cpython::RandomObject* r = by_layout(gen.instance)) {
    std::memcpy(mt_.state, r->state, sizeof mt_.state);
    mt_.index = r->index;
    mt_.loaded();
  } else if (!read_state(gen, mt_)) {
    return -1;
  }
  instance_ = std::move(instance);
  setstate_ = std::move(setstate);
  return 1;
}

bool Hold::release() {
  if (!instance_) return true;
  if (cpython::RandomObject* r = by_layout(instance_.get())) {
    // What the C setstate does with the tuple, without the tuple.
    std::memcpy(r->state, mt_.state, sizeof r->state);
    r->index = mt_.index;
    instance_.reset();
    setstate_.reset();
    return true;
  }
  // The state goes first: if it cannot be built, the native copy stays for
  // a later attempt (the destructor's, at the latest).
  Ref st = steal(state_tuple(mt_));
  if (!st) return false;
  Ref instance = std::move(instance_);
  Ref setstate = std::move(setstate_);
  PyObject* args[] = {instance.get(), st.get()};
  Ref res = steal(PyObject_Vectorcall(setstate.get(), args, 2, nullptr));
  return static_cast<bool>(res);
}

bool inert(PyObject* o) { return PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o); }

bool inert_lookups() {
  PyObject* d = frame::module_dict();
  PyObject* builtins = frame::builtins_dict();
  return d && builtins && plain_keys(d) && plain_keys(builtins);
}

int simulator(PyObject* const* session, PyObject** out) {
  Plan plan;
  if (!plan_from(session, plan)) return 0;
  const int names = names_hold(false);
  if (names <= 0) return names;
  Hold hold;
  const int got = hold.acquire();
  if (got <= 0) return got;
  uint64_t budget = kSpinsPerCheck;
  Verdict v;
  PyObject* answer;
  bool still_native;
  if (!play_session(hold, plan, session, false, budget, &v, &answer, &still_native)) return -1;
  if (!hold.release()) {
    Py_XDECREF(answer);
    return -1;
  }
  if (!answer) ++tally.simulator_sessions;
  *out = answer ? answer : verdict_object(v);
  return *out ? 1 : -1;
}

bool passes(Hold& hold, PyObject* const* session, long total, GenericPasses generic, Ref& count) {
  long yes = 0;
  long i = 0;
  Plan plan;
  if (plan_from(session, plan)) {
    int go = names_hold(true);
    if (go > 0) go = hold.acquire();
    if (go < 0) return false;
    uint64_t budget = kSpinsPerCheck;
    while (go && i < total) {
      Verdict v;
      PyObject* answer;
      bool still_native;
      if (!play_session(hold, plan, session, true, budget, &v, &answer, &still_native)) return false;
      if (answer) {
        Ref owned = steal(answer);
        const int is_yes = PyObject_RichCompareBool(owned.get(), names().str_yes, Py_EQ);
        if (is_yes < 0) return false;
        yes += is_yes;
        // The hand-over ran interpreter code: look at the guards afresh.
        go = still_native ? names_hold(true) : 0;
        if (go > 0) go = hold.acquire();
        if (go < 0) return false;
      } else {
        yes += v == Verdict::yes;
        ++tally.estimate_sessions;
      }
      ++i;
    }
  }
  count = steal(PyLong_FromLong(yes));
  if (!count) return false;
  if (i == total) return true;
  return hold.release() && generic(i, total, count, session);
}

}  // namespace fast
