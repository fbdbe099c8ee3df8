// The controller's download-and-replace routine behind the self-update manager's Start and Stop
// hooks, and the trial that every new build has to pass.
//
// Install: the new build is downloaded (https only) into the core's "tmp" folder, then hashed and
// copied in steps of SELFUPDATE_STEP_BYTES, one step per task turn, into "<executable>.new"
// beside the executable that is actually running; a digest that differs ends the update. The
// former executable is kept as "<executable>.tmp" (a hard link, or a stepped copy), the new file
// is synced by a thread of its own while the copy goes on (Libs/FileSync: the loop's thread never
// waits for the disk), made executable (0755), and renamed over the executable. Only then is
// a reboot armed (4 s, software update). Any failure is logged, the running build stays, and the
// manager waits its check interval before it tries again.
//
// Trial: before the rename the record "selfupdate.json" notes the build as "installed". The new
// build's first start marks it "started"; it comes online with its first encrypted session to
// the auth server (with a cloud configured, option `cloud`) or, without a cloud, by running
// SELFUPDATE_TRIAL_MS (option `update_trial_ms`) without failing. A build that exits, stops its
// heartbeat or does not come online in that time is replaced by the former executable: the
// health process of the supervised mode does it at once; without one, the build itself does it
// at the end of the time, and a build that ended before is rolled back by the next start. The
// rolled-back build is then refused until the configured target changes.
#pragma once
#include <cstdint>

#define SELFUPDATE_DOWNLOAD_PATH "tmp/software.bin"
#define SELFUPDATE_RECORD_FILE "selfupdate.json"
#define SELFUPDATE_STEP_BYTES (256u * 1024u)
#define SELFUPDATE_FLUSH_BYTES (4u * 1024u * 1024u)  // synced (and removed) in pieces of this size
#define SELFUPDATE_SYNC_POLL_MS 2u  // how often a sync running on the sync thread is looked at
#define SELFUPDATE_MAX_IMAGE_BYTES (64ull * 1024u * 1024u)
#define SELFUPDATE_DOWNLOAD_DEADLINE_MS (30ull * 60u * 1000u)
#define SELFUPDATE_DOWNLOAD_TIMEOUT_MS 30000u
#define SELFUPDATE_TRIAL_MS 120000u
#define SELFUPDATE_TRIAL_MS_MAX (24u * 3600u * 1000u)  // the largest update_trial_ms
#define SELFUPDATE_REBOOT_MS 4000u

enum SelfUpdate_Phase : int32_t {
  SelfUpdate_Phase_None = 0,
  SelfUpdate_Phase_Installed = 1,  // replaced, not yet started
  SelfUpdate_Phase_Started = 2,    // started, not yet online
  SelfUpdate_Phase_Online = 3,     // came online; the next start clears the trial
};

// What "selfupdate.json" holds.
struct SelfUpdate_Record {
  int32_t phase;           // SelfUpdate_Phase
  uint32_t build;          // the build on trial
  uint32_t previous;       // the build it replaced
  uint32_t target;         // the configured target when it was installed
  uint32_t refusedBuild;   // a rolled-back build (0 none) ...
  uint32_t refusedTarget;  // ... refused while the target is still this one
};

// 0 read; 1 no record (all zero); -1 unreadable (all zero, logged).
int SelfUpdate_ReadRecord(SelfUpdate_Record* record);
// 0; -1 the file could not be written (logged).
int SelfUpdate_WriteRecord(const SelfUpdate_Record* record);

// Installs the Start and Stop hooks into the self-update manager (when it exists), and starts
// the trial watch when this process is a build on trial.
void SelfUpdate_Install(void);
// The executable that is replaced; the running program file unless set (tests).
void SelfUpdate_SetExecutable(const char* path);
// The largest image taken (bytes; 0 restores SELFUPDATE_MAX_IMAGE_BYTES).
void SelfUpdate_SetMaxImageBytes(uint64_t bytes);
// Start hook: starts the download. 0; -1 the download did not start (logged
// "VexaController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i"); -2 not an https URL; -3 the
// build was rolled back and the target has not changed since.
int VexaController_OTAStart(const char* url, const uint8_t hash[16]);
// Stop hook: cancels a running download or replacement. 0.
int VexaController_OTAStop(void);
// True while an image is hashed and copied.
bool SelfUpdate_Replacing(void);
// The replacement in one go (tools and tests; the controller runs it in steps). Results: 0; -1
// the download cannot be read or is too large; -2 the new file cannot be written or synced; -4
// its digest differs; -5 the former executable cannot be kept; -6 the rename failed. On failure
// the executable is as it was.
int SelfUpdate_ReplaceExecutable(const char* downloaded, const uint8_t md5[16], const char* executable);

// Removes what an update that did not finish left behind ("<executable>.new",
// "<executable>.tmp.new", SELFUPDATE_DOWNLOAD_PATH and its ".part" file); the former executable
// stays. Only while no update runs: SelfUpdate_Boot calls it.
void SelfUpdate_CleanUp(void);
// At program start, before anything else runs: the leftovers of an update cut short are removed,
// and a build that was started once and never came online is rolled back. 0 go on; 1 rolled
// back: the caller executes the program anew.
int SelfUpdate_Boot(void);
// The phase of the trial in the record (SelfUpdate_Phase_None without one).
int32_t SelfUpdate_TrialPhase(void);
// Puts the former executable back, refuses the build on trial and clears the trial. 0; -1 no
// trial or no former executable; -2 the rename failed. why goes into the log line.
int SelfUpdate_Rollback(const char* why);
// Notes that the build on trial came online. 0; -1 no trial.
int SelfUpdate_MarkOnline(void);
// The trial time (option update_trial_ms, else SELFUPDATE_TRIAL_MS).
uint32_t SelfUpdate_TrialMs(void);
// True when a cloud is configured, so coming online means reaching it.
bool SelfUpdate_CloudConfigured(void);
