// The board firmware update client. See ZorbelBootloaderClient.h.
#include "devices/ZorbelBootloaderClient.h"

#include <cstdio>
#include <cstring>
#include <jansson.h>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/StringBuffer.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/SimpleHTTPClient.h"
#include "com/wComSession.h"
#include "devices/Hardware.h"

using Client = ZorbelBootloaderClient;

const char* const ZorbelBootloaderClient_State_Str[ZorbelBootloaderClient_State_Count] = {
    "Idle",    "GetLatest", "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",   "Erasing",   "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",        "ERRORWAIT", "SPRCHALT",
};

static int _CheckInfo(Client* c);

namespace {

Client* s_live;  // the live clients; an HTTP answer for any other is dropped

bool _Live(Client* c) {
  for (Client* l = s_live; l; l = l->nextLive)
    if (l == c) return true;
  return false;
}

void _Set(Client* c, int32_t state) { c->state = state; }

// A board text that may stand in a URL path and a file name.
bool _Safe(const char* text) { return text && Folder_IsSafeName(text); }

bool _Usable(Client* c) {
  if (_Safe(c->info->modelName) && _Safe(c->info->release)) return true;
  wrintf("ZorbelBootloaderClient: the board's model name or release cannot be used in a path\r\n");
  return false;
}

const char* _Build(const HWInfo* info) { return info->beta ? "beta" : "production"; }

void _ListURL(Client* c, char* out, size_t size) {
  snprintf(out, size, "%s/%s/v%u/%s/%s/?json=true", c->baseURL.str, c->info->modelName, (unsigned)c->info->modelId,
           _Build(c->info), c->info->release);
}

void _ImageURL(Client* c, char* out, size_t size) {
  snprintf(out, size, "%s/%s/v%u/%s/%s/%u.ofw", c->baseURL.str, c->info->modelName, (unsigned)c->info->modelId,
           _Build(c->info), c->info->release, (unsigned)c->firmware);
}

// One more failed download or image check: no update starts before the wait has passed.
void _Backoff(Client* c) {
  c->failures++;
  uint64_t wait = ZorbelBootloaderClient_RetryWaitMs(c->failures);
  c->retryAt = c->now + wait;
  wrintf("ZorbelBootloaderClient: %u failed attempts; the next download in %u s\r\n", (unsigned)c->failures,
         (unsigned)(wait / 1000));
}

void _ListCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* http) {
  auto* c = (Client*)user;
  if (!_Live(c) || c->state != ZorbelBootloaderClient_State_GettingLatest) return;
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n");
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  ZorbelBootloaderClient_ListReceived(c, (const char*)http->response.data, http->response.length);
}

void _DownloadCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient*) {
  auto* c = (Client*)user;
  if (!_Live(c) || c->state != ZorbelBootloaderClient_State_DownloadingFirmware) return;
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("ZorbelBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error\r\n");
    _Backoff(c);
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  wrintf("\r\nFirmware downloaded!\r\n");
  _Set(c, ZorbelBootloaderClient_State_Parse);
}

