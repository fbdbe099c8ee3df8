// The device key pair at start-up. Generation works on records in memory and writes the files
// only at the end, private first; a failure at any step removes what this run wrote, so the next
// start finds no half pair and simply tries again.
#include "com/VexaCoreKeys.h"

#include <cstdio>
#include <cstring>

#include "Libs/AtomicFile.h"
#include "Libs/ComID.h"
#include "Libs/Encryption/Secret.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/wrintf.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/AuthClient.h"
#include "com/KeyStore.h"
#include "core/VexaCore.h"

// The key files are named after the device, which File_Remove protects; this undo removes them
// on purpose, through the same path mapping.
static void _RemoveKeyFiles(const char* id) {
  if (Folder_HasLink("certs", true)) return;  // never removes through a link
  char path[FOLDER_BUFFER_SIZE];
  const char* kinds[] = {".private", ".public"};
  for (const char* kind : kinds) {
    if (Folder_JoinChecked(path, sizeof(path), "certs", id, kind) != 0) continue;
    const char* full = Folder_GetFullPath(path);
    if (full) remove(full);
  }
}

int VexaCore_GenerateKeys(void) {
  char id[UUID_TEXT_LENGTH + 1];
  snprintf(id, sizeof(id), "%s", ComID_ToString(&g_VexaCore.device));
  char pwdPath[FOLDER_BUFFER_SIZE];
  if (Folder_JoinChecked(pwdPath, sizeof(pwdPath), nullptr, id, ".pwd") != 0) return -1;

  XKV_Secret<COMPRIVATEKEY_PASSPHRASE_LENGTH + 1> pass;
  if (File_Exist(pwdPath)) {
    if (ComPrivateKey_ReadPassphraseFile(id, pass.text()) > 0) {
      wrintf("Using existing password from file: %s\r\n", pwdPath);
    } else {
      wrintf("Failed to read password from file: %s\r\n", pwdPath);
    }
  }
  if (!pass.bytes[0]) {
    ComPrivateKey_GeneratePassphrase(pass.text(), COMPRIVATEKEY_PASSPHRASE_LENGTH);
    pass.bytes[COMPRIVATEKEY_PASSPHRASE_LENGTH] = 0;
    if (AtomicFile_WriteAll(pwdPath, pass.bytes, COMPRIVATEKEY_PASSPHRASE_LENGTH, ATOMICFILE_MODE_SECRET) != 0) {
      wrintf("Failed to write password to file: %s\r\n", pwdPath);
      return -1;
    }
  }

  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  struct Release {
    ComPrivateKey** priv;
    ComPublicKey** pub;
    ~Release() {
      ComPrivateKey_DisposePtr(priv);
      ComPublicKey_DisposePtr(pub);
    }
  } release{&priv, &pub};

  int rc = ComPrivateKey_InitializePtr(id, &priv);
  if (rc != 0) {
    if (rc == 1) {
      wrintf("Private key already exists for ID: %s\r\n", id);
    } else {
      wrintf("ComPrivateKey_InitializePtr failed with error code: %i\r\n", rc);
    }
    return -2;
  }
  // A public file without its private key is stale; the new pair replaces it.
  rc = ComPublicKey_InitializePtr(nullptr, &pub);
  if (rc != 0) {
    wrintf("ComPublicKey_InitializePtr failed with error code: %i\r\n", rc);
    return -3;
  }
  if (File_Exist(ComPublicKey_GetPath(id))) wrintf("Public key already exists for ID: %s\r\n", id);

  int result = 0;
  rc = ComPrivateKey_Generate(priv, ComKey_Size_1024, id, pass.text());
  if (rc != 0) {
    wrintf("ComPrivateKey_Generate failed with error code: %i\r\n", rc);
    result = -4;
  } else if (!ComPrivateKey_SoftUnlock(priv, pass.text())) {
    wrintf("ComPrivateKey_SoftUnlock failed\r\n");
    result = -5;
  } else if ((rc = ComPrivateKey_ExportPublicKey(priv, pub)) != 0) {
    wrintf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", rc);
    result = -6;
  } else {
    ComPrivateKey_SetMail(priv, "");
    ComPublicKey_SetMail(pub, "");
    ComPrivateKey_SoftLock(priv);
    if ((rc = ComPrivateKey_SaveToFile(priv, nullptr)) != 0) {
      wrintf("ComPrivateKey_SaveToFile failed with error code: %i\r\n", rc);
      result = -7;
    } else if ((rc = ComPublicKey_SaveToFile(pub, nullptr)) != 0) {
      wrintf("ComPublicKey_SaveToFile failed with error code: %i\r\n", rc);
      result = -8;
    }
  }
  if (result != 0) {
    _RemoveKeyFiles(id);
    return result;
  }
  // The new pair goes to the auth server with the client's next exchange.
  Auth_Client_AddKey(id, 0, nullptr);
  return 0;
}

