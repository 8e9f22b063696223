// The Add_strategy_Quadshift module set-up as seen by its functions: the
// interned strings built by the load, and the lookups of names the way the
// module body and its functions would see them when run by the interpreter.
#pragma once

#include "common/pyref.hpp"

#include <sys/types.h>

#include <vector>

namespace installer {

// The strategy's line in the host's page: what marks a page that lists it,
// and the text inserted (indented as the host's own lines) where none does.
inline constexpr char kOptionLine[] = "<option value=\"Quadshift\">Quadshift</option>";

// Field name and text of every string the module uses; built once by the load.
#define INSTALLER_STRINGS(X)                                                   \
  X(module_name, "Add_strategy_Quadshift")                                     \
  X(file_path, "file_path")                                                    \
  X(code_to_add, "code_to_add")                                                \
  X(target_line, "target_line")                                                \
  X(open, "open")                                                              \
  X(print, "print")                                                            \
  X(getattr, "getattr")                                                        \
  X(readlines, "readlines")                                                    \
  X(writelines, "writelines")                                                  \
  X(endswith, "endswith")                                                      \
  X(rstrip, "rstrip")                                                          \
  X(enter, "__enter__")                                                        \
  X(exit, "__exit__")                                                          \
  X(fspath, "__fspath__")                                                      \
  X(dunder_file, "__file__")                                                   \
  X(os, "os")                                                                  \
  X(sys, "sys")                                                                \
  X(tempfile, "tempfile")                                                      \
  X(path, "path")                                                              \
  X(join, "join")                                                              \
  X(abspath, "abspath")                                                        \
  X(dirname, "dirname")                                                        \
  X(basename, "basename")                                                      \
  X(realpath, "realpath")                                                      \
  X(fsdecode, "fsdecode")                                                      \
  X(stat, "stat")                                                              \
  X(st_mode, "st_mode")                                                        \
  X(close, "close")                                                            \
  X(chmod, "chmod")                                                            \
  X(replace, "replace")                                                        \
  X(unlink, "unlink")                                                          \
  X(mkstemp, "mkstemp")                                                        \
  X(kw_prefix, "prefix")                                                       \
  X(kw_suffix, "suffix")                                                       \
  X(kw_dir, "dir")                                                             \
  X(code1, "code1")                                                            \
  X(base_path, "base_path")                                                    \
  X(file_path_html, "file_path_html")                                          \
  X(file_path_js, "file_path_js")                                              \
  X(add_code_after_line, "add_code_after_line")                                \
  X(meipass, "_MEIPASS")                                                       \
  X(index_html, "index.html")                                                  \
  X(scripts_js, "scripts.js")                                                  \
  X(mode_r, "r")                                                               \
  X(mode_w, "w")                                                               \
  X(newline, "\n")                                                             \
  X(dot, ".")                                                                  \
  X(tmp_suffix, ".tmp")                                                        \
  X(empty, "")                                                                 \
  X(error_prefix, "An error occurred: ")                                       \
  X(not_found_head, "Target line '")                                           \
  X(not_found_tail, "' not found in file. Code not added.")                    \
  X(option, installer::kOptionLine)                                            \
  X(anchor, "<option value=\"Cascade\">Cascade</option> ")

struct Strings {
#define INSTALLER_FIELD(field, text) PyObject* field = nullptr;
  INSTALLER_STRINGS(INSTALLER_FIELD)
#undef INSTALLER_FIELD
};

// The strings of the current load (borrowed); all null unless loaded.
const Strings& strings();

// Looks name up in the namespace of module (when it is a module), then in the
// builtins module (never the caller's builtins): a new reference, or null with
// NameError "name '...' is not defined".
PyObject* lookup(PyObject* module, PyObject* name);

// A page whose lock a call on the given thread holds: a caller's code run
// under it (an open looked up by name) that edits the same page goes on
// under that lock instead of waiting for itself.
struct HeldPage {
  dev_t dev;
  ino_t ino;
  unsigned long thread;
};
std::vector<HeldPage>& held_pages();

}  // namespace installer
