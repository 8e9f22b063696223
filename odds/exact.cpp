#include "odds/exact.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "common/pyref.hpp"
#include "common/round.hpp"
#include "common/rules.hpp"
#include "odds/solve.hpp"
#include "odds/stepping.hpp"

namespace odds {
namespace {

namespace rules = betting::rules;

constexpr double kPockets = rules::kPockets;
constexpr double kRecoveryWin = 4.0 * rules::kRecoverySquares / kPockets;
// Cycle paths followed between two polls.
constexpr std::size_t kPathsPerPoll = std::size_t{1} << 14;
// Steps of the session length carried between two polls.
constexpr std::size_t kStepsPerPoll = std::size_t{1} << 18;
// The most transitions of a chain whose solve keeps its factors.
constexpr std::size_t kKeepFactors = std::size_t{1} << 17;
// Nodes whose steps are gathered between two polls.
constexpr std::size_t kNodesPerPoll = std::size_t{1} << 14;
// The room the distribution's records start with: paths' steps and ends,
// and spins of the length; and checkpoints.
constexpr std::size_t kFirstRecords = 1024, kFirstStates = 256;

std::string amount_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The strategy's message for a dead base unit, the amount shown as the
// interpreter's repr of the float.
std::string dead_base_unit_message(double base_unit) {
  char* text = PyOS_double_to_string(base_unit, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) throw pyref::PyErrOccurred{};
  std::string message = rules::kDeadBaseUnitFormat;
  message.replace(message.find("%R"), 2, text);
  PyMem_Free(text);
  return message;
}

// round(x, Digits), refused where the native rounding would not be exact.
constexpr double kWholeLimit = 9007199254740992.0;  // 2^53
template <int Digits>
double round_exactly(double x) {
  // A whole amount rounds to itself, and every whole number up to 2^53 is a
  // double: int sessions stay exact far beyond the native rounding's range.
  if (std::fabs(x) < kWholeLimit && x == std::trunc(x)) return x;
  if (!(std::fabs(x) <= decimal::kLimit<Digits>))
    throw Refused{"an amount of the session grows too large to round exactly"};
  return decimal::round<Digits>(x);
}

double r2(double x) { return round_exactly<2>(x); }
double r1(double x) { return round_exactly<1>(x); }

// Checkpoint values (their bits) to state numbers, by open addressing: one
// allocation, so a chain of millions of states is freed at once.
class FlatIndex {
 public:
  // The number stored for key, or `value` newly stored; and whether it is new.
  std::pair<std::size_t, bool> find_or_add(std::uint64_t key, std::size_t value) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t i = slot_of(key);
    while (slots_[i].value != kEmpty) {
      if (slots_[i].key == key) return {slots_[i].value, false};
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = {key, value};
    ++count_;
    return {value, true};
  }

 private:
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  struct Slot {
    std::uint64_t key;
    std::size_t value = kEmpty;
  };
  Big<Slot> slots_;
  std::size_t count_ = 0;

  std::size_t slot_of(std::uint64_t key) const {
    key ^= key >> 33;  // a balance's low mantissa bits are often all zero
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & (slots_.size() - 1);
  }

