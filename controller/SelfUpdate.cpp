// Download, stepped replacement and trial. The replacement never leaves a half-written
// executable behind: the new build is written beside it under another name and moved over it
// with one rename, after a hard link (or a copy) has kept the former file. A big image is never
// read, hashed, copied or synced in one go: each task turn moves at most one step, so the loop
// keeps its pace while the image is installed.
#include "controller/SelfUpdate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <jansson.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/AtomicFile.h"
#include "Libs/File.h"
#include "Libs/FileSync.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/SystemTime.h"
#include "Libs/wrintf.h"
#include "apps/OTA.h"
#include "com/AuthClient.h"
#include "com/SimpleHTTPClient.h"
#include "controller/Daemon.h"
#include "core/Args.h"
#include "core/Program.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"

namespace {

std::string g_Executable;
uint64_t g_MaxImage = SELFUPDATE_MAX_IMAGE_BYTES;
SimpleHTTPClient* g_Download = nullptr;
int32_t g_DownloadVersion = 0;
uint8_t g_DownloadHash[16];
bool g_OnTrial = false;  // this process is the build on trial and was started as such

const char* Executable() { return g_Executable.empty() ? Program_Path() : g_Executable.c_str(); }

// ---- The stepped copy ----------------------------------------------------------------------------

uint8_t g_Block[SELFUPDATE_STEP_BYTES];

// One file copied into an atomic write, a step at a time, optionally hashed on the way. Its
// syncs run on the sync thread: every few MiB one is begun, and the copy waits for the one before
// it to end before it writes more, so what a sync has to flush stays small and the loop's thread
// never waits for the disk.
struct Copy {
  FILE* in = nullptr;
  AtomicFile out{};
  bool writing = false;  // out holds an open temporary file
  MD5_CTX md5;
  uint64_t done = 0;
  uint64_t flushed = 0;  // bytes whose sync was begun
  FileSync sync{};
  bool finalBegun = false;  // the sync of the whole file was begun