// Rebuilds the public key file from the loaded private key. 0 or -11.
static int _RebuildPublic(ComPrivateKey* priv) {
  ComPublicKey* pub = nullptr;
  int rc = ComPublicKey_InitializePtr(nullptr, &pub);
  if (rc == 0) {
    rc = ComPrivateKey_ExportPublicKey(priv, pub);
    if (rc != 0) wrintf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", rc);
  }
  if (rc == 0) {
    rc = ComPublicKey_SaveToFile(pub, nullptr);
    if (rc != 0) wrintf("ComPublicKey_SaveToFile failed with error code: %i\r\n", rc);
  }
  ComPublicKey_DisposePtr(&pub);
  ComPrivateKey_SoftLock(priv);
  return rc == 0 ? 0 : -11;
}

static ComPrivateKey* s_private = nullptr;
static ComPublicKey* s_public = nullptr;

ComPrivateKey* VexaCore_DevicePrivateKey(void) { return s_private; }
ComPublicKey* VexaCore_DevicePublicKey(void) { return s_public; }

void VexaCore_ReleaseKeys(void) {
  ComPrivateKey_DisposePtr(&s_private);
  ComPublicKey_DisposePtr(&s_public);
  KeyStore_Clear();  // the peers' keys go with the device's
}

// Keeps the stored pair for the device layer; both or neither.
static void _Keep(const char* id) {
  VexaCore_ReleaseKeys();
  if (ComPrivateKey_InitializePtr(id, &s_private) != 1 || ComPublicKey_InitializePtr(id, &s_public) != 1)
    VexaCore_ReleaseKeys();
}

int VexaCore_LoadKeys(void) {
  // The key folder must be a real one: through a link the device's private key would be read
  // from, and written to, wherever the link points.
  if (!Folder_IsReal("certs")) {
    wrintf("VexaCore_LoadKeys: \"certs\" is not a folder of the working directory; no key is read or written\r\n");
    return -12;
  }
  int auth = Auth_Client_InitializeGlobal();
  if (auth != 0) wrintf("Auth_Client_InitializeGlobal: %i\r\n", auth);
  char id[UUID_TEXT_LENGTH + 1];
  snprintf(id, sizeof(id), "%s", ComID_ToString(&g_VexaCore.device));
  ComPrivateKey* priv = nullptr;
  int rc = ComPrivateKey_InitializePtr(id, &priv);
  wrintf("ComPrivateKey_InitializePtr(%s): %i\r\n", id, rc);
  if (rc < 0) return -10;
  int result = 0;
  if (rc == 0) {
    result = VexaCore_GenerateKeys();
    if (result != 0) wrintf("VexaCore_GenerateKeys: %i\r\n", result);
    if (result == 0) wrintf("Auth_Client_AddKey(%s): %i\r\n", id, Auth_Client_AddKey(id, 0, nullptr));
  } else {
    ComPublicKey* pub = nullptr;
    int loaded = ComPublicKey_InitializePtr(id, &pub);
    bool present = loaded == 1;
    ComPublicKey_DisposePtr(&pub);
    if (!present) {
      wrintf("Public key missing for ID: %s, rebuilding it from the private key\r\n", id);
      result = _RebuildPublic(priv);
    }
  }
  ComPrivateKey_DisposePtr(&priv);
  if (result == 0) _Keep(id);
  return result;
}
