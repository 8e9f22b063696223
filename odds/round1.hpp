// round(x, 1) for doubles, identical to the interpreter's float rounding:
// the exact binary value of x is rounded half-even to one decimal and the
// result is the double nearest to that decimal. Built like fast::round2.
#pragma once

#include <cmath>

namespace odds {

// Largest magnitude for which round1 is exact: 10 * x stays below 2^51, so
// its ulp is at most 1/2 and the integer nearest to it fits a double exactly.
inline constexpr double kRound1Limit = 140737488355328.0;  // 2^47

// Only for finite |x| <= kRound1Limit.
inline double round1(double x) {
  // Adding and taking away 1.5 * 2^52 rounds to an integer, half-even, for
  // magnitudes below 2^51.
  constexpr double kShift = 6755399441055744.0;
  const double hi = x * 10.0;
  double n = (hi + kShift) - kShift;
  const double f = hi - n;  // exact: |f| <= 1/2 and a multiple of ulp(hi)
  // The exact product is hi + lo with |lo| <= ulp(hi)/2, which can move the
  // rounding only when hi lies on a half; then lo decides, and lo == 0 is a
  // true tie, for which the even integer was taken.
  if (f == 0.5 || f == -0.5) {
    const double lo = std::fma(x, 10.0, -hi);
    if (f == 0.5 && lo > 0) n += 1.0;
    if (f == -0.5 && lo < 0) n -= 1.0;
  }
  // n / 10 is correctly rounded, as is the interpreter's decimal-to-double
  // step; a zero result keeps the sign of x, as the interpreter's does.
  const double r = n / 10.0;
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

}  // namespace odds
