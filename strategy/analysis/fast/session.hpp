// The simulated session on machine numbers: the ladder and the simulator
// loop with their operations in the same order and on the same operands as
// the interpreter would apply them, drawing from a native Mersenne Twister.
//
// Values are doubles. Where the interpreter keeps a value an int (an int base
// unit and int balances, until a float enters), the double holds the same
// integer exactly, and every operation on it gives the same integer, as long
// as the magnitudes stay below the limits checked here; the *_int flags track
// the interpreter's type so that a session can be handed over mid-way.
//
// Balances and stakes are always the result of round(x, 2) or ints, so each
// is the double nearest to a whole number of cents, which is kept beside it:
// the sum of two such values rounded to cents is then the sum of the cents
// (see grid_sum), with no rounding to do.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "common/round.hpp"
#include "common/rules.hpp"
#include "strategy/analysis/fast/mt.hpp"

// The helpers of the session loop are inlined into each build of it (see
// passes_loop), so that all of it is compiled for that build's processor
// level.
#define FAST_LOOP_INLINE [[gnu::always_inline]]

namespace fast {

namespace rules = betting::rules;

// Inputs beyond this magnitude go the generic way.
inline constexpr double kInputLimit = 68719476736.0;  // 2^36
// A session whose balance grows beyond this is handed over before its next
// spin. The checkpoint is always a balance that was checked, so the deficit
// stays within 2^41, a recovery stake within 2^41.5 and a base-unit stake or
// credit within 72 * 2^36: one spin's sums stay below 2^43, where grid_sum
// and decimal::round<2> are exact.
inline constexpr double kStateLimit = 1099511627776.0;  // 2^40

// A number argument as the interpreter sees it.
struct Number {
  double value;
  bool is_int;  // int or bool; otherwise float
};

// A balance or stake: the number as above and its whole cents, of which the
// value is the nearest double (the value itself when it is an int).
struct Money {
  double value;
  bool is_int;
  int64_t cents;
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
  Money stake[rules::kLevelSlots];   // round(kStakeFactor[level] * base_unit, 2)
  Money credit[rules::kLevelSlots];  // (9 * base_unit) * multiplier_levels[level], with its cents
  bool credit_on_grid[rules::kLevelSlots];  // whether that credit is a whole number of cents
  double unit_block;       // 4 * base_unit
  int64_t unit_block_int;  // the same when base_unit is an int
};

inline double round_number(Number x) { return x.is_int ? x.value : decimal::round<2>(x.value); }

// x (an int, or a float already rounded to cents) with its cents.
inline Money money(Number x) {
  int64_t cents;
  if (x.is_int) return {x.value, true, static_cast<int64_t>(x.value) * 100};
  return {decimal::round<2>(x.value, cents), false, cents};
}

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
  const double bu = base_unit.value;
  for (int lv = rules::kFirstLevel; lv <= rules::kLastLevel; ++lv) {
    p.stake[lv] = money({static_cast<double>(rules::kStakeFactor[lv]) * bu, base_unit.is_int});
    const double credit = (rules::kCreditFactor * bu) * static_cast<double>(rules::kMultiplier[lv]);
    int64_t cents;
    p.credit_on_grid[lv] = base_unit.is_int || decimal::round<2>(credit, cents) == credit;
    p.credit[lv] = {credit, base_unit.is_int, base_unit.is_int ? static_cast<int64_t>(credit) * 100 : cents};
  }
  p.unit_block = static_cast<double>(rules::kUnitBlock) * bu;
  p.unit_block_int = base_unit.is_int ? static_cast<int64_t>(p.unit_block) : 0;
  // A zero base unit fails in nearest_multiple_of_4 and a dead one (its top
  // stake rounds to 0) is refused; both are the generic path's to report.
  if (bu == 0.0 || p.stake[rules::kLastLevel].value == 0.0) return false;
  return true;
}

// A draw: bit k of choices picks the square of pair k (pair k of the
// squares table is (6k + 1, 6k + 2), as rules.hpp asserts); sample numbers the five informative
// picks of random.sample(elements, 6), the i-th _randbelow(6 - i) being
// digit i of a mixed-radix number (radices 6, 5, 4, 3, 2; the last pick,
// _randbelow(1), is always 0). For a population of 6, CPython 3.12 takes
// the pool branch of sample (n <= setsize).
struct Draw {
  unsigned choices = 0;
  unsigned sample = 0;  // 0 .. 719
};