  void grow() {
    Big<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Slot{});
    for (const Slot& s : old)
      if (s.value != kEmpty) {
        std::size_t i = slot_of(s.key);
        while (slots_[i].value != kEmpty) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = s;
      }
  }
};

// One prefix of a cycle path: its probability and what it has cost so far.
struct Walk {
  double prob;
  double spins;
  double staked;
  std::size_t steps;  // spins of this prefix itself (spins also counts repeats)
  Walk spin(double stake) const { return {prob, spins + 1, staked + stake, steps + 1}; }
  Walk times(double p) const { return {prob * p, spins, staked, steps}; }
};

// One move of the session length's stepping: the node reached after `delay`
// spins, with its probability. Nodes are checkpoints, repeat nodes (a lost
// recovery spin that leaves the balance unchanged, played again) marked by
// kRepeatBit, or kEnd. Four bytes a node number and a delay keep the steps
// of millions of paths compact; a chain outgrowing them is refused.
struct Step {
  std::uint32_t node;
  std::uint32_t delay;
  double prob;
};
constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kRepeatBit = std::uint32_t{1} << 31;
constexpr std::size_t kMostNodes = kRepeatBit - 1;  // of each kind
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
const char* const kTooManyNodes = "too many checkpoint balances to step the session length over";

// A path's end: the final balance and the path's probability. Those of
// checkpoint s are recorded while it is followed, from endings_first_[s] on.
struct Ending {
  double balance;
  double prob;
};

// The right-hand sides of one checkpoint's equations, in the solve's order:
// the chance of each outcome, then the expected figures.
struct Sums {
  double outcome[kOutcomes]{};
  double spins = 0, final_balance = 0, staked = 0;
};
constexpr std::size_t kSums = kOutcomes + 3;

class Chain {
 public:
  // With `distribution`, every path also records its final balance and its
  // length, for exact_distribution.
  Chain(const Params& p, bool distribution) : p_(p), dist_(distribution) {
    initial_ = r2(p.initial_balance);
    const double goal = r2(p.goal);
    const double max_loss = r2(p.max_loss);
    // The loop and verdict tests form these afresh from unchanged operands,
    // so one evaluation stands for all of them.
    target_ = initial_ + goal;
    floor_ = initial_ - max_loss;
    // Below 2^53 whole amounts add up exactly, as the interpreter's ints do.
    if (!(std::fabs(target_) < kWholeLimit && std::fabs(floor_) < kWholeLimit))
      throw Refused{"the goal or the loss limit lies too far from the start balance to compute exactly"};
    const double nine = static_cast<double>(rules::kCreditFactor) * p.base_unit;
    for (int k = rules::kFirstLevel; k <= rules::kLastLevel; ++k) {
      stake_[k] = r2(static_cast<double>(rules::kStakeFactor[k]) * p.base_unit);
      credit_[k] = nine * static_cast<double>(rules::kMultiplier[k]);
      if (!(std::fabs(credit_[k]) < kWholeLimit)) throw Refused{"the base unit is too large to compute exactly"};
      win_[k] = 4.0 * k / kPockets;
    }
    unit_block_ = static_cast<double>(rules::kUnitBlock) * p.base_unit;
    // The table limit binds the per-square stake of a level the same way
    // in every cycle (an absent limit is infinite and never binds).
    for (int k = rules::kFirstLevel; k <= rules::kLastLevel; ++k)
      barred_[k] = p.live && static_cast<double>(rules::kMultiplier[k]) * p.base_unit > p.table_limit;
  }

  // Every stake of a dead base unit rounds to 0: only a session that never
  // spins has an answer.
  void refuse_dead_unit() const {
    if (!p_.dead_unit.empty()) throw Refused{p_.dead_unit};
  }

  // A session that never spins, from the start's own loop test.
  bool spins_at_all() const { return initial_ - stake_[2] >= floor_ && initial_ < target_; }

  Result without_a_spin() const {
    Result r{initial_ >= target_ ? 1.0 : 0.0, 0.0, initial_, 0.0, 0, 1, {}};
    r.outcome[outcome(initial_, stake_[2])] = 1.0;
    return r;
  }

  Result run() {
    if (!spins_at_all()) return without_a_spin();
    refuse_dead_unit();
    build();
    return solve();
  }

  Distribution distribution(double tail) {
    Distribution d;
    d.start = initial_;
    if (!spins_at_all()) {
      d.odds = without_a_spin();
      d.final_balances.emplace_back(initial_, 1.0);
      d.spins_survival.push_back(0.0);
      return d;
    }
    refuse_dead_unit();
    // The records start with room for a small session's: grown from nothing
    // they would be copied a dozen times each, which on a chain of a few
    // dozen states costs as much as a tenth of the whole calculation.
    steps_.reserve(kFirstRecords);
    endings_.reserve(kFirstRecords);
    steps_first_.reserve(kFirstStates);
    endings_first_.reserve(kFirstStates);
    d.spins_survival.reserve(kFirstRecords);
    build();
    d.odds = solve();
    final_balances(d);
    survival(d, tail);
    return d;
  }

