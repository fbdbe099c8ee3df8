// The controller's download-and-replace routine behind the self-update manager's Start and Stop
// hooks. The new build is downloaded into the core's "tmp" folder with its MD5 checked, copied to
// "<executable>.new" beside the executable that is actually running, synced, made executable
// (mode 0755), checked again and renamed over the executable; the former file stays as
// "<executable>.tmp" for a rollback. Only then is a reboot armed (4 s, software update). Any
// failure is logged, the running build stays, and the manager waits its check interval before
// it tries again.
#pragma once
#include <cstdint>

#define SELFUPDATE_DOWNLOAD_PATH "tmp/software.bin"

// Installs the Start and Stop hooks into the self-update manager (when it exists).
void SelfUpdate_Install(void);
// The executable that is replaced; the running program file unless set (tests).
void SelfUpdate_SetExecutable(const char* path);
// Start hook: starts the download. 0; -1 (logged "VexaController_OTAStart: SimpleHTTPClient_DOWNLOAD
// failed: %i").
int VexaController_OTAStart(const char* url, const uint8_t hash[16]);
// Stop hook: cancels a running download. 0.
int VexaController_OTAStop(void);
// The replacement itself. Results: 0; -1 the download cannot be read; -2 the new file cannot be
// written or synced; -3 it cannot be made executable; -4 its digest differs; -5 the former
// executable cannot be kept; -6 the rename failed. On failure the executable is as it was.
int SelfUpdate_ReplaceExecutable(const char* downloaded, const uint8_t md5[16], const char* executable);
