// The stake ladder on interpreter objects, shared by the simulator and live
// play: the draw of squares, the stake of each (level, sublevel), the
// affordability test, placement and settlement.
//
// How to use it. A failed interpreter call throws pyref::PyErrOccurred with
// the Python error set; the entry point's guarded() returns null for it.
//
//   betting::Ladder lad;
//   lad.start(base_unit, initial_balance, goal, max_loss);
//   while (lad.keep_going()) {            // the loop condition, in its order
//     if (lad.level == rules::kFirstLevel) lad.draw();
//     lad.set_stake(betting::Recovery::exact);  // live: Recovery::live
//     if (!lad.affordable()) break;        // bet_amount keeps the refused stake
//     // live: table-limit test with lad.per_square_stake(), clicks with lad.balance
//     lad.place(betting::Placement::simulator);  // live: Placement::live
//     Ref result = ...;                     // random.randint(0, 36) or the table's number
//     lad.settle(result.get());
//   }
//
// start() performs the rounding both users do at set-up, in their order
// (initial_balance, checkpoint_balance, balance, max_loss, goal, bet_amount);
// live play runs its own steps (time, max_bets, spin lists) before it.
// The Ref members are readable by the users (e.g. balance for the clicks, goal
// for the verdicts); an empty Ref means "not assigned yet". settle() raises the
// interpreter's UnboundLocalError when it needs permuted_squares or
// difference_bet before they were ever set, as live play can.
//
// random, winning_results, nearest_multiple_of_4 and len are looked up in the
// module namespace (then the builtins) at each use, and random.choice/sample fetched from it at
// each call, so rebinding any of them is seen by the next use.
#pragma once

#include "common/pyref.hpp"
#include "common/rules.hpp"

namespace betting {

// `a op b` taken by its truth value, as the interpreter's operator does it
// (no identity shortcut).
bool compare(PyObject* a, PyObject* b, int op);

// Raises the interpreter's UnboundLocalError for the local `name`.
[[noreturn]] void unbound_local(const char* name);

// round(48 * base_unit, 2) == 0 (rules.hpp's kTopStakeFactor): every stake rounds
// to nothing.
bool dead_base_unit(PyObject* base_unit);
// The same test, raising ValueError with the one message (rules.hpp) for a
// dead base unit.
void refuse_dead_base_unit(PyObject* base_unit);

// How the recovery stake is sized: the simulator keeps difference_bet as
// computed; live play rounds it to one decimal when it exceeds 0.1.
enum class Recovery { exact, live };
// How a placed stake leaves the balance: the simulator rounds a fresh
// difference; live play subtracts in place, then rounds.
enum class Placement { simulator, live };

struct Ladder {
  int level = rules::kFirstLevel;
  int sublevel = 0;
  pyref::Ref base_unit;
  pyref::Ref initial_balance;  // rounded by start()
  pyref::Ref goal;             // rounded by start()
  pyref::Ref max_loss;         // rounded by start()
  pyref::Ref checkpoint_balance;
  pyref::Ref balance;
  pyref::Ref bet_amount;
  pyref::Ref difference_bet;  // unset until the first recovery stake
  pyref::Ref random_elements;   // unset until the first draw
  pyref::Ref permuted_squares;  // unset until the first draw

  // Start values of a run: level 2, sublevel 0, the roundings, round(2 * base_unit, 2).
  void start(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

  // balance - bet_amount >= initial_balance - max_loss and balance < initial_balance + goal,
  // the second only when the first holds.
  bool keep_going() const;
  // balance >= initial_balance + goal.
  bool goal_reached() const;
  // balance - bet_amount < initial_balance - max_loss.
  bool below_loss_limit() const;

  // Six random.choice in table order, then random.sample of the six.
  void draw();
  // bet_amount for the current state; in recovery difference_bet first.
  void set_stake(Recovery recovery);
  // Whether the stake may be placed: false when it breaks the loss limit.
  bool affordable() const { return !below_loss_limit(); }
  // The stake per square that live play tests against the table's corner
  // limit: base_unit, 2/4/8 * base_unit, or in recovery round(difference_bet, 2).
  pyref::Ref per_square_stake() const;
  void place(Placement placement);
  // Moves the ladder for the spin's winning number.
  void settle(PyObject* result);
};

}  // namespace betting
