// vexa_modbus_standin: a Modbus daemon of our own on libmodbus, for running the controller's
// Modbus devices on one machine, and the far end (a libmodbus slave or master) that tests and
// users put on the other side of the line.
//
// Daemon mode, started by the controller with the daemon's argument list:
//   vexa_modbus_standin --master PORT BAUD PARITY DATABITS STOPBITS SOCKET
//   vexa_modbus_standin --master --tcp HOST TCPPORT SOCKET
//   vexa_modbus_standin --slave PORT BAUD PARITY DATABITS STOPBITS COILS IBITS REGS IREGS SOCKET
//   vexa_modbus_standin --slave --tcp BIND TCPPORT COILS IBITS REGS IREGS SOCKET
// It listens on the Unix socket SOCKET, accepts the controller and speaks the daemon frames:
// a master polls its subscriptions and performs writes (Value, Error with the errno, 110 for a
// slave that does not answer, Written for each write the slave confirmed, Status on a change of
// a slave's reachability); before each request it drops whatever the line holds, and after a
// failed request on a serial line it waits until the line has been quiet for 2 s, so that an
// answer that comes late is never taken for the answer to a later request (libmodbus checks every answer's
// slave id, function code and count against its request); a slave serves the
// four maps to external masters (RTU unit id 1; TCP any unit id), stores Set register frames and
// reports each external master's write and the presence of an external master (slave id 0). In
// frames to and from a slave the function code is the map's read code: 1 coils, 2 discrete
// inputs, 3 holding registers, 4 input registers. A coil write of any non-zero value means on.
//
// At start it prints one JSON line with its open descriptors, its SIGTERM disposition, whether
// SIGTERM is blocked and its parent-death signal:
//   {"event":"started","pid":N,"fds":[0,1,2],"sigterm":"default","sigterm_blocked":false,
//    "pdeathsig":15,"args":[...]}
// also appended to the file named by VEXA_MODBUS_STANDIN_REPORT, since its standard output is
// the controller's. VEXA_MODBUS_STANDIN_FAULT selects a fault (the argument list is fixed, the
// environment is inherited): "exit" ends at start with status 3; "no-accept" listens but never
// accepts (and keeps the listen queue full, so a connect would block); "close" closes every
// accepted connection at once; "oversized" sends a frame announcing 4094 payload bytes after
// accepting; "foreign-user" serves the socket as the user nobody (when started as root).
//
// Peer modes, the far end of a line; standard output carries one JSON line per event, commands
// come one per line on standard input:
//   vexa_modbus_standin --peer-slave (--rtu PATH BAUD | --tcp HOST PORT) [--unit N]...
//                       [--map COILS IBITS REGS IREGS]
//     answers only the listed unit ids (default 1; RTU answers the first); TCP port 0 picks one.
//     {"event":"listening","port":N} or {"event":"listening","path":PATH}
//     {"event":"write","fc":F,"address":A,"count":C,"values":[...]}  a master wrote
//     commands: set TABLE ADDRESS VALUE, get TABLE ADDRESS ({"event":"value",...}), quit, and
//     the faults of a slave, each answered {"event":"fault","fault":NAME} when set and
//     {"event":"faulted","fault":NAME} when it took effect:
//       silent on|off         answer nothing (an unreachable slave) / answer again
//       delay MS              answer the next request MS late
//       garble slave|function|count   answer the next register read (RTU) with that field wrong
//       stale VALUE           after the next answer (RTU), send an unasked read answer of VALUE
//     ("faulted" also names the request's "fc" and "address")
//   vexa_modbus_standin --peer-master (--rtu PATH BAUD | --tcp HOST PORT) [--unit N]
//     {"event":"ready"} once connected
//     commands: write TABLE ADDRESS VALUE... ({"event":"written",...}), read TABLE ADDRESS COUNT
//     ({"event":"read","values":[...]}), close, connect, quit; a failure prints
//     {"event":"error","errno":E,"message":TEXT}
//   TABLE is coil, input_bit, hr (holding register) or ir (input register).
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "devices/ModbusProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

template <typename T>
std::string JsonList(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); i++) out += (i ? "," : "") + std::to_string(values[i]);
  return out + "]";
}

void Emit(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

bool ParseInt(const char* text, long min, long max, int* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = (int)v;
  return true;
}

// ---- Start report --------------------------------------------------------------------------

std::string StartReport(int argc, char** argv) {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
      int fd = 0;
      if (ParseInt(e->d_name, 0, 1 << 30, &fd) && fd != own) fds.push_back(fd);
    }
    closedir(dir);
  }
  struct sigaction term;
  sigaction(SIGTERM, nullptr, &term);
  const char* disposition =
      term.sa_handler == SIG_DFL ? "default" : term.sa_handler == SIG_IGN ? "ignore" : "handler";
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  int deathSignal = 0;
  prctl(PR_GET_PDEATHSIG, &deathSignal);
  std::string args = "[";
  for (int i = 1; i < argc; i++) args += (i > 1 ? "," : "") + JsonText(argv[i]);
  args += "]";
  std::string fdList = "[";
  for (size_t i = 0; i < fds.size(); i++) fdList += (i ? "," : "") + std::to_string(fds[i]);
  fdList += "]";
  return "{\"event\":\"started\",\"pid\":" + std::to_string(getpid()) + ",\"fds\":" + fdList +
         ",\"sigterm\":\"" + disposition + "\",\"sigterm_blocked\":" +
         (sigismember(&mask, SIGTERM) == 1 ? "true" : "false") + ",\"pdeathsig\":" + std::to_string(deathSignal) +
         ",\"args\":" + args + "}";
}

