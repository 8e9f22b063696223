// Anchored line insertion: the bodies of add_code_after_line,
// add_code_after_two_lines and add_code_after_three_lines.
#pragma once

#include "common/pyref.hpp"

namespace insertion {

// How many lines after the anchor line the inserted text goes.
enum class Walk { after_line, after_two_lines, after_three_lines, count };

// The body of one of the three functions: reports every Exception by one
// printed line and returns None; anything else propagates (null). module is
// the namespace searched before the builtins for open and print.
PyObject* add_code_impl(Walk walk, PyObject* module, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line);

// The start-up's edit: add_code_after_line(file_path, code_to_add,
// target_line) unless a line of the page already holds marker, under the
// page's lock (let go before any line is printed), after removing the
// temporary files that killed rewrites of the page left. Returns None, having reported any Exception as the function
// does; null for anything else.
PyObject* register_once(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
                        PyObject* marker);

}  // namespace insertion
