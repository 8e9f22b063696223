#include "odds/solve.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <exception>
#include <new>
#include <numeric>
#include <thread>

#include "odds/exact.hpp"

namespace odds {

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;
// Elimination and substitution steps between two polls.
constexpr std::size_t kPollEvery = std::size_t{1} << 21;

void free_block(void* p, std::size_t bytes) noexcept {
  if (bytes < kLarge)
    ::operator delete(p);
  else
    munmap(p, bytes);
}

// One thread, started at the first need, releases the blocks handed to it:
// a thread made per block would wait for the release before it, as making a
// thread maps memory too. It lives as long as the process, and so does the
// queue it takes from, which is never destroyed under it. POSIX's lock and
// condition, not the C++ library's: its condition needs a newer runtime than
// the systems the wheel is for. A forked child has no such thread, and its
// copy of the lock may have been taken at the fork: the fork holds the lock
// across, and the child starts a thread of its own at its first need.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  Reaper() { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); }

  // False when the block could not be queued: the caller releases it.
  bool take(void* p, std::size_t bytes) noexcept {
    pthread_mutex_lock(&mutex_);
    bool taken = false;
    try {
      if (!started_) {
        // The thread takes no signal: one meant for the interpreter must
        // reach a thread that can act on it. The thread inherits the mask it
        // is made under (sigprocmask sets the calling thread's on Linux, and
        // is as old as the systems the wheel is for, unlike pthread_sigmask's
        // symbol).
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &old);
        try {
          std::thread([this] { run(); }).detach();
        } catch (...) {
          sigprocmask(SIG_SETMASK, &old, nullptr);
          throw;
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        started_ = true;
      }
      blocks_.emplace_back(p, bytes);
      taken = true;
    } catch (...) {
      // No thread or no room to be had.
    }
    pthread_cond_signal(&ready_);
    pthread_mutex_unlock(&mutex_);
    return taken;
  }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;
  std::vector<std::pair<void*, std::size_t>> blocks_;
  bool started_ = false;

  static void before_fork() { pthread_mutex_lock(&get().mutex_); }
  static void after_fork_parent() { pthread_mutex_unlock(&get().mutex_); }
  static void after_fork_child() {
    Reaper& r = get();
    r.started_ = false;  // the queue stays: the child's thread releases the child's copies
    pthread_mutex_unlock(&r.mutex_);
  }

  void run() {
    std::vector<std::pair<void*, std::size_t>> batch;
    for (;;) {
      pthread_mutex_lock(&mutex_);
      while (blocks_.empty()) pthread_cond_wait(&ready_, &mutex_);
      batch.swap(blocks_);
      pthread_mutex_unlock(&mutex_);
      for (const auto& [p, bytes] : batch) free_block(p, bytes);
      batch.clear();
    }
  }
};

}  // namespace

// Large blocks are mapped apart from the allocator's heap, so that releasing
// one on another thread never holds the heap's lock against this one.
void* allocate_block(std::size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc{};
  return p;
}

void release_block(void* p, std::size_t bytes) noexcept {
  // Small blocks too: the heap may hand one back to the system, which would
  // wait for the large release going on meanwhile.
  if (std::uncaught_exceptions() > 0 && Reaper::get().take(p, bytes)) return;
  free_block(p, bytes);
}

