// vexa_board_standin: an I/O board of our own for running the controller on one machine. It opens
// a pty pair, plays the board on the master side and speaks the bus link, network and transport
// layers in the board's role, built from the controller's own layers:
//   - it answers the controller's "Device" Request with a chosen code (default 2, followed by its
//     own settings record) and each "Peripheral" Request with a chosen code (default 2, followed
//     by its own definition of that channel);
//   - it takes value messages as commanded values, echoes those of its outputs, and reports its
//     inputs on command; the channel "INT/RTC" reports UI64 milliseconds from a clock that can be
//     set wrong;
//   - on command it sends a settings record or a definition given in hex, so that any record
//     (type 11, a count of 5000, a 40-character name, a short body) reaches the controller over
//     the real line; it can drop or double its next answer.
// Its channels: 0 "DO1" digital output (channel 1), 1 "AI4" analog input (channel 4),
// 2 "INT/RTC" real-time clock. Its records carry the SaveTime given with --savetime, by default
// an hour after its start, so that a controller's fresh record is older and the board's wins.
//
//   vexa_board_standin [--savetime MS] [--rts]
//
// With --rts the board announces each of its frames with RTS and sends it after the controller's
// DTR, as a board in request-to-send mode does; the controller's link follows into that mode.
//
// Standard output carries one JSON object per line and per event (the layers' own log lines go
// to standard error):
//   {"event":"listening","pty":PATH}
//   {"event":"request","method":"Device"|"Peripheral","index":N,"answered":CODE|null}
//   {"event":"value","index":N,"value":TEXT}            a commanded value from the controller
//   {"event":"answer","method":TEXT,"code":N}           the controller's answer to our request
// Commands, one per line on standard input:
//   input INDEX VALUE      report a channel value, e.g. input 1 FLOAT(21.5)
//   rtc                    report the board clock; skew MS  sets it MS off the wall clock
//   device-code N          peripheral-code N       the codes of the next answers
//   send-device HEX        send-peripheral HEX     a "Device" / "Peripheral" Request
//   drop                   double                  the next answer is lost / sent twice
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
#include "Libs/ComValue.h"
#include "Libs/Hex.h"
#include "Libs/SystemTime.h"
#include "com/wComLink.h"
#include "com/wComNetwork.h"
#include "com/wComTransport.h"

namespace {

FILE* g_events = nullptr;

void Emit(json_t* object) {
  char* text = json_dumps(object, JSON_COMPACT);
  if (text) {
    fprintf(g_events, "%s\n", text);
    fflush(g_events);
    free(text);
  }
  json_decref(object);
}

struct Channel {
  uint8_t type, channel, direction;
  const char* name;
  ComValue commanded;
};

struct Board {
  int master = -1, slave = -1;
  wComLink link{};
  wComNetwork net{};
  wComTransport transport{};
  uint64_t saveTime = 0;
  int64_t skew = 0;
  int deviceCode = 2, peripheralCode = 2;
  bool drop = false, twice = false, rts = false;
  std::vector<Channel> channels;
  std::vector<std::vector<uint8_t>> outbox;  // value messages to send
} g_board;

int PtyRead(void* context, uint8_t* buffer, uint32_t capacity) {
  ssize_t n = read(*(int*)context, buffer, capacity);
  return n > 0 ? (int)n : 0;
}
int PtyWrite(void* context, const uint8_t* bytes, uint32_t count) {
  ssize_t n = write(*(int*)context, bytes, count);
  return n > 0 ? (int)n : 0;
}

void AppendSettings(Buffer* b) {
  uint8_t release[17] = {};
  memcpy(release, "develop", 7);
  Buffer_AddUInt8(b, 4);
  Buffer_AddUInt64(b, g_board.saveTime);
  Buffer_AddUInt16(b, (uint16_t)g_board.channels.size());
  Buffer_AddUInt32(b, 0);
  Buffer_AddBuffer(b, release, sizeof(release));
}

// Per-type block sizes of the definition record; the settings themselves are all zero here.
const uint8_t kBlock[11] = {0, 0, 34, 34, 0, 14, 13, 0, 0, 1, 3};

void AppendDefinition(Buffer* b, const Channel& c) {
  Buffer_AddUInt8(b, 2);
  Buffer_AddUInt64(b, g_board.saveTime);
  Buffer_AddUInt8(b, c.type);
  Buffer_AddUInt8(b, c.channel);
  Buffer_AddUInt8(b, c.direction);
  Buffer_AddUInt8(b, 0);
  Buffer_AddString(b, c.name);
  if (kBlock[c.type]) {
    Buffer_AddUInt8(b, 1);
    for (int i = 1; i < kBlock[c.type]; i++) Buffer_AddUInt8(b, 0);
  }
}

bool IsMethod(const ComMessage* m, const char* text) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, text) == 0;
}

