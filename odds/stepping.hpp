// Stepping the session length through a dense ring of pending arrivals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "odds/solve.hpp"

namespace odds {

// A move of node `from` (implicit): `to` reached after `delay` spins, with
// its probability. Nodes are numbered in the order of their balances.
struct Hop {
  std::uint32_t to;
  std::uint32_t delay;
  double prob;
};

// The length's chain: node i's hops to other nodes are
// hops[hop_first[i] .. hop_first[i + 1]), in the order of (delay, to), and
// per number of spins the whole mass it sends off then (ends included) is
// groups[group_first[i] .. group_first[i + 1]), ascending by delay.
struct LengthChain {
  std::size_t nodes = 0;
  std::size_t slots = 0;  // the longest delay + 1
  std::size_t start = 0;
  Big<std::size_t> hop_first, group_first;
  Big<Hop> hops, groups;  // a group's `to` is unused
};

// Called after each spin with the mass still in flight, per slot of the
// ring (slots of them), and the work done since the last call; false ends
// the stepping. It may throw.
class AfterSpin {
 public:
  virtual bool operator()(const double* pending, std::size_t work) = 0;

 protected:
  ~AfterSpin() = default;
};

// How the dense ring is stepped: by runs of nodes that move alike, where
// the chain has enough of them, else node by node. The self-test forces
// each, to hold them against each other, and the runs' plain build where
// the processor would take the wide one, to hold the two builds together.
enum class Stepping { kChosen, kRuns, kRunsPlain, kNodes };

// Steps the start's unit of mass spin by spin, each node passing its mass
// along its hops into a ring of pending arrivals (a row of places per
// slot: the nodes, or by runs the nodes residue by residue), until `after`
// says to stop. Polls while it lays the chain out.
void step_dense(const LengthChain& c, Stepping how, const Poll& poll, AfterSpin& after);

}  // namespace odds
