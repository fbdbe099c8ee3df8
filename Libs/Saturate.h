// The one way a floating value becomes an integer: NaN gives 0, values beyond the target's
// range give its limit, everything else is truncated toward zero. A plain cast of an
// out-of-range floating value is undefined behaviour in C++ and gives arbitrary results.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

template <std::integral T>
inline T Saturate_Cast(double x) {
  if (std::isnan(x)) return 0;
  // 2^digits is one past the largest value and exact as a double; the lowest value (0 or
  // -2^digits) is exact too, so every x strictly between them converts without overflow.
  const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double lower = (double)std::numeric_limits<T>::min();
  if (x >= upper) return std::numeric_limits<T>::max();
  if (x <= lower) return std::numeric_limits<T>::min();
  return (T)x;
}
