// The controller's side of the I/O board's bootloader: it learns the board's model and firmware
// from the board's heartbeat, decides from the board's firmware target whether an update is due,
// fetches the list of published firmware files and the image over HTTPS into the folder "HW",
// checks the image (MD5, model, release, build) while it reads it in steps, and feeds it to the
// board line by line ("Erase", "Program", "Verify", "Reboot"), repeating each unanswered command
// every 500 ms for at most 15 s per state. A failed download or image check is tried again after
// growing waits (at most three times, then once a day), never at once. It lives inside the link object, which runs its step, lets it fill outgoing messages
// first and hands it every "ZRB-BTL" message; while it erases, programs, verifies or restarts the
// board the link sends nothing else.
//
// The board's model name and release become parts of a URL and a file name; a board whose texts
// hold anything but [A-Za-z0-9._-] gets no update (logged). A client disposed while an HTTP
// request runs is not called back.
#pragma once

#include <cstdint>

#include <cstdio>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/MD5.h"
#include "Libs/wString.h"
#include "com/ComMessage.h"

struct HWInfo;
struct wComSession;

enum ZorbelBootloaderClient_State {
  ZorbelBootloaderClient_State_Idle = 0,
  ZorbelBootloaderClient_State_GetLatest,
  ZorbelBootloaderClient_State_GettingLatest,
  ZorbelBootloaderClient_State_Starting,
  ZorbelBootloaderClient_State_DownloadFirmware,
  ZorbelBootloaderClient_State_DownloadingFirmware,
  ZorbelBootloaderClient_State_Parse,
  ZorbelBootloaderClient_State_Erase,
  ZorbelBootloaderClient_State_Erasing,
  ZorbelBootloaderClient_State_InitProgram,
  ZorbelBootloaderClient_State_Program,
  ZorbelBootloaderClient_State_Programing,
  ZorbelBootloaderClient_State_Verify,
  ZorbelBootloaderClient_State_Veryfing,
  ZorbelBootloaderClient_State_Restart,
  ZorbelBootloaderClient_State_Restarting,
  ZorbelBootloaderClient_State_ERROR,
  ZorbelBootloaderClient_State_ERRORWAIT,
  ZorbelBootloaderClient_State_SPRCHALT,
  ZorbelBootloaderClient_State_Count
};
extern const char* const ZorbelBootloaderClient_State_Str[ZorbelBootloaderClient_State_Count];

#define ZORBELBOOTLOADER_FUNCTION "ZRB-BTL"
#define ZORBELBOOTLOADER_CHANNEL "BTL"
#define ZORBELBOOTLOADER_FOLDER "HW"
#define ZORBELBOOTLOADER_URL_PATH "/VexaController/firmware2"
#define ZORBELBOOTLOADER_STATE_MS 15000u
#define ZORBELBOOTLOADER_RESEND_MS 500u
#define ZORBELBOOTLOADER_HTTP_TIMEOUT_MS 5000u
#define ZORBELBOOTLOADER_MAX_ATTEMPTS 3u
#define ZORBELBOOTLOADER_LIST_DEADLINE_MS 30000u
#define ZORBELBOOTLOADER_DOWNLOAD_DEADLINE_MS (10u * 60u * 1000u)
// The largest image taken: the board's 1 MiB of flash with the line framing and the header
// (downloads are cut off there, local files refused before they are read).
#define ZORBELBOOTLOADER_MAX_IMAGE_BYTES (2u * 1024u * 1024u)
// The image is read and hashed in pieces of this size, one per work step.
#define ZORBELBOOTLOADER_READ_STEP (64u * 1024u)
// After a failed download or image check the next download waits 1 min, 10 min, 1 h, then a
// day each time, until an image checks out.
#define ZORBELBOOTLOADER_RETRIES 3u
#define ZORBELBOOTLOADER_RETRY_DAILY_MS (24u * 60u * 60u * 1000u)

// Error codes.
#define ZorbelBootloaderClient_Error_Timeout 5
#define ZorbelBootloaderClient_Error_NoList 6
#define ZorbelBootloaderClient_Error_NoLine 14
#define ZorbelBootloaderClient_Error_NoLength 15
#define ZorbelBootloaderClient_Error_ShortLine 16
#define ZorbelBootloaderClient_Error_NoVersion 17

struct ZorbelBootloaderClient {
  int32_t state, lastState;
  wComSession* session;
  ComValue remote;
  ComValue function;
  ComValue channel;
  wString folder;
  wString baseURL;
  Buffer image;
  uint32_t lineCount, linesSent;
  float progress;
  uint32_t attempts;
  HWInfo* info;  // the link object's; not owned
  uint64_t resendDeadline, stateDeadline;
  uint32_t firmware;
  uint32_t error;
  ZorbelBootloaderClient* nextLive;  // the live clients, for late HTTP answers
  // The image being read: the file, the digest over the bytes read so far and how many of the
  // hashedSize bytes that is.
  FILE* parseFile;
  MD5_CTX parseMd5;
  uint64_t parseHashed, parseTotal;
  uint8_t parseTotalKnown;
  uint32_t failures;  // failed downloads and image checks since the last image that checked out
  uint64_t retryAt;   // monotonic ms before which no update starts
  uint64_t now;       // the time of the last work step
};

// 0; -1 no memory; -2 the folder cannot be created.
int ZorbelBootloaderClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                      const ComValue* remote, HWInfo* info, ZorbelBootloaderClient** client);
void ZorbelBootloaderClient_Dispose(ZorbelBootloaderClient* client);
void ZorbelBootloaderClient_Work(ZorbelBootloaderClient* client, uint64_t now);
// 1 when it filled the message; 0 otherwise.
int ZorbelBootloaderClient_NextMessage(ZorbelBootloaderClient* client, ComMessage* message, uint64_t now);
// 0.
int ZorbelBootloaderClient_MessageReceived(ZorbelBootloaderClient* client, ComMessage* message, uint64_t now);
// True in the states (Erase to Restarting) in which the link sends nothing else.
bool ZorbelBootloaderClient_Busy(const ZorbelBootloaderClient* client);
// True while the client only waits for a request (idle, or halted after too many attempts) and
// its work step has nothing to time; none counts as resting.
bool ZorbelBootloaderClient_Resting(const ZorbelBootloaderClient* client);
void ZorbelBootloader_HWInfo_Print(const HWInfo* info);
void ZorbelBootloader_HWInfo_Clear(HWInfo* info);
// The local image path in g_StringBuffer; "" when the board's texts are unsafe in a path.
const char* ZorbelBootloaderClient_GetOWFPath(ZorbelBootloaderClient* client, const HWInfo* info);
// Checks the image in client->image (read from the local file). 0 valid (the read position at the
// first line); -1 invalid. The Parse state checks the file the same way while it reads it, a
// step at a time, and refuses one larger than ZORBELBOOTLOADER_MAX_IMAGE_BYTES unread.
int ZorbelBootloaderClient_CheckImage(ZorbelBootloaderClient* client);
// The wait before the next download after `failures` failed ones (1 min, 10 min, 1 h, then 24 h).
uint64_t ZorbelBootloaderClient_RetryWaitMs(uint32_t failures);
// The firmware-list callback's body handling (the HTTP part aside): the JSON text of the list.
void ZorbelBootloaderClient_ListReceived(ZorbelBootloaderClient* client, const char* body, uint32_t length);