// Starts the list request (no local path) or the image download; on failure logs it under the
// caller's name and goes to ERROR, else to the waiting state.
void _Request(Client* c, const char* url, const char* localPath, SimpleHTTPClient_Callback callback,
              const char* caller, int32_t waiting) {
  SimpleHTTPClient_Config config{};
  snprintf(config.url, sizeof(config.url), "%s", url);
  if (localPath) snprintf(config.localPath, sizeof(config.localPath), "%s", localPath);
  config.user = c;
  config.callback = callback;
  config.timeout = ZORBELBOOTLOADER_HTTP_TIMEOUT_MS;
  config.deadlineMs = localPath ? ZORBELBOOTLOADER_DOWNLOAD_DEADLINE_MS : ZORBELBOOTLOADER_LIST_DEADLINE_MS;
  if (localPath) config.maxBytes = ZORBELBOOTLOADER_MAX_IMAGE_BYTES;
  int rc = localPath ? SimpleHTTPClient_DOWNLOAD(&config) : SimpleHTTPClient_GET(&config);
  if (rc != 0) {
    wrintf("%s: SimpleHTTPClient_GET failed: %i\r\n", caller, rc);
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  _Set(c, waiting);
}

void _GetLatest(Client* c) {
  if (c->info->target == 1) {
    wrintf("Firmware update disabled.\r\n");
    _Set(c, ZorbelBootloaderClient_State_Idle);
    return;
  }
  if (!c->info->modelName[0]) {
    wrintf("Cannot update firmware! No model name set!\r\n");
    _Set(c, ZorbelBootloaderClient_State_Idle);
    return;
  }
  if (!_Usable(c)) {
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  char url[SIMPLEHTTPCLIENT_URL_CAPACITY];
  _ListURL(c, url, sizeof(url));
  wrintf("Downloading firmware list from: %s\r\n", url);
  _Request(c, url, nullptr, _ListCallback, "ZorbelBootloaderClient_GetLatest",
           ZorbelBootloaderClient_State_GettingLatest);
}

void _Download(Client* c) {
  if (!c->firmware) {
    wrintf("Cannot update firmware! Unknown target version!\r\n");
    c->error = ZorbelBootloaderClient_Error_NoVersion;
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  const char* path = ZorbelBootloaderClient_GetOWFPath(c, c->info);
  if (!path[0]) {
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  char file[SIMPLEHTTPCLIENT_PATH_CAPACITY], url[SIMPLEHTTPCLIENT_URL_CAPACITY];
  snprintf(file, sizeof(file), "%s", path);
  _ImageURL(c, url, sizeof(url));
  remove(file);
  _Request(c, url, file, _DownloadCallback,
           "ZorbelBootloaderClient_DownloadFirmware",
           ZorbelBootloaderClient_State_DownloadingFirmware);
}

void _CloseImage(Client* c) {
  if (c->parseFile) fclose(c->parseFile);
  c->parseFile = nullptr;
}

// Hashes the bytes of the buffer that belong to the digest's range and have not been hashed.
void _HashRead(Client* c) {
  const uint32_t head = 20;  // the digest and hashedSize
  if (c->image.length < head) return;
  if (!c->parseTotalKnown) {
    const uint8_t* h = c->image.data + 16;
    c->parseTotal = ((uint64_t)h[0] << 24) | ((uint64_t)h[1] << 16) | ((uint64_t)h[2] << 8) | h[3];
    c->parseTotalKnown = 1;
  }
  uint64_t have = c->image.length - head;
  uint64_t end = have < c->parseTotal ? have : c->parseTotal;
  if (end <= c->parseHashed) return;
  MD5_Update(&c->parseMd5, c->image.data + head + c->parseHashed, (unsigned long)(end - c->parseHashed));
  c->parseHashed = end;
}

// Reads one step of the local image. 0 more to read; 1 read and valid; -1 invalid; -2 unreadable.
int _ReadStep(Client* c, const char* file) {
  static uint8_t block[ZORBELBOOTLOADER_READ_STEP];
  if (!c->parseFile) {
    FILE* f = nullptr;
    Buffer_Reset(&c->image);
    if (File_Open(&f, file, "rb") != 0 || !f) return -2;
    int64_t size = File_GetSize(f);
    if (size < 0 || size > (int64_t)ZORBELBOOTLOADER_MAX_IMAGE_BYTES) {
      fclose(f);
      wrintf("ZorbelBootloaderClient: the image is larger than the board's flash\r\n");
      return -1;
    }
    MD5_Init(&c->parseMd5);
    c->parseHashed = c->parseTotal = 0;
    c->parseTotalKnown = 0;
    c->parseFile = f;
  }
  size_t n = fread(block, 1, sizeof(block), c->parseFile);
  if (n > 0) {
    if (c->image.length + n > ZORBELBOOTLOADER_MAX_IMAGE_BYTES || Buffer_AddBuffer(&c->image, block, (uint32_t)n) != 0) {
      _CloseImage(c);
      wrintf("ZorbelBootloaderClient: the image is larger than the board's flash\r\n");
      return -1;
    }
    _HashRead(c);
    // A hashedSize past what the file can hold is known as soon as the file size is.
    if (c->parseTotalKnown && c->parseTotal > ZORBELBOOTLOADER_MAX_IMAGE_BYTES) {
      _CloseImage(c);
      wrintf("ZorbelBootloaderClient: Hash error!");
      return -1;
    }
    if (!feof(c->parseFile)) return 0;
  }
  bool failed = ferror(c->parseFile) != 0;
  _CloseImage(c);
  if (failed) return -2;
  if (c->image.length < 20) return -1;
  if (c->parseHashed != c->parseTotal) {
    wrintf("ZorbelBootloaderClient: Hash error!");
    return -1;
  }
  uint8_t computed[16];
  MD5_Final(computed, &c->parseMd5);
  if (memcmp(computed, c->image.data, 16) != 0) {
    wrintf("ZorbelBootloaderClient: Hash error!");
    return -1;
  }
  Buffer_ResetRead(&c->image);
  Buffer_ForwardRead(&c->image, 20);
  return _CheckInfo(c) == 0 ? 1 : -1;
}

void _Parse(Client* c) {
  const char* path = ZorbelBootloaderClient_GetOWFPath(c, c->info);
  if (!path[0]) {
    _CloseImage(c);
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  char file[SIMPLEHTTPCLIENT_PATH_CAPACITY];
  snprintf(file, sizeof(file), "%s", path);
  int rc = _ReadStep(c, file);
  if (rc == 0) return;
  if (rc == 1) {
    c->failures = 0;
    _Set(c, ZorbelBootloaderClient_State_Erase);
    return;
  }
  remove(file);
  if (rc == -2) {
    // Nothing there yet: the ordinary way to a first download.
    wrintf("ZorbelBootloaderClient_State_Parse: Buffer_ReadFromFile = %i", -1);
    _Set(c, ZorbelBootloaderClient_State_DownloadFirmware);
    return;
  }
  wrintf("Removing file and downloading it again.");
  _Backoff(c);
  _Set(c, ZorbelBootloaderClient_State_Idle);
}

bool _Expired(Client* c, uint64_t now) { return now >= c->stateDeadline; }

// A message of the bootloader exchange with that method.
void _Fill(Client* c, ComMessage* m, const char* method) {
  m->type = ComMessage_Type_NONE;
  m->dst = c->remote;
  m->function = c->function;
  m->channel = c->channel;
  ComValue_Clear(&m->method);
  m->method.type = ComValue_Type_STRING;
  ComValue_SetString(&m->method, method, 1);
  ComValue_GetSize(&m->method);
  m->highSpeed = 1;
}

bool _IsMethod(const ComMessage* m, const char* text) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, text) == 0;
}

void _Heartbeat(Client* c, ComMessage* m, uint64_t now) {
  Buffer* b = &m->body;
  uint8_t version = 0, mode = 0, model = 0, hwVersion = 0, beta = 0;
  uint32_t firmware = 0, target = c->info->target;
  char name[Hardware_MODEL_NAME_LENGTH + 1] = {}, release[Hardware_RELEASE_LENGTH + 1] = "stable";
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  if (Buffer_ReadUInt8(b, &mode) != 0 || Buffer_ReadUInt8(b, &model) != 0 ||
      Buffer_ReadStringBuffer(b, name, sizeof(name)) != 0 || Buffer_ReadUInt8(b, &hwVersion) != 0 ||
      Buffer_ReadUInt8(b, &beta) != 0 || Buffer_ReadUInt32(b, &firmware) != 0) {
    wrintf("ZorbelBootloaderClient: heartbeat too short or its model name too long\r\n");
    return;
  }
  if (mode == 2 && (Buffer_ReadUInt32(b, &target) != 0 || Buffer_ReadStringBuffer(b, release, sizeof(release)) != 0)) {
    wrintf("ZorbelBootloaderClient: heartbeat too short or its release too long\r\n");
    return;
  }
  HWInfo* info = c->info;
  info->mode = mode > 3 ? 0 : mode;
  info->modelId = model;
  memcpy(info->modelName, name, sizeof(info->modelName));
  info->hardwareVersion = hwVersion;
  info->beta = beta == 1;
  info->firmwareVersion = firmware;
  info->target = target;
  memcpy(info->release, release, sizeof(info->release));
  ZorbelBootloader_HWInfo_Print(info);
  // After a failed attempt the next one waits its time.
  bool idle = c->state == ZorbelBootloaderClient_State_Idle && now >= c->retryAt;
  if (info->mode == 1) {
    if (idle) _Set(c, ZorbelBootloaderClient_State_Starting);
    return;
  }
  if (info->target == 0 || (info->target >= 2 && info->target != info->firmwareVersion)) {
    wrintf("fwVersion: %u, fwTarget: %u, fwRelease: %s", (unsigned)info->firmwareVersion, (unsigned)info->target,
           info->release);
    if (idle) _Set(c, ZorbelBootloaderClient_State_Starting);
  }
}

}  // namespace

int ZorbelBootloaderClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                      const ComValue* remote, HWInfo* info, Client** out) {
  if (!out) return -1;
  *out = nullptr;
  if (Folder_Create(folder) < 0) return -2;
  auto* c = (Client*)WAllocator_Calloc(sizeof(Client));
  if (!c) return -1;
  if (wString_Initialize(&c->folder, 16) != 0 || wString_Initialize(&c->baseURL, 64) != 0 ||
      Buffer_Allocate(&c->image, 1024, 1) != 0) {
    wString_Dispose(&c->folder);
    wString_Dispose(&c->baseURL);
    Buffer_Free(&c->image);
    WAllocator_Free(c);
    return -1;
  }
  wString_Set(&c->folder, folder);
  wString_Set(&c->baseURL, baseURL ? baseURL : "");
  c->session = session;
  ComValue_Clear(&c->remote);
  if (remote) c->remote = *remote;
  ComValue_Clear(&c->function);
  ComValue_Clear(&c->channel);
  c->function.type = c->channel.type = ComValue_Type_STRING;
  ComValue_SetString(&c->function, ZORBELBOOTLOADER_FUNCTION, 1);
  ComValue_SetString(&c->channel, ZORBELBOOTLOADER_CHANNEL, 1);
  ComValue_GetSize(&c->function);
  ComValue_GetSize(&c->channel);
  c->info = info;
  c->nextLive = s_live;
  s_live = c;
  *out = c;
  return 0;
}

void ZorbelBootloaderClient_Dispose(Client* c) {
  if (!c) return;
  wrintf("ZorbelBootloaderClient_Dispose\r\n");
  for (Client** l = &s_live; *l; l = &(*l)->nextLive) {
    if (*l != c) continue;
    *l = c->nextLive;
    break;
  }
  _CloseImage(c);
  Buffer_Free(&c->image);
  wString_Dispose(&c->folder);
  wString_Dispose(&c->baseURL);
  WAllocator_Free(c);
}

bool ZorbelBootloaderClient_Busy(const Client* c) {
  return c && c->state >= ZorbelBootloaderClient_State_Erase && c->state <= ZorbelBootloaderClient_State_Restarting;
}

bool ZorbelBootloaderClient_Resting(const Client* c) {
  if (!c) return true;
  bool still = c->state == ZorbelBootloaderClient_State_Idle || c->state == ZorbelBootloaderClient_State_SPRCHALT;
  return still && c->state == c->lastState && c->stateDeadline != 0;
}

void ZorbelBootloaderClient_Work(Client* c, uint64_t now) {
  if (!c) return;
  c->now = now;
  if (c->stateDeadline == 0) c->stateDeadline = now + ZORBELBOOTLOADER_STATE_MS;
  if (c->state != c->lastState) {
    c->stateDeadline = now + ZORBELBOOTLOADER_STATE_MS;
    c->lastState = c->state;
    if (c->state != ZorbelBootloaderClient_State_Program && c->state != ZorbelBootloaderClient_State_Programing)
      wrintf("ZorbelBootloaderClient_State_%s\r\n", ZorbelBootloaderClient_State_Str[c->state]);
  }
  switch (c->state) {
    case ZorbelBootloaderClient_State_Starting:
      if (c->info->target >= 2) {
        c->firmware = c->info->target;
        _Set(c, ZorbelBootloaderClient_State_Parse);
      } else {
        _Set(c, ZorbelBootloaderClient_State_GetLatest);
      }
      break;
    case ZorbelBootloaderClient_State_GetLatest: _GetLatest(c); break;
    case ZorbelBootloaderClient_State_DownloadFirmware: _Download(c); break;
    case ZorbelBootloaderClient_State_Parse: _Parse(c); break;
    case ZorbelBootloaderClient_State_InitProgram:
      if (c->attempts > ZORBELBOOTLOADER_MAX_ATTEMPTS) {
        _Set(c, ZorbelBootloaderClient_State_SPRCHALT);
        break;
      }
      c->attempts++;
      c->linesSent = 0;
      c->progress = 0;
      _Set(c, ZorbelBootloaderClient_State_Program);
      break;
    case ZorbelBootloaderClient_State_GettingLatest:
    case ZorbelBootloaderClient_State_DownloadingFirmware:
    case ZorbelBootloaderClient_State_Erase:
    case ZorbelBootloaderClient_State_Erasing:
    case ZorbelBootloaderClient_State_Program:
    case ZorbelBootloaderClient_State_Programing:
    case ZorbelBootloaderClient_State_Verify:
    case ZorbelBootloaderClient_State_Veryfing:
    case ZorbelBootloaderClient_State_Restart:
      if (_Expired(c, now)) {
        wrintf("ZorbelBootloaderClient TIMEOUT!");
        c->error = ZorbelBootloaderClient_Error_Timeout;
        _Set(c, ZorbelBootloaderClient_State_ERROR);
      }
      break;
    case ZorbelBootloaderClient_State_Restarting:
    case ZorbelBootloaderClient_State_ERRORWAIT:
      if (_Expired(c, now)) _Set(c, ZorbelBootloaderClient_State_Idle);
      break;
    case ZorbelBootloaderClient_State_ERROR:
      wrintf("ZorbelBootloaderClient_State_Error: %i\r\n", (int)c->error);
      _Set(c, ZorbelBootloaderClient_State_ERRORWAIT);
      break;
    default: break;
  }
}

int ZorbelBootloaderClient_NextMessage(Client* c, ComMessage* m, uint64_t now) {
  if (!c || !m) return 0;
  switch (c->state) {
    case ZorbelBootloaderClient_State_Erase:
    case ZorbelBootloaderClient_State_Erasing:
      if (c->state == ZorbelBootloaderClient_State_Erasing && now < c->resendDeadline) return 0;
      _Fill(c, m, "Erase");
      c->resendDeadline = now + ZORBELBOOTLOADER_RESEND_MS;
      _Set(c, ZorbelBootloaderClient_State_Erasing);
      wrintf("Erase command sent!");
      return 1;
    case ZorbelBootloaderClient_State_Program:
    case ZorbelBootloaderClient_State_Programing: {
      if (c->image.available <= 10) {
        wrintf("DONE PROGRAMING");
        _Set(c, ZorbelBootloaderClient_State_Verify);
        return 0;
      }
      if (c->state == ZorbelBootloaderClient_State_Programing) {
        if (now < c->resendDeadline) return 0;
        wrintf("RETRY");
      }
      uint8_t length = 0;
      if (Buffer_ReadUInt8(&c->image, &length) != 0) {
        c->error = ZorbelBootloaderClient_Error_NoLength;
        _Set(c, ZorbelBootloaderClient_State_ERROR);
        return 0;
      }
      if (c->image.available < length) {
        Buffer_ReverseRead(&c->image, 1);
        c->error = ZorbelBootloaderClient_Error_ShortLine;
        _Set(c, ZorbelBootloaderClient_State_ERROR);
        return 0;
      }
      c->progress = c->lineCount ? (float)c->linesSent / (float)c->lineCount * 100.0f : 0.0f;
      _Fill(c, m, "Program");
      bool ok = Buffer_AddFloat(&m->body, c->progress) == 0 && Buffer_AddUInt8(&m->body, length) == 0 &&
                Buffer_AddBuffer(&m->body, Buffer_GetReadPtr(&c->image), length) == 0;
      Buffer_ReverseRead(&c->image, 1);  // consumed only when the board confirms it
      if (!ok) return 0;
      c->resendDeadline = now + ZORBELBOOTLOADER_RESEND_MS;
      _Set(c, ZorbelBootloaderClient_State_Programing);
      return 1;
    }
    case ZorbelBootloaderClient_State_Verify:
    case ZorbelBootloaderClient_State_Veryfing: {
      if (c->state == ZorbelBootloaderClient_State_Veryfing && now < c->resendDeadline) return 0;
      uint32_t start = 0, length = 0;
      uint16_t crc = 0;
      const uint8_t* trailer = Buffer_GetReadPtr(&c->image);
      Buffer_ReadUInt32(&c->image, &start);
      Buffer_ReadUInt32(&c->image, &length);
      Buffer_ReadUInt16(&c->image, &crc);
      Buffer_SetReadPtr(&c->image, trailer);
      wrintf("startAddress: %u, length: %u, crc: %u", (unsigned)start, (unsigned)length, (unsigned)crc);
      _Fill(c, m, "Verify");
      if (Buffer_AddUInt32(&m->body, start) != 0 || Buffer_AddUInt32(&m->body, length) != 0 ||
          Buffer_AddUInt16(&m->body, crc) != 0)
        return 0;
      c->resendDeadline = now + ZORBELBOOTLOADER_RESEND_MS;
      _Set(c, ZorbelBootloaderClient_State_Veryfing);
      return 1;
    }
    case ZorbelBootloaderClient_State_Restart:
    case ZorbelBootloaderClient_State_Restarting:
      if (c->state == ZorbelBootloaderClient_State_Restarting && now < c->resendDeadline) return 0;
      _Fill(c, m, "Reboot");
      c->resendDeadline = now + ZORBELBOOTLOADER_RESEND_MS;
      _Set(c, ZorbelBootloaderClient_State_Restarting);
      return 1;
    default: return 0;
  }
}

int ZorbelBootloaderClient_MessageReceived(Client* c, ComMessage* m, uint64_t now) {
  if (!c || !m) return 0;
  if (_IsMethod(m, "Heartbeat") || _IsMethod(m, "HeartBeat")) {
    _Heartbeat(c, m, now);
  } else if (_IsMethod(m, "Erased")) {
    if (c->state == ZorbelBootloaderClient_State_Erasing) _Set(c, ZorbelBootloaderClient_State_InitProgram);
  } else if (_IsMethod(m, "Programmed")) {
    if (c->state != ZorbelBootloaderClient_State_Programing) return 0;
    uint8_t length = 0;
    if (Buffer_ReadUInt8(&c->image, &length) != 0 || Buffer_ForwardRead(&c->image, length) != 0) {
      c->error = ZorbelBootloaderClient_Error_NoLine;
      _Set(c, ZorbelBootloaderClient_State_ERROR);
      return 0;
    }
    c->linesSent++;
    wrintf("\rUpdating firmware %2.2f%%...", (double)c->progress);
    c->stateDeadline = now + ZORBELBOOTLOADER_STATE_MS;
    _Set(c, ZorbelBootloaderClient_State_Program);
  } else if (_IsMethod(m, "Verified")) {
    if (c->state != ZorbelBootloaderClient_State_Veryfing) return 0;
    wrintf("Firmware verified");
    c->attempts = 0;
    _Set(c, ZorbelBootloaderClient_State_Restart);
  }
  return 0;
}

void ZorbelBootloaderClient_ListReceived(Client* c, const char* body, uint32_t length) {
  JSONRef document(body ? json_loadb(body, length, 0, nullptr) : nullptr);
  if (!document.get()) {
    wrintf("ZorbelBootloaderClient_GetLatest_Callback: Failed to parse JSON response.\r\n");
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  JSONText text(json_dumps(document.get(), JSON_COMPACT));
  wrintf("%s\r\n", text.get() ? text.get() : "");
  json_t* list = json_object_get(document.get(), "list");
  if (!json_is_array(list)) {
    c->error = ZorbelBootloaderClient_Error_NoList;
    _Set(c, ZorbelBootloaderClient_State_ERROR);
    return;
  }
  uint32_t highest = 0;
  size_t i;
  json_t* entry;
  json_array_foreach(list, i, entry) {
    const char* name = json_string_value(json_object_get(entry, "name"));
    json_t* dir = json_object_get(entry, "dir");
    if (!name || !json_is_false(dir)) continue;
    size_t n = strlen(name);
    unsigned number = 0;
    char tail[8] = {};
    if (n < 5 || strcmp(name + n - 4, ".ofw") != 0) continue;
    if (sscanf(name, "%u%7s", &number, tail) != 2 || strcmp(tail, ".ofw") != 0 || name[0] < '0' || name[0] > '9') continue;
    if (number > highest) highest = number;
  }
  if (highest == 0) {
    wrintf("Failed to fetch latest firmware! Didnt find an update greater than zero.");
    _Set(c, ZorbelBootloaderClient_State_Idle);
    return;
  }
  c->firmware = highest;
  wrintf("Latest Firmware: %u", (unsigned)highest);
  bool due = c->info->mode == 1 || (c->info->target == 0 && c->info->firmwareVersion != highest);
  _Set(c, due ? ZorbelBootloaderClient_State_Parse : ZorbelBootloaderClient_State_Idle);
}

int ZorbelBootloaderClient_CheckImage(Client* c) {
  Buffer* b = &c->image;
  Buffer_ResetRead(b);
  uint8_t digest[16], computed[16];
  uint32_t hashed = 0;
  if (Buffer_ReadBuffer(b, digest, 16) != 16 || Buffer_ReadUInt32(b, &hashed) != 0) return -1;
  if (hashed > b->available) {
    wrintf("ZorbelBootloaderClient: Hash error!");
    return -1;
  }
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, Buffer_GetReadPtr(b), hashed);
  MD5_Final(computed, &ctx);
  if (memcmp(digest, computed, 16) != 0) {
    wrintf("ZorbelBootloaderClient: Hash error!");
    return -1;
  }
  return _CheckInfo(c);
}

uint64_t ZorbelBootloaderClient_RetryWaitMs(uint32_t failures) {
  static const uint64_t waits[ZORBELBOOTLOADER_RETRIES] = {60u * 1000u, 10u * 60u * 1000u, 60u * 60u * 1000u};
  if (failures == 0) return 0;
  return failures <= ZORBELBOOTLOADER_RETRIES ? waits[failures - 1] : ZORBELBOOTLOADER_RETRY_DAILY_MS;
}

// The image's description after the digest: read and compared with the board's. 0 or -1.
static int _CheckInfo(Client* c) {
  Buffer* b = &c->image;
  uint32_t compileTime = 0, fwVersion = 0, lineCount = 0;
  uint8_t modelId = 0;
  const char *release = nullptr, *modelName = nullptr, *swName = nullptr, *build = nullptr;
  bool read = Buffer_ReadUInt32(b, &compileTime) == 0 && Buffer_ReadString(b, &release) == 0 &&
              Buffer_ReadString(b, &modelName) == 0 && Buffer_ReadString(b, &swName) == 0 &&
              Buffer_ReadUInt8(b, &modelId) == 0 && Buffer_ReadUInt32(b, &fwVersion) == 0 &&
              Buffer_ReadString(b, &build) == 0 && Buffer_ReadUInt32(b, &lineCount) == 0;
  if (read)
    wrintf("compileTime: %u, release: %s, modelName: %s, swName: %s, modelID: %u, fwVersion: %u, build: %s, "
           "FirmwareLineCount: %u, ",
           (unsigned)compileTime, release, modelName, swName, (unsigned)modelId, (unsigned)fwVersion, build,
           (unsigned)lineCount);
  if (!read || !release || !modelName || !swName || !build || !modelId || !fwVersion || !lineCount) {
    wrintf("Failed to read data from update file!");
    return -1;
  }
  wrintf("Checking firmware info...\r\n");
  const HWInfo* info = c->info;
  bool valid = true;
  if (strcmp(release, info->release) != 0) {
    wrintf("Release mismatch! %s != %s", release, info->release);
    valid = false;
  } else {
    wrintf("Release: %s OK", release);
  }
  if (strcmp(modelName, info->modelName) != 0) {
    wrintf("Model name mismatch! %s != %s", modelName, info->modelName);
    valid = false;
  } else {
    wrintf("Model name: %s OK", modelName);
  }
  if (modelId != info->modelId) {
    wrintf("Model ID mismatch! %u != %u", (unsigned)modelId, (unsigned)info->modelId);
    valid = false;
  } else {
    wrintf("Model ID: %u OK", (unsigned)modelId);
  }
  const char* wanted = info->beta ? "beta" : "production";
  if (strcmp(build, wanted) != 0) {
    wrintf(info->beta ? "Build mismatch! %s != beta" : "Build mismatch! %s != production", build);
    valid = false;
  } else {
    wrintf("Build: %s OK", build);
  }
  if (!valid) return -1;
  c->lineCount = lineCount;
  wrintf("Firmware file is valid.\r\n");
  return 0;
}

void ZorbelBootloader_HWInfo_Print(const HWInfo* info) {
  if (!info) return;
  wrintf("-----------ZorbelBootloader_HWInfo_HWInfo-----------\r\n");
  wrintf("mode: %s\r\n", info->mode == 2 ? "Firmware" : "Bootloader");
  wrintf("modelID: %u\r\n", (unsigned)info->modelId);
  wrintf("modelName: \"%s\"\r\n", info->modelName);
  wrintf("hwVersion: %u\r\n", (unsigned)info->hardwareVersion);
  wrintf("hwBeta: %s\r\n", info->beta ? "True" : "False");
  wrintf("fwVersion: %u\r\n", (unsigned)info->firmwareVersion);
  wrintf("fwTarget: %u\r\n", (unsigned)info->target);
  wrintf("fwRelease: %s\r\n", info->release);
  wrintf("---------------------------------------\r\n");
}

void ZorbelBootloader_HWInfo_Clear(HWInfo* info) {
  if (info) memset(info, 0, sizeof(*info));
}

const char* ZorbelBootloaderClient_GetOWFPath(Client* c, const HWInfo* info) {
  g_StringBuffer[0] = 0;
  if (!c || !info || !_Safe(info->modelName) || !_Safe(info->release)) return g_StringBuffer;
  snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s/%s_v%u_%s_%s_%u.ofw", c->folder.str, info->modelName,
           (unsigned)info->modelId, info->beta ? "beta" : "stable", info->release, (unsigned)c->firmware);
  return g_StringBuffer;
}
