#include "controller/Main.h"

#include <cstdio>
#include <cstring>

#include "Libs/wrintf.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "apps/OTA.h"
#include "com/AuthClient.h"
#include "com/CloudEndpoint.h"
#include "com/TLSClient.h"
#include "com/VexaCoreKeys.h"
#include "controller/CloudStartup.h"
#include "controller/Console.h"
#include "controller/Daemon.h"
#include "controller/SelfUpdate.h"
#include "controller/StopSignal.h"
#include "controller/VexaController.h"
#include "core/Args.h"
#include "core/Identity.h"
#include "core/Program.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "core/Vexa_DNSClient.h"

namespace {

// Why a value is refused, or nullptr when it is taken.
using OptionCheck = const char* (*)(const char* value);

const char* CheckCloud(const char* value) {
  CloudEndpoint endpoint;
  switch (CloudEndpoint_Parse(value, &endpoint)) {
    case 0:
    case CloudEndpoint_NOT_CONFIGURED: return nullptr;
    case CloudEndpoint_PARSE_BAD_PORT: return "the port is not a number from 1 to 65535";
    default: return "the host is empty or holds a character other than A-Z a-z 0-9 . -";
  }
}

const char* CheckResolver(const char* value) {
  uint32_t address = 0;
  uint16_t port = 0;
  switch (Vexa_DNSClient_ParseResolver(value, &address, &port)) {
    case VEXA_DNS_RESOLVER_BAD_ADDRESS: return "not a dotted IPv4 address";
    case VEXA_DNS_RESOLVER_BAD_PORT: return "the port is not a number from 1 to 65535";
    default: return nullptr;
  }
}

const char* CheckDaemon(const char* value) {
  return !*value || strcmp(value, DAEMON_FOREGROUND) == 0 ? nullptr : "the value is none or \"foreground\"";
}

const char* CheckMs(const char* value, uint64_t max, const char* why) {
  uint64_t v = 0;
  return Args_ParseUInt(value, 1, max, &v) == 0 ? nullptr : why;
}
const char* CheckTrialMs(const char* value) {
  return CheckMs(value, SELFUPDATE_TRIAL_MS_MAX, "not a whole number of milliseconds from 1 to 86400000");
}
const char* CheckDaemonMs(const char* value) {
  return CheckMs(value, DAEMON_OPTION_MS_MAX, "not a whole number of milliseconds from 1 to 3599999");
}

struct Option {
  const char* name;
  const char* form;  // how the value is written, for --help
  const char* help;
  OptionCheck check;  // none: any text
};

// Every option the controller reads; the configuration reference of README.md describes each.
const Option kOptions[] = {
    {"cloud", "host[:port] | tls://host[:port]", "the cloud link (default: none, offline)", CheckCloud},
    {"ca_bundle", "file", "trusted CAs for TLS (default /etc/ssl/certs/ca-certificates.crt)", nullptr},
    {"dns", "address[:port]", "the resolver (default: the nameservers of /etc/resolv.conf)", CheckResolver},
    {"ota_endpoint", "https://host[:port]", "the self-update's endpoint (default: none)", nullptr},
    {"key_endpoint", "https://host[:port]", "the auth server's key download (default: none)", nullptr},
    {"firmware_endpoint", "https://host[:port]", "the I/O board's firmware endpoint (default: none)", nullptr},
    {"update_trial_ms", "ms", "a new build's trial without a cloud (default 120000)", CheckTrialMs},
    {"hwport", "device", "the I/O board's serial port (default /dev/ttyUSB4)", nullptr},
    {"port", "device", "the device network's serial port (default /dev/ttyUSB0)", nullptr},
    {"rights", "text", "the access rights of a new config.json", nullptr},
    {"daemon", "[=foreground]", "supervised mode: a health process runs the controller (foreground: in this process)",
     CheckDaemon},
    {"daemon_poll_ms", "ms", "supervised mode: the health process's pause (default 1000)", CheckDaemonMs},
    {"daemon_timeout_ms", "ms", "supervised mode: silence before the worker is replaced (default 10000)",
     CheckDaemonMs},
    {"daemon_heartbeat_ms", "ms", "supervised mode: the worker's heartbeat period (default 1000)", CheckDaemonMs},
    {"app_path", "path", "set by the controller itself; a given one is not used", nullptr},
    {"--help", nullptr, "print the options and end", nullptr},
    {"--version", nullptr, "print the version and end", nullptr},
};

void PrintHelp(void) {
  printf("Usage: VexaController [option=value | option:value | option]...\n");
  for (const Option& o : kOptions) {
    char left[64];
    snprintf(left, sizeof(left), "%s%s%s", o.name, o.form && o.form[0] != '[' ? "=" : "", o.form ? o.form : "");
    printf("  %-46s %s\n", left, o.help);
  }
}

// With *end false: run. Otherwise the exit status: 0 after --help or --version, 2 for an option that is not
// known or a value that is refused (one line on standard error naming it). Runs before anything
// is created.
int CheckOptions(bool* end) {
  *end = true;
  if (Args_Exist("--help")) {
    PrintHelp();
    return 0;
  }
  if (Args_Exist("--version")) {
    printf("VexaController %u.%u.%u (build %u)\n", VEXACORE_VERSION_MAJOR, VEXACORE_VERSION_MINOR,
           VEXACORE_VERSION_PATCH, VEXACORE_BUILD);
    return 0;
  }
  const char* names[sizeof(kOptions) / sizeof(kOptions[0])];
  for (size_t i = 0; i < sizeof(kOptions) / sizeof(kOptions[0]); i++) names[i] = kOptions[i].name;
  const ArgsEntry* unknown = Args_FirstUnknown(names, sizeof(names) / sizeof(names[0]));
  if (unknown) {
    fprintf(stderr, "VexaController: unknown option \"%s\" (--help lists the options)\n", unknown->name);
    return 2;
  }
  for (const Option& o : kOptions) {
    if (!o.check || !Args_Exist(o.name)) continue;
    const char* why = o.check(Args_Read(o.name));
    if (why) {
      fprintf(stderr, "VexaController: option %s=\"%s\" refused: %s\n", o.name, Args_Read(o.name), why);
      return 2;
    }
  }
  *end = false;
  return 0;
}

}  // namespace

