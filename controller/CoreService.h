// The facts of the central data that the core record and the system give: the local IPv4
// addresses and the members of the central data object.
#pragma once

#include <cstddef>
#include <jansson.h>

// The local address list of the central data holds at most this many characters.
#define VEXACORE_LOCAL_IPS_MAX 1023

// The local IPv4 addresses (every interface but "lo") in dotted form, joined by ",", in the
// order the system lists them; an address that would not fit in `capacity - 1` characters is
// left out with the ones after it. The number of addresses taken; 0 also when the list cannot
// be read.
int CoreService_LocalIPs(char* out, size_t capacity);
// Rebuilds `data` as the central data, members in this order: "network", "name", "location",
// "mail", "rights", "firmware", "localIPs" (only when localIPs is not empty), "publicIP".
// Members from before are dropped, so an address list that is gone does not linger.
// 0; -1 no object or out of memory (the object may then be partly filled).
int CoreService_FillCentralData(json_t* data, const char* localIPs);
