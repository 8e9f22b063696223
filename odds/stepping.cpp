#include "odds/stepping.hpp"

#include <algorithm>
#include <cstring>

namespace odds {
namespace {

// Most nodes of a chain move like the node `period` places before them (a
// balance that many places higher, far from the goal and the loss limit,
// plays the same cycle shifted): the same hops shifted by as many places,
// the same delays and probabilities. Such a run of nodes is stepped as one:
// each of its hops becomes a row of adds, which the processor does several
// at a time, and what the run sends off per delay is its total mass times
// one probability. The ring holds the nodes residue by residue (every node
// of rank r modulo the period, then those of r + 1, ...), so that a run and
// each of its destinations are contiguous there.
class Runs {
 public:
  // With `plain`, the plain build of the kernel whatever the processor.
  // Unless `forced`, a chain whose fingerprints already show too many runs
  // is left unlaid: the exact runs are never fewer.
  Runs(const LengthChain& c, bool plain, bool forced, const Poll& poll)
      : c_(c), poll_(poll), kernel_(plain ? &Runs::plain : pick()) {
    std::size_t fewest = 0;
    period_ = best_period(fewest);
    across_ = (c.nodes + period_ - 1) / period_;
    if (!forced && fewest * kLeastRun > c.nodes) return;
    laid_ = true;
    for (std::size_t r = 0; r < period_; ++r)
      for (std::size_t i = r; i < c.nodes;) {
        std::size_t length = 1;
        while (i + length * period_ < c.nodes && same(i + (length - 1) * period_, i + length * period_)) {
          ++length;
          tick();
        }
        add(i, length);
        i += length * period_;
        tick();
      }
    std::size_t most = 0;
    for (const Run& run : runs_) most = std::max<std::size_t>(most, run.length / kSegment + 2);
    stretch_.assign(2 * most, 0);
  }

  // Worth stepping this way: runs of several nodes on average.
  bool pays() const { return laid_ && runs_.size() * kLeastRun <= c_.nodes; }
  std::size_t width() const { return period_ * across_; }
  std::size_t place(std::size_t node) const { return node % period_ * across_ + node / period_; }
  // The adds of one spin, counted for polling as the per-node stepping's
  // steps are (several adds take the time of one of its steps).
  std::size_t steps() const { return (moves_.size() + runs_.size()) * 4 + adds_ / 4; }

  // One spin: the mass leaving `row` carried along every run's hops into
  // the rows `rows[delay]`, and what every run sends off per delay summed
  // into part. `previous`, the row the spin before read, is emptied first,
  // as the longest hops land there.
  //
  // Stretches of empty places are passed over by segments: a session's mass
  // spreads out from its start, and adding nothing changes nothing. `now`
  // tells the segments of `row` holding mass; `next` is told those of the
  // next spin's row, whose arrivals are all in once this spin is done.
  void spin(const double* row, double* const* rows, double* previous, double* part, const std::uint8_t* now,
            std::uint8_t* next) {
    if (previous) std::fill(previous, previous + width(), 0.0);
    (*kernel_)(*this, row, rows, part, now, next);
  }

  static constexpr std::size_t kSegment = 64;
  std::size_t segments() const { return (width() + kSegment - 1) / kSegment; }

 private:
  static constexpr std::size_t kLeastRun = 4;
  static constexpr std::size_t kNodesPerPoll = std::size_t{1} << 14;
  static constexpr std::size_t kMostPeriod = 12;
  struct Run {
    std::uint32_t place, length, first_move, moves, first_group, groups;
  };
  struct Move {
    std::uint32_t place;  // of the first member's destination
    std::uint32_t delay;
    double prob;
  };
  using Kernel = void (*)(Runs&, const double*, double* const*, double*, const std::uint8_t*, std::uint8_t*);

  const LengthChain& c_;
  const Poll& poll_;
  std::size_t period_ = 1, across_ = 0, adds_ = 0, ticks_ = 0;
  bool laid_ = false;
  Big<Run> runs_;
  Big<Move> moves_, groups_;  // a group's place is unused
  Big<std::uint32_t> stretch_;  // the kernel's stretches of one run
  Kernel kernel_;

  // A node looked at while the chain is laid out: a poll every so many.
  void tick() {
    if (++ticks_ % kNodesPerPoll == 0 && poll_) poll_(Phase::kLength);
  }

