/*
 * Runs a staking progression on Python numbers, so sums, comparisons and roundings go through the
 * interpreter and keep its results and errors. A run begins with start(), then repeats
 * keep_going(), set_stake(), place() and settle(), with a draw() whenever the ladder stands on its
 * first level. These steps share the level and sublevel, the balance with its checkpoint, and the
 * latest stake. Sublevel 0 climbs one level per loss; sublevel 1 is recovery, sized from the gap
 * between checkpoint and balance. A throw rolls nothing back: members already assigned keep their
 * new values.
 */
#include "strategy/betting/ladder.hpp"

#include "common/rules.hpp"
#include "strategy/constants.hpp"
#include "strategy/modsetup.hpp"

using pyref::borrow;
using pyref::checked;
using pyref::Ref;
using pyref::truth;

namespace betting {
namespace {

using consts::constants;

// (a - b) op (c - d), the differences formed left operand first.
bool compare_differences(PyObject* a, PyObject* b, int op, PyObject* c, PyObject* d) {
  Ref lhs = checked(PyNumber_Subtract(a, b));
  Ref rhs = checked(PyNumber_Subtract(c, d));
  return compare(lhs.get(), rhs.get(), op);
}

// a op (c + d).
bool compare_to_sum(PyObject* a, int op, PyObject* c, PyObject* d) {
  Ref rhs = checked(PyNumber_Add(c, d));
  return compare(a, rhs.get(), op);
}

// random.<method> as the namespace has it now.
Ref random_method(PyObject* method) {
  Ref random = checked(quadshift::lookup(constants().str_random));
  return checked(PyObject_GetAttr(random.get(), method));
}

Ref round2(PyObject* x) { return checked(quadshift::round2(x)); }

// round(factor * x, 2).
Ref rounded_product(PyObject* factor, PyObject* x) {
  Ref product = checked(PyNumber_Multiply(factor, x));
  return round2(product.get());
}

// (9 * base_unit) * multiplier_levels[level]: the credit of the winning square.
Ref square_credit(PyObject* base_unit, int level) {
  // The grouping matters for floats, where multiplying in another order could change the last
  // digits. The 9 is a corner's 8 to 1 win plus the returned stake: with base unit 1 and
  // multiplier 8 the credit is 72.
  Ref nine_units = checked(PyNumber_Multiply(constants().int9, base_unit));
  return checked(PyNumber_Multiply(nine_units.get(), constants().multiplier[level]));
}

// round(balance + amount, 2) into balance.
void credit(Ref& balance, PyObject* amount) {
  Ref sum = checked(PyNumber_Add(balance.get(), amount));
  balance = round2(sum.get());
}

}  // namespace

bool compare(PyObject* a, PyObject* b, int op) {
  // PyObject_RichCompareBool would call an object equal to itself without asking it, so a NaN
  // would compare equal here; the plain comparison avoids that.
  Ref res = checked(PyObject_RichCompare(a, b, op));
  return truth(PyObject_IsTrue(res.get()));
}

void unbound_local(const char* name) {
  PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
  throw pyref::PyErrOccurred{};
}

bool dead_base_unit(PyObject* base_unit) {
  // The last level has the largest factor, so if its stake rounds to 0 the smaller ones do too. A
  // base unit of 0.0001 gives 0.0048, which rounds to 0; 0.0002 gives 0.0096, which rounds to 0.01
  // and passes.
  Ref top = rounded_product(constants().stake_factor[rules::kLastLevel], base_unit);
  return compare(top.get(), constants().int0, Py_EQ);
}

void refuse_dead_base_unit(PyObject* base_unit) {
  if (!dead_base_unit(base_unit)) return;
  PyErr_Format(PyExc_ValueError, rules::kDeadBaseUnitFormat, base_unit);
  throw pyref::PyErrOccurred{};
}

void Ladder::start(PyObject* base_unit_in, PyObject* initial_balance_in, PyObject* goal_in, PyObject* max_loss_in) {
  level = rules::kFirstLevel;
  sublevel = 0;
  base_unit = borrow(base_unit_in);
  initial_balance = round2(initial_balance_in);
  checkpoint_balance = round2(initial_balance.get());
  balance = round2(initial_balance.get());
  max_loss = round2(max_loss_in);
  goal = round2(goal_in);
  bet_amount = rounded_product(constants().stake_factor[rules::kFirstLevel], base_unit.get());
}

// bet_amount is still the previous stake here, or the opening one from start(), because
// set_stake() runs after this test; affordable() then checks the new stake. With initial balance
// 100, max loss 50, goal 20 and stake 2, play continues from a balance of 52 up to, but not
// including, 120.
bool Ladder::keep_going() const {
  return compare_differences(balance.get(), bet_amount.get(), Py_GE, initial_balance.get(), max_loss.get()) &&
         compare_to_sum(balance.get(), Py_LT, initial_balance.get(), goal.get());
}

bool Ladder::goal_reached() const { return compare_to_sum(balance.get(), Py_GE, initial_balance.get(), goal.get()); }

bool Ladder::below_loss_limit() const {
  return compare_differences(balance.get(), bet_amount.get(), Py_LT, initial_balance.get(), max_loss.get());
}

// One draw serves a whole climb: settle() passes the same order at each level and recovery reuses
// it, so drawing again midway would change the squares already being played.
void Ladder::draw() {
  Ref elements = checked(PyList_New(rules::kPairs));
  for (int k = 0; k < rules::kPairs; ++k) {
    Ref choice = random_method(constants().str_choice);
    Ref square = checked(PyObject_CallOneArg(choice.get(), constants().squares_table[k]));
    PyList_SET_ITEM(elements.get(), k, square.release());
  }
  random_elements = std::move(elements);
  // random.sample(random_elements, len(random_elements)), in this order.
  Ref sample = random_method(constants().str_sample);
  Ref len = checked(quadshift::lookup(constants().str_len));
  // The size is read directly only while len is still the builtin; a rebound len is called, and
  // whatever it returns goes to sample.
  Ref count = checked(len.get() == quadshift::builtin_len() ? PyLong_FromSsize_t(PyList_GET_SIZE(random_elements.get()))
                                                        : PyObject_CallOneArg(len.get(), random_elements.get()));
  PyObject* args[] = {random_elements.get(), count.get()};
  permuted_squares = checked(PyObject_Vectorcall(sample.get(), args, 2, nullptr));
}

void Ladder::set_stake(Recovery recovery) {
  if (sublevel == 0) {
    bet_amount = rounded_product(constants().stake_factor[level], base_unit.get());
    return;
  }
  // Recovery: a quarter of the deficit to the checkpoint, rounded up to
  // blocks of four base units, on each of five squares.
  Ref nearest_fn = checked(quadshift::lookup(constants().str_nearest_multiple_of_4));
  // With base unit 1 and a deficit of 10, nearest is 12, difference_bet is 3 and the stake is 15.
  // A win then credits 27, a net gain of 12, which covers the deficit.
  Ref deficit = checked(PyNumber_Subtract(checkpoint_balance.get(), balance.get()));
  PyObject* args[] = {base_unit.get(), deficit.get()};
  Ref nearest = checked(PyObject_Vectorcall(nearest_fn.get(), args, 2, nullptr));
  difference_bet = checked(PyNumber_Multiply(constants().float_quarter, nearest.get()));
  // The rounded value replaces difference_bet itself, so the stake, the per-square stake and the
  // later credit all follow from it. At 0.25 it becomes 0.2 and the stake 1.0, where exact sizing
  // keeps 0.25 and stakes 1.25.
  if (recovery == Recovery::live && compare(difference_bet.get(), constants().float_tenth, Py_GT))
    difference_bet = checked(quadshift::round_to(difference_bet.get(), constants().int1));
  bet_amount = rounded_product(difference_bet.get(), constants().int5);
}

Ref Ladder::per_square_stake() const {
  if (sublevel != 0) {
    if (!difference_bet) unbound_local("difference_bet");
    return round2(difference_bet.get());
  }
  if (level < rules::kFirstMultipliedLevel) return borrow(base_unit.get());
  return checked(PyNumber_Multiply(constants().multiplier[level], base_unit.get()));
}

// The stake leaves the balance before the result is known. That is why settle() credits the full
// return, stake included, and leaves the balance alone on a loss.
void Ladder::place(Placement placement) {
  Ref stake = round2(bet_amount.get());
  if (placement == Placement::live) {
    // balance -= round(bet_amount, 2): the in-place result is the new balance.
    balance = checked(PyNumber_InPlaceSubtract(balance.get(), stake.get()));
    balance = round2(balance.get());
  } else {
    Ref left = checked(PyNumber_Subtract(balance.get(), stake.get()));
    balance = round2(left.get());
  }
}

void Ladder::settle(PyObject* result) {
  // The function is looked up before permuted_squares is tested, so when both are missing the
  // lookup's error is the one raised.
  Ref winning_fn = checked(quadshift::lookup(constants().str_winning_results));
  if (!permuted_squares) unbound_local("permuted_squares");
  PyObject* args[] = {permuted_squares.get(), constants().level[level]};
  Ref winning = checked(PyObject_Vectorcall(winning_fn.get(), args, 2, nullptr));
  const bool won = truth(PySequence_Contains(winning.get(), result));

  if (level == rules::kLastLevel) {
    // Win or loss, a played last level goes to recovery; the checkpoint stays.
    if (won) credit(balance, square_credit(base_unit.get(), level).get());
    // This branch does not look at sublevel, so the recovery level must differ from the last
    // level. Keeping the old checkpoint lets the next stake count the losses of the whole climb,
    // less any credit just made.
    level = rules::kRecoveryLevel;
    sublevel = 1;
  } else if (sublevel == 0) {
    if (won) {
      credit(balance, square_credit(base_unit.get(), level).get());
      // Later deficits are measured from this balance, so a win on the ladder closes the account
      // of the losses before it.
      checkpoint_balance = borrow(balance.get());
      level = rules::kFirstLevel;
    } else {
      // Cannot step past the last level, which the first branch has already taken.
      level += 1;
    }
  } else if (won) {
    // Recovery: a loss changes nothing; the next stake grows with the deficit.
    if (!difference_bet) unbound_local("difference_bet");
    Ref amount = checked(PyNumber_Multiply(constants().int9, difference_bet.get()));
    credit(balance, amount.get());
    checkpoint_balance = borrow(balance.get());
    level = rules::kFirstLevel;
    sublevel = 0;
  }
}

}  // namespace betting