 private:
  void build() {
    const double start = initial_;
    intern(start);
    std::size_t polled = 0;
    while (!pending_.empty()) {
      const std::size_t s = pending_.front();
      pending_.pop_front();
      current_ = s;
      if (dist_) {
        steps_first_.push_back(steps_.size());
        endings_first_.push_back(endings_.size());
      }
      cycle(values_[s]);
      edges_.items.insert(edges_.items.end(), out_.begin(), out_.end());
      edges_.close_row();
      out_.clear();
      if (paths_ - polled >= kPathsPerPoll && p_.poll) {
        polled = paths_;
        p_.poll(Phase::kBuild);
      }
    }
    if (dist_) {
      steps_first_.push_back(steps_.size());
      endings_first_.push_back(endings_.size());
      repeat_first_.push_back(repeat_steps_.size());
    }
  }

  const Params& p_;
  const bool dist_;
  double initial_, target_, floor_, unit_block_;
  double stake_[rules::kLevelSlots]{}, credit_[rules::kLevelSlots]{}, win_[rules::kLevelSlots]{};
  bool barred_[rules::kLevelSlots]{};

  Big<double> values_;
  Big<Sums> sums_;
  Rows edges_;                    // rows of the states already followed
  Big<Transition> out_;   // the row of the state being followed
  FlatIndex index_;
  std::deque<std::size_t> pending_;
  std::size_t current_ = 0;
  std::size_t paths_ = 0;

  // Only with dist_: every path's end, and the length's steps of each
  // checkpoint and repeat node, those of node i from first[i] on.
  Big<Ending> endings_;
  Big<Step> steps_, repeat_steps_;
  Big<std::size_t> steps_first_, repeat_first_, endings_first_;
  std::size_t repeat_ = kNone;  // the repeat node whose exits are being recorded
  Factors factors_;  // the forward solve's, for the final balances
  Big<std::size_t> repeat_owner_;  // the checkpoint each repeat node is entered from

  static std::uint64_t bits(double value) {
    std::uint64_t key;
    std::memcpy(&key, &value, sizeof key);
    return key;
  }

  // node: a checkpoint, a repeat node with kRepeatBit, or kEnd.
  void step(std::uint32_t node, const Walk& w) {
    if (repeat_ != kNone) {
      repeat_steps_.push_back({node, 1, kRecoveryWin});
      return;
    }
    if (w.steps >= kEnd) throw Refused{"a cycle is too long to step the session length over"};
    steps_.push_back({node, static_cast<std::uint32_t>(w.steps), w.prob});
  }

  std::size_t intern(double value) {
    value += 0.0;  // -0.0 and 0.0 behave alike from here on; one state
    auto [index, fresh] = index_.find_or_add(bits(value), values_.size());
    if (fresh) {
      if (values_.size() >= p_.max_states)
        throw Refused{"more than " + std::to_string(p_.max_states) + " checkpoint balances can occur; raise max_states"};
      if (dist_ && values_.size() >= kMostNodes) throw Refused{kTooManyNodes};
      values_.push_back(value);
      sums_.emplace_back();
      pending_.push_back(index);
    }
    return index;
  }

  // The session close's outcome for the final balance and the stake last
  // set (the one the loop or a test refused, or the last one played).
  Outcome outcome(double balance, double stake) const {
    if (balance >= target_) return kWon;
    if (balance - stake < floor_ && balance != initial_) return kLost;
    if (balance == initial_) return kTied;
    return kTableLimit;
  }

  void end(const Walk& w, double balance, double stake) {
    Sums& s = sums_[current_];
    s.outcome[outcome(balance, stake)] += w.prob;
    s.spins += w.prob * w.spins;
    s.final_balance += w.prob * balance;
    s.staked += w.prob * w.staked;
    if (dist_) {
      endings_.push_back({balance + 0.0, w.prob});
      step(kEnd, w);
    }
    ++paths_;
  }

