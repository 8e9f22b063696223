// A module's constants (interned names, strs, ints, floats): declared once in
// a list of (field, kind, value), built by the module's exec step and cleared
// by a failed load, all through the two functions below.
//
//   #define MY_CONSTANTS(X) X(str_random, interned, "random") X(int0, integer, 0)
//   struct Constants { MY_CONSTANTS(PYCONST_FIELD) };
//   #define MY_ENTRY(field, kind, value) {&Constants::field, {pyconst::Kind::kind, value}},
//   constexpr pyconst::Entry<Constants> kEntries[] = {MY_CONSTANTS(MY_ENTRY)};
//   pyconst::build(table, kEntries) ... pyconst::clear(table, kEntries)
#pragma once

#include <cstddef>

#include "common/pyref.hpp"

namespace pyconst {

enum class Kind { interned, str, integer, real };

struct Spec {
  Kind kind;
  const char* text = nullptr;
  long integer = 0;
  double real = 0.0;
  constexpr Spec(Kind k, const char* t) : kind(k), text(t) {}
  constexpr Spec(Kind k, long v) : kind(k), integer(v) {}
  constexpr Spec(Kind k, int v) : kind(k), integer(v) {}
  constexpr Spec(Kind k, double v) : kind(k), real(v) {}
};

template <class T>
struct Entry {
  PyObject* T::*field;
  Spec spec;
};

// A new reference built as s describes, or null with the error set.
inline PyObject* make(const Spec& s) {
  switch (s.kind) {
    case Kind::interned:
      return PyUnicode_InternFromString(s.text);
    case Kind::str:
      return PyUnicode_FromString(s.text);
    case Kind::integer:
      return PyLong_FromLong(s.integer);
    case Kind::real:
      return PyFloat_FromDouble(s.real);
  }
  PyErr_SetString(PyExc_SystemError, "unknown kind of constant");
  return nullptr;
}

// Fills every field in list order; false at the first failure, with what was
// built so far left for clear().
template <class T, std::size_t N>
bool build(T& table, const Entry<T> (&entries)[N]) {
  for (const Entry<T>& e : entries)
    if (!(table.*e.field = make(e.spec))) return false;
  return true;
}

// Empties every field; releasing a str or number runs no interpreter code.
template <class T, std::size_t N>
void clear(T& table, const Entry<T> (&entries)[N]) {
  for (const Entry<T>& e : entries) Py_CLEAR(table.*e.field);
}

}  // namespace pyconst

#define PYCONST_FIELD(field, kind, value) PyObject* field = nullptr;