// Ordered by balance, a session's transitions are far-reaching on one side
// only: a cycle climbs by up to its largest gain, while the live rounding of
// a recovery stake sets a checkpoint back by at most a few cents. The states
// are numbered so that the near side lies above the diagonal, and rows are
// eliminated one at a time against the finished rows above them (each of
// which reaches only a few columns to its right), in a dense accumulator.
// Fill stays within those few columns, so memory is linear in the states and
// the work is the far reach times the near one per state; nothing bounds the
// chain but its size. I - T is an M-matrix, so no pivoting is needed.
Big<double> solve_chain_all(const Big<double>& key, const Rows& rows, Big<double> rhs, std::size_t w,
                            const Poll& poll, Factors* keep, std::size_t most) {
  const std::size_t n = key.size();
  Big<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  sort_polling(order, [&](std::size_t a, std::size_t b) { return key[a] < key[b]; }, poll, Phase::kOrder);
  Big<std::size_t> rank(n);
  for (std::size_t i = 0; i < n; ++i) rank[order[i]] = i;
  std::size_t below = 0, above = 0;
  for (std::size_t s = 0; s < n; ++s)
    for (const Transition* e = rows.begin(s); e != rows.end(s); ++e) {
      if (rank[e->to] < rank[s]) below = std::max(below, rank[s] - rank[e->to]);
      if (rank[e->to] > rank[s]) above = std::max(above, rank[e->to] - rank[s]);
    }
  // The narrow side goes above the diagonal.
  if (above > below)
    for (std::size_t s = 0; s < n; ++s) rank[s] = n - 1 - rank[s];
  for (std::size_t s = 0; s < n; ++s) order[rank[s]] = s;

  Big<double> acc(n, 0.0);  // the row being eliminated
  Big<double> diag(n);
  Big<std::size_t> upper_at(n + 1, 0);  // row p's entries right of the diagonal, from p + 1
  Big<double> upper;
  Big<double> y(w * n);
  Big<double> r(w);
  std::size_t work = 0;
  bool keeping = keep != nullptr;
  Big<std::size_t> multiplier_at;
  Big<Factors::Multiplier> multipliers;
  if (keeping) multiplier_at.assign(n + 1, 0);

  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t s = order[p];
    acc[p] += 1.0;
    std::size_t lo = p, hi = p;
    for (const Transition* e = rows.begin(s); e != rows.end(s); ++e) {
      const std::size_t q = rank[e->to];
      acc[q] -= e->prob;
      lo = std::min(lo, q);
      hi = std::max(hi, q);
    }
    std::copy(&rhs[w * s], &rhs[w * s] + w, r.begin());
    for (std::size_t c = lo; c < p; ++c) {
      const double a = acc[c];
      if (a == 0.0) continue;
      acc[c] = 0.0;
      const double f = a / diag[c];
      if (keeping) multipliers.push_back({c, f});
      const std::size_t len = upper_at[c + 1] - upper_at[c];
      const double* u = upper.data() + upper_at[c];
      for (std::size_t j = 0; j < len; ++j) acc[c + 1 + j] -= f * u[j];
      hi = std::max(hi, c + len);
      for (std::size_t k = 0; k < w; ++k) r[k] -= f * y[w * c + k];
      work += len + w;
    }
    work += p - lo + 1;
    const double pivot = acc[p];
    // Pivots of a nonsingular M-matrix are positive; a vanishing one means
    // some balances lead to a session that never ends.
    if (!(pivot > 1e-12)) throw Refused{"from some balance the simulated session would never end"};
    diag[p] = pivot;
    acc[p] = 0.0;
    while (hi > p && acc[hi] == 0.0) --hi;
    for (std::size_t j = p + 1; j <= hi; ++j) {
      upper.push_back(acc[j]);
      acc[j] = 0.0;
    }
    upper_at[p + 1] = upper.size();
    if (keeping) {
      multiplier_at[p + 1] = multipliers.size();
      if (multipliers.size() > most) {
        keeping = false;  // too many to keep: the transposed system is eliminated anew
        Big<Factors::Multiplier>().swap(multipliers);
        Big<std::size_t>().swap(multiplier_at);
      }
    }
    std::copy(r.begin(), r.end(), &y[w * p]);
    if (work >= kPollEvery && poll) {
      work = 0;
      poll(Phase::kEliminate);
    }
  }
  for (std::size_t p = n; p-- > 0;) {
    const std::size_t len = upper_at[p + 1] - upper_at[p];
    const double* u = upper.data() + upper_at[p];
    for (std::size_t k = 0; k < w; ++k) {
      double x = y[w * p + k];
      for (std::size_t j = 0; j < len; ++j) x -= u[j] * y[w * (p + 1 + j) + k];
      y[w * p + k] = x / diag[p];
    }
    work += w * (len + 1);
    if (work >= kPollEvery && poll) {
      work = 0;
      poll(Phase::kBackSubstitute);
    }
  }
  // Back to the states' own order, in the space rhs held.
  for (std::size_t s = 0; s < n; ++s) std::copy(&y[w * rank[s]], &y[w * rank[s]] + w, &rhs[w * s]);
  if (keeping) {
    keep->kept = true;
    keep->rank = std::move(rank);
    keep->diag = std::move(diag);
    keep->upper_at = std::move(upper_at);
    keep->upper = std::move(upper);
    keep->multiplier_at = std::move(multiplier_at);
    keep->multipliers = std::move(multipliers);
  }
  return rhs;
}

// I - T = L U, so (I - T)' v = e is U' z = e, solved forward, then L' v = z,
// solved backward, each by passing every solved value on to the rows that
// need it.
Big<double> solve_transposed(const Factors& f, std::size_t start, const Poll& poll, Phase phase) {
  const std::size_t n = f.diag.size();
  std::size_t work = 0;
  auto tick = [&](std::size_t done) {
    work += done;
    if (work >= kPollEvery && poll) {
      work = 0;
      poll(phase);
    }
  };
  Big<double> z(n, 0.0);
  z[f.rank[start]] = 1.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double x = z[p] /= f.diag[p];
    const std::size_t len = f.upper_at[p + 1] - f.upper_at[p];
    if (x != 0.0) {
      const double* u = f.upper.data() + f.upper_at[p];
      for (std::size_t j = 0; j < len; ++j) z[p + 1 + j] -= u[j] * x;
    }
    tick(len + 1);
  }
  for (std::size_t q = n; q-- > 0;) {
    const double x = z[q];
    const std::size_t first = f.multiplier_at[q], last = f.multiplier_at[q + 1];
    if (x != 0.0)
      for (std::size_t k = first; k < last; ++k) z[f.multipliers[k].column] -= f.multipliers[k].factor * x;
    tick(last - first + 1);
  }
  Big<double> v(n);
  for (std::size_t s = 0; s < n; ++s) v[s] = z[f.rank[s]];
  return v;
}

std::vector<double> solve_chain(const std::vector<double>& key, const std::vector<std::vector<Transition>>& rows,
                                const std::vector<double>& rhs, std::size_t w, std::size_t start,
                                const Poll& poll) {
  Rows flat;
  for (const auto& row : rows) {
    flat.items.insert(flat.items.end(), row.begin(), row.end());
    flat.close_row();
  }
  const Big<double> x =
      solve_chain_all(Big<double>(key.begin(), key.end()), flat, Big<double>(rhs.begin(), rhs.end()), w, poll);
  return std::vector<double>(&x[w * start], &x[w * start] + w);
}

}  // namespace odds
