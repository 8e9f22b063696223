// round(x, 2) for doubles, identical to the interpreter's float rounding:
// the exact binary value of x is rounded half-even to two decimals and the
// result is the double nearest to that decimal.
#pragma once

#include <cmath>

namespace fast {

// Largest magnitude for which round2 is exact: 100 * x then has an ulp of at
// most 1/2, so the residual of the product is below 1/4 and the integer
// nearest to 100 * x fits a double exactly.
inline constexpr double kRound2Limit = 4503599627370496.0 / 128.0;  // 2^45

// Only for finite |x| <= kRound2Limit.
inline double round2(double x) {
  // hi + lo is exactly 100 * x.
  const double hi = x * 100.0;
  const double lo = std::fma(x, 100.0, -hi);
  double n = std::nearbyint(hi);  // half-even on hi alone
  const double f = hi - n;        // exact: |f| <= 1/2 and a multiple of ulp(hi)
  // Away from a half, |lo| < ulp(hi)/2 cannot carry hi across it. At a half
  // of hi, lo decides; lo == 0 is a true tie and nearbyint chose the even one.
  if (f == 0.5) {
    if (lo > 0) n += 1.0;
  } else if (f == -0.5) {
    if (lo < 0) n -= 1.0;
  }
  // n / 100 is correctly rounded, as is the interpreter's decimal-to-double
  // step; a zero result keeps the sign of x, as the interpreter's does.
  const double r = n / 100.0;
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

}  // namespace fast
