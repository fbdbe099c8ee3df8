// The device's identity: the hardware address of the network interface that carries the
// default route.
#pragma once

#include <cstdint>

#define IDENTITY_IFNAME_SIZE 16

// Name of the default-route interface. Results: 0 found; -1 none.
int get_default_route_interface(char name[IDENTITY_IFNAME_SIZE]);
// The same from another route table (tests).
int get_default_route_interface_from(const char* routePath, char name[IDENTITY_IFNAME_SIZE]);
// Six-byte hardware address of an interface. Results: 0; -1 no such interface or no usable
// address (an all-zero address counts as missing).
int get_mac_address(const char* name, uint8_t mac[6]);
// Both steps. Results: 0; -1.
int get_mac_default_route(uint8_t mac[6]);