  // 0 or -1.
  int Open(const char* from, const char* to, const char* suffix, unsigned mode) {
    Close();
    FileSync_Dispose(&sync);
    FileSync_Initialize(&sync);
    done = flushed = 0;
    finalBegun = false;
    MD5_Init(&md5);
    if (File_Open(&in, from, "rb") != 0) in = nullptr;
    if (!in) return -1;
    writing = AtomicFile_OpenSuffix(&out, to, suffix, mode) == 0;
    // An executable is 0755 whatever the umask.
    if (writing) fchmod(fileno(out.file), mode);
    return writing ? 0 : -1;
  }
  // Begins a sync on the thread, or syncs here when there is none. 0 begun or done; -1 failed.
  int BeginSync(bool dataOnly) {
    int fd = fileno(out.file);
    if (FileSync_Begin(&sync, fd, dataOnly) == 0) return 0;
    return (dataOnly ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : -1;
  }
  // 0 more to come; 1 all copied; 2 waiting for the sync before; -1 failed.
  int Step() {
    if (done - flushed >= SELFUPDATE_FLUSH_BYTES) {
      int rc = FileSync_Poll(&sync);
      if (rc == 1) return 2;
      if (rc < 0 || BeginSync(true) != 0) return -1;
      flushed = done;
    }
    size_t n = fread(g_Block, 1, sizeof(g_Block), in);
    if (n == 0) return ferror(in) ? -1 : 1;
    MD5_Update(&md5, g_Block, (unsigned long)n);
    if (AtomicFile_Write(&out, g_Block, n) != 0 || fflush(out.file) != 0) return -1;
    done += n;
    return 0;
  }
  // Brings the whole file to the disk. 0 done; 1 still running; -1 failed.
  int Sync() {
    int rc = FileSync_Poll(&sync);
    if (rc != 0 || finalBegun) return rc;
    finalBegun = true;
    flushed = done;
    if (BeginSync(false) != 0) return -1;
    return FileSync_Poll(&sync);
  }
  void Close() {
    if (in) fclose(in);
    in = nullptr;
  }
  // Renames the written file over its target. AtomicFile_Commit's results.
  int Commit() {
    writing = false;
    return AtomicFile_Commit(&out);
  }
  void Abort() {
    Close();
    FileSync_Dispose(&sync);  // the temporary file goes only once nobody syncs it
    if (writing) AtomicFile_Abort(&out);
    writing = false;
  }
};

enum Stage {
  Stage_Idle,
  Stage_Download,  // the download runs (its client writes the part file out as it grows)
  Stage_Copy,
  Stage_KeepFormer,
  Stage_Sync,
  Stage_Done,
  Stage_Failed,
  Stage_Remove,  // the download is removed in steps, then the update ends with result
};

struct Job {
  Stage stage = Stage_Idle;
  Copy image;   // the download into "<executable>.new"
  Copy former;  // the running executable into "<executable>.tmp" where no hard link can be made
  bool copyingFormer = false;
  uint8_t want[16];
  uint32_t build = 0;
  int result = 0;
  std::string exe;
  StateMachineTask* task = nullptr;
} g_Job;

int Fail(int rc, const char* what) {
  wrintf("SelfUpdate: %s (%i); staying on this build\r\n", what, rc);
  g_Job.image.Abort();
  g_Job.former.Abort();
  g_Job.stage = Stage_Failed;
  g_Job.result = rc;
  return rc;
}

int Begin(const char* downloaded, const uint8_t md5[16], const char* executable, uint32_t build) {
  g_Job.image.Abort();
  g_Job.former.Abort();
  g_Job.stage = Stage_Idle;
  g_Job.copyingFormer = false;
  g_Job.build = build;
  g_Job.result = 0;
  if (!downloaded || !executable || !*executable || access(Folder_GetFullPath(downloaded), R_OK) != 0)
    return Fail(-1, "the download cannot be read");
  uint64_t size = File_Size(downloaded);
  if (size > g_MaxImage) return Fail(-1, "the image is larger than an image may be");
  g_Job.exe = executable;
  memcpy(g_Job.want, md5, 16);
  if (g_Job.image.Open(downloaded, executable, ".new", 0755) != 0) return Fail(-2, "cannot write the new file");
  wrintf("SelfUpdate: hashing and copying %llu bytes into %s.new\r\n", (unsigned long long)size, executable);
  g_Job.stage = Stage_Copy;
  return 0;
}

// Keeps the running executable as "<exe>.tmp": a hard link costs nothing; a file system without
// them gets a stepped copy.
int KeepFormer() {
  std::string former = g_Job.exe + ".tmp";
  unlink(former.c_str());
  if (access(g_Job.exe.c_str(), F_OK) != 0 || link(g_Job.exe.c_str(), former.c_str()) == 0) return 1;
  g_Job.copyingFormer = true;
  return g_Job.former.Open(g_Job.exe.c_str(), former.c_str(), ".new", 0755) == 0 ? 0 : -1;
}

void WriteInstalled(uint32_t build) {
  SelfUpdate_Record r;
  SelfUpdate_ReadRecord(&r);
  r.phase = SelfUpdate_Phase_Installed;
  r.build = build;
  r.previous = OTA_RUNNING_BUILD;
  r.target = OTA_Target();
  SelfUpdate_WriteRecord(&r);
}

void ClearTrial() {
  SelfUpdate_Record r;
  SelfUpdate_ReadRecord(&r);
  r.phase = SelfUpdate_Phase_None;
  r.build = r.previous = r.target = 0;
  SelfUpdate_WriteRecord(&r);
}

// One step of the replacement. 0 more to do; 1 done; 2 waiting for a sync; negative failed.
int Step() {
  switch (g_Job.stage) {
    case Stage_Copy: {
      int rc = g_Job.image.Step();
      if (rc < 0) return Fail(-2, "cannot write the new file");
      if (rc == 2) return 2;
      if (rc == 0) {
        if (g_Job.image.done > g_MaxImage) return Fail(-1, "the image is larger than an image may be");
        return 0;
      }
      g_Job.image.Close();
      uint8_t got[16];
      MD5_Final(got, &g_Job.image.md5);
      if (memcmp(got, g_Job.want, 16) != 0) return Fail(-4, "the image does not match its digest");
      wrintf("SelfUpdate: the image matches its digest; keeping the former build as %s.tmp\r\n", g_Job.exe.c_str());
      rc = KeepFormer();
      if (rc < 0) return Fail(-5, "cannot keep the former executable");
      g_Job.stage = rc == 1 ? Stage_Sync : Stage_KeepFormer;
      return 0;
    }
    case Stage_KeepFormer: {
      int rc = g_Job.former.Step();
      if (rc < 0) return Fail(-5, "cannot keep the former executable");
      if (rc == 2) return 2;
      if (rc == 1) {
        g_Job.former.Close();
        rc = g_Job.former.Sync();
        if (rc < 0) return Fail(-5, "cannot keep the former executable");
        if (rc == 1) return 2;
        if (g_Job.former.Commit() != 0) return Fail(-5, "cannot keep the former executable");
        g_Job.stage = Stage_Sync;
      }
      return 0;
    }
    case Stage_Sync: {
      int rc = g_Job.image.Sync();
      if (rc < 0) return Fail(-2, "cannot sync the new file");
      if (rc == 1) return 2;
      // The record goes first: a crash after the rename still finds the build on trial.
      if (g_Job.build) WriteInstalled(g_Job.build);
      if (g_Job.image.Commit() != 0) {
        if (g_Job.build) ClearTrial();
        return Fail(-6, "the rename failed");
      }
      wrintf("SelfUpdate: %s replaced, the former build kept as %s.tmp\r\n", g_Job.exe.c_str(), g_Job.exe.c_str());
      g_Job.stage = Stage_Done;
      return 1;
    }
    case Stage_Done: return 1;
    case Stage_Failed: return g_Job.result;
    default: return -1;
  }
}

// Shortens the download by a step per turn: freeing a big file at once takes long. 0 more; 1 gone.
int RemoveStep() {
  std::string path = Folder_GetFullPath(SELFUPDATE_DOWNLOAD_PATH);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size > SELFUPDATE_FLUSH_BYTES) {
    int rc = ftruncate(fd, st.st_size - (off_t)SELFUPDATE_FLUSH_BYTES);
    close(fd);
    if (rc == 0) return 0;
  } else if (fd >= 0) {
    close(fd);
  }
  unlink(path.c_str());
  return 1;
}

void ReplaceTask(StateMachineTask* task, uint64_t now) {
  if (g_Job.stage == Stage_Download) {
    // The download's own callback moves the job on and asks for the next pass.
    StateMachineWorker_RunBy(task, STATEMACHINE_RUN_NEVER);
    return;
  }
  if (g_Job.stage != Stage_Remove) {
    int rc = Step();
    if (rc == 0) {
      StateMachineWorker_MoreWork(task);
      return;
    }
    if (rc == 2) {
      // The sync thread says nothing when it is done: the task looks again shortly.
      StateMachineWorker_RunBy(task, now + SELFUPDATE_SYNC_POLL_MS);
      return;
    }
    g_Job.result = rc < 0 ? rc : 0;
    g_Job.stage = Stage_Remove;
  }
  if (RemoveStep() == 0) {
    StateMachineWorker_MoreWork(task);
    return;
  }
  StateMachineWorker_DeleteTask(task);
  g_Job.task = nullptr;
  g_Job.stage = Stage_Idle;
  if (g_Job.result < 0) return OTA_Failed();
  VexaCore_Reboot(SELFUPDATE_REBOOT_MS, VEXACORE_REBOOT_SOFTWARE_UPDATE);
}

void StopJob() {
  if (g_Job.task) StateMachineWorker_DeleteTask(g_Job.task);
  g_Job.task = nullptr;
  g_Job.image.Abort();
  g_Job.former.Abort();
  g_Job.stage = Stage_Idle;
}

void OTAStartCallback(void*, SimpleHTTPClient_Event event, SimpleHTTPClient* client) {
  bool mine = client == g_Download;
  g_Download = nullptr;
  // The update may have been stopped or replaced by another one since this download began.
  if (!mine || !g_OTA || !g_OTA->started || g_OTA->version != g_DownloadVersion) {
    wrintf("VexaController_OTAStartCallback: update no longer wanted\r\n");
    return;
  }
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("OTA_CheckLatestCallback: HTTP error\r\n");
    StopJob();
    return OTA_Failed();
  }
  wrintf(">>>>>>>>>>>>>>>>>>>VexaController_OTAStartCallback: Download completed<<<<<<<<<<<<<<<<<<<\r\n");
  if (Begin(client->localPath, g_DownloadHash, Executable(), (uint32_t)g_DownloadVersion) != 0)
    g_Job.stage = Stage_Remove;  // the task removes the download and reports the failure
  StateMachineWorker_MoreWork(g_Job.task);
}

