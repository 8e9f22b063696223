// Offline analysis: simulator, success probability and base unit search.
//
// This is the generic path, on interpreter objects, correct for any numeric
// type. The native path (fast/) may take over a whole simulator call or a
// run of estimate passes when its guards prove the same results and the same
// generator draws; it goes on through this file's generic remainder, handed
// to it, wherever they stop holding.
#include "common/rules.hpp"
#include "strategy/analysis/fast/guards.hpp"
#include "strategy/analysis/fast/hold.hpp"
#include "strategy/betting/ladder.hpp"
#include "strategy/constants.hpp"
#include "strategy/entry.hpp"
#include "strategy/host/host.hpp"
#include "strategy/modsetup.hpp"

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace analysis {
namespace {

using consts::constants;

constexpr long kRepetition = 10000;  // the int constant int10000 is its value as an operand

PyObject* play_out(betting::Ladder& lad, bool refuse_vanishing);

// A dead base unit never moves the balance, so its session would never end;
// a base unit of exactly 0 is left to fail in nearest_multiple_of_4.
void refuse_vanishing_stakes(PyObject* base_unit) {
  if (pyref::truth(PyObject_RichCompareBool(base_unit, constants().int0, Py_NE)))
    betting::refuse_dead_base_unit(base_unit);
}

// One whole session against random spins; "yes", "no" or None.
PyObject* generic_simulator(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  return pyref::guarded([&] {
    betting::Ladder lad;
    lad.start(base_unit, initial_balance, goal, max_loss);
    return play_out(lad, true);
  });
}

// Passes [from, to) of the estimate: each looks Quadshift_Simulator up by
// name, calls it, and adds (its answer == "yes") to count in place.
bool run_passes(long from, long to, Ref& count, PyObject* const* session) {
  for (long i = from; i < to; ++i) {
    Ref simulator = steal(quadshift::lookup(constants().str_Quadshift_Simulator));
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

// The search's rule on the interpreter's objects: 1, 0, or -1 on error.
int eligible(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  auto at_most = [](PyObject* a, PyObject* b) { return pyref::truth(PyObject_RichCompareBool(a, b, Py_LE)); };
  bool ok = false;
  if (!pyref::attempt([&] {
        ok = betting::rules::eligible(base_unit, initial_balance, goal, max_loss, at_most, betting::dead_base_unit);
      }))
    return -1;
  return ok;
}

// The generic remainder that the native path goes on with.
constexpr fast::Remainder kRemainder = {
    [](const fast::Released&, betting::Ladder& lad) { return play_out(lad, false); },
    [](const fast::Released&, long from, long to, Ref& count, PyObject* const* session) {
      return run_passes(from, to, count, session);
    },
};

// Our own Quadshift_Percentage called by the search (already_checked True:
// no truth test to run, nothing printed); a failure carries the function's
// traceback entry as a call would.
PyObject* own_estimate(PyObject* const* args) {
  Ref count;
  PyObject* res = nullptr;
  if (fast::passes(args, kRepetition, kRemainder, count)) {
    Ref scaled = steal(PyNumber_Multiply(count.get(), constants().int100));
    if (scaled) res = PyNumber_TrueDivide(scaled.get(), constants().int10000);
  }
  if (!res) quadshift::add_traceback_entry(quadshift::Func::percentage);
  return res;
}

// random.randint(0, 36), through the namespace at the moment of the spin.
PyObject* spin_result() {
  Ref random = steal(quadshift::lookup(constants().str_random));
  if (!random) return nullptr;
  Ref randint = steal(PyObject_GetAttr(random.get(), constants().str_randint));
  if (!randint) return nullptr;
  PyObject* args[] = {constants().int0, constants().int36};
  return PyObject_Vectorcall(randint.get(), args, 2, nullptr);
}

// Plays lad from its current state at the loop test to the verdict: "yes",
// "no" or None (new references), or null with the error set. With
// refuse_vanishing, a base unit whose stakes all round to 0 is refused just
// before the first spin would be played.
PyObject* play_out(betting::Ladder& lad, bool refuse_vanishing) {
  return pyref::guarded([&]() -> PyObject* {
    while (lad.keep_going()) {
      if (refuse_vanishing) {
        refuse_vanishing = false;
        refuse_vanishing_stakes(lad.base_unit.get());
      }
      if (lad.level == betting::rules::kFirstLevel) lad.draw();
      lad.set_stake(betting::Recovery::exact);
      if (!lad.affordable()) break;
      lad.place(betting::Placement::simulator);
      Ref result = pyref::checked(spin_result());
      lad.settle(result.get());
    }
    if (lad.goal_reached()) return Py_NewRef(constants().str_yes);
    if (lad.below_loss_limit()) return Py_NewRef(constants().str_no);
    Py_RETURN_NONE;
  });
}

}  // namespace

bool capture_standard(const quadshift::Loaded& loaded) { return fast::capture(loaded); }
void release_standard() { fast::release_capture(); }

PyObject* simulator_impl(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  PyObject* const session[] = {base_unit, initial_balance, goal, max_loss};
  Ref answer;
  const int native = fast::simulator(session, kRemainder, answer);
  if (native != 0) return answer.release();
  return generic_simulator(base_unit, initial_balance, goal, max_loss);
}

PyObject* percentage_impl(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                          PyObject*, PyObject* already_checked) {
  const int quiet = PyObject_IsTrue(already_checked);
  if (quiet < 0) return nullptr;
  if (!quiet && !quadshift::print_line(constants().text_probability_line)) return nullptr;
  PyObject* const session[] = {base_unit, initial_balance, goal, max_loss};
  Ref count;
  if (!fast::passes(session, kRepetition, kRemainder, count)) return nullptr;
  Ref scaled = steal(PyNumber_Multiply(count.get(), constants().int100));
  if (!scaled) return nullptr;
  return PyNumber_TrueDivide(scaled.get(), constants().int10000);
}

PyObject* optimal_base_unit_impl(PyObject* casino, PyObject* table, PyObject* currency, PyObject* initial_balance,
                                 PyObject* goal, PyObject* max_loss, PyObject* username) {
  if (!quadshift::print_line(constants().text_optimal_line)) return nullptr;
  Ref percentages = steal(PyList_New(0));
  if (!percentages) return nullptr;
  host::Answer base_units = host::get_base_units(casino, table, currency);
  if (!base_units) return nullptr;
  // From here on an error is one of using the host's answer, but an estimate's.
  host::NotedUse use(base_units);

  Ref it = steal(PyObject_GetIter(base_units.get()));
  if (!it) return nullptr;
  for (;;) {
    Ref base_unit = steal(PyIter_Next(it.get()));
    if (!base_unit) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    const int ok = eligible(base_unit.get(), initial_balance, goal, max_loss);
    if (ok < 0) return nullptr;
    Ref estimate;
    if (ok) {
      Ref percentage = steal(quadshift::lookup(constants().str_Quadshift_Percentage));
      if (!percentage) return use.pass_on();
      PyObject* args[] = {base_unit.get(), initial_balance, goal, max_loss, username, Py_True};
      if (percentage.get() == quadshift::own_function(quadshift::Func::percentage))
        estimate = steal(own_estimate(args));
      else
        estimate = steal(PyObject_Vectorcall(percentage.get(), args, 6, nullptr));
      if (!estimate) return use.pass_on();
    } else {
      estimate = borrow(constants().float_zero);
    }
    if (PyList_Append(percentages.get(), estimate.get()) < 0) return nullptr;
  }

  Ref max_percentage = steal(PyObject_CallOneArg(quadshift::builtin_max(), percentages.get()));
  if (!max_percentage) return nullptr;
  PyObject* index_args[] = {percentages.get(), max_percentage.get()};
  Ref index = steal(PyObject_VectorcallMethod(constants().str_index, index_args, 2, nullptr));
  if (!index) return nullptr;
  Ref chosen = steal(PyObject_GetItem(base_units.get(), index.get()));
  if (!chosen) return nullptr;
  return PyTuple_Pack(2, chosen.get(), max_percentage.get());
}

}  // namespace analysis