inline constexpr unsigned kSamples = 720;

// The pool branch of random.sample: pick[i] is the i-th _randbelow(6 - i),
// order[i] the index of the element taken i-th.
inline constexpr void sample_order(unsigned sample, int (&order)[6]) {
  int pick[6] = {};
  for (int i = 4; i >= 0; --i) {
    pick[i] = static_cast<int>(sample % static_cast<unsigned>(6 - i));
    sample /= static_cast<unsigned>(6 - i);
  }
  int pool[6] = {0, 1, 2, 3, 4, 5};
  for (int i = 0; i < 6; ++i) {
    order[i] = pool[pick[i]];
    pool[pick[i]] = pool[5 - i];
  }
}

// The numbers of pair k's squares, bits 6k + 1 to 6k + 6, for each set of
// pairs (bit k: pair k).
inline constexpr auto kPairNumbers = [] {
  struct {
    uint64_t of[64];
  } t{};
  for (unsigned set = 0; set < 64; ++set)
    for (int k = 0; k < rules::kPairs; ++k)
      if (set >> k & 1) t.of[set] |= uint64_t{0x3f} << (6 * k + 1);
  return t;
}();

// For each sample, the pairs bet at levels 2 to 5 (the first 2 to 5 taken),
// a set of pairs per byte.
inline constexpr auto kSamplePairs = [] {
  struct {
    uint32_t of[kSamples];
  } t{};
  for (unsigned sample = 0; sample < kSamples; ++sample) {
    int order[6];
    sample_order(sample, order);
    unsigned set = 0;
    for (int i = 0; i < 5; ++i) {
      set |= 1U << order[i];
      if (i >= 1) t.of[sample] |= set << (8 * (i - 1));
    }
  }
  return t;
}();

// The square of each pair that a draw chose, as numbers: the square with
// smallest number q covers q, q + 1, q + 3 and q + 4 (bits 0x1b << q).
FAST_LOOP_INLINE inline uint64_t chosen_numbers(unsigned choices) {
  uint64_t first = 0;  // the squares 1, 7, ..., 31
  for (int k = 0; k < rules::kPairs; ++k) first |= uint64_t{0x1b} << (6 * k + 1);
  const uint64_t seconds = kPairNumbers.of[choices];
  return (first & ~seconds) | ((first << 1) & seconds);
}

// The ladder state of one session between spins.
struct Session {
  int level = rules::kFirstLevel;
  int sublevel = 0;
  Money checkpoint_balance;
  Money balance;
  Money bet_amount;
  double difference_bet = 0.0;  // always a float once set
  bool has_difference_bet = false;
  bool has_draw = false;
  Draw drawn;
  uint64_t winning[rules::kLevelSlots] = {};  // numbers won at each level, from the draw
  uint64_t spins = 0;  // spins played (their stake placed)

  explicit Session(const Plan& p)
      : checkpoint_balance(money(p.initial_balance)),
        balance(checkpoint_balance),
        bet_amount(p.stake[rules::kFirstLevel]) {}

  // random_elements and permuted_squares of the last draw.
  void squares(int (&random_elements)[6], int (&permuted_squares)[6]) const {
    for (int k = 0; k < rules::kPairs; ++k) random_elements[k] = 6 * k + 1 + static_cast<int>(drawn.choices >> k & 1);
    int order[6];
    sample_order(drawn.sample, order);
    for (int i = 0; i < 6; ++i) permuted_squares[i] = random_elements[order[i]];
  }
};

enum class Stop { done, paused, handover };

// Takes a draw: the numbers won at each level.
FAST_LOOP_INLINE inline void lay_out(Session& s, Draw d) {
  const uint64_t chosen = chosen_numbers(d.choices);
  const uint32_t pairs = kSamplePairs.of[d.sample];
  for (int lv = rules::kFirstLevel; lv < rules::kLastLevel; ++lv)
    s.winning[lv] = chosen & kPairNumbers.of[pairs >> (8 * (lv - rules::kFirstLevel)) & 0x3f];
  s.winning[rules::kLastLevel] = chosen;
  s.drawn = d;
  s.has_draw = true;
}

