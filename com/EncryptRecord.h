// The record of the "Encrypt" requests that opened encrypted sessions, so that one seen once
// never opens a session again: an observer of a plain link who captured a session's "Encrypt"
// and its bodies cannot revive the session after it ended, in this run or a later one.
//
// It keeps 64-bit digests (SHA-256, truncated) of each request's body and of the session key it
// carried, never the key. Sessions a verified signer opened are kept in the file "encrypt.seen"
// in the working directory, written atomically each time one is added, and read again on the
// first use after a start; unsigned sessions are kept in memory only: they carry no authority,
// so a revived one gives an observer nothing that an unsigned session of their own does not.
// Both are bounded rings that forget the oldest, the signed one apart so that unsigned requests
// cannot push it out. No allocation: the rings are static.
#pragma once

#include <cstdint>

#define ENCRYPTRECORD_FILE "encrypt.seen"
#define ENCRYPTRECORD_SIGNED 4096u
#define ENCRYPTRECORD_UNSIGNED 1024u

// The digest EncryptRecord keeps of bytes (an "Encrypt" body, a session key).
uint64_t EncryptRecord_Digest(const uint8_t* bytes, uint32_t length);
// 1 when a recorded request had that body or that key digest; 0 otherwise. Loads the file on
// the first use after a start or EncryptRecord_Release.
int EncryptRecord_Seen(uint64_t digest);
// Records a request that opened a session; one of a verified signer is saved at once.
// 0; -2 the file could not be written (the request stays recorded for this run).
int EncryptRecord_Add(uint64_t body, uint64_t key, bool signedSession);
// Forgets what is in memory; the file stays and is read again on the next use, as after a
// restart.
void EncryptRecord_Release(void);
