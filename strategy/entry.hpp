// Bodies of the module functions, one per subsystem, called by the module
// set-up's binders with the bound arguments (borrowed). Each returns a new reference,
// or null with an error set; none lets a C++ exception out.
#pragma once

#include "common/pyref.hpp"
#include "strategy/modsetup.hpp"

namespace betting {
PyObject* nearest_multiple_of_4_impl(PyObject* base_unit, PyObject* value);
PyObject* winning_results_impl(PyObject* permuted_squares, PyObject* level);
}  // namespace betting

namespace analysis {
// After the imports and the functions: what the native path compares
// against (see fast/guards.hpp); released again by a failed load.
bool capture_standard(const quadshift::Loaded& loaded);
void release_standard();
PyObject* simulator_impl(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);
PyObject* percentage_impl(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                          PyObject* username, PyObject* already_checked);
PyObject* optimal_base_unit_impl(PyObject* casino, PyObject* table, PyObject* currency, PyObject* initial_balance,
                                 PyObject* goal, PyObject* max_loss, PyObject* username);
}  // namespace analysis

namespace live {
struct StrategyArgs {
  PyObject* casino;
  PyObject* table;
  PyObject* currency;
  PyObject* base_unit;
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;
  PyObject* center;
  PyObject* to_addr;
  PyObject* version;
  PyObject* liveStats;
};
PyObject* strategy_impl(const StrategyArgs& args);
}  // namespace live