// Six random.choice over the pairs, in table order (one _randbelow(2)
// each), then random.sample(elements, 6), word by word. K: as Mt19937's.
template <auto K = nullptr>
inline void draw_words(Mt19937& mt, Session& s) {
  Draw d;
  for (int k = 0; k < rules::kPairs; ++k) d.choices |= mt.below<K>(2) << k;
  for (unsigned n = 6; n >= 1; --n) d.sample = d.sample * n + mt.below<K>(n);
  lay_out(s, d);
}

// The same draw from the acceptance masks, with no branch per rejected
// word: each _randbelow takes the first accepted word after the previous
// draw's. at is below kWords, so the masks hold at least 64 words from it.
// False, with nothing changed, unless all the words it takes lie among the
// 56 from at on.
FAST_LOOP_INLINE inline bool draw_in_window(const Mt19937& mt, int& at, Session& s) {
  constexpr int kWidth = 56;
  constexpr uint64_t kValid = (uint64_t{1} << kWidth) - 1;
  // A set top bit keeps every count of trailing zeros below defined; finding
  // it (or anything from kWidth on) means the window was too short.
  constexpr uint64_t kGuard = uint64_t{1} << 63;
  const int base = at;
  const uint64_t half = (accept_bits(mt.accepted(Accept::half), base) & kValid) | kGuard;
  const uint64_t three_quarters = (accept_bits(mt.accepted(Accept::three_quarters), base) & kValid) | kGuard;
  const uint64_t five_eighths = (accept_bits(mt.accepted(Accept::five_eighths), base) & kValid) | kGuard;
  auto first = [](uint64_t window, int from) { return from + __builtin_ctzll(window >> from); };

  // _randbelow(2) six times: the first six words accepted at one half.
  int taken[6];
  uint64_t m = half;
  for (int& t : taken) {
    t = __builtin_ctzll(m);
    m = (m & (m - 1)) | kGuard;
  }
  if (taken[5] >= kWidth) return false;
  // _randbelow(6), (5), (4), (3), (2) and (1).
  const int a = first(three_quarters, taken[5] + 1);
  if (a >= kWidth) return false;
  const int b = first(five_eighths, a + 1);
  if (b >= kWidth) return false;
  const int c = first(half, b + 1);
  if (c >= kWidth) return false;
  const int d = first(three_quarters, c + 1);
  if (d >= kWidth) return false;
  const int e = first(half, d + 1);
  if (e >= kWidth) return false;
  const int f = first(half, e + 1);
  if (f >= kWidth) return false;

  const uint32_t* w = mt.words() + base;
  Draw drawn;
  for (int k = 0; k < rules::kPairs; ++k) drawn.choices |= (w[taken[k]] >> 30) << k;
  drawn.sample = ((((w[a] >> 29) * 5 + (w[b] >> 29)) * 4 + (w[c] >> 29)) * 3 + (w[d] >> 30)) * 2 + (w[e] >> 30);
  lay_out(s, drawn);
  at = base + f + 1;
  return true;
}

// One ladder draw from position at (up to kSpan), which it moves on: from
// the masks, or word by word in the rare case of a draw longer than their
// window.
template <auto K = nullptr>
FAST_LOOP_INLINE inline void draw(Mt19937& mt, int& at, Session& s) {
  mt.keep_ahead<K>(at);
  if (__builtin_expect(draw_in_window(mt, at, s), 1)) return;
  mt.index = at;
  draw_words<K>(mt, s);
  at = mt.index;
}

// random.randint(0, 36), that is _randbelow(37), from position at as draw.
template <auto K = nullptr>
FAST_LOOP_INLINE inline uint32_t spin(Mt19937& mt, int& at) {
  mt.keep_ahead<K>(at);
  const uint64_t m = accept_bits(mt.accepted(Accept::spin), at);
  if (__builtin_expect(m != 0, 1)) {
    const int q = at + __builtin_ctzll(m);
    at = q + 1;
    return mt.words()[q] >> 26;
  }
  // No accepted word among the next 57 or more: word by word.
  mt.index = at;
  const uint32_t r = mt.below<K>(37);
  at = mt.index;
  return r;
}

