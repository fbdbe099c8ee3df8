#include "core/Identity.h"

#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Libs/Descriptor.h"

int get_default_route_interface_from(const char* routePath, char name[IDENTITY_IFNAME_SIZE]) {
  FILE* f = fopen(routePath, "re");
  if (!f) return -1;
  char line[256];
  int result = -1;
  if (fgets(line, sizeof(line), f)) {  // header
    while (fgets(line, sizeof(line), f)) {
      char iface[256];
      unsigned long destination = 1;
      if (sscanf(line, "%255s %lx", iface, &destination) != 2 || destination != 0) continue;
      // A name that does not fit an interface name is not cut to another interface's name.
      size_t len = strlen(iface);
      if (len == 0 || len >= IDENTITY_IFNAME_SIZE) continue;
      memcpy(name, iface, len + 1);
      result = 0;
      break;
    }
  }
  fclose(f);
  return result;
}

int get_default_route_interface(char name[IDENTITY_IFNAME_SIZE]) {
  return get_default_route_interface_from("/proc/net/route", name);
}

int get_mac_address(const char* name, uint8_t mac[6]) {
  if (!name || strlen(name) >= IFNAMSIZ) return -1;
  Descriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return -1;
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFHWADDR, &req) < 0) return -1;
  uint8_t address[6];
  memcpy(address, req.ifr_hwaddr.sa_data, 6);
  static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
  if (memcmp(address, zero, 6) == 0) return -1;
  memcpy(mac, address, 6);
  return 0;
}

int get_mac_default_route(uint8_t mac[6]) {
  char name[IDENTITY_IFNAME_SIZE];
  if (get_default_route_interface(name) != 0) return -1;
  return get_mac_address(name, mac);
}
