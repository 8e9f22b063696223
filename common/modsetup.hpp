// The multi-phase module set-up shared by Quadshift and Add_strategy_Quadshift:
// a module that serves one interpreter for the life of the process, whose
// create step hands back the module of the first load, whose exec step runs
// once, and whose failed load empties what it filled so that a later import
// starts clean. Also the method definitions and the argument binding of
// their functions, built from one table per module.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/args.hpp"
#include "common/cpython_private.hpp"
#include "common/pyref.hpp"

namespace modsetup {

// The process-wide record: the interpreter is kept for the life of the
// process; the module object from a successful exec step until a failed one.
struct Record {
  bool has_interp = false;
  int64_t interp_id = 0;
  PyObject* module = nullptr;
};

// The create step: the module of this process if there is one (a new
// reference), else a new module object from the import specification.
inline PyObject* create(Record& record, PyObject* spec) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (!record.has_interp) {
    record.interp_id = id;
    record.has_interp = true;
  } else if (record.interp_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (record.module) return Py_NewRef(record.module);

  pyref::Ref name = pyref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  pyref::Ref module = pyref::steal(PyModule_NewObject(name.get()));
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
  for (const Copy& copy : copies) {
    pyref::Ref value = pyref::steal(PyObject_GetAttrString(spec, copy.from));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      continue;
    }
    if (copy.skip_none && value.get() == Py_None) continue;
    if (PyObject_SetAttrString(module.get(), copy.to, value.get()) < 0) return nullptr;
  }
  return module.release();
}

// The exec step: runs body(m) once per process, guarded; on failure adds
// the "init <name>" traceback entry, then empties the load through clear()
// and the record, keeping the error across both (releasing can run code).
template <class Body, class Clear>
int exec(Record& record, PyObject* m, const char* name, const char* traceback_file, Body&& body, Clear&& clear) {
  if (record.module) {
    if (record.module == m) return 0;
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 name);
    return -1;
  }
  record.module = Py_NewRef(m);
  PyObject* done = pyref::guarded([&]() -> PyObject* { return body(m) ? Py_NewRef(Py_None) : nullptr; });
  if (done) {
    Py_DECREF(done);
    return 0;
  }
  char entry[128];
  std::snprintf(entry, sizeof entry, "init %s", name);
  cpython::add_traceback(entry, traceback_file, 0);
  PyObject* exc = PyErr_GetRaisedException();
  clear();
  Py_CLEAR(record.module);
  PyErr_SetRaisedException(exc);
  return -1;
}

// The builtins module's dict (a new reference): a module's own code finds
// there the names its namespace lacks, whatever builtins the frame that loads
// or calls it has. Imported absolutely, so no caller's __import__ is used.
inline PyObject* builtins_dict() {
  pyref::Ref module = pyref::steal(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
  if (!module) return nullptr;
  return Py_XNewRef(PyModule_GetDict(module.get()));
}

// name as a module's own code finds it: in its namespace, then in the
// builtins module's dict (either may be null: not searched); a new
// reference, or null with NameError "name '...' is not defined".
inline PyObject* lookup(PyObject* namespace_dict, PyObject* builtins, PyObject* name) {
  for (PyObject* d : {namespace_dict, builtins}) {
    if (!d) continue;
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

// One function of a module: its Python name, the name of its traceback
// entry, and its parameters (the arity is their count).
template <std::size_t kMaxParams>
struct Function {
  const char* name;
  const char* qualified;
  std::array<const char*, kMaxParams> params;

  constexpr Py_ssize_t arity() const {
    Py_ssize_t n = 0;
    while (n < static_cast<Py_ssize_t>(kMaxParams) && params[n]) ++n;
    return n;
  }
};

// Binds the arguments to the function's interned parameter names, runs
// body(bound) guarded, and adds the function's traceback entry on failure,
// argument errors included.
template <std::size_t kMaxParams, class Body>
PyObject* call(const Function<kMaxParams>& f, PyObject* const* names, const char* traceback_file,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  std::array<PyObject*, kMaxParams> bound{};
  PyObject* res = nullptr;
  if (pyargs::bind(f.name, names, f.arity(), args, nargs, kwnames, bound.data()))
    res = pyref::guarded([&] { return body(bound.data()); });
  if (!res) cpython::add_traceback(f.qualified, traceback_file, 0);
  return res;
}

// The text signature of function I of the table, as the interpreter reads it
// from the start of a docstring: "name($module, a, b)\n--\n\n". Nothing
// follows it, so the function's __doc__ stays None.
template <const auto& kFunctions, std::size_t I>
struct TextSignature {
  static constexpr std::string_view head = "($module";
  static constexpr std::string_view tail = ")\n--\n\n";

  static constexpr std::size_t length() {
    const auto& f = kFunctions[I];
    std::size_t n = std::string_view(f.name).size() + head.size() + tail.size();
    for (Py_ssize_t p = 0; p < f.arity(); ++p) n += 2 + std::string_view(f.params[p]).size();
    return n;
  }

  static constexpr std::array<char, length() + 1> build() {
    std::array<char, length() + 1> out{};
    std::size_t at = 0;
    auto put = [&](std::string_view part) {
      for (const char c : part) out[at++] = c;
    };
    const auto& f = kFunctions[I];
    put(f.name);
    put(head);
    for (Py_ssize_t p = 0; p < f.arity(); ++p) {
      put(", ");
      put(f.params[p]);
    }
    put(tail);
    return out;
  }

  static constexpr std::array<char, length() + 1> text = build();
};

// The method definitions of a module's functions, in table order: entry i
// is Binder<i>::call with the text signature of entry i, so neither can
// drift from the table.
template <const auto& kFunctions, template <std::size_t> class Binder, std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> method_defs(std::index_sequence<I...>) {
  return {{{kFunctions[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Binder<I>::call)),
            METH_FASTCALL | METH_KEYWORDS, TextSignature<kFunctions, I>::text.data()}...}};
}

template <const auto& kFunctions, template <std::size_t> class Binder>
std::array<PyMethodDef, std::tuple_size_v<std::remove_cvref_t<decltype(kFunctions)>>> method_defs() {
  using Table = std::remove_cvref_t<decltype(kFunctions)>;
  return method_defs<kFunctions, Binder>(std::make_index_sequence<std::tuple_size_v<Table>>{});
}

}  // namespace modsetup