// nearest_multiple_of_4(base_unit, deficit): math.ceil gives an int, which
// is the left operand of the product with the block.
FAST_LOOP_INLINE inline Number nearest_multiple_of_4(const Plan& p, Number deficit) {
  const double quotient = deficit.value / p.unit_block;
  const auto blocks = static_cast<int64_t>(std::ceil(quotient));
  if (p.base_unit.is_int) return {static_cast<double>(blocks * p.unit_block_int), true};
  return {decimal::round<2>(static_cast<double>(blocks) * p.unit_block), false};
}

// round(a + b, 2) with the interpreter's types, b being a whole number of
// cents too. Below 2^43 each of a, b and the double sum lies within 2^-10
// of its exact value, so the sum times 100 lies within 0.3 of the sum of
// the cents, which is therefore what it rounds to.
FAST_LOOP_INLINE inline Money grid_sum(Money a, Money b, bool b_int) {
  const int64_t cents = a.cents + b.cents;
  const bool is_int = a.is_int && b_int;
  double v = static_cast<double>(cents) / 100.0;
  // For a float zero only the sign is in question; the sum itself tells.
  if (cents == 0 && !is_int) v = decimal::round<2>(a.value + b.value);
  return {v, is_int, cents};
}

FAST_LOOP_INLINE inline Money negated(Money x) { return {-x.value, x.is_int, -x.cents}; }

// round(a + b, 2) for a float b of any kind.
FAST_LOOP_INLINE inline Money round_sum(Money a, double b) {
  int64_t cents;
  const double v = decimal::round<2>(a.value + b, cents);
  return {v, false, cents};
}

// Plays spins until the loop ends (done), budget spins have started
// (paused, at the loop test), or the state leaves the exact range
// (handover, at the loop test). The verdict is only meaningful when done.
// kIntUnit: the base unit is an int, so are its stakes and credits. The
// ladder's scalars live in locals (the draws store into the session, which
// would otherwise keep them in memory) and go back on every way out.
template <auto K, bool kIntUnit>
FAST_LOOP_INLINE inline Stop play_from(Mt19937& mt, int& at, const Plan& p, Session& s, uint64_t& budget) {
  int level = s.level, sublevel = s.sublevel;
  Money balance = s.balance, checkpoint = s.checkpoint_balance, bet = s.bet_amount;
  double difference_bet = s.difference_bet;
  uint64_t left = budget, spins = s.spins;
  Stop stop;
  for (;;) {
    if (!(balance.value - bet.value >= p.loss_line) || !(balance.value < p.goal_line)) {
      stop = Stop::done;
      break;
    }
    if (left == 0) {
      stop = Stop::paused;
      break;
    }
    if (std::fabs(balance.value) > kStateLimit) {
      stop = Stop::handover;
      break;
    }
    --left;

    if (level == rules::kFirstLevel) draw<K>(mt, at, s);
    bool bet_int = kIntUnit;
    if (sublevel == 0) {
      bet = p.stake[level];
    } else {
      const bool deficit_int = checkpoint.is_int && balance.is_int;
      const Number nearest = nearest_multiple_of_4(p, {checkpoint.value - balance.value, deficit_int});
      difference_bet = rules::kRecoveryShare * nearest.value;
      s.has_difference_bet = true;
      int64_t cents;
      const double value =
          decimal::round<2>(difference_bet * static_cast<double>(rules::kRecoverySquares), cents);
      bet = {value, false, cents};
      bet_int = false;
    }
    if (balance.value - bet.value < p.loss_line) {
      stop = Stop::done;
      break;
    }
    // balance = round(balance - round(bet_amount, 2), 2); the inner round
    // gives back the stake, which is already rounded.
    balance = grid_sum(balance, negated(bet), bet_int);
    ++spins;

    const uint32_t result = spin<K>(mt, at);
    const bool won = (s.winning[level] >> result) & 1U;
    if (sublevel == 0) {  // the levels, first to last
      if (won)
        balance = p.credit_on_grid[level] ? grid_sum(balance, p.credit[level], kIntUnit)
                                          : round_sum(balance, p.credit[level].value);
      if (level == rules::kLastLevel) {
        level = rules::kRecoveryLevel;
        sublevel = 1;
      } else if (won) {
        checkpoint = balance;
        level = rules::kFirstLevel;
      } else {
        level += 1;
      }
    } else if (won) {
      balance = round_sum(balance, static_cast<double>(rules::kCreditFactor) * difference_bet);
      checkpoint = balance;
      level = rules::kFirstLevel;
      sublevel = 0;
    }
  }
  s.level = level;
  s.sublevel = sublevel;
  s.balance = balance;
  s.checkpoint_balance = checkpoint;
  s.bet_amount = bet;
  s.difference_bet = difference_bet;
  s.spins = spins;
  budget = left;
  return stop;
}

