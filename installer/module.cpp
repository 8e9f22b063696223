// The Add_strategy_Quadshift module: multi-phase initialisation, the
// process-wide record, the argument binders of the three functions and the
// module body, which registers the strategy in the host's page.
#include "common/args.hpp"
#include "common/pyref.hpp"
#include "installer/frame.hpp"
#include "installer/insertion.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <string>

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace {

using insertion::Walk;

constexpr int kFuncCount = static_cast<int>(Walk::count);
constexpr const char* kTracebackFile = "installer/module.cpp";
// The indentation of the host's option lines, which the inserted one matches.
constexpr std::size_t kOptionIndent = 44;

struct FuncInfo {
  const char* name;
  const char* qualified;  // the traceback entry's function name
};

constexpr std::array<FuncInfo, kFuncCount> kFuncs = {{
    {"add_code_after_line", "Add_strategy_Quadshift.add_code_after_line"},
    {"add_code_after_two_lines", "Add_strategy_Quadshift.add_code_after_two_lines"},
    {"add_code_after_three_lines", "Add_strategy_Quadshift.add_code_after_three_lines"},
}};

// The process-wide record. The interpreter identifier is kept for the life
// of the process; everything else is filled by a load and emptied again when
// that load fails.
struct Record {
  bool has_interp = false;
  int64_t interp_id = 0;
  PyObject* module = nullptr;
  installer::Strings strings;
  std::array<PyObject*, 3> params{};  // shared by the three functions
};
Record g;

void clear_record() {
#define INSTALLER_CLEAR(field, text) Py_CLEAR(g.strings.field);
  INSTALLER_STRINGS(INSTALLER_CLEAR)
#undef INSTALLER_CLEAR
  for (auto& p : g.params) p = nullptr;  // borrowed from g.strings
  Py_CLEAR(g.module);
}

bool make_strings() {
#define INSTALLER_MAKE(field, text)                            \
  if (!(g.strings.field = PyUnicode_InternFromString(text))) { \
    return false;                                              \
  }
  INSTALLER_STRINGS(INSTALLER_MAKE)
#undef INSTALLER_MAKE
  g.params = {g.strings.file_path, g.strings.code_to_add, g.strings.target_line};
  return true;
}

template <Walk W>
PyObject* binder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const FuncInfo& info = kFuncs[static_cast<int>(W)];
  std::array<PyObject*, 3> bound{};
  PyObject* res = nullptr;
  if (!g.params[0]) {
    // Only a function kept from a load that failed part-way gets here.
    PyErr_SetString(PyExc_RuntimeError, "Add_strategy_Quadshift is not loaded");
  } else if (pyargs::bind(info.name, g.params.data(), 3, args, nargs, kwnames, bound.data())) {
    res = pyref::guarded([&] { return insertion::add_code_impl(W, self, bound[0], bound[1], bound[2]); });
  }
  if (!res) _PyTraceback_Add(info.qualified, kTracebackFile, 0);
  return res;
}

#define INSTALLER_METHOD(W)                                                                                   \
  {kFuncs[static_cast<int>(W)].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(binder<W>)), \
   METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef g_defs[kFuncCount] = {
    INSTALLER_METHOD(Walk::after_line),
    INSTALLER_METHOD(Walk::after_two_lines),
    INSTALLER_METHOD(Walk::after_three_lines),
};
#undef INSTALLER_METHOD