  // Whether node b moves as node a does, shifted by b - a places.
  bool same(std::size_t a, std::size_t b) const {
    const std::size_t ha = c_.hop_first[a], hb = c_.hop_first[b], ga = c_.group_first[a], gb = c_.group_first[b];
    const std::size_t hops = c_.hop_first[a + 1] - ha, groups = c_.group_first[a + 1] - ga;
    if (c_.hop_first[b + 1] - hb != hops || c_.group_first[b + 1] - gb != groups) return false;
    for (std::size_t k = 0; k < hops; ++k) {
      const Hop &x = c_.hops[ha + k], &y = c_.hops[hb + k];
      if (std::size_t{y.to} - b != std::size_t{x.to} - a || y.delay != x.delay || y.prob != x.prob) return false;
    }
    for (std::size_t k = 0; k < groups; ++k) {
      const Hop &x = c_.groups[ga + k], &y = c_.groups[gb + k];
      if (y.delay != x.delay || y.prob != x.prob) return false;
    }
    return true;
  }

  // The period with the fewest runs, judged by a fingerprint of each node's
  // moves (the runs themselves are then found by comparing the moves), and
  // that fewest count of runs.
  std::size_t best_period(std::size_t& fewest) {
    const std::size_t n = c_.nodes;
    Big<std::uint64_t> print(n);
    // A sum of terms each mixing one move and its place in the node's
    // list: no term waits for another, unlike a chained hash.
    auto term = [](std::uint64_t v, std::uint64_t position) {
      v *= 0xff51afd7ed558ccdULL;
      v ^= v >> 32;
      return v * (0x9e3779b97f4a7c15ULL + 2 * position);
    };
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t h = 0;
      std::uint64_t position = 0;
      for (std::size_t k = c_.hop_first[i]; k < c_.hop_first[i + 1]; ++k, ++position) {
        const Hop& e = c_.hops[k];
        std::uint64_t bits;
        std::memcpy(&bits, &e.prob, sizeof bits);
        h += term(bits ^ (std::uint64_t{e.to - static_cast<std::uint32_t>(i)} << 32 | e.delay), position);
      }
      for (std::size_t k = c_.group_first[i]; k < c_.group_first[i + 1]; ++k, ++position) {
        std::uint64_t bits;
        std::memcpy(&bits, &c_.groups[k].prob, sizeof bits);
        h += term(bits ^ (std::uint64_t{0xffffffffu} << 32 | c_.groups[k].delay), position);
      }
      print[i] = h;
      tick();
    }
    std::size_t best = 1;
    fewest = n;  // a run a node at worst
    for (std::size_t p = 1; p <= kMostPeriod && p < n; ++p) {
      std::size_t runs = p;
      for (std::size_t i = p; i < n; ++i) {
        runs += print[i] != print[i - p];
        tick();
      }
      if (runs < fewest) {
        fewest = runs;
        best = p;
      }
      if (fewest * 64 <= n) break;  // long runs already: a longer period gains little
    }
    return best;
  }

  void add(std::size_t node, std::size_t length) {
    Run run{static_cast<std::uint32_t>(place(node)), static_cast<std::uint32_t>(length),
            static_cast<std::uint32_t>(moves_.size()), 0, static_cast<std::uint32_t>(groups_.size()), 0};
    for (std::size_t k = c_.hop_first[node]; k < c_.hop_first[node + 1]; ++k) {
      const Hop& e = c_.hops[k];
      moves_.push_back({static_cast<std::uint32_t>(place(e.to)), e.delay, e.prob});
    }
    for (std::size_t k = c_.group_first[node]; k < c_.group_first[node + 1]; ++k)
      groups_.push_back({0, c_.groups[k].delay, c_.groups[k].prob});
    run.moves = static_cast<std::uint32_t>(moves_.size() - run.first_move);
    run.groups = static_cast<std::uint32_t>(groups_.size() - run.first_group);
    adds_ += length * run.moves;
    runs_.push_back(run);
  }

  // Adds from[first .. end) into four lanes, member j into lane j % 4:
  // wider instructions give the very same sums, and so does passing over
  // empty stretches.
  [[gnu::always_inline]] static inline void add_lanes(const double* from, std::size_t first, std::size_t end,
                                                      double* lane) {
    std::size_t j = first;
    for (; j < end && j % 4 != 0; ++j) lane[j % 4] += from[j];
    for (; j + 4 <= end; j += 4)
      for (std::size_t k = 0; k < 4; ++k) lane[k] += from[j + k];
    for (; j < end; ++j) lane[j % 4] += from[j];
  }

