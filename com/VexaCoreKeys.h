// The device's own RSA key pair: generated on the first start (RSA-1024, the size the wire's
// one-byte signature length and the peers expect), locked with a random 64-character passphrase
// kept in "<id>.pwd", and loaded on every later start. The core calls VexaCore_LoadKeys at its
// place in the start-up through the hook the application registers (VexaCore_SetKeysHook).
#pragma once

// Creates the passphrase file (unless one exists) and the device key pair. All or nothing: on
// any failure after the passphrase step neither key file remains. 0; -1 the passphrase file
// cannot be written; -2 a private key already exists or its record cannot be made; -3 the public
// record cannot be made; -4 generation failed; -5 unlocking failed; -6 the public export failed;
// -7 saving the private key failed; -8 saving the public key failed.
int VexaCore_GenerateKeys(void);
// The start-up key step: loads the device's private key or, when none is stored, generates the
// pair; rebuilds a missing or unreadable public key file from the private key. 0 keys present;
// the negative code of VexaCore_GenerateKeys; -10 the private record cannot be made; -11 the
// public file could not be rebuilt; -12 "certs" is not a real folder (missing, or it or a folder
// above it is a symbolic link): nothing is read or written, the device runs without keys.
int VexaCore_LoadKeys(void);
// The device's key records, kept from VexaCore_LoadKeys to VexaCore_ReleaseKeys (the private one
// stays locked; users soft-unlock it); none when no pair could be loaded.
struct ComPrivateKey;
struct ComPublicKey;
ComPrivateKey* VexaCore_DevicePrivateKey(void);
ComPublicKey* VexaCore_DevicePublicKey(void);
// Releases both kept records and the peers' keys kept by the key store. Safe twice.
void VexaCore_ReleaseKeys(void);