PyObject* installer_create(PyObject* module_info, PyModuleDef*) {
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

  Ref name = steal(PyObject_GetAttrString(module_info, "name"));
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
    Ref value = steal(PyObject_GetAttrString(module_info, c.from));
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

// `import name`, absolute, with the module's namespace as globals.
bool import_and_bind(PyObject* m, PyObject* name) {
  Ref imported = steal(PyImport_ImportModuleLevelObject(name, PyModule_GetDict(m), nullptr, nullptr, 0));
  if (!imported) return false;
  return PyObject_SetAttr(m, name, imported.get()) == 0;
}

bool bind(PyObject* m, PyObject* name, PyObject* value) {
  return value && PyObject_SetAttr(m, name, value) == 0;
}

// `os.path.<fn>`, with os looked up by name as the body does at each use.
PyObject* os_path_attr(PyObject* m, PyObject* fn) {
  Ref os = steal(installer::lookup(m, g.strings.os));
  if (!os) return nullptr;
  Ref path = steal(PyObject_GetAttr(os.get(), g.strings.path));
  if (!path) return nullptr;
  return PyObject_GetAttr(path.get(), fn);
}

// `os.path.join(base_path, leaf)`.
PyObject* join_base(PyObject* m, PyObject* leaf) {
  Ref join = steal(os_path_attr(m, g.strings.join));
  if (!join) return nullptr;
  Ref base = steal(installer::lookup(m, g.strings.base_path));
  if (!base) return nullptr;
  PyObject* args[] = {base.get(), leaf};
  return PyObject_Vectorcall(join.get(), args, 2, nullptr);
}

PyObject* make_code1() {
  const std::string text = "\n" + std::string(kOptionIndent, ' ') +
                           "<option value=\"Quadshift\">Quadshift</option>" + "\n";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool exec_body(PyObject* m) {
  if (!make_strings()) return false;
  const installer::Strings& s = g.strings;

  if (!import_and_bind(m, s.os) || !import_and_bind(m, s.sys)) return false;

  for (int f = 0; f < kFuncCount; ++f) {
    Ref fn = steal(PyCFunction_NewEx(&g_defs[f], m, s.module_name));
    if (!fn || PyModule_AddObjectRef(m, kFuncs[f].name, fn.get()) < 0) return false;
  }

  Ref code1 = steal(make_code1());
  if (!bind(m, s.code1, code1.get())) return false;

  // base_path = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__))),
  // the default computed first in every case.
  {
    Ref getattr_fn = steal(installer::lookup(m, s.getattr));
    if (!getattr_fn) return false;
    Ref sys = steal(installer::lookup(m, s.sys));
    if (!sys) return false;
    Ref dirname = steal(os_path_attr(m, s.dirname));
    if (!dirname) return false;
    Ref abspath = steal(os_path_attr(m, s.abspath));
    if (!abspath) return false;
    Ref file = steal(installer::lookup(m, s.dunder_file));
    if (!file) return false;
    Ref absolute = steal(PyObject_CallOneArg(abspath.get(), file.get()));
    if (!absolute) return false;
    Ref dir = steal(PyObject_CallOneArg(dirname.get(), absolute.get()));
    if (!dir) return false;
    PyObject* args[] = {sys.get(), s.meipass, dir.get()};
    Ref base = steal(PyObject_Vectorcall(getattr_fn.get(), args, 3, nullptr));
    if (!bind(m, s.base_path, base.get())) return false;
  }
  Ref html = steal(join_base(m, s.index_html));
  if (!bind(m, s.file_path_html, html.get())) return false;
  Ref js = steal(join_base(m, s.scripts_js));
  if (!bind(m, s.file_path_js, js.get())) return false;

  // Every new process imports the module afresh; a page that already lists
  // the strategy is left alone so the host's list gets no duplicates.
  Ref page = steal(installer::lookup(m, s.file_path_html));
  if (!page) return false;
  Ref code = steal(installer::lookup(m, s.code1));
  if (!code) return false;
  Ref res = steal(insertion::register_once(m, page.get(), code.get(), s.anchor, s.option));
  return static_cast<bool>(res);
}

int installer_exec(PyObject* m) {
  if (g.module) {
    if (g.module == m) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'Add_strategy_Quadshift' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  g.module = Py_NewRef(m);
  bool ok = false;
  try {
    ok = exec_body(m);
  } catch (const pyref::PyErrOccurred&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal error while loading Add_strategy_Quadshift");
  }
  if (!ok) {
    _PyTraceback_Add("init Add_strategy_Quadshift", kTracebackFile, 0);
    // Releasing the record can run arbitrary code; keep the error across it.
    PyObject* exc = PyErr_GetRaisedException();
    clear_record();
    PyErr_SetRaisedException(exc);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(installer_create)},
    {Py_mod_exec, reinterpret_cast<void*>(installer_exec)},
    {0, nullptr},
};

PyMethodDef g_no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "Add_strategy_Quadshift", nullptr, 0, g_no_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

namespace installer {

const Strings& strings() { return g.strings; }

PyObject* lookup(PyObject* module, PyObject* name) {
  if (module && PyModule_Check(module)) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  if (PyObject* builtins = PyEval_GetBuiltins()) {
    PyObject* v = PyDict_GetItemWithError(builtins, name);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Quadshift(void) { return PyModuleDef_Init(&g_def); }
