// Solar: see Solar.h. CalcTime iterates at most ten times and RiseSet calls it at most three
// times; isNightPeriod is one solar position. Solar_NextEvent walks the sun's altitude in
// 10-minute steps (288 positions a day searched) and halves the step of a crossing to below a
// second, so one answer costs a bounded, small amount of arithmetic.
#include "services/Solar.h"

#include <cmath>

#include "Libs/Saturate.h"
#include "services/Clock.h"

namespace {

constexpr double kJ2000 = 946728000.0;
constexpr double kCenturySeconds = 3155673600.0;
constexpr double kCenturyDays = 36524.0;
constexpr double kDay = 1.0 / kCenturyDays;

double _Reduce(double a) {
  if (!std::isfinite(a)) return a;
  a = std::fmod(a, 360.0);
  if (a < 0) a += 360.0;
  return a;
}

}  // namespace

double NumCenturies(double t) { return (t - kJ2000) / kCenturySeconds; }
double MeanLonOfSun(double T) { return _Reduce(280.46 + 0.9856474 * kCenturyDays * T); }
double MeanAnomaly(double T) { return _Reduce(357.528 + 0.9856003 * kCenturyDays * T); }
double EclipticLon(double M, double L) { return L + 1.915 * std::sin(radian(M)) + 0.02 * std::sin(radian(2 * M)); }
double OblOfEcliptic(double T) { return 23.439 - 0.0000004 * kCenturyDays * T; }

double Ascension(double lambda, double epsilon) {
  const double e = std::tan(radian(epsilon) / 2);
  const double y = e * e;
  const double l = radian(lambda);
  return degree(l - y * std::sin(2 * l) + (y * y / 2) * std::sin(4 * l));
}

double EqnOfTime(double L, double alpha) { return L - alpha; }
double Declination(double epsilon, double lambda) {
  return degree(std::asin(std::sin(radian(epsilon)) * std::sin(radian(lambda))));
}
double DistanceFromSun(double M) {
  return 1.00014 - 0.01671 * std::cos(radian(M)) - 0.00014 * std::cos(radian(2 * M));
}
double SemidiameterOfSun(double R) { return 0.2666 / R; }

double HourAngle(double delta, double latitude, double altitude) {
  const double phi = radian(latitude);
  const double d = radian(delta);
  const double c = std::sin(radian(altitude)) / (std::cos(phi) * std::cos(d)) - std::tan(phi) * std::tan(d);
  if (c >= 1) return 0;
  if (c <= -1) return 180;
  return degree(std::acos(c));
}

double CalcTime(int rise, double T, double latitude, double longitude, double guess) {
  double previous = guess;
  double t = guess;
  for (int i = 0; i < 10; i++) {
    const double L = MeanLonOfSun(T);
    const double M = MeanAnomaly(T);
    const double lambda = EclipticLon(M, L);
    const double epsilon = OblOfEcliptic(T);
    const double alpha = Ascension(lambda, epsilon);
    const double E = EqnOfTime(L, alpha);
    const double delta = Declination(epsilon, lambda);
    const double R = DistanceFromSun(M);
    const double SD = SemidiameterOfSun(R);
    const double h0 = -(0.5666666666666667 + SD);
    double H = HourAngle(delta, latitude, h0);
    if (H == 0 || std::fabs(H) == 180) return H;
    if (!rise) H = -H;
    t = 12 - (E + longitude + H) / 15;
    T = T + (t - previous) / (24 * kCenturyDays);
    if (std::fabs(t - previous) < 1.0 / 600) return t;
    previous = t;
  }
  return t;
}

