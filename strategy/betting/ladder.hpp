// The stake ladder on interpreter objects, shared by the simulator and live
// play: the draw of squares, the stake of each (level, sublevel), the
// affordability test, placement and settlement.
//
// How to use it. Every operation returns false (or -1) with the Python error
// set; the caller returns null and adds nothing.
//
//   betting::Ladder lad;
//   if (!lad.start(base_unit, initial_balance, goal, max_loss)) return nullptr;
//   for (;;) {
//     int go = lad.keep_going();          // the loop condition, in its order
//     if (go < 0) return nullptr;
//     if (!go) break;
//     if (lad.level == 2 && !lad.draw()) return nullptr;
//     if (!lad.set_stake(betting::Recovery::exact)) return nullptr;  // live: Recovery::live
//     int ok = lad.affordable();
//     if (ok < 0) return nullptr;
//     if (!ok) break;                      // bet_amount keeps the refused stake
//     // live: table-limit test with lad.per_square_stake(), clicks with lad.balance
//     if (!lad.place(betting::Placement::simulator)) return nullptr;  // live: Placement::live
//     Ref result = ...;                     // random.randint(0, 36) or the table's number
//     if (!lad.settle(result.get())) return nullptr;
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

namespace betting {

// `a op b` taken by its truth value, as the interpreter's operator does it
// (no identity shortcut): 1, 0, or -1 on error.
int compare(PyObject* a, PyObject* b, int op);

// Raises the interpreter's UnboundLocalError for the local `name`; false.
bool unbound_local(const char* name);

// round(48 * base_unit, 2) == 0 (rules.hpp's kTopStakeFactor): every stake rounds
// to nothing. 1, 0, or -1 on error.
int dead_base_unit(PyObject* base_unit);
// The same test, raising ValueError with the one message (rules.hpp) for a
// dead base unit: true when it is not dead.
bool refuse_dead_base_unit(PyObject* base_unit);

// How the recovery stake is sized: the simulator keeps difference_bet as
// computed; live play rounds it to one decimal when it exceeds 0.1.
enum class Recovery { exact, live };
// How a placed stake leaves the balance: the simulator rounds a fresh
// difference; live play subtracts in place, then rounds.
enum class Placement { simulator, live };

struct Ladder {
  int level = 2;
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
  bool start(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

  // balance - bet_amount >= initial_balance - max_loss and balance < initial_balance + goal,
  // the second only when the first holds: 1, 0, or -1 on error.
  int keep_going() const;
  // balance >= initial_balance + goal: 1, 0, or -1.
  int goal_reached() const;
  // balance - bet_amount < initial_balance - max_loss: 1, 0, or -1.
  int below_loss_limit() const;

  // Six random.choice in table order, then random.sample of the six.
  bool draw();
  // bet_amount for the current state; in recovery difference_bet first.
  bool set_stake(Recovery recovery);
  // 1 when the stake may be placed, 0 when it breaks the loss limit, -1 on error.
  int affordable() const { int below = below_loss_limit(); return below < 0 ? -1 : !below; }
  // The stake per square that live play tests against the table's corner
  // limit (a new reference): base_unit, 2/4/8 * base_unit, or in recovery
  // round(difference_bet, 2).
  PyObject* per_square_stake() const;
  bool place(Placement placement);
  // Moves the ladder for the spin's winning number.
  bool settle(PyObject* result);
};

}  // namespace betting
