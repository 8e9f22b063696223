// The module's two pure functions on corner squares.
#include "strategy/constants.hpp"
#include "strategy/entry.hpp"
#include "strategy/modsetup.hpp"

using pyref::Ref;
using pyref::steal;

namespace betting {

// Rounds value up to a whole number of blocks of 4 * base_unit. With base unit 0.5 and value 5,
// the block is 2, the quotient 2.5 goes up to 3 and the result is 6. An exact multiple stays put,
// and a zero base unit fails in the division.
PyObject* nearest_multiple_of_4_impl(PyObject* base_unit, PyObject* value) {
  const consts::Constants& c = consts::constants();
  Ref unit_block = steal(PyNumber_Multiply(c.int4, base_unit));
  if (!unit_block) return nullptr;
  Ref quotient = steal(PyNumber_TrueDivide(value, unit_block.get()));
  if (!quotient) return nullptr;
  Ref math = steal(quadshift::lookup(c.str_math));
  if (!math) return nullptr;
  Ref ceil = steal(PyObject_GetAttr(math.get(), c.str_ceil));
  if (!ceil) return nullptr;
  Ref blocks = steal(PyObject_CallOneArg(ceil.get(), quotient.get()));
  if (!blocks) return nullptr;
  Ref nearest = steal(PyNumber_Multiply(blocks.get(), unit_block.get()));
  if (!nearest) return nullptr;
  return quadshift::round2(nearest.get());
}

// Expands each drawn number into its corner square and returns the numbers covered at the given
// level: the first two squares at level 2, one more per level after that. A drawn 10 stands for
// 10, 11, 13 and 14.
PyObject* winning_results_impl(PyObject* permuted_squares, PyObject* level) {
  const consts::Constants& c = consts::constants();
  // All six groups are built before the level is looked at, so a short
  // sequence fails whatever the level.
  Ref groups[rules::kPairs];
  for (int k = 0; k < rules::kPairs; ++k) {
    Ref p = steal(PyObject_GetItem(permuted_squares, c.level[k]));
    if (!p) return nullptr;
    Ref group = steal(PyList_New(4));
    if (!group) return nullptr;
    // PyList_SET_ITEM takes over a reference, and p is still needed for the sums below, so the
    // list gets one of its own.
    PyList_SET_ITEM(group.get(), 0, p.new_ref());
    for (int j = 0; j < 3; ++j) {
      PyObject* n = PyNumber_Add(p.get(), c.square_offset[j]);
      if (!n) return nullptr;
      PyList_SET_ITEM(group.get(), j + 1, n);
    }
    groups[k] = std::move(group);
  }
  Ref by_level = steal(PyDict_New());
  if (!by_level) return nullptr;
  Ref acc = steal(PySequence_Concat(groups[0].get(), groups[1].get()));
  if (!acc || PyDict_SetItem(by_level.get(), c.level[rules::kFirstLevel], acc.get()) < 0) return nullptr;
  for (int lv = rules::kFirstLevel + 1; lv <= rules::kLastLevel; ++lv) {
    // Concatenation makes a new list, so the shorter list already stored for the previous level is
    // not extended.
    Ref next = steal(PySequence_Concat(acc.get(), groups[lv - 1].get()));
    if (!next || PyDict_SetItem(by_level.get(), c.level[lv], next.get()) < 0) return nullptr;
    acc = std::move(next);
  }
  // The dictionary only lends its value and dies on return, hence the new reference. A level
  // without an entry, such as 7, gives None, while an unhashable one leaves an error set and gives
  // null.
  PyObject* found = PyDict_GetItemWithError(by_level.get(), level);
  if (found) return Py_NewRef(found);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace betting
