// The native sessions of the analysis functions: the shared generator's
// state held natively while they play, and the driver that hands a session
// or the remaining passes to the generic path where the guards (guards.hpp)
// no longer hold. The state is read into a native Mersenne Twister once and
// written back before any interpreter code can run again: whatever may run
// such code takes a Released, which only the release of the hold makes.
#pragma once

#include "common/pyref.hpp"
#include "strategy/betting/ladder.hpp"

namespace fast {

class Hold;

// Proof that no generator state is held natively: made only by releasing a
// hold, and required by every step that may run interpreter code.
class Released {
  friend class Hold;
  Released() = default;
};

// The generic remainder, supplied by the caller: how a ladder is played on
// from its loop test to the verdict ("yes", "no" or None, a new reference,
// or null with the error set), and how passes [from, to) of an estimate run,
// adding their "yes" answers to count (false with the error set).
struct Remainder {
  PyObject* (*play_out)(const Released&, betting::Ladder& lad);
  bool (*passes)(const Released&, long from, long to, pyref::Ref& count, PyObject* const* session);
};

// Quadshift_Simulator natively: 1 with out set to the verdict, 0 when the
// native path does not apply (nothing happened), -1 with the error set.
int simulator(PyObject* const* session, const Remainder& generic, pyref::Ref& out);

// The `total` passes of an estimate: natively while the guards hold, and
// through the remainder from the first pass where they do not. count
// receives the number of "yes" answers. False with the error set; the
// generator is then left where the draws made so far put it.
bool passes(PyObject* const* session, long total, const Remainder& generic, pyref::Ref& count);

}  // namespace fast
