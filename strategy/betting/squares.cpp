#include "strategy/betting/squares.hpp"

#include "strategy/betting/ladder.hpp"
#include "strategy/betting/rules.hpp"

#include "strategy/entry.hpp"
#include "strategy/frame.hpp"

using pyref::Ref;
using pyref::steal;

namespace betting {
namespace {

Constants c{};

}  // namespace

const Constants& constants() { return c; }

bool init_constants() {
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 2; ++j)
      if (!frame::make_int(c.squares_pairs[k][j], rules::kSquares[k][j])) return false;
  for (int k = 0; k < 6; ++k) {
    c.squares_table[k] = PyTuple_Pack(2, c.squares_pairs[k][0], c.squares_pairs[k][1]);
    if (!c.squares_table[k]) return false;
  }
  for (int j = 0; j < 3; ++j)
    if (!frame::make_int(c.offsets[j], rules::kSquareOffsets[j])) return false;
  for (int j = 0; j < 7; ++j)
    if (!frame::make_int(c.levels[j], j)) return false;
  return frame::make_int(c.int4, rules::kUnitBlock) && frame::make_interned(c.str_math, "math") &&
         frame::make_interned(c.str_ceil, "ceil") && init_ladder_constants();
}

void clear_constants() {
  for (auto& pair : c.squares_pairs)
    for (auto& s : pair) frame::clear_slot(s);
  for (auto& t : c.squares_table) frame::clear_slot(t);
  for (auto& o : c.offsets) frame::clear_slot(o);
  for (auto& l : c.levels) frame::clear_slot(l);
  frame::clear_slot(c.int4);
  frame::clear_slot(c.str_math);
  frame::clear_slot(c.str_ceil);
  clear_ladder_constants();
}

PyObject* nearest_multiple_of_4_impl(PyObject* base_unit, PyObject* value) {
  Ref unit_block = steal(PyNumber_Multiply(c.int4, base_unit));
  if (!unit_block) return nullptr;
  Ref quotient = steal(PyNumber_TrueDivide(value, unit_block.get()));
  if (!quotient) return nullptr;
  Ref math = steal(frame::lookup(c.str_math));
  if (!math) return nullptr;
  Ref ceil = steal(PyObject_GetAttr(math.get(), c.str_ceil));
  if (!ceil) return nullptr;
  Ref blocks = steal(PyObject_CallOneArg(ceil.get(), quotient.get()));
  if (!blocks) return nullptr;
  Ref nearest = steal(PyNumber_Multiply(blocks.get(), unit_block.get()));
  if (!nearest) return nullptr;
  return frame::round2(nearest.get());
}

PyObject* winning_results_impl(PyObject* permuted_squares, PyObject* level) {
  // All six groups are built before the level is looked at, so a short
  // sequence fails whatever the level.
  Ref groups[6];
  for (int k = 0; k < 6; ++k) {
    Ref p = steal(PyObject_GetItem(permuted_squares, c.levels[k]));
    if (!p) return nullptr;
    Ref group = steal(PyList_New(4));
    if (!group) return nullptr;
    PyList_SET_ITEM(group.get(), 0, p.new_ref());
    for (int j = 0; j < 3; ++j) {
      PyObject* n = PyNumber_Add(p.get(), c.offsets[j]);
      if (!n) return nullptr;
      PyList_SET_ITEM(group.get(), j + 1, n);
    }
    groups[k] = std::move(group);
  }
  Ref by_level = steal(PyDict_New());
  if (!by_level) return nullptr;
  Ref acc = steal(PySequence_Concat(groups[0].get(), groups[1].get()));
  if (!acc || PyDict_SetItem(by_level.get(), c.levels[2], acc.get()) < 0) return nullptr;
  for (int lv = 3; lv <= 6; ++lv) {
    Ref next = steal(PySequence_Concat(acc.get(), groups[lv - 1].get()));
    if (!next || PyDict_SetItem(by_level.get(), c.levels[lv], next.get()) < 0) return nullptr;
    acc = std::move(next);
  }
  PyObject* found = PyDict_GetItemWithError(by_level.get(), level);
  if (found) return Py_NewRef(found);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace betting