void Report(const std::string& line) {
  Emit(line);
  const char* file = getenv("VEXA_MODBUS_STANDIN_REPORT");
  if (!file || !*file) return;
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

// ---- Tables --------------------------------------------------------------------------------

// The map's read code of a table name, 0 for none.
int TableCode(const std::string& name) {
  if (name == "coil") return 1;
  if (name == "input_bit") return 2;
  if (name == "hr") return 3;
  if (name == "ir") return 4;
  return 0;
}

// One table of a map by its read code: its size and its bits or registers.
struct Table {
  int size = 0;
  uint8_t* bits = nullptr;
  uint16_t* registers = nullptr;
};

Table TableOf(const modbus_mapping_t* m, int code) {
  switch (code) {
    case 1: return {m->nb_bits, m->tab_bits, nullptr};
    case 2: return {m->nb_input_bits, m->tab_input_bits, nullptr};
    case 3: return {m->nb_registers, nullptr, m->tab_registers};
    case 4: return {m->nb_input_registers, nullptr, m->tab_input_registers};
  }
  return {};
}

// One value of a map table, or false when the address is outside it.
bool MapGet(const modbus_mapping_t* m, int code, int address, uint16_t* out) {
  Table t = TableOf(m, code);
  if (address < 0 || address >= t.size) return false;
  *out = t.bits ? t.bits[address] : t.registers[address];
  return true;
}

// A bit is set by any non-zero value.
bool MapSet(modbus_mapping_t* m, int code, int address, uint16_t value) {
  Table t = TableOf(m, code);
  if (address < 0 || address >= t.size) return false;
  if (t.bits) t.bits[address] = value != 0;
  else t.registers[address] = value;
  return true;
}

// What a request of an external master wrote: the map's read code, address and count; false
// for a request that writes nothing.
struct WriteRequest {
  int code, address, count;
};

bool ParseWriteRequest(modbus_t* ctx, const uint8_t* query, int length, WriteRequest* out) {
  int h = modbus_get_header_length(ctx);
  if (length < h + 5) return false;
  int fc = query[h];
  int address = (query[h + 1] << 8) | query[h + 2];
  int count = (query[h + 3] << 8) | query[h + 4];
  switch (fc) {
    case MODBUS_FC_WRITE_SINGLE_COIL: *out = {1, address, 1}; return true;
    case MODBUS_FC_WRITE_SINGLE_REGISTER: *out = {3, address, 1}; return true;
    case MODBUS_FC_WRITE_MULTIPLE_COILS: *out = {1, address, count}; return true;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: *out = {3, address, count}; return true;
  }
  return false;
}

// One request of a master on fd: its length; 0 for a request to another unit id; -1 when the
// connection failed (a TCP connection is then closed and dropped from clients).
int ReceiveRequest(modbus_t* ctx, bool tcp, int fd, std::vector<int>* clients, uint8_t* query) {
  if (tcp) modbus_set_socket(ctx, fd);
  int rc = modbus_receive(ctx, query);
  if (rc < 0 && tcp) {
    close(fd);
    std::erase(*clients, fd);
  } else if (rc < 0) {
    modbus_flush(ctx);
  }
  return rc;
}

// Options of the peer modes: --rtu PATH BAUD | --tcp HOST PORT, --unit N, --map A B C D.
struct Line {
  bool tcp = false;
  std::string path, host;
  int baud = 9600, port = 502;
  std::vector<int> units;
  int sizes[4] = {100, 100, 100, 100};
};

bool ParseLine(int argc, char** argv, Line* line) {
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rtu" && i + 2 < argc) {
      line->path = argv[++i];
      if (!ParseInt(argv[++i], 1, 4000000, &line->baud)) return false;
    } else if (a == "--tcp" && i + 2 < argc) {
      line->tcp = true;
      line->host = argv[++i];
      if (!ParseInt(argv[++i], 0, 65535, &line->port)) return false;
    } else if (a == "--unit" && i + 1 < argc) {
      int unit = 0;
      if (!ParseInt(argv[++i], 0, 255, &unit)) return false;
      line->units.push_back(unit);
    } else if (a == "--map" && i + 4 < argc) {
      for (int& size : line->sizes)
        if (!ParseInt(argv[++i], 0, 65536, &size)) return false;
    } else {
      return false;
    }
  }
  if (line->units.empty()) line->units.push_back(1);
  return line->tcp || !line->path.empty();
}

modbus_t* NewContext(bool tcp, const std::string& where, int number, char parity, int dataBits, int stopBits) {
  if (tcp) return modbus_new_tcp_pi(where.c_str(), std::to_string(number).c_str());
  return modbus_new_rtu(where.c_str(), number, parity, dataBits, stopBits);
}

