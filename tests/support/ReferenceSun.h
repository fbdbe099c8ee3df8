// The sun's elevation by the astronomers' low-precision formulas (apparent longitude with the
// nutation term, obliquity, sidereal time), a method of its own, for judging the controller's
// sun calculations in tests: night is an elevation below -0.833 degrees (34 arc minutes of
// refraction and the semidiameter). Also the first crossing of that line after an
// instant, by stepping and halving.
#pragma once

#include <cmath>

namespace reference_sun {

constexpr double kHorizon = -0.833;

struct Place {
  const char* name;
  double latitude, longitude;
};

// From pole to pole: above both polar circles, both hemispheres, east and west, and places whose
// sunrise or sunset falls across 00:00 UTC for part of the year.
constexpr Place kPlaces[] = {
    {"Longyearbyen", 78.22, 15.65}, {"Tromso", 69.65, 18.96},      {"New Orleans", 29.95, -90.07},
    {"Quito", -0.18, -78.47},       {"Wellington", -41.29, 174.78}, {"Mawson", -67.60, 62.87},
    {"McMurdo", -77.85, 166.67},
};

// Degrees above kHorizon at the instant t (seconds since the epoch, UTC): the sun's apparent
// longitude and the obliquity in Julian centuries from J2000.0, right ascension and declination
// from them, and the hour angle from the mean sidereal time at Greenwich.
inline double Height(double t, double latitude, double longitude) {
  const double rad = M_PI / 180;
  const double days = (t - 946728000.0) / 86400.0;  // from 2000-01-01 12:00 UTC
  const double T = days / 36525.0;
  const double L0 = 280.46646 + 36000.76983 * T + 0.0003032 * T * T;
  const double M = (357.52911 + 35999.05029 * T - 0.0001537 * T * T) * rad;
  const double C = (1.914602 - 0.004817 * T) * sin(M) + (0.019993 - 0.000101 * T) * sin(2 * M) + 0.000289 * sin(3 * M);
  const double omega = (125.04 - 1934.136 * T) * rad;
  const double lambda = (L0 + C - 0.00569 - 0.00478 * sin(omega)) * rad;
  const double epsilon = (23.439291 - 0.0130042 * T + 0.00256 * cos(omega)) * rad;
  const double alpha = atan2(cos(epsilon) * sin(lambda), cos(lambda));
  const double delta = asin(sin(epsilon) * sin(lambda));
  const double gmst = 280.46061837 + 360.98564736629 * days;
  const double ha = (gmst + longitude) * rad - alpha;
  const double phi = latitude * rad;
  const double sinAltitude = sin(phi) * sin(delta) + cos(phi) * cos(delta) * cos(ha);
  return asin(sinAltitude > 1 ? 1 : sinAltitude < -1 ? -1 : sinAltitude) / rad - kHorizon;
}

// The first sunrise (rise) or sunset after `from` within `within` seconds, to a second; -1 none.
inline double NextCrossing(bool rise, double from, double within, double latitude, double longitude) {
  const double step = 300;
  double a = from, ha = Height(a, latitude, longitude);
  for (double b = from + step; a < from + within; a = b, b += step) {
    const double hb = Height(b, latitude, longitude);
    if (rise ? (ha < 0 && hb >= 0) : (ha >= 0 && hb < 0)) {
      double lo = a, hi = b;
      while (hi - lo > 1) {
        const double mid = (lo + hi) / 2;
        ((Height(mid, latitude, longitude) >= 0) == rise ? hi : lo) = mid;
      }
      return hi;
    }
    ha = hb;
  }
  return -1;
}

}  // namespace reference_sun