  void go(const Walk& w, double checkpoint) {
    const std::size_t to = intern(checkpoint);
    Sums& s = sums_[current_];
    s.spins += w.prob * w.spins;
    s.staked += w.prob * w.staked;
    auto& out = out_;
    auto same = std::find_if(out.begin(), out.end(), [to](const Transition& e) { return e.to == to; });
    if (same != out.end())
      same->prob += w.prob;
    else
      out.push_back({to, w.prob});
    if (dist_) step(static_cast<std::uint32_t>(to), w);
    ++paths_;
  }

  // The loop test after a spin, with the stake that spin played.
  bool keeps_going(double balance, double stake) const { return balance - stake >= floor_ && balance < target_; }

  // A won spin that returns to level 2: the next cycle, or the verdict.
  void won_cycle(const Walk& w, double balance, double stake) {
    if (keeps_going(balance, stake))
      go(w, balance);
    else
      end(w, balance, stake);
  }

  void cycle(double checkpoint) {
    double balance = checkpoint;
    Walk w{1.0, 0.0, 0.0, 0};
    for (int k = 2; k <= 5; ++k) {
      const double stake = stake_[k];
      if (balance - stake < floor_ || barred_[k]) return end(w, balance, stake);
      const double placed = r2(stake);
      const double after = r2(balance - placed);
      const Walk played = w.spin(placed);
      won_cycle(played.times(win_[k]), r2(after + credit_[k]), stake);
      w = played.times(1.0 - win_[k]);
      balance = after;
      if (!keeps_going(balance, stake)) return end(w, balance, stake);
    }
    const double stake = stake_[6];
    if (balance - stake < floor_ || barred_[6]) return end(w, balance, stake);
    const double placed = r2(stake);
    const double after = r2(balance - placed);
    const Walk played = w.spin(placed);
    // A won level 6 keeps the checkpoint and goes to recovery like a loss.
    const double won = r2(after + credit_[6]);
    const Walk on_win = played.times(win_[6]);
    if (keeps_going(won, stake))
      recovery(checkpoint, won, on_win);
    else
      end(on_win, won, stake);
    const Walk on_loss = played.times(1.0 - win_[6]);
    if (keeps_going(after, stake))
      recovery(checkpoint, after, on_loss);
    else
      end(on_loss, after, stake);
  }

  // nearest_multiple_of_4(base_unit, value) in doubles; the ceiling is an
  // int in the interpreter, hence the + 0.0 that drops a negative zero.
  double nearest_multiple_of_4(double value) const {
    const double blocks = std::ceil(value / unit_block_) + 0.0;
    return r2(blocks * unit_block_);
  }

  void recovery(double checkpoint, double balance, Walk w) {
    for (std::size_t n = 0;; ++n) {
      double per_square = 0.25 * nearest_multiple_of_4(checkpoint - balance);
      if (p_.live && per_square > 0.1) per_square = r1(per_square);
      const double stake = r2(per_square * 5);
      if (balance - stake < floor_ || (p_.live && r2(per_square) > p_.table_limit)) return end(w, balance, stake);
      // Only a spin that is played counts towards the bound.
      if (n == p_.max_recovery)
        throw Refused{"a cycle from the checkpoint " + amount_text(checkpoint) + " needs more than " +
                      std::to_string(p_.max_recovery) + " recovery spins; raise max_recovery"};
      const double placed = r2(stake);
      const double after = r2(balance - placed);
      const double won = r2(after + 9 * per_square);
      if (after == balance) {
        // A stake that leaves the balance as it was makes every lost spin
        // the same spin again: the win comes after a geometric number of
        // tries, 1/p of them on average.
        const Walk tries{w.prob, w.spins + 1.0 / kRecoveryWin, w.staked + placed / kRecoveryWin, w.steps};
        if (!dist_) return won_cycle(tries, won, stake);
        // For the length, the repeats are a node of their own: entered after
        // this prefix, left by a win after each spin, kept by a loss.
        const std::size_t node = repeat_first_.size();
        if (node >= kMostNodes) throw Refused{kTooManyNodes};
        const std::uint32_t marked = static_cast<std::uint32_t>(node) | kRepeatBit;
        step(marked, w);
        repeat_first_.push_back(repeat_steps_.size());
        repeat_owner_.push_back(current_);
        repeat_ = node;
        won_cycle(tries, won, stake);
        repeat_ = kNone;
        repeat_steps_.push_back({marked, 1, 1.0 - kRecoveryWin});
        return;
      }
      const Walk played = w.spin(placed);
      won_cycle(played.times(kRecoveryWin), won, stake);
      w = played.times(1.0 - kRecoveryWin);
      balance = after;
      if (!keeps_going(balance, stake)) return end(w, balance, stake);
    }
  }