constexpr int64_t kResponseTimeoutMs = 300;
// After a request failed on a serial line, the line must have been quiet this long before the
// next request goes out: an RTU answer carries no address, so a late answer to one register's
// poll would read as the answer to the next poll of another register with the same function
// and count. Slaves seen answering 600 to 800 ms and about 1.2 s after their request are
// covered with room to spare. A line that never goes quiet is given up on after kDrainMaxMs.
constexpr int64_t kDrainQuietMs = 2000;
constexpr int64_t kDrainMaxMs = 10000;

void Timeouts(modbus_t* ctx) {
  modbus_set_response_timeout(ctx, 0, kResponseTimeoutMs * 1000);
  modbus_set_byte_timeout(ctx, 0, 100000);
}

// Turns off the echo of a terminal on standard input, so commands typed there are not output.
void QuietInput() {
  struct termios t;
  if (isatty(0) && tcgetattr(0, &t) == 0) {
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    tcsetattr(0, TCSANOW, &t);
  }
}

bool ReadCommand(std::string* line) {
  char buf[1024];
  if (!fgets(buf, sizeof(buf), stdin)) return false;
  *line = buf;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') j++;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

void EmitError(int err) {
  Emit("{\"event\":\"error\",\"errno\":" + std::to_string(err) + ",\"message\":" + JsonText(modbus_strerror(err)) +
       "}");
}

// The line of a peer mode from its options; rc 2 for a bad argument list, 1 when the line
// cannot be set up.
modbus_t* PeerContext(int argc, char** argv, const char* usage, Line* line, int* rc) {
  if (!ParseLine(argc, argv, line)) {
    fprintf(stderr, "usage: %s (--rtu PATH BAUD | --tcp HOST PORT) %s\n", argv[1], usage);
    *rc = 2;
    return nullptr;
  }
  QuietInput();
  modbus_t* ctx = NewContext(line->tcp, line->tcp ? line->host : line->path, line->tcp ? line->port : line->baud, 'N',
                             8, 1);
  *rc = ctx ? 0 : 1;
  return ctx;
}

// ---- Peer slave ----------------------------------------------------------------------------

// The faults a peer slave plays, set by its commands.
struct Faults {
  bool silent = false;
  int delayMs = 0;     // the next answer, 0 none
  std::string garble;  // "slave", "function" or "count" for the next register read
  int stale = -1;      // the value of an unasked answer after the next one, -1 none
};

bool SetFault(const std::vector<std::string>& w, Faults* f) {
  int v = 0;
  if (w.size() != 2) return false;
  if (w[0] == "silent" && (w[1] == "on" || w[1] == "off"))
    f->silent = w[1] == "on";
  else if (w[0] == "delay" && ParseInt(w[1].c_str(), 1, 60000, &v))
    f->delayMs = v;
  else if (w[0] == "garble" && (w[1] == "slave" || w[1] == "function" || w[1] == "count"))
    f->garble = w[1];
  else if (w[0] == "stale" && ParseInt(w[1].c_str(), 0, 65535, &v))
    f->stale = v;
  else
    return false;
  Emit("{\"event\":\"fault\",\"fault\":\"" + w[0] + "\"}");
  return true;
}

// A register read answered with one field wrong (RTU; libmodbus adds the CRC): the unit id, the
// function code or the number of registers. False for a request that reads no registers.
bool SendGarbled(modbus_t* ctx, const modbus_mapping_t* map, const uint8_t* query, const std::string& field) {
  int fc = query[1];
  int address = (query[2] << 8) | query[3], count = (query[4] << 8) | query[5];
  if ((fc != 3 && fc != 4) || count < 1 || count > 100) return false;
  int n = field == "count" ? count + 1 : count;
  std::vector<uint8_t> raw = {(uint8_t)(field == "slave" ? query[0] + 1 : query[0]),
                              (uint8_t)(field == "function" ? 7 - fc : fc), (uint8_t)(2 * n)};
  for (int i = 0; i < n; i++) {
    uint16_t v = 0;
    MapGet(map, fc, address + i, &v);
    raw.push_back((uint8_t)(v >> 8));
    raw.push_back((uint8_t)(v & 0xff));
  }
  return modbus_send_raw_request(ctx, raw.data(), (int)raw.size()) > 0;
}

// The fault took effect on a request with this function code and address.
void Faulted(const char* fault, const uint8_t* pdu) {
  Emit(std::string("{\"event\":\"faulted\",\"fault\":\"") + fault + "\",\"fc\":" + std::to_string(pdu[0]) +
       ",\"address\":" + std::to_string((pdu[1] << 8) | pdu[2]) + "}");
}

int PeerSlave(int argc, char** argv) {
  Line line;
  int rc = 0;
  modbus_t* ctx = PeerContext(argc, argv, "[--unit N]... [--map A B C D]", &line, &rc);
  if (rc != 0) return rc;
  modbus_mapping_t* map = modbus_mapping_new(line.sizes[0], line.sizes[1], line.sizes[2], line.sizes[3]);
  if (!ctx || !map) return 1;
  int server = -1;
  std::vector<int> clients;
  if (line.tcp) {
    server = modbus_tcp_pi_listen(ctx, 4);
    if (server < 0) {
      EmitError(errno);
      return 1;
    }
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    getsockname(server, (struct sockaddr*)&addr, &len);
    int port = addr.ss_family == AF_INET ? ntohs(((struct sockaddr_in*)&addr)->sin_port)
                                         : ntohs(((struct sockaddr_in6*)&addr)->sin6_port);
    Emit("{\"event\":\"listening\",\"port\":" + std::to_string(port) + "}");
  } else {
    modbus_set_slave(ctx, line.units[0]);
    if (modbus_connect(ctx) != 0) {
      EmitError(errno);
      return 1;
    }
    clients.push_back(modbus_get_socket(ctx));
    Emit("{\"event\":\"listening\",\"path\":" + JsonText(line.path) + "}");
  }
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  Faults faults;
  for (;;) {
    std::vector<struct pollfd> fds = {{0, POLLIN, 0}};
    if (server >= 0) fds.push_back({server, POLLIN, 0});
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
    if (fds[0].revents) {
      std::string cmd;
      if (!ReadCommand(&cmd)) break;
      std::vector<std::string> w = Words(cmd);
      if (w.empty()) continue;
      if (w[0] == "quit") break;
      int code = w.size() >= 3 ? TableCode(w[1]) : 0;
      int address = 0, value = 0;
      uint16_t got = 0;
      if (w[0] == "set" && w.size() == 4 && code && ParseInt(w[2].c_str(), 0, 65535, &address) &&
          ParseInt(w[3].c_str(), -32768, 65535, &value) && MapSet(map, code, address, (uint16_t)value)) {
        Emit("{\"event\":\"set\",\"table\":\"" + w[1] + "\",\"address\":" + std::to_string(address) + "}");
      } else if (w[0] == "get" && w.size() == 3 && code && ParseInt(w[2].c_str(), 0, 65535, &address) &&
                 MapGet(map, code, address, &got)) {
        Emit("{\"event\":\"value\",\"table\":\"" + w[1] + "\",\"address\":" + std::to_string(address) +
             ",\"value\":" + std::to_string(got) + "}");
      } else if (SetFault(w, &faults)) {
      } else {
        Emit("{\"event\":\"error\",\"message\":" + JsonText("bad command: " + cmd) + "}");
      }
    }
    size_t at = 1;
    if (server >= 0) {
      if (fds[at].revents) {
        int s = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) clients.push_back(s);
      }
      at++;
    }
    for (size_t i = at; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      int rc = ReceiveRequest(ctx, line.tcp, fds[i].fd, &clients, query);
      if (rc <= 0) continue;
      int h = modbus_get_header_length(ctx);
      // A TCP slave answers every unit id unless told otherwise: stay silent for the others.
      if (line.tcp) {
        bool ours = false;
        for (int u : line.units) ours = ours || u == query[h - 1];
        if (!ours) continue;
      }
      if (faults.silent) {
        Faulted("silent", query + h);
        continue;
      }
      if (faults.delayMs > 0) {
        usleep((useconds_t)faults.delayMs * 1000);
        faults.delayMs = 0;
        Faulted("delay", query + h);
      }
      if (!faults.garble.empty() && !line.tcp && SendGarbled(ctx, map, query, faults.garble)) {
        faults.garble.clear();
        Faulted("garble", query + h);
        continue;
      }
      if (modbus_reply(ctx, query, rc, map) < 0) continue;
      if (faults.stale >= 0 && !line.tcp) {
        const uint8_t raw[] = {query[0], 3, 2, (uint8_t)(faults.stale >> 8), (uint8_t)(faults.stale & 0xff)};
        modbus_send_raw_request(ctx, raw, sizeof(raw));
        faults.stale = -1;
        Faulted("stale", query + h);
      }
      WriteRequest wr;
      if (ParseWriteRequest(ctx, query, rc, &wr)) {
        std::vector<unsigned> values;
        for (int k = 0; k < wr.count; k++) {
          uint16_t v = 0;
          if (MapGet(map, wr.code, wr.address + k, &v)) values.push_back(v);
        }
        Emit("{\"event\":\"write\",\"fc\":" + std::to_string(query[h]) + ",\"address\":" + std::to_string(wr.address) +
             ",\"count\":" + std::to_string(wr.count) + ",\"values\":" + JsonList(values) + "}");
      }
    }
  }
  for (int c : clients)
    if (line.tcp) close(c);
  if (server >= 0) close(server);
  modbus_close(ctx);
  modbus_free(ctx);
  modbus_mapping_free(map);
  return 0;
}

