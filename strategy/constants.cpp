/*
 * Keeps the module's Python constants in one static table, filled and emptied as a unit. build()
 * first creates the declared objects, then derives from them the views indexed by level and the
 * tuples. Readers borrow from the table through constants() or integer(), so they need a
 * successful build() first and must not use a pointer after clear().
 */
#include "strategy/constants.hpp"

namespace consts {
namespace {

namespace rules = betting::rules;

Constants table{};

#define QUADSHIFT_ENTRY(field, kind, value) {&Constants::field, {pyconst::Kind::kind, value}},
constexpr pyconst::Entry<Constants> kEntries[] = {QUADSHIFT_CONSTANTS(QUADSHIFT_ENTRY)};
#undef QUADSHIFT_ENTRY

// Evaluated at compile time, so a rules table that gains a number without a declared int stops the
// build instead of leaving a null in a view.
constexpr bool declared(long value) {
  for (const auto& e : kEntries)
    if (e.spec.kind == pyconst::Kind::integer && e.spec.integer == value) return true;
  return false;
}

constexpr bool views_declared() {
  for (int lv = 0; lv < rules::kLevelSlots; ++lv)
    if (!declared(lv) || !declared(rules::kStakeFactor[lv]) || !declared(rules::kMultiplier[lv]) ||
        !declared(rules::kChipFactor[lv]))
      return false;
  for (long offset : rules::kSquareOffsets)
    if (!declared(offset)) return false;
  return true;
}
static_assert(views_declared(), "every int that a view borrows must be in QUADSHIFT_CONSTANTS");

// A new 2-tuple of the ints of pair k of the squares table.
PyObject* squares_pair(int k) {
  pyref::Ref left = pyref::steal(PyLong_FromLong(rules::kSquares[k][0]));
  if (!left) return nullptr;
  pyref::Ref right = pyref::steal(PyLong_FromLong(rules::kSquares[k][1]));
  if (!right) return nullptr;
  // PyTuple_Pack takes its own references, so left and right can release theirs on return.
  return PyTuple_Pack(2, left.get(), right.get());
}

// The views and tuples.
bool derive() {
  Constants& c = table;
  for (int lv = 0; lv < rules::kLevelSlots; ++lv) {
    // These lookups cannot miss: the static_assert covers the values, and the ints exist by now
    // because build() runs derive() last. The views add no references.
    c.level[lv] = integer(lv);
    c.stake_factor[lv] = integer(rules::kStakeFactor[lv]);
    c.multiplier[lv] = integer(rules::kMultiplier[lv]);
    c.chip_factor[lv] = integer(rules::kChipFactor[lv]);
  }
  for (int j = 0; j < 3; ++j) c.square_offset[j] = integer(rules::kSquareOffsets[j]);
  PyObject* const methods[] = {c.str_choice, c.str_sample, c.str_randint, c.str_randrange, c.str__randbelow};
  for (int j = 0; j < 5; ++j) c.random_method[j] = methods[j];
  for (int k = 0; k < rules::kPairs; ++k) {
    c.squares_table[k] = squares_pair(k);
    if (!c.squares_table[k]) return false;
  }
  c.kw_from_addr = PyTuple_Pack(1, c.str_from_addr);
  return c.kw_from_addr != nullptr;
}

}  // namespace

const Constants& constants() { return table; }

PyObject* integer(long value) {
  // Matches on the declared value but returns the table's current pointer, so even a declared int
  // comes back null before build().
  for (const auto& e : kEntries)
    if (e.spec.kind == pyconst::Kind::integer && e.spec.integer == value) return table.*e.field;
  return nullptr;
}

bool build() {
  // A failure in either step leaves the table partly filled, and clear() is what empties it.
  return pyconst::build(table, kEntries) && derive();
}

void clear() {
  // Py_CLEAR skips nulls, so this also works when derive() stopped midway.
  for (PyObject*& t : table.squares_table) Py_CLEAR(t);
  Py_CLEAR(table.kw_from_addr);
  pyconst::clear(table, kEntries);
  // The views still point at ints whose references were just dropped; the reset turns them back to
  // null.
  table = Constants{};
}

}  // namespace consts
