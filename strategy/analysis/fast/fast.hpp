// The native path of the analysis functions. It runs only while its guards
// prove the outcome identical to the generic path's: exact int, bool or
// float arguments in range; the namespace names that the sessions use
// (random's choice/sample/randint, winning_results, nearest_multiple_of_4,
// len, math.ceil, Quadshift_Simulator) still bound to the standard or our own
// objects, the generator's methods and what they read (code, defaults,
// globals, builtins) as captured at load; no dict on the way holding a key
// whose comparison could run code; and no profile, trace or monitoring hook
// that would see the calls of the rules. The shared generator's state is read
// into a native Mersenne Twister once and written back before any
// interpreter code can run again.
#pragma once

#include "common/pyref.hpp"
#include "strategy/analysis/fast/mt.hpp"

namespace fast {

// Captures the standard generator's class and what its methods read, from the
// namespace once its imports are bound. Not finding them standard only keeps
// the native path off; false with the error set on a failure.
bool capture();
void release_capture();

// The shared generator's state, held natively between a read and the
// matching write-back. Whoever holds it must release() it before anything
// that can run interpreter code; the destructor writes back on error paths,
// keeping the pending exception.
class Hold {
 public:
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // Checks the generator guards and loads the state of the instance they
  // resolve to (once; a held state of the same instance is kept): 1 loaded,
  // 0 a guard failed (nothing held), -1 error.
  int acquire();
  // Writes the state back if held; false with the error set. When the state
  // cannot even be built (memory), it stays held, for a retry.
  bool release();
  Mt19937& mt() { return mt_; }

 private:
  pyref::Ref instance_;
  pyref::Ref setstate_;
  Mt19937 mt_;
};

// Comparing, combining or dropping it runs no interpreter code.
bool inert(PyObject* o);

// d is a dict and every key of it an exact str, so reading it runs no
// interpreter code (another key's __eq__ could run anything).
bool plain_keys(PyObject* d);
// The same for the module namespace and the builtins, which look-ups by name read.
bool inert_lookups();

// Runs the passes of the generic estimate from `from` (count already holds
// the "yes" answers of the passes before).
using GenericPasses = bool (*)(long from, long to, pyref::Ref& count, PyObject* const* session);

// Quadshift_Simulator natively: 1 with *out set, 0 when the native path
// does not apply (nothing happened), -1 with the error set.
int simulator(PyObject* const* session, PyObject** out);

// The `total` passes of an estimate: natively while the guards hold, and
// through `generic` from the first pass where they do not. count receives
// the int number of "yes" answers. False with the error set; the generator
// is then left where the draws made so far put it.
bool passes(Hold& hold, PyObject* const* session, long total, GenericPasses generic, pyref::Ref& count);

}  // namespace fast
