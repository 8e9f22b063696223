// Argument binding for fast-call functions whose parameters are all required
// and may each be given by position or by keyword.
#pragma once

#include "common/pyref.hpp"

namespace pyargs {

// True when the keyword key names the parameter: the same interned object, or
// an equal str (a key built at run time is a different object).
inline bool key_is(PyObject* key, PyObject* name) {
  return key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0);
}

// Binds args/kwnames to the n parameters named by names (interned strs).
// Fills out[0..n) with borrowed values and returns true, or sets TypeError
// with the interpreter's usual wording and returns false. The checks run in
// this order: too many positionals; the first parameter missing from both
// positionals and keywords; then, in call order, the keywords that named none
// of the parameters taken from the keywords (a parameter takes the first
// keyword naming it; a second one, possible through the C-level protocol,
// binds like the plain call).
inline bool bind(const char* fname, PyObject* const* names, Py_ssize_t n, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  auto count_error = [&](Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname,
                 "exactly", n, "s", given);
    return false;
  };
  if (nargs > n) return count_error(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  // One keyword per parameter left, as in every plain call: each is found
  // once, so the same interned object can be looked for first.
  const bool one_each = nkw == n - nargs;
  for (Py_ssize_t i = nargs; i < n; ++i) {
    Py_ssize_t found = -1;
    for (Py_ssize_t j = 0; one_each && j < nkw && found < 0; ++j)
      if (PyTuple_GET_ITEM(kwnames, j) == names[i]) found = j;
    for (Py_ssize_t j = 0; j < nkw && found < 0; ++j)
      if (key_is(PyTuple_GET_ITEM(kwnames, j), names[i])) found = j;
    if (found < 0) return count_error(i);
    out[i] = args[nargs + found];
  }
  if (one_each) return true;

  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
      return false;
    }
    bool taken = false;
    for (Py_ssize_t i = nargs; i < n && !taken; ++i) taken = key_is(key, names[i]);
    if (taken) continue;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      if (key_is(key, names[i])) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
        return false;
      }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
    return false;
  }
  return true;  // only repeats of taken parameters' keywords were left
}

}  // namespace pyargs
