// round(x, Digits) for doubles, identical to the interpreter's float
// rounding: the exact binary value of x is rounded half-even to Digits
// decimals and the result is the double nearest to that decimal.
#pragma once

#include <cmath>
#include <cstdint>

namespace decimal {

// 10^Digits, exact in a double.
template <int Digits>
inline constexpr double kScale = [] {
  double s = 1.0;
  for (int i = 0; i < Digits; ++i) s *= 10.0;
  return s;
}();

// Largest power of two p with p * 10^Digits <= 2^51.
template <int Digits>
constexpr double limit() {
  double p = 2251799813685248.0;  // 2^51
  while (p * kScale<Digits> > 2251799813685248.0) p /= 2.0;
  return p;
}

// Largest magnitude for which round<Digits> is exact: 10^Digits * x stays
// below 2^51, so its ulp is at most 1/2, and the integer nearest to it fits a
// double exactly.
template <int Digits>
inline constexpr double kLimit = limit<Digits>();

static_assert(kLimit<1> == 140737488355328.0);  // 2^47
static_assert(kLimit<2> == 17592186044416.0);   // 2^44

// Only for finite |x| <= kLimit<Digits>. units receives the integer that the
// result is the nearest double to a 10^Digits-th of (cents, for two digits).
template <int Digits>
inline double round(double x, int64_t& units) {
  static_assert(Digits >= 1 && Digits <= 15, "10^Digits must be exact and leave a range to round in");
  constexpr double kTen = kScale<Digits>;
  // Adding and taking away 1.5 * 2^52 rounds to an integer, half-even, for
  // magnitudes below 2^51.
  constexpr double kShift = 6755399441055744.0;
  const double hi = x * kTen;
  double n = (hi + kShift) - kShift;
  const double f = hi - n;  // exact: |f| <= 1/2 and a multiple of ulp(hi)
  // The exact product is hi + lo with |lo| <= ulp(hi)/2, which cannot carry
  // hi across a half unless hi lies on one; then lo decides (lo == 0 is a
  // true tie, and the even integer was taken).
  if (f == 0.5 || f == -0.5) {
    const double lo = std::fma(x, kTen, -hi);
    if (f == 0.5 && lo > 0) n += 1.0;
    if (f == -0.5 && lo < 0) n -= 1.0;
  }
  units = static_cast<int64_t>(n);
  // n / 10^Digits is correctly rounded, as is the interpreter's
  // decimal-to-double step; a zero result keeps the sign of x, as the
  // interpreter's does.
  const double r = n / kTen;
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

template <int Digits>
inline double round(double x) {
  int64_t units;
  return round<Digits>(x, units);
}

}  // namespace decimal