// ---- The record ------------------------------------------------------------------------------

uint32_t Member(json_t* o, const char* name) {
  json_t* v = json_object_get(o, name);
  return json_is_integer(v) && json_integer_value(v) >= 0 && json_integer_value(v) <= UINT32_MAX
             ? (uint32_t)json_integer_value(v)
             : 0;
}

const char* const kPhases[] = {"none", "installed", "started", "online"};

// ---- The trial in the build on trial ---------------------------------------------------------

uint64_t g_TrialEnds = 0;

void TrialTask(StateMachineTask* task, uint64_t now) {
  if (g_TrialEnds == 0) g_TrialEnds = now + SelfUpdate_TrialMs();
  bool cloud = SelfUpdate_CloudConfigured();
  bool online = cloud && Auth_Client_IsConnected();
  bool supervised = g_Daemon.health != 0;
  if (!online && now < g_TrialEnds) {
    StateMachineWorker_RunBy(task, now + 1000 < g_TrialEnds ? now + 1000 : g_TrialEnds);
    return;
  }
  StateMachineWorker_DeleteTask(task);
  g_OnTrial = false;
  if (online) {
    wrintf("SelfUpdate: build %u came online (first session with the auth server)\r\n", OTA_RUNNING_BUILD);
    SelfUpdate_MarkOnline();
    if (!supervised) ClearTrial();  // the health process clears it when it takes the build over
    return;
  }
  // The time is up. Without a cloud a run this long without failing is the sign; the health
  // process keeps that time itself.
  if (supervised) return;
  if (!cloud) {
    wrintf("SelfUpdate: build %u ran %u ms without failing; it stays\r\n", OTA_RUNNING_BUILD, SelfUpdate_TrialMs());
    ClearTrial();
    return;
  }
  if (SelfUpdate_Rollback("it did not come online in time") == 0)
    VexaCore_Reboot(0, VEXACORE_REBOOT_SOFTWARE_UPDATE);
}

}  // namespace

