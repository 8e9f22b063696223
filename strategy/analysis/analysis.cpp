// Offline analysis: simulator, success probability and base unit search.
//
// This is the generic path, on interpreter objects, correct for any numeric
// type. A native path may take over a whole simulator call (simulator_impl)
// or a run of percentage passes (run_passes) when it can prove the same
// results and the same generator draws.
#include "strategy/analysis/generic.hpp"

#include "strategy/analysis/fast/fast.hpp"
#include "strategy/betting/ladder.hpp"
#include "strategy/constants.hpp"
#include "strategy/entry.hpp"
#include "strategy/frame.hpp"
#include "strategy/live/host.hpp"

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace analysis {
namespace {

const consts::Constants& constants() { return consts::get(); }

constexpr long kRepetition = 10000;  // the int constant int10000 is its value as an operand

// A dead base unit never moves the balance, so its session would never end;
// a base unit of exactly 0 is left to fail in nearest_multiple_of_4.
bool refuse_vanishing_stakes(PyObject* base_unit) {
  const int nonzero = PyObject_RichCompareBool(base_unit, constants().int0, Py_NE);
  if (nonzero <= 0) return nonzero == 0;
  return betting::refuse_dead_base_unit(base_unit);
}

// One whole session against random spins; "yes", "no" or None.
PyObject* generic_simulator(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  betting::Ladder lad;
  if (!lad.start(base_unit, initial_balance, goal, max_loss)) return nullptr;
  return play_out(lad, true);
}

// Passes [from, to) of the estimate: each looks Quadshift_Simulator up by
// name, calls it, and adds (its answer == "yes") to count in place.
bool run_passes(long from, long to, Ref& count, PyObject* const* session) {
  for (long i = from; i < to; ++i) {
    Ref simulator = steal(frame::lookup(constants().str_Quadshift_Simulator));
    if (!simulator) return false;
    Ref answer = steal(PyObject_Vectorcall(simulator.get(), session, 4, nullptr));
    if (!answer) return false;
    Ref is_yes = steal(PyObject_RichCompare(answer.get(), constants().str_yes, Py_EQ));
    if (!is_yes) return false;
    Ref sum = steal(PyNumber_InPlaceAdd(count.get(), is_yes.get()));
    if (!sum) return false;
    count = std::move(sum);
  }
  return true;
}

// base_unit <= goal, <= initial_balance, <= max_loss, in this order, and a
// stake that does not round to nothing: 1, 0, or -1 on error.
int eligible(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  for (PyObject* bound : {goal, initial_balance, max_loss}) {
    const int le = PyObject_RichCompareBool(base_unit, bound, Py_LE);
    if (le <= 0) return le;
  }
  const int dead = betting::dead_base_unit(base_unit);
  return dead < 0 ? -1 : !dead;
}

// Our own Quadshift_Percentage called by the search (already_checked True:
// no truth test to run, nothing printed), sharing the search's hold on the
// generator; a failure carries the function's traceback entry as a call would.
PyObject* own_estimate(fast::Hold& hold, PyObject* const* args) {
  Ref count;
  PyObject* res = nullptr;
  if (fast::passes(hold, args, kRepetition, run_passes, count)) {
    Ref scaled = steal(PyNumber_Multiply(count.get(), constants().int100));
    if (scaled) res = PyNumber_TrueDivide(scaled.get(), constants().int10000);
  }
  if (!res) frame::add_traceback_entry(frame::Func::percentage);
  return res;
}

}  // namespace

PyObject* spin_result() {
  Ref random = steal(frame::lookup(constants().str_random));
  if (!random) return nullptr;
  Ref randint = steal(PyObject_GetAttr(random.get(), constants().str_randint));
  if (!randint) return nullptr;
  PyObject* args[] = {constants().int0, constants().int36};
  return PyObject_Vectorcall(randint.get(), args, 2, nullptr);
}

PyObject* play_out(betting::Ladder& lad, bool refuse_vanishing) {
  for (;;) {
    const int go = lad.keep_going();
    if (go < 0) return nullptr;
    if (!go) break;
    if (refuse_vanishing) {
      refuse_vanishing = false;
      if (!refuse_vanishing_stakes(lad.base_unit.get())) return nullptr;
    }
    if (lad.level == 2 && !lad.draw()) return nullptr;
    if (!lad.set_stake(betting::Recovery::exact)) return nullptr;
    const int ok = lad.affordable();
    if (ok < 0) return nullptr;
    if (!ok) break;
    if (!lad.place(betting::Placement::simulator)) return nullptr;
    Ref result = steal(spin_result());
    if (!result) return nullptr;
    if (!lad.settle(result.get())) return nullptr;
  }
  const int reached = lad.goal_reached();
  if (reached < 0) return nullptr;
  if (reached) return Py_NewRef(constants().str_yes);
  const int lost = lad.below_loss_limit();
  if (lost < 0) return nullptr;
  if (lost) return Py_NewRef(constants().str_no);
  Py_RETURN_NONE;
}

bool capture_standard() { return fast::capture(); }
void release_standard() { fast::release_capture(); }

PyObject* simulator_impl(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  PyObject* const session[] = {base_unit, initial_balance, goal, max_loss};
  PyObject* answer = nullptr;
  const int native = fast::simulator(session, &answer);
  if (native != 0) return answer;
  return generic_simulator(base_unit, initial_balance, goal, max_loss);
}

PyObject* percentage_impl(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                          PyObject*, PyObject* already_checked) {
  const int quiet = PyObject_IsTrue(already_checked);
  if (quiet < 0) return nullptr;
  if (!quiet && !frame::print_line(constants().text_probability_line)) return nullptr;
  PyObject* const session[] = {base_unit, initial_balance, goal, max_loss};
  Ref count;
  fast::Hold hold;
  if (!fast::passes(hold, session, kRepetition, run_passes, count) || !hold.release()) return nullptr;
  Ref scaled = steal(PyNumber_Multiply(count.get(), constants().int100));
  if (!scaled) return nullptr;
  return PyNumber_TrueDivide(scaled.get(), constants().int10000);
}

PyObject* optimal_base_unit_impl(PyObject* casino, PyObject* table, PyObject* currency, PyObject* initial_balance,
                                 PyObject* goal, PyObject* max_loss, PyObject* username) {
  if (!frame::print_line(constants().text_optimal_line)) return nullptr;
  Ref percentages = steal(PyList_New(0));
  if (!percentages) return nullptr;
  Ref base_units = live::host::get_base_units(casino, table, currency);
  if (!base_units) return nullptr;

  Ref it = steal(PyObject_GetIter(base_units.get()));
  if (!it) return nullptr;
  // The generator's state stays native across the native estimates; it is
  // written back before anything that could run interpreter code.
  fast::Hold hold;
  const bool plain_sequence = PyList_CheckExact(base_units.get()) || PyTuple_CheckExact(base_units.get());
  const bool plain_amounts = fast::inert(initial_balance) && fast::inert(goal) && fast::inert(max_loss);
  for (;;) {
    if (!plain_sequence && !hold.release()) return nullptr;
    Ref base_unit = steal(PyIter_Next(it.get()));
    if (!base_unit) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    if (!(plain_amounts && fast::inert(base_unit.get())) && !hold.release()) return nullptr;
    const int ok = eligible(base_unit.get(), initial_balance, goal, max_loss);
    if (ok < 0) return nullptr;
    Ref estimate;
    if (ok) {
      // A key compared on the way could run code: hand the state back first.
      if (!fast::inert_lookups() && !hold.release()) return nullptr;
      Ref percentage = steal(frame::lookup(constants().str_Quadshift_Percentage));
      if (!percentage) return nullptr;
      PyObject* args[] = {base_unit.get(), initial_balance, goal, max_loss, username, Py_True};
      if (percentage.get() == frame::own_function(frame::Func::percentage)) {
        estimate = steal(own_estimate(hold, args));
      } else {
        if (!hold.release()) return nullptr;
        estimate = steal(PyObject_Vectorcall(percentage.get(), args, 6, nullptr));
      }
      if (!estimate) return nullptr;
    } else {
      estimate = borrow(constants().float_zero);
    }
    if (PyList_Append(percentages.get(), estimate.get()) < 0) return nullptr;
  }
  if (!hold.release()) return nullptr;

  Ref max_percentage = steal(PyObject_CallOneArg(frame::builtin_max(), percentages.get()));
  if (!max_percentage) return nullptr;
  PyObject* index_args[] = {percentages.get(), max_percentage.get()};
  Ref index = steal(PyObject_VectorcallMethod(constants().str_index, index_args, 2, nullptr));
  if (!index) return nullptr;
  Ref chosen = steal(PyObject_GetItem(base_units.get(), index.get()));
  if (!chosen) return nullptr;
  return PyTuple_Pack(2, chosen.get(), max_percentage.get());
}

}  // namespace analysis
