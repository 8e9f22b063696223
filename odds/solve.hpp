// The direct solve of an absorbing chain's equations, x = b + T x.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace odds {

struct Transition {
  std::size_t to;
  double prob;
};

// Solves x = b + T x, T given by rows[s] and b by rhs[w s .. w s + w - 1] (w
// right-hand sides), and returns the w values of x at state `start`. key orders the states
// (their balance). poll is called every few milliseconds of work; it may
// throw. Throws Refused when a pivot vanishes (some state never ends).
std::vector<double> solve_chain(const std::vector<double>& key, const std::vector<std::vector<Transition>>& rows,
                                const std::vector<double>& rhs, std::size_t w, std::size_t start,
                                const std::function<void()>& poll);

// The same solve, returning x at every state: w values per state, in the
// states' own order.
std::vector<double> solve_chain_all(const std::vector<double>& key, const std::vector<std::vector<Transition>>& rows,
                                    std::vector<double> rhs, std::size_t w, const std::function<void()>& poll);

}  // namespace odds
