// vexa_field_standin: field devices of the serial device network, built from the controller's
// own layers, for running the controller's device network on one machine. It opens a pty pair,
// speaks the link, network and transport layers on its master side, and plays the field devices
// read from a small file; the controller is started with port=PATH.
//
//   vexa_field_standin DEVICES.json
//   DEVICES.json: {"devices":[{"function":"STRING(process)","channel":"UI8(1)",
//                  "remote":"UUID(...)","peripherals":["<ComID text>", ...]}, ...]}
//
// Standard output carries one JSON object per line and per event:
//   {"event":"listening","pty":PATH}
//   {"event":"message","device":N,"method":TEXT,"type":TEXT}   a message for field device N
//   {"event":"peripheral","device":N,"id":ID,"local":VALUE,"remote":VALUE}  the controller's values
//   {"event":"answer","device":N,"method":TEXT,"body":HEX}     the answer to our request
//   {"event":"error","message":TEXT}
// Commands, one per line on standard input (N is the device's index in the file):
//   peripheral N ID LOCAL REMOTE [short]   "Peripheral" with our local and our copy of the
//        controller's value (ComValue texts); ID a ComID text or the index of a peripheral of the
//        file; "short" cuts the body after the id
//   heartbeat N                             a "Heartbeat" request
//   bind N                                  a "Bind" request with the device's function and channel
//   from N VALUE                            later messages of device N carry VALUE as their source
//   quit
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/Hex.h"
#include "Libs/SystemTime.h"
#include "com/DataLink.h"
#include "com/wComDevice.h"
#include "com/wComNetwork.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"

namespace {

const char kSessionName[] = "be998d87-ef5d-47d9-a71a-c85b1ea96bd8";

struct Field {
  int index;
  ComValue function, channel, remote, source;
  std::vector<ComID> peripherals;
  wComDevice* device = nullptr;
  wComSession* session = nullptr;
};

int g_master = -1;
std::vector<Field> g_fields;
FILE* g_events = nullptr;  // the original standard output

void Emit(const std::string& line) {
  fprintf(g_events, "%s\n", line.c_str());
  fflush(g_events);
}

std::string Quoted(const char* text) {
  json_t* s = json_string(text ? text : "");
  char* dumped = json_dumps(s, JSON_ENCODE_ANY);
  std::string out = dumped ? dumped : "\"\"";
  free(dumped);
  json_decref(s);
  return out;
}

void Error(const std::string& message) { Emit("{\"event\":\"error\",\"message\":" + Quoted(message.c_str()) + "}"); }

int Read(void*, uint8_t* buffer, uint32_t size) {
  ssize_t n = read(g_master, buffer, size);
  return n > 0 ? (int)n : 0;
}

int Write(void*, const uint8_t* bytes, uint32_t n) {
  ssize_t w = write(g_master, bytes, n);
  return w > 0 ? (int)w : 0;
}

int Received(void* context, ComMessage* m, uint64_t) {
  auto* f = (Field*)context;
  std::string method = ComValue_ToString_ex(&m->method);
  Emit("{\"event\":\"message\",\"device\":" + std::to_string(f->index) + ",\"method\":" + Quoted(method.c_str()) +
       ",\"type\":" + Quoted(ComMessage_Type_PRI[m->type]) + "}");
  if (method != "Peripheral") return 1;
  uint8_t version = 0, a = 0, b = 0, packed[16];
  ComID id;
  ComValue local, remote;
  ComValue_Clear(&local);
  ComValue_Clear(&remote);
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || Buffer_ReadBuffer(&m->body, packed, 16) != 16 ||
      !ComID_Unpack(packed, &id) || Buffer_ReadUInt8(&m->body, &a) != 0 || Buffer_ReadUInt8(&m->body, &b) != 0 ||
      Buffer_ReadComValue(&m->body, &local) != 0 || Buffer_ReadComValue(&m->body, &remote) != 0) {
    Error("a Peripheral message with a short body");
    return 1;
  }
  std::string idText = ComID_ToString(&id);
  std::string l = ComValue_ToString(&local);
  Emit("{\"event\":\"peripheral\",\"device\":" + std::to_string(f->index) + ",\"id\":" + Quoted(idText.c_str()) +
       ",\"local\":" + Quoted(l.c_str()) + ",\"remote\":" + Quoted(ComValue_ToString(&remote)) + "}");
  return 1;
}

int Answer(void* user, ComMessage_Event event, ComMessage* request, ComMessage* answer, uint64_t) {
  if (event != ComMessage_Event_RESPONSE || !answer) return 0;
  auto* f = (Field*)user;
  std::string method = ComValue_ToString_ex(&request->method);
  const char* hex = hex_toString(answer->body.readPtr, answer->body.available);
  std::string body = hex ? hex : "";
  Emit("{\"event\":\"answer\",\"device\":" + std::to_string(f->index) + ",\"method\":" + Quoted(method.c_str()) +
       ",\"body\":" + Quoted(body.c_str()) + "}");
  return 0;
}

// A message of field f with the source it is told to use.
ComMessage* NewMessage(Field& f, ComMessage_Type type, const char* method) {
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(f.session, nullptr, type, method, -1, &m) != 0) return nullptr;
  if (f.source.type != ComValue_Type_NONE) m->src = f.source;
  return m;
}

void Send(Field& f, ComMessage* m, bool request) {
  if (wComSession_SendMessage(f.session, m, 1000, 1, request ? Answer : nullptr, &f) != 0) {
    wComSession_DestroyMessage(f.session, m);
    Error("not sent");
  }
}