void Answer(ComMessage* request, int code, int index) {
  json_t* event = json_pack("{s:s,s:s}", "event", "request", "method", request->method.payload.STRING);
  if (index >= 0) json_object_set_new(event, "index", json_integer(index));
  if (g_board.drop) {
    g_board.drop = false;
    json_object_set_new(event, "answered", json_null());
    Emit(event);
    return;
  }
  json_object_set_new(event, "answered", json_integer(code));
  Emit(event);
  for (int copy = 0; copy < (g_board.twice ? 2 : 1); copy++) {
    ComMessage* answer = nullptr;
    if (wComTransport_CreateReponseMessage(&g_board.transport, -1, request, &answer) != 0) return;
    answer->proto = ComMessage_ProtoType_WCOM;
    Buffer_AddInt8(&answer->body, (int8_t)code);
    if (code == 2 && index < 0) AppendSettings(&answer->body);
    if (code == 2 && index >= 0 && index < (int)g_board.channels.size())
      AppendDefinition(&answer->body, g_board.channels[index]);
    if (wComTransport_SendMessage(&g_board.transport, answer, 1000, 0) != 0)
      wComTransport_DestroyMessage(&g_board.transport, answer);
  }
  g_board.twice = false;
}

void QueueValue(uint16_t index, const ComValue& value) {
  uint8_t area[300];
  Buffer b;
  Buffer_Set(&b, area, sizeof(area));
  Buffer_AddUInt16(&b, index);
  Buffer_AddComValue(&b, &value);
  g_board.outbox.emplace_back(area, area + b.length);
}

int OnMessage(void*, ComMessage* m, uint64_t) {
  if (m->method.type == ComValue_Type_NONE) {
    uint16_t index = 0;
    ComValue value;
    if (Buffer_ReadUInt16(&m->body, &index) != 0 || Buffer_ReadComValue(&m->body, &value) != 0) return 0;
    Emit(json_pack("{s:s,s:i,s:s}", "event", "value", "index", (int)index, "value", ComValue_ToString(&value)));
    if (index < g_board.channels.size()) {
      Channel& c = g_board.channels[index];
      bool changed = ComValue_Compare(&c.commanded, &value) != 0 || c.commanded.type != value.type;
      c.commanded = value;
      if (c.direction == 2 && changed) QueueValue(index, value);  // outputs echo what they took
    }
    return 1;
  }
  if (m->type == ComMessage_Type_Request && IsMethod(m, "Device")) {
    Answer(m, g_board.deviceCode, -1);
    return 1;
  }
  if (m->type == ComMessage_Type_Request && IsMethod(m, "Peripheral")) {
    uint16_t index = 0;
    Buffer_ReadUInt16(&m->body, &index);
    Answer(m, g_board.peripheralCode, index);
    return 1;
  }
  return 0;
}

int NextValue(void*, ComMessage* m, uint64_t) {
  if (g_board.outbox.empty()) return 0;
  m->type = ComMessage_Type_NONE;
  Buffer_AddBuffer(&m->body, g_board.outbox.front().data(), (uint32_t)g_board.outbox.front().size());
  g_board.outbox.erase(g_board.outbox.begin());
  return 1;
}

int OnAnswer(void*, ComMessage_Event event, ComMessage* request, ComMessage* answer, uint64_t) {
  if (event != ComMessage_Event_RESPONSE || !answer) return 0;
  int8_t code = 0;
  Buffer_ReadInt8(&answer->body, &code);
  Emit(json_pack("{s:s,s:s,s:i}", "event", "answer", "method", request->method.payload.STRING, "code", (int)code));
  return 1;
}

void SendRequest(const char* method, const std::string& hex) {
  std::vector<uint8_t> body(hex.size() / 2 + 1);
  int n = hex_parse(hex.c_str(), (uint32_t)hex.size(), body.data(), (uint32_t)body.size());
  if (n < 0) {
    Emit(json_pack("{s:s,s:s}", "event", "error", "message", "bad hex"));
    return;
  }
  ComMessage* m = nullptr;
  if (wComTransport_CreateMessage(&g_board.transport, ComMessage_Type_Request, -1, &m) != 0) return;
  m->proto = ComMessage_ProtoType_WCOM;
  ComMessage_SetMethodString(m, method);
  Buffer_AddBuffer(&m->body, body.data(), (uint32_t)n);
  ComMessage_SetCallback(m, OnAnswer, nullptr);
  if (wComTransport_SendMessage(&g_board.transport, m, 5000, 0) != 0) wComTransport_DestroyMessage(&g_board.transport, m);
}

