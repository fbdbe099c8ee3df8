// The session's crypto readers over arbitrary bodies: the signature block in front of a body, the
// "Encrypt" key block (as received, RSA-encrypted garbage, and as the plain block the device
// decrypts when the input is encrypted to its key first), and AES bodies on an Encrypted
// session. The first input byte picks the path; the rest is the body. Keys are made once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/KeyStore.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"

namespace {

uint64_t g_now = 1000000;
uint64_t Clock() { return g_now; }

ComPrivateKey g_private;
ComPublicKey g_public;

// Every signer is the device itself, so well-formed signatures can verify.
ComPublicKey* Lookup(const uint8_t*) { return &g_public; }

int Echo(void*, ComMessage*, json_t* request, json_t** reply, uint64_t) {
  *reply = json_incref(request);
  return 0;
}

ComValue Uuid(uint8_t fill) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = ComValue_Type_UUID;
  v.size = 16;
  memset(v.payload.UUID, fill, 16);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  SystemTime_SetSources(Clock, Clock);
  ComPrivateKey_Initialize(&g_private, nullptr);
  ComPublicKey_Initialize(&g_public, nullptr);
  if (ComPrivateKey_Generate(&g_private, ComKey_Size_1024, "11111111-1111-4111-8111-111111111111", nullptr) != 0 ||
      ComPrivateKey_ExportPublicKey(&g_private, &g_public) != 0)
    __builtin_trap();
  KeyStore_SetLookup(Lookup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 501) return 0;
  uint8_t mode = data[0] % 4;
  std::vector<uint8_t> body(data + 1, data + size);

  wComTransport transport;
  wComTransport_Initialize(&transport);
  const ComValue self = Uuid(0x11), peer = Uuid(0x22), secret = Uuid(0x33);
  ComValue core;
  ComValue_Clear(&core);
  ComValue_SetString(&core, "Core", 0);
  wComDevice* device = nullptr;
  wComTransport_CreateDevice(&transport, &self, nullptr, &device);
  wComDevice_SetKey(device, &g_private, &g_public);
  wComSession* session = nullptr;
  wComDevice_CreateSession(device, nullptr, &core, nullptr, nullptr, &session);
  wComSession_SetJSONHandler(session, Echo, nullptr);
  wComSession* encrypted = nullptr;
  wComDevice_CreateSession(device, nullptr, &secret, nullptr, &peer, &encrypted);
  static const uint8_t kKey[32] = {7, 7, 7};
  wComSession_SetEncryptionKey(encrypted, kKey);

  if (mode == 3) {
    // The body as the plain key block: encrypted to the device's key, so that the device
    // decrypts exactly these bytes.
    uint8_t cipher[128];
    uint32_t n = sizeof(cipher);
    if (body.size() > 117 || ComKey_Encrypt(g_public.key, body.data(), (uint32_t)body.size(), cipher, &n) != 0) {
      n = 0;
    }
    body.assign(cipher, cipher + n);
  }
  if (body.empty()) body.reserve(1);
  ComMessage m;
  ComMessage_Clear(&m);
  Buffer_Set(&m.body, body.data(), (uint32_t)body.size());
  Buffer_ForwardWrite(&m.body, (uint32_t)body.size());
  m.type = ComMessage_Type_ServiceRequest;
  m.src = peer;
  m.id.type = ComValue_Type_UI16;
  m.function = core;
  ComMessage_SetMethodString(&m, "Encrypt");
  switch (mode) {
    case 0:  // an "Encrypt" whose block does not decrypt, mostly
    case 3:
      m.cryptography.RSA_Encrypted = 1;
      break;
    case 1:  // a signed JSON request
      m.type = ComMessage_Type_Request;
      m.content = ComMessage_Content_JSON;
      ComMessage_SetMethodString(&m, "Read");
      m.cryptography.RSA_Signed = 1;
      break;
    case 2:  // an AES body on the Encrypted session
      m.type = ComMessage_Type_Request;
      m.function = secret;
      ComMessage_SetMethodString(&m, "Read");
      m.cryptography.AES_Encrypted = 1;
      break;
  }
  wComDevice_MessageReceived(device, &m, g_now);
  g_now += 100;
  wComTransport_Work(&transport, g_now);
  wComDevice_DestroySession(device, encrypted);
  wComDevice_DestroySession(device, session);
  wComTransport_Dispose(&transport);
  return 0;
}
