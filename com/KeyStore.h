// The public keys of peers, as the sessions need them to verify signatures and to encrypt
// session keys: looked up by the 16 bytes of the key's id. Until the auth client keeps keys in
// step with the cloud, the one lookup finds the key files already in "certs"; the auth client
// plugs its own lookup in through KeyStore_SetLookup.
//
// Records found are kept (at most KEYSTORE_MAX_ENTRIES, the oldest dropped first) and belong to
// the store; a caller uses the record only within the call that looked it up.
#pragma once

#include <cstdint>

struct ComPublicKey;

#define KEYSTORE_MAX_ENTRIES 32

// The signer a session trusts to change the controller: the auth server.
#define KEYSTORE_AUTH_SERVER_ID "53455256-0000-0000-0000-ff2a05746b16"

// Both a session that encrypts towards a peer and a signature check need the key, so the lookup
// asks for a key it does not hold (the auth client then fetches it) and finds it on a later
// lookup once it has arrived. Which keys give authority is not decided here (see
// App_ArrivedOnTrustedSession): only the auth server's.
typedef ComPublicKey* (*KeyStore_Lookup)(const uint8_t id16[16]);

// The public key record of that id, or none. A key file that does not load is not kept.
ComPublicKey* KeyStore_Find(const uint8_t id16[16]);
// Replaces the lookup; none restores the key-file lookup.
void KeyStore_SetLookup(KeyStore_Lookup lookup);
// The lookup in force, for a signature check and for a peer the caller encrypts towards.
ComPublicKey* KeyStore_Get(const uint8_t id16[16]);
ComPublicKey* KeyStore_GetPeer(const uint8_t id16[16]);
// True when id16 is the auth server's id.
bool KeyStore_IsAuthServer(const uint8_t id16[16]);
// Drops every kept record (a key file that changed is read again on the next lookup).
void KeyStore_Clear(void);
