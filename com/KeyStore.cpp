// Kept public key records, found through their key files. The list is short and bounded, so a
// linear walk is the whole index.
#include "com/KeyStore.h"

#include <cstring>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "com/ComPublicKey.h"

// Serves public key records by id from a list that fills on demand. A find walks the list first,
// and on a miss it loads the key file and appends the record. An installed lookup takes the place
// of that path for KeyStore_Get and KeyStore_GetPeer, while a direct KeyStore_Find still uses the
// list.
static LinkedList s_kept;  // ComPublicKey*, oldest first
static bool s_ready = false;
static KeyStore_Lookup s_lookup = nullptr;

static void _Ready() {
  if (s_ready) return;
  LinkedList_Initialize(&s_kept);
  s_ready = true;
}

ComPublicKey* KeyStore_Find(const uint8_t id16[16]) {
  if (!id16) return nullptr;
  _Ready();
  for (LinkedListNode* n = s_kept.first; n; n = n->next) {
    auto* r = (ComPublicKey*)n->item;
    if (memcmp(r->id.bytes, id16, 16) == 0) return r;
  }
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(id16, text);
  ComPublicKey* r = nullptr;
  // Only 1 is accepted; every other result releases whatever was allocated. A miss is not
  // remembered, so the next find tries the file again.
  if (ComPublicKey_InitializePtr(text, &r) != 1) {
    ComPublicKey_DisposePtr(&r);
    return nullptr;
  }
  // Room is made before the append, so the count stays within 32. The dropped record is disposed,
  // which ends the life of pointers that earlier finds returned for it.
  if (s_kept.count >= KEYSTORE_MAX_ENTRIES) {
    auto* oldest = (ComPublicKey*)LinkedList_RemoveNode(&s_kept, s_kept.first);
    ComPublicKey_DisposePtr(&oldest);
  }
  if (LinkedList_AddLast(&s_kept, r) != 0) {
    ComPublicKey_DisposePtr(&r);
    return nullptr;
  }
  return r;
}

void KeyStore_SetLookup(KeyStore_Lookup lookup) { s_lookup = lookup; }

ComPublicKey* KeyStore_Get(const uint8_t id16[16]) { return s_lookup ? s_lookup(id16) : KeyStore_Find(id16); }
ComPublicKey* KeyStore_GetPeer(const uint8_t id16[16]) { return KeyStore_Get(id16); }

bool KeyStore_IsAuthServer(const uint8_t id16[16]) {
  uuid server;
  return id16 && uuid_Parse(&server, KEYSTORE_AUTH_SERVER_ID) == 0 && memcmp(server.bytes, id16, 16) == 0;
}

void KeyStore_Clear(void) {
  _Ready();
  while (s_kept.first) {
    auto* r = (ComPublicKey*)LinkedList_RemoveNode(&s_kept, s_kept.first);
    ComPublicKey_DisposePtr(&r);
  }
}
