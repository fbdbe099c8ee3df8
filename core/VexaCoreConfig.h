// The core configuration "config.json": one JSON object in the working directory, loaded at
// start-up, repaired where it disagrees with the device, and kept live in `config` of the core
// record for every module that reads it. Members are read by '/'-separated paths with the JSON
// access helpers; a member of the wrong type reads as its default. Members the core does not
// know stay in the live document and are written back unchanged.
//
// The live document is replaced as a whole and only after its file was written, so the file
// and the live document never disagree after a failed write.
#pragma once

#include <cstdint>

#include <jansson.h>

#define VEXACORE_CONFIG_FILE "config.json"
// An existing "config.json" that does not parse is kept under this name before the defaults
// replace it.
#define VEXACORE_CONFIG_BAD_FILE "config.json.bad"

// Members written into a new document.
#define VEXACORE_CONFIG_VERSION 1
#define VEXACORE_CONFIG_DEFAULT_NAME "KTX01"
#define VEXACORE_CONFIG_DEFAULT_AREA 4
// The access rights a new or rights-less document gets, unless the command-line option
// "rights" gives another non-empty text.
#define VEXACORE_CONFIG_DEFAULT_RIGHTS "14426976-6713-5644-1637-882712958921#EMGAE;"
#define VEXACORE_CONFIG_RIGHTS_OPTION "rights"

// Defaults of members a new document leaves out; the readers apply them.
#define VEXACORE_CONFIG_TZ_PATH "timezone/TZ"  // default VEXACORE_DEFAULT_TZ (core/VexaCore.h)
#define VEXACORE_CONFIG_CHANNEL_PATH "firmware/channel"
#define VEXACORE_CONFIG_DEFAULT_CHANNEL "stable"
#define VEXACORE_CONFIG_FIRMWARE_PATH "firmware/version"  // default VEXACORE_BUILD

// The rights text for a new or repaired document: the option "rights" when it is given with a
// non-empty value, else VEXACORE_CONFIG_DEFAULT_RIGHTS.
const char* VexaCore_DefaultRights(void);

// With out empty, or while no document is live: loads "config.json", through a symbolic link
// wherever it leads (a missing one is replaced by the defaults; one that does not parse is
// first kept as "config.json.bad", or for a link as "<its file>.bad"; one that is there but
// cannot be read as a document now is left alone and the defaults only run in memory), repairs
// "id" and "rights", parses "network" into the core record and writes the document when it
// repaired anything. Every write of the document replaces the file a link leads to, atomically
// in that file's folder; the link stays. Then, when out is given, *out receives a new
// reference to the live document (the caller releases it with json_decref).
// Result 0 (a failed write is logged; the repaired document stays live).
int VexaCore_ReadConfig(json_t** out);
// newConfig given: writes it to "config.json" and, only when that succeeded, makes it the live
// document (a reference is taken; the caller keeps its own) and releases the former one.
// newConfig empty: writes the live document; with none live, builds the default document
// (a new random network UUID when the core record holds none), makes it live and writes it.
// Results: 0; -1 no document; -2 writing failed (logged "jansson_dump_file: %i"; with a
// document given, the live one and the file are as they were); VEXACORE_CONFIG_HELD while the
// file is held (VexaCore_ConfigHeld): nothing is written, nothing changes (logged).
#define VEXACORE_CONFIG_HELD -3
int VexaCore_WriteConfig(json_t* newConfig);
// Merges update deeply into a copy of the live document (members of the update replace those
// of the same name, a null sets null, arrays are replaced whole, objects on both sides merge
// member by member) and writes the copy with VexaCore_WriteConfig.
// Results: as VexaCore_WriteConfig; -1 also for an empty update, an update that is not an
// object, or no live document (each logged).
int VexaCore_UpdateConfig(json_t* update);
// Whether "config.json" is held: it is there but could not be read as a document (its
// permissions, EIO, out of descriptors, not a regular file, a link the controller may not follow,
// a linked file that does not parse). The core then runs on the defaults in memory, refuses
// every write over the file and reads it again on a back-off (VexaCore_RetryConfig).
bool VexaCore_ConfigHeld(void);
// Back-off of the reads of a held file: the first after VEXACORE_CONFIG_RETRY_FIRST_MS, each
// next one after twice the wait, at most VEXACORE_CONFIG_RETRY_MAX_MS.
#define VEXACORE_CONFIG_RETRY_FIRST_MS 2000u
#define VEXACORE_CONFIG_RETRY_MAX_MS 300000u
// Reads a held file again when its retry is due. Once it reads, it becomes the live document
// as at start-up (repaired and written when needed). 0 it reads now, with the network id the
// core runs with; VEXACORE_CONFIG_NEW_NETWORK it reads now and names another network id (the
// core record holds the new one; what was opened with the old one needs a new start); 1 nothing
// is held; 2 still held, or not due yet.
#define VEXACORE_CONFIG_NEW_NETWORK 3
int VexaCore_RetryConfig(uint64_t nowMs);
// The monotonic ms of the next read of a held file; UINT64_MAX when nothing is held.
uint64_t VexaCore_ConfigRetryDue(void);
// Releases the live document (and forgets a held file); `config` of the core record is empty afterwards. Safe to call
// twice.
void VexaCore_ReleaseConfig(void);