// The app registry, then the self-update manager, at the same point of the core start-up.
static int StartAppsAndOTA(void) {
  int rc = Apps_InitializeGlobal();
  int ota = OTA_Initialize();
  if (ota < 0) wrintf("OTA_Initialize: %i\r\n", ota);
  return rc;
}

int VexaMain_Run(int argc, char** argv) {
  Program_Init(argc, argv);
  Args_Init(argc, argv);
  bool end = false;
  int optionsStatus = CheckOptions(&end);
  if (end) {
    fflush(stdout);
    Args_Dispose();
    return optionsStatus;
  }
  // A new build that was started once and never came online is undone before it runs again.
  if (SelfUpdate_Boot() == 1) {
    fflush(stdout);
    Program_Execute();
    Args_Dispose();
    return 1;
  }
  // Both the foreground loop and a supervised worker bring the cloud up through the core.
  CloudStartup_Register();
  VexaCore_SetKeysHook(VexaCore_LoadKeys, VexaCore_ReleaseKeys);
  // Configuration, apps and updates answer only requests from a session the auth server opened.
  App_SetEncryptedCheck(App_ArrivedOnTrustedSession);
  VexaCore_SetAppsHooks(StartAppsAndOTA, Apps_DisposeGlobal);
  // Settings for a local download endpoint and its CA (tests, a private mirror).
  if (*Args_Read("ota_endpoint")) OTA_SetEndpoint(Args_Read("ota_endpoint"));
  if (*Args_Read("key_endpoint")) Auth_Client_SetKeyEndpoint(Args_Read("key_endpoint"));
  if (*Args_Read("ca_bundle")) TLSClient_SetDefaultCABundle(Args_Read("ca_bundle"));

  uint8_t mac[6];
  if (get_mac_default_route(mac) != 0) {
    wrintf("Failed to get MAC from default route interface.\r\n");
    fflush(stdout);
    Args_Dispose();
    return 1;
  }

  if (Args_Exist("daemon")) {
    int rc = Daemon_Init(mac, VexaController_Init, VexaController_Dispose);
    if (rc == -2) {
      // Stopped on request (SIGRTMIN+1): not a failure of the start, but the program ends.
      wrintf("Daemon_Init: stopped on request\r\n");
      fflush(stdout);
      Args_Dispose();
      return 1;
    }
    if (rc < 0) {
      wrintf("Daemon_Init: Failed to initialize daemon\r\n");
      fflush(stdout);
      Args_Dispose();
      return 1;
    }
    Daemon_Dispose();
    if (rc == 1) Program_Execute();
    Args_Dispose();
    fflush(stdout);
    return rc == 1 ? 1 : 0;
  }
  // A stop signal during the start-up is carried out once the start-up is done.
  StopSignal_Install();
  VexaCore_Init(mac);
  VexaController_Init();
  if (StopSignal_Descriptor() >= 0) StateMachineWorker_Watch(StopSignal_Descriptor(), STATEMACHINE_WATCH_READ);

  Console_Open();
  bool running = true;
  while (running) {
    VexaCore_Work();
    if (g_VexaCore.rebootNow) {
      wrintf("Rebooting...\r\n");
      running = false;
    }
    if (int signal = StopSignal_Requested(); signal != 0) {
      wrintf("Stop requested by signal %d, stopping...\r\n", signal);
      running = false;
    }
    // Keys are looked for once a pass: a key press ends the wait, and the rounds in between
    // are too short for anyone to notice, but each look costs a read.
    if (g_StateMachineWorker.cursor == nullptr && kbhit()) {
      int key = getchar();
      if (Console_HandleKey(key) == Console_KEY_QUIT) running = false;
    }
    fflush(stdout);
  }

  Console_Close();
  uint8_t reboot = g_VexaCore.rebootNow && !StopSignal_Requested();
  if (StopSignal_Descriptor() >= 0) StateMachineWorker_Unwatch(StopSignal_Descriptor());
  VexaController_Dispose();
  VexaCore_Dispose();
  // Until here a second stop signal ends the process at once.
  StopSignal_Remove();
  int status = 0;
  if (reboot) {
    wrintf("Rebooting now...\r\n");
    Program_Execute();
    // A failed new execution is not a clean end.
    status = 1;
  }
  Args_Dispose();
  fflush(stdout);
  return status;
}