int RiseSet(int64_t year, int month, int day, double* hours, int rise, double offset, double latitude,
            double longitude) {
  const double guess = 12 - longitude / 15;
  const double T = NumCenturies((double)AbsTime(year, month, day, Saturate_Cast<int>(guess), 0));
  double t = CalcTime(rise, T, latitude, longitude, guess);
  if (t == 0) return 2;
  if (std::fabs(t) == 180) {
    t = CalcTime(rise, T - kDay, latitude, longitude, guess);
    if (t == 0) return 2;
    if (std::fabs(t) == 180) return 1;
    const double x = offset + t;
    if (x < 24) return 1;
    *hours = x - 24;
    return 0;
  }
  double x = offset + t;
  if (x > 24) {
    t = CalcTime(rise, T - kDay, latitude, longitude, guess);
    if (t == 0) return 2;
    if (std::fabs(t) == 180) return 1;
    if (offset + t < 24) return rise ? 1 : 2;
  } else if (x < 0) {
    t = CalcTime(rise, T + kDay, latitude, longitude, guess);
    if (offset + t > 0) return rise ? 1 : 2;
  }
  x = offset + t;
  if (!std::isfinite(x)) return rise ? 1 : 2;
  x = std::fmod(x, 24.0);
  if (x < 0) x += 24;
  if (x >= 24) x -= 24;
  *hours = x;
  return 0;
}

int sunTime(int64_t year, int month, int day, int rise, int* hour, int* minute, int* second, double latitude,
            double longitude) {
  double hours = 0;
  const int r = RiseSet(year, month, day, &hours, rise, 0, latitude, longitude);
  if (r != 0) {
    *hour = *minute = *second = 0;
    return r == 1 ? 2 : 1;
  }
  const int s = Saturate_Cast<int>(3600 * hours);
  *hour = s / 3600;
  *minute = (s - *hour * 3600) / 60;
  *second = s % 60;
  if (*hour == 24) *hour = 0;
  return 0;
}

double SunHeight(double t, double latitude, double longitude) {
  const double T = NumCenturies(t);
  const double L = MeanLonOfSun(T);
  const double M = MeanAnomaly(T);
  const double lambda = EclipticLon(M, L);
  const double epsilon = OblOfEcliptic(T);
  const double E = EqnOfTime(L, Ascension(lambda, epsilon));
  const double delta = Declination(epsilon, lambda);
  const double h0 = -(0.5666666666666667 + SemidiameterOfSun(DistanceFromSun(M)));
  // The hour angle as CalcTime has it: an event at UTC hour u has 15 (u - 12) + E + longitude
  // equal to -H for a sunrise and +H for a sunset.
  const double hours = std::fmod(t, 86400.0) / 3600.0;
  const double ha = radian(15 * (hours - 12) + E + longitude);
  const double phi = radian(latitude), d = radian(delta);
  const double altitude = degree(std::asin(std::sin(phi) * std::sin(d) + std::cos(phi) * std::cos(d) * std::cos(ha)));
  return altitude - h0;
}

int isNightPeriod(double t, double latitude, double longitude) {
  // The sun's altitude at t itself: right at the polar transitions, where the sun only touches
  // the horizon and the events of neighbouring days come out of order or not at all, and on
  // days whose event falls across 00:00 UTC.
  return SunHeight(t, latitude, longitude) < 0 ? 1 : 0;
}

double Solar_NextEvent(int rise, double from, double within, double latitude, double longitude) {
  // Steps of 10 minutes find every crossing but a touch of the horizon shorter than that; each
  // found one is narrowed to below a second.
  constexpr double kStep = 600;
  double a = from;
  double ha = SunHeight(a, latitude, longitude);
  if (!std::isfinite(ha)) return -1;
  for (double b = from + kStep; a < from + within; a = b, b += kStep) {
    const double hb = SunHeight(b, latitude, longitude);
    const bool crosses = rise ? (ha < 0 && hb >= 0) : (ha >= 0 && hb < 0);
    if (crosses) {
      double lo = a, hi = b;
      while (hi - lo > 0.5) {
        const double mid = (lo + hi) / 2;
        if ((SunHeight(mid, latitude, longitude) >= 0) == (rise != 0)) hi = mid;
        else lo = mid;
      }
      return std::floor(hi);
    }
    ha = hb;
  }
  return -1;
}
