// vexa_booking_standin: a stand-in for the booking service. It answers POST requests (any path)
// whose body is {"method":"getNext","uuid":"<schedule>"} with the next booking of that schedule:
// {"success":0,"title","start","end","heat"} with start and end in seconds since the epoch. Every
// schedule is made up the same way: a one-hour booking at the start of every second UTC hour,
// titled "Bokning <first 8 characters of the uuid>", with heating code -4. A uuid given with
// --free answers {"success":1} (no booking); a body that is not such a request answers
// {"success":2}; an empty uuid {"success":3}.
//
//   vexa_booking_standin [--port N] [--free UUID]...
//
// Port 0 (the default) lets the system choose; the port is printed as "listening on port N".
// Every request body is logged as "request: <body>". SIGINT or SIGTERM ends it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include <jansson.h>

#include "com/SimpleHTTPServer.h"
#include "tools/HttpStandIn.h"

namespace {

std::set<std::string> g_free;

json_t* Answer(const char* body, size_t length) {
  json_t* request = json_loadb(body, length, 0, nullptr);
  const char* method = json_string_value(json_object_get(request, "method"));
  const char* uuid = json_string_value(json_object_get(request, "uuid"));
  json_t* answer = nullptr;
  if (!method || strcmp(method, "getNext") != 0 || !uuid) {
    answer = json_pack("{s:i}", "success", 2);
  } else if (!*uuid) {
    answer = json_pack("{s:i}", "success", 3);
  } else if (g_free.count(uuid)) {
    answer = json_pack("{s:i}", "success", 1);
  } else {
    const time_t now = time(nullptr);
    time_t start = now / 7200 * 7200;
    if (start + 3600 <= now) start += 7200;  // the current one is over: the next
    const std::string title = "Bokning " + std::string(uuid).substr(0, 8);
    answer = json_pack("{s:i,s:s,s:I,s:I,s:i}", "success", 0, "title", title.c_str(), "start", (json_int_t)start, "end",
                       (json_int_t)(start + 3600), "heat", -4);
  }
  json_decref(request);
  return answer;
}

void Handle(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void*) {
  printf("request: %.*s\n", (int)request->bodyLength, request->body);
  if (request->method != SimpleHTTPServer_Method_POST) {
    SimpleHTTPServer_SendError(connection, 405, "Method Not Allowed", "POST only");
    return;
  }
  SimpleHTTPServer_SendJSON(connection, 200, "OK", Answer(request->body, request->bodyLength));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  long port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0)
      port = strtol(argv[i + 1], nullptr, 10);
    else if (strcmp(argv[i], "--free") == 0)
      g_free.insert(argv[i + 1]);
  }
  if (port < 0 || port > 65535) {
    fprintf(stderr, "usage: vexa_booking_standin [--port N] [--free UUID]...\n");
    return 2;
  }
  SimpleHTTPServer_Config config = {};
  config.handler = Handle;
  return HttpStandIn::Serve("vexa_booking_standin", config, (uint16_t)port);
}