  // The members [first, end) of a run lying in one segment, from `first`.
  static std::size_t segment_end(const Run& run, std::size_t first) {
    return std::min<std::size_t>(run.length, ((run.place + first) / kSegment + 1) * kSegment - run.place);
  }

  // Element by element: wider instructions give the very same adds.
  [[gnu::always_inline]] static inline void body(Runs& self, const double* row, double* const* rows,
                                                 double* part, const std::uint8_t* now, std::uint8_t* next) {
    std::uint32_t* stretch = self.stretch_.data();
    for (const Run& run : self.runs_) {
      const double* __restrict from = row + run.place;
      // The stretches of members in segments holding mass, each [first, end).
      std::size_t stretches = 0;
      for (std::size_t first = 0; first < run.length;) {
        const std::size_t end = segment_end(run, first);
        if (now[(run.place + first) / kSegment]) {
          if (stretches && stretch[2 * stretches - 1] == first)
            stretch[2 * stretches - 1] = static_cast<std::uint32_t>(end);
          else {
            stretch[2 * stretches] = static_cast<std::uint32_t>(first);
            stretch[2 * stretches + 1] = static_cast<std::uint32_t>(end);
            ++stretches;
          }
        }
        first = end;
      }
      double lane[4] = {};
      for (std::size_t k = 0; k < stretches; ++k) add_lanes(from, stretch[2 * k], stretch[2 * k + 1], lane);
      const double mass = (lane[0] + lane[1]) + (lane[2] + lane[3]);
      if (mass == 0.0) continue;  // masses are never negative: every member is empty
      for (std::size_t g = run.first_group; g < run.first_group + run.groups; ++g)
        part[self.groups_[g].delay] += mass * self.groups_[g].prob;
      for (std::size_t m = run.first_move; m < run.first_move + run.moves; ++m) {
        const Move move = self.moves_[m];
        double* __restrict to = rows[move.delay] + move.place;
        const double p = move.prob;
        for (std::size_t k = 0; k < stretches; ++k)
          for (std::size_t i = stretch[2 * k]; i < stretch[2 * k + 1]; ++i) to[i] += p * from[i];
      }
    }
    // The bits of a mass are all zero only for an empty place.
    const double* coming = rows[1];
    const std::size_t width = self.width();
    for (std::size_t s = 0; s * kSegment < width; ++s) {
      const double* x = coming + s * kSegment;
      const std::size_t n = std::min(kSegment, width - s * kSegment);
      std::uint64_t any = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        any |= bits;
      }
      next[s] = any != 0;
    }
  }
  static void plain(Runs& self, const double* row, double* const* rows, double* part, const std::uint8_t* now,
                    std::uint8_t* next) {
    body(self, row, rows, part, now, next);
  }
#if defined(__x86_64__)
  [[gnu::target("avx2")]] static void wide(Runs& self, const double* row, double* const* rows, double* part,
                                           const std::uint8_t* now, std::uint8_t* next) {
    body(self, row, rows, part, now, next);
  }
  static Kernel pick() { return __builtin_cpu_supports("avx2") ? &wide : &plain; }
#else
  static Kernel pick() { return &plain; }
#endif
};

// The mass a node sends off per delay is kept as a dense row when the
// longest delay is at most this many spins: a row of adds per sender, in
// place of a dependent chain of adds into the same few sums.
constexpr std::size_t kWidest = 32;

// Node by node: each node holding mass passes it along its hops, in node
// order, and adds what it sends off per delay into a lane per delay.
class Nodes {
 public:
  // A row's place d holds delay d + 1 (no step takes no spin), in as few
  // places as the processor adds at once.
  explicit Nodes(const LengthChain& c) : c_(c), width_(c.slots - 1 <= kWidest ? lanes_for(c.slots - 1) : 0) {
    if (!width_) return;
    spread_.assign(c.nodes * width_, 0.0);
    for (std::size_t i = 0; i < c.nodes; ++i)
      for (std::size_t k = c.group_first[i]; k < c.group_first[i + 1]; ++k)
        spread_[i * width_ + c.groups[k].delay - 1] = c.groups[k].prob;
  }

  // The steps of one spin, for polling.
  std::size_t steps() const { return c_.hops.size() + c_.nodes + (width_ ? c_.nodes * width_ / 4 : c_.groups.size()); }