int SelfUpdate_ReadRecord(SelfUpdate_Record* r) {
  memset(r, 0, sizeof(*r));
  if (!File_Exist(SELFUPDATE_RECORD_FILE)) return 1;
  JSONRef doc(json_load_file(Folder_GetFullPath(SELFUPDATE_RECORD_FILE), 0, nullptr));
  if (!json_is_object(doc.value)) {
    wrintf("SelfUpdate: %s is unreadable\r\n", SELFUPDATE_RECORD_FILE);
    return -1;
  }
  const char* phase = json_string_value(json_object_get(doc.value, "phase"));
  for (int i = 0; phase && i < 4; ++i)
    if (strcmp(phase, kPhases[i]) == 0) r->phase = i;
  r->build = Member(doc.value, "build");
  r->previous = Member(doc.value, "previous");
  r->target = Member(doc.value, "target");
  r->refusedBuild = Member(doc.value, "refusedBuild");
  r->refusedTarget = Member(doc.value, "refusedTarget");
  return 0;
}

int SelfUpdate_WriteRecord(const SelfUpdate_Record* r) {
  int phase = r->phase >= 0 && r->phase < 4 ? r->phase : 0;
  JSONRef doc(json_pack("{s:s,s:I,s:I,s:I,s:I,s:I}", "phase", kPhases[phase], "build", (json_int_t)r->build,
                        "previous", (json_int_t)r->previous, "target", (json_int_t)r->target, "refusedBuild",
                        (json_int_t)r->refusedBuild, "refusedTarget", (json_int_t)r->refusedTarget));
  JSONText text(doc.value, JSON_COMPACT);
  AtomicFileGuard file;
  if (!text.text || file.Open(SELFUPDATE_RECORD_FILE, ATOMICFILE_MODE_DEFAULT) != 0 ||
      file.Write(text.text, strlen(text.text)) != 0 || file.Commit() != 0) {
    wrintf("SelfUpdate: cannot write %s\r\n", SELFUPDATE_RECORD_FILE);
    return -1;
  }
  return 0;
}

