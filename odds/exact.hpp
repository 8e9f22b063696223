// Exact odds of a simulated session.
//
// A bet on N squares wins with probability 4N/37 whichever squares were
// drawn, so a session is a Markov chain over the checkpoint balances at the
// start of its betting cycles. From each checkpoint every path of the cycle
// is followed with the simulator's own double arithmetic, roundings, loop test
// and verdict, which makes the set of states and every branch the same as the
// simulator's; the chain is then solved directly. Nothing is sampled or cut
// off: an input whose chain exceeds the bounds below is refused instead.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "odds/solve.hpp"
#include "odds/stepping.hpp"

namespace odds {

struct Params {
  // The four amounts as the simulator sees them before its own rounding.
  // Ints arrive here exactly (the caller bounds their magnitude), so double
  // arithmetic gives the same values the interpreter's ints would.
  double base_unit;
  double initial_balance;
  double goal;
  double max_loss;
  // Live play rounds the recovery stake per square to one decimal above 0.1,
  // and ends when a stake per square exceeds the table's corner limit.
  bool live = false;
  double table_limit = std::numeric_limits<double>::infinity();
  // Bounds: checkpoint values of the chain, and recovery spins in one cycle.
  std::size_t max_states = 200000;
  std::size_t max_recovery = 2000;
  // Called every few milliseconds of work; may throw to stop the calculation.
  Poll poll;
  // Set by validate for a base unit whose every stake rounds to 0: the
  // refusal of any session that would spin.
  std::string dead_unit;
  // The longest survival of the session length given, in spins.
  std::size_t max_spins = 1000000;
  // How the length is stepped: a dense ring where it is small enough, else
  // a sparse one, and the dense ring as `stepping` says; the self-test
  // forces each, to hold them against each other.
  enum class Ring { kChosen, kDense, kSparse } ring = Ring::kChosen;
  Stepping stepping = Stepping::kChosen;
};

// How a live session's close names its end.
enum Outcome : std::size_t { kWon, kLost, kTied, kTableLimit };
inline constexpr std::size_t kOutcomes = 4;

struct Result {
  double probability;     // of ending at or above the goal
  double expected_spins;
  double expected_final_balance;
  double expected_staked;  // total of the stakes placed
  std::size_t states;      // checkpoint values reachable from the start
  std::size_t paths;       // cycle paths followed, over all states
  double outcome[kOutcomes];  // chance of each Outcome
};

// Thrown for an input the calculation cannot answer exactly.
struct Refused {
  std::string message;
};

// The whole distribution of a session's end.
struct Distribution {
  Result odds;  // the same figures exact_odds gives
  double start;  // the start balance as the session rounds it
  // (final balance, probability), ascending by balance.
  Big<std::pair<double, double>> final_balances;
  // Item n: the probability that the session plays more than n spins, from
  // n = 0 up to and including the first item below the tail asked for.
  Big<double> spins_survival;
};

// Refuses amounts that no session can be computed for; needs the interpreter
// (a message shows the base unit as the interpreter writes it).
void validate(Params& p);

// For validated parameters; touches no interpreter object, so it may run
// without the interpreter lock (p.poll aside).
Result exact_odds(const Params& p);

// The same, with the final balances and the session length; tail > 0.
Distribution exact_distribution(const Params& p, double tail);

// The smallest loss limit, in whole cents up to the start balance, at which
// the chance of the goal reaches `probability` (p.max_loss is not used), or
// nothing when none does.
std::optional<double> loss_limit_for(Params p, double probability);

// The largest goal in whole cents at which the chance of the goal stays at or
// above `probability` > 0 (p.goal is not used), or nothing when no goal of a
// cent or more does.
std::optional<double> goal_for(Params p, double probability);

}  // namespace odds
