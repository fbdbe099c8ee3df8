// Solar: sunrise and sunset for a date and a place, and whether an instant is night there, from
// a low-precision solar position (mean longitude and anomaly, ecliptic longitude, obliquity,
// right ascension, equation of time, declination, distance and semidiameter). All times are
// UTC; T is centuries of 36524 days since 2000-01-01 12:00:00 UTC; angles are degrees;
// latitude is positive north, longitude positive east.
#pragma once

#include <cstdint>

double NumCenturies(double t);
double MeanLonOfSun(double T);
double MeanAnomaly(double T);
double EclipticLon(double M, double L);
double OblOfEcliptic(double T);
double Ascension(double lambda, double epsilon);
double EqnOfTime(double L, double alpha);
double Declination(double epsilon, double lambda);
double DistanceFromSun(double M);
double SemidiameterOfSun(double R);
// 0 when the sun stays below the altitude all day, 180 when it stays above, else the hour
// angle of the altitude in degrees.
double HourAngle(double delta, double latitude, double altitude);
// The UTC hour of the event (rise 1 sunrise, 0 sunset) near guess, or exactly 0 or 180 when the
// sun does not reach the horizon.
double CalcTime(int rise, double T, double latitude, double longitude, double guess);
// 0 and the event's hour in [0, 24); 2 the sun stays below the horizon; 1 it stays above (and
// for an event that falls on a neighbouring date, 2 for a sunset and 1 for a sunrise).
int RiseSet(int64_t year, int month, int day, double* hours, int rise, double offsetHours, double latitude,
            double longitude);
// RiseSet's codes with 1 and 2 exchanged; on 0 the event as whole hour, minute and second of
// the UTC day, all three 0 otherwise.
int sunTime(int64_t year, int month, int day, int rise, int* hour, int* minute, int* second, double latitude,
            double longitude);
// The sun's altitude at the instant t (seconds since the epoch) above that of a sunrise or
// sunset (refraction and the semidiameter below the horizon), in degrees: negative at night.
double SunHeight(double t, double latitude, double longitude);
// 1 when the instant t is night at the place, 0 when it is day: the sun is below the altitude
// of its events, wherever and whenever they fall, polar transitions included.
int isNightPeriod(double t, double latitude, double longitude);
// The first sunrise (rise 1) or sunset (0) at or after from and before from + within seconds,
// as a whole second; -1 when the sun does not cross the horizon in that time.
double Solar_NextEvent(int rise, double from, double within, double latitude, double longitude);
