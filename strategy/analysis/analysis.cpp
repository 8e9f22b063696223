// Offline analysis: simulator, success probability and base unit search.
#include "strategy/entry.hpp"

namespace analysis {

bool init_constants() { return true; }
void clear_constants() {}

PyObject* simulator_impl(PyObject*, PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Quadshift_Simulator is not built yet");
  return nullptr;
}
PyObject* percentage_impl(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Quadshift_Percentage is not built yet");
  return nullptr;
}
PyObject* optimal_base_unit_impl(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Quadshift_Optimal_Base_Unit is not built yet");
  return nullptr;
}

}  // namespace analysis