// ---- Peer master ---------------------------------------------------------------------------

int PeerMaster(int argc, char** argv) {
  Line line;
  int rc = 0;
  modbus_t* ctx = PeerContext(argc, argv, "[--unit N]", &line, &rc);
  if (rc != 0) return rc;
  // The peer stands for an outside master, which has nothing to prove about time: a slow
  // daemon on a loaded machine (a sanitizer build, say) must not make its reads fail.
  modbus_set_response_timeout(ctx, 2, 0);
  modbus_set_byte_timeout(ctx, 0, 500000);
  modbus_set_slave(ctx, line.units[0]);
  auto connect = [&]() {
    // The slave daemon may still be starting: try for a few seconds.
    for (int i = 0; i < 100; i++) {
      if (modbus_connect(ctx) == 0) {
        Emit("{\"event\":\"ready\"}");
        return;
      }
      usleep(100000);
    }
    EmitError(errno);
  };
  connect();
  std::string cmd;
  while (ReadCommand(&cmd)) {
    std::vector<std::string> w = Words(cmd);
    if (w.empty()) continue;
    if (w[0] == "quit") break;
    if (w[0] == "close") {
      modbus_close(ctx);
      Emit("{\"event\":\"closed\"}");
      continue;
    }
    if (w[0] == "connect") {
      connect();
      continue;
    }
    int code = w.size() >= 4 ? TableCode(w[1]) : 0;
    int address = 0;
    if (!code || !ParseInt(w[2].c_str(), 0, 65535, &address)) {
      Emit("{\"event\":\"error\",\"message\":" + JsonText("bad command: " + cmd) + "}");
      continue;
    }
    if (w[0] == "write") {
      std::vector<uint16_t> values;
      for (size_t i = 3; i < w.size(); i++) {
        int v = 0;
        if (ParseInt(w[i].c_str(), -32768, 65535, &v)) values.push_back((uint16_t)v);
      }
      int rc = -1;
      errno = EINVAL;
      if (code == 1) {
        std::vector<uint8_t> bits(values.begin(), values.end());
        for (auto& b : bits) b = b != 0;
        rc = bits.size() == 1 ? modbus_write_bit(ctx, address, bits[0])
                              : modbus_write_bits(ctx, address, (int)bits.size(), bits.data());
      } else if (code == 3) {
        rc = values.size() == 1 ? modbus_write_register(ctx, address, values[0])
                                : modbus_write_registers(ctx, address, (int)values.size(), values.data());
      }
      if (rc < 0) EmitError(errno);
      else Emit("{\"event\":\"written\",\"table\":\"" + w[1] + "\",\"address\":" + std::to_string(address) + "}");
    } else if (w[0] == "read") {
      int count = 0;
      if (!ParseInt(w[3].c_str(), 1, 125, &count)) continue;
      std::vector<unsigned> values;
      int rc = -1;
      if (code <= 2) {
        std::vector<uint8_t> bits((size_t)count);
        rc = code == 1 ? modbus_read_bits(ctx, address, count, bits.data())
                       : modbus_read_input_bits(ctx, address, count, bits.data());
        values.assign(bits.begin(), bits.end());
      } else {
        std::vector<uint16_t> regs((size_t)count);
        rc = code == 3 ? modbus_read_registers(ctx, address, count, regs.data())
                       : modbus_read_input_registers(ctx, address, count, regs.data());
        values.assign(regs.begin(), regs.end());
      }
      if (rc < 0) EmitError(errno);
      else
        Emit("{\"event\":\"read\",\"table\":\"" + w[1] + "\",\"address\":" + std::to_string(address) +
             ",\"values\":" + JsonList(values) + "}");
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

// ---- Daemon --------------------------------------------------------------------------------

struct DaemonArgs {
  bool slave = false, tcp = false;
  std::string port, host;
  int baud = 0, dataBits = 8, stopBits = 1, tcpPort = 0;
  char parity = 'N';
  int sizes[4] = {0, 0, 0, 0};
  std::string socketPath;
};

bool ParseDaemonArgs(int argc, char** argv, DaemonArgs* a) {
  std::vector<std::string> v(argv + 1, argv + argc);
  if (v.empty() || (v[0] != "--master" && v[0] != "--slave")) return false;
  a->slave = v[0] == "--slave";
  a->tcp = v.size() > 1 && v[1] == "--tcp";
  size_t want = a->tcp ? (a->slave ? 9 : 5) : (a->slave ? 11 : 7);
  if (v.size() != want) return false;
  size_t i = 1;
  if (a->tcp) {
    i = 2;
    a->host = v[i++];
    if (!ParseInt(v[i++].c_str(), 0, 65535, &a->tcpPort)) return false;
  } else {
    a->port = v[i++];
    if (!ParseInt(v[i++].c_str(), 1, 4000000, &a->baud)) return false;
    if (v[i].size() != 1) return false;
    a->parity = (char)toupper((unsigned char)v[i++][0]);
    if (!ParseInt(v[i++].c_str(), 5, 8, &a->dataBits) || !ParseInt(v[i++].c_str(), 1, 2, &a->stopBits)) return false;
  }
  if (a->slave)
    for (int& size : a->sizes)
      if (!ParseInt(v[i++].c_str(), 0, 65536, &size)) return false;
  a->socketPath = v[i];
  return !a->socketPath.empty() && a->socketPath.size() < sizeof(((struct sockaddr_un*)nullptr)->sun_path);
}

class Daemon {
 public:
  Daemon(const DaemonArgs& args, const std::string& fault) : a_(args), fault_(fault) {}
  int Run();

 private:
  struct Subscription {
    uint8_t slave, fc;
    uint16_t address, count;
    uint32_t interval;
    int64_t due;
  };

  bool Listen();
  void Accept();
  void ReadController();
  void SendFrame(uint8_t type, const std::vector<uint8_t>& payload);
  void HandleFrame(uint8_t type, const uint8_t* p, size_t n);
  void Poll(Subscription& s);
  void Write(const uint8_t* p, size_t n);
  void ReachedSlave(uint8_t slave, bool online);
  bool ConnectBus();
  void BeforeRequest();
  void LinkFailed(int err);
  void DrainLine();
  void ServeRequest(int fd);
  void Presence(bool present);
  int64_t NextDue() const;

  DaemonArgs a_;
  std::string fault_;
  int listen_ = -1, conn_ = -1;
  std::vector<uint8_t> in_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  bool busUp_ = false;
  std::vector<Subscription> subs_;
  std::map<uint8_t, bool> online_;
  int server_ = -1;
  std::vector<int> clients_;
  bool present_ = false;
  int64_t lastRequest_ = 0;
};

bool Daemon::Listen() {
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return false;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, a_.socketPath.data(), a_.socketPath.size());
  unlink(a_.socketPath.c_str());
  if (bind(listen_, (struct sockaddr*)&addr, sizeof(addr)) != 0) return false;
  if (fault_ == "no-accept") {
    // A listen queue of one that is already taken: the controller's connect would have to wait.
    if (listen(listen_, 0) != 0) return false;
    int self = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(self, (struct sockaddr*)&addr, sizeof(addr)) != 0) return false;
    for (;;) pause();
  }
  return listen(listen_, 1) == 0;
}

void Daemon::SendFrame(uint8_t type, const std::vector<uint8_t>& payload) {
  if (conn_ < 0) return;
  std::vector<uint8_t> frame(MODBUS_FRAME_HEADER);
  ModbusProtocol_Header(frame.data(), type, (uint16_t)payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = send(conn_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      close(conn_);
      conn_ = -1;
      return;
    }
    sent += (size_t)n;
  }
}

void Daemon::Accept() {
  int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (fault_ == "close") {
    close(fd);
    return;
  }
  if (conn_ >= 0) close(conn_);
  conn_ = fd;
  in_.clear();
  if (fault_ == "oversized") SendFrame(MODBUS_MSG_VALUE, std::vector<uint8_t>(4094, 0));
  if (a_.slave && present_) SendFrame(MODBUS_MSG_STATUS, {0, 1});
}

void Daemon::ReadController() {
  uint8_t buf[4096];
  ssize_t n = recv(conn_, buf, sizeof(buf), MSG_DONTWAIT);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close(conn_);
    conn_ = -1;
    return;
  }
  in_.insert(in_.end(), buf, buf + n);
  for (;;) {
    size_t size = ModbusProtocol_FrameSize(in_.data(), in_.size());
    if (size == 0 || size > in_.size()) break;
    HandleFrame(in_[0], in_.data() + MODBUS_FRAME_HEADER, size - MODBUS_FRAME_HEADER);
    in_.erase(in_.begin(), in_.begin() + (long)size);
  }
}