  Result solve() {
    const std::size_t n = values_.size();
    Big<double> rhs(kSums * n);
    for (std::size_t s = 0; s < n; ++s) {
      const Sums& b = sums_[s];
      double* r = &rhs[kSums * s];
      std::copy(b.outcome, b.outcome + kOutcomes, r);
      r[kOutcomes] = b.spins;
      r[kOutcomes + 1] = b.final_balance;
      r[kOutcomes + 2] = b.staked;
    }
    // For the final balances the factors are kept too, where L takes no
    // more than twice the room of the chain's own transitions (about what
    // eliminating the transposed system anew would take). Only on chains of
    // modest size: on a large one whose L proves too wide, the attempt would
    // add its peak to the calculation's.
    const std::size_t transitions = edges_.items.size();
    const bool keep = dist_ && transitions <= kKeepFactors;
    const Big<double> x = solve_chain_all(values_, edges_, std::move(rhs), kSums, p_.poll, keep ? &factors_ : nullptr,
                                          2 * transitions);  // x[0..]: the start
    Result r{std::clamp(x[kWon], 0.0, 1.0), x[kOutcomes], x[kOutcomes + 1], x[kOutcomes + 2], n, paths_, {}};
    for (std::size_t k = 0; k < kOutcomes; ++k) r.outcome[k] = std::clamp(x[k], 0.0, 1.0);
    return r;
  }

  // The chance of each final balance from the start is the expected number
  // of visits to each checkpoint times that checkpoint's chance of ending
  // there. The visits solve the transposed system v = e_start + T' v: one
  // solve for every final balance at once, where the forward system would
  // need one right-hand side per balance. The forward solve's factors give
  // it by substitution where they were kept; else T' is eliminated anew (it
  // reaches far on the other side, which the elimination's ordering takes
  // care of, at the same cost).
  void final_balances(Distribution& d) {
    const std::size_t n = values_.size();
    Big<double> visits;
    if (factors_.kept) {
      // The forward solve's factors serve the transposed system too.
      visits = solve_transposed(factors_, 0, p_.poll, Phase::kFinalBalances);  // state 0 is the start
      factors_ = Factors{};
    } else {
      // The transpose by counting: row t of it holds every edge into t.
      Rows into;
      into.first.assign(n + 1, 0);
      for (const Transition& e : edges_.items) ++into.first[e.to + 1];
      for (std::size_t t = 0; t < n; ++t) into.first[t + 1] += into.first[t];
      into.items.resize(edges_.items.size());
      if (p_.poll) p_.poll(Phase::kFinalBalances);
      Big<std::size_t> fill(into.first.begin(), into.first.end() - 1);
      for (std::size_t s = 0; s < n; ++s)
        for (const Transition* e = edges_.begin(s); e != edges_.end(s); ++e) into.items[fill[e->to]++] = {s, e->prob};
      Big<double> rhs(n, 0.0);
      rhs[0] = 1.0;  // state 0 is the start
      if (p_.poll) p_.poll(Phase::kFinalBalances);
      visits = solve_chain_all(values_, into, std::move(rhs), 1, p_.poll);
    }
    for (std::size_t s = 0; s < n; ++s)
      for (std::size_t k = endings_first_[s]; k < endings_first_[s + 1]; ++k) endings_[k].prob *= visits[s];
    Big<std::size_t>().swap(endings_first_);
    sort_polling(endings_, [](const Ending& a, const Ending& b) { return a.balance < b.balance; }, p_.poll,
                 Phase::kFinalBalances);
    d.final_balances.reserve(std::min(endings_.size(), kFirstRecords));
    for (const Ending& e : endings_) {
      if (!(e.prob > 0)) continue;
      if (!d.final_balances.empty() && d.final_balances.back().first == e.balance)
        d.final_balances.back().second += e.prob;
      else
        d.final_balances.emplace_back(e.balance, e.prob);
    }
    Big<Ending>().swap(endings_);
  }

