// Every detail of the interpreter that its stable, documented API does not
// promise: struct fields and private functions, read only here. Each was
// checked on the versions below; a layout that a probe at load cannot
// confirm is never read (the callers then take their generic way), and an
// interpreter outside the range fails to build rather than misbehave.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "the private interpreter details below were checked on CPython 3.12 only"
#endif

namespace cpython {

// --- functions and code objects ---------------------------------------------

inline PyObject* function_code(PyObject* f) { return reinterpret_cast<PyFunctionObject*>(f)->func_code; }
inline PyObject* function_qualname(PyObject* f) { return reinterpret_cast<PyFunctionObject*>(f)->func_qualname; }
inline PyObject* function_builtins(PyObject* f) { return reinterpret_cast<PyFunctionObject*>(f)->func_builtins; }
inline PyObject* function_defaults(PyObject* f) { return reinterpret_cast<PyFunctionObject*>(f)->func_defaults; }
inline PyObject* function_kwdefaults(PyObject* f) { return reinterpret_cast<PyFunctionObject*>(f)->func_kwdefaults; }
inline PyObject* function_closure(PyObject* f) { return reinterpret_cast<PyFunctionObject*>(f)->func_closure; }
inline PyObject* code_qualname(PyObject* c) { return reinterpret_cast<PyCodeObject*>(c)->co_qualname; }
inline PyObject* code_filename(PyObject* c) { return reinterpret_cast<PyCodeObject*>(c)->co_filename; }
inline PyObject* code_names(PyObject* c) { return reinterpret_cast<PyCodeObject*>(c)->co_names; }
inline int code_argcount(PyObject* c) { return reinterpret_cast<PyCodeObject*>(c)->co_argcount; }
inline int code_flags(PyObject* c) { return reinterpret_cast<PyCodeObject*>(c)->co_flags; }

// The bytecode as the interpreter would report it (new reference).
inline PyObject* code_bytes(PyObject* c) { return PyCode_GetCode(reinterpret_cast<PyCodeObject*>(c)); }

// A built-in function's method entry, and a method descriptor's type and name.
inline const PyMethodDef* cfunction_entry(PyObject* f) { return reinterpret_cast<PyCFunctionObject*>(f)->m_ml; }
inline PyTypeObject* descriptor_type(PyObject* d) { return reinterpret_cast<PyMethodDescrObject*>(d)->d_common.d_type; }
inline const char* descriptor_name(PyObject* d) { return reinterpret_cast<PyMethodDescrObject*>(d)->d_method->ml_name; }

// Some tool set events local to this code object (a freed tool id keeps
// them, with its callback).
inline bool local_events_on(PyObject* code) {
  const _PyCoMonitoringData* m = reinterpret_cast<PyCodeObject*>(code)->_co_monitoring;
  if (!m) return false;
  for (int e = 0; e < _PY_MONITORING_LOCAL_EVENTS; ++e)
    if (m->local_monitors.tools[e]) return true;
  return false;
}

// --- the thread state ----------------------------------------------------------

inline bool profile_or_trace(const PyThreadState* ts) { return ts->c_profilefunc || ts->c_tracefunc; }
// Python frames that may still be pushed before RecursionError, and the units
// of the C recursion count left (a call from C into Python code takes two).
inline int python_frames_left(const PyThreadState* ts) { return ts->py_recursion_remaining; }
inline int c_units_left(const PyThreadState* ts) { return ts->c_recursion_remaining; }

// --- types and tracebacks --------------------------------------------------------

// The MRO look-up of the interpreter's attribute access, which runs no code
// (borrowed, or null without an error).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

inline void add_traceback(const char* funcname, const char* filename, int lineno) {
  _PyTraceback_Add(funcname, filename, lineno);
}

// --- dict keys -----------------------------------------------------------------

// The head of the dict keys object, as far as its kind: 0 for keys of any
// type, otherwise exact strs only.
struct KeysHead {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;
};

inline int keys_kind(PyObject* d) {
  return reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(d)->ma_keys)->kind;
}

// --- the C generator of the random module -------------------------------------------

// _random.Random's instance: the 624 state words and the index that getstate
// reports; read and written only if the probe at load confirmed it.
struct RandomObject {
  PyObject_HEAD
  int index;
  uint32_t state[624];
};

// --- the probes, run once at load ---------------------------------------------------

struct Layouts {
  bool keys_kind = false;              // KeysHead.kind reads as above
  const void* random_type = nullptr;   // the C generator type whose layout RandomObject is
};

// The layouts confirmed by the load (all false before).
Layouts& layouts();

// Probes each layout; false with the error set only on a failure of the
// interpreter itself (memory). random_type is _random.Random, or null.
bool probe_layouts(PyObject* random_type);

}  // namespace cpython
