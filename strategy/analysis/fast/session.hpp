// The simulated session on machine numbers: the ladder and the simulator
// loop with their operations in the same order and on the same operands as
// the interpreter would apply them, drawing from a native Mersenne Twister.
//
// Values are doubles. Where the interpreter keeps a value an int (an int base
// unit and int balances, until a float enters), the double holds the same
// integer exactly, and every operation on it gives the same integer, as long
// as the magnitudes stay below the limits checked here; the *_int flags track
// the interpreter's type so that a session can be handed over mid-way.
#pragma once

#include <cmath>
#include <cstdint>

#include "strategy/analysis/fast/mt.hpp"
#include "strategy/analysis/fast/round2.hpp"

namespace fast {

// Inputs beyond this magnitude go the generic way.
inline constexpr double kInputLimit = 68719476736.0;  // 2^36
// A session whose balance, checkpoint or stake grows beyond this is handed
// over before its next spin. From there one spin cannot leave the range in
// which round2 and the integer arithmetic are exact (2^45).
inline constexpr double kStateLimit = 1099511627776.0;  // 2^40

// A number argument as the interpreter sees it.
struct Number {
  double value;
  bool is_int;  // int or bool; otherwise float
};

enum class Verdict { no, yes, none };

// The fixed values of a session, derived once from the arguments.
struct Plan {
  Number base_unit;
  Number initial_balance;  // rounded, as are goal and max_loss
  Number goal;
  Number max_loss;
  double loss_line;  // initial_balance - max_loss
  double goal_line;  // initial_balance + goal
  double stake[7];   // round(k * base_unit, 2) for k = 2, 3, 8, 20, 48 at levels 2..6
  double credit[7];  // (9 * base_unit) * multiplier_levels[level]
  double unit_block;       // 4 * base_unit
  int64_t unit_block_int;  // the same when base_unit is an int
};

inline double round_number(Number x) { return x.is_int ? x.value : round2(x.value); }

// Builds the plan; false when the arguments are outside what the native
// session reproduces exactly (the caller then takes the generic path).
inline bool make_plan(Number base_unit, Number initial_balance, Number goal, Number max_loss, Plan& p) {
  for (const Number& n : {base_unit, initial_balance, goal, max_loss})
    if (!std::isfinite(n.value) || std::fabs(n.value) > kInputLimit) return false;
  p.base_unit = base_unit;
  p.initial_balance = {round_number(initial_balance), initial_balance.is_int};
  p.goal = {round_number(goal), goal.is_int};
  p.max_loss = {round_number(max_loss), max_loss.is_int};
  p.loss_line = p.initial_balance.value - p.max_loss.value;
  p.goal_line = p.initial_balance.value + p.goal.value;
  static constexpr int kStakeFactor[7] = {0, 0, 2, 3, 8, 20, 48};
  static constexpr int kMultiplier[7] = {0, 0, 1, 1, 2, 4, 8};
  const double bu = base_unit.value;
  for (int lv = 2; lv <= 6; ++lv) {
    const double raw = kStakeFactor[lv] * bu;
    p.stake[lv] = base_unit.is_int ? raw : round2(raw);
    p.credit[lv] = (9 * bu) * kMultiplier[lv];
  }
  p.unit_block = 4 * bu;
  p.unit_block_int = base_unit.is_int ? static_cast<int64_t>(p.unit_block) : 0;
  // A zero base unit fails in nearest_multiple_of_4 and vanishing stakes are
  // refused; both are the generic path's to report.
  if (bu == 0.0 || p.stake[6] == 0.0) return false;
  return true;
}

// The squares table and the numbers each square covers, as bit masks.
inline constexpr int kSquares[6][2] = {{1, 2}, {7, 8}, {13, 14}, {19, 20}, {25, 26}, {31, 32}};
inline constexpr uint64_t square_mask(int p) {
  return (uint64_t{1} << p) | (uint64_t{1} << (p + 1)) | (uint64_t{1} << (p + 3)) | (uint64_t{1} << (p + 4));
}

// The ladder state of one session between spins.
struct Session {
  int level = 2;
  int sublevel = 0;
  Number checkpoint_balance;
  Number balance;
  Number bet_amount;
  double difference_bet = 0.0;  // always a float once set
  bool has_difference_bet = false;
  bool has_draw = false;
  int random_elements[6] = {};
  int permuted_squares[6] = {};
  uint64_t winning[7] = {};  // numbers won at each level, from permuted_squares
  uint64_t spins = 0;

