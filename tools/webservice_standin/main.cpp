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
// With --firmware DIR it also serves the board firmware endpoint from that folder:
// GET "/VexaController/firmware2/<path>/?json=true" lists the folder DIR/<path> as
// {"list":[{"name":..,"dir":bool},..]}, and GET "/VexaController/firmware2/<path>" sends the file
// DIR/<path>. Paths with "..", empty or hidden parts get 400; what does not exist 404.
//
// With --builds DIR it also serves the controller's self-update endpoint the same way below
// "/devices/": a list names each file with its MD5 ({"list":[{"name":..,"hash":..},..]}).
//
//   vexa_webservice_standin [--port N] [--cert FILE --key FILE] [--firmware DIR] [--builds DIR]
//
// With a certificate and key it speaks HTTPS (as the real feed does), else plain HTTP. Port 0
// (the default) lets the system choose; the port is printed as "listening on port N".
// Every request is logged as "request: <target>". SIGINT or SIGTERM ends it.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/File.h"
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

const char* g_firmware = nullptr;  // the firmware folder, or none
const char kFirmwarePrefix[] = "/VexaController/firmware2/";
const char* g_builds = nullptr;  // the controller build folder, or none
const char kBuildsPrefix[] = "/devices/";

// The lower-case hex MD5 of a file, or "" when it cannot be read.
std::string FileMd5(const std::string& path) {
  uint8_t digest[16];
  if (File_Hash(nullptr, path.c_str(), digest) != 0) return "";
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Every part of the relative path is a plain name (no "..", no hidden or empty part).
bool PlainPath(const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part[0] == '.') return false;
    for (char c : part)
      if (!isalnum((unsigned char)c) && c != '-' && c != '_' && c != '.') return false;
    start = end + 1;
  }
  return true;
}

// A folder served below prefix: "<path>/?json=true" lists it, any other path sends the file.
// The build folder's list carries each file's MD5 as "hash" instead of "dir".
void Folder(const char* target, SimpleHTTPServer_Connection* connection, const char* prefix, const char* root,
            bool hashes) {
  std::string rest = target + strlen(prefix);
  bool list = false;
  const size_t query = rest.find('?');
  if (query != std::string::npos) {
    list = rest.substr(query) == "?json=true";
    rest.resize(query);
    if (!list) {
      SimpleHTTPServer_SendError(connection, 400, "Bad Request", "unknown query");
      return;
    }
  }
  if (list && !rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || !PlainPath(rest)) {
    SimpleHTTPServer_SendError(connection, 400, "Bad Request", "bad path");
    return;
  }
  const std::string path = std::string(root) + "/" + rest;
  if (list) {
    DIR* dir = opendir(path.c_str());
    if (!dir) {
      SimpleHTTPServer_SendError(connection, 404, "Not Found", "no such folder");
      return;
    }
    std::string body = "{\"list\":[";
    bool first = true;
    while (struct dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      const bool isDir = stat((path + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (hashes)
        body += std::string(first ? "" : ",") + "{\"name\":\"" + e->d_name + "\",\"hash\":\"" +
                FileMd5(path + "/" + e->d_name) + "\"}";
      else
        body += std::string(first ? "" : ",") + "{\"name\":\"" + e->d_name + "\",\"dir\":" + (isDir ? "true" : "false") + "}";
      first = false;
    }
    closedir(dir);
    body += "]}";
    SimpleHTTPServer_SendResponse(connection, 200, "OK", "application/json", body.c_str(), (int)body.size());
    return;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    SimpleHTTPServer_SendError(connection, 404, "Not Found", "no such file");
    return;
  }
  std::string body;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0) body.append(block, n);
  fclose(f);
  SimpleHTTPServer_SendResponse(connection, 200, "OK", "application/octet-stream", body.data(), (int)body.size());
}

void Handle(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void*) {
  printf("request: %s\n", request->path);
  if (request->method != SimpleHTTPServer_Method_GET) {
    SimpleHTTPServer_SendError(connection, 405, "Method Not Allowed", "GET only");
    return;
  }
  if (g_firmware && strncmp(request->path, kFirmwarePrefix, strlen(kFirmwarePrefix)) == 0) {
    Folder(request->path, connection, kFirmwarePrefix, g_firmware, false);
    return;
  }
  if (g_builds && strncmp(request->path, kBuildsPrefix, strlen(kBuildsPrefix)) == 0) {
    Folder(request->path, connection, kBuildsPrefix, g_builds, true);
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
    else if (strcmp(argv[i], "--firmware") == 0)
      g_firmware = argv[i + 1];
    else if (strcmp(argv[i], "--builds") == 0)
      g_builds = argv[i + 1];
  }
  if (port < 0 || port > 65535 || (!cert) != (!key)) {
    fprintf(stderr, "usage: vexa_webservice_standin [--port N] [--cert FILE --key FILE] [--firmware DIR] [--builds DIR]\n");
    return 2;
  }
  SimpleHTTPServer_Config config = {};
  config.useTLS = cert ? 1 : 0;
  config.certPath = cert;
  config.keyPath = key;
  config.handler = Handle;
  return HttpStandIn::Serve("vexa_webservice_standin", config, (uint16_t)port);
}
