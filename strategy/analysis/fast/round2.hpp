// round(x, 2) for doubles, identical to the interpreter's float rounding:
// the exact binary value of x is rounded half-even to two decimals and the
// result is the double nearest to that decimal.
#pragma once

#include <cmath>
#include <cstdint>

namespace fast {

// Largest magnitude for which round2 is exact: 100 * x stays below 2^51, so
// its ulp is at most 1/2, the product's residual below 1/4, and the integer
// nearest to it fits a double exactly.
inline constexpr double kRound2Limit = 17592186044416.0;  // 2^44

// Only for finite |x| <= kRound2Limit. cents receives the integer that the
// result is the nearest double to a hundredth of.
inline double round2(double x, int64_t& cents) {
  // Adding and taking away 1.5 * 2^52 rounds to an integer, half-even, for
  // magnitudes below 2^51.
  constexpr double kShift = 6755399441055744.0;
  const double hi = x * 100.0;
  double n = (hi + kShift) - kShift;
  const double f = hi - n;  // exact: |f| <= 1/2 and a multiple of ulp(hi)
  // The exact product is hi + lo with |lo| <= ulp(hi)/2, which cannot carry
  // hi across a half unless hi lies on one; then lo decides (lo == 0 is a
  // true tie, and the even integer was taken).
  if (f == 0.5 || f == -0.5) {
    const double lo = std::fma(x, 100.0, -hi);
    if (f == 0.5 && lo > 0) n += 1.0;
    if (f == -0.5 && lo < 0) n -= 1.0;
  }
  cents = static_cast<int64_t>(n);
  // n / 100 is correctly rounded, as is the interpreter's decimal-to-double
  // step; a zero result keeps the sign of x, as the interpreter's does.
  const double r = n / 100.0;
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

inline double round2(double x) {
  int64_t cents;
  return round2(x, cents);
}

}  // namespace fast
