// Download and replace. The replacement never leaves a half-written executable behind: the new
// build is written beside it under another name and moved over it with one rename, after a hard
// link (or a copy) has kept the former file.
#include "controller/SelfUpdate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/MD5.h"
#include "Libs/wrintf.h"
#include "apps/OTA.h"
#include "com/SimpleHTTPClient.h"
#include "core/Program.h"
#include "core/VexaCore.h"

namespace {

std::string g_Executable;
SimpleHTTPClient* g_Download = nullptr;
int32_t g_DownloadVersion = 0;

const char* Executable() { return g_Executable.empty() ? Program_Path() : g_Executable.c_str(); }

// Copies from to a new file `to` (created exclusively with mode), synced. 0 or -1.
int CopyFile(const char* from, const char* to, mode_t mode) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  unlink(to);
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  int rc = out < 0 ? -1 : 0;
  char block[65536];
  while (rc == 0) {
    ssize_t n = read(in, block, sizeof(block));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -1;
      break;
    }
    for (ssize_t done = 0; rc == 0 && done < n;) {
      ssize_t w = write(out, block + done, (size_t)(n - done));
      if (w <= 0 && errno != EINTR) rc = -1;
      if (w > 0) done += w;
    }
  }
  if (rc == 0 && fsync(out) != 0) rc = -1;
  if (out >= 0 && close(out) != 0) rc = -1;
  close(in);
  if (rc != 0) unlink(to);
  return rc;
}

void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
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
    return OTA_Failed();
  }
  wrintf(">>>>>>>>>>>>>>>>>>>VexaController_OTAStartCallback: Download completed<<<<<<<<<<<<<<<<<<<\r\n");
  int rc = SelfUpdate_ReplaceExecutable(client->localPath, client->md5, Executable());
  if (rc != 0) {
    wrintf("VexaController_OTAStartCallback: replacing the executable failed: %i; staying on this build\r\n", rc);
    return OTA_Failed();
  }
  VexaCore_Reboot(4000, VEXACORE_REBOOT_SOFTWARE_UPDATE);
}

}  // namespace

void SelfUpdate_SetExecutable(const char* path) { g_Executable = path ? path : ""; }

int SelfUpdate_ReplaceExecutable(const char* downloaded, const uint8_t md5[16], const char* executable) {
  if (!downloaded || !executable || !*executable) return -1;
  if (access(downloaded, R_OK) != 0) return -1;
  std::string exe = executable, fresh = exe + ".new", former = exe + ".tmp";
  if (CopyFile(downloaded, fresh.c_str(), 0700) != 0) {
    wrintf("SelfUpdate: cannot write %s\r\n", fresh.c_str());
    return -2;
  }
  if (chmod(fresh.c_str(), 0755) != 0) {
    unlink(fresh.c_str());
    return -3;
  }
  if (MD5_ValidateFile(fresh.c_str(), md5) != 1) {
    wrintf("SelfUpdate: %s does not match its digest\r\n", fresh.c_str());
    unlink(fresh.c_str());
    return -4;
  }
  unlink(former.c_str());
  if (access(exe.c_str(), F_OK) == 0 && link(exe.c_str(), former.c_str()) != 0 &&
      CopyFile(exe.c_str(), former.c_str(), 0755) != 0) {
    unlink(fresh.c_str());
    return -5;
  }
  if (rename(fresh.c_str(), exe.c_str()) != 0) {
    wrintf("SelfUpdate: rename failed: %s\r\n", strerror(errno));
    unlink(fresh.c_str());
    return -6;
  }
  SyncFolderOf(exe);
  wrintf("SelfUpdate: %s replaced, the former build kept as %s\r\n", exe.c_str(), former.c_str());
  return 0;
}

int VexaController_OTAStart(const char* url, const uint8_t hash[16]) {
  if (g_Download) SimpleHTTPClient_Cancel(g_Download);
  g_Download = nullptr;
  SimpleHTTPClient_Config config = {};
  snprintf(config.url, sizeof(config.url), "%s", url ? url : "");
  snprintf(config.localPath, sizeof(config.localPath), "%s", SELFUPDATE_DOWNLOAD_PATH);
  memcpy(config.md5, hash, 16);
  config.callback = OTAStartCallback;
  int rc = SimpleHTTPClient_StartDownload(&config, &g_Download);
  if (rc != 0) {
    wrintf("VexaController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i\r\n", rc);
    return -1;
  }
  g_DownloadVersion = g_OTA ? g_OTA->version : 0;
  return 0;
}

int VexaController_OTAStop(void) {
  if (g_Download) SimpleHTTPClient_Cancel(g_Download);
  g_Download = nullptr;
  return 0;
}

void SelfUpdate_Install(void) {
  if (!g_OTA) return;
  g_OTA->Start = VexaController_OTAStart;
  g_OTA->Stop = VexaController_OTAStop;
}