void SelfUpdate_SetExecutable(const char* path) { g_Executable = path ? path : ""; }

void SelfUpdate_SetMaxImageBytes(uint64_t bytes) { g_MaxImage = bytes ? bytes : SELFUPDATE_MAX_IMAGE_BYTES; }

bool SelfUpdate_Replacing(void) {
  return g_Job.stage == Stage_Copy || g_Job.stage == Stage_KeepFormer || g_Job.stage == Stage_Sync;
}

int SelfUpdate_ReplaceExecutable(const char* downloaded, const uint8_t md5[16], const char* executable) {
  int rc = Begin(downloaded, md5, executable, 0);
  while (rc == 0) rc = Step();
  return rc == 1 ? 0 : rc;
}

int VexaController_OTAStart(const char* url, const uint8_t hash[16]) {
  VexaController_OTAStop();
  if (!url || strncmp(url, "https://", 8) != 0) {
    wrintf("VexaController_OTAStart: only an https URL is taken\r\n");
    return -2;
  }
  uint32_t build = g_OTA ? (uint32_t)g_OTA->version : 0;
  SelfUpdate_Record r;
  SelfUpdate_ReadRecord(&r);
  if (r.refusedBuild != 0) {
    uint32_t target = OTA_Target();
    if (r.refusedTarget != target) {
      // The target changed since the rollback: the refusal has served its purpose.
      r.refusedBuild = r.refusedTarget = 0;
      SelfUpdate_WriteRecord(&r);
    } else if (r.refusedBuild == build) {
      wrintf("VexaController_OTAStart: build %u was rolled back; not tried again until the target changes\r\n", build);
      return -3;
    }
  }
  SimpleHTTPClient_Config config = {};
  snprintf(config.url, sizeof(config.url), "%s", url);
  snprintf(config.localPath, sizeof(config.localPath), "%s", SELFUPDATE_DOWNLOAD_PATH);
  // The digest is checked in steps after the download, not by the client in one go.
  memcpy(g_DownloadHash, hash, 16);
  config.timeout = SELFUPDATE_DOWNLOAD_TIMEOUT_MS;
  config.deadlineMs = SELFUPDATE_DOWNLOAD_DEADLINE_MS;
  config.maxBytes = g_MaxImage;
  config.callback = OTAStartCallback;
  g_Job.task = StateMachineWorker_CreateTask(nullptr, ReplaceTask, "SelfUpdate", nullptr);
  if (!g_Job.task) {
    wrintf("VexaController_OTAStart: no task for the update\r\n");
    return -1;
  }
  g_Job.stage = Stage_Download;
  int rc = SimpleHTTPClient_StartDownload(&config, &g_Download);
  if (rc != 0) {
    wrintf("VexaController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i\r\n", rc);
    StopJob();
    return -1;
  }
  g_DownloadVersion = (int32_t)build;
  return 0;
}

int VexaController_OTAStop(void) {
  if (g_Download) SimpleHTTPClient_Cancel(g_Download);
  g_Download = nullptr;
  StopJob();
  return 0;
}

void SelfUpdate_Install(void) {
  if (!g_OTA) return;
  g_OTA->Start = VexaController_OTAStart;
  g_OTA->Stop = VexaController_OTAStop;
  if (g_OnTrial && !StateMachineWorker_CreateTask(nullptr, TrialTask, "SelfUpdate", "trial"))
    wrintf("SelfUpdate: no task for the trial\r\n");
}

uint32_t SelfUpdate_TrialMs(void) {
  uint64_t v = SELFUPDATE_TRIAL_MS;
  // The start refuses a value that does not parse; one set here some other way keeps the default.
  if (*Args_Read("update_trial_ms")) Args_ParseUInt(Args_Read("update_trial_ms"), 1, SELFUPDATE_TRIAL_MS_MAX, &v);
  return (uint32_t)v;
}