void Command(const std::string& line) {
  std::vector<std::string> w;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  if (w.empty()) return;
  if (w[0] == "quit") exit(0);
  size_t n = w.size() > 1 ? (size_t)atoi(w[1].c_str()) : g_fields.size();
  if (n >= g_fields.size()) return Error("no such device: " + line);
  Field& f = g_fields[n];
  if (w[0] == "from" && w.size() == 3) {
    if (ComValue_Parse(w[2].c_str(), &f.source) < 0) Error("not a value: " + w[2]);
  } else if (w[0] == "heartbeat") {
    ComMessage* m = NewMessage(f, ComMessage_Type_Request, "Heartbeat");
    if (!m) return Error("no message");
    Buffer_AddUInt8(&m->body, 1);
    Send(f, m, true);
  } else if (w[0] == "bind") {
    ComMessage* m = NewMessage(f, ComMessage_Type_Request, "Bind");
    if (!m) return Error("no message");
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddComValue(&m->body, &f.function);
    Buffer_AddComValue(&m->body, &f.channel);
    Send(f, m, true);
  } else if (w[0] == "peripheral" && w.size() >= 5) {
    ComID id;
    if (!ComID_Parse(w[2].c_str(), &id)) {
      size_t k = (size_t)atoi(w[2].c_str());
      if (k >= f.peripherals.size()) return Error("no such peripheral: " + w[2]);
      id = f.peripherals[k];
    }
    ComValue local, remote;
    if (ComValue_Parse(w[3].c_str(), &local) < 0 || ComValue_Parse(w[4].c_str(), &remote) < 0)
      return Error("not a value: " + line);
    ComMessage* m = NewMessage(f, ComMessage_Type_UnAck, "Peripheral");
    if (!m) return Error("no message");
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddComID(&m->body, &id);
    if (w.size() < 6 || w[5] != "short") {
      Buffer_AddUInt8(&m->body, 1);
      Buffer_AddUInt8(&m->body, 1);
      Buffer_AddComValue(&m->body, &local);
      Buffer_AddComValue(&m->body, &remote);
    }
    Send(f, m, false);
  } else {
    Error("bad command: " + line);
  }
}

bool LoadFields(const char* path) {
  json_error_t error;
  json_t* doc = json_load_file(path, 0, &error);
  json_t* list = json_object_get(doc, "devices");
  if (!json_is_array(list)) {
    json_decref(doc);
    return false;
  }
  size_t i;
  json_t* e;
  json_array_foreach(list, i, e) {
    Field f;
    f.index = (int)i;
    ComValue_Clear(&f.function);
    ComValue_Clear(&f.channel);
    ComValue_Clear(&f.remote);
    ComValue_Clear(&f.source);
    ComValue_Parse(json_string_value(json_object_get(e, "function")), &f.function);
    ComValue_Parse(json_string_value(json_object_get(e, "channel")), &f.channel);
    ComValue_Parse(json_string_value(json_object_get(e, "remote")), &f.remote);
    size_t k;
    json_t* p;
    json_array_foreach(json_object_get(e, "peripherals"), k, p) {
      ComID id;
      if (json_is_string(p) && ComID_Parse(json_string_value(p), &id)) f.peripherals.push_back(id);
    }
    g_fields.push_back(f);
  }
  json_decref(doc);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !LoadFields(argv[1])) {
    fprintf(stderr, "usage: vexa_field_standin DEVICES.json\n");
    return 2;
  }
  // The layers' own log lines go to standard error; standard output carries the events only.
  fflush(stdout);
  int events = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (events < 0 || dup2(2, 1) < 0 || !(g_events = fdopen(events, "w"))) return 1;

  int slave = -1;
  char name[128];
  struct termios raw;
  memset(&raw, 0, sizeof(raw));
  cfmakeraw(&raw);
  cfsetspeed(&raw, B9600);
  if (openpty(&g_master, &slave, name, &raw, nullptr) != 0) return 1;
  fcntl(g_master, F_SETFL, fcntl(g_master, F_GETFL) | O_NONBLOCK);
  fcntl(g_master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);

  DataLink link;
  DataLink_Initialize(&link);
  ComCarrier carrier = {};
  carrier.Read = Read;
  carrier.Write = Write;
  DataLink_Setup(&link, &carrier);
  wComNetwork* network = nullptr;
  if (wComNetwork_InitializePtr(&network) != 0) return 1;
  wComTransport transport;
  wComTransport_Initialize(&transport);
  ComMessage_FuncOut_Set(&link.funcOut, network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&network->funcIn, &link, DataLink_GetMaxSize);
  ComMessage_FuncOut_Set(&network->funcOut, &transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                         nullptr);
  ComMessage_FuncIn_Set(&transport.funcIn, network, wComNetwork_GetMaxSize);
  for (Field& f : g_fields) {
    if (wComTransport_CreateDevice(&transport, &f.remote, nullptr, &f.device) != 0 ||
        wComDevice_CreateSession(f.device, kSessionName, &f.function, &f.channel, nullptr, &f.session) != 0)
      return 1;
    ComMessage_FuncOut_Set(&f.session->funcOut, &f, nullptr, Received, nullptr);
  }
  Emit(std::string("{\"event\":\"listening\",\"pty\":") + Quoted(name) + "}");

  std::string pending;
  for (;;) {
    struct pollfd fds[2] = {{0, POLLIN, 0}, {g_master, POLLIN, 0}};
    poll(fds, 2, 10);
    if (fds[0].revents & POLLIN) {
      char buf[512];
      ssize_t n = read(0, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, (size_t)n);
      for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Command(line);
      }
    }
    uint64_t now = SystemMonotonicMS(nullptr);
    DataLink_Work(&link, now);
    wComTransport_Work(&transport, now);
  }
  wComTransport_Dispose(&transport);
  wComNetwork_DisposePtr(&network);
  DataLink_Dispose(&link);
  close(slave);
  close(g_master);
  return 0;
}
