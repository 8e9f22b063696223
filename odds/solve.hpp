// The direct solve of an absorbing chain's equations, x = b + T x.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <new>
#include <vector>

namespace odds {

// What a calculation is doing when it polls: each phase polls every few
// milliseconds of its work.
enum class Phase { kBuild, kOrder, kEliminate, kBackSubstitute, kFinalBalances, kLength };
inline constexpr const char* kPhaseNames[] = {"build", "order", "eliminate", "back-substitute", "final balances",
                                              "length"};
// Called with the phase; may throw to stop the calculation.
using Poll = std::function<void(Phase)>;

// The calculation's arrays. Large blocks given back while an exception
// unwinds (a signal handler raised mid-calculation) are released by a thread
// of their own: returning the pages of a chain of millions of states takes
// a good part of a second the caller need not wait.
void* allocate_block(std::size_t bytes);
void release_block(void* p, std::size_t bytes) noexcept;

// The allocator of the calculation's arrays, for release_block.
template <class T>
struct Deferred {
  using value_type = T;
  Deferred() = default;
  template <class U>
  Deferred(const Deferred<U>&) {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length{};
    return static_cast<T*>(allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_block(p, n * sizeof(T)); }
  friend bool operator==(const Deferred&, const Deferred&) { return true; }
};
template <class T>
using Big = std::vector<T, Deferred<T>>;

struct Transition {
  std::size_t to;
  double prob;
};

// A sparse matrix by rows, row s being items[first[s] .. first[s + 1]): two
// allocations however many rows, so it is freed at once.
struct Rows {
  Big<std::size_t> first{0};
  Big<Transition> items;
  std::size_t size() const { return first.size() - 1; }
  const Transition* begin(std::size_t s) const { return items.data() + first[s]; }
  const Transition* end(std::size_t s) const { return items.data() + first[s + 1]; }
  void close_row() { first.push_back(items.size()); }
};

// Sorts in runs short enough to poll between them, then merges the runs:
// millions of items take a second to order, too long to go deaf. Stable
// merges, so equal items keep the order the runs gave them.
template <class V, class Less>
void sort_polling(V& v, Less less, const Poll& poll, Phase phase) {
  constexpr std::size_t kRun = std::size_t{1} << 15;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; i += kRun) {
    std::sort(v.begin() + i, v.begin() + std::min(n, i + kRun), less);
    if (poll) poll(phase);
  }
  if (n <= kRun) return;
  V buf(n);
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * width) {
      const std::size_t mid = std::min(n, i + width), end = std::min(n, i + 2 * width);
      std::merge(v.begin() + i, v.begin() + mid, v.begin() + mid, v.begin() + end, buf.begin() + i, less);
      if (poll) poll(phase);
    }
    v.swap(buf);
  }
}

// Solves x = b + T x, T given by rows[s] and b by rhs[w s .. w s + w - 1] (w
// right-hand sides), and returns the w values of x at state `start`. key orders the states
// (their balance). poll is called every few milliseconds of work; it may
// throw. Throws Refused when a pivot vanishes (some state never ends).
std::vector<double> solve_chain(const std::vector<double>& key, const std::vector<std::vector<Transition>>& rows,
                                const std::vector<double>& rhs, std::size_t w, std::size_t start,
                                const Poll& poll);

// The factors of a solve's elimination, I - T = L U in the elimination's
// order, kept to solve the transposed system without eliminating again.
struct Factors {
  struct Multiplier {
    std::size_t column;
    double factor;
  };
  bool kept = false;
  Big<std::size_t> rank;  // each state's place in the elimination's order
  Big<double> diag;
  Big<std::size_t> upper_at, multiplier_at;  // row p's entries from [p] to [p + 1]
  Big<double> upper;  // row p's entries of U right of the diagonal, from column p + 1
  Big<Multiplier> multipliers;  // row p's entries of L left of the diagonal
};

// The same solve, returning x at every state: w values per state, in the
// states' own order. With `keep`, the factors are kept there as well, unless
// L needs more than `most` entries (keep->kept says which).
Big<double> solve_chain_all(const Big<double>& key, const Rows& rows, Big<double> rhs, std::size_t w,
                            const Poll& poll, Factors* keep = nullptr, std::size_t most = 0);

// Solves v = e_start + T' v (T' the transpose of the kept solve's T) by
// substitution through the kept factors, and returns v in the states' own
// order. poll is called every few milliseconds of work; it may throw.
Big<double> solve_transposed(const Factors& f, std::size_t start, const Poll& poll, Phase phase);

}  // namespace odds
