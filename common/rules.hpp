// The fixed numbers of the betting rules, the dead-base-unit rule and the
// base unit search's eligibility rule, for every layer that applies them: the
// ladder on interpreter objects, the native session, live play, the search
// and the exact odds. A change here reaches all.
#pragma once

namespace betting::rules {

inline constexpr int kFirstLevel = 2;
inline constexpr int kLastLevel = 6;
inline constexpr int kLevelSlots = kLastLevel + 1;  // tables are indexed by level
// A played last level, won or lost, hands over to the recovery bet, which
// stakes on the squares that win at this level.
inline constexpr int kRecoveryLevel = 5;

// multiplier_levels: the base units staked on each square at a level
// (entries 0 and 1 are never used as levels).
inline constexpr long kMultiplier[kLevelSlots] = {0, 0, 1, 1, 2, 4, 8};

// The stake of a level in base units, level * multiplier_levels[level]: the
// int left operand of `* base_unit`.
inline constexpr long kStakeFactor[kLevelSlots] = {0, 0, 2, 3, 8, 20, 48};

// The stake per square that live play tests against the table's corner
// limit: below this level it is base_unit itself (no multiplication), from
// it on kMultiplier[level] * base_unit.
inline constexpr int kFirstMultipliedLevel = 4;

// The chips live play lays on each square before it doubles the layout,
// in base units: levels 2 to 4 one base unit (base_unit itself, no
// multiplication), levels 5 and 6 this many; from level 4 on the layout is
// doubled once, which gives kMultiplier.
inline constexpr int kFirstDoubledLevel = 4;
inline constexpr long kChipFactor[kLevelSlots] = {0, 0, 1, 1, 1, 2, 4};

// A winning square pays 8 to 1: the credit is this many times its stake.
inline constexpr long kCreditFactor = 9;
// The recovery bet: a quarter of the deficit rounded up to blocks of four
// base units, on each of five squares.
inline constexpr long kRecoverySquares = 5;
inline constexpr double kRecoveryShare = 0.25;
inline constexpr long kUnitBlock = 4;

// The squares table: the two squares of each block of six numbers, in
// table order; a square x covers x, x + 1, x + 3 and x + 4.
inline constexpr int kPairs = 6;
inline constexpr long kSquares[kPairs][2] = {{1, 2}, {7, 8}, {13, 14}, {19, 20}, {25, 26}, {31, 32}};
inline constexpr long kSquareOffsets[3] = {1, 3, 4};
inline constexpr int kPockets = 37;  // 0 to 36

// A base unit is dead when round(kTopStakeFactor * base_unit, 2) == 0: the
// largest stake, hence every stake, rounds to nothing, so a session would
// never move its balance and never end. One message wherever it is refused
// (a PyErr_Format format, filled with the base unit).
inline constexpr long kTopStakeFactor = kStakeFactor[kLastLevel];
inline constexpr char kDeadBaseUnitFormat[] = "base unit %R is too small: every stake rounds to 0";

// Whether the base unit search tries a base unit: one at most the goal, the
// initial balance and the loss limit, compared in this order (a comparison
// may run code or raise, so the order is part of the rule), that is not dead.
// at_most(a, b) and dead(x) answer true or false, and report a failure by
// throwing, which passes through.
template <class Amount, class AtMost, class Dead>
bool eligible(const Amount& base_unit, const Amount& initial_balance, const Amount& goal, const Amount& max_loss,
              AtMost&& at_most, Dead&& dead) {
  const Amount* bounds[] = {&goal, &initial_balance, &max_loss};
  for (const Amount* bound : bounds)
    if (!at_most(base_unit, *bound)) return false;
  return !dead(base_unit);
}

namespace detail {
constexpr bool tables_agree() {
  for (int lv = kFirstLevel; lv <= kLastLevel; ++lv) {
    if (kStakeFactor[lv] != lv * kMultiplier[lv]) return false;
    const long chips = lv >= kFirstDoubledLevel ? 2 * kChipFactor[lv] : kChipFactor[lv];
    if (chips != kMultiplier[lv]) return false;
    if (lv < kFirstMultipliedLevel && kMultiplier[lv] != 1) return false;
  }
  // A level wins on as many squares as its number: the recovery bet's.
  if (kRecoveryLevel < kFirstLevel || kRecoveryLevel >= kLastLevel || kRecoveryLevel != kRecoverySquares)
    return false;
  for (int k = 0; k < kPairs; ++k)
    if (kSquares[k][0] != 6 * k + 1 || kSquares[k][1] != 6 * k + 2) return false;
  return true;
}
}  // namespace detail
static_assert(detail::tables_agree(), "stake, multiplier, chip, recovery and squares tables must describe one ladder");

}  // namespace betting::rules
