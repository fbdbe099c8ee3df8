// The central data's facts that do not depend on the cloud link: the local addresses and the
// members built from the core record and the live configuration.
#include "controller/CoreService.h"

#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"

int CoreService_LocalIPs(char* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  out[0] = 0;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  size_t length = 0;
  int count = 0;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (a->ifa_name && strcmp(a->ifa_name, "lo") == 0) continue;
    char host[NI_MAXHOST];
    if (getnameinfo(a->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    size_t n = strlen(host) + (count ? 1 : 0);
    // Whole addresses only: a cut address would name another host.
    if (length + n >= capacity) break;
    snprintf(out + length, capacity - length, "%s%s", count ? "," : "", host);
    length += n;
    count++;
  }
  freeifaddrs(list);
  return count;
}

static uint32_t _ReverseBytes(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000ff00u) | ((v << 8) & 0x00ff0000u) | (v << 24);
}

int CoreService_FillCentralData(json_t* data, const char* localIPs) {
  if (!json_is_object(data)) return -1;
  json_t* config = g_VexaCore.config;
  json_object_clear(data);
  json_t* location = json_object_get(config, "location");
  int failed = 0;
  failed |= json_object_set_new(data, "network", json_string(ComValue_ToString(&g_VexaCore.network)));
  failed |= json_object_set_new(data, "name", json_string(JSON_getString(config, "name", "", nullptr)));
  failed |= json_object_set_new(data, "location", location ? json_deep_copy(location) : json_null());
  failed |= json_object_set_new(data, "mail", json_string(JSON_getString(config, "mail", "", nullptr)));
  failed |= json_object_set_new(data, "rights", json_string(JSON_getString(config, "rights", "", nullptr)));
  failed |= json_object_set_new(data, "firmware", json_integer(VEXACORE_BUILD));
  if (localIPs && *localIPs) failed |= json_object_set_new(data, "localIPs", json_string(localIPs));
  failed |= json_object_set_new(data, "publicIP", json_integer(_ReverseBytes(g_VexaCore.publicIP)));
  return failed ? -1 : 0;
}
