// Quadshift's module definition and, beside it, the counts of the sessions
// that the native path played to their end, so that the tests can tell which
// path a call took without a hook (a hook itself sends the call down the
// generic path). Only C code holding that definition (PyModule_GetDef)
// reaches them: nothing in the module's namespace shows them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>

namespace quadshift {

struct Tally {
  uint64_t simulator_sessions = 0;  // by Quadshift_Simulator's own entry
  uint64_t estimate_sessions = 0;   // by the passes of an estimate
  // Set by the self-test module only: the state moves through getstate and
  // setstate, as where the load could not confirm the generator's layout.
  bool state_by_tuples = false;
};

// Quadshift's module definition and, after it, its tally.
struct Definition {
  PyModuleDef def;
  Tally* tally;
};
// A PyModuleDef pointer converts to its Definition only if def comes first.
static_assert(std::is_standard_layout_v<Definition>);

}  // namespace quadshift