bool SelfUpdate_CloudConfigured(void) {
  const char* cloud = Args_Read("cloud");
  return cloud && *cloud;
}

int32_t SelfUpdate_TrialPhase(void) {
  SelfUpdate_Record r;
  SelfUpdate_ReadRecord(&r);
  return r.phase;
}

int SelfUpdate_MarkOnline(void) {
  SelfUpdate_Record r;
  SelfUpdate_ReadRecord(&r);
  if (r.phase == SelfUpdate_Phase_None) return -1;
  r.phase = SelfUpdate_Phase_Online;
  return SelfUpdate_WriteRecord(&r) == 0 ? 0 : -1;
}

int SelfUpdate_Rollback(const char* why) {
  SelfUpdate_Record r;
  SelfUpdate_ReadRecord(&r);
  if (r.phase == SelfUpdate_Phase_None) return -1;
  std::string exe = Executable(), former = exe + ".tmp";
  wrintf("SelfUpdate: build %u failed its trial (%s); putting build %u back\r\n", r.build, why ? why : "",
         r.previous);
  if (access(former.c_str(), F_OK) != 0) {
    wrintf("SelfUpdate: no former executable %s; build %u stays\r\n", former.c_str(), r.build);
    ClearTrial();
    return -1;
  }
  if (rename(former.c_str(), exe.c_str()) != 0) {
    wrintf("SelfUpdate: rename failed: %s\r\n", strerror(errno));
    return -2;
  }
  r.refusedBuild = r.build;
  r.refusedTarget = r.target;
  r.phase = SelfUpdate_Phase_None;
  r.build = r.previous = r.target = 0;
  SelfUpdate_WriteRecord(&r);
  wrintf("SelfUpdate: %s is the former build again; build %u is refused until the target changes\r\n",
         exe.c_str(), r.refusedBuild);
  return 0;
}

// What an update that was cut short (the process killed during its download or its copy) leaves
// behind: up to an image's size each, and a "<executable>.new" in place would make the next
// update's new file fail to open. At start no update runs yet, so all of it can go; the former
// executable ("<executable>.tmp") stays, since a trial may need it.
void SelfUpdate_CleanUp(void) {
  std::string exe = Executable();
  std::string download = Folder_GetFullPath(SELFUPDATE_DOWNLOAD_PATH);
  const std::string left[] = {exe + ".new", exe + ".tmp.new", download, download + ".part"};
  for (const std::string& path : left) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (unlink(path.c_str()) == 0)
      wrintf("SelfUpdate: removed %s, left by an update that did not finish\r\n", path.c_str());
    else
      wrintf("SelfUpdate: cannot remove %s: %s\r\n", path.c_str(), strerror(errno));
  }
}

int SelfUpdate_Boot(void) {
  SelfUpdate_CleanUp();
  SelfUpdate_Record r;
  if (SelfUpdate_ReadRecord(&r) != 0 || r.phase == SelfUpdate_Phase_None) return 0;
  if (r.build != OTA_RUNNING_BUILD) {
    // Another build runs: the new one never got to start (the rename did not happen), or the
    // trial was undone by other means. Only a build that ran may be refused.
    if (r.phase == SelfUpdate_Phase_Installed) {
      ClearTrial();
      return 0;
    }
    r.refusedBuild = r.build;
    r.refusedTarget = r.target;
    r.phase = SelfUpdate_Phase_None;
    r.build = r.previous = r.target = 0;
    SelfUpdate_WriteRecord(&r);
    return 0;
  }
  switch (r.phase) {
    case SelfUpdate_Phase_Installed:
      wrintf("SelfUpdate: build %u starts on trial\r\n", r.build);
      r.phase = SelfUpdate_Phase_Started;
      SelfUpdate_WriteRecord(&r);
      g_OnTrial = true;
      return 0;
    case SelfUpdate_Phase_Started:
      return SelfUpdate_Rollback("it ended before it came online") == 0 ? 1 : 0;
    default:
      wrintf("SelfUpdate: build %u passed its trial\r\n", r.build);
      ClearTrial();
      return 0;
  }
}
