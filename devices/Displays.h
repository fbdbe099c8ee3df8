// The displays registry and the cloud's "Displays" service. Logic applications register one
// display description each (a JSON object named by its "uuid") while they run; the cloud's
// display clients list the pages with a change hash, have one page's description uploaded
// through the file transfer, and store and fetch the start page ("startpage.widget").
//
// A page is staged for upload as "tmp/<uuid>.json" in the working directory, named by the
// canonical text of its parsed "uuid", so a description can never name a path of its own.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/wString.h"

struct ComMessage;
struct EventHook;
struct wComSession;

#define DISPLAYS_FOLDER "Displays"
#define DISPLAYS_CHANNEL "Displays"
#define DISPLAYS_SESSION_NAME "383375b8-09c4-4b0e-8add-ace43cf7e2b6"
#define DISPLAYS_STARTPAGE_FILE "startpage.widget"
#define DISPLAYS_STAGING_FORMAT "tmp/%s.json"

struct Displays {
  uint8_t live;            // between Displays_Initialize and a Displays_Dispose that released it
  wString folderName;
  wComSession* session;    // the "Displays" session; none when spawning failed or after a stop
  EventHook* sessionHook;  // empties session when its owner disposes it first
  LinkedList displays;     // json_t* descriptions, one reference each, in registration order
};

extern Displays g_Displays;

// Displays_Initialize(&g_Displays, "Displays").
int Displays_InitializeGlobal(void);
// Clears the record, creates the folder (-1 when that fails), spawns the session (a failed spawn
// leaves the registry without service, still 0) and starts an empty list. 0 or -1.
int Displays_Initialize(Displays* registry, const char* folderName);
// 0; -1 out of memory; -2 initialisation failed.
int Displays_InitializePtr(const char* folderName, Displays** out);
// Spawns the "Displays" session again when the registry has none (after a stop that kept the
// registry alive). 0, or the spawn's code.
int Displays_SpawnSession(Displays* registry);
// Destroys the session (no request reaches the registry afterwards); safe without one.
void Displays_ReleaseSession(Displays* registry);
// 0 registered (a reference is taken); 1 that "uuid" is registered already; -1 no "uuid"
// string, or one that is not a UUID.
int Displays_RegisterDisplay(Displays* registry, json_t* description);
// Removes the registered description with the same "uuid" and drops its reference; nothing
// without "uuid" or when none matches.
void Displays_UnregisterDisplay(Displays* registry, json_t* description);
// The registered description with that "uuid" (borrowed), or none.
json_t* Displays_GetDisplay(Displays* registry, const char* uuidText);
// 1 and no change while a description is registered; else 0 after destroying the session and
// releasing the folder name. Safe on a zeroed record and twice.
int Displays_Dispose(Displays* registry);
// Disposes and, on 0, frees and empties the pointer.
int Displays_DisposePtr(Displays** registry);
void Displays_DisposeGlobal(void);
// Walks the folder and tests each name for the ending ".display"; keeps nothing. 0; -1 the
// folder cannot be read.
int Displays_LoadPath(Displays* registry, const char* path);
// The session's JSON handler: "Discover", "SetStartpage" (encrypted requests only),
// "GetStartpage", "GetList", "GetDisplay", "get".
int Displays_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply,
                                 uint64_t nowMs);
