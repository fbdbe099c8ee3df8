// The check the controller registers for the services that change it: only a decrypted request
// whose verified signer is the auth server counts.
#include <gtest/gtest.h>

#include <cstring>

#include "Libs/uuid.h"
#include "apps/App.h"
#include "com/ComMessage.h"
#include "com/KeyStore.h"

namespace {

TEST(TrustedSessionTest, OnlyDecryptedRequestsSignedByTheAuthServerCount) {
  uuid server, other;
  ASSERT_EQ(uuid_Parse(&server, KEYSTORE_AUTH_SERVER_ID), 0);
  ASSERT_EQ(uuid_Parse(&other, "cccccccc-0000-4000-8000-00000000000c"), 0);
  struct Case {
    const char* name;
    bool aes, rsa, validated;
    const uuid* signer;
    bool trusted;
  } cases[] = {
      {"AES on a session the auth server opened", true, false, true, &server, true},
      {"RSA-decrypted and signed by the auth server: no session, no authority", false, true, true, &server, false},
      {"AES on an unsigned session", true, false, false, nullptr, false},
      {"AES on a session another key opened", true, false, true, &other, false},
      {"the auth server's id without a verified signature", true, false, false, &server, false},
      {"plain, signed by the auth server", false, false, true, &server, false},
  };
  for (const Case& c : cases) {
    ComMessage m{};
    m.cryptography.AES_Decrypted = c.aes;
    m.cryptography.RSA_Decrypted = c.rsa;
    m.cryptography.RSA_Validated = c.validated;
    if (c.signer) memcpy(m.signerKeyId, c.signer->bytes, 16);
    EXPECT_EQ(App_ArrivedOnTrustedSession(&m), c.trusted) << c.name;
  }
  EXPECT_FALSE(App_ArrivedOnTrustedSession(nullptr));
}

}  // namespace