  // The session length by stepping the chain's transient part spin by spin:
  // the mass at each node is carried along its steps, each landing `delay`
  // spins later in a ring of pending arrivals. A session lasts more than n
  // spins exactly when one of its steps is still in flight after spin n, so
  // P(length > n) is the sum of the pending arrivals: a sum of positive
  // terms, exact to rounding however small it gets (1 minus the mass that
  // ended would lose the tail to cancellation). Steps to an end only count
  // while in flight, so they land nowhere.
  void survival(Distribution& d, double tail) {
    // The build refused more than kMostNodes nodes of each kind, so every
    // node number, and `nodes` itself (a step's end), fits a hop's four bytes.
    const std::size_t n = values_.size(), m = repeat_first_.size() - 1, nodes = n + m;
    // Nodes are stepped in the order of their balances, a repeat node beside
    // the checkpoint it is entered from: a step moves the balance by a few
    // base units, so the mass a node passes on lands close by in memory.
    Big<std::uint32_t> order(nodes), rank(nodes);
    for (std::size_t i = 0; i < nodes; ++i) order[i] = static_cast<std::uint32_t>(i);
    auto owner = [&](std::uint32_t i) -> std::size_t { return i < n ? i : repeat_owner_[i - n]; };
    sort_polling(
        order,
        [&](std::uint32_t a, std::uint32_t b) {
          const double x = values_[owner(a)], y = values_[owner(b)];
          return x < y || (x == y && a < b);
        },
        p_.poll, Phase::kLength);
    for (std::size_t r = 0; r < nodes; ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
    Big<std::size_t>().swap(repeat_owner_);
    // The steps of each node, merged where they reach the same node after
    // the same number of spins: the hops to other nodes, and per number of
    // spins the whole mass that lands then (ends included), for the sums of
    // pending mass.
    LengthChain c;
    c.nodes = nodes;
    c.hop_first.assign(nodes + 1, 0);
    c.group_first.assign(nodes + 1, 0);
    Big<Hop>& hops = c.hops;
    Big<Hop>& groups = c.groups;
    Big<Hop> merged;  // a group's `to` is unused
    // A step gives at most one hop and one group (a repeat node's entry and
    // its own loop are steps that are no path).
    hops.reserve(steps_.size() + repeat_steps_.size());
    groups.reserve(steps_.size() + repeat_steps_.size());
    std::size_t longest = 1;
    // Node `node`'s steps, [first, end).
    auto steps_of = [&](std::size_t node) -> std::pair<const Step*, const Step*> {
      if (node < n) return {steps_.data() + steps_first_[node], steps_.data() + steps_first_[node + 1]};
      return {repeat_steps_.data() + repeat_first_[node - n], repeat_steps_.data() + repeat_first_[node - n + 1]};
    };
    // By rank the nodes' steps are read all over memory: the first lines of
    // those of a node a few ranks on are fetched meanwhile.
    constexpr std::size_t kAhead = 8, kLine = 64, kLines = 16;
    for (std::size_t i = 0; i < nodes; ++i) {  // by rank
      if (i + kAhead < nodes) {
        const auto [first, end] = steps_of(order[i + kAhead]);
        const char* at = reinterpret_cast<const char*>(first);
        const std::size_t bytes = std::min<std::size_t>(reinterpret_cast<const char*>(end) - at, kLines * kLine);
        for (std::size_t offset = 0; offset < bytes; offset += kLine) __builtin_prefetch(at + offset);
      }
      const auto [first, end] = steps_of(order[i]);
      merged.clear();
      for (const Step* at = first; at != end; ++at) {
        const Step& e = *at;
        if (e.delay == 0) continue;  // a stake refused before any spin: over at once
        const std::size_t to = e.node == kEnd ? nodes : rank[e.node & kRepeatBit ? n + (e.node & ~kRepeatBit) : e.node];
        merged.push_back({static_cast<std::uint32_t>(to), e.delay, e.prob});
        longest = std::max<std::size_t>(longest, e.delay);
      }
      // A cycle's steps come mostly in order of their delays already (each
      // branch of it spin after spin): inserting them is all but linear.
      for (std::size_t k = 1; k < merged.size(); ++k) {
        const Hop e = merged[k];
        std::size_t j = k;
        for (; j > 0 && (merged[j - 1].delay != e.delay ? e.delay < merged[j - 1].delay : e.to < merged[j - 1].to); --j)
          merged[j] = merged[j - 1];
        merged[j] = e;
      }
      for (std::size_t k = 0; k < merged.size(); ++k) {
        const Hop& e = merged[k];
        if (groups.size() > c.group_first[i] && groups.back().delay == e.delay)
          groups.back().prob += e.prob;
        else
          groups.push_back({static_cast<std::uint32_t>(nodes), e.delay, e.prob});
        if (e.to == nodes) continue;
        if (hops.size() > c.hop_first[i] && hops.back().to == e.to && hops.back().delay == e.delay)
          hops.back().prob += e.prob;
        else
          hops.push_back(e);
      }
      c.hop_first[i + 1] = hops.size();
      c.group_first[i + 1] = groups.size();
      if (i % kNodesPerPoll == 0 && p_.poll) p_.poll(Phase::kLength);
    }
    Big<Step>().swap(steps_);
    Big<Step>().swap(repeat_steps_);
    const std::size_t start = rank[0];
    c.start = start;
    Big<std::uint32_t>().swap(order);
    Big<std::uint32_t>().swap(rank);
    const auto& hop_first = c.hop_first;
    const auto& group_first = c.group_first;
    const std::size_t slots = longest + 1;
    c.slots = slots;
    Big<double> pending(slots, 0.0);
    std::size_t work = 0;
    auto depart = [&](std::size_t i, double mass, std::size_t slot, auto&& land) {
      for (std::size_t k = group_first[i]; k < group_first[i + 1]; ++k) {
        std::size_t to = slot + groups[k].delay;
        if (to >= slots) to -= slots;
        pending[to] += mass * groups[k].prob;
      }
      for (std::size_t k = hop_first[i]; k < hop_first[i + 1]; ++k) {
        const Hop& e = hops[k];
        std::size_t to = slot + e.delay;
        if (to >= slots) to -= slots;
        land(to, e.to, mass * e.prob);
      }
      work += group_first[i + 1] - group_first[i] + hop_first[i + 1] - hop_first[i];
    };
    auto record = [&](const double* pending, std::size_t steps) {
      double alive = 0.0;
      for (std::size_t k = 0; k < slots; ++k) alive += pending[k];
      // Rounding may lift a sum of pending mass by an ulp over the one
      // before; the chance of lasting longer never grows.
      if (!d.spins_survival.empty()) alive = std::min(alive, d.spins_survival.back());
      d.spins_survival.push_back(std::min(alive, 1.0));
      work += slots + steps;
      if (work >= kStepsPerPoll && p_.poll) {
        work = 0;
        p_.poll(Phase::kLength);
      }
      if (!(alive >= tail)) return false;
      // Item n is P(length > n): the item after the last allowed is n = max_spins.
      if (d.spins_survival.size() > p_.max_spins)
        throw Refused{"a session can last more than " + std::to_string(p_.max_spins) +
                      " spins with a chance above tail; raise max_spins or tail"};
      return true;
    };
    // A dense ring (a row of every node per slot) where it stays within a
    // few doubles per path, stepped by runs of nodes that move alike where
    // the chain has them (see stepping.hpp); a sparse one of (node, mass)
    // lists beyond that.
    const bool dense = p_.ring == Params::Ring::kChosen
                           ? slots * nodes <= std::max<std::size_t>(std::size_t{1} << 20, 8 * paths_)
                           : p_.ring == Params::Ring::kDense;
    if (dense) {
      struct Record final : AfterSpin {
        decltype(record)& r;
        explicit Record(decltype(record)& f) : r(f) {}
        bool operator()(const double* pending, std::size_t steps) override { return r(pending, steps); }
      } after(record);
      step_dense(c, p_.stepping, p_.poll, after);
      return;
    }
    Big<Big<std::pair<std::size_t, double>>> ring(slots);
    Big<double> at(nodes, 0.0);
    Big<std::size_t> touched;
    Big<std::pair<std::size_t, double>> arrivals;
    ring[0].push_back({start, 1.0});
    pending[0] = 1.0;
    auto land = [&](std::size_t slot, std::size_t node, double mass) { ring[slot].push_back({node, mass}); };
    for (std::size_t slot = 0;; slot = slot + 1 == slots ? 0 : slot + 1) {
      arrivals.clear();
      arrivals.swap(ring[slot]);
      pending[slot] = 0.0;
      touched.clear();
      for (const auto& [node, mass] : arrivals) {
        if (mass == 0.0) continue;
        if (at[node] == 0.0) touched.push_back(node);
        at[node] += mass;
      }
      for (std::size_t i : touched) {
        const double mass = at[i];
        at[i] = 0.0;
        depart(i, mass, slot, land);
      }
      if (!record(pending.data(), arrivals.size())) break;
    }
  }
};

}  // namespace

void validate(Params& p) {
  for (double v : {p.base_unit, p.initial_balance, p.goal, p.max_loss})
    if (!std::isfinite(v)) throw Refused{"every amount must be finite"};
  if (!(p.base_unit > 0)) throw Refused{"the base unit must be positive"};
  if (r2(static_cast<double>(rules::kTopStakeFactor) * p.base_unit) == 0)
    p.dead_unit = dead_base_unit_message(p.base_unit);
}

Result exact_odds(const Params& p) {
  Chain chain(p, false);
  return chain.run();
}

Distribution exact_distribution(const Params& p, double tail) {
  Chain chain(p, true);
  return chain.distribution(tail);
}

namespace {

// A search over whole cents, sound because the chance of the goal is
// monotone in both amounts: a session that wins under the tighter setting
// plays the same spins and wins under the looser one too. Checked by tests
// on random sets rather than trusted.
double cent_amount(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

double chance_with(Params& p, double Params::*amount, std::int64_t cents) {
  p.*amount = cent_amount(cents);
  return exact_odds(p).probability;
}

}  // namespace

std::optional<double> loss_limit_for(Params p, double probability) {
  const std::int64_t top = static_cast<std::int64_t>(std::nearbyint(r2(p.initial_balance) * 100.0));
  // Below the first stake no spin is played: the chance is that of a goal
  // already reached, the same for every such loss limit.
  std::int64_t lo = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::nearbyint(r2(2 * p.base_unit) * 100.0)) - 1, 0, std::max<std::int64_t>(top, 0));
  if (chance_with(p, &Params::max_loss, lo) >= probability) return cent_amount(0);
  std::int64_t hi = std::max<std::int64_t>(top, 0);
  if (hi == lo || chance_with(p, &Params::max_loss, hi) < probability) return std::nullopt;
  while (hi - lo > 1) {  // lo falls short, hi reaches it
    const std::int64_t mid = lo + (hi - lo) / 2;
    (chance_with(p, &Params::max_loss, mid) >= probability ? hi : lo) = mid;
  }
  return cent_amount(hi);
}

std::optional<double> goal_for(Params p, double probability) {
  std::int64_t lo = 1;  // reaches it; hi, once found, does not
  if (chance_with(p, &Params::goal, lo) < probability) return std::nullopt;
  // Goals worth asking for are mostly below the loss limit: the search
  // starts there and doubles only beyond it.
  std::int64_t hi = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::nearbyint(std::min(
                                                 std::fabs(r2(p.max_loss)) * 100.0, 1e12))));
  while (chance_with(p, &Params::goal, hi) >= probability) {
    lo = hi;
    hi *= 2;  // the rules' own rounding refuses a goal grown too large
  }
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (chance_with(p, &Params::goal, mid) >= probability ? lo : hi) = mid;
  }
  return cent_amount(lo);
}

}  // namespace odds
