// Live play through the host.
#include "strategy/entry.hpp"

namespace live {

bool init_constants() { return true; }
void clear_constants() {}

PyObject* strategy_impl(const StrategyArgs&) {
  PyErr_SetString(PyExc_NotImplementedError, "Quadshift_Strategy is not built yet");
  return nullptr;
}

}  // namespace live
