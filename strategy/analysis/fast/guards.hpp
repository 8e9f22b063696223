// When the native path of the analysis functions may run: the one place that
// decides. It runs only while the guards prove its outcome identical to the
// generic path's: the namespace names that the sessions use (random's
// choice/sample/randint, winning_results, nearest_multiple_of_4, len,
// math.ceil, Quadshift_Simulator) still bound to the standard or our own
// objects; the generator's methods and what they read (code, defaults,
// globals, builtins, the ABC check of random.sample) as captured at load and
// the interpreter's own; no dict on the way holding a key whose comparison
// could run code; no profile, trace or monitoring hook that would see the
// calls of the rules; and room below the recursion limit for the rules'
// deepest call.
#pragma once

#include "common/cpython_private.hpp"
#include "common/pyref.hpp"
#include "strategy/modsetup.hpp"

namespace fast {

// What the guards answer: the native path may run, the generic path must,
// or an error is set.
enum class Path { native, generic, error };

// Captures, from the namespace just loaded, the standard generator's class
// and what its methods read, and what the module set-up hands over. Not
// finding them standard only keeps the native path off; false with the error
// set on a failure.
bool capture(const quadshift::Loaded& loaded);
// Drops everything captured (a failed load).
void release_capture();

// The guards of a native session, all of them: with_simulator adds
// Quadshift_Simulator (the passes of an estimate look it up). On native,
// *instance is the generator to draw from (borrowed from the namespace).
// Runs no interpreter code.
Path check(bool with_simulator, PyObject** instance);

// The C generator's layout for instance, where the load confirmed it, or
// null: its state then moves through getstate and setstate.
cpython::RandomObject* state_layout(PyObject* instance);
// The C base's getstate and setstate as captured (borrowed).
PyObject* getstate_method();
PyObject* setstate_method();

// The counts of natively played sessions, which the module set-up owns.
quadshift::Tally& tally();

}  // namespace fast
