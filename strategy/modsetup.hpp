// The Quadshift module set-up as seen by the subsystems: the namespace
// lookups, the captured builtins, console output and the module's own
// function objects.
#pragma once

#include "common/pyref.hpp"

namespace quadshift {

struct Tally;

// What the load hands the native path of the analysis functions once its
// imports and functions are bound (borrowed; the set-up keeps them while the
// module stays loaded): the namespace and the builtins its look-ups read,
// the builtins it captured, its own functions and its tally.
struct Loaded {
  PyObject* namespace_dict;
  PyObject* builtins;
  PyObject* round;
  PyObject* len;  // or null
  PyObject* simulator;
  PyObject* winning_results;
  PyObject* nearest_multiple_of_4;
  Tally* tally;
};

// The six module functions, in binding order.
enum class Func { nearest_multiple_of_4, winning_results, strategy, simulator, percentage, optimal_base_unit, count };

// The module's namespace dict (borrowed), or null before a successful load.
PyObject* module_dict();

// The builtins module's dict (borrowed), or null before a successful load.
PyObject* builtins_dict();

// Looks name up in the module namespace, then in the builtins module; a new
// reference, or null with NameError "name '...' is not defined".
PyObject* lookup(PyObject* name);

// The builtins round, range and max as fetched by the load (borrowed).
PyObject* builtin_round();
PyObject* builtin_range();
PyObject* builtin_max();
// The builtin len at load, or null: a look-up of len that finds it needs no
// call (borrowed).
PyObject* builtin_len();

// The function object that the load bound under the function's name
// (borrowed), for checking that a namespace entry is still our own.
PyObject* own_function(Func f);
// Adds the function's traceback entry to the pending error, as a failed call does.
void add_traceback_entry(Func f);

// One line of console output through the builtin print, captured on first use.
bool print_line(PyObject* text);

// round(x, 2) through the captured builtin; a new reference or null.
PyObject* round2(PyObject* x);
// round(x, ndigits) through the captured builtin.
PyObject* round_to(PyObject* x, PyObject* ndigits);

}  // namespace quadshift