  explicit Session(const Plan& p)
      : checkpoint_balance(p.initial_balance),
        balance(p.initial_balance),
        bet_amount{p.stake[2], p.base_unit.is_int} {}
};

enum class Stop { done, paused, handover };

// Six random.choice over the pairs, in table order, then
// random.sample(elements, 6): for a population of 6, CPython 3.12 takes the
// pool branch (n <= setsize), one _randbelow(6 - i) per pick.
inline void draw(Mt19937& mt, Session& s) {
  // Entry k is the pair (6k + 1, 6k + 2).
  for (int k = 0; k < 6; ++k) s.random_elements[k] = 6 * k + 1 + static_cast<int>(mt.below(2));
  int pool[6];
  for (int k = 0; k < 6; ++k) pool[k] = s.random_elements[k];
  uint64_t acc = 0;
  for (int i = 0; i < 6; ++i) {
    const uint32_t j = mt.below(static_cast<uint32_t>(6 - i));
    s.permuted_squares[i] = pool[j];
    pool[j] = pool[5 - i];
    acc |= square_mask(s.permuted_squares[i]);
    if (i >= 1) s.winning[i + 1] = acc;
  }
  s.has_draw = true;
}

// nearest_multiple_of_4(base_unit, deficit): math.ceil gives an int, which
// is the left operand of the product with the block.
inline Number nearest_multiple_of_4(const Plan& p, Number deficit) {
  const double quotient = deficit.value / p.unit_block;
  const auto blocks = static_cast<int64_t>(std::ceil(quotient));
  if (p.base_unit.is_int) return {static_cast<double>(blocks * p.unit_block_int), true};
  return {round2(static_cast<double>(blocks) * p.unit_block), false};
}

// round(a + b, 2) or round(a - b, 2) with the interpreter's types.
inline Number round_sum(Number a, double b, bool b_int) {
  const double v = a.value + b;
  return a.is_int && b_int ? Number{v, true} : Number{round2(v), false};
}

// Plays spins until the loop ends (done), budget spins have started
// (paused, at the loop test), or the state leaves the exact range
// (handover, at the loop test). The verdict is only meaningful when done.
inline Stop play(Mt19937& mt, const Plan& p, Session& s, uint64_t& budget) {
  for (;;) {
    if (!(s.balance.value - s.bet_amount.value >= p.loss_line)) return Stop::done;
    if (!(s.balance.value < p.goal_line)) return Stop::done;
    if (budget == 0) return Stop::paused;
    if (std::fabs(s.balance.value) > kStateLimit || std::fabs(s.checkpoint_balance.value) > kStateLimit ||
        std::fabs(s.bet_amount.value) > kStateLimit)
      return Stop::handover;
    --budget;
    ++s.spins;

    if (s.level == 2) draw(mt, s);
    if (s.sublevel == 0) {
      s.bet_amount = {p.stake[s.level], p.base_unit.is_int};
    } else {
      const bool deficit_int = s.checkpoint_balance.is_int && s.balance.is_int;
      const Number nearest = nearest_multiple_of_4(p, {s.checkpoint_balance.value - s.balance.value, deficit_int});
      s.difference_bet = 0.25 * nearest.value;
      s.has_difference_bet = true;
      s.bet_amount = {round2(s.difference_bet * 5), false};
    }
    if (s.balance.value - s.bet_amount.value < p.loss_line) return Stop::done;
    // balance = round(balance - round(bet_amount, 2), 2)
    s.balance = round_sum(s.balance, -round_number(s.bet_amount), s.bet_amount.is_int);

    const uint32_t result = mt.below(37);
    const bool won = (s.winning[s.level] >> result) & 1U;
    if (s.level == 6 || s.sublevel == 0) {
      if (won) s.balance = round_sum(s.balance, p.credit[s.level], p.base_unit.is_int);
      if (s.level == 6) {
        s.level = 5;
        s.sublevel = 1;
      } else if (won) {
        s.checkpoint_balance = s.balance;
        s.level = 2;
      } else {
        s.level += 1;
      }
    } else if (won) {
      s.balance = round_sum(s.balance, 9 * s.difference_bet, false);
      s.checkpoint_balance = s.balance;
      s.level = 2;
      s.sublevel = 0;
    }
  }
}

inline Verdict verdict(const Plan& p, const Session& s) {
  if (s.balance.value >= p.goal_line) return Verdict::yes;
  if (s.balance.value - s.bet_amount.value < p.loss_line) return Verdict::no;
  return Verdict::none;
}

}  // namespace fast
