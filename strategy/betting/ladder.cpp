#include "strategy/betting/ladder.hpp"

#include "strategy/rules.hpp"
#include "strategy/constants.hpp"
#include "strategy/modsetup.hpp"

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace betting {
namespace {

using consts::constants;

// (a - b) op (c - d), the differences formed left operand first.
int compare_differences(PyObject* a, PyObject* b, int op, PyObject* c, PyObject* d) {
  Ref lhs = steal(PyNumber_Subtract(a, b));
  if (!lhs) return -1;
  Ref rhs = steal(PyNumber_Subtract(c, d));
  if (!rhs) return -1;
  return compare(lhs.get(), rhs.get(), op);
}

// a op (c + d).
int compare_to_sum(PyObject* a, int op, PyObject* c, PyObject* d) {
  Ref rhs = steal(PyNumber_Add(c, d));
  if (!rhs) return -1;
  return compare(a, rhs.get(), op);
}

// random.<method> as the namespace has it now.
PyObject* random_method(PyObject* method) {
  Ref random = steal(quadshift::lookup(constants().str_random));
  if (!random) return nullptr;
  return PyObject_GetAttr(random.get(), method);
}

// round(balance + credit, 2) into balance.
bool credit(Ref& balance, PyObject* amount) {
  Ref sum = steal(PyNumber_Add(balance.get(), amount));
  if (!sum) return false;
  Ref rounded = steal(quadshift::round2(sum.get()));
  if (!rounded) return false;
  balance = std::move(rounded);
  return true;
}

}  // namespace

int compare(PyObject* a, PyObject* b, int op) {
  Ref res = steal(PyObject_RichCompare(a, b, op));
  return res ? PyObject_IsTrue(res.get()) : -1;
}

bool unbound_local(const char* name) {
  PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
  return false;
}

int dead_base_unit(PyObject* base_unit) {
  Ref top = steal(PyNumber_Multiply(constants().stake_factor[rules::kLastLevel], base_unit));
  if (!top) return -1;
  Ref rounded = steal(quadshift::round2(top.get()));
  if (!rounded) return -1;
  return compare(rounded.get(), constants().int0, Py_EQ);
}

bool refuse_dead_base_unit(PyObject* base_unit) {
  const int dead = dead_base_unit(base_unit);
  if (dead < 0) return false;
  if (dead) {
    PyErr_Format(PyExc_ValueError, rules::kDeadBaseUnitFormat, base_unit);
    return false;
  }
  return true;
}

bool Ladder::start(PyObject* base_unit_in, PyObject* initial_balance_in, PyObject* goal_in, PyObject* max_loss_in) {
  level = 2;
  sublevel = 0;
  base_unit = borrow(base_unit_in);
  initial_balance = steal(quadshift::round2(initial_balance_in));
  if (!initial_balance) return false;
  checkpoint_balance = steal(quadshift::round2(initial_balance.get()));
  if (!checkpoint_balance) return false;
  balance = steal(quadshift::round2(initial_balance.get()));
  if (!balance) return false;
  max_loss = steal(quadshift::round2(max_loss_in));
  if (!max_loss) return false;
  goal = steal(quadshift::round2(goal_in));
  if (!goal) return false;
  Ref stake = steal(PyNumber_Multiply(constants().stake_factor[2], base_unit.get()));
  if (!stake) return false;
  bet_amount = steal(quadshift::round2(stake.get()));
  return static_cast<bool>(bet_amount);
}

int Ladder::keep_going() const {
  const int affordable_again =
      compare_differences(balance.get(), bet_amount.get(), Py_GE, initial_balance.get(), max_loss.get());
  if (affordable_again <= 0) return affordable_again;
  return compare_to_sum(balance.get(), Py_LT, initial_balance.get(), goal.get());
}

int Ladder::goal_reached() const { return compare_to_sum(balance.get(), Py_GE, initial_balance.get(), goal.get()); }

int Ladder::below_loss_limit() const {
  return compare_differences(balance.get(), bet_amount.get(), Py_LT, initial_balance.get(), max_loss.get());
}

bool Ladder::draw() {
  Ref elements = steal(PyList_New(6));
  if (!elements) return false;
  for (int k = 0; k < 6; ++k) {
    Ref choice = steal(random_method(constants().str_choice));
    if (!choice) return false;
    PyObject* square = PyObject_CallOneArg(choice.get(), constants().squares_table[k]);
    if (!square) return false;
    PyList_SET_ITEM(elements.get(), k, square);
  }
  random_elements = std::move(elements);
  // random.sample(random_elements, len(random_elements)), in this order.
  Ref sample = steal(random_method(constants().str_sample));
  if (!sample) return false;
  Ref len = steal(quadshift::lookup(constants().str_len));
  if (!len) return false;
  Ref count = len.get() == quadshift::builtin_len() ? steal(PyLong_FromSsize_t(PyList_GET_SIZE(random_elements.get())))
                                                : steal(PyObject_CallOneArg(len.get(), random_elements.get()));
  if (!count) return false;
  PyObject* args[] = {random_elements.get(), count.get()};
  Ref permuted = steal(PyObject_Vectorcall(sample.get(), args, 2, nullptr));
  if (!permuted) return false;
  permuted_squares = std::move(permuted);
  return true;
}

bool Ladder::set_stake(Recovery recovery) {
  if (sublevel == 0) {
    Ref stake = steal(PyNumber_Multiply(constants().stake_factor[level], base_unit.get()));
    if (!stake) return false;
    Ref rounded = steal(quadshift::round2(stake.get()));
    if (!rounded) return false;
    bet_amount = std::move(rounded);
    return true;
  }
  // Recovery: a quarter of the deficit to the checkpoint, rounded up to
  // blocks of four base units, on each of five squares.
  Ref nearest_fn = steal(quadshift::lookup(constants().str_nearest_multiple_of_4));
  if (!nearest_fn) return false;
  Ref deficit = steal(PyNumber_Subtract(checkpoint_balance.get(), balance.get()));
  if (!deficit) return false;
  PyObject* args[] = {base_unit.get(), deficit.get()};
  Ref nearest = steal(PyObject_Vectorcall(nearest_fn.get(), args, 2, nullptr));
  if (!nearest) return false;
  Ref per_square = steal(PyNumber_Multiply(constants().float_quarter, nearest.get()));
  if (!per_square) return false;
  difference_bet = std::move(per_square);
  if (recovery == Recovery::live) {
    const int above = compare(difference_bet.get(), constants().float_tenth, Py_GT);
    if (above < 0) return false;
    if (above) {
      Ref one_decimal = steal(quadshift::round_to(difference_bet.get(), constants().int1));
      if (!one_decimal) return false;
      difference_bet = std::move(one_decimal);
    }
  }
  Ref total = steal(PyNumber_Multiply(difference_bet.get(), constants().int5));
  if (!total) return false;
  Ref rounded = steal(quadshift::round2(total.get()));
  if (!rounded) return false;
  bet_amount = std::move(rounded);
  return true;
}

PyObject* Ladder::per_square_stake() const {
  if (sublevel != 0) {
    if (!difference_bet) {
      unbound_local("difference_bet");
      return nullptr;
    }
    return quadshift::round2(difference_bet.get());
  }
  if (level < rules::kFirstMultipliedLevel) return base_unit.new_ref();
  return PyNumber_Multiply(constants().multiplier[level], base_unit.get());
}

bool Ladder::place(Placement placement) {
  Ref stake = steal(quadshift::round2(bet_amount.get()));
  if (!stake) return false;
  Ref left = placement == Placement::live ? steal(PyNumber_InPlaceSubtract(balance.get(), stake.get()))
                                          : steal(PyNumber_Subtract(balance.get(), stake.get()));
  if (!left) return false;
  if (placement == Placement::live) balance = borrow(left.get());  // the in-place result is the new balance
  Ref rounded = steal(quadshift::round2(left.get()));
  if (!rounded) return false;
  balance = std::move(rounded);
  return true;
}

bool Ladder::settle(PyObject* result) {
  Ref winning_fn = steal(quadshift::lookup(constants().str_winning_results));
  if (!winning_fn) return false;
  if (!permuted_squares) return unbound_local("permuted_squares");
  PyObject* args[] = {permuted_squares.get(), constants().level[level]};
  Ref winning = steal(PyObject_Vectorcall(winning_fn.get(), args, 2, nullptr));
  if (!winning) return false;
  const int won = PySequence_Contains(winning.get(), result);
  if (won < 0) return false;

  if (level == 6 || sublevel == 0) {
    if (won) {
      // (9 * base_unit) * multiplier_levels[level]: the credit of the winning square.
      Ref nine_units = steal(PyNumber_Multiply(constants().int9, base_unit.get()));
      if (!nine_units) return false;
      Ref amount = steal(PyNumber_Multiply(nine_units.get(), constants().multiplier[level]));
      if (!amount || !credit(balance, amount.get())) return false;
    }
    if (level == 6) {
      // Win or loss, a played level 6 goes to recovery; the checkpoint stays.
      level = 5;
      sublevel = 1;
    } else if (won) {
      checkpoint_balance = borrow(balance.get());
      level = 2;
    } else {
      level += 1;
    }
    return true;
  }
  // Recovery: a loss changes nothing; the next stake grows with the deficit.
  if (!won) return true;
  if (!difference_bet) return unbound_local("difference_bet");
  Ref amount = steal(PyNumber_Multiply(constants().int9, difference_bet.get()));
  if (!amount || !credit(balance, amount.get())) return false;
  checkpoint_balance = borrow(balance.get());
  level = 2;
  sublevel = 0;
  return true;
}

}  // namespace betting
