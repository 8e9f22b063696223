#include "odds/exact.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/pyref.hpp"
#include "common/round.hpp"
#include "odds/solve.hpp"
#include "strategy/betting/rules.hpp"

namespace odds {
namespace {

namespace rules = betting::rules;

constexpr double kPockets = rules::kPockets;
constexpr double kRecoveryWin = 4.0 * rules::kRecoverySquares / kPockets;
// Cycle paths followed between two polls.
constexpr std::size_t kPathsPerPoll = std::size_t{1} << 16;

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
template <int Digits>
double round_exactly(double x) {
  if (!(std::fabs(x) <= decimal::kLimit<Digits>))
    throw Refused{"an amount of the session grows too large to round exactly"};
  return decimal::round<Digits>(x);
}

double r2(double x) { return round_exactly<2>(x); }
double r1(double x) { return round_exactly<1>(x); }

// One prefix of a cycle path: its probability and what it has cost so far.
struct Walk {
  double prob;
  double spins;
  double staked;
  Walk spin(double stake) const { return {prob, spins + 1, staked + stake}; }
  Walk times(double p) const { return {prob * p, spins, staked}; }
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
  explicit Chain(const Params& p) : p_(p) {
    initial_ = r2(p.initial_balance);
    const double goal = r2(p.goal);
    const double max_loss = r2(p.max_loss);
    // The loop and verdict tests form these afresh from unchanged operands,
    // so one evaluation stands for all of them.
    target_ = initial_ + goal;
    floor_ = initial_ - max_loss;
    const double nine = static_cast<double>(rules::kCreditFactor) * p.base_unit;
    for (int k = 2; k <= 6; ++k) {
      stake_[k] = r2(static_cast<double>(rules::kStakeFactor[k]) * p.base_unit);
      credit_[k] = nine * static_cast<double>(rules::kMultiplier[k]);
      win_[k] = 4.0 * k / kPockets;
    }
    unit_block_ = 4.0 * p.base_unit;
    // The table limit binds the per-square stake of a level the same way
    // in every cycle (an absent limit is infinite and never binds).
    for (int k = 2; k <= 6; ++k)
      barred_[k] = p.live && static_cast<double>(rules::kMultiplier[k]) * p.base_unit > p.table_limit;
  }

  Result run() {
    const double start = initial_;
    const double first_stake = stake_[2];
    if (!(start - first_stake >= floor_ && start < target_)) {
      Result r{start >= target_ ? 1.0 : 0.0, 0.0, start, 0.0, 0, 1, {}};
      r.outcome[outcome(start, first_stake)] = 1.0;
      return r;
    }
    intern(start);
    std::size_t polled = 0;
    while (!pending_.empty()) {
      const std::size_t s = pending_.front();
      pending_.pop_front();
      current_ = s;
      cycle(values_[s]);
      if (paths_ - polled >= kPathsPerPoll && p_.poll) {
        polled = paths_;
        p_.poll();
      }
    }
    return solve();
  }

 private:
  const Params& p_;
  double initial_, target_, floor_, unit_block_;
  double stake_[7]{}, credit_[7]{}, win_[7]{};
  bool barred_[7]{};

  std::vector<double> values_;
  std::vector<Sums> sums_;
  std::vector<std::vector<Transition>> edges_;
  std::unordered_map<std::uint64_t, std::size_t> index_;
  std::deque<std::size_t> pending_;
  std::size_t current_ = 0;
  std::size_t paths_ = 0;

  std::size_t intern(double value) {
    value += 0.0;  // -0.0 and 0.0 behave alike from here on; one state
    std::uint64_t key;
    std::memcpy(&key, &value, sizeof key);
    auto [it, fresh] = index_.try_emplace(key, values_.size());
    if (fresh) {
      if (values_.size() >= p_.max_states)
        throw Refused{"more than " + std::to_string(p_.max_states) + " checkpoint balances can occur"};
      values_.push_back(value);
      sums_.emplace_back();
      edges_.emplace_back();
      pending_.push_back(it->second);
    }
    return it->second;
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
    ++paths_;
  }

  void go(const Walk& w, double checkpoint) {
    const std::size_t to = intern(checkpoint);
    Sums& s = sums_[current_];
    s.spins += w.prob * w.spins;
    s.staked += w.prob * w.staked;
    auto& out = edges_[current_];
    auto same = std::find_if(out.begin(), out.end(), [to](const Transition& e) { return e.to == to; });
    if (same != out.end())
      same->prob += w.prob;
    else
      out.push_back({to, w.prob});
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
    Walk w{1.0, 0.0, 0.0};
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
                      std::to_string(p_.max_recovery) + " recovery spins"};
      const double placed = r2(stake);
      const double after = r2(balance - placed);
      const double won = r2(after + 9 * per_square);
      if (after == balance) {
        // A stake that leaves the balance as it was makes every lost spin
        // the same spin again: the win comes after a geometric number of
        // tries, 1/p of them on average.
        const Walk tries{w.prob, w.spins + 1.0 / kRecoveryWin, w.staked + placed / kRecoveryWin};
        return won_cycle(tries, won, stake);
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
    std::vector<double> rhs(kSums * n);
    for (std::size_t s = 0; s < n; ++s) {
      const Sums& b = sums_[s];
      double* r = &rhs[kSums * s];
      std::copy(b.outcome, b.outcome + kOutcomes, r);
      r[kOutcomes] = b.spins;
      r[kOutcomes + 1] = b.final_balance;
      r[kOutcomes + 2] = b.staked;
    }
    const std::vector<double> x = solve_chain(values_, edges_, rhs, kSums, 0, p_.poll);  // state 0 is the start
    Result r{std::clamp(x[kWon], 0.0, 1.0), x[kOutcomes], x[kOutcomes + 1], x[kOutcomes + 2], n, paths_, {}};
    for (std::size_t k = 0; k < kOutcomes; ++k) r.outcome[k] = std::clamp(x[k], 0.0, 1.0);
    return r;
  }
};

}  // namespace

void validate(const Params& p) {
  for (double v : {p.base_unit, p.initial_balance, p.goal, p.max_loss})
    if (!std::isfinite(v)) throw Refused{"every amount must be finite"};
  if (!(p.base_unit > 0)) throw Refused{"the base unit must be positive"};
  if (r2(static_cast<double>(rules::kTopStakeFactor) * p.base_unit) == 0) throw Refused{dead_base_unit_message(p.base_unit)};
}

Result exact_odds(const Params& p) {
  Chain chain(p);
  return chain.run();
}

}  // namespace odds
