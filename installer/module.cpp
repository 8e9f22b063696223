// The Add_strategy_Quadshift module: multi-phase initialisation, the
// process-wide record, the argument binders of the three functions and the
// module body, which registers the strategy in the host's page.
#include "common/constants.hpp"
#include "common/cpython_private.hpp"
#include "common/modsetup.hpp"
#include "common/pyref.hpp"
#include "installer/modsetup.hpp"
#include "installer/insertion.hpp"

#include <array>
#include <string>
#include <vector>

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace {

using insertion::Walk;

constexpr int kFuncCount = static_cast<int>(Walk::count);
constexpr const char* kTracebackFile = "installer/module.cpp";
// The indentation of the host's option lines, which the inserted one matches.
constexpr std::size_t kOptionIndent = 44;

using Function = modsetup::Function<3>;
// The parameters that the three functions share (their names are in strings too).
constexpr std::array<const char*, 3> kParams = {"file_path", "code_to_add", "target_line"};

// The three functions in binding order, the order of Walk.
constexpr std::array<Function, kFuncCount> kFuncs = {{
    {"add_code_after_line", "Add_strategy_Quadshift.add_code_after_line", kParams},
    {"add_code_after_two_lines", "Add_strategy_Quadshift.add_code_after_two_lines", kParams},
    {"add_code_after_three_lines", "Add_strategy_Quadshift.add_code_after_three_lines", kParams},
}};

// The process-wide record: the set-up's (interpreter, module object), and
// the strings that a load fills and a failed one empties again.
struct Record {
  modsetup::Record setup;
  installer::Strings strings;
  std::array<PyObject*, 3> params{};  // borrowed from strings
  // The builtins module's dict: names missing from the namespace are looked
  // up there, never in the builtins of whatever code imported or called us.
  PyObject* builtins = nullptr;
  // Only touched with the interpreter's lock held.
  std::vector<installer::HeldPage> held_pages;
};
Record record;

#define INSTALLER_ENTRY(field, text) {&installer::Strings::field, {pyconst::Kind::interned, text}},
constexpr pyconst::Entry<installer::Strings> kStringEntries[] = {INSTALLER_STRINGS(INSTALLER_ENTRY)};
#undef INSTALLER_ENTRY

void clear_record() {
  pyconst::clear(record.strings, kStringEntries);
  for (auto& p : record.params) p = nullptr;
  Py_CLEAR(record.builtins);
}

bool make_strings() {
  if (!pyconst::build(record.strings, kStringEntries)) return false;
  record.params = {record.strings.file_path, record.strings.code_to_add, record.strings.target_line};
  return true;
}

template <std::size_t I>
struct Binder {
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!record.params[0]) {
      // Only a function kept from a load that failed part-way gets here.
      PyErr_SetString(PyExc_RuntimeError, "Add_strategy_Quadshift is not loaded");
      cpython::add_traceback(kFuncs[I].qualified, kTracebackFile, 0);
      return nullptr;
    }
    return modsetup::call(kFuncs[I], record.params.data(), kTracebackFile, args, nargs, kwnames,
                         [self](PyObject* const* bound) {
                           return insertion::add_code_impl(static_cast<Walk>(I), self, bound[0], bound[1], bound[2]);
                         });
  }
};

std::array<PyMethodDef, kFuncCount> method_defs = modsetup::method_defs<kFuncs, Binder>();

PyObject* installer_create(PyObject* spec, PyModuleDef*) { return modsetup::create(record.setup, spec); }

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
  Ref os = steal(installer::lookup(m, record.strings.os));
  if (!os) return nullptr;
  Ref path = steal(PyObject_GetAttr(os.get(), record.strings.path));
  if (!path) return nullptr;
  return PyObject_GetAttr(path.get(), fn);
}

// `os.path.join(base_path, leaf)`.
PyObject* join_base(PyObject* m, PyObject* leaf) {
  Ref join = steal(os_path_attr(m, record.strings.join));
  if (!join) return nullptr;
  Ref base = steal(installer::lookup(m, record.strings.base_path));
  if (!base) return nullptr;
  PyObject* args[] = {base.get(), leaf};
  return PyObject_Vectorcall(join.get(), args, 2, nullptr);
}

PyObject* make_code1() {
  const std::string text = "\n" + std::string(kOptionIndent, ' ') + installer::kOptionLine + "\n";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool exec_body(PyObject* m) {
  if (!make_strings()) return false;
  const installer::Strings& s = record.strings;
  if (!(record.builtins = modsetup::builtins_dict())) return false;

  if (!import_and_bind(m, s.os) || !import_and_bind(m, s.sys)) return false;

  for (int f = 0; f < kFuncCount; ++f) {
    Ref fn = steal(PyCFunction_NewEx(&method_defs[f], m, s.module_name));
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
  return modsetup::exec(record.setup, m, "Add_strategy_Quadshift", kTracebackFile, exec_body, clear_record);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(installer_create)},
    {Py_mod_exec, reinterpret_cast<void*>(installer_exec)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "Add_strategy_Quadshift", nullptr, 0, no_methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

namespace installer {

const Strings& strings() { return record.strings; }

std::vector<HeldPage>& held_pages() { return record.held_pages; }

PyObject* lookup(PyObject* module, PyObject* name) {
  PyObject* globals = module && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
  return modsetup::lookup(globals, record.builtins, name);
}

}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Quadshift(void) { return PyModuleDef_Init(&definition); }