  // One spin: empties `row`, carrying its mass along the hops into the rows
  // `rows[delay]`, and sums what is sent off per delay into part.
  void spin(double* row, double* const* rows, double* part) const {
    switch (width_) {
      case 4: return lanes<4>(row, rows, part);
      case 8: return lanes<8>(row, rows, part);
      case 12: return lanes<12>(row, rows, part);
      case 16: return lanes<16>(row, rows, part);
      case 24: return lanes<24>(row, rows, part);
      case 32: return lanes<32>(row, rows, part);
      default: break;
    }
    for (std::size_t i = 0; i < c_.nodes; ++i) {
      const double mass = row[i];
      if (mass == 0.0) continue;
      row[i] = 0.0;
      for (std::size_t k = c_.group_first[i]; k < c_.group_first[i + 1]; ++k)
        part[c_.groups[k].delay] += mass * c_.groups[k].prob;
      hop(i, mass, rows);
    }
  }

 private:
  const LengthChain& c_;
  const std::size_t width_;
  Big<double> spread_;  // nodes × width_: what each node sends off per delay

  static constexpr std::size_t lanes_for(std::size_t delays) {
    return delays <= 4 ? 4 : delays <= 8 ? 8 : delays <= 12 ? 12 : delays <= 16 ? 16 : delays <= 24 ? 24 : 32;
  }

  void hop(std::size_t i, double mass, double* const* rows) const {
    for (std::size_t k = c_.hop_first[i]; k < c_.hop_first[i + 1]; ++k) {
      const Hop& e = c_.hops[k];
      rows[e.delay][e.to] += mass * e.prob;
    }
  }

  // Each delay a lane of its own, summed over the senders in node order.
  template <std::size_t W>
  void lanes(double* row, double* const* rows, double* part) const {
    double sum[W] = {};
    for (std::size_t i = 0; i < c_.nodes; ++i) {
      const double mass = row[i];
      if (mass == 0.0) continue;
      row[i] = 0.0;
      const double* g = spread_.data() + i * W;
      for (std::size_t d = 0; d < W; ++d) sum[d] += mass * g[d];
      hop(i, mass, rows);
    }
    for (std::size_t d = 1; d < c_.slots; ++d) part[d] += sum[d - 1];
  }
};

// The ring of pending arrivals, `width` places a slot: a spin adds what
// the mass in the current slot's row sends off, after which the mass in
// flight is what the slots hold for the spins to come.
template <class Spin>
void step_ring(const LengthChain& c, std::size_t width, std::size_t start, std::size_t steps, Spin spin,
               AfterSpin& after) {
  const std::size_t slots = c.slots;
  Big<double> ring(slots * width, 0.0), pending(slots, 0.0), part(slots, 0.0);
  Big<double*> rows(slots);
  ring[start] = 1.0;
  pending[0] = 1.0;
  for (std::size_t slot = 0;; slot = slot + 1 == slots ? 0 : slot + 1) {
    // The slot `d` spins after this one.
    auto ahead = [&](std::size_t d) { return slot + d < slots ? slot + d : slot + d - slots; };
    pending[slot] = 0.0;
    for (std::size_t d = 0; d < slots; ++d) rows[d] = &ring[ahead(d) * width];
    std::fill(part.begin(), part.end(), 0.0);
    spin(rows.data(), part.data());
    for (std::size_t d = 1; d < slots; ++d) pending[ahead(d)] += part[d];
    if (!after(pending.data(), steps)) return;
  }
}

}  // namespace

void step_dense(const LengthChain& c, Stepping how, const Poll& poll, AfterSpin& after) {
  // Runs number their places and moves in four bytes.
  constexpr std::size_t kMost = std::size_t{1} << 31;
  if (how != Stepping::kNodes && c.nodes < kMost && c.hops.size() + c.groups.size() < kMost) {
    Runs runs(c, how == Stepping::kRunsPlain, how != Stepping::kChosen, poll);
    if (how != Stepping::kChosen || runs.pays()) {
      Big<std::uint8_t> now(runs.segments(), 0), next(runs.segments(), 0);
      const std::size_t start = runs.place(c.start);
      now[start / Runs::kSegment] = 1;
      double* previous = nullptr;
      return step_ring(
          c, runs.width(), start, runs.steps(),
          [&](double* const* rows, double* part) {
            runs.spin(rows[0], rows, previous, part, now.data(), next.data());
            previous = rows[0];
            now.swap(next);
          },
          after);
    }
  }
  const Nodes nodes(c);
  step_ring(
      c, c.nodes, c.start, nodes.steps(), [&](double* const* rows, double* part) { nodes.spin(rows[0], rows, part); },
      after);
}

}  // namespace odds