void Daemon::ReachedSlave(uint8_t slave, bool online) {
  auto it = online_.find(slave);
  if (it != online_.end() && it->second == online) return;
  online_[slave] = online;
  SendFrame(MODBUS_MSG_STATUS, {slave, (uint8_t)(online ? 1 : 0)});
}

bool Daemon::ConnectBus() {
  if (busUp_) return true;
  busUp_ = modbus_connect(ctx_) == 0;
  return busUp_;
}

// Whatever the line holds now answers no request of ours: an answer that came after its
// request had timed out, or a part of a garbled one. Left there, it would be read as the answer
// to the request about to go out, and every answer after it as that of the one before.
void Daemon::BeforeRequest() { modbus_flush(ctx_); }

// A slave that answered late may still be sending, or not have started: what comes until the
// line has been quiet for kDrainQuietMs (at most kDrainMaxMs in all) is dropped. The failed
// request has already been reported as its poll's (or write's) error.
void Daemon::DrainLine() {
  int fd = modbus_get_socket(ctx_);
  int64_t end = NowMs() + kDrainMaxMs;
  for (int64_t left = kDrainMaxMs; fd >= 0 && left > 0; left = end - NowMs()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)(left < kDrainQuietMs ? left : kDrainQuietMs)) <= 0) break;
    uint8_t buf[256];
    if (read(fd, buf, sizeof(buf)) <= 0) break;
  }
  modbus_flush(ctx_);
}

