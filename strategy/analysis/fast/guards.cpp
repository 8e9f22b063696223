// The guards of the native path (see guards.hpp): what they compare against,
// captured at load as owned references, and the one check of a session.
#include "strategy/analysis/fast/guards.hpp"

#include <array>
#include <cstring>
#include <memory>

#include "strategy/constants.hpp"
#include "strategy/definition.hpp"

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace fast {
namespace {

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

using consts::constants;

// The module globals and the builtins that random's methods read on the
// draws the ladder makes (the other names they use lie on paths it never takes).
std::array<PyObject*, kGlobalCount> global_names() {
  const consts::Constants& c = constants();
  return {c.str__index, c.str__ceil, c.str__log, c.str__Sequence};
}
std::array<PyObject*, kBuiltinCount> builtin_names() {
  const consts::Constants& c = constants();
  return {c.str_len, c.str_isinstance, c.str_list, c.str_range};
}

// plain_keys(d): d is a dict and every key of it an exact str, so reading it
// runs no interpreter code (another key's __eq__ could run anything).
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


// name's entry in d (borrowed), or null without an error when it is missing
// or when d holds a key whose comparison could run code (so that the rules
// would run it too, and the native path does not apply).
PyObject* read(PyObject* d, PyObject* name) {
  if (!plain_keys(d)) return nullptr;
  return PyDict_GetItemWithError(d, name);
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
  PyObject* file = read(g, constants().str___file__);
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
// load, and what the module set-up handed over: the native path runs only
// while every piece is in place. Held from a load to a failed load's release, never
// destroyed at exit (the interpreter may be gone by then).
struct Standard {
  // From the module set-up.
  Ref namespace_dict;  // Quadshift's namespace
  Ref setup_builtins;  // the builtins module's dict, where its look-ups go next
  Ref own_simulator, own_winning_results, own_nearest_multiple_of_4;
  Ref len;  // the builtin len the set-up captured, or null
  bool round_genuine = false;  // the builtin round the set-up captured is the interpreter's
  quadshift::Tally* tally = nullptr;
  // random.Random, its C base and its methods with what they read.
  Ref Random;
  Ref base;
  std::array<Ref, kMethodCount> functions, code, defaults, kwdefaults, kwdefaults_was;  // defaults or null
  Ref globals;   // random's namespace, the methods' globals
  Ref builtins;  // the methods' builtins
  std::array<Ref, kGlobalCount> global_values;
  std::array<Ref, kBuiltinCount> builtin_values;
  Ref getrandbits, getstate, setstate;  // the C base's methods
  Ref ceil;                             // math.ceil
  Ref get_events;                       // sys.monitoring.get_events
  std::array<Ref, kToolCount> tool_ids;
  // When _Sequence is an ABC: its metaclass, the __instancecheck__ that
  // isinstance finds there, its code, its globals and the _abc C functions.
  Ref sequence_meta, instancecheck, instancecheck_code, abc_globals, abc_instancecheck, abc_get_dump;
  Ref probe_list;  // an empty list, to warm the ABC's cache
  bool standard = false;  // all of the above found standard
};
Standard* captured = nullptr;

// The namespace entry for name (module, then builtins), borrowed; null
// without an error when it is missing or unreadable as above.
PyObject* peek(const Standard& s, PyObject* name) {
  PyObject* d = s.namespace_dict.get();
  if (!plain_keys(d)) return nullptr;
  PyObject* v = PyDict_GetItemWithError(d, name);
  if (v || PyErr_Occurred()) return v;
  return read(s.setup_builtins.get(), name);
}

// slot = d[name], owned; 1, 0 when missing or d unreadable, -1 error.
int take(Ref& slot, PyObject* d, PyObject* name) {
  PyObject* v = read(d, name);
  if (!v) return PyErr_Occurred() ? -1 : 0;
  slot = borrow(v);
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
  PyObject* seq = s.global_values[3].get();
  if (!PyType_Check(seq)) return 0;
  if (PyType_CheckExact(seq)) return 1;
  auto* meta = Py_TYPE(seq);
  if (meta->tp_getattro != PyType_Type.tp_getattro) return 0;
  PyObject* check = cpython::type_lookup(meta, constants().str___instancecheck__);
  if (!check || !PyFunction_Check(check) || cpython::function_closure(check)) return 0;
  PyObject* code = cpython::function_code(check);
  const int same = same_bytecode(code, kInstancecheckSource);
  if (same <= 0) return same;
  PyObject* g = PyFunction_GET_GLOBALS(check);
  if (!PyDict_CheckExact(g) || !plain_keys(g)) return 0;
  PyObject* c_check = PyDict_GetItemWithError(g, constants().str__abc_instancecheck);
  if (!c_check) return PyErr_Occurred() ? -1 : 0;
  if (!genuine_cfunction(c_check, "_abc", "_abc_instancecheck")) return 0;
  s.sequence_meta = borrow(reinterpret_cast<PyObject*>(meta));
  s.instancecheck = borrow(check);
  s.instancecheck_code = borrow(code);
  s.abc_globals = borrow(g);
  s.abc_instancecheck = borrow(c_check);
  s.abc_get_dump = steal(PyObject_GetAttrString(PyCFunction_GET_SELF(c_check), "_get_dump"));
  if (!s.abc_get_dump) return -1;
  if (!genuine_cfunction(s.abc_get_dump.get(), "_abc", "_get_dump")) return 0;
  s.probe_list = steal(PyList_New(0));
  return s.probe_list ? 1 : -1;
}

// An ABC answers from its cache once it has answered for list; a cold cache
// would make the rules run its __subclasscheck__ (genuine here, and caching
// its answer), which the native path does not. The load asks once, so that
// sessions start native; the standard ABC's answer is always True.
int warm_sequence_check(const Standard& s) {
  if (!s.sequence_meta || cpython::profile_or_trace(PyThreadState_Get())) return 1;
  const int is = PyObject_IsInstance(s.probe_list.get(), s.global_values[3].get());
  return is < 0 ? -1 : 1;
}

// Fills s from the namespace just loaded: 1 when random, its class and math
// are the standard ones and what stood there at load is the interpreter's
// own, 0 when not, -1 error.
int capture_standard(Standard& s) {
  PyObject* ns = s.namespace_dict.get();
  PyObject* random = read(ns, constants().str_random);
  if (!random) return PyErr_Occurred() ? -1 : 0;
  if (!PyModule_CheckExact(random)) return 0;
  PyObject* g = PyModule_GetDict(random);
  int got = take(s.Random, g, constants().str_Random);
  if (got <= 0) return got;
  if (!PyType_Check(s.Random.get())) return 0;
  auto* type = reinterpret_cast<PyTypeObject*>(s.Random.get());
  PyTypeObject* base = type->tp_base;
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !base || std::strcmp(base->tp_name, "_random.Random") != 0 ||
      !type->tp_mro || PyTuple_GET_SIZE(type->tp_mro) != 3)
    return 0;
  s.base = borrow(reinterpret_cast<PyObject*>(base));
  s.globals = borrow(g);

  Ref type_dict = steal(PyType_GetDict(type));
  Ref base_dict = steal(PyType_GetDict(base));
  if (!type_dict || !base_dict) return -1;
  for (int k = 0; k < kMethodCount; ++k) {
    got = take(s.functions[k], type_dict.get(), constants().random_method[k]);
    if (got <= 0) return got;
    PyObject* fn = s.functions[k].get();
    if (!standard_function(fn, kRandomQualnames[k], g)) return PyErr_Occurred() ? -1 : 0;
    s.code[k] = borrow(cpython::function_code(fn));
    s.defaults[k] = borrow(cpython::function_defaults(fn));
    PyObject* kwdefaults = cpython::function_kwdefaults(fn);
    if (kwdefaults) {
      if (!PyDict_CheckExact(kwdefaults) || !plain_keys(kwdefaults)) return 0;
      s.kwdefaults[k] = borrow(kwdefaults);
      s.kwdefaults_was[k] = steal(PyDict_Copy(kwdefaults));
      if (!s.kwdefaults_was[k]) return -1;
    }
    if (k == 0) s.builtins = borrow(cpython::function_builtins(fn));
    if (cpython::function_builtins(fn) != s.builtins.get()) return 0;
  }
  for (int i = 0; i < kGlobalCount; ++i)
    if ((got = take(s.global_values[i], g, global_names()[i])) <= 0) return got;
  for (int i = 0; i < kBuiltinCount; ++i)
    if ((got = take(s.builtin_values[i], s.builtins.get(), builtin_names()[i])) <= 0) return got;
  // What stood there at load may already have been a host's wrapper: each
  // must be the interpreter's own (see global_names and builtin_names).
  if (!genuine_cfunction(s.global_values[0].get(), "_operator", "index") ||
      !genuine_cfunction(s.global_values[1].get(), "math", "ceil") ||
      !genuine_cfunction(s.global_values[2].get(), "math", "log") ||
      !genuine_cfunction(s.builtin_values[0].get(), "builtins", "len") ||
      !genuine_cfunction(s.builtin_values[1].get(), "builtins", "isinstance") ||
      s.builtin_values[2].get() != reinterpret_cast<PyObject*>(&PyList_Type) ||
      s.builtin_values[3].get() != reinterpret_cast<PyObject*>(&PyRange_Type) || !s.round_genuine ||
      (s.len && !genuine_cfunction(s.len.get(), "builtins", "len")))
    return 0;
  if ((got = capture_sequence_check(s)) <= 0) return got;
  if ((got = take(s.getrandbits, base_dict.get(), constants().str_getrandbits)) <= 0 ||
      (got = take(s.getstate, base_dict.get(), constants().str_getstate)) <= 0 ||
      (got = take(s.setstate, base_dict.get(), constants().str_setstate)) <= 0)
    return got;
  if (!base_method(s.getrandbits.get(), base, "getrandbits") || !base_method(s.getstate.get(), base, "getstate") ||
      !base_method(s.setstate.get(), base, "setstate"))
    return 0;

  // math.ceil: the C function of the module math.
  PyObject* math = read(ns, constants().str_math);
  if (!math) return PyErr_Occurred() ? -1 : 0;
  if (!PyModule_CheckExact(math)) return 0;
  if ((got = take(s.ceil, PyModule_GetDict(math), constants().str_ceil)) <= 0) return got;
  if (!genuine_cfunction(s.ceil.get(), "math", "ceil")) return 0;

  PyObject* monitoring = PySys_GetObject("monitoring");
  if (!monitoring) return PyErr_Occurred() ? -1 : 0;
  s.get_events = steal(PyObject_GetAttr(monitoring, constants().str_get_events));
  if (!s.get_events) return -1;
  if (!genuine_cfunction(s.get_events.get(), "sys.monitoring", "get_events")) return 0;
  for (int id = 0; id < kToolCount; ++id)
    if (!(s.tool_ids[id] = steal(PyLong_FromLong(id)))) return -1;
  return warm_sequence_check(s);
}

// A profile or trace function, or a monitoring tool, would see the calls that
// the rules make and the native path does not: 1 one is there, 0, -1 error.
// A tool is seen by its events, global or local to the code the rules run,
// not by its name: freeing a tool id clears only the name.
int hooks_active(const Standard& s) {
  PyThreadState* ts = PyThreadState_Get();
  if (cpython::profile_or_trace(ts)) return 1;
  for (const Ref& id : s.tool_ids) {
    Ref events = steal(PyObject_CallOneArg(s.get_events.get(), id.get()));
    if (!events) return -1;
    const long set = PyLong_AsLong(events.get());
    if (set == -1 && PyErr_Occurred()) return -1;
    if (set != 0) return 1;
  }
  for (const Ref& code : s.code)
    if (cpython::local_events_on(code.get())) return 1;
  if (s.instancecheck_code && cpython::local_events_on(s.instancecheck_code.get())) return 1;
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
int sequence_check_inert(const Standard& s) {
  PyObject* seq = s.global_values[3].get();
  if (PyType_CheckExact(seq)) return PyType_IsSubtype(&PyList_Type, reinterpret_cast<PyTypeObject*>(seq));
  auto* meta = Py_TYPE(seq);
  if (reinterpret_cast<PyObject*>(meta) != s.sequence_meta.get() || meta->tp_getattro != PyType_Type.tp_getattro)
    return 0;
  // The method isinstance finds, abc's own, still reading _abc's C function.
  PyObject* check = cpython::type_lookup(meta, constants().str___instancecheck__);
  if (check != s.instancecheck.get() || cpython::function_code(check) != s.instancecheck_code.get() ||
      PyFunction_GET_GLOBALS(check) != s.abc_globals.get() || !plain_keys(s.abc_globals.get()))
    return 0;
  if (PyDict_GetItemWithError(s.abc_globals.get(), constants().str__abc_instancecheck) != s.abc_instancecheck.get())
    return PyErr_Occurred() ? -1 : 0;
  // The C function reads cls._abc_impl through plain attribute access...
  if (cpython::type_lookup(meta, constants().str__abc_impl)) return 0;
  PyObject* impl = cpython::type_lookup(reinterpret_cast<PyTypeObject*>(seq), constants().str__abc_impl);
  if (!impl || Py_TYPE(impl)->tp_descr_get || std::strcmp(Py_TYPE(impl)->tp_name, "_abc._abc_data") != 0) return 0;
  // ... and answers True from its cache when list is there and no entry
  // met on the way can run code when compared.
  Ref dump = steal(PyObject_CallOneArg(s.abc_get_dump.get(), seq));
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

// f is still the captured method k: its code, defaults and keyword defaults.
bool method_intact(const Standard& s, PyObject* f, int k) {
  if (f != s.functions[k].get()) return false;
  if (cpython::function_code(f) != s.code[k].get() || cpython::function_defaults(f) != s.defaults[k].get() ||
      cpython::function_kwdefaults(f) != s.kwdefaults[k].get())
    return false;
  return !s.kwdefaults[k] || same_entries(s.kwdefaults[k].get(), s.kwdefaults_was[k].get());
}

// Resolves Quadshift.random to the one random.Random instance whose choice,
// sample and randint it offers, with the class's methods, what they read and
// the C generator's methods as captured at load, and nothing of theirs
// shadowed on the instance. 1 found, 0 a guard failed, -1 error.
int find_generator(const Standard& s, PyObject** out) {
  PyObject* random = peek(s, constants().str_random);
  if (!random) return PyErr_Occurred() ? -1 : 0;

  PyObject* instance = nullptr;
  if (PyModule_CheckExact(random)) {
    PyObject* d = PyModule_GetDict(random);
    if (!plain_keys(d)) return 0;
    for (int k = 0; k < 3; ++k) {
      PyObject* m = PyDict_GetItemWithError(d, constants().random_method[k]);
      if (!m) return PyErr_Occurred() ? -1 : 0;
      if (!PyMethod_Check(m) || PyMethod_GET_FUNCTION(m) != s.functions[k].get()) return 0;
      if (instance && PyMethod_GET_SELF(m) != instance) return 0;
      instance = PyMethod_GET_SELF(m);
    }
  } else {
    instance = random;
  }

  auto* type = Py_TYPE(instance);
  if (reinterpret_cast<PyObject*>(type) != s.Random.get() || type->tp_getattro != PyObject_GenericGetAttr ||
      reinterpret_cast<PyObject*>(type->tp_base) != s.base.get() || !type->tp_mro ||
      PyTuple_GET_SIZE(type->tp_mro) != 3 || PyTuple_GET_ITEM(type->tp_mro, 1) != s.base.get())
    return 0;
  Ref type_dict = steal(PyType_GetDict(type));
  Ref base_dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(s.base.get())));
  if (!type_dict || !base_dict) return -1;
  if (!plain_keys(type_dict.get()) || !plain_keys(base_dict.get())) return 0;
  for (int k = 0; k < kMethodCount; ++k) {
    PyObject* f = PyDict_GetItemWithError(type_dict.get(), constants().random_method[k]);
    if (!method_intact(s, f, k)) return PyErr_Occurred() ? -1 : 0;
  }
  if (PyDict_Contains(type_dict.get(), constants().str_getrandbits) != 0) return PyErr_Occurred() ? -1 : 0;
  if (PyDict_GetItemWithError(base_dict.get(), constants().str_getrandbits) != s.getrandbits.get() ||
      PyDict_GetItemWithError(base_dict.get(), constants().str_getstate) != s.getstate.get() ||
      PyDict_GetItemWithError(base_dict.get(), constants().str_setstate) != s.setstate.get())
    return PyErr_Occurred() ? -1 : 0;

  // What the methods read: their globals, and builtins that no global shadows.
  PyObject* globals = s.globals.get();
  PyObject* builtins = s.builtins.get();
  if (!plain_keys(globals) || !plain_keys(builtins)) return 0;
  for (int i = 0; i < kGlobalCount; ++i)
    if (PyDict_GetItemWithError(globals, global_names()[i]) != s.global_values[i].get())
      return PyErr_Occurred() ? -1 : 0;
  for (int i = 0; i < kBuiltinCount; ++i) {
    const int shadowed = PyDict_Contains(globals, builtin_names()[i]);
    if (shadowed != 0) return shadowed < 0 ? -1 : 0;
    if (PyDict_GetItemWithError(builtins, builtin_names()[i]) != s.builtin_values[i].get())
      return PyErr_Occurred() ? -1 : 0;
  }
  const int sequence = sequence_check_inert(s);
  if (sequence <= 0) return sequence;

  // Nothing of the above shadowed on the instance.
  Ref inst_dict = steal(PyObject_GenericGetDict(instance, nullptr));
  if (!inst_dict) return -1;
  if (!PyDict_CheckExact(inst_dict.get()) || !plain_keys(inst_dict.get())) return 0;
  const auto& methods = constants().random_method;
  for (PyObject* name : {methods[0], methods[1], methods[2], methods[3], methods[4], constants().str_getrandbits}) {
    const int has = PyDict_Contains(inst_dict.get(), name);
    if (has != 0) return has < 0 ? -1 : 0;
  }
  *out = instance;
  return 1;
}

// No hook is active, there is room below the recursion limit,
// winning_results, nearest_multiple_of_4 and (with_simulator)
// Quadshift_Simulator are our own functions, len is the builtin and
// math.ceil the standard one. 1, 0 or -1.
int names_hold(const Standard& s, bool with_simulator) {
  if (!depth_left()) return 0;
  const int hooks = hooks_active(s);
  if (hooks != 0) return hooks < 0 ? -1 : 0;
  PyObject* wr = peek(s, constants().str_winning_results);
  if (wr != s.own_winning_results.get()) return PyErr_Occurred() ? -1 : 0;
  PyObject* nm = peek(s, constants().str_nearest_multiple_of_4);
  if (nm != s.own_nearest_multiple_of_4.get()) return PyErr_Occurred() ? -1 : 0;
  if (with_simulator) {
    PyObject* sim = peek(s, constants().str_Quadshift_Simulator);
    if (sim != s.own_simulator.get()) return PyErr_Occurred() ? -1 : 0;
  }
  PyObject* len = peek(s, constants().str_len);
  if (!len || len != s.len.get()) return PyErr_Occurred() ? -1 : 0;
  PyObject* math = peek(s, constants().str_math);
  if (!math) return PyErr_Occurred() ? -1 : 0;
  if (!PyModule_CheckExact(math)) return 0;
  PyObject* ceil = read(PyModule_GetDict(math), constants().str_ceil);
  return ceil == s.ceil.get() ? 1 : PyErr_Occurred() ? -1 : 0;
}

Path path_of(int answer) { return answer > 0 ? Path::native : answer == 0 ? Path::generic : Path::error; }

}  // namespace

bool capture(const quadshift::Loaded& loaded) {
  release_capture();
  // The probes first: capturing reads dicts, and the hold the generator.
  Ref random_module = steal(PyImport_GetModule(constants().str__random));
  if (!random_module && PyErr_Occurred()) return false;
  Ref random_type;
  if (random_module) {
    random_type = steal(PyObject_GetAttr(random_module.get(), constants().str_Random));
    if (!random_type) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
    }
  }
  if (!cpython::probe_layouts(random_type.get())) return false;
  auto s = std::make_unique<Standard>();
  s->namespace_dict = borrow(loaded.namespace_dict);
  s->setup_builtins = borrow(loaded.builtins);
  s->own_simulator = borrow(loaded.simulator);
  s->own_winning_results = borrow(loaded.winning_results);
  s->own_nearest_multiple_of_4 = borrow(loaded.nearest_multiple_of_4);
  s->len = borrow(loaded.len);
  s->round_genuine = genuine_cfunction(loaded.round, "builtins", "round");
  s->tally = loaded.tally;
  const int got = capture_standard(*s);
  if (got < 0) return false;
  s->standard = got > 0;
  captured = s.release();
  return true;
}

void release_capture() {
  // Detached first: releasing the references can run code that calls us.
  std::unique_ptr<Standard> s(captured);
  captured = nullptr;
}

Path check(bool with_simulator, PyObject** instance) {
  const Standard* s = captured;
  if (!s || !s->standard) return Path::generic;
  const Path names = path_of(names_hold(*s, with_simulator));
  if (names != Path::native) return names;
  return path_of(find_generator(*s, instance));
}

cpython::RandomObject* state_layout(PyObject* instance) {
  const Standard* s = captured;
  if (!s || !s->base || cpython::layouts().random_type != s->base.get() || s->tally->state_by_tuples) return nullptr;
  if (!PyObject_TypeCheck(instance, reinterpret_cast<PyTypeObject*>(s->base.get()))) return nullptr;
  return reinterpret_cast<cpython::RandomObject*>(instance);
}

PyObject* getstate_method() { return captured->getstate.get(); }
PyObject* setstate_method() { return captured->setstate.get(); }

quadshift::Tally& tally() { return *captured->tally; }

}  // namespace fast
