// The public and private key record readers over arbitrary bytes (the key files and the auth
// exchanges carry them). A read that succeeds consumes at most the input and its record writes
// back to a form that reads again to the same bytes; a read that fails leaves the record empty.
#include <cstdint>
#include <cstring>
#include <vector>

#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"

static void _Public(const uint8_t* data, uint32_t size) {
  ComPublicKey r;
  ComPublicKey_Initialize(&r, nullptr);
  uint32_t n = size;
  int rc = ComPublicKey_FromBytes(&r, data, &n);
  if (rc > 0) {
    if ((uint32_t)rc != n || n > size || !ComPublicKey_IsValid(&r)) __builtin_trap();
    std::vector<uint8_t> once(COMPUBLICKEY_FILE_MAX), twice(COMPUBLICKEY_FILE_MAX);
    uint32_t a = (uint32_t)once.size();
    if (ComPublicKey_ToBytes(&r, once.data(), &a) <= 0) __builtin_trap();
    ComPublicKey back;
    ComPublicKey_Initialize(&back, nullptr);
    uint32_t m = a;
    if (ComPublicKey_FromBytes(&back, once.data(), &m) != (int)a) __builtin_trap();
    uint32_t b = (uint32_t)twice.size();
    if (ComPublicKey_ToBytes(&back, twice.data(), &b) != (int)a || memcmp(once.data(), twice.data(), a) != 0)
      __builtin_trap();
    ComPublicKey_Dispose(&back);
  } else if (rc == 0 || n != size || ComPublicKey_IsValid(&r)) {
    __builtin_trap();
  }
  ComPublicKey_Dispose(&r);
}

static void _Private(const uint8_t* data, uint32_t size) {
  ComPrivateKey r;
  ComPrivateKey_Initialize(&r, nullptr);
  uint32_t n = size;
  int rc = ComPrivateKey_FromBytes(&r, data, &n);
  if (rc > 0) {
    if ((uint32_t)rc != n || n > size || !ComPrivateKey_IsValid(&r)) __builtin_trap();
    std::vector<uint8_t> once(COMPRIVATEKEY_FILE_MAX), twice(COMPRIVATEKEY_FILE_MAX);
    uint32_t a = (uint32_t)once.size();
    if (ComPrivateKey_ToBytes(&r, once.data(), &a) <= 0) __builtin_trap();
    ComPrivateKey back;
    ComPrivateKey_Initialize(&back, nullptr);
    uint32_t m = a;
    if (ComPrivateKey_FromBytes(&back, once.data(), &m) != (int)a) __builtin_trap();
    uint32_t b = (uint32_t)twice.size();
    if (ComPrivateKey_ToBytes(&back, twice.data(), &b) != (int)a || memcmp(once.data(), twice.data(), a) != 0)
      __builtin_trap();
    ComPrivateKey_Dispose(&back);
  } else if (rc == 0 || n != size || ComPrivateKey_IsValid(&r)) {
    __builtin_trap();
  }
  ComPrivateKey_Dispose(&r);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  _Public(data, (uint32_t)size);
  _Private(data, (uint32_t)size);
  return 0;
}