// After a failure of the connection itself (not a Modbus exception or a bad answer) a TCP line
// connects anew for the next request. A serial line has no transaction ids, so after any failed
// request it waits until the slave has stopped sending.
void Daemon::LinkFailed(int err) {
  if (!a_.tcp) {
    DrainLine();
  } else if (err < MODBUS_ENOBASE) {
    modbus_close(ctx_);
    busUp_ = false;
  } else {
    modbus_flush(ctx_);
  }
}

void Daemon::Poll(Subscription& s) {
  s.due = NowMs() + (s.interval < 20 ? 20 : s.interval);
  std::vector<uint8_t> p(6);
  p[0] = s.slave;
  p[1] = s.fc;
  ModbusProtocol_PutU16(&p[2], s.address);
  int rc = -1;
  errno = EINVAL;
  std::vector<uint16_t> values(s.count);
  if (ConnectBus()) {
    modbus_set_slave(ctx_, s.slave);
    BeforeRequest();
    if (s.fc == 1 || s.fc == 2) {
      std::vector<uint8_t> bits(s.count);
      rc = s.fc == 1 ? modbus_read_bits(ctx_, s.address, s.count, bits.data())
                     : modbus_read_input_bits(ctx_, s.address, s.count, bits.data());
      values.assign(bits.begin(), bits.end());
    } else if (s.fc == 3) {
      rc = modbus_read_registers(ctx_, s.address, s.count, values.data());
    } else if (s.fc == 4) {
      rc = modbus_read_input_registers(ctx_, s.address, s.count, values.data());
    }
  }
  if (rc < 0) {
    int err = errno;
    // Reported before the line is drained, which may take seconds.
    p.resize(8);
    ModbusProtocol_PutI32(&p[4], err);
    SendFrame(MODBUS_MSG_ERROR, p);
    if (err < MODBUS_ENOBASE) ReachedSlave(s.slave, false);
    LinkFailed(err);
    return;
  }
  ModbusProtocol_PutU16(&p[4], s.count);
  for (uint16_t v : values) {
    p.push_back(0);
    p.push_back(0);
    ModbusProtocol_PutU16(&p[p.size() - 2], v);
  }
  SendFrame(MODBUS_MSG_VALUE, p);
  ReachedSlave(s.slave, true);
}