bool Command(const std::string& line) {
  char word[64] = {}, arg[4096] = {};
  int index = 0;
  if (sscanf(line.c_str(), "%63s", word) != 1) return true;
  std::string w = word;
  if (w == "quit") return false;
  if (w == "input" && sscanf(line.c_str(), "%*s %d %4095s", &index, arg) == 2) {
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(arg, &v) > 0) QueueValue((uint16_t)index, v);
  } else if (w == "rtc") {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UI64;
    v.payload.UI64 = (uint64_t)((int64_t)SystemTimeMS(nullptr) + g_board.skew);
    ComValue_GetSize(&v);
    QueueValue(2, v);
  } else if (w == "skew" && sscanf(line.c_str(), "%*s %4095s", arg) == 1) {
    g_board.skew = strtoll(arg, nullptr, 10);
  } else if (w == "device-code" && sscanf(line.c_str(), "%*s %d", &index) == 1) {
    g_board.deviceCode = index;
  } else if (w == "peripheral-code" && sscanf(line.c_str(), "%*s %d", &index) == 1) {
    g_board.peripheralCode = index;
  } else if (w == "send-device" && sscanf(line.c_str(), "%*s %4095s", arg) == 1) {
    SendRequest("Device", arg);
  } else if (w == "send-peripheral" && sscanf(line.c_str(), "%*s %4095s", arg) == 1) {
    SendRequest("Peripheral", arg);
  } else if (w == "drop") {
    g_board.drop = true;
  } else if (w == "double") {
    g_board.twice = true;
  } else {
    Emit(json_pack("{s:s,s:s}", "event", "error", "message", "unknown command"));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  g_board.saveTime = SystemTimeMS(nullptr) + 3600000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--savetime" && i + 1 < argc) {
      g_board.saveTime = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rts") {
      g_board.rts = true;
    } else {
      fprintf(stderr, "usage: %s [--savetime MS] [--rts]\n", argv[0]);
      return 2;
    }
  }
  int eventsFd = dup(STDOUT_FILENO);
  g_events = fdopen(eventsFd, "w");
  if (!g_events || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;

  char name[128];
  struct termios raw;
  memset(&raw, 0, sizeof(raw));
  cfmakeraw(&raw);
  cfsetspeed(&raw, B115200);
  if (openpty(&g_board.master, &g_board.slave, name, &raw, nullptr) != 0) return 1;
  fcntl(g_board.master, F_SETFD, FD_CLOEXEC);
  fcntl(g_board.slave, F_SETFD, FD_CLOEXEC);
  fcntl(g_board.master, F_SETFL, O_NONBLOCK);
  fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);

  ComValue none;
  ComValue_Clear(&none);
  g_board.channels = {{3, 1, 2, "DO1", none}, {5, 4, 1, "AI4", none}, {10, 0, 1, "INT/RTC", none}};
  wComLink_Initialize(&g_board.link, &g_board.master, nullptr, PtyRead, PtyWrite, nullptr);
  g_board.link.rtsMode = g_board.rts ? 1 : 0;
  wComNetwork_Initialize(&g_board.net, 0);
  wComTransport_Initialize(&g_board.transport);
  ComMessage_FuncOut_Set(&g_board.link.funcOut, &g_board.net, wComNetwork_NextMessage, wComNetwork_MessageReceived,
                         nullptr);
  ComMessage_FuncIn_Set(&g_board.net.funcIn, &g_board.link, wComLink_GetMaxSize);
  ComMessage_FuncOut_Set(&g_board.net.funcOut, &g_board.transport, wComTransport_NextMessage,
                         wComTransport_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&g_board.transport.funcIn, &g_board.net, wComNetwork_GetMaxSize);
  ComMessage_FuncOut_Set(&g_board.transport.funcOut, nullptr, NextValue, OnMessage, nullptr);
  Emit(json_pack("{s:s,s:s}", "event", "listening", "pty", name));

  std::string partial;
  bool running = true;
  while (running) {
    struct pollfd fds[2] = {{g_board.master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(fds, 2, 5);
    uint64_t now = SystemMonotonicMS(nullptr);
    wComLink_Work(&g_board.link, now);
    wComTransport_Work(&g_board.transport, now);
    char chunk[4096];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n == 0) running = false;
    if (n > 0) partial.append(chunk, (size_t)n);
    size_t nl;
    while (running && (nl = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      running = Command(line);
    }
  }
  wComTransport_Dispose(&g_board.transport);
  close(g_board.master);
  close(g_board.slave);
  return 0;
}
