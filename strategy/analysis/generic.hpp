// The simulator's loop on interpreter objects, shared by the generic path and
// by the native path when it hands a session over part-way.
#pragma once

#include "common/pyref.hpp"
#include "strategy/betting/ladder.hpp"

namespace analysis {

// random.randint(0, 36), through the namespace at the moment of the spin.
PyObject* spin_result();

// Plays lad from its current state at the loop test to the verdict: "yes",
// "no" or None (new references), or null with the error set. With
// refuse_vanishing, a base unit whose stakes all round to 0 is refused just
// before the first spin would be played.
PyObject* play_out(betting::Ladder& lad, bool refuse_vanishing);

}  // namespace analysis