void Daemon::Write(const uint8_t* p, size_t n) {
  uint8_t slave = p[0], fc = p[1];
  uint16_t address = ModbusProtocol_GetU16(p + 2), count = ModbusProtocol_GetU16(p + 4);
  if (count == 0 || n < 6 + 2 * (size_t)count) return;
  std::vector<uint16_t> values(count);
  for (size_t i = 0; i < count; i++) values[i] = ModbusProtocol_GetU16(p + 6 + 2 * i);
  int rc = -1;
  errno = EINVAL;
  if (ConnectBus()) {
    modbus_set_slave(ctx_, slave);
    BeforeRequest();
    if (fc == 1 || fc == 5 || fc == 15) {
      std::vector<uint8_t> bits(count);
      for (size_t i = 0; i < count; i++) bits[i] = values[i] != 0;
      rc = count == 1 ? modbus_write_bit(ctx_, address, bits[0]) : modbus_write_bits(ctx_, address, count, bits.data());
    } else if (fc == 3 || fc == 6 || fc == 16) {
      rc = count == 1 ? modbus_write_register(ctx_, address, values[0])
                      : modbus_write_registers(ctx_, address, count, values.data());
    }
  }
  if (rc < 0) {
    int err = errno;
    std::vector<uint8_t> e = {slave, fc, 0, 0, 0, 0, 0, 0};
    ModbusProtocol_PutU16(&e[2], address);
    ModbusProtocol_PutI32(&e[4], err);
    SendFrame(MODBUS_MSG_ERROR, e);
    if (err < MODBUS_ENOBASE) ReachedSlave(slave, false);
    LinkFailed(err);
  } else {
    // The controller keeps a write pending until it is confirmed.
    std::vector<uint8_t> w = {slave, fc, 0, 0, 0, 0};
    ModbusProtocol_PutU16(&w[2], address);
    ModbusProtocol_PutU16(&w[4], count);
    SendFrame(MODBUS_MSG_WRITTEN, w);
    ReachedSlave(slave, true);
  }
}

void Daemon::HandleFrame(uint8_t type, const uint8_t* p, size_t n) {
  if (!a_.slave && (type == MODBUS_MSG_SUBSCRIBE || type == MODBUS_MSG_UNSUBSCRIBE) && n >= 6) {
    Subscription s = {p[0], p[1], ModbusProtocol_GetU16(p + 2), ModbusProtocol_GetU16(p + 4), 1000, NowMs()};
    if (type == MODBUS_MSG_SUBSCRIBE && n >= 10) s.interval = (uint32_t)ModbusProtocol_GetI32(p + 6);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (it->slave == s.slave && it->fc == s.fc && it->address == s.address && it->count == s.count) {
        subs_.erase(it);
        break;
      }
    }
    if (type == MODBUS_MSG_SUBSCRIBE && s.count > 0 && s.count <= 125) subs_.push_back(s);
  } else if (!a_.slave && type == MODBUS_MSG_WRITE && n >= 6) {
    Write(p, n);
  } else if (a_.slave && type == MODBUS_MSG_SET_REGISTER && n >= 5) {
    int code = p[0];
    uint16_t address = ModbusProtocol_GetU16(p + 1), count = ModbusProtocol_GetU16(p + 3);
    for (size_t i = 0; i < count && 5 + 2 * i + 2 <= n; i++)
      if (!MapSet(map_, code, address + (int)i, ModbusProtocol_GetU16(p + 5 + 2 * i)))
        fprintf(stderr, "modbus_standin: Set register fc=%d addr=%d outside the map\n", code, address + (int)i);
  } else {
    fprintf(stderr, "modbus_standin: ignored frame type %d (%zu bytes)\n", type, n);
  }
}

void Daemon::Presence(bool present) {
  if (present == present_) return;
  present_ = present;
  SendFrame(MODBUS_MSG_STATUS, {0, (uint8_t)(present ? 1 : 0)});
}

