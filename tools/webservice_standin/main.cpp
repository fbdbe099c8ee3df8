// vexa_webservice_standin: a stand-in for the public web services the controller fetches from.
// It serves the spot-price feed, GET "/spotprice/<year>/<MM>_<DD>_SE<area>.json", with one
// made-up price per quarter hour of that UTC day: a daily curve with a morning and an evening
// peak, higher in the southern areas. Members: "SEK_per_kWh", "time_start", "time_end"
// (ISO texts with "+00:00"). It also serves the weather forecast, GET "/v1/forecast" with the
// query "latitude=..&longitude=..&current=temperature_2m": "current" holds the present quarter
// hour ("time", UTC "%Y-%m-%dT%H:%M"), "interval" 900 and a made-up "temperature_2m" that is
// colder towards the poles and follows the hour of the day. Any other path gets 404; a
// malformed one 400.
//
//   vexa_webservice_standin [--port N] [--cert FILE --key FILE]
//
// With a certificate and key it speaks HTTPS (as the real feed does), else plain HTTP. Port 0
// (the default) lets the system choose; the port is printed as "listening on port N".
// Every request is logged as "request: <target>". SIGINT or SIGTERM ends it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "com/SimpleHTTPServer.h"
#include "tools/HttpStandIn.h"

namespace {

std::string Iso(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text;
}

// 96 quarter hours of the UTC day; false for a date that does not exist.
bool DayPrices(int year, int month, int day, int area, std::string* out) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  const time_t start = timegm(&tm);
  struct tm check;
  gmtime_r(&start, &check);
  if (check.tm_year != year - 1900 || check.tm_mon != month - 1 || check.tm_mday != day) return false;
  out->assign(1, '[');
  for (int q = 0; q < 96; q++) {
    const double hour = q / 4.0;
    const double curve = 0.35 * std::exp(-std::pow(hour - 8, 2) / 4) + 0.45 * std::exp(-std::pow(hour - 18, 2) / 5);
    const double price = 0.2 + 0.1 * area + curve + 0.01 * (day % 7);
    char element[160];
    int n = snprintf(element, sizeof(element), "%s{\"SEK_per_kWh\":%.5f,\"time_start\":\"%s\",\"time_end\":\"%s\"}",
             q ? "," : "", price, Iso(start + q * 900).c_str(), Iso(start + (q + 1) * 900).c_str());
    if (n > 0) out->append(element, (size_t)n < sizeof(element) ? (size_t)n : sizeof(element) - 1);
  }
  out->push_back(']');
  return true;
}

// The forecast's "current" block for the query, or false when the query is not one.
bool Forecast(const char* query, std::string* out) {
  double latitude = 0, longitude = 0;
  int used = 0;
  if (sscanf(query, "latitude=%lf&longitude=%lf&current=temperature_2m%n", &latitude, &longitude, &used) != 2 ||
      query[used] != 0 || !(latitude >= -90 && latitude <= 90) || !(longitude >= -180 && longitude <= 180))
    return false;
  const time_t now = time(nullptr) / 900 * 900;
  struct tm tm;
  gmtime_r(&now, &tm);
  char when[32];
  strftime(when, sizeof(when), "%Y-%m-%dT%H:%M", &tm);
  const double hour = tm.tm_hour + tm.tm_min / 60.0 + longitude / 15.0;
  const double celsius = 28 - 0.45 * std::fabs(latitude) + 4 * std::sin((hour - 9) * M_PI / 12);
  char body[160];
  snprintf(body, sizeof(body), "{\"current\":{\"time\":\"%s\",\"interval\":900,\"temperature_2m\":%.1f}}", when,
           celsius);
  out->assign(body);
  return true;
}

void Handle(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void*) {
  printf("request: %s\n", request->path);
  if (request->method != SimpleHTTPServer_Method_GET) {
    SimpleHTTPServer_SendError(connection, 405, "Method Not Allowed", "GET only");
    return;
  }
  int year = 0, month = 0, day = 0, area = 0, used = 0;
  std::string body;
  if (strncmp(request->path, "/v1/forecast?", 13) == 0) {
    if (!Forecast(request->path + 13, &body)) {
      SimpleHTTPServer_SendError(connection, 400, "Bad Request", "expected latitude, longitude and current=temperature_2m");
      return;
    }
    SimpleHTTPServer_SendResponse(connection, 200, "OK", "application/json", body.c_str(), (int)body.size());
    return;
  }
  if (strncmp(request->path, "/spotprice/", 11) != 0) {
    SimpleHTTPServer_SendError(connection, 404, "Not Found", "unknown path");
    return;
  }
  if (sscanf(request->path, "/spotprice/%4d/%2d_%2d_SE%1d.json%n", &year, &month, &day, &area, &used) != 4 ||
      request->path[used] != 0 || area < 1 || area > 4 || !DayPrices(year, month, day, area, &body)) {
    SimpleHTTPServer_SendError(connection, 400, "Bad Request", "expected /spotprice/<year>/<MM>_<DD>_SE<1-4>.json");
    return;
  }
  SimpleHTTPServer_SendResponse(connection, 200, "OK", "application/json", body.c_str(), (int)body.size());
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  long port = 0;
  const char* cert = nullptr;
  const char* key = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0)
      port = strtol(argv[i + 1], nullptr, 10);
    else if (strcmp(argv[i], "--cert") == 0)
      cert = argv[i + 1];
    else if (strcmp(argv[i], "--key") == 0)
      key = argv[i + 1];
  }
  if (port < 0 || port > 65535 || (!cert) != (!key)) {
    fprintf(stderr, "usage: vexa_webservice_standin [--port N] [--cert FILE --key FILE]\n");
    return 2;
  }
  SimpleHTTPServer_Config config = {};
  config.useTLS = cert ? 1 : 0;
  config.certPath = cert;
  config.keyPath = key;
  config.handler = Handle;
  return HttpStandIn::Serve("vexa_webservice_standin", config, (uint16_t)port);
}