// The generator's index lives in a register while the spins run. K: the
// generator's kernels, if known when this is compiled.
template <auto K = nullptr>
FAST_LOOP_INLINE inline Stop play(Mt19937& mt, const Plan& p, Session& s, uint64_t& budget) {
  int at = mt.index;
  const Stop stop =
      p.base_unit.is_int ? play_from<K, true>(mt, at, p, s, budget) : play_from<K, false>(mt, at, p, s, budget);
  mt.seek<K>(at);
  return stop;
}

FAST_LOOP_INLINE inline Verdict verdict(const Plan& p, const Session& s) {
  if (s.balance.value >= p.goal_line) return Verdict::yes;
  if (s.balance.value - s.bet_amount.value < p.loss_line) return Verdict::no;
  return Verdict::none;
}

// The passes of an estimate played so far: ended natively (verdict taken),
// of total, and how many of them said "yes".
struct Passes {
  long played = 0;
  long total = 0;
  long yes = 0;
};

// Plays passes one after another from s (a session under way or a fresh
// one) while each ends within the budget: done once all total have been
// played, else the Stop of the session left in s.
template <auto K>
FAST_LOOP_INLINE inline Stop play_passes(Mt19937& mt, const Plan& p, Session& session, Passes& run,
                                         uint64_t& budget) {
  // A copy whose address nothing else has: the refill, called out of line,
  // is then not taken to change it, nor are its stores taken to change the
  // plan.
  Session s = session;
  Stop stop;
  for (;;) {
    stop = play<K>(mt, p, s, budget);
    if (stop != Stop::done) break;
    run.yes += verdict(p, s) == Verdict::yes;
    if (++run.played == run.total) break;
    // Made in place (nothing to destroy first): assigned from a temporary,
    // short sessions ran some 5% slower.
    static_assert(std::is_trivially_destructible_v<Session>);
    ::new (static_cast<void*>(&s)) Session(p);
  }
  session = s;
  return stop;
}

// play_passes built whole, with its refill called directly, once for each
// refill the processor may be given: beside a wide one, with the features
// that every processor running it has (FAST_LOOP_TARGET). The same
// operations in the same order, so the same results (fp-contract is off, so
// no multiply-add is formed where the source has none). Chosen once per
// call, so the loop runs from one estimate's first session to its last.
using PassesLoop = Stop (*)(Mt19937& mt, const Plan& p, Session& s, Passes& run, uint64_t& budget);

// The portable refill stays a call through the generator's kernels:
// inlined, it only crowds the loop (a block serves some hundred spins).
inline Stop passes_portable(Mt19937& mt, const Plan& p, Session& s, Passes& run, uint64_t& budget) {
  return play_passes<nullptr>(mt, p, s, run, budget);
}
#if FAST_WIDE_KERNELS
FAST_LOOP_TARGET inline Stop passes_avx2(Mt19937& mt, const Plan& p, Session& s, Passes& run, uint64_t& budget) {
  return play_passes<&kAvx2>(mt, p, s, run, budget);
}
FAST_LOOP_TARGET inline Stop passes_avx512(Mt19937& mt, const Plan& p, Session& s, Passes& run,
                                            uint64_t& budget) {
  return play_passes<&kAvx512>(mt, p, s, run, budget);
}
#endif

// The loop built for the level of the kernels a generator was made with.
inline PassesLoop passes_loop(const Kernels& kernels) {
#if FAST_WIDE_KERNELS
  if (&kernels == &kAvx512) return passes_avx512;
  if (&kernels == &kAvx2) return passes_avx2;
#endif
  return passes_portable;
}

}  // namespace fast