void Daemon::ServeRequest(int fd) {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  int rc = ReceiveRequest(ctx_, a_.tcp, fd, &clients_, query);
  if (rc < 0 && a_.tcp) Presence(!clients_.empty());
  if (rc <= 0) return;
  lastRequest_ = NowMs();
  Presence(true);
  if (modbus_reply(ctx_, query, rc, map_) < 0) return;
  WriteRequest wr;
  if (!ParseWriteRequest(ctx_, query, rc, &wr)) return;
  std::vector<uint8_t> p = {(uint8_t)wr.code, 0, 0, 0, 0};
  ModbusProtocol_PutU16(&p[1], (uint16_t)wr.address);
  int count = 0;
  for (int k = 0; k < wr.count; k++) {
    uint16_t v = 0;
    if (!MapGet(map_, wr.code, wr.address + k, &v)) break;
    p.push_back(0);
    p.push_back(0);
    ModbusProtocol_PutU16(&p[p.size() - 2], v);
    count++;
  }
  if (count == 0) return;
  ModbusProtocol_PutU16(&p[3], (uint16_t)count);
  SendFrame(MODBUS_MSG_EXTERNAL_WRITE, p);
}

int64_t Daemon::NextDue() const {
  int64_t due = NowMs() + 500;
  for (const Subscription& s : subs_) due = s.due < due ? s.due : due;
  return due;
}

int Daemon::Run() {
  if (!Listen()) {
    fprintf(stderr, "modbus_standin: cannot listen on %s: %s\n", a_.socketPath.c_str(), strerror(errno));
    return 1;
  }
  ctx_ = NewContext(a_.tcp, a_.tcp ? a_.host : a_.port, a_.tcp ? a_.tcpPort : a_.baud, a_.parity, a_.dataBits,
                    a_.stopBits);
  if (!ctx_) {
    fprintf(stderr, "modbus_standin: cannot set up the line: %s\n", modbus_strerror(errno));
    return 1;
  }
  Timeouts(ctx_);
  if (a_.slave) {
    map_ = modbus_mapping_new(a_.sizes[0], a_.sizes[1], a_.sizes[2], a_.sizes[3]);
    if (!map_) return 1;
    if (a_.tcp) {
      server_ = modbus_tcp_pi_listen(ctx_, 4);
      if (server_ < 0) {
        fprintf(stderr, "modbus_standin: cannot serve %s:%d: %s\n", a_.host.c_str(), a_.tcpPort, strerror(errno));
        return 1;
      }
    } else {
      modbus_set_slave(ctx_, 1);
      if (modbus_connect(ctx_) != 0) {
        fprintf(stderr, "modbus_standin: cannot open %s: %s\n", a_.port.c_str(), modbus_strerror(errno));
        return 1;
      }
      clients_.push_back(modbus_get_socket(ctx_));
    }
  }
  for (;;) {
    std::vector<struct pollfd> fds = {{listen_, POLLIN, 0}};
    if (conn_ >= 0) fds.push_back({conn_, POLLIN, 0});
    size_t busAt = fds.size();
    if (server_ >= 0) fds.push_back({server_, POLLIN, 0});
    for (int c : clients_) fds.push_back({c, POLLIN, 0});
    int64_t wait = NextDue() - NowMs();
    if (poll(fds.data(), fds.size(), wait < 0 ? 0 : (int)wait) < 0 && errno != EINTR) return 1;
    if (fds[0].revents) Accept();
    if (busAt > 1 && fds[1].revents && conn_ >= 0) ReadController();
    for (size_t i = busAt; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == server_) {
        int s = accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) clients_.push_back(s);
        Presence(!clients_.empty());
      } else {
        ServeRequest(fds[i].fd);
      }
    }
    // On a serial line an external master is present while it keeps asking.
    if (a_.slave && !a_.tcp && present_ && NowMs() - lastRequest_ > 3000) Presence(false);
    if (!a_.slave && conn_ >= 0) {
      int64_t now = NowMs();
      for (size_t i = 0; i < subs_.size(); i++)
        if (subs_[i].due <= now) Poll(subs_[i]);
    }
  }
}

int RunDaemon(int argc, char** argv) {
  // The report comes first, before this program opens anything of its own.
  Report(StartReport(argc, argv));
  const char* f = getenv("VEXA_MODBUS_STANDIN_FAULT");
  std::string fault = f ? f : "";
  if (fault == "exit") return 3;
  if (fault == "foreign-user" && geteuid() == 0) {
    struct passwd* nobody = getpwnam("nobody");
    uid_t uid = nobody ? nobody->pw_uid : 65534;
    gid_t gid = nobody ? nobody->pw_gid : 65534;
    if (setgid(gid) != 0 || setuid(uid) != 0) return 1;
  }
  DaemonArgs args;
  if (!ParseDaemonArgs(argc, argv, &args)) {
    fprintf(stderr, "modbus_standin: unexpected argument list\n");
    return 2;
  }
  return Daemon(args, fault).Run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--peer-slave") == 0) return PeerSlave(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "--peer-master") == 0) return PeerMaster(argc, argv);
  if (argc >= 2 && (strcmp(argv[1], "--master") == 0 || strcmp(argv[1], "--slave") == 0)) return RunDaemon(argc, argv);
  fprintf(stderr,
          "usage: vexa_modbus_standin --master|--slave ... SOCKET\n"
          "       vexa_modbus_standin --peer-slave|--peer-master (--rtu PATH BAUD | --tcp HOST PORT) ...\n");
  return 2;
}
